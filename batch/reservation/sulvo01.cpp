// sulvo01: empties the presence board (see pres.h).
#include "batch/framework/flows.h"
#include "batch/reservation/pres.h"

int main() {
  return bat::Bat_Main("sulvo_conf.ini", "sulvo01", "ZAISEKI_INFO", [] {
    return bat::Bat_funBatchMain(rsvbatch::Pres_funGetConfig, rsvbatch::Pres_funClearZaiseki);
  });
}
