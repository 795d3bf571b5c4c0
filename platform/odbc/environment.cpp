// The process's ODBC environment and the lock around connection handles' lifetimes.
#include <strings.h>

#include <cstdlib>

#include "platform/odbc/internal.h"

namespace odbc::detail {

// One ODBC 3 environment for the process. unixODBC serialises what must be serialised inside
// it; connections made from it may be used from different threads at once. It is never freed,
// so that connections closed during static destruction still find it.
SQLHENV Environment(Error& err) {
  static std::once_flag once;
  static SQLHENV env = SQL_NULL_HENV;
  static std::string failure;
  std::call_once(once, [] {
    SQLHENV h = SQL_NULL_HENV;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) {
      failure = "ODBC environment could not be allocated";
      return;
    }
    SQLRETURN rc = SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION,
                                 reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!Ok(rc)) {
      Error e;
      FillError(e, SQL_HANDLE_ENV, h, rc, "ODBC version could not be set");
      failure = e.message;
      SQLFreeHandle(SQL_HANDLE_ENV, h);
      return;
    }
    env = h;
  });
  if (env == SQL_NULL_HENV) SetOwnError(err, -1, failure);
  return env;
}

// Allocating, connecting, disconnecting and freeing connection handles happen one at a time in
// the process: the SQLite driver keeps a list of its connections that it does not lock (a
// disconnect beside a connect corrupts it: workers then spin in the driver or crash), and it
// reads its settings through the installer library while connecting, which is not safe from
// several threads either. Statements on open connections still run in parallel.
std::mutex& LifecycleMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace odbc::detail

namespace odbc {

bool DataSourceDefined(const std::string& dsn, bool& defined, Error& err) {
  defined = false;
  const SQLHENV env = detail::Environment(err);
  if (env == SQL_NULL_HENV) return false;
  // The listing reads the ODBC files through the installer library, like a connect.
  std::lock_guard<std::mutex> lock(detail::LifecycleMutex());
  SQLCHAR name[SQL_MAX_DSN_LENGTH + 1];
  SQLCHAR description[512];
  SQLSMALLINT nameLen = 0, descriptionLen = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    const SQLRETURN rc = SQLDataSources(env, direction, name, sizeof name, &nameLen,
                                        description, sizeof description, &descriptionLen);
    if (rc == SQL_NO_DATA) return true;
    if (!detail::Ok(rc)) {
      detail::FillError(err, SQL_HANDLE_ENV, env, rc, "the data sources could not be listed");
      return false;
    }
    direction = SQL_FETCH_NEXT;
    // The driver manager finds a data source without regard to case.
    if (strcasecmp(reinterpret_cast<const char*>(name), dsn.c_str()) == 0) {
      defined = true;
      return true;
    }
  }
}

std::string UndefinedDataSourceText(const std::string& dsn) {
  const auto var = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(name) + (v ? "=" + std::string(v) : " not set");
  };
  return "the data source \"" + dsn + "\" is not defined in the ODBC files of ODBCSYSINI and " +
         "ODBCINI (" + var("ODBCSYSINI") + ", " + var("ODBCINI") +
         "): set both to the folder of the driver file odbcinst.ini and to the data source file";
}

}  // namespace odbc
