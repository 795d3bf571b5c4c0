// The statistics chain end to end: the real programs in a family folder, on SQLite and
// PostgreSQL, with an SMTP server and a fixed clock.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/framework/testing/harness.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"
#include "tests/support/wait.h"

namespace {

using testsupport::Exec;
using testsupport::Rows;

const char* const kAllPrograms[] = {"qelta00", "qelta02", "qelta03", "qelta04",
                                    "qelta05", "qelta06", "qelta07"};
const char* const kErrorEnd = "エラーが発生しました。処理を終了します。";

class StatChainTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(smtp_.Launch());  // it starts while the database is made
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    conn_ = db_.Connect();
    fam_ = std::make_unique<battest::BatchFamily>("qelta", db_);
    ASSERT_TRUE(smtp_.Ready());
    keys_ = fam_->CommonKeys(smtp_.address());
    battest::SetKey(keys_, "INPUT_FILE_PATH", fam_->dir() + "/handover");
    battest::SetKey(keys_, "INPUT_FILE_NAME01", "access_time.txt");
    battest::SetKey(keys_, "INPUT_FILE_NAME02", "access_page.txt");
    battest::SetKey(keys_, "OUTPUT_FILE_PATH", fam_->dir() + "/handover/");
    battest::SetKey(keys_, "OUTPUT_FILE_NAME01", "access_time.txt");
    battest::SetKey(keys_, "OUTPUT_FILE_NAME02", "access_page.txt");
    battest::SetKey(keys_, "BACKUP_FILE_PATH", fam_->dir() + "/backup");
    std::filesystem::create_directories(fam_->dir() + "/handover");
    std::filesystem::create_directories(fam_->dir() + "/backup");
    fam_->WriteConfig(keys_);
    battest::AddAdmin(conn_, "admin1", "20260101", "99999999");
  }

  // The case before left rows, counts and marks behind: each case starts from empty tables.
  void EmptyTables() {
    for (const char* table : {"ACCESS_INFO", "ACCESS_TIME_BAT", "ACCESS_PAGE_BAT", "BATCH_MARK"})
      Exec(conn_, std::string("DELETE FROM ") + table);
  }
  // Empty tables, no log of the processing day and no processing date: as before the first run.
  void StartOver() {
    EmptyTables();
    std::filesystem::remove(fam_->logPath("20261214"));
    std::filesystem::remove(fam_->dir() + "/SyoriDate.txt");
  }

  // count raw accesses; hms "" stands for NULL.
  void Access(const std::string& user, const std::string& ymd, const std::string& hms,
              const std::string& kbn, const std::string& sec, int count = 1) {
    const odbc::Param time = hms.empty() ? odbc::Param::Null() : odbc::Param(hms);
    if (count > 100) {
      // Large counts are generated inside the database.
      Exec(conn_,
           "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,"
           "ACC_DATA_KEY,ACC_SEC_CD) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
           "WHERE i < ?) SELECT ?,?,?,'1',?,'key',? FROM n",
           {count, user, ymd, time, kbn, sec});
      return;
    }
    for (int i = 0; i < count; ++i) {
      Exec(conn_,
           "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,"
           "ACC_DATA_KEY,ACC_SEC_CD) VALUES (?,?,?,'1',?,'key',?)",
           {user, ymd, time, kbn, sec});
    }
  }

  // Runs programs in order at one fake time. A step's exit status is 0 exactly when the flag
  // line it leaves is its own with status 0 (else 1); the mailer qelta07 must end with
  // mailerExit.
  void RunAll(const std::vector<std::string>& programs, const std::string& at,
              int mailerExit = 0) {
    for (const std::string& p : programs) {
      battest::BatchFamily::RunResult r = fam_->Run(p, at);
      int expected = mailerExit;
      if (p != "qelta07") {
        const auto flag = fam_->Flag();
        expected = flag && flag->program == p && flag->status == "0" ? 0 : 1;
      }
      EXPECT_EQ(r.exitCode, expected) << p << ": " << r.output;
    }
  }
  void RunChain(const std::string& at) {
    RunAll(std::vector<std::string>(std::begin(kAllPrograms), std::end(kAllPrograms)), at);
  }

  // "ymd,user,sec,kbn|H08=2 H13=1 upd" for each ACCESS_TIME_BAT row, in key order.
  std::vector<std::string> TimeRows(bool withStamp = false) {
    std::string cols = "ACC_BH_YMD,ACC_BH_USER_ID,ACC_BH_SEC_CD,ACC_BH_PAGE_KBN";
    for (int h = 0; h < 24; ++h) cols += ",ACC_BH_H" + Two(h);
    cols += ",UPD_YMD,UPD_HMS";
    std::vector<std::string> out;
    for (const auto& r : Rows(conn_, "SELECT " + cols +
                                         " FROM ACCESS_TIME_BAT ORDER BY ACC_BH_YMD,"
                                         "ACC_BH_USER_ID,ACC_BH_SEC_CD,ACC_BH_PAGE_KBN")) {
      std::string s = r[0] + "," + r[1] + "," + r[2] + "," + r[3] + "|";
      for (int h = 0; h < 24; ++h)
        if (!r[4 + h].empty() && r[4 + h] != "0") s += "H" + Two(h) + "=" + r[4 + h] + " ";
      if (withStamp) s += r[28] + "-" + r[29];
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> PageRows(bool withStamp = false) {
    std::string cols = "ACC_BP_YMD,ACC_BP_USER_ID,ACC_BP_SEC_CD";
    for (int k = 1; k <= 30; ++k) cols += ",ACC_BP_PAGE" + Two(k);
    cols += ",UPD_YMD,UPD_HMS";
    std::vector<std::string> out;
    for (const auto& r : Rows(conn_, "SELECT " + cols +
                                         " FROM ACCESS_PAGE_BAT ORDER BY ACC_BP_YMD,"
                                         "ACC_BP_USER_ID,ACC_BP_SEC_CD")) {
      std::string s = r[0] + "," + r[1] + "," + r[2] + "|";
      for (int k = 1; k <= 30; ++k)
        if (!r[2 + k].empty() && r[2 + k] != "0") s += "P" + Two(k) + "=" + r[2 + k] + " ";
      if (withStamp) s += r[33] + "-" + r[34];
      out.push_back(s);
    }
    return out;
  }
  // Raw rows left, as "ymd:count".
  std::vector<std::string> RawDays() {
    std::vector<std::string> out;
    for (const auto& r :
         Rows(conn_, "SELECT ACC_YMD, COUNT(*) FROM ACCESS_INFO GROUP BY ACC_YMD ORDER BY ACC_YMD"))
      out.push_back(r[0] + ":" + r[1]);
    return out;
  }
  std::vector<std::string> Messages(const std::string& ymd, const std::string& code) {
    return fam_->Messages(ymd, code);
  }
  std::string FlagText() { return fam_->FlagText(); }
  bool Exists(const std::string& rel) { return std::filesystem::exists(fam_->dir() + "/" + rel); }
  static std::string Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

  odbc::Connection conn_;
  std::unique_ptr<battest::BatchFamily> fam_;
  battest::SmtpServer smtp_;
  battest::KeyTable keys_;
};

// Three past days and today: hourly and per-page rows of the past days, older statistics and
// today's raw rows left alone, counts of 30,000 and more stored as they are. The chain's own
// files are put in place by their names: a link found at one is replaced, and the file it points
// to stays as it was.
TEST_P(StatChainTest, ThreePastDaysAndToday) {
  testsupport::TempDir elsewhere;
  const std::string target = elsewhere.path() + "/keep.txt";
  // Links at the hand-over names (to a file that must keep its bytes): the chain reads neither
  // and replaces each with its own file.
  ASSERT_TRUE(battest::WriteTextFile(target, "20261212,20261214\r\n"));
  for (const char* name : {"handover/access_time.txt", "handover/access_page.txt"})
    std::filesystem::create_symlink(target, fam_->dir() + "/" + name);
  Access("U1", "20261211", "080000", "1", "S001");
  Access("U1", "20261211", "081500", "1", "S001");
  Access("U1", "20261211", "130000", "1", "S001");
  Access("U1", "20261212", "090000", "2", "S001");
  Access("U1", "20261212", "091000", "1", "S001");
  Access("U2", "20261212", "235959", "30", "S002");
  Access("BIGUSER", "20261213", "093000", "5", "S003", 30001);
  Access("U1", "20261213", "000000", "1", "S001");
  Access("U1", "20261214", "100000", "1", "S001", 2);
  // Statistics of an older day.
  Exec(conn_, "INSERT INTO ACCESS_TIME_BAT (ACC_BH_YMD,ACC_BH_USER_ID,ACC_BH_SEC_CD,ACC_BH_PAGE_KBN,"
              "ACC_BH_H00) VALUES ('20261201','KEEP','S009','1',7)");
  Exec(conn_, "INSERT INTO ACCESS_PAGE_BAT (ACC_BP_YMD,ACC_BP_USER_ID,ACC_BP_SEC_CD,ACC_BP_PAGE01) "
              "VALUES ('20261201','KEEP','S009',7)");

  RunChain("2026-12-14 02:00:00");

  EXPECT_EQ(TimeRows(), (std::vector<std::string>{
                            "20261201,KEEP,S009,1|H00=7 ",
                            "20261211,U1,S001,1|H08=2 H13=1 ",
                            "20261212,U1,S001,1|H09=1 ",
                            "20261212,U1,S001,2|H09=1 ",
                            "20261212,U2,S002,30|H23=1 ",
                            "20261213,BIGUSER,S003,5|H09=30001 ",
                            "20261213,U1,S001,1|H00=1 ",
                        }));
  EXPECT_EQ(PageRows(), (std::vector<std::string>{
                            "20261201,KEEP,S009|P01=7 ",
                            "20261211,U1,S001|P01=3 ",
                            "20261212,U1,S001|P01=1 P02=1 ",
                            "20261212,U2,S002|P30=1 ",
                            "20261213,BIGUSER,S003|P05=30001 ",
                            "20261213,U1,S001|P01=1 ",
                        }));
  const auto stamped = TimeRows(true);
  EXPECT_NE(stamped[1].find("20261214-020000"), std::string::npos) << stamped[1];
  EXPECT_NE(PageRows(true)[1].find("20261214-020000"), std::string::npos);
  EXPECT_EQ(RawDays(), std::vector<std::string>{"20261214:2"});

  EXPECT_FALSE(Exists("SyoriDate.txt"));
  EXPECT_FALSE(Exists("handover/access_time.txt"));
  EXPECT_FALSE(Exists("handover/access_page.txt"));
  EXPECT_EQ(FlagText(), "qelta06,2026/12/14,0");
  EXPECT_EQ(Messages("20261214", "0"),
            (std::vector<std::string>{"qelta00:正常終了", "qelta02:正常終了", "qelta03:正常終了",
                                      "qelta04:正常終了", "qelta05:正常終了", "qelta06:正常終了"}));
  EXPECT_TRUE(Messages("20261214", "9").empty());
  EXPECT_TRUE(smtp_.Mails().empty());  // no error line, no mail
  EXPECT_EQ(battest::ReadBytes(target), "20261212,20261214\r\n");
}

// Raw rows of a day whose counting has finished (its raw rows deleted) are added to that day's
// statistics, not counted in place of them; the days after it keep theirs. When the chain then
// stops part-way, its rerun counts the unfinished days once.
TEST_P(StatChainTest, LateRowsAreAddedToTheirCountedDay) {
  Access("U1", "20261211", "080000", "1", "S001", 3);
  Access("U1", "20261212", "090000", "2", "S001", 2);
  Access("U2", "20261213", "100000", "3", "S002");
  RunChain("2026-12-14 02:00:00");
  const std::vector<std::string> counted = TimeRows();
  ASSERT_EQ(counted.size(), 3u);
  ASSERT_TRUE(RawDays().empty());

  // Late rows: one of a counted key, one of a new key, on counted days; and a new day.
  Access("U1", "20261211", "081000", "1", "S001");
  Access("U9", "20261212", "230000", "30", "S009");
  Access("U3", "20261215", "070000", "4", "S003", 2);
  // The chain stops after the hourly import of the new day.
  RunAll({"qelta00", "qelta02", "qelta03"}, "2026-12-16 02:00:00");
  EXPECT_EQ(RawDays(), std::vector<std::string>{"20261215:2"});
  EXPECT_EQ(battest::ReadTextLines(fam_->dir() + "/SyoriDate.txt"),
            std::vector<std::string>{"20261215,20261216"});
  RunChain("2026-12-16 03:00:00");

  EXPECT_EQ(TimeRows(), (std::vector<std::string>{
                            "20261211,U1,S001,1|H08=4 ",
                            "20261212,U1,S001,2|H09=2 ",
                            "20261212,U9,S009,30|H23=1 ",
                            "20261213,U2,S002,3|H10=1 ",
                            "20261215,U3,S003,4|H07=2 ",
                        }));
  EXPECT_EQ(PageRows(), (std::vector<std::string>{
                            "20261211,U1,S001|P01=4 ",
                            "20261212,U1,S001|P02=2 ",
                            "20261212,U9,S009|P30=1 ",
                            "20261213,U2,S002|P03=1 ",
                            "20261215,U3,S003|P04=2 ",
                        }));
  EXPECT_TRUE(RawDays().empty());
  EXPECT_EQ(FlagText(), "qelta06,2026/12/16,0");
  EXPECT_TRUE(Messages("20261216", "9").empty());
}

// A raw row of a day being counted that arrives while the chain runs, between any two of its
// programs, is counted once: step 6 deletes only rows the statistics hold, adding first the
// counts of rows that came after their day was counted (a new key and a counted one).
TEST_P(StatChainTest, RowsArrivingDuringTheChainAreCountedOnce) {
  const std::vector<std::string> programs(std::begin(kAllPrograms), std::end(kAllPrograms));
  for (size_t after = 1; after <= 5; ++after) {
    SCOPED_TRACE("rows added after " + programs[after - 1]);
    EmptyTables();
    Access("U1", "20261212", "090000", "2", "S001", 2);
    Access("U2", "20261213", "100000", "3", "S002");
    RunAll({programs.begin(), programs.begin() + long(after)}, "2026-12-14 02:00:00");
    Access("U1", "20261213", "110000", "2", "S001");
    Access("U2", "20261213", "100500", "3", "S002");
    RunAll({programs.begin() + long(after), programs.end()}, "2026-12-14 02:30:00");
    EXPECT_EQ(TimeRows(), (std::vector<std::string>{
                              "20261212,U1,S001,2|H09=2 ",
                              "20261213,U1,S001,2|H11=1 ",
                              "20261213,U2,S002,3|H10=2 ",
                          }));
    EXPECT_EQ(PageRows(), (std::vector<std::string>{
                              "20261212,U1,S001|P02=2 ",
                              "20261213,U1,S001|P02=1 ",
                              "20261213,U2,S002|P03=2 ",
                          }));
    EXPECT_TRUE(RawDays().empty());
    EXPECT_EQ(FlagText(), "qelta06,2026/12/14,0");
  }
}

// Whether a range's statistics are final does not hang on the processing-date file: a file that
// outlived its range's deletion (the removal failed, or the run stopped before it) is a finished
// chain's however it looks now (touched, copied back with a new inode, or an older range's file
// restored after a later chain), and a late row of that range is added to the day's counts, not
// counted in their place.
TEST_P(StatChainTest, ADateFileLeftAfterTheDeleteKeepsTheRangeFinal) {
  namespace fs = std::filesystem;
  const std::string file = fam_->dir() + "/SyoriDate.txt";
  const std::string held = fam_->dir() + "/held";
  struct Case {
    const char* name;
    const char* rerunAt;
    std::function<void()> bringBack;
    int counted = 3;  // the day's count at the end
  };
  const std::vector<Case> cases = {
      {"left as it was, the next day", "2026-12-15 02:00:00",
       [&] { fs::create_hard_link(held, file); }},
      {"touched, the same day", "2026-12-14 02:30:00",
       [&] {
         fs::create_hard_link(held, file);
         fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
       }},
      {"copied back with its time, the same day", "2026-12-14 02:30:00",
       [&] {
         ASSERT_TRUE(battest::WriteTextFile(file, battest::ReadBytes(held)));
         fs::last_write_time(file, fs::last_write_time(held));
       }},
      {"restored after a later chain, the next day", "2026-12-15 03:00:00",
       [&] {
         // A later night counts a later day; then the first range's file comes back.
         Access("U2", "20261214", "100000", "3", "S002");
         RunChain("2026-12-15 02:00:00");
         ASSERT_FALSE(Exists("SyoriDate.txt"));
         fs::copy_file(held, file);
       }},
      {"put back before the next night's qelta06", "2026-12-15 03:00:00",
       [&] {
         // qelta06 would delete the late row of a finished day uncounted: it refuses the file.
         RunAll({"qelta00", "qelta02", "qelta03", "qelta04", "qelta05"}, "2026-12-15 02:00:00");
         Access("U1", "20261212", "092000", "2", "S001");
         fs::copy_file(held, file, fs::copy_options::overwrite_existing);
         RunAll({"qelta06"}, "2026-12-15 02:00:00");
         EXPECT_EQ(FlagText(), "qelta06,2026/12/15,-1");
         EXPECT_EQ(RawDays(), std::vector<std::string>{"20261212:1"});
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyTables();
    fs::remove(held);
    Access("U1", "20261212", "090000", "2", "S001", 2);
    RunAll({"qelta00", "qelta02", "qelta03", "qelta04", "qelta05"}, "2026-12-14 02:00:00");
    // The file survives qelta06's removal (through a second name): as if the removal had failed.
    fs::create_hard_link(file, held);
    RunAll({"qelta06", "qelta07"}, "2026-12-14 02:00:00");
    ASSERT_FALSE(Exists("SyoriDate.txt"));
    c.bringBack();
    ASSERT_EQ(battest::ReadTextLines(file), std::vector<std::string>{"20261212,20261214"});
    Access("U1", "20261212", "091000", "2", "S001");
    RunChain(c.rerunAt);
    const std::string n = std::to_string(c.counted);
    EXPECT_EQ(TimeRows().at(0), "20261212,U1,S001,2|H09=" + n + " ");
    EXPECT_EQ(PageRows().at(0), "20261212,U1,S001|P02=" + n + " ");
    EXPECT_TRUE(RawDays().empty());
    EXPECT_FALSE(Exists("SyoriDate.txt"));
    EXPECT_EQ(FlagText(), "qelta06," + battest::SlashDateOf(c.rerunAt) + ",0");
  }
  fs::remove(held);
}

// Statistics imported for a range whose raw rows are not deleted yet stay "to be counted
// again" whatever processing-date file the next night finds: the night-1 file put back before
// qelta06, the file gone after a stopped chain, or a run with the clock a day back in between.
// The day is counted once (2), never its raw rows added to its imported counts (4).
TEST_P(StatChainTest, AStoppedChainsRangeIsCountedOnceWhateverFileIsFound) {
  namespace fs = std::filesystem;
  const std::string file = fam_->dir() + "/SyoriDate.txt";
  struct Case {
    const char* name;
    std::function<void()> night2;
  };
  const std::vector<Case> cases = {
      {"night 1's file put back before qelta06",
       [&] {
         RunAll({"qelta00", "qelta02", "qelta03", "qelta04", "qelta05"}, "2026-12-15 02:30:00");
         ASSERT_TRUE(battest::WriteTextFile(file, "20261211,20261214\r\n"));
         RunAll({"qelta06"}, "2026-12-15 02:30:00");
         EXPECT_EQ(FlagText(), "qelta06,2026/12/15,-1");
         EXPECT_EQ(RawDays(), std::vector<std::string>{"20261214:2"});
       }},
      {"the file gone after a chain stopped after qelta03",
       [&] {
         RunAll({"qelta00", "qelta02", "qelta03"}, "2026-12-15 02:30:00");
         fs::remove(file);
       }},
      {"a chain with the clock a day back after a chain stopped after qelta03",
       [&] {
         RunAll({"qelta00", "qelta02", "qelta03"}, "2026-12-15 02:30:00");
         RunChain("2026-12-14 02:30:00");
         EXPECT_EQ(FlagText(), "qelta06,2026/12/14,-1");
         EXPECT_EQ(battest::ReadTextLines(file), std::vector<std::string>{"20261214,20261215"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyTables();
    for (const char* day : {"20261211", "20261212", "20261213"}) Access("U1", day, "090000", "2", "S001");
    RunChain("2026-12-14 02:30:00");
    Access("U1", "20261214", "100000", "3", "S001", 2);
    c.night2();
    RunChain("2026-12-16 02:30:00");
    EXPECT_EQ(TimeRows(), (std::vector<std::string>{
                              "20261211,U1,S001,2|H09=1 ",
                              "20261212,U1,S001,2|H09=1 ",
                              "20261213,U1,S001,2|H09=1 ",
                              "20261214,U1,S001,3|H10=2 ",
                          }));
    EXPECT_EQ(PageRows(), (std::vector<std::string>{
                              "20261211,U1,S001|P02=1 ",
                              "20261212,U1,S001|P02=1 ",
                              "20261213,U1,S001|P02=1 ",
                              "20261214,U1,S001|P03=2 ",
                          }));
    EXPECT_TRUE(RawDays().empty());
    EXPECT_EQ(FlagText(), "qelta06,2026/12/16,0");
  }
}

// On a database that keeps no marks (an earlier version's), a processing-date file cannot tell a
// finished chain (its raw rows of a day are late rows) from a stopped one (the statistics came
// from them): where it matters qelta00 changes nothing and names the days; the operator's answer
// (the file removed, or the days' statistics) is then followed. A day of the range with
// statistics alone stays final, one with raw rows alone is counted, and no final day is ever
// taken into a range to count again.
TEST_P(StatChainTest, ADateFileOnADatabaseWithoutMarksWaitsForTheOperator) {
  namespace fs = std::filesystem;
  const std::string file = fam_->dir() + "/SyoriDate.txt";
  const std::string held = fam_->dir() + "/held";
  // A finished chain at night 1 whose file's removal failed (the file comes back).
  auto finishedKeepingItsFile = [&] {
    fs::remove(held);
    RunAll({"qelta00", "qelta02", "qelta03", "qelta04", "qelta05"}, "2026-12-14 02:00:00");
    fs::create_hard_link(file, held);
    RunAll({"qelta06"}, "2026-12-14 02:00:00");
    fs::rename(held, file);
  };
  auto deleteStatistics = [&](const char* day) {
    Exec(conn_, "DELETE FROM ACCESS_TIME_BAT WHERE ACC_BH_YMD=?", {day});
    Exec(conn_, "DELETE FROM ACCESS_PAGE_BAT WHERE ACC_BP_YMD=?", {day});
  };
  struct Case {
    const char* name;
    std::function<void()> night1;  // raw rows, a chain, what comes after it
    std::string said;              // in qelta00's second error line
    std::function<void()> answer;
    std::vector<std::string> counted;  // the hourly statistics at the end
  };
  const std::vector<Case> cases = {
      {"finished, 2 late rows (as many as counted)",
       [&] {
         Access("U1", "20261212", "090000", "2", "S001", 2);
         finishedKeepingItsFile();
         Access("U1", "20261212", "091000", "2", "S001", 2);
       },
       "(統計と生データの両方がある日: 20261212)", [&] { fs::remove(file); },
       {"20261212,U1,S001,2|H09=4 "}},
      {"stopped after qelta03, a raw row gone since (its user deleted)",
       [&] {
         Access("U1", "20261212", "090000", "2", "S001");
         Access("U1", "20261212", "090500", "2", "S001");
         RunAll({"qelta00", "qelta02", "qelta03"}, "2026-12-14 02:00:00");
         Exec(conn_, "DELETE FROM ACCESS_INFO WHERE ACC_HMS='090500'");
       },
       "(統計と生データの両方がある日: 20261212)", [&] { deleteStatistics("20261212"); },
       {"20261212,U1,S001,2|H09=1 "}},
      {"stopped after qelta03, a link at the file's name",
       [&] {
         Access("U1", "20261212", "090000", "2", "S001", 2);
         RunAll({"qelta00", "qelta02", "qelta03"}, "2026-12-14 02:00:00");
         fs::rename(file, held);
         fs::create_symlink(held, file);
       },
       "から範囲を読み取れません",
       [&] {
         deleteStatistics("20261212");
         fs::remove(file);
       },
       {"20261212,U1,S001,2|H09=2 "}},
      {"finished, late rows on a day without accesses before a finished day",
       [&] {
         Access("U1", "20261211", "090000", "2", "S001");
         Access("U1", "20261213", "090000", "2", "S001");
         finishedKeepingItsFile();
         Access("U1", "20261212", "090000", "2", "S001");
       },
       "(集計する日より後の集計済みの日: 20261213)", [&] { fs::remove(file); },
       {"20261211,U1,S001,2|H09=1 ", "20261212,U1,S001,2|H09=1 ", "20261213,U1,S001,2|H09=1 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    c.night1();
    Exec(conn_, "DELETE FROM BATCH_MARK");
    const auto time = TimeRows(), page = PageRows(), raw = RawDays();
    const size_t logged = Messages("20261215", "9").size();
    RunAll({"qelta00"}, "2026-12-15 02:00:00");
    EXPECT_EQ(FlagText(), "qelta00,2026/12/15,-1");
    const std::vector<std::string> lines = Messages("20261215", "9");
    ASSERT_GT(lines.size(), logged + 1);
    EXPECT_NE(lines[logged + 1].find(c.said), std::string::npos) << lines[logged + 1];
    EXPECT_EQ(TimeRows(), time);
    EXPECT_EQ(PageRows(), page);
    EXPECT_EQ(RawDays(), raw);
    c.answer();
    RunChain("2026-12-15 03:00:00");
    EXPECT_EQ(FlagText(), "qelta06,2026/12/15,0");
    EXPECT_EQ(TimeRows(), c.counted);
    EXPECT_TRUE(RawDays().empty());
  }
}

// A processing-date file put back after a finished chain is refused by every step that would
// count or delete by it: its days are final, and a late row of one is added by qelta00 alone.
TEST_P(StatChainTest, AFinishedRangesFilePutBackIsRefusedByEveryStep) {
  namespace fs = std::filesystem;
  const std::string file = fam_->dir() + "/SyoriDate.txt";
  const std::string held = fam_->dir() + "/held";
  Access("U1", "20261212", "090000", "2", "S001");
  RunAll({"qelta00", "qelta02", "qelta03", "qelta04", "qelta05"}, "2026-12-14 02:00:00");
  fs::create_hard_link(file, held);
  RunAll({"qelta06"}, "2026-12-14 02:00:00");
  Access("U1", "20261212", "091000", "2", "S001");
  for (const char* program : {"qelta02", "qelta04", "qelta06"}) {
    SCOPED_TRACE(program);
    fs::remove(file);
    fs::copy_file(held, file);
    const std::string before = std::string(program) == "qelta02"   ? "qelta00"
                               : std::string(program) == "qelta04" ? "qelta03"
                                                                   : "qelta05";
    fam_->WriteFlag(before + ",2026/12/14,0");
    RunAll({program}, "2026-12-14 03:00:00");
    EXPECT_EQ(FlagText(), std::string(program) + ",2026/12/14,-1");
  }
  EXPECT_EQ(TimeRows(), std::vector<std::string>{"20261212,U1,S001,2|H09=1 "});
  fs::remove(file);
  fs::remove(held);
  RunChain("2026-12-15 02:00:00");
  EXPECT_EQ(TimeRows(), std::vector<std::string>{"20261212,U1,S001,2|H09=2 "});
  EXPECT_TRUE(RawDays().empty());
}

// A late raw row that arrives while qelta00 adds its finished day's late rows is either counted
// with them or left for the next night, never deleted uncounted: qelta00 is stopped after it
// counted the day's hours and before it counts its page kinds, and the web application's insert
// is tried without waiting for a lock; refused (the day held), it is made once qelta00 ends.
TEST_P(StatChainTest, ALateRowArrivingWhileItsDayIsAddedIsNotLost) {
  namespace fs = std::filesystem;
  Access("U1", "20261212", "090000", "2", "S001", 2);
  RunChain("2026-12-14 02:00:00");
  Access("U1", "20261212", "091000", "2", "S001");

  const std::string pause = fam_->dir() + "/pause";
  std::vector<std::string> env = db_.Environment();
  for (const char* e : {"FAKETIME=2026-12-15 02:00:00", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                        "NO_FAKE_STAT=1", "ORGTEST_STEP_PROGRAM=qelta00", "ORGTEST_STEP_MODE=pause",
                        "ORGTEST_STEP_PAUSE_SQL=ACC_TOTAL", "ORGTEST_STEP_PAUSE_NTH=2"})
    env.push_back(e);
  env.push_back("ORGTEST_STEP_PAUSE_FILE=" + pause);
  env.push_back(std::string("LD_PRELOAD=") + ORGTEST_LIBFAKETIME + ":" + ORGTEST_STEP_FAULT);
  testsupport::Process qelta;
  ASSERT_TRUE(qelta.Start({testsupport::BinDir() + "/qelta00"}, fam_->dir(), env));
  // Until qelta00 says it is at its pause (or ended without reaching it).
  testsupport::WaitUntil([&] { return fs::exists(pause + ".here") || !qelta.Running(); },
                         std::chrono::minutes(5));
  ASSERT_TRUE(fs::exists(pause + ".here")) << "qelta00 ended before its pause";

  // The insert, tried without waiting: refused while qelta00 holds the day.
  const std::string insert =
      "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,ACC_DATA_KEY,"
      "ACC_SEC_CD) VALUES ('U1','20261212','092000','1','2','key','S001')";
  odbc::Connection writer;
  odbc::Error err;
  bool made = false;
  if (db_.kind == testsupport::DbKind::SQLite) {
    std::string dsn, why;
    // Its busy wait as short as the driver takes (none at all is not one of its settings).
    ASSERT_TRUE(testsupport::AddSqliteDsn(db_, std::chrono::milliseconds(1), dsn, why)) << why;
    ASSERT_TRUE(writer.Open(dsn, "", "", err)) << err.message;
    made = writer.Execute(insert, {}, err);
  } else {
    writer = db_.Connect();
    ASSERT_TRUE(writer.BeginTrans(err)) << err.message;
    made = writer.Execute("LOCK TABLE ACCESS_INFO IN ROW EXCLUSIVE MODE NOWAIT", {}, err) &&
           writer.Execute(insert, {}, err) && writer.CommitTrans(err);
    if (!made) {
      ASSERT_TRUE(writer.RollbackTrans(err)) << err.message;
    }
  }
  std::ofstream(pause + ".go").close();
  EXPECT_EQ(qelta.Wait(std::chrono::minutes(5)), 0);
  if (!made) Exec(writer, insert);

  // Counted now or left raw, in both tables; the next night counts what is left.
  const auto hourly = TimeRows();
  const auto page = PageRows();
  const auto raw = RawDays();
  ASSERT_EQ(hourly.size(), 1u);
  ASSERT_EQ(page.size(), 1u);
  const int stillRaw = raw.empty() ? 0 : std::stoi(raw[0].substr(raw[0].find(':') + 1));
  EXPECT_EQ(std::stoi(hourly[0].substr(hourly[0].find("H09=") + 4)) + stillRaw, 4) << hourly[0];
  EXPECT_EQ(std::stoi(page[0].substr(page[0].find("P02=") + 4)) + stillRaw, 4) << page[0];
  RunChain("2026-12-15 03:00:00");
  EXPECT_EQ(TimeRows(), std::vector<std::string>{"20261212,U1,S001,2|H09=4 "});
  EXPECT_EQ(PageRows(), std::vector<std::string>{"20261212,U1,S001|P02=4 "});
  EXPECT_TRUE(RawDays().empty());
}

// A user deleted through the service while the chain runs (the user's raw rows and statistics
// deleted together) keeps no statistics from counts written before the deletion: deleted after
// qelta02 (the hourly file holds the user), after qelta04 (the page file does), or after
// qelta02 with the chain then stopped after qelta03 and run again the next night (on a day
// where the user was the only one).
TEST_P(StatChainTest, AUserDeletedWhileTheChainRunsKeepsNoStatistics) {
  struct Case {
    const char* name;
    size_t deletedAfter;  // programs run before the deletion
    bool stopAfterQelta03;
  };
  const Case cases[] = {
      {"after qelta02", 2, false},
      {"after qelta04", 4, false},
      {"after qelta02, stopped after qelta03, the next night", 2, true},
  };
  const std::vector<std::string> programs(std::begin(kAllPrograms), std::end(kAllPrograms));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyTables();
    Access("ITO", "20261212", "080000", "1", "S001", 2);
    Access("ITO", "20261213", "080000", "1", "S001");
    Access("U1", "20261213", "090000", "2", "S001");
    RunAll({programs.begin(), programs.begin() + long(c.deletedAfter)}, "2026-12-14 02:00:00");
    Exec(conn_, "DELETE FROM ACCESS_INFO WHERE USER_ID = 'ITO'");
    Exec(conn_, "DELETE FROM ACCESS_TIME_BAT WHERE ACC_BH_USER_ID = 'ITO'");
    Exec(conn_, "DELETE FROM ACCESS_PAGE_BAT WHERE ACC_BP_USER_ID = 'ITO'");
    if (c.stopAfterQelta03) {
      RunAll({"qelta03"}, "2026-12-14 02:00:00");
      RunChain("2026-12-15 02:00:00");
    } else {
      RunAll({programs.begin() + long(c.deletedAfter), programs.end()}, "2026-12-14 02:00:00");
    }
    EXPECT_EQ(TimeRows(), std::vector<std::string>{"20261213,U1,S001,2|H09=1 "});
    EXPECT_EQ(PageRows(), std::vector<std::string>{"20261213,U1,S001|P02=1 "});
    EXPECT_TRUE(RawDays().empty());
    EXPECT_EQ(FlagText().substr(0, 8), "qelta06,");
    EXPECT_EQ(FlagText().back(), '0');
  }
}

// One raw row whose page kind is NULL or outside 1-30 stops the page import; the failure's line
// names the row, so it can be found.
// A raw row whose access time is null or holds no hour 00-23, or whose page kind is not 1-30,
// cannot be counted: qelta00 names it (key, time and page kind as stored) and fails before
// anything is cleared, counted or deleted, whether its day is still to be counted or already
// finished (a late row). A null time used to be deleted uncounted, and letters read as hour 0.
TEST_P(StatChainTest, UncountableRowsAreNamedBeforeAnythingIsDeleted) {
  struct Case {
    const char* name;
    odbc::Param hms, kbn;
    const char* shown;  // "ACC_HMS=... ACC_PAGE_KBN=..."
  };
  const Case cases[] = {
      {"null time", odbc::Param::Null(), odbc::Param("1"), "ACC_HMS=NULL ACC_PAGE_KBN='1'"},
      {"letters", odbc::Param("xx1112"), odbc::Param("1"), "ACC_HMS='xx1112' ACC_PAGE_KBN='1'"},
      {"hour 24", odbc::Param("241112"), odbc::Param("1"), "ACC_HMS='241112' ACC_PAGE_KBN='1'"},
      {"one digit", odbc::Param("9"), odbc::Param("1"), "ACC_HMS='9' ACC_PAGE_KBN='1'"},
      {"null kind", odbc::Param("101112"), odbc::Param::Null(), "ACC_HMS='101112' ACC_PAGE_KBN=NULL"},
      {"kind 31", odbc::Param("101112"), odbc::Param("31"), "ACC_HMS='101112' ACC_PAGE_KBN='31'"},
      {"kind 1a", odbc::Param("101112"), odbc::Param("1a"), "ACC_HMS='101112' ACC_PAGE_KBN='1a'"},
  };
  for (const bool late : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (late ? ", late" : ""));
      StartOver();
      Access("U1", "20261213", "080000", "1", "S001");
      // Late: the day was counted by a finished chain before the row came.
      if (late) RunChain("2026-12-14 01:00:00");
      Exec(conn_,
           "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,ACC_DATA_KEY,"
           "ACC_SEC_CD) VALUES ('U2','20261213',?,'1',?,'k2','S001')",
           {c.hms, c.kbn});
      const auto timeBefore = TimeRows();
      RunAll({"qelta00"}, "2026-12-14 02:00:00");
      EXPECT_EQ(FlagText(), "qelta00,2026/12/14,-1");
      EXPECT_EQ(Messages("20261214", "9").at(0),
                std::string("qelta00:アクセスログに集計できない時刻(ACC_HMS)またはページ区分"
                            "(ACC_PAGE_KBN)の行があります。(USER_ID=U2 ACC_YMD=20261213 ") +
                    c.shown + " ACC_DATA_KEY=k2)");
      EXPECT_EQ(RawDays(), std::vector<std::string>{late ? "20261213:1" : "20261213:2"});
      EXPECT_EQ(TimeRows(), timeBefore);
    }
  }
}

// A row that comes after qelta00 is checked by the step that would count or delete it, and a
// hand-over line whose hour or page kind is refused names its fields; nothing is deleted.
TEST_P(StatChainTest, UncountableRowsArrivingLaterAreNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> before, after;  // programs run before and after the change
    std::function<void()> change;
    std::string message;
  };
  auto badRow = [this] {
    Exec(conn_,
         "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,ACC_DATA_KEY,"
         "ACC_SEC_CD) VALUES ('U2','20261213',NULL,'1','1','k2','S001')");
  };
  const std::string named =
      "アクセスログに集計できない時刻(ACC_HMS)またはページ区分(ACC_PAGE_KBN)の行があります。"
      "(USER_ID=U2 ACC_YMD=20261213 ACC_HMS=NULL ACC_PAGE_KBN='1' ACC_DATA_KEY=k2)";
  auto appendLine = [this](const std::string& file, const std::string& line) {
    std::ofstream(fam_->dir() + "/handover/" + file, std::ios::app | std::ios::binary) << line;
  };
  const Case cases[] = {
      {"before the counts", {"qelta00"}, {"qelta02"}, badRow, "qelta02:" + named},
      {"before the delete", {"qelta00", "qelta02", "qelta03", "qelta04", "qelta05"}, {"qelta06"},
       badRow, "qelta06:" + named},
      {"hour in the file", {"qelta00", "qelta02"}, {"qelta03"},
       [&] { appendLine("access_time.txt", "20261213,U9,S001,1,xx,1\r\n"); },
       "qelta03:入力データに異常があります。(ACC_YMD='20261213' USER_ID='U9' ACC_SEC_CD='S001' "
       "ACC_PAGE_KBN='1' 時='xx')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    Access("U1", "20261213", "080000", "1", "S001");
    RunAll(c.before, "2026-12-14 02:00:00");
    c.change();
    RunAll(c.after, "2026-12-14 02:00:00");
    const auto errors = Messages("20261214", "9");
    EXPECT_NE(std::find(errors.begin(), errors.end(), c.message), errors.end())
        << ::testing::PrintToString(errors);
    EXPECT_EQ(FlagText(), c.after.back() + ",2026/12/14,-1");
    EXPECT_EQ(RawDays().size(), 1u);
    EXPECT_EQ(RawDays().at(0).substr(0, 9), "20261213:");
  }
}

// A raw row whose day is not a date of the calendar as the table keeps it (8 digits, nothing
// around them) matches no processing day: it stayed uncounted, night after night, without a
// word when it sorted after today or had a blank. Whether it is there before qelta00 or comes
// before a later step, the step names it and fails before anything is cleared, counted or
// deleted.
TEST_P(StatChainTest, RowsWhoseDayIsNotADateAreNamedBeforeAnythingIsDeleted) {
  struct Case {
    const char* day;
    std::vector<std::string> before;  // programs run before the row comes
    const char* failing;
  };
  const Case cases[] = {
      {"20261232", {}, "qelta00"},  {"20261299", {}, "qelta00"}, {" 20261210", {}, "qelta00"},
      {"20261210 ", {}, "qelta00"}, {"2026121", {}, "qelta00"},  {"2026-12-10", {}, "qelta00"},
      {"20260230", {}, "qelta00"},
      {"20261232", {"qelta00"}, "qelta02"},
      {" 20261213", {"qelta00", "qelta02", "qelta03"}, "qelta04"},
      {"20261232", {"qelta00", "qelta02", "qelta03", "qelta04", "qelta05"}, "qelta06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.day + "' before " + c.failing);
    StartOver();
    Access("U1", "20261213", "080000", "1", "S001");
    RunAll(c.before, "2026-12-14 02:00:00");
    Exec(conn_,
         "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,ACC_DATA_KEY,"
         "ACC_SEC_CD) VALUES ('bad',?,'101500','1','1','k9','S001')",
         {std::string(c.day)});
    const auto timeBefore = TimeRows();
    const auto pageBefore = PageRows();
    RunAll({c.failing}, "2026-12-14 02:00:00");
    EXPECT_EQ(FlagText(), std::string(c.failing) + ",2026/12/14,-1");
    // The row, then the number of such rows (qelta06 also says its transaction was undone).
    const auto errors = Messages("20261214", "9");
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[0], std::string(c.failing) +
                             ":アクセスログに日付(ACC_YMD)が日付ではないため集計できない行があります。"
                             "(USER_ID=bad ACC_YMD='" + c.day + "' ACC_HMS='101500' ACC_PAGE_KBN='1' "
                             "ACC_DATA_KEY=k9)");
    EXPECT_EQ(errors[1], std::string(c.failing) +
                             ":アクセスログ(ACCESS_INFO)に日付(ACC_YMD)が日付でない行が1行あります。"
                             "集計も削除もせずに終了しました。");
    std::vector<std::string> days = RawDays();
    std::sort(days.begin(), days.end());
    std::vector<std::string> expected = {"20261213:1", std::string(c.day) + ":1"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(days, expected);
    EXPECT_EQ(TimeRows(), timeBefore);
    EXPECT_EQ(PageRows(), pageBefore);
  }
}

// Ids agreeing in their first eight characters stay apart; hour 00 is an hour like the others.
TEST_P(StatChainTest, HourZeroAndIdsSharingAPrefix) {
  Access("ABCDEFGH01", "20261213", "080000", "1", "S001", 2);
  Access("ABCDEFGH02", "20261213", "080000", "1", "S001");
  Access("U3", "20261213", "000000", "1", "S001", 3);
  Access("U3", "20261213", "010000", "1", "S001");

  RunChain("2026-12-14 02:00:00");

  EXPECT_EQ(TimeRows(), (std::vector<std::string>{
                            "20261213,ABCDEFGH01,S001,1|H08=2 ",
                            "20261213,ABCDEFGH02,S001,1|H08=1 ",
                            "20261213,U3,S001,1|H00=3 H01=1 ",
                        }));
  EXPECT_EQ(PageRows(), (std::vector<std::string>{
                            "20261213,ABCDEFGH01,S001|P01=2 ",
                            "20261213,ABCDEFGH02,S001|P01=1 ",
                            "20261213,U3,S001|P01=4 ",
                        }));
  EXPECT_TRUE(RawDays().empty());
  EXPECT_EQ(FlagText(), "qelta06,2026/12/14,0");
}

// The database compares user ids and section codes without regard to case, so an id written in
// two cases is one user: its hours and page kinds make one statistics row, not two rows that
// the key of the statistics table refuses.
TEST_P(StatChainTest, IdsDifferingOnlyInCaseAreOneUser) {
  Access("u7", "20261213", "080000", "1", "s001");
  Access("U7", "20261213", "090000", "1", "S001", 2);
  Access("U7", "20261213", "090000", "2", "S001");

  RunChain("2026-12-14 02:00:00");

  EXPECT_TRUE(Messages("20261214", "9").empty());
  EXPECT_EQ(FlagText(), "qelta06,2026/12/14,0");
  const auto time = TimeRows();
  ASSERT_EQ(time.size(), 2u);
  EXPECT_EQ(time[0].substr(time[0].find('|')), "|H08=1 H09=2 ");
  EXPECT_EQ(time[1].substr(time[1].find('|')), "|H09=1 ");
  const auto page = PageRows();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].substr(page[0].find('|')), "|P01=3 P02=1 ");
  EXPECT_TRUE(RawDays().empty());
}

// An empty source: the range is today to today, nothing is counted or cleared, every program
// ends normally and the hand-over files are gone.
TEST_P(StatChainTest, EmptySource) {
  RunAll({"qelta00"}, "2026-12-14 02:00:00");
  EXPECT_EQ(battest::ReadTextLines(fam_->dir() + "/SyoriDate.txt"),
            std::vector<std::string>{"20261214,20261214"});
  RunAll({"qelta02", "qelta04"}, "2026-12-14 02:00:00");
  EXPECT_TRUE(Exists("handover/access_time.txt"));
  EXPECT_EQ(battest::ReadBytes(fam_->dir() + "/handover/access_time.txt"), "");
  EXPECT_EQ(battest::ReadBytes(fam_->dir() + "/handover/access_page.txt"), "");
  RunAll({"qelta03", "qelta05", "qelta06", "qelta07"}, "2026-12-14 02:00:00");
  EXPECT_TRUE(TimeRows().empty());
  EXPECT_TRUE(PageRows().empty());
  EXPECT_FALSE(Exists("SyoriDate.txt"));
  EXPECT_FALSE(Exists("handover/access_time.txt"));
  EXPECT_FALSE(Exists("handover/access_page.txt"));
  EXPECT_EQ(Messages("20261214", "0").size(), 6u);
  EXPECT_TRUE(Messages("20261214", "9").empty());
  EXPECT_EQ(FlagText(), "qelta06,2026/12/14,0");
}

// A raw row whose day is null or blank has no day to be counted or deleted under, whatever its
// other values: one whose user, day, time and key were all null or empty passed for "no such
// row" and hid every other such row, and a null and a blank day side by side went on to be
// counted as a day. qelta00, or the step such rows come before, names every one of them as it
// names a day that is not a date (a null as NULL, nulls first) and fails before anything is
// cleared, counted or deleted. On SQLite a day may hold a NUL byte after its digits: it reads as
// the day, yet no count or delete of that day takes it, so it is named too.
TEST_P(StatChainTest, RowsWithoutADayAreNamedBeforeAnythingIsDeleted) {
  const std::string insert =
      "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,ACC_DATA_KEY,"
      "ACC_SEC_CD) VALUES ";
  const std::vector<std::string> noDays = {
      "INSERT INTO ACCESS_INFO (ACC_PAGE_KBN,ACC_SEC_CD,ACC_DATA_KBN) VALUES ('1','S001','1')",
      insert + "('ito',NULL,'101500','1','1','key-ito','S001')",
      insert + "('yamada','','121500','1','2','','S001')"};
  const std::vector<std::string> noDaysShown = {
      "(USER_ID= ACC_YMD=NULL ACC_HMS=NULL ACC_PAGE_KBN='1' ACC_DATA_KEY=)",
      "(USER_ID=ito ACC_YMD=NULL ACC_HMS='101500' ACC_PAGE_KBN='1' ACC_DATA_KEY=key-ito)",
      "(USER_ID=yamada ACC_YMD='' ACC_HMS='121500' ACC_PAGE_KBN='2' ACC_DATA_KEY=)"};
  const std::vector<std::string> nul = {
      insert + "('ito','20261213'||CHAR(0)||'x','101500','1','1','k','S001')"};
  const std::vector<std::string> nulShown = {
      "(USER_ID=ito ACC_YMD=X'32303236313231330078' ACC_HMS='101500' ACC_PAGE_KBN='1' "
      "ACC_DATA_KEY=k)"};
  const std::vector<std::string> upToDelete = {"qelta00", "qelta02", "qelta03", "qelta04",
                                               "qelta05"};
  struct Case {
    const char* name;
    const std::vector<std::string>& rows;
    const std::vector<std::string>& shown;
    std::vector<std::string> before;  // programs run before the rows come
    const char* failing;
    bool sqliteOnly;
  };
  const Case cases[] = {
      {"null and blank days", noDays, noDaysShown, {}, "qelta00", false},
      {"null and blank days before the counts", noDays, noDaysShown, {"qelta00"}, "qelta02", false},
      {"null and blank days before the delete", noDays, noDaysShown, upToDelete, "qelta06", false},
      {"a NUL byte in the day", nul, nulShown, {}, "qelta00", true},
      {"a NUL byte in the day before the delete", nul, nulShown, upToDelete, "qelta06", true},
  };
  for (const Case& c : cases) {
    if (c.sqliteOnly && db_.kind != testsupport::DbKind::SQLite) continue;
    SCOPED_TRACE(c.name);
    StartOver();
    Access("U1", "20261213", "080000", "1", "S001");
    RunAll(c.before, "2026-12-14 02:00:00");
    for (const std::string& row : c.rows) Exec(conn_, row);
    const auto timeBefore = TimeRows();
    const auto pageBefore = PageRows();
    RunAll({c.failing}, "2026-12-14 02:00:00");
    EXPECT_EQ(FlagText(), std::string(c.failing) + ",2026/12/14,-1");
    // Each row, then their number (qelta06 also says its transaction was undone).
    const auto errors = Messages("20261214", "9");
    ASSERT_GT(errors.size(), c.shown.size()) << ::testing::PrintToString(errors);
    for (size_t i = 0; i < c.shown.size(); ++i)
      EXPECT_EQ(errors[i], std::string(c.failing) +
                               ":アクセスログに日付(ACC_YMD)が日付ではないため集計できない行が"
                               "あります。" + c.shown[i]);
    EXPECT_EQ(errors[c.shown.size()],
              std::string(c.failing) + ":アクセスログ(ACCESS_INFO)に日付(ACC_YMD)が日付でない行が" +
                  std::to_string(c.shown.size()) + "行あります。集計も削除もせずに終了しました。");
    EXPECT_EQ(Rows(conn_, "SELECT COUNT(*) FROM ACCESS_INFO")[0][0],
              std::to_string(1 + c.rows.size()));
    EXPECT_EQ(TimeRows(), timeBefore);
    EXPECT_EQ(PageRows(), pageBefore);
  }
}

// A page kind outside 1..30 stops qelta00, which names the row; the steps after it find the
// failed flag and leave the raw rows; qelta07 mails the day's error lines. After the row is
// corrected, a new run of the chain gives the statistics of a clean run.
TEST_P(StatChainTest, PageKindOutOfRangeStopsTheChainAndIsMailed) {
  battest::AddAdmin(conn_, "admin2", "20260101", "99999999");
  Access("U1", "20261212", "080000", "1", "S001");
  Access("U1", "20261213", "080000", "31", "S001");
  Access("U2", "20261213", "090000", "2", "S001");

  RunChain("2026-12-14 02:00:00");

  const auto errors = Messages("20261214", "9");
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "qelta00:アクセスログに集計できない時刻(ACC_HMS)またはページ区分(ACC_PAGE_KBN)"
                      "の行があります。(USER_ID=U1 ACC_YMD=20261213 ACC_HMS='080000' "
                      "ACC_PAGE_KBN='31' ACC_DATA_KEY=key)"),
            errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(), "qelta06:前処理がエラー終了しています。"),
            errors.end());
  EXPECT_EQ(FlagText(), "qelta06,2026/12/14,-1");
  EXPECT_EQ(RawDays(), (std::vector<std::string>{"20261212:1", "20261213:2"}));
  EXPECT_FALSE(Exists("handover/access_page.txt"));
  EXPECT_TRUE(PageRows().empty());
  EXPECT_TRUE(TimeRows().empty());
  EXPECT_FALSE(Exists("SyoriDate.txt"));

  const auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "統計処理バッチエラーログ送付");
  EXPECT_NE(mails[0].body.find("ACC_PAGE_KBN='31'"), std::string::npos);
  EXPECT_NE(mails[0].body.find(kErrorEnd), std::string::npos);
  auto to = mails[0].envelopeTo;
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"admin1@example.jp", "admin2@example.jp"}));

  Exec(conn_, "UPDATE ACCESS_INFO SET ACC_PAGE_KBN = '3' WHERE ACC_PAGE_KBN = '31'");
  RunChain("2026-12-14 03:00:00");
  EXPECT_EQ(TimeRows(), (std::vector<std::string>{
                            "20261212,U1,S001,1|H08=1 ",
                            "20261213,U1,S001,3|H08=1 ",
                            "20261213,U2,S001,2|H09=1 ",
                        }));
  EXPECT_EQ(PageRows(), (std::vector<std::string>{
                            "20261212,U1,S001|P01=1 ",
                            "20261213,U1,S001|P03=1 ",
                            "20261213,U2,S001|P02=1 ",
                        }));
  EXPECT_TRUE(RawDays().empty());
  EXPECT_EQ(FlagText(), "qelta06,2026/12/14,0");
}

// The imports send many rows per statement, yet their transactions hold COMMIT_TIMING_COUNT + 1
// rows as before: with 1,000 rows a transaction (two statements of 500 each) and a row refused
// in the second transaction, exactly the first 1,000 rows are committed; without the refusal
// every row arrives, with the values one insert per row gave.
TEST_P(StatChainTest, ImportsInManyRowStatementsKeepTheirBatches) {
  battest::SetKey(keys_, "COMMIT_TIMING_COUNT", "999");
  fam_->WriteConfig(keys_);
  Exec(conn_,
       "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,ACC_DATA_KEY,"
       "ACC_SEC_CD) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1250) "
       "SELECT 'U' || CAST(10000 + i AS VARCHAR(10)), '20261213', '093000', '1', '2', 'key', "
       "'S001' FROM n");
  const bool sqlite = db_.kind == testsupport::DbKind::SQLite;
  if (sqlite) {
    Exec(conn_, "CREATE TRIGGER refuse_one BEFORE INSERT ON ACCESS_TIME_BAT "
                "WHEN NEW.ACC_BH_USER_ID = 'U11100' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  } else {
    Exec(conn_, "CREATE FUNCTION refuse_one() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "IF NEW.acc_bh_user_id = 'U11100' THEN RAISE EXCEPTION 'refused'; END IF; "
                "RETURN NEW; END $$");
    Exec(conn_, "CREATE TRIGGER refuse_one BEFORE INSERT ON access_time_bat FOR EACH ROW "
                "EXECUTE FUNCTION refuse_one()");
  }
  RunAll({"qelta00", "qelta02", "qelta03"}, "2026-12-14 02:00:00");
  const auto committed = TimeRows();
  ASSERT_EQ(committed.size(), 1000u) << ::testing::PrintToString(Messages("20261214", "9"));
  EXPECT_EQ(committed.front(), "20261213,U10001,S001,2|H09=1 ");
  EXPECT_EQ(committed.back(), "20261213,U11000,S001,2|H09=1 ");
  EXPECT_EQ(FlagText(), "qelta03,2026/12/14,-1");
  const auto errors = Messages("20261214", "9");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find(" SQL:INSERT INTO "), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "qelta03:ＤＢの更新に失敗しました。");

  Exec(conn_, sqlite ? "DROP TRIGGER refuse_one" : "DROP TRIGGER refuse_one ON access_time_bat");
  Exec(conn_, "DELETE FROM ACCESS_TIME_BAT");
  RunAll({"qelta00", "qelta02", "qelta03", "qelta04", "qelta05"}, "2026-12-14 03:00:00");
  const auto all = TimeRows(true);
  ASSERT_EQ(all.size(), 1250u);
  EXPECT_EQ(all[1249], "20261213,U11250,S001,2|H09=1 20261214-030000");
  const auto pages = PageRows(true);
  ASSERT_EQ(pages.size(), 1250u);
  EXPECT_EQ(pages[0], "20261213,U10001,S001|P02=1 20261214-030000");
}

// An INSERT refused in the middle of a batch: the batches committed before it stay, the open
// batch is rolled back, the file is deleted and the chain stops; once the cause is gone a new
// run gives the full statistics.
TEST_P(StatChainTest, InsertFailingMidBatch) {
  // Transactions of three rows: U1..U3 are committed, U4 is rolled back with U5.
  battest::SetKey(keys_, "COMMIT_TIMING_COUNT", "2");
  fam_->WriteConfig(keys_);
  for (const char* u : {"U1", "U2", "U3", "U4", "U5", "U6"})
    Access(u, "20261213", "100000", "1", "S001");
  if (db_.kind == testsupport::DbKind::SQLite) {
    Exec(conn_, "CREATE TRIGGER refuse_u5 BEFORE INSERT ON ACCESS_TIME_BAT "
                "WHEN NEW.ACC_BH_USER_ID = 'U5' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  } else {
    Exec(conn_, "CREATE FUNCTION refuse_u5() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "IF NEW.acc_bh_user_id = 'U5' THEN RAISE EXCEPTION 'refused'; END IF; "
                "RETURN NEW; END $$");
    Exec(conn_, "CREATE TRIGGER refuse_u5 BEFORE INSERT ON access_time_bat FOR EACH ROW "
                "EXECUTE FUNCTION refuse_u5()");
  }

  RunAll({"qelta00", "qelta02", "qelta03", "qelta04", "qelta05", "qelta06"}, "2026-12-14 02:00:00");

  EXPECT_EQ(TimeRows(), (std::vector<std::string>{
                            "20261213,U1,S001,1|H10=1 ",
                            "20261213,U2,S001,1|H10=1 ",
                            "20261213,U3,S001,1|H10=1 ",
                        }));
  EXPECT_TRUE(PageRows().empty());
  EXPECT_FALSE(Exists("handover/access_time.txt"));
  const auto errors = Messages("20261214", "9");
  EXPECT_NE(std::find(errors.begin(), errors.end(), "qelta03:ＤＢの更新に失敗しました。"),
            errors.end());
  EXPECT_EQ(FlagText(), "qelta06,2026/12/14,-1");
  EXPECT_EQ(RawDays(), std::vector<std::string>{"20261213:6"});

  Exec(conn_, db_.kind == testsupport::DbKind::SQLite ? "DROP TRIGGER refuse_u5"
                                                      : "DROP TRIGGER refuse_u5 ON access_time_bat");
  RunChain("2026-12-14 03:00:00");
  EXPECT_EQ(TimeRows().size(), 6u);
  EXPECT_EQ(PageRows(), (std::vector<std::string>{
                            "20261213,U1,S001|P01=1 ", "20261213,U2,S001|P01=1 ",
                            "20261213,U3,S001|P01=1 ", "20261213,U4,S001|P01=1 ",
                            "20261213,U5,S001|P01=1 ", "20261213,U6,S001|P01=1 ",
                        }));
  EXPECT_TRUE(RawDays().empty());
}

// A missing key stops a program at its configuration: two lines in the fallback log, none in
// the daily log, the flag as the predecessor left it, and qelta07 sends nothing.
TEST_P(StatChainTest, MissingConfigurationKey) {
  Access("U1", "20261213", "100000", "1", "S001");
  fam_->WriteFlag("qelta06,2026/12/13,0");
  RunAll({"qelta02"}, "2026-12-14 02:00:00");  // the flag is yesterday's
  EXPECT_EQ(Messages("20261214", "9"),
            (std::vector<std::string>{
                "qelta02:" + battest::PrevOtherDay("qelta06", "2026/12/14", "2026/12/13"),
                std::string("qelta02:") + kErrorEnd}));
  EXPECT_EQ(FlagText(), "qelta02,2026/12/14,-1");

  battest::KeyTable missing = keys_;
  battest::RemoveKey(missing, "BACKUP_FILE_PATH");
  fam_->WriteConfig(missing);
  for (const char* p : {"qelta00", "qelta03", "qelta07"}) {
    RunAll({p}, "2026-12-14 02:10:00", /*mailerExit=*/1);
    // The mailer writes no final line.
    const auto fallback = fam_->FallbackLog();
    ASSERT_EQ(fallback.size(), std::string(p) == "qelta07" ? 1u : 2u) << p;
    EXPECT_EQ(fallback[0].program, p);
    EXPECT_EQ(fallback[0].code, "9");
    EXPECT_NE(fallback[0].message.find("『BACKUP_FILE_PATH』が存在しません。"), std::string::npos)
        << fallback[0].message;
    if (fallback.size() == 2) {
      EXPECT_EQ(fallback[1].message, kErrorEnd);
    }
    std::filesystem::remove(fam_->fallbackLogPath());
  }
  EXPECT_EQ(Messages("20261214", "9").size(), 2u);
  EXPECT_EQ(FlagText(), "qelta02,2026/12/14,-1");
  EXPECT_TRUE(smtp_.Mails().empty());
  EXPECT_EQ(RawDays(), std::vector<std::string>{"20261213:1"});

  fam_->WriteConfig(keys_);
  RunAll({"qelta07"}, "2026-12-14 02:20:00");
  ASSERT_EQ(smtp_.Mails().size(), 1u);
  EXPECT_NE(smtp_.Mails()[0].body.find("前処理(qelta06)の終了記録が"), std::string::npos);
}

// qelta00 runs just before midnight; the rest of the chain starts after it and finds no flag
// of its day, so nothing is counted or deleted. The next run covers the day that was missed,
// and the raw rows of the new day stay.
TEST_P(StatChainTest, RunCrossingMidnight) {
  Access("U1", "20261213", "100000", "1", "S001");
  Access("U1", "20261214", "230000", "2", "S001");
  Access("U1", "20261215", "000010", "3", "S001");

  RunAll({"qelta00"}, "2026-12-14 23:59:59");
  EXPECT_EQ(battest::ReadTextLines(fam_->dir() + "/SyoriDate.txt"),
            std::vector<std::string>{"20261213,20261214"});
  RunAll({"qelta02", "qelta03", "qelta04", "qelta05", "qelta06", "qelta07"}, "2026-12-15 00:00:05");

  EXPECT_EQ(Messages("20261214", "0"), std::vector<std::string>{"qelta00:正常終了"});
  EXPECT_EQ(Messages("20261215", "9").size(), 10u);  // five checks, each with its error end
  EXPECT_EQ(FlagText(), "qelta06,2026/12/15,-1");
  EXPECT_TRUE(TimeRows().empty());
  EXPECT_EQ(RawDays().size(), 3u);
  ASSERT_EQ(smtp_.Mails().size(), 1u);

  RunChain("2026-12-15 01:00:00");
  EXPECT_EQ(TimeRows(), (std::vector<std::string>{
                            "20261213,U1,S001,1|H10=1 ",
                            "20261214,U1,S001,2|H23=1 ",
                        }));
  EXPECT_EQ(PageRows(), (std::vector<std::string>{
                            "20261213,U1,S001|P01=1 ",
                            "20261214,U1,S001|P02=1 ",
                        }));
  EXPECT_EQ(RawDays(), std::vector<std::string>{"20261215:1"});
  EXPECT_EQ(FlagText(), "qelta06,2026/12/15,0");
}

// A value that would not come through the hand-over file as itself (a "," that shifts the
// fields, a character without a CP932 form of its own) fails the export with a line naming the
// row, and the chain stops before anything is imported or deleted. A full-width tilde or
// hyphen-minus, which CP932 holds, is counted under exactly that name.
TEST_P(StatChainTest, ValuesThatCannotComeThroughFailTheExport) {
  for (const char* bad : {"U,2", "emoji\xF0\x9F\x98\x80", "wave\xE3\x80\x9C" "dash",
                          "minus\xE2\x88\x92" "sign"}) {
    for (const char* t : {"ACCESS_INFO", "ACCESS_TIME_BAT", "ACCESS_PAGE_BAT"})
      Exec(conn_, std::string("DELETE FROM ") + t);
    std::filesystem::remove(fam_->logPath("20261214"));
    Access("U1", "20261213", "100000", "1", "S001");
    Access(bad, "20261213", "100000", "1", "S001");

    RunChain("2026-12-14 02:00:00");

    const auto errors = Messages("20261214", "9");
    ASSERT_GE(errors.size(), 2u) << bad;
    EXPECT_EQ(errors[0].rfind("qelta02:出力できない値です", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(" 行:20261213,"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[1], "qelta02:ＤＢからデータの取得に失敗しました。") << bad;
    EXPECT_EQ(FlagText(), "qelta06,2026/12/14,-1") << bad;
    EXPECT_TRUE(TimeRows().empty()) << bad;
    EXPECT_EQ(RawDays(), std::vector<std::string>{"20261213:2"}) << bad;
  }
  Exec(conn_, "DELETE FROM ACCESS_INFO");
  Access("U\xEF\xBD\x9E\xEF\xBC\x8D", "20261213", "100000", "1", "S001");  // U+FF5E, U+FF0D
  RunChain("2026-12-14 03:00:00");
  EXPECT_EQ(TimeRows(), std::vector<std::string>{"20261213,U\xEF\xBD\x9E\xEF\xBC\x8D,S001,1|H10=1 "});
  EXPECT_EQ(FlagText(), "qelta06,2026/12/14,0");
}

// The hand-over files: a missing processing-date file stops the counting step, a missing
// aggregation file the import, each with its logged reason.
TEST_P(StatChainTest, MissingHandOverFiles) {
  Access("U1", "20261213", "100000", "1", "S001");
  RunAll({"qelta00"}, "2026-12-14 02:00:00");
  std::filesystem::remove(fam_->dir() + "/SyoriDate.txt");
  RunAll({"qelta02"}, "2026-12-14 02:00:00");
  EXPECT_EQ(Messages("20261214", "9"),
            (std::vector<std::string>{"qelta02:処理基準になる日付データの取得に失敗しました。",
                                      std::string("qelta02:") + kErrorEnd}));
  EXPECT_EQ(FlagText(), "qelta02,2026/12/14,-1");

  RunAll({"qelta00", "qelta02"}, "2026-12-14 03:00:00");
  std::filesystem::remove(fam_->dir() + "/handover/access_time.txt");
  RunAll({"qelta03"}, "2026-12-14 03:00:00");
  const auto errors = Messages("20261214", "9");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[2].rfind("qelta03:エラー番号 53 ", 0), 0u) << errors[2];
  EXPECT_EQ(FlagText(), "qelta03,2026/12/14,-1");
  EXPECT_TRUE(TimeRows().empty());
}

// qelta07 mails only when the leading number of SENDMAIL_SERVICE is not 0; otherwise it does
// nothing at all, not even a log line.
TEST_P(StatChainTest, MailerSwitch) {
  fam_->WriteFlag("qelta06,2026/12/13,0");
  RunAll({"qelta02"}, "2026-12-14 02:00:00");  // two error lines to mail
  const size_t lines = fam_->Log("20261214").size();
  for (const char* off : {"0", "x1", "0.0"}) {
    battest::SetKey(keys_, "SENDMAIL_SERVICE", off);
    fam_->WriteConfig(keys_);
    RunAll({"qelta07"}, "2026-12-14 02:10:00");
    EXPECT_TRUE(smtp_.Mails().empty()) << off;
    EXPECT_EQ(fam_->Log("20261214").size(), lines) << off;
  }
  battest::SetKey(keys_, "SENDMAIL_SERVICE", "2");
  fam_->WriteConfig(keys_);
  RunAll({"qelta07"}, "2026-12-14 02:20:00");
  ASSERT_EQ(smtp_.Mails().size(), 1u);
  EXPECT_EQ(smtp_.Mails()[0].envelopeTo, std::vector<std::string>{"admin1@example.jp"});
}

// qelta07 reads the administrators through the statistics query helpers: a failed query is
// logged with its own error text before the step's message, and nothing is mailed.
TEST_P(StatChainTest, AdministratorsQueryFailure) {
  fam_->WriteFlag("qelta06,2026/12/13,0");
  RunAll({"qelta02"}, "2026-12-14 02:00:00");  // error lines that would be mailed
  Exec(conn_, "DROP TABLE T_SECMEMBER");
  RunAll({"qelta07"}, "2026-12-14 02:10:00", /*mailerExit=*/1);
  const auto log = fam_->Log("20261214");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].program, "qelta07");
  EXPECT_EQ(log[2].code, "9");
  EXPECT_EQ(log[2].message.rfind("エラー番号 ", 0), 0u) << log[2].message;
  EXPECT_NE(log[2].message.find(" SQL:SELECT "), std::string::npos) << log[2].message;
  EXPECT_EQ(log[3].message, "ＤＢからデータの取得に失敗しました。");
  EXPECT_TRUE(smtp_.Mails().empty());
}

// DB_TYPE other than 0 writes identifiers in brackets, which SQLite accepts.
TEST_P(StatChainTest, BracketQuoting) {
  if (db_.kind != testsupport::DbKind::SQLite) GTEST_SKIP() << "brackets are SQLite's and SQL Server's";
  battest::SetKey(keys_, "DB_TYPE", "1");
  fam_->WriteConfig(keys_);
  Access("U1", "20261213", "100000", "4", "S001", 2);
  RunChain("2026-12-14 02:00:00");
  EXPECT_EQ(TimeRows(), std::vector<std::string>{"20261213,U1,S001,4|H10=2 "});
  EXPECT_EQ(PageRows(), std::vector<std::string>{"20261213,U1,S001|P04=2 "});
  EXPECT_TRUE(RawDays().empty());
  EXPECT_EQ(FlagText(), "qelta06,2026/12/14,0");
}

INSTANTIATE_TEST_SUITE_P(Db, StatChainTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
