// Helpers of the database benchmarks: timing, days relative to today, statements that print
// the driver's error instead of failing a test, and statements timed in the database's own
// client (the lower bound the batches are measured against).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "platform/odbc/odbc.h"
#include "platform/text/text.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"

namespace benchdb {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Today plus days (negative: earlier) as "YYYYMMDD", local time.
inline std::string Ymd(int days) {
  return text::LocalStampOf(std::time(nullptr) + static_cast<std::time_t>(days) * 86400).ymd;
}

inline bool Exec(odbc::Connection& conn, const std::string& sql, const odbc::Params& params = {}) {
  odbc::Error err;
  if (!conn.Execute(sql, params, err)) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err.StandardText().c_str());
    return false;
  }
  return true;
}

// The first column of the first row, "" when there is none.
inline std::string Scalar(odbc::Connection& conn, const std::string& sql) {
  odbc::Recordset rs;
  odbc::Error err;
  if (!conn.Query(sql, {}, rs, err) || rs.Eof()) return "";
  return rs.Get(0);
}

// A text literal for SQL run by a database client; the benchmarks quote only their own dates.
inline std::string Literal(const std::string& value) { return "'" + value + "'"; }

// Runs SQL statements (each ended by ";") in one transaction with the database's own client:
// sqlite3 on the SQLite file, psql on the PostgreSQL database (ORGTEST_PG_HOST, _PORT, _USER,
// _PASSWORD). Its time in seconds, the client's start included; -1 (the output printed) when
// the client failed.
inline double ClientSeconds(const testsupport::TestDb& db, const std::string& statements) {
  testsupport::TempDir dir;
  const std::string script = dir.path() + "/bound.sql";
  std::vector<std::string> argv, env;
  if (db.kind == testsupport::DbKind::SQLite) {
    std::ofstream(script, std::ios::binary) << "BEGIN;\n" << statements << "\nCOMMIT;\n";
    argv = {"sqlite3", "-bail", db.sqlitePath, ".read " + script};
  } else {
    std::ofstream(script, std::ios::binary) << statements << "\n";
    auto env_or = [](const char* name, const char* fallback) {
      const char* v = std::getenv(name);
      return std::string(v && *v ? v : fallback);
    };
    argv = {"psql", "-X", "-q", "-1", "-v", "ON_ERROR_STOP=1",
            "-h", env_or("ORGTEST_PG_HOST", "127.0.0.1"), "-p", env_or("ORGTEST_PG_PORT", "5432"),
            "-U", db.user, "-d", db.pgDatabase, "-f", script};
    env = {"PGPASSWORD=" + db.password};
  }
  std::string out;
  const auto t0 = Clock::now();
  const int rc = testsupport::Run(argv, dir.path(), env, &out, std::chrono::minutes(30));
  const double s = Seconds(t0, Clock::now());
  if (rc != 0) {
    std::fprintf(stderr, "%s exited with %d: %s\n", argv[0].c_str(), rc, out.c_str());
    return -1;
  }
  return s;
}

}  // namespace benchdb
