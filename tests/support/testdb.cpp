#include "tests/support/testdb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include "platform/text/text.h"

#include "db/schema.h"
#include "db/tables.h"
#include "tests/support/wait.h"

namespace testsupport {
namespace {

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The ODBC configuration of this test process: one folder with odbcinst.ini and odbc.ini.
// Every database gets its own DSN, appended to odbc.ini before its first connect.
struct OdbcConfig {
  std::mutex mutex;
  bool ready = false;
  bool exitHandler = false;
  std::string dir;
  std::string iniText;
  int counter = 0;
  pid_t owner = 0;
  std::vector<std::string> pgDatabases;  // dropped when the process ends
  std::string pgAdminDsn;
  // One session on the cluster's maintenance database for the whole process: it creates and
  // drops this process's databases (a connect costs a server process and a password exchange).
  odbc::Connection pgAdmin;
  std::string pgTemplate;  // the schema template, once this process has seen it made
};

OdbcConfig& Config() {
  // Never destroyed: the exit handler below still uses it.
  static OdbcConfig* config = new OdbcConfig;
  return *config;
}

std::string WorkRoot() { return Env("ORGTEST_WORK_DIR", "/tmp"); }

// The port of the test cluster: ORGTEST_PG_PORT when set (benchmarks, runs by hand), otherwise
// the port that the pg_cluster fixture of this ctest run (our parent process) recorded. Put
// into the environment once found, so programs that the test starts see the same cluster.
std::string PgPort() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!Env("ORGTEST_PG_PORT").empty()) return;
    const std::string stateDir = Env("ORGTEST_PG_STATE_DIR");
    if (stateDir.empty()) return;
    std::string port, err;
    if (!text::ReadFile(stateDir + "/" + std::to_string(::getppid()) + ".port", port, err)) return;
    port.erase(port.find_last_not_of(" \r\n") + 1);
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) ::setenv("ORGTEST_PG_PORT", port.c_str(), 1);
  });
  return Env("ORGTEST_PG_PORT");
}
// At start-up, while the parent is still the ctest run: helper processes that a test starts
// inherit the port.
const bool kPgPortKnown = !PgPort().empty();

bool WriteIni(OdbcConfig& c, std::string& errText) {
  return text::WriteFileAtomic(c.dir + "/odbc.ini", c.iniText, text::FileMode::Given(0600), errText);
}

void DropDatabasesAtExit();
void RemoveFolderAtExit();

bool Prepare(OdbcConfig& c, std::string& errText) {
  if (c.ready) return true;
  std::error_code ec;
  c.dir = WorkRoot() + "/odbc-" + std::to_string(::getpid());
  std::filesystem::remove_all(c.dir, ec);
  std::filesystem::create_directories(c.dir, ec);
  if (ec) {
    errText = "cannot create " + c.dir + ": " + ec.message();
    return false;
  }
  std::string drivers = Env("ORGTEST_ODBC_DRIVER_DIR", "/usr/lib/x86_64-linux-gnu/odbc");
  // No driver-manager pooling: the server keeps its connections itself (odbc::KeepConnections).
  // DontDLClose keeps a driver loaded after its last connection closes, so a sanitizer's
  // report at exit can still name the driver's code (and its leak suppressions apply).
  std::string inst =
      "[SQLite3]\n"
      "Description=SQLite3 ODBC driver\n"
      "Driver=" + drivers + "/libsqlite3odbc.so\n"
      "Setup=" + drivers + "/libsqlite3odbc.so\n"
      "UsageCount=1\n"
      "DontDLClose=1\n"
      "\n"
      "[PostgreSQL Unicode]\n"
      "Description=PostgreSQL ODBC driver (Unicode)\n"
      "Driver=" + drivers + "/psqlodbcw.so\n"
      "Setup=" + drivers + "/libodbcpsqlS.so\n"
      "UsageCount=1\n"
      "DontDLClose=1\n";
  if (!text::WriteFileAtomic(c.dir + "/odbcinst.ini", inst, text::FileMode::Given(0644), errText)) return false;
  c.iniText.clear();
  if (!WriteIni(c, errText)) return false;
  // Before the first connect of this process: the driver manager reads these from now on.
  ::setenv("ODBCSYSINI", c.dir.c_str(), 1);
  ::setenv("ODBCINI", (c.dir + "/odbc.ini").c_str(), 1);
  c.owner = ::getpid();
  std::atexit(RemoveFolderAtExit);
  c.ready = true;
  return true;
}

std::string PgSection(const std::string& dsn, const std::string& database,
                      const std::string& port = PgPort()) {
  return "[" + dsn + "]\n"
         "Driver=PostgreSQL Unicode\n"
         "Servername=" + Env("ORGTEST_PG_HOST", "127.0.0.1") + "\n"
         "Port=" + port + "\n"
         "Database=" + database + "\n"
         // Loopback: no TLS set-up, and no probe for a Kerberos credential cache before each
         // connect (libpq's gssencmode=prefer).
         "SSLmode=disable\n"
         "pqopt=gssencmode=disable\n"
         "\n";
}

// How long a SQLite connection waits for a lock that another holds before it gives up.
constexpr std::chrono::milliseconds kSqliteBusyTimeout{5000};

std::string SqliteSection(const std::string& dsn, const std::string& path,
                          std::chrono::milliseconds busyTimeout) {
  return "[" + dsn + "]\n"
         "Driver=SQLite3\n"
         "Database=" + path + "\n"
         "Timeout=" + std::to_string(busyTimeout.count()) + "\n"
         "JournalMode=WAL\n"
         "FKSupport=1\n"
         "\n";
}

// The session on the maintenance database, opened at its first use.
bool OpenPgAdmin(OdbcConfig& c, std::string& errText) {
  if (c.pgAdmin.IsOpen()) return true;
  if (c.pgAdminDsn.empty()) {
    c.pgAdminDsn = "orgtest_pgadmin_" + std::to_string(::getpid());
    c.iniText += PgSection(c.pgAdminDsn, "postgres");
    if (!WriteIni(c, errText)) return false;
  }
  odbc::Error err;
  if (!c.pgAdmin.Open(c.pgAdminDsn, Env("ORGTEST_PG_USER", "postgres"),
                      Env("ORGTEST_PG_PASSWORD"), err)) {
    errText = "PostgreSQL test cluster (port " + PgPort() +
              ") not reachable: " + err.StandardText();
    return false;
  }
  // Registered after the first connection: exit handlers run in reverse order, so ours runs
  // before the ones the client libraries registered while connecting (OpenSSL's clean-up).
  if (!c.exitHandler) {
    c.exitHandler = true;
    std::atexit(DropDatabasesAtExit);
  }
  return true;
}

void DropDatabasesAtExit() {
  OdbcConfig& c = Config();
  std::lock_guard<std::mutex> lock(c.mutex);
  // A forked child inherits the exit handler; only the process that made them drops them.
  if (c.owner != ::getpid() || c.pgDatabases.empty()) return;
  std::string errText;
  if (!OpenPgAdmin(c, errText)) return;
  for (const auto& name : c.pgDatabases) {
    odbc::Error err;
    // DROP waits for the sessions of the database to end in steps of 100 ms, so one that a
    // test has just closed (still ending on the server) would cost a whole step: watch them go
    // first. Sessions that stay (a program the test left running) end with FORCE.
    WaitUntil(
        [&] {
          odbc::Recordset rs;
          odbc::Error e;
          return !c.pgAdmin.Query(
                     "SELECT pg_stat_get_db_numbackends(oid) FROM pg_database WHERE datname = ?",
                     {name}, rs, e) ||
                 (!rs.Eof() && rs.Get(0) == "0");
        },
        std::chrono::seconds(1), std::chrono::milliseconds(1));
    // The name is made by this file from the pid and a counter; it is not input. One that
    // cannot be dropped goes with the run's cluster; the process is ending either way.
    static_cast<void>(
        c.pgAdmin.Execute("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", {}, err));
  }
  c.pgDatabases.clear();
  odbc::Error err;
  static_cast<void>(c.pgAdmin.Close(err));  // the process is ending
}

// Copies a database of the cluster. FILE_COPY copies the files and checkpoints twice, which
// costs little on the test cluster (no fsync) and beats WAL_LOG's block-by-block copy.
bool CopyPgDatabase(odbc::Connection& admin, const std::string& from, const std::string& to,
                    odbc::Error& err) {
  // Both names are made by this file (pid, counter, hash); none is input.
  return admin.Execute("DROP DATABASE IF EXISTS " + to + " WITH (FORCE)", {}, err) &&
         admin.Execute("CREATE DATABASE " + to + " TEMPLATE " + from +
                           " ENCODING 'UTF8' STRATEGY FILE_COPY",
                       {}, err);
}

bool PgDatabaseExists(odbc::Connection& admin, const std::string& name, bool& exists,
                      odbc::Error& err) {
  odbc::Recordset rs;
  if (!admin.Query("SELECT COUNT(*) FROM pg_database WHERE datname = ?", {name}, rs, err)) {
    return false;
  }
  exists = !rs.Eof() && rs.Get(0) == "1";
  return true;
}

// The name of the schema template: the schema's text decides it, so a changed schema never
// gets a template made from an older one, even on a cluster that outlives a test run
// (ORGTEST_PG_PORT). FNV-1a: stable across builds and runs, unlike std::hash.
std::string PgTemplateName() {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : orgdb::SchemaScript(orgdb::Dialect::Postgres)) {
    h = (h ^ ch) * 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string("orgtest_tpl_") + hex;
}

// Makes sure the cluster has a database with the system's schema to copy, made once for all
// test processes. Several processes start at once: the first takes an advisory lock and builds
// the template under another name, then renames it, so a template that can be seen is
// complete; the others wait on the lock and find it there. The template takes no connections
// once made, since CREATE DATABASE refuses a template that has sessions.
bool EnsurePgTemplate(OdbcConfig& c, std::string& errText) {
  if (!c.pgTemplate.empty()) return true;
  const std::string name = PgTemplateName();
  odbc::Error err;
  auto failed = [&](const std::string& what) {
    errText = what + " " + name + ": " + err.StandardText();
    return false;
  };
  bool exists = false;
  if (!PgDatabaseExists(c.pgAdmin, name, exists, err)) return failed("cannot look for");
  if (!exists) {
    // A key of our own among the cluster's advisory locks; released with the session too, so
    // a process that dies while building does not leave the others waiting.
    constexpr const char* kLockKey = "7310020915";
    if (!c.pgAdmin.Execute(std::string("SELECT pg_advisory_lock(") + kLockKey + ")", {}, err)) {
      return failed("cannot lock the making of");
    }
    const bool made = [&] {
      if (!PgDatabaseExists(c.pgAdmin, name, exists, err)) return failed("cannot look for");
      if (exists) return true;
      // Left over only by a process that died while building: the lock is ours now.
      const std::string building = name + "_new";
      const std::string dsn = "orgtest_pgtpl_" + std::to_string(::getpid());
      if (!CopyPgDatabase(c.pgAdmin, "template1", building, err)) return failed("cannot create");
      c.iniText += PgSection(dsn, building);
      if (!WriteIni(c, errText)) return false;
      {
        odbc::Connection conn;
        std::string schemaErr;
        if (!conn.Open(dsn, Env("ORGTEST_PG_USER", "postgres"), Env("ORGTEST_PG_PASSWORD"),
                       err)) {
          return failed("cannot connect to");
        }
        if (!orgdb::ApplySchema(conn, schemaErr)) {
          errText = "schema on PostgreSQL: " + schemaErr;
          return false;
        }
        if (!conn.Close(err)) return failed("cannot close");
      }
      // RENAME waits for the session just closed to end on the server.
      if (!c.pgAdmin.Execute("ALTER DATABASE " + building + " WITH ALLOW_CONNECTIONS false", {},
                             err) ||
          !c.pgAdmin.Execute("ALTER DATABASE " + building + " RENAME TO " + name, {}, err)) {
        return failed("cannot finish");
      }
      return true;
    }();
    odbc::Error unlockErr;
    // A lock this fails to release goes with the session (see above).
    static_cast<void>(c.pgAdmin.Execute(
        std::string("SELECT pg_advisory_unlock(") + kLockKey + ")", {}, unlockErr));
    if (!made) return false;
  }
  c.pgTemplate = name;
  return true;
}

void RemoveFolderAtExit() {
  OdbcConfig& c = Config();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.owner != ::getpid() || c.dir.empty() || Env("ORGTEST_KEEP_WORK") == "1") return;
  std::error_code ec;
  std::filesystem::remove_all(c.dir, ec);
}

}  // namespace

std::string DbKindName(DbKind kind) { return kind == DbKind::SQLite ? "SQLite" : "PostgreSQL"; }

odbc::Connection TestDb::Connect() const {
  odbc::Connection conn;
  odbc::Error err;
  if (!conn.Open(dsn, user, password, err)) {
    ADD_FAILURE() << "cannot connect to " << dsn << ": " << err.StandardText();
  }
  return conn;
}

std::vector<std::string> TestDb::Environment() const {
  return {"ODBCSYSINI=" + odbcSysIni, "ODBCINI=" + odbcIni};
}

bool CreateTestDb(DbKind kind, TestDb& db, std::string& errText, bool withSchema) {
  OdbcConfig& c = Config();
  TestDb fresh;
  fresh.kind = kind;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!Prepare(c, errText)) return false;
    int n = ++c.counter;
    std::string id = std::to_string(::getpid()) + "_" + std::to_string(n);
    fresh.odbcSysIni = c.dir;
    fresh.odbcIni = c.dir + "/odbc.ini";
    if (kind == DbKind::SQLite) {
      fresh.dsn = "orgtest_sqlite_" + id;
      fresh.sqlitePath = c.dir + "/db_" + std::to_string(n) + ".sqlite";
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::remove(fresh.sqlitePath + suffix, ec);
      }
      c.iniText += SqliteSection(fresh.dsn, fresh.sqlitePath, kSqliteBusyTimeout);
      if (!WriteIni(c, errText)) return false;
    } else {
      if (PgPort().empty()) {
        errText = "no PostgreSQL test cluster: run the test through ctest (its pg_cluster fixture"
                  " starts one), or name a running one in ORGTEST_PG_PORT";
        return false;
      }
      fresh.user = Env("ORGTEST_PG_USER", "postgres");
      fresh.password = Env("ORGTEST_PG_PASSWORD");
      fresh.pgDatabase = "orgtest_" + id;
      fresh.dsn = "orgtest_pg_" + id;
      if (!OpenPgAdmin(c, errText)) return false;
      // With the schema: a copy of the template that has it, instead of laying it down again
      // for every database. Without: template1 (citext and nothing else).
      if (withSchema && !EnsurePgTemplate(c, errText)) return false;
      odbc::Error err;
      if (!CopyPgDatabase(c.pgAdmin, withSchema ? c.pgTemplate : "template1", fresh.pgDatabase,
                          err)) {
        errText = "cannot create database " + fresh.pgDatabase + ": " + err.StandardText();
        return false;
      }
      c.pgDatabases.push_back(fresh.pgDatabase);
      c.iniText += PgSection(fresh.dsn, fresh.pgDatabase);
      if (!WriteIni(c, errText)) return false;
      db = std::move(fresh);
      return true;
    }
  }

  odbc::Connection conn;
  odbc::Error err;
  if (!conn.Open(fresh.dsn, fresh.user, fresh.password, err)) {
    errText = "cannot connect to " + fresh.dsn + ": " + err.StandardText();
    return false;
  }
  if (withSchema) {
    std::string schemaErr;
    if (!orgdb::ApplySchema(conn, schemaErr)) {
      errText = "schema on " + DbKindName(kind) + ": " + schemaErr;
      return false;
    }
  }
  if (!conn.Close(err)) {
    errText = "cannot close " + fresh.dsn + ": " + err.StandardText();
    return false;
  }
  db = std::move(fresh);
  return true;
}

bool CreatePgTestDbWithCtype(const std::string& lcCtype, TestDb& db, std::string& errText) {
  OdbcConfig& c = Config();
  TestDb fresh;
  fresh.kind = DbKind::Postgres;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!Prepare(c, errText)) return false;
    if (PgPort().empty()) {
      errText = "no PostgreSQL test cluster: run the test through ctest";
      return false;
    }
    const std::string id = std::to_string(::getpid()) + "_" + std::to_string(++c.counter);
    fresh.odbcSysIni = c.dir;
    fresh.odbcIni = c.dir + "/odbc.ini";
    fresh.user = Env("ORGTEST_PG_USER", "postgres");
    fresh.password = Env("ORGTEST_PG_PASSWORD");
    fresh.pgDatabase = "orgtest_" + id;
    fresh.dsn = "orgtest_pg_" + id;
    if (!OpenPgAdmin(c, errText)) return false;
    odbc::Error err;
    // The name is made here; the locale is the test's own literal.
    if (!c.pgAdmin.Execute("CREATE DATABASE " + fresh.pgDatabase +
                               " TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C.UTF-8' "
                               "LC_CTYPE '" + lcCtype + "'",
                           {}, err)) {
      errText = "cannot create database " + fresh.pgDatabase + ": " + err.StandardText();
      return false;
    }
    c.pgDatabases.push_back(fresh.pgDatabase);
    c.iniText += PgSection(fresh.dsn, fresh.pgDatabase);
    if (!WriteIni(c, errText)) return false;
  }
  odbc::Connection conn;
  odbc::Error err;
  if (!conn.Open(fresh.dsn, fresh.user, fresh.password, err) ||
      !conn.Execute("CREATE EXTENSION IF NOT EXISTS citext", {}, err)) {
    errText = "cannot prepare " + fresh.pgDatabase + ": " + err.StandardText();
    return false;
  }
  static_cast<void>(conn.Close(err));
  db = std::move(fresh);
  return true;
}

bool AddSqliteDsn(const TestDb& db, std::chrono::milliseconds busyTimeout, std::string& dsn,
                  std::string& errText) {
  if (db.kind != DbKind::SQLite) {
    errText = "not a SQLite test database";
    return false;
  }
  OdbcConfig& c = Config();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!Prepare(c, errText)) return false;
  dsn = db.dsn + "_" + std::to_string(++c.counter);
  c.iniText += SqliteSection(dsn, db.sqlitePath, busyTimeout);
  return WriteIni(c, errText);
}

bool AddPgDsnOnPort(const TestDb& db, int port, std::string& dsn, std::string& errText) {
  if (db.kind != DbKind::Postgres) {
    errText = "not a PostgreSQL test database";
    return false;
  }
  OdbcConfig& c = Config();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!Prepare(c, errText)) return false;
  dsn = db.dsn + "_" + std::to_string(++c.counter);
  c.iniText += PgSection(dsn, db.pgDatabase, std::to_string(port));
  return WriteIni(c, errText);
}

int PgTestPort() { return std::atoi(PgPort().c_str()); }

void Exec(odbc::Connection& conn, const std::string& sql, const odbc::Params& params) {
  odbc::Error err;
  if (!conn.Execute(sql, params, err)) {
    ADD_FAILURE() << sql << ": " << err.StandardText();
  }
}

std::vector<std::vector<std::string>> Rows(odbc::Connection& conn, const std::string& sql,
                                           const odbc::Params& params) {
  std::vector<std::vector<std::string>> rows;
  odbc::Recordset rs;
  odbc::Error err;
  if (!conn.Query(sql, params, rs, err)) {
    ADD_FAILURE() << sql << ": " << err.StandardText();
    return rows;
  }
  while (!rs.Eof()) {
    std::vector<std::string> row;
    for (int i = 0; i < rs.FieldCount(); ++i) row.push_back(rs.Get(i));
    rows.push_back(std::move(row));
    if (!rs.MoveNext(err)) {
      ADD_FAILURE() << sql << ": " << err.StandardText();
      break;
    }
  }
  return rows;
}

void DbTest::SetUp() {
  std::string errText;
  if (!CreateTestDb(GetParam(), db_, errText, WithSchema())) {
    FAIL() << "test database (" << DbKindName(GetParam()) << "): " << errText;
  }
}

::testing::internal::ParamGenerator<DbKind> BothDatabases() {
  return ::testing::Values(DbKind::SQLite, DbKind::Postgres);
}

std::string DbParamName(const ::testing::TestParamInfo<DbKind>& info) {
  return DbKindName(info.param);
}

TempDir::TempDir() {
  std::error_code ec;
  std::string root = WorkRoot();
  std::filesystem::create_directories(root, ec);
  std::string tmpl = root + "/tmp-XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) {
    path_ = tmpl;
  } else {
    std::string fallback = "/tmp/orgtest-XXXXXX";
    if (::mkdtemp(fallback.data()) != nullptr) path_ = fallback;
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// True when a thread of process pid (other than the calling one) sleeps in nanosleep: the
// SQLite driver's busy handler retries a locked database that way, and nothing else in our
// programs sleeps.
bool ThreadInBusyWait(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const std::string self = std::to_string(::gettid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    if (pid == ::getpid() && entry.path().filename() == self) continue;
    std::ifstream in(entry.path() / "wchan");
    std::string wchan;
    std::getline(in, wchan);
    if (wchan == "hrtimer_nanosleep") return true;
  }
  return false;
}

}  // namespace

bool WaitUntilBlocked(const TestDb& db, int pid, std::string& errText,
                      std::chrono::milliseconds timeout) {
  odbc::Connection watcher;
  if (db.kind == DbKind::Postgres) watcher = db.Connect();
  const bool blocked = WaitUntil(
      [&] {
        if (db.kind != DbKind::Postgres) return ThreadInBusyWait(pid);
        auto rows = Rows(watcher,
                         "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                         "AND datname = current_database()");
        return !rows.empty() && rows[0][0] != "0";
      },
      timeout, std::chrono::milliseconds(5));
  if (blocked) return true;
  errText = "no connection was seen waiting for a lock within " +
            std::to_string(timeout.count()) + " ms";
  return false;
}

}  // namespace testsupport
