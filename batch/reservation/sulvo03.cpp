// sulvo03: mails the presence family's error lines of the day to the administrators.
#include "batch/framework/flows.h"
#include "batch/reservation/pres.h"

int main() {
  return bat::Bat_Main("sulvo_conf.ini", "sulvo03", "T_SECMEMBER", [] {
    return bat::Bat_funErrMailMain("sulvo03", rsvbatch::Pres_funGetConfig, "在席バッチエラーログ送付");
  });
}
