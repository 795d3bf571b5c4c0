// Log-maintenance benchmark, each figure with a baseline measured in the same run:
// - the login-log chain jorvi01 to jorvi03 on N LOG_GET rows of the seven days before today
//   against one INSERT ... SELECT into LOG_GET_BAT plus one DELETE from LOG_GET, run with the
//   database's own client (sqlite3, psql) and, for comparison, through ODBC;
// - wendra02 on R reads of K (user, posting) keys against one grouped query that finds each
//   key's latest read;
// - pirnex00 on F files in one folder (half of them old by name) against listing and
//   unlinking the same files in this process.
//
// SQLite always; PostgreSQL when ORGTEST_PG_PORT (and the other ORGTEST_PG_* values) name a
// running cluster, as run.sh beside this file arranges.
// Usage: logs_bench [login rows] [reads] [read keys] [files] [login-chain rounds (3)]
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
using benchdb::Seconds;
using benchdb::Ymd;

std::string BinDir() {
  const char* env = std::getenv("ORGTEST_BIN_DIR");
  if (env && *env) return env;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

long Count(odbc::Connection& conn, const std::string& sql) {
  const std::string v = benchdb::Scalar(conn, sql);
  return v.empty() ? -1 : std::atol(v.c_str());
}

// A family folder with its configuration file.
struct Family {
  testsupport::TempDir dir;
  Family(const std::string& name, const std::string& body) {
    for (const char* sub : {"log", "flag", "backup"})
      std::filesystem::create_directories(dir.path() + "/" + sub);
    std::ofstream(dir.path() + "/" + name + "_conf.ini", std::ios::binary) << body;
  }
  std::string Flag(const std::string& name) {
    std::ifstream f(dir.path() + "/flag/" + name + "_flag.txt");
    std::string line;
    std::getline(f, line);
    return line;
  }
};

std::string CommonKeys(const testsupport::TestDb& db, const std::string& dir,
                       const std::string& family) {
  return "LOCAL_DB_DSN=" + db.dsn + "\r\nLOCAL_DB_USER=" + (db.user.empty() ? "none" : db.user) +
         "\r\nLOCAL_DB_PASSWORD=" + (db.password.empty() ? "none" : db.password) +
         "\r\nFLAG_FILE_PATH=" + dir + "/flag\r\nFLAG_FILE_NAME=" + family +
         "_flag.txt\r\nLOG_FILE_PATH=" + dir + "/log\r\nLOG_FILE_HEADNAME=" + family +
         "_\r\nSENDMAIL_SERVICE=0\r\nSV_NAME=127.0.0.1:25\r\nDOMAIN_NAME=example.jp\r\n"
         "MAIL_FROM=batch\r\nCOMMIT_TIMING_COUNT=999\r\nBACKUP_FILE_PATH=" + dir + "/backup\r\n";
}

// User and system CPU seconds of the children reaped so far.
double ChildCpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs one program; its time in seconds, or -1 when it failed. cpu (when given) receives the
// program's own CPU seconds, which a loaded machine disturbs less than its time.
double RunProgram(const std::string& program, const std::string& dir,
                  const std::vector<std::string>& env, double* cpu = nullptr) {
  const double cpu0 = ChildCpu();
  const auto t0 = Clock::now();
  std::string out;
  int rc = testsupport::Run({BinDir() + "/" + program}, dir, env, &out, std::chrono::minutes(30));
  if (rc != 0) {
    std::fprintf(stderr, "%s exited with %d: %s\n", program.c_str(), rc, out.c_str());
    return -1;
  }
  const double s = Seconds(t0, Clock::now());
  if (cpu) *cpu = ChildCpu() - cpu0;
  return s;
}

// On PostgreSQL, vacuums and analyses freshly filled tables, so that each measurement starts
// from the same state rather than meeting the dead rows of the last one (or autovacuum
// cleaning them meanwhile).
bool Settle(const testsupport::TestDb& db, odbc::Connection& conn, const std::string& tables) {
  return db.kind != testsupport::DbKind::Postgres || Exec(conn, "VACUUM ANALYZE " + tables);
}

// The seven days before today as a CASE over i, with the days bound in order.
std::string DayCase(odbc::Params& params) {
  std::string day = "CASE i % 7";
  for (int d = 0; d < 7; ++d) {
    day += " WHEN " + std::to_string(d) + " THEN ?";
    params.emplace_back(Ymd(d - 7));
  }
  return day + " END";
}

bool GenerateLogins(const testsupport::TestDb& db, odbc::Connection& conn, long rows) {
  odbc::Params params = {rows};
  const std::string day = DayCase(params);
  return Exec(conn, "DELETE FROM LOG_GET") && Exec(conn, "DELETE FROM LOG_GET_BAT") &&
         Exec(conn,
              "INSERT INTO LOG_GET (USER_ID,LOG_YMD,LOG_KBN,LOG_HMS,LOG_ADDRESS,LOG_USER_ID) "
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
              "SELECT 'U' || (i % 2000), " + day + ", '1', '120000', '10.0.' || (i % 250) || '.1', "
              "'U' || (i % 2000) FROM n",
              params) &&
         Exec(conn, "INSERT INTO LOG_GET VALUES ('today', ?, '1', '000100', '', '')", {Ymd(0)}) &&
         Settle(db, conn, "LOG_GET, LOG_GET_BAT");
}

// One round: the chain, then its lower bound; the ratio chain / lower bound in *ratio.
bool LoginRound(const testsupport::TestDb& db, odbc::Connection& conn, long rows, double* ratio) {
  Family fam("jorvi", "");
  std::ofstream(fam.dir.path() + "/jorvi_conf.ini", std::ios::binary)
      << "DB_TYPE=0\r\nLIMITED_YEAR=5\r\n" << CommonKeys(db, fam.dir.path(), "jorvi");
  if (!GenerateLogins(db, conn, rows)) return false;
  double total = 0;
  std::string times;
  for (const char* p : {"jorvi01", "jorvi02", "jorvi03"}) {
    double cpu = 0;
    double s = RunProgram(p, fam.dir.path(), db.Environment(), &cpu);
    if (s < 0) return false;
    total += s;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%s %.2f (CPU %.2f)", times.empty() ? "" : ", ", p, s, cpu);
    times += buf;
  }
  if (fam.Flag("jorvi").find(",0") == std::string::npos ||
      Count(conn, "SELECT COUNT(*) FROM LOG_GET_BAT") != rows ||
      Count(conn, "SELECT COUNT(*) FROM LOG_GET") != 1) {
    std::fprintf(stderr, "login-log chain did not move every row (flag %s)\n",
                 fam.Flag("jorvi").c_str());
    return false;
  }
  // The lower bound: the same rows moved by one INSERT ... SELECT and one DELETE in one
  // transaction, run by the database's own client; the same through ODBC for comparison.
  const std::string today = Ymd(0);
  if (!GenerateLogins(db, conn, rows)) return false;
  const auto b0 = Clock::now();
  odbc::Error err;
  bool ok = conn.BeginTrans(err) &&
            Exec(conn, "INSERT INTO LOG_GET_BAT SELECT * FROM LOG_GET WHERE LOG_YMD < ?", {today}) &&
            Exec(conn, "DELETE FROM LOG_GET WHERE LOG_YMD < ?", {today}) && conn.CommitTrans(err);
  const double viaOdbc = Seconds(b0, Clock::now());
  if (!ok || !GenerateLogins(db, conn, rows)) return false;
  const std::string before = benchdb::Literal(today);
  const double bound = benchdb::ClientSeconds(
      db, "INSERT INTO LOG_GET_BAT SELECT * FROM LOG_GET WHERE LOG_YMD < " + before +
              ";\nDELETE FROM LOG_GET WHERE LOG_YMD < " + before + ";");
  if (bound < 0 || Count(conn, "SELECT COUNT(*) FROM LOG_GET_BAT") != rows ||
      Count(conn, "SELECT COUNT(*) FROM LOG_GET") != 1) {
    std::fprintf(stderr, "the client's lower bound did not move every row\n");
    return false;
  }
  const char* client = db.kind == testsupport::DbKind::SQLite ? "sqlite3" : "psql";
  std::printf("  login log  jorvi01-03 %.2f s (%s); %.0f rows/s\n", total, times.c_str(),
              rows / total);
  std::printf("             lower bound (INSERT ... SELECT + DELETE in %s) %.2f s; "
              "chain / lower bound = %.1f\n",
              client, bound, total / bound);
  std::printf("             the same through ODBC %.2f s; chain / ODBC = %.1f\n", viaOdbc,
              total / viaOdbc);
  *ratio = total / bound;
  return true;
}

// The chain and its bound in turn, `rounds` times: on a machine shared with other work one round
// can be disturbed far more than the next, so the median of the rounds' ratios is the figure.
bool LoginChain(const testsupport::TestDb& db, odbc::Connection& conn, long rows, int rounds) {
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    double ratio = 0;
    if (!LoginRound(db, conn, rows, &ratio)) return false;
    ratios.push_back(ratio);
  }
  std::sort(ratios.begin(), ratios.end());
  std::string all;
  for (double r : ratios) all += (all.empty() ? "" : ", ") + std::to_string(r).substr(0, 4);
  std::printf("  login log  median chain / lower bound over %d rounds = %.1f (%s)\n", rounds,
              ratios[ratios.size() / 2], all.c_str());
  return true;
}

bool ReadLog(const testsupport::TestDb& db, odbc::Connection& conn, long reads, long keys) {
  Family fam("wendra", "");
  std::ofstream(fam.dir.path() + "/wendra_conf.ini", std::ios::binary)
      << "DB_TYPE=1\r\n" << CommonKeys(db, fam.dir.path(), "wendra");
  // Markers in text order: the row count, the user's key, the seven days, the posting's key.
  odbc::Params params = {reads, keys};
  const std::string day = DayCase(params);
  params.push_back(keys);
  // Key k is user k % 1000 reading posting k / 1000; each read of a key has its own time.
  if (!Exec(conn, "DELETE FROM LOG_BBS_GET") || !Exec(conn, "DELETE FROM LOG_BBS_BAT") ||
      !Exec(conn,
            "INSERT INTO LOG_BBS_GET (USER_ID,LOG_BBS_YMD,LOG_BBS_HMS,LOG_BBS_NENDO,LOG_BBS_REC_NO,"
            "LOG_BBS_RESP_IDX,LOG_BBS_ADDRESS) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL "
            "SELECT i + 1 FROM n WHERE i + 1 < ?) SELECT 'U' || ((i % ?) % 1000), " + day +
            ", '' || (100000 + i % 86400), '2026', '' || ((i % ?) / 1000), '0', '10.0.0.1' FROM n",
            params))
    return false;
  // Half of the keys already have a history row.
  if (!Exec(conn, "INSERT INTO LOG_BBS_BAT SELECT DISTINCT USER_ID,'20000101','000000',"
                  "LOG_BBS_NENDO,LOG_BBS_REC_NO,LOG_BBS_RESP_IDX,'' FROM LOG_BBS_GET "
                  "WHERE USER_ID IN ('U0','U1','U2','U3','U4') OR LOG_BBS_REC_NO < '5'"))
    return false;
  std::ofstream(fam.dir.path() + "/flag/wendra_flag.txt", std::ios::binary)
      << "wendra01," << Ymd(0).substr(0, 4) << "/" << Ymd(0).substr(4, 2) << "/"
      << Ymd(0).substr(6, 2) << ",0\r\n";
  const double s = RunProgram("wendra02", fam.dir.path(), db.Environment());
  if (s < 0 || fam.Flag("wendra").find(",0") == std::string::npos) {
    std::fprintf(stderr, "wendra02 failed (flag %s)\n", fam.Flag("wendra").c_str());
    return false;
  }
  const long merged = Count(conn, "SELECT COUNT(*) FROM LOG_BBS_BAT");
  const auto b0 = Clock::now();
  const long latest = Count(conn,
                            "SELECT COUNT(*) FROM (SELECT USER_ID,LOG_BBS_NENDO,LOG_BBS_REC_NO,"
                            "LOG_BBS_RESP_IDX,MAX(LOG_BBS_YMD || LOG_BBS_HMS) FROM LOG_BBS_GET "
                            "GROUP BY USER_ID,LOG_BBS_NENDO,LOG_BBS_REC_NO,LOG_BBS_RESP_IDX) g");
  const double baseline = Seconds(b0, Clock::now());
  std::printf("  read log   wendra02 %.2f s on %ld reads, %ld keys -> %ld history rows; %.0f reads/s\n",
              s, reads, latest, merged, reads / s);
  std::printf("             baseline (one grouped latest-read query) %.2f s; wendra02 / baseline = %.1f\n",
              baseline, s / baseline);
  return merged >= latest;
}

// Files named by the date pattern "logyyyymmdd.txt": even i an old date part, odd i one that
// lies in the future, so that half of the folder is deleted.
std::string FileName(long i) {
  return "log" + std::to_string((i % 2 ? 30000000 : 10000000) + i) + ".txt";
}

bool Files(long files) {
  testsupport::TempDir dir;
  const std::string folder = dir.path() + "/target";
  auto make = [&] {
    std::filesystem::create_directories(folder);
    for (long i = 0; i < files; ++i) std::ofstream(folder + "/" + FileName(i));
  };
  make();
  std::ofstream(dir.path() + "/pirnex_conf.ini", std::ios::binary)
      << "DB_TYPE=0\r\nFLAG_FILE_PATH=" << dir.path() << "\r\nFLAG_FILE_NAME=pirnex_flag.txt\r\n"
      << "LOCAL_DB_DSN=none\r\nLOCAL_DB_USER=none\r\nLOCAL_DB_PASSWORD=none\r\nLOG_FILE_PATH="
      << dir.path() << "\r\nLOG_FILE_HEADNAME=pirnex_\r\nSENDMAIL_SERVICE=0\r\n"
      << "SV_NAME=127.0.0.1:25\r\nDOMAIN_NAME=example.jp\r\nMAIL_FROM=batch\r\nCLEAN_COUNT=1\r\n"
      << "CLEAN_PATH01=" << folder << "\r\nCLEAN_VAGUE_NAME01=logyyyymmdd.txt\r\n"
      << "CLEAN_PASSAGE_DATE01=7\r\n";
  const double s = RunProgram("pirnex00", dir.path(), {});
  long left = 0;
  for (auto it = std::filesystem::directory_iterator(folder);
       it != std::filesystem::directory_iterator(); ++it)
    ++left;
  if (s < 0 || left != files / 2) {
    std::fprintf(stderr, "pirnex00 left %ld of %ld files\n", left, files);
    return false;
  }
  std::filesystem::remove_all(folder);
  make();
  const auto b0 = Clock::now();
  long removed = 0;
  DIR* d = ::opendir(folder.c_str());
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& n : names)
    if (n.compare(3, 1, "1") == 0 && ::unlink((folder + "/" + n).c_str()) == 0) ++removed;
  const double baseline = Seconds(b0, Clock::now());
  std::printf("  pirnex00 %.2f s on %ld files in one folder (%ld deleted); %.0f files/s\n", s,
              files, files - left, files / s);
  std::printf("  baseline (readdir + unlink of the same files in-process) %.2f s; "
              "pirnex00 / baseline = %.1f\n",
              baseline, s / baseline);
  return removed == files - left;
}

}  // namespace

int main(int argc, char** argv) {
  const long loginRows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long reads = argc > 2 ? std::atol(argv[2]) : 1000000;
  const long readKeys = argc > 3 ? std::atol(argv[3]) : 100000;
  const long files = argc > 4 ? std::atol(argv[4]) : 100000;
  const int loginRounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  std::vector<testsupport::DbKind> kinds = {testsupport::DbKind::SQLite};
  if (std::getenv("ORGTEST_PG_PORT")) kinds.push_back(testsupport::DbKind::Postgres);
  int failures = 0;
  for (auto kind : kinds) {
    const std::string name = testsupport::DbKindName(kind);
    std::printf("%s\n", name.c_str());
    testsupport::TestDb db;
    std::string err;
    if (!testsupport::CreateTestDb(kind, db, err)) {
      std::printf("  FAILED: %s\n", err.c_str());
      ++failures;
      continue;
    }
    odbc::Connection conn = db.Connect();
    if (!LoginChain(db, conn, loginRows, loginRounds)) ++failures, std::printf("  login log FAILED\n");
    if (!ReadLog(db, conn, reads, readKeys)) ++failures, std::printf("  read log FAILED\n");
  }
  std::printf("old files\n");
  if (!Files(files)) ++failures, std::printf("  old files FAILED\n");
  return failures ? 1 : 0;
}
