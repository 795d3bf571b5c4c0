// bramo01: reminds approvers of waiting reservations of the coming days (see book.h).
#include "batch/framework/flows.h"
#include "batch/reservation/book.h"

int main() {
  return bat::Bat_Main("bramo_conf.ini", "bramo01", "RESERVE_INFO",
                       [] { return rsvbatch::Book_funRemindMain(); });
}
