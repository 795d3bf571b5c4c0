// Process-wide settings of the database engines for a server (see TuneForServer in odbc.h).
#include <sqlite3.h>

#include "platform/odbc/odbc.h"

namespace odbc {

void TuneForServer() {
  // With memory statistics on (Debian's default), every allocation inside SQLite takes one
  // process-wide mutex, and threads working on separate connections queue on it. Fails
  // harmlessly when SQLite was already initialised (a connection was made before).
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

}  // namespace odbc
