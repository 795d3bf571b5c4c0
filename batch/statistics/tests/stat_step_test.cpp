// Steps run inside the test process on an open connection: the backup of raw rows (step 1),
// which no program runs, and the batching of an import.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/framework/framework.h"
#include "batch/framework/testhooks.h"
#include "batch/framework/testing/harness.h"
#include "batch/statistics/stat_steps.h"
#include "tests/support/testdb.h"

namespace statbatch {
namespace {

using testsupport::Exec;

// 2026-12-14 10:00:00 local time.
std::time_t FixedNow() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 10;
  // Lets mktime work out daylight saving itself; a fixed value could shift the hour in some time
  // zones.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The steps take their input from globals, so SetUp fills those and opens the steps' own
// connection. The tests add rows through conn_, a second connection to the same database.
class StatStepTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before connecting.
    if (IsSkipped() || HasFatalFailure()) return;
    conn_ = db_.Connect();
    bat::testhooks::ResetRun();
    // Pins today to 20261214, which decides both the rows a backup takes and the name of its file.
    bat::testhooks::SetClock(FixedNow);
    bat::gstrProgramName = "qelta00";
    bat::gstrTableName = "ACCESS_INFO";
    bat::gSettings.dbType = 0;
    bat::gSettings.logFilePath = dir_.path();
    // Log() reads this same name, so the two must change together.
    bat::gstrLogFileName = "qelta_20261214.log";
    gstrBackupSuffix = "_access_info";
    gStat.backupFilePath = dir_.path() + "/backup";
    std::filesystem::create_directories(gStat.backupFilePath);
    std::string err;
    ASSERT_EQ(bat::Bat_funDbOpen(db_.dsn, db_.user, db_.password, bat::gobjConnection, err), 0) << err;
  }
  void TearDown() override {
    bat::testhooks::ResetRun();
    // Removes the fixed clock so that it does not carry over into later tests.
    bat::testhooks::SetClock(nullptr);
  }

  // The constants '2' and '7' reappear as the fourth and fifth fields of a backup line.
  void Access(const std::string& user, const std::string& ymd, const std::string& hms,
              const std::string& key, const std::string& sec) {
    Exec(conn_,
         "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,ACC_DATA_KEY,"
         "ACC_SEC_CD) VALUES (?,?,?,'2','7',?,?)",
         {user, ymd, hms, key, sec});
  }
  std::vector<battest::LogLine> Log() {
    return battest::ReadLogFile(dir_.path() + "/qelta_20261214.log");
  }

  testsupport::TempDir dir_;
  odbc::Connection conn_;
};

TEST_P(StatStepTest, BackupWritesTheRawRowsBeforeToday) {
  Access("U1", "20261211", "080000", "k1", "S001");
  Access("田中", "20261213", "235959", "社内報", "S002");
  Access("U1", "20261214", "000000", "today", "S001");
  // Rows of today, even at midnight, and of later days must stay out of the file.
  Access("U1", "20261215", "000000", "later", "S001");

  ASSERT_EQ(Stat_funExecStep(1), 0);

  const std::string path = gStat.backupFilePath + "/20261214_access_info.txt";
  std::vector<std::string> lines = battest::ReadTextLines(path);
  // Sorting makes the comparison independent of the order in which the rows are written.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"U1,20261211,080000,2,7,k1,S001",
                                             "田中,20261213,235959,2,7,社内報,S002"}));
  const std::string bytes = battest::ReadBytes(path);
  EXPECT_NE(bytes.find("\r\n"), std::string::npos);
  EXPECT_EQ(bytes.find("\xe7\xa4\xbe"), std::string::npos);  // CP932 on disk, not UTF-8
  EXPECT_TRUE(Log().empty());

  // A second run replaces the file.
  Exec(conn_, "DELETE FROM ACCESS_INFO WHERE ACC_YMD = '20261211'");
  ASSERT_EQ(Stat_funExecStep(1), 0);
  // One row before today is left. Appending to the first file would give 2 + 1 = 3 lines.
  EXPECT_EQ(battest::ReadTextLines(path).size(), 1u);
}

TEST_P(StatStepTest, BackupRefusesAValueWithALineBreak) {
  Access("U1", "20261211", "080000", "line1\r\nline2", "S001");
  ASSERT_EQ(Stat_funExecStep(1), -1);
  const auto log = Log();
  // A failure logs two lines: first the cause, here naming the column, then the general message of
  // the step.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, "9");
  EXPECT_NE(log[0].message.find("ACC_DATA_KEY"), std::string::npos) << log[0].message;
  EXPECT_EQ(log[1].message, "ＤＢからデータの取得に失敗しました。");
}

TEST_P(StatStepTest, BackupIntoAMissingFolderFails) {
  // Replaces the folder that SetUp created; the step must report the missing one, not create it.
  gStat.backupFilePath = dir_.path() + "/no/such/folder";
  Access("U1", "20261211", "080000", "k1", "S001");
  ASSERT_EQ(Stat_funExecStep(1), -1);
  const auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].message.rfind("エラー番号 ", 0), 0u) << log[0].message;
  EXPECT_EQ(log[1].message, "ＤＢからデータの取得に失敗しました。");
}

TEST_P(StatStepTest, StepOutsideTheRangeDoesNothing) {
  // An unknown step number counts as success and logs nothing, so a caller cannot tell it from a
  // step that ran.
  EXPECT_EQ(Stat_funExecStep(8), 0);
  EXPECT_EQ(Stat_funExecStep(-1), 0);
  EXPECT_TRUE(Log().empty());
}

// Runs each test above once per database.
INSTANTIATE_TEST_SUITE_P(Db, StatStepTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
}  // namespace statbatch
