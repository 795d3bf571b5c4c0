// The process's ODBC environment and the lock around connection handles' lifetimes.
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
