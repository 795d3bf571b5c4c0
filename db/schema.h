// The database schema of the system and the tool that lays it down.
#pragma once

#include <string>

#include "platform/odbc/odbc.h"

namespace orgdb {

// Creates every table of the system (organisation tables with their _WORK copies, post master,
// statistics, reservation, presence, schedule, login-log and bulletin-board tables, and the
// stand-ins for the groupware tables that deletions touch) on an open connection. The dialect
// follows conn.DbmsName(). Tables that already exist are left alone.
[[nodiscard]] bool ApplySchema(odbc::Connection& conn, std::string& errText);

// Number of the system's tables present in the connected database.
[[nodiscard]] bool CountTables(odbc::Connection& conn, long& count, std::string& errText);

}  // namespace orgdb
