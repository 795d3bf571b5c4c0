// bramo02: mails the reservation family's error lines of the day to the administrators.
#include "batch/framework/flows.h"
#include "batch/reservation/book.h"

int main() {
  return bat::Bat_Main("bramo_conf.ini", "bramo02", "T_SECMEMBER", [] {
    return bat::Bat_funErrMailMain("bramo02", rsvbatch::Book_funGetErrMailConfig,
                            "施設承認機能バッチエラーログ送付");
  });
}
