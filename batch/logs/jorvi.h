// The login-log chain (jorvi01 to jorvi04), run nightly in this order on "jorvi_conf.ini":
//   jorvi01  exports every LOG_GET row of an earlier day than the run date to the day's backup
//            file "<BACKUP_FILE_PATH>/<YYYYMMDD>_log_get.txt" (CP932, six fields joined by ",",
//            CRLF; a value holding ",", a double quote or a line break between double quotes,
//            its double quotes doubled; a character CP932 cannot hold is named in a warning);
//   jorvi02  moves the same rows from LOG_GET to LOG_GET_BAT in one transaction (copied table
//            to table and deleted together, so each row reaches the history exactly once and
//            unchanged); the file stays as the night's backup;
//   jorvi03  nothing left to delete: a row of an earlier day still in LOG_GET came after the
//            move and waits for the next night's;
//   jorvi04  purges LOG_GET_BAT rows older than LIMITED_YEAR years (those of a time of day
//            up to "240000", as the hourly passes it replaces took them) in one statement.
// jorvi02 to jorvi04 run only after their predecessor succeeded on the same run date. A LOG_GET
// row whose day is null, blank or not a date stops jorvi01 and jorvi02, named, before anything
// is exported or moved.
#pragma once

#include <string>

namespace logbatch {

// Runs the named program ("jorvi01" to "jorvi04"); the process's exit status.
int Jorvi_Main(const std::string& program);

}  // namespace logbatch
