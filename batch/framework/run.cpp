#include "batch/framework/run.h"

#include "batch/framework/db.h"
#include "batch/framework/errmail.h"
#include "batch/framework/settings.h"
#include "batch/framework/testhooks.h"

namespace bat {

std::string gstrProgramName;
std::string gstrTableName;
std::string gstrIniFileName;
CommonSettings gSettings;
std::string gstrLogFileName;
std::string gstrMailFrom;

// Defined in config.cpp: forgets the configuration cache.
void ResetIniCache();
// Defined in dates.cpp: forgets the run date.
void ResetRunDate();
// Defined in lock.cpp: releases the family's run lock.
void ResetRunLock();
// Defined in log.cpp: forgets that a line missed the daily log.
void ResetLogState();

namespace testhooks {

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
  if (gobjConnection.IsOpen()) gobjConnection.Close(err);
  gobjConnection = odbc::Connection();
}

}  // namespace testhooks

}  // namespace bat
