// Statistics chain benchmark: 1,000,000 raw access rows over seven days (500 users, 20
// sections, 30 page kinds), generated inside the database; times qelta00 to qelta06 and, in the
// same run, the lower bound of one INSERT ... SELECT ... GROUP BY per statistics table plus one
// ranged DELETE of the raw rows in one transaction, run with the database's own client
// (sqlite3, psql). Prints rows/s and chain time / lower bound, and the same statements'
// time through ODBC for comparison.
//
// SQLite always; PostgreSQL when ORGTEST_PG_PORT (and the other ORGTEST_PG_* values) name a
// running cluster, as run.sh beside this file arranges. Usage: statistics_bench [rows]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"

namespace {

using benchdb::Clock;
using benchdb::Exec;
using benchdb::Scalar;
using benchdb::Seconds;

// n days before today.
std::string Ymd(int daysBack) { return benchdb::Ymd(-daysBack); }

// The raw rows, spread over the seven days before today; each user belongs to one section.
bool Generate(testsupport::DbKind kind, odbc::Connection& conn, long rows,
              const std::vector<std::string>& days) {
  std::string day = "CASE i % 7";
  for (int d = 0; d < 7; ++d) day += " WHEN " + std::to_string(d) + " THEN ?";
  day += " END";
  // Every block of 3,500 rows holds each day and user once; the page kind changes per block and
  // the hour (08 to 17) every 30 blocks, so a day, user and page kind has accesses in several
  // hours.
  const std::string h = "(8 + (i / 105000) % 10)";
  const std::string hour = "CASE WHEN " + h + " < 10 THEN '0' || " + h + " ELSE '' || " + h + " END";
  const std::string sql =
      "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,ACC_DATA_KEY,"
      "ACC_SEC_CD) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
      "SELECT 'U' || (i % 500), " + day + ", " + hour + " || '0000', '1', '' || ((i / 3500) % 30 + 1), "
      "'key', 'S' || ((i % 500) % 20) FROM n";
  odbc::Params params = {rows};
  for (const std::string& d : days) params.emplace_back(d);
  // On PostgreSQL the filled tables are vacuumed and analysed, so that the chain and each bound
  // start from the same state rather than meeting the last run's dead rows (or autovacuum).
  return Exec(conn, "DELETE FROM ACCESS_INFO") && Exec(conn, "DELETE FROM ACCESS_TIME_BAT") &&
         Exec(conn, "DELETE FROM ACCESS_PAGE_BAT") && Exec(conn, sql, params) &&
         (kind != testsupport::DbKind::Postgres ||
          Exec(conn, "VACUUM ANALYZE ACCESS_INFO, ACCESS_TIME_BAT, ACCESS_PAGE_BAT"));
}

std::string BinDir() {
  const char* env = std::getenv("ORGTEST_BIN_DIR");
  if (env && *env) return env;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

struct Result {
  bool ok = false;
  double chain = 0;
  std::vector<std::pair<std::string, double>> programs;
  double lowerBound = 0;  // with sqlite3 or psql
  double odbcBound = 0;   // the same statements through ODBC
  std::string timeRows, pageRows;
};

Result RunOne(testsupport::DbKind kind, long rows) {
  Result res;
  testsupport::TestDb db;
  std::string err;
  if (!testsupport::CreateTestDb(kind, db, err)) {
    std::fprintf(stderr, "%s: %s\n", testsupport::DbKindName(kind).c_str(), err.c_str());
    return res;
  }
  odbc::Connection conn = db.Connect();
  std::vector<std::string> days;
  for (int d = 7; d >= 1; --d) days.push_back(Ymd(d));
  const std::string today = Ymd(0);

  testsupport::TempDir dir;
  for (const char* sub : {"log", "flag", "work"}) std::filesystem::create_directories(dir.path() + "/" + sub);
  {
    std::ofstream ini(dir.path() + "/qelta_conf.ini", std::ios::binary);
    ini << "DB_TYPE=0\r\nLOCAL_DB_DSN=" << db.dsn << "\r\nLOCAL_DB_USER=" << (db.user.empty() ? "none" : db.user)
        << "\r\nLOCAL_DB_PASSWORD=" << (db.password.empty() ? "none" : db.password)
        << "\r\nFLAG_FILE_PATH=" << dir.path() << "/flag\r\nFLAG_FILE_NAME=qelta_flag.txt\r\n"
        << "LOG_FILE_PATH=" << dir.path() << "/log\r\nLOG_FILE_HEADNAME=qelta_\r\n"
        << "INPUT_FILE_PATH=" << dir.path() << "/work\r\nINPUT_FILE_NAME01=access_time.txt\r\n"
        << "INPUT_FILE_NAME02=access_page.txt\r\nOUTPUT_FILE_PATH=" << dir.path() << "/work\r\n"
        << "OUTPUT_FILE_NAME01=access_time.txt\r\nOUTPUT_FILE_NAME02=access_page.txt\r\n"
        << "BACKUP_FILE_PATH=" << dir.path() << "\r\nSENDMAIL_SERVICE=0\r\nSV_NAME=127.0.0.1:25\r\n"
        << "DOMAIN_NAME=example.jp\r\nMAIL_FROM=batch\r\nCOMMIT_TIMING_COUNT=999\r\n";
  }

  if (!Generate(kind, conn, rows, days)) return res;
  const std::string bin = BinDir();
  const auto start = Clock::now();
  for (const char* p : {"qelta00", "qelta02", "qelta03", "qelta04", "qelta05", "qelta06"}) {
    const auto t0 = Clock::now();
    std::string out;
    const int rc = testsupport::Run({bin + "/" + p}, dir.path(), db.Environment(), &out,
                                    std::chrono::minutes(30));
    res.programs.emplace_back(p, Seconds(t0, Clock::now()));
    if (rc != 0) {
      std::fprintf(stderr, "%s exited with %d: %s\n", p, rc, out.c_str());
      return res;
    }
  }
  res.chain = Seconds(start, Clock::now());
  std::ifstream flag(dir.path() + "/flag/qelta_flag.txt");
  std::string flagLine;
  std::getline(flag, flagLine);
  if (flagLine.find(",0") == std::string::npos) {
    std::fprintf(stderr, "chain failed, flag: %s\n", flagLine.c_str());
    return res;
  }
  res.timeRows = Scalar(conn, "SELECT COUNT(*) FROM ACCESS_TIME_BAT");
  res.pageRows = Scalar(conn, "SELECT COUNT(*) FROM ACCESS_PAGE_BAT");
  if (Scalar(conn, "SELECT COUNT(*) FROM ACCESS_INFO") != "0") {
    std::fprintf(stderr, "raw rows left after the chain\n");
    return res;
  }

  // Lower bound: the same work as three set statements on the same rows.
  if (!Generate(kind, conn, rows, days)) return res;
  std::string hours, hourCols, pages, pageCols;
  for (int h = 0; h < 24; ++h) {
    char two[4];
    std::snprintf(two, sizeof two, "%02d", h);
    hourCols += std::string(",ACC_BH_H") + two;
    hours += std::string(",COUNT(CASE WHEN SUBSTR(ACC_HMS,1,2)='") + two + "' THEN 1 END)";
  }
  for (int k = 1; k <= 30; ++k) {
    char two[4];
    std::snprintf(two, sizeof two, "%02d", k);
    pageCols += std::string(",ACC_BP_PAGE") + two;
    pages += ",COUNT(CASE WHEN ACC_PAGE_KBN='" + std::to_string(k) + "' THEN SUBSTR(ACC_HMS,1,2) END)";
  }
  // The dates are the benchmark's own digits, written into the text so that the database's
  // client can run the same statements.
  const std::string since = benchdb::Literal(days.front()), before = benchdb::Literal(today);
  const std::string range = " FROM ACCESS_INFO WHERE ACC_YMD >= " + since + " AND ACC_YMD < " + before;
  const std::vector<std::string> bound = {
      "INSERT INTO ACCESS_TIME_BAT (ACC_BH_YMD,ACC_BH_USER_ID,ACC_BH_SEC_CD,ACC_BH_PAGE_KBN" +
          hourCols + ",UPD_YMD,UPD_HMS) SELECT ACC_YMD,USER_ID,ACC_SEC_CD,ACC_PAGE_KBN" + hours +
          "," + before + ",'000000'" + range + " GROUP BY ACC_YMD,USER_ID,ACC_SEC_CD,ACC_PAGE_KBN",
      "INSERT INTO ACCESS_PAGE_BAT (ACC_BP_YMD,ACC_BP_USER_ID,ACC_BP_SEC_CD" + pageCols +
          ",UPD_YMD,UPD_HMS) SELECT ACC_YMD,USER_ID,ACC_SEC_CD" + pages + "," + before +
          ",'000000'" + range + " GROUP BY ACC_YMD,USER_ID,ACC_SEC_CD",
      "DELETE" + range};
  // Through ODBC, in one transaction.
  const auto lb0 = Clock::now();
  odbc::Error txErr;
  bool lbOk = conn.BeginTrans(txErr);
  for (const std::string& sql : bound) lbOk = lbOk && Exec(conn, sql);
  lbOk = lbOk && conn.CommitTrans(txErr);
  res.odbcBound = Seconds(lb0, Clock::now());
  if (!lbOk) return res;
  auto sameRows = [&] {
    const bool same = Scalar(conn, "SELECT COUNT(*) FROM ACCESS_TIME_BAT") == res.timeRows &&
                      Scalar(conn, "SELECT COUNT(*) FROM ACCESS_PAGE_BAT") == res.pageRows &&
                      Scalar(conn, "SELECT COUNT(*) FROM ACCESS_INFO") == "0";
    if (!same) std::fprintf(stderr, "lower bound rows differ from the chain's\n");
    return same;
  };
  if (!sameRows()) return res;
  // With the database's own client: the bound the chain is measured against.
  if (!Generate(kind, conn, rows, days)) return res;
  std::string script;
  for (const std::string& sql : bound) script += sql + ";\n";
  res.lowerBound = benchdb::ClientSeconds(db, script);
  if (res.lowerBound < 0 || !sameRows()) return res;
  res.ok = true;
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::vector<testsupport::DbKind> kinds = {testsupport::DbKind::SQLite};
  if (std::getenv("ORGTEST_PG_PORT")) kinds.push_back(testsupport::DbKind::Postgres);
  int failures = 0;
  std::printf("statistics chain, %ld raw rows over 7 days (500 users, 20 sections, 30 page kinds)\n", rows);
  for (auto kind : kinds) {
    Result r = RunOne(kind, rows);
    const std::string name = testsupport::DbKindName(kind);
    if (!r.ok) {
      std::printf("%-10s  FAILED\n", name.c_str());
      ++failures;
      continue;
    }
    std::printf("%-10s  chain %.2f s (", name.c_str(), r.chain);
    for (size_t i = 0; i < r.programs.size(); ++i)
      std::printf("%s%s %.2f", i ? ", " : "", r.programs[i].first.c_str(), r.programs[i].second);
    std::printf(")\n            %.0f raw rows/s; %s hourly rows, %s page rows\n", rows / r.chain,
                r.timeRows.c_str(), r.pageRows.c_str());
    std::printf("            lower bound (2 INSERT ... SELECT ... GROUP BY + 1 DELETE in %s) %.2f s; "
                "chain / lower bound = %.1f\n",
                kind == testsupport::DbKind::SQLite ? "sqlite3" : "psql", r.lowerBound,
                r.chain / r.lowerBound);
    std::printf("            the same through ODBC %.2f s; chain / ODBC = %.1f\n", r.odbcBound,
                r.chain / r.odbcBound);
  }
  return failures ? 1 : 0;
}
