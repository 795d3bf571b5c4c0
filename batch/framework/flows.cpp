#include "batch/framework/flows.h"

#include <malloc.h>

#include <exception>

#include "batch/framework/dates.h"
#include "batch/framework/db.h"
#include "batch/framework/errmail.h"
#include "batch/framework/errors.h"
#include "batch/framework/flag.h"
#include "batch/framework/lock.h"
#include "batch/framework/log.h"
#include "batch/framework/run.h"
#include "batch/framework/settings.h"
#include "batch/framework/values.h"

namespace bat {
namespace {

// True from a successful configuration of a work flow until its flag is written: a program
// that cannot go on in between must not leave its predecessor's line of today for the next
// program of the chain to take as this run's success.
bool gFlagPending = false;

std::int16_t RunWorkFlow(const Step& config, const Step& work, bool check) {
  std::int16_t status = kOk;
  if (config() != kOk) status = kConfigFailed;
  if (status == kOk && Bat_funTakeRunLock() != kOk) status = kNotStarted;
  gFlagPending = status == kOk;
  if (status == kOk && check && Bat_funChkPrevFlag() != kOk) status = kFailed;
  // From here on the flag says this run is under way, until its result replaces that. A mark
  // that cannot be written fails the run before it changes anything (and is not tried again).
  bool flagWritable = true;
  if (status == kOk && Bat_funMarkRunning() != kOk) {
    status = kFailed;
    flagWritable = false;
  }
  bool connected = false;
  if (status == kOk) {
    if (Bat_funConnect() == kOk)
      connected = true;
    else
      status = kFailed;
  }
  if (status == kOk && work() != kOk) status = kFailed;
  if (connected) Bat_funDisconnect();
  gFlagPending = false;
  if (status != kConfigFailed && status != kNotStarted && flagWritable &&
      Bat_funPutResultFlag(status) != kOk)
    status = kFailed;
  if (status == kOk)
    Bat_subLog(kCodeOk, msg::kNormalEnd);
  else
    Bat_subLog(kCodeError, msg::kErrorEnd);
  return status;
}

}  // namespace

std::int16_t Bat_funBatchMain(const Step& config, const Step& work) {
  return RunWorkFlow(config, work, false);
}

std::int16_t Bat_funBatchMainChk(const Step& config, const Step& work) {
  return RunWorkFlow(config, work, true);
}

std::int16_t Bat_funErrMailMain(const std::string& program, const Step& config,
                                const std::string& subject) {
  gstrProgramName = program;
  gstrTableName = "T_SECMEMBER";
  if (config() != kOk) return kConfigFailed;
  if (Bat_Val(gSettings.sendmailService) == 0) return kOk;
  if (Bat_funTakeRunLock() != kOk) return kNotStarted;
  if (Bat_funConnect() != kOk) return kFailed;
  std::int16_t listed = Bat_funGetAdminAddress();
  Bat_funDisconnect();
  if (listed != kOk) return kFailed;
  return Bat_funSendErrLogMail(subject, MailHandOver::Once);
}

int Bat_ExitStatus(std::int16_t status) {
  int exit = kExitFailed;
  if (status == kOk)
    exit = kExitOk;
  else if (status == -2)
    exit = kExitWarnings;
  else if (status == kNotStarted && Bat_RunLockWasBusy())
    exit = kExitBusy;
  // Done, but someone was not told: the scheduler sees it, the log names whom.
  if (Bat_MailNotSent() && exit == kExitOk) exit = kExitNotAllMailed;
  if (Bat_LogMissed() && (exit == kExitOk || exit == kExitWarnings || exit == kExitNotAllMailed))
    exit = kExitFailed;
  // The chain cannot be trusted as it stands (the flag does not describe this run, or a batch
  // is neither committed nor rolled back): a status of its own, so the scheduler can tell.
  if (Bat_FatalLogged()) exit = kExitFatal;
  return exit;
}

// A batch run is one short process: the memory it frees stays with it for its next statement.
// With the allocator's defaults, the database drivers' large per-statement buffers were mapped
// and unmapped, or the top of the heap handed back to the kernel, on every statement: page
// faults and TLB flushes on every core that took most of a large import's time.
namespace {
void KeepFreedMemory() {
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}
}  // namespace

int Bat_Main(const std::string& iniFileName, const std::string& programName,
             const std::string& tableName, const Flow& flow) {
  KeepFreedMemory();
  gstrIniFileName = iniFileName;
  gstrProgramName = programName;
  gstrTableName = tableName;
  Bat_RunDate();
  std::int16_t status = kFailed;
  bool threw = true;
  try {
    status = flow();
    threw = false;
  } catch (const std::exception& e) {
    Bat_subLogError(Bat_StdErrText(kErrIo, e.what()));
  } catch (...) {
    Bat_subLogError(Bat_RuntimeErrText(kErrIo));
  }
  if (threw) {
    if (gFlagPending) {
      gFlagPending = false;
      static_cast<void>(Bat_funPutResultFlag(kFailed));  // a failure logs the fatal line too
    }
    Bat_subLogError(msg::kFatal);
  }
  const int exit = Bat_ExitStatus(status);
  if (exit != kExitOk) Bat_subTellFailure();
  return exit;
}

}  // namespace bat
