// The bulletin-board read-log chain (wendra01 to wendra04), run nightly on "wendra_conf.ini":
//   wendra01  writes every LOG_BBS_GET row dated before the run date to the day's backup file
//             "<BACKUP_FILE_PATH>/<YYYYMMDD>_bbs_log.txt" (CP932, seven quoted fields, CRLF);
//   wendra02  replaces, in one transaction, the LOG_BBS_BAT rows of every user and posting read
//             before today by the latest of those reads;
//   wendra03  deletes, in one transaction, every LOG_BBS_GET row dated before today;
//   wendra04  mails the day's error lines to the administrators when the chain failed.
// wendra01 to wendra03 write their status (0 or 9) to the flag file after every run; wendra02
// to wendra04 check their predecessor's line first. A read whose day is null or not a date, or
// of an earlier day without a time or a full key, stops wendra01 and wendra03, named, before
// anything is backed up or deleted.
#pragma once

#include <string>

namespace logbatch {

// Runs the named program ("wendra01" to "wendra04"); the process's exit status.
int Wendra_Main(const std::string& program);

}  // namespace logbatch
