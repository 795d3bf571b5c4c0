// A test-only program on the batch framework ("batprobe", family file "batprobe_conf.ini").
// Besides the common keys it reads:
//   PROBE_MODE   "main" (no predecessor check), "chk" (with the check), "errmail" (the
//                error-log mailer), "fail" (a work step that fails), "throw" (a work step that
//                throws, as a program that cannot go on).
//   PROBE_ROWS   rows the work step inserts into T_POST_MST through Bat_funExecCommit, with
//                COMMIT_TIMING_COUNT as the limit and the last batch closed early.
//   PROBE_DUP_AT 1-based row that repeats the first row's key (a failing statement), 0 none.
#include <stdexcept>

#include "batch/framework/config.h"
#include "batch/framework/db.h"
#include "batch/framework/errors.h"
#include "batch/framework/flows.h"
#include "batch/framework/log.h"
#include "batch/framework/settings.h"
#include "batch/framework/sql.h"
#include "batch/framework/values.h"

using namespace bat;

namespace {

std::string gstrMode;
long glngRows = 0;
long glngDupAt = 0;

std::int16_t Probe_funGetConfig() {
  std::vector<std::string> keys = kCommonKeys;
  keys.insert(keys.end(), {"PROBE_MODE", "PROBE_ROWS", "PROBE_DUP_AT"});
  ConfigValues values;
  if (Bat_funReadConfig(keys, values) != kOk) return kFailed;
  gstrMode = values["PROBE_MODE"];
  glngRows = static_cast<long>(Bat_Val(values["PROBE_ROWS"]));
  glngDupAt = static_cast<long>(Bat_Val(values["PROBE_DUP_AT"]));
  return kOk;
}

std::int16_t Probe_funWork() {
  if (gstrMode == "fail") {
    Bat_subLogError("テスト処理が失敗しました。");
    return kFailed;
  }
  if (gstrMode == "throw") throw std::runtime_error("probe cannot go on");
  std::int16_t counter = 0;
  for (long i = 1; i <= glngRows; ++i) {
    std::string code = "P" + std::to_string(i == glngDupAt ? 1 : i);
    Statement stmt;
    Bat_funMakeInsertSql("T_POST_MST", {"POST_CD", "POST_NAME"}, {"C", "C"},
                         {code, "probe " + std::to_string(i)}, stmt);
    // The last row closes the open batch.
    std::int16_t limit = i == glngRows ? counter : gSettings.commitLimit;
    if (Bat_funExecCommit(stmt, gobjConnection, counter, limit) != kOk) return kFailed;
  }
  return kOk;
}

}  // namespace

int main() {
  return Bat_Main("batprobe_conf.ini", "batprobe", "T_POST_MST", [] {
    // The mode is only known after the configuration; read it through the configuration step
    // of the flow that it selects.
    std::string mode, errText;
    Bat_funGetIniData("PROBE_MODE", mode, errText);
    if (mode == "errmail")
      return Bat_funErrMailMain("batprobe", Probe_funGetConfig, "テストバッチエラーログ送付");
    if (mode == "chk") return Bat_funBatchMainChk(Probe_funGetConfig, Probe_funWork);
    return Bat_funBatchMain(Probe_funGetConfig, Probe_funWork);
  });
}
