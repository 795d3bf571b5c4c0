// Reservation and presence benchmark, on SQLite and (when ORGTEST_PG_PORT names a running
// cluster, as run.sh beside this file arranges) PostgreSQL:
//  - bramo00 on N reservations of the run day in 50 facilities that decide by overlap (500 users,
//    times from 08:00 to 18:00 so that many overlap), without and with the result mails (to an
//    SMTP server on loopback); baseline in the same run: one UPDATE writing the same decision
//    stamp to the same rows.
//  - sulvo02 on M schedule entries of the run day (and as many of other days); baseline: one
//    INSERT ... SELECT that builds the same board rows.
// Usage: reservation_bench [reservations] [schedules]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "batch/framework/testing/harness.h"
#include "bench/bench_db.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"

namespace {

using benchdb::Clock;
using benchdb::Exec;
using benchdb::Scalar;
using benchdb::Seconds;
using benchdb::Ymd;

// n rows numbered 0..n-1 as "n(i)", for INSERT ... SELECT.
std::string Numbers() {
  // The row limit is the first placeholder in the text, so a caller must pass it as its first
  // parameter, ahead of the values for its own SELECT. A limit of 3 gives 0, 1 and 2. Row 0 comes
  // from the seed SELECT, so it appears even for a limit below 1.
  return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) ";
}

// "HH" + "MM" of an expression giving minutes after midnight.
std::string HhMm(const std::string& minutes) {
  // The expression is pasted four times into the result, so it must hold no placeholder. The added
  // brackets make a sum such as the end time divide as a whole. With 570 the hour is 9 and the
  // minute 30, and the padding gives '0930'.
  const std::string h = "((" + minutes + ") / 60)", m = "((" + minutes + ") % 60)";
  return "CASE WHEN " + h + " < 10 THEN '0' ELSE '' END || " + h + " || CASE WHEN " + m +
         " < 10 THEN '0' ELSE '' END || " + m;
}

// The time is wall clock and includes starting the process. It is set even when the run fails, so
// callers must look at the return value first. The program runs in dir, where WriteIni has put its
// configuration.
bool RunProgram(const testsupport::TestDb& db, const std::string& dir, const std::string& program,
                double& seconds) {
  const auto t0 = Clock::now();
  std::string out;
  const int rc = testsupport::Run({testsupport::BinDir() + "/" + program}, dir, db.Environment(),
                                  &out, std::chrono::minutes(30));
  seconds = Seconds(t0, Clock::now());
  if (rc != 0) std::fprintf(stderr, "%s exited with %d: %s\n", program.c_str(), rc, out.c_str());
  return rc == 0;
}

// A file that is absent or empty gives an empty string, which fails the callers' search for ",0"
// and so counts as a failed run.
std::string FlagLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// An existing file is replaced, which lets BenchBramo switch the mails on between its two runs.
// The stream closes on return, so the settings are written out before the program starts. An empty
// smtp turns the mails off, and own is appended as it stands, so it must bring its own line ends.
void WriteIni(const std::string& path, const testsupport::TestDb& db, const std::string& dir,
              const std::string& family, const std::string& smtp, const std::string& own) {
  std::ofstream ini(path, std::ios::binary);
  ini << "DB_TYPE=0\r\nLOCAL_DB_DSN=" << db.dsn
      << "\r\nLOCAL_DB_USER=" << (db.user.empty() ? "none" : db.user)
      << "\r\nLOCAL_DB_PASSWORD=" << (db.password.empty() ? "none" : db.password)
      << "\r\nFLAG_FILE_PATH=" << dir << "/flag\r\nFLAG_FILE_NAME=" << family << "_flag.txt\r\n"
      << "LOG_FILE_PATH=" << dir << "/log\r\nLOG_FILE_HEADNAME=" << family << "_\r\n"
      << "SENDMAIL_SERVICE=" << (smtp.empty() ? "0" : "1") << "\r\nSV_NAME="
      << (smtp.empty() ? "127.0.0.1:25" : smtp) << "\r\nDOMAIN_NAME=example.jp\r\n"
      << "MAIL_FROM=batch\r\nCOMMIT_TIMING_COUNT=0\r\n" << own;
}

// Times are in seconds. ok turns true only after the last step, so the other fields may be partly
// filled while it is false.
struct BookResult {
  bool ok = false;
  double bramo = 0, bramoMails = 0, baseline = 0;
  std::string approved, rejected;
  size_t mails = 0;
};

// Seeds the tables, then decides the same reservations three times: by bramo00 without mails, by
// bramo00 with mails, and by the single UPDATE. Between the passes the status is put back to '0'
// so that the next one finds the rows undecided.
BookResult BenchBramo(testsupport::TestDb& db, long n) {
  BookResult res;
  odbc::Connection conn = db.Connect();
  const std::string today = Ymd(0);
  // 500 users, 50 facilities; reservation i at facility i % 50, starting between 08:00 and
  // 17:30 in half hours, lasting 30 to 120 minutes; keys 1..n in fetch order.
  const std::string start = "(480 + ((i * 7) % 20) * 30)";
  // For i = 3 the start is 480 + 1 * 30 = 510 (08:30) and the end 510 + 30 + 3 * 30 = 630 (10:30).
  // Reservations of one facility are 50 apart in i, so they alternate between just two slots five
  // hours apart: facility 0 gets 08:00 to 08:30 and 13:00 to 14:30. Conflicts therefore come from
  // reservations sharing the same slot.
  const std::string end = start + " + 30 + ((i * 13) % 4) * 30";
  // The user and facility keys must cover i % 500 and i % 50 used by the reservations. The first
  // insert that fails ends the benchmark with ok still false.
  if (!Exec(conn, "INSERT INTO T_USER (USER_ID, NAME_KJ, MAIL_USE_FLG) " + Numbers() +
                      "SELECT 'u' || i, '利用者' || i, '1' FROM n", {500}) ||
      !Exec(conn, "INSERT INTO SHISETSU_MST (SHISETSU_CD, SHISETSU_NAME, APPROVE_FLG, APPROVE_CONF) " +
                      Numbers() + "SELECT 'F' || i, '施設' || i, '1', '002' FROM n", {50}) ||
      !Exec(conn,
            "INSERT INTO RESERVE_INFO (NENDO, REC_NO, USER_ID, SHISETSU_CD, ST_YMD, ST_TIME, "
            "ED_YMD, ED_TIME, STATUS, MOKUTEKI, DEL_FLG, UPD_KBN) " + Numbers() +
                "SELECT '2026', '' || (i + 1), 'u' || (i % 500), "
                "'F' || (i % 50), ?, " + HhMm(start) + ", ?, " + HhMm(end) +
                ", '0', '会議&lt;定例&gt;', '0', '3' FROM n",
            {n, today, today}))
    return res;

  testsupport::TempDir dir;
  for (const char* sub : {"log", "flag"}) std::filesystem::create_directories(dir.path() + "/" + sub);
  const std::string own =
      "MAIL_APPROVE_TITLE=施設予約\r\nSYORI_DAY=3\r\nMailSend_App=1\r\nMailSend_Rsv=1\r\n";
  WriteIni(dir.path() + "/bramo_conf.ini", db, dir.path(), "bramo", "", own);
  if (!RunProgram(db, dir.path(), "bramo00", res.bramo)) return res;
  const std::string flag = FlagLine(dir.path() + "/flag/bramo_flag.txt");
  // An exit code of 0 is not enough, as the flag file must also report ",0".
  if (flag.find(",0") == std::string::npos) {
    std::fprintf(stderr, "bramo00 failed, flag: %s\n", flag.c_str());
    return res;
  }
  // Both counts have to be read here, because the reset below overwrites the status.
  res.approved = Scalar(conn, "SELECT COUNT(*) FROM RESERVE_INFO WHERE STATUS = '1'");
  res.rejected = Scalar(conn, "SELECT COUNT(*) FROM RESERVE_INFO WHERE STATUS = '2'");

  // The same decisions again, with every result mail handed to an SMTP server.
  battest::SmtpServer smtp;
  // The server must be running before WriteIni asks for its address.
  if (!smtp.Start() || !Exec(conn, "UPDATE RESERVE_INFO SET STATUS = '0'")) return res;
  WriteIni(dir.path() + "/bramo_conf.ini", db, dir.path(), "bramo", smtp.address(), own);
  if (!RunProgram(db, dir.path(), "bramo00", res.bramoMails)) return res;
  res.mails = smtp.Mails().size();

  // Baseline: the decision stamp written to the same rows by one statement.
  if (!Exec(conn, "UPDATE RESERVE_INFO SET STATUS = '0', APP_USR = NULL")) return res;
  // The clock starts after the reset, so only the deciding UPDATE is timed.
  const auto b0 = Clock::now();
  // Each seeded reservation starts and ends today and has status '0' again, so the UPDATE touches
  // them all. It approves every row without looking for overlaps, which leaves the bare cost of
  // the writes.
  if (!Exec(conn,
            "UPDATE RESERVE_INFO SET STATUS = '1', APP_KBN = '1', APP_USR = 'morvel', "
            "APP_YMD = ?, APP_HMS = '000000', UPD_KBN = '2', UPD_YMD = ?, UPD_HMS = '000000', "
            "UPD_USR = 'morvel' WHERE ST_YMD <= ? AND ED_YMD >= ? AND STATUS = '0'",
            {today, today, today, today}))
    return res;
  res.baseline = Seconds(b0, Clock::now());
  res.ok = true;
  return res;
}

// The two row counts stay as text and are printed side by side, so that a reader can see whether
// program and baseline built boards of the same size.
struct PresResult {
  bool ok = false;
  double sulvo01 = 0, sulvo02 = 0, baseline = 0;
  std::string rows, baselineRows;
};

// Runs sulvo01 and sulvo02 on the seeded schedule, counts the board rows, then empties the board
// and rebuilds it with one statement for comparison.
PresResult BenchSulvo(testsupport::TestDb& db, long m) {
  PresResult res;
  odbc::Connection conn = db.Connect();
  const std::string today = Ymd(0), yesterday = Ymd(-1), tomorrow = Ymd(1);
  // Half of today's entries lie within the day, a quarter began yesterday, a quarter ends
  // tomorrow; as many again lie on other days. Every eighth place holds characters to escape.
  const std::string st = "CASE WHEN i % 4 = 1 THEN ? ELSE ? END";
  // For i = 0 to 3 the entries run today to today, yesterday to today, today to tomorrow, and
  // today to today. The placeholders of st come before those of ed, hence the parameter order
  // yesterday, today, tomorrow, today after the row limit.
  const std::string ed = "CASE WHEN i % 4 = 2 THEN ? ELSE ? END";
  // Codes K0 to K9 match i % 10 in the entries, so each entry finds its state in the baseline's
  // join. The prefixes R and X keep the record numbers of the two schedule inserts apart.
  if (!Exec(conn, "INSERT INTO ZAI_TAIYOU_TBL (TEKIYOU_CD, ZAI_STATE_CD) " + Numbers() +
                      "SELECT 'K' || i, 'S' || i FROM n", {10}) ||
      !Exec(conn,
            "INSERT INTO SCHEDULE_INFO (REC_NO, SYOKUIN_CD, ST_YMD, ST_TIME, ED_YMD, ED_TIME, "
            "BASYO, KOUKAI_KUBUN, DATA_KUBUN, TEKIYOU_CD, sakujyo_flg) " + Numbers() +
                "SELECT 'R' || i, 'u' || (i % 2000), " + st + ", '0900', " + ed +
                ", '1700', CASE WHEN i % 8 = 0 THEN '\"本庁\" <3F>' ELSE '会議室' || (i % 30) END, "
                "'1', '1', 'K' || (i % 10), '0' FROM n",
            {m, yesterday, today, tomorrow, today}) ||
      !Exec(conn,
            "INSERT INTO SCHEDULE_INFO (REC_NO, SYOKUIN_CD, ST_YMD, ST_TIME, ED_YMD, ED_TIME, "
            "BASYO, KOUKAI_KUBUN, DATA_KUBUN, TEKIYOU_CD, sakujyo_flg) " + Numbers() +
                "SELECT 'X' || i, 'u' || (i % 2000), ?, '0900', ?, '1700', '別の日', '1', '1', "
                "'K' || (i % 10), '0' FROM n",
            {m, Ymd(-7), Ymd(-7)}))
    return res;

  testsupport::TempDir dir;
  for (const char* sub : {"log", "flag"}) std::filesystem::create_directories(dir.path() + "/" + sub);
  WriteIni(dir.path() + "/sulvo_conf.ini", db, dir.path(), "sulvo", "",
           "INPUT_FILE_PATH=" + dir.path() + "\r\nINPUT_FILE_NAME01=in.txt\r\nOUTPUT_FILE_PATH=" +
               dir.path() + "\r\nOUTPUT_FILE_NAME01=out.txt\r\n");
  if (!RunProgram(db, dir.path(), "sulvo01", res.sulvo01) ||
      !RunProgram(db, dir.path(), "sulvo02", res.sulvo02))
    return res;
  const std::string flag = FlagLine(dir.path() + "/flag/sulvo_flag.txt");
  // Both programs are given the same flag file, so the line must begin with "sulvo02," to prove
  // that it is not the one left by sulvo01.
  if (flag.find("sulvo02,") != 0 || flag.find(",0") == std::string::npos) {
    std::fprintf(stderr, "sulvo02 failed, flag: %s\n", flag.c_str());
    return res;
  }
  // Counted before the DELETE below clears the board for the baseline.
  res.rows = Scalar(conn, "SELECT COUNT(*) FROM ZAISEKI_INFO");

  // Baseline: the same board by one statement.
  if (!Exec(conn, "DELETE FROM ZAISEKI_INFO")) return res;
  const auto b0 = Clock::now();
  // An entry begun yesterday at 0900 gets '0000' as its start, and one ending tomorrow gets '9999'
  // as its end. COALESCE keeps rows whose sakujyo_flg is null, since a null compared with '1'
  // would drop them. The entries of seven days ago fall outside the date range.
  if (!Exec(conn,
            "INSERT INTO ZAISEKI_INFO (REC_NO, YMD, DATA_KBN, USER_ID, ZAI_STATE_CD, ST_HM, ED_HM, "
            "BASYO, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) "
            "SELECT S.REC_NO, ?, '1', S.SYOKUIN_CD, Z.ZAI_STATE_CD, "
            "CASE WHEN S.ST_YMD < ? THEN '0000' ELSE S.ST_TIME END, "
            "CASE WHEN S.ED_YMD > ? THEN '9999' ELSE S.ED_TIME END, "
            "REPLACE(REPLACE(REPLACE(REPLACE(S.BASYO, '<', '&lt;'), '>', '&gt;'), '\"', '&quot;'), "
            "'''', '&rsquo;'), '3', ?, '000000', 'morvel' "
            "FROM SCHEDULE_INFO S JOIN ZAI_TAIYOU_TBL Z ON Z.TEKIYOU_CD = S.TEKIYOU_CD "
            "WHERE S.ST_YMD <= ? AND S.ED_YMD >= ? AND S.KOUKAI_KUBUN = '1' AND S.DATA_KUBUN = '1' "
            "AND COALESCE(S.sakujyo_flg, '') <> '1'",
            {today, today, today, today, today, today}))
    return res;
  res.baseline = Seconds(b0, Clock::now());
  res.baselineRows = Scalar(conn, "SELECT COUNT(*) FROM ZAISEKI_INFO");
  res.ok = true;
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  const long reservations = argc > 1 ? std::atol(argv[1]) : 5000;
  const long schedules = argc > 2 ? std::atol(argv[2]) : 20000;
  std::vector<testsupport::DbKind> kinds = {testsupport::DbKind::SQLite};
  // Only the presence of the variable is tested, not its value.
  if (std::getenv("ORGTEST_PG_PORT")) kinds.push_back(testsupport::DbKind::Postgres);
  int failures = 0;
  std::printf("bramo00: %ld reservations of the day in 50 facilities (overlap decision); "
              "sulvo02: %ld schedule entries of the day\n",
              reservations, schedules);
  for (auto kind : kinds) {
    const std::string name = testsupport::DbKindName(kind);
    testsupport::TestDb db;
    std::string err;
    // A database that cannot be created counts as one failure, and the loop goes on to the next
    // kind.
    if (!testsupport::CreateTestDb(kind, db, err)) {
      std::printf("%-10s  FAILED: %s\n", name.c_str(), err.c_str());
      ++failures;
      continue;
    }
    const BookResult b = BenchBramo(db, reservations);
    if (!b.ok) {
      std::printf("%-10s  bramo00 FAILED\n", name.c_str());
      ++failures;
    } else {
      std::printf("%-10s  bramo00 %.2f s (%s approved, %s rejected), %.0f reservations/s; "
                  "baseline (one UPDATE of the same rows) %.3f s; bramo00 / baseline = %.0f\n",
                  name.c_str(), b.bramo, b.approved.c_str(), b.rejected.c_str(),
                  reservations / b.bramo, b.baseline, b.bramo / b.baseline);
      // The extra time is shared out over the mails received: 12 s against 2 s with 5000 mails is
      // 2.0 ms each. With no mails it prints 0.0 rather than dividing by zero.
      std::printf("%-10s  bramo00 with the result mails %.2f s (%zu mails, %.1f ms a mail more)\n",
                  "", b.bramoMails, b.mails,
                  b.mails ? (b.bramoMails - b.bramo) * 1000 / double(b.mails) : 0.0);
    }
    // This runs even if bramo00 failed, as the two benchmarks seed and read different tables.
    const PresResult p = BenchSulvo(db, schedules);
    if (!p.ok) {
      std::printf("%-10s  sulvo FAILED\n", name.c_str());
      ++failures;
    } else {
      std::printf("%-10s  sulvo01 %.2f s, sulvo02 %.2f s (%s board rows), %.0f rows/s; "
                  "baseline (one INSERT ... SELECT, %s rows) %.3f s; sulvo02 / baseline = %.0f\n",
                  name.c_str(), p.sulvo01, p.sulvo02, p.rows.c_str(),
                  std::atof(p.rows.c_str()) / p.sulvo02, p.baselineRows.c_str(), p.baseline,
                  p.sulvo02 / p.baseline);
    }
  }
  return failures ? 1 : 0;
}
