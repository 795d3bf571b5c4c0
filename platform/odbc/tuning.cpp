// Process-wide settings of the database engines for a server (see TuneForServer in odbc.h).
#include <sqlite3.h>

#include <mutex>

#include "platform/odbc/odbc.h"

namespace odbc {

bool TuneForServer() {
  // Two callers at once would both write SQLite's global configuration.
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  // With memory statistics on (Debian's default), every allocation inside SQLite takes one
  // process-wide mutex, and threads working on separate connections queue on it. Refused once
  // SQLite has started (a connection was made before).
  return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}

}  // namespace odbc
