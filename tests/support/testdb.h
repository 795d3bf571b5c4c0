// Fresh databases for tests: a SQLite file or a PostgreSQL database on the test cluster,
// each reached by its own DSN in an odbc.ini of this test process.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/odbc/odbc.h"

namespace testsupport {

enum class DbKind { SQLite, Postgres };
std::string DbKindName(DbKind kind);  // "SQLite" / "PostgreSQL", for test names
// So that gtest (and the names ctest shows) print the kind rather than its bytes.
inline void PrintTo(DbKind kind, std::ostream* os) { *os << DbKindName(kind); }

struct TestDb {
  DbKind kind = DbKind::SQLite;
  std::string dsn;       // a DSN defined in this process's odbc.ini
  std::string user;      // "" for SQLite
  std::string password;  // "" for SQLite
  std::string odbcSysIni;  // folder with odbcinst.ini (value for ODBCSYSINI)
  std::string odbcIni;     // odbc.ini path (value for ODBCINI)
  std::string sqlitePath;  // the SQLite file, for SQLite
  std::string pgDatabase;  // the database name, for PostgreSQL

  // Opens a new connection to this database (fails the test on error).
  odbc::Connection Connect() const;
  // "ODBCSYSINI=..." and "ODBCINI=..." for a child process.
  std::vector<std::string> Environment() const;
};

// Creates a fresh, empty database of the given kind, with the system's schema applied unless
// withSchema is false. This process's ODBCSYSINI/ODBCINI point at the test's own files.
// PostgreSQL comes from the test cluster of the ctest run (or ORGTEST_PG_PORT when set).
bool CreateTestDb(DbKind kind, TestDb& db, std::string& errText, bool withSchema = true);

// An empty PostgreSQL database on the test cluster with the given LC_CTYPE (citext installed,
// no tables), as a database made before the ids' comparison was fixed may be.
bool CreatePgTestDbWithCtype(const std::string& lcCtype, TestDb& db, std::string& errText);

// A further DSN for the SQLite file of db whose connections wait busyTimeout for a lock that
// another connection holds (the DSN of CreateTestDb waits 5 s).
bool AddSqliteDsn(const TestDb& db, std::chrono::milliseconds busyTimeout, std::string& dsn,
                  std::string& errText);

// A further DSN for the PostgreSQL database of db that reaches it on `port` of the cluster's
// host (a relay's, say); and the port of the test cluster itself.
bool AddPgDsnOnPort(const TestDb& db, int port, std::string& dsn, std::string& errText);
int PgTestPort();

// Executes statements, failing the test on error.
void Exec(odbc::Connection& conn, const std::string& sql, const odbc::Params& params = {});
// All rows of a query as text, [row][column].
std::vector<std::vector<std::string>> Rows(odbc::Connection& conn, const std::string& sql,
                                           const odbc::Params& params = {});

// Waits until a connection to db is seen blocked on a lock that another holds, so a test of a
// race lets the holder go only once the waiter waits. On PostgreSQL: a session of the database
// waiting on a lock in pg_stat_activity. On SQLite, whose waits are not visible from another
// connection: a thread of process pid (this one, or a server the test started) retrying in
// the driver's busy handler. False (with errText) when nothing waits before the timeout.
bool WaitUntilBlocked(const TestDb& db, int pid, std::string& errText,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Base for tests that run on both databases: INSTANTIATE with BothDatabases().
// A suite that needs an empty database (its own tables) overrides WithSchema to return false.
class DbTest : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override;
  virtual bool WithSchema() const { return true; }
  TestDb db_;
};
::testing::internal::ParamGenerator<DbKind> BothDatabases();
std::string DbParamName(const ::testing::TestParamInfo<DbKind>& info);

// A temporary folder removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
