// sulvo02: fills the presence board from the run day's schedules (see pres.h).
#include "batch/framework/flows.h"
#include "batch/reservation/pres.h"

int main() {
  return bat::Bat_Main("sulvo_conf.ini", "sulvo02", "ZAISEKI_INFO", [] {
    return bat::Bat_funBatchMainChk(rsvbatch::Pres_funGetConfig, rsvbatch::Pres_funMakeZaiseki);
  });
}
