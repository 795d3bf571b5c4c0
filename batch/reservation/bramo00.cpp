// bramo00: decides the run day's reservations and mails the outcome (see book.h).
#include "batch/framework/flows.h"
#include "batch/reservation/book.h"

int main() {
  return bat::Bat_Main("bramo_conf.ini", "bramo00", "RESERVE_INFO", [] {
    return bat::Bat_funBatchMain(rsvbatch::Book_funGetConfig, rsvbatch::Book_funApproveProc);
  });
}
