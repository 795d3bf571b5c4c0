// The batch framework: everything a batch program of any family links. This header includes
// every part; a program's sources include only the parts they use:
//
//   run.h       the program's names (gstrProgramName, ...)
//   settings.h  the settings stored by the configuration step (gSettings, ...)
//   config.h    the family configuration file and the configuration step
//   dates.h     the run date, the clock and the date forms
//   values.h    the leading number of a setting or file text (Bat_Val)
//   errors.h    status codes and the standard error texts
//   log.h       the daily log          flag.h     the chain's flag file
//   db.h        the run's connection   sql.h      statement builders
//   errmail.h   the error-log mail     maint.h    the log-maintenance variants
//   lock.h      the family's run lock (one run per family at a time)
//   flows.h     the main flows and Bat_Main (all a program's main needs)
//
// How a family program is written. A program is started with no arguments in its family's
// folder; its main only names itself and runs one flow:
//
//   #include "batch/framework/framework.h"
//   using namespace bat;
//
//   // The family's configuration step: its keys in the family's order; common ones are
//   // checked and stored by the framework, the family stores its own from `values`.
//   static std::string gstrInputPath;
//   static std::int16_t Stat_funGetConfig() {
//     ConfigValues values;
//     if (Bat_funReadConfig({"DB_TYPE", "LOCAL_DB_DSN", ..., "INPUT_FILE_PATH", ...,
//                            "COMMIT_TIMING_COUNT"}, values) != kOk) return kFailed;
//     gstrInputPath = values["INPUT_FILE_PATH"];
//     return kOk;
//   }
//
//   // The work step: runs with gobjConnection open, logs its own errors (Bat_subLogError),
//   // returns 0 or -1. Statements come from the builders (sql.h) or are written with "?"
//   // markers and bound values; batched writes go through Bat_funExecCommit with
//   // gSettings.commitLimit.
//   static std::int16_t Stat_funWork() { ... }
//
//   int main() {
//     return Bat_Main("qelta_conf.ini", "qelta02", "ACCESS_INFO",
//                     [] { return Bat_funBatchMainChk(Stat_funGetConfig, Stat_funWork); });
//   }
//
// A program with a flow of its own composes the same pieces: Bat_funTakeRunLock (right after
// its configuration), Bat_funConnect, Bat_funDisconnect, Bat_funChkPrevFlag,
// Bat_funPutResultFlag, Bat_subLog, and returns its run status for the exit status. Dates for cut-offs
// come from Bat_RunDate (taken once per run), never from the clock. Every logged procedure
// writes under gstrProgramName, so a module whose lines carry a fixed program name sets
// gstrProgramName to that name (through Bat_Main) and uses the same procedures.
#pragma once

#include "batch/framework/config.h"
#include "batch/framework/dates.h"
#include "batch/framework/db.h"
#include "batch/framework/errmail.h"
#include "batch/framework/errors.h"
#include "batch/framework/flag.h"
#include "batch/framework/flows.h"
#include "batch/framework/lock.h"
#include "batch/framework/log.h"
#include "batch/framework/maint.h"
#include "batch/framework/run.h"
#include "batch/framework/settings.h"
#include "batch/framework/sql.h"
#include "batch/framework/values.h"
