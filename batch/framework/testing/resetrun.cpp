#include "batch/framework/db.h"
#include "batch/framework/errmail.h"
#include "batch/framework/run.h"
#include "batch/framework/settings.h"
#include "batch/framework/testhooks.h"
#include "batch/framework/testing/harness.h"

namespace bat::testhooks {

void ResetRun() {
  ResetRunDate();
  ResetIniCache();
  ResetRunLock();
  ResetLogState();
  gSettings = CommonSettings{};
  gstrProgramName.clear();
  gstrTableName.clear();
  gstrIniFileName.clear();
  gstrLogFileName.clear();
  gstrMailFrom.clear();
  gstrMailTo.clear();
  odbc::Error err;
  // The next run opens its own connection; this one is released either way.
  if (gobjConnection.IsOpen()) static_cast<void>(gobjConnection.Close(err));
  gobjConnection = odbc::Connection();
}

}  // namespace bat::testhooks
