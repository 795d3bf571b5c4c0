// The bulletin-board read-log chain (wendra01 to wendra04) as real programs in a family folder,
// on SQLite and PostgreSQL, with an SMTP server and a fixed clock.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <gmock/gmock.h>

#include "batch/framework/testing/family_test.h"
#include "batch/framework/testing/harness.h"
#include "platform/text/text.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::Exec;
using testsupport::Rows;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

constexpr const char* kNow = "2024-03-05 02:00:00";
constexpr const char* kToday = "20240305";
constexpr const char* kYesterday = "20240304";
constexpr const char* kSubject = "掲示板ログ集計バッチエラーログ送付";

class WendraTest : public battest::FamilyTest {
 protected:
  WendraTest() : FamilyTest("wendra") {}
  void SetUp() override {
    FamilyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    battest::SetKey(keys_, "DB_TYPE", "1");
    battest::SetKey(keys_, "BACKUP_FILE_PATH", backupDir());
    fs::create_directories(backupDir());
    battest::AddAdmin(conn_, "admin1", "20200101", "99999999");
  }
  std::string backupDir() const { return fam_->dir() + "/backup"; }
  std::string backupFile() const { return backupDir() + "/" + std::string(kToday) + "_bbs_log.txt"; }

  // A read: user, "ymd hms", posting "nendo/rec/idx", address.
  void Read(const std::string& table, const std::string& user, const std::string& ymd,
            const std::string& hms, const std::string& nendo, const std::string& rec,
            const std::string& idx, const std::string& address = "10.0.0.1") {
    Exec(conn_,
         "INSERT INTO " + table +
             " (USER_ID,LOG_BBS_YMD,LOG_BBS_HMS,LOG_BBS_NENDO,LOG_BBS_REC_NO,LOG_BBS_RESP_IDX,"
             "LOG_BBS_ADDRESS) VALUES (?,?,?,?,?,?,?)",
         {user, ymd, hms, nendo, rec, idx, address});
  }
  std::vector<std::string> Table(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : Rows(conn_, "SELECT USER_ID,LOG_BBS_NENDO,LOG_BBS_REC_NO,"
                                     "LOG_BBS_RESP_IDX,LOG_BBS_YMD,LOG_BBS_HMS,LOG_BBS_ADDRESS "
                                     "FROM " + table +
                                     " ORDER BY USER_ID,LOG_BBS_NENDO,LOG_BBS_REC_NO,"
                                     "LOG_BBS_RESP_IDX,LOG_BBS_YMD,LOG_BBS_HMS"))
      out.push_back(r[0] + " " + r[1] + "/" + r[2] + "/" + r[3] + " " + r[4] + " " + r[5] + " " +
                    r[6]);
    return out;
  }
  void Run(const std::string& program) { RunAt(program, kNow); }
  // The chain in order. A step's exit status is 0 exactly when the flag line it leaves is its
  // own with 0 (else 1); the mailer's own run succeeds when it mailed what it had to.
  void RunChain() {
    for (const char* p : {"wendra01", "wendra02", "wendra03"}) {
      fam_->WriteConfig(keys_);
      auto r = fam_->Run(p, kNow);
      EXPECT_EQ(r.exitCode, Flag() == std::string(p) + ",2024/03/05,0" ? 0 : 1) << p;
    }
    Run("wendra04");
  }
  std::vector<std::string> Log() { return LogOf(kToday); }
};

TEST_P(WendraTest, ChainKeepsTheLatestReadPerUserAndPosting) {
  // Three reads of one posting yesterday; last month's read of it in the history.
  Read("LOG_BBS_BAT", "u1", "20240201", "100000", "2024", "7", "0");
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
  Read("LOG_BBS_GET", "u1", kYesterday, "183000", "2024", "7", "0");
  Read("LOG_BBS_GET", "u1", kYesterday, "120000", "2024", "7", "0");
  // Today's read waits for the next night.
  Read("LOG_BBS_GET", "u1", kToday, "010000", "2024", "7", "0");
  // Identical rows give one history row.
  Read("LOG_BBS_GET", "u2", kYesterday, "090000", "2024", "7", "1", "say 'hi'");
  Read("LOG_BBS_GET", "u2", kYesterday, "090000", "2024", "7", "1", "say 'hi'");
  // Same key and latest time, different addresses: one of them, always the same.
  Read("LOG_BBS_GET", "u3", kYesterday, "090000", "2024", "7", "0", "10.0.0.1");
  Read("LOG_BBS_GET", "u3", kYesterday, "090000", "2024", "7", "0", "10.0.0.2");
  // Keys whose joined texts are equal ("a1"+"2024" and "a"+"12024") stay apart.
  Read("LOG_BBS_BAT", "a", "20240101", "090000", "12024", "7", "0");
  Read("LOG_BBS_GET", "a1", kYesterday, "090000", "2024", "7", "0");
  // A read of an earlier day that reaches the log late never replaces a later one in the history.
  Read("LOG_BBS_BAT", "u4", kYesterday, "200000", "2024", "7", "0");
  Read("LOG_BBS_GET", "u4", "20240302", "080000", "2024", "7", "0", "10.0.0.3");

  RunChain();
  std::vector<std::string> backup = battest::ReadTextLines(backupFile());
  std::sort(backup.begin(), backup.end());
  ASSERT_EQ(backup.size(), 9u);
  EXPECT_EQ(backup[0], "\"a1\",\"20240304\",\"090000\",\"2024\",\"7\",\"0\",\"10.0.0.1\"");
  EXPECT_THAT(backup, Contains("\"u2\",\"20240304\",\"090000\",\"2024\",\"7\",\"1\",\"say 'hi'\""));
  EXPECT_THAT(Table("LOG_BBS_BAT"),
              ElementsAre("a 12024/7/0 20240101 090000 10.0.0.1",
                          "a1 2024/7/0 20240304 090000 10.0.0.1",
                          "u1 2024/7/0 20240304 183000 10.0.0.1",
                          "u2 2024/7/1 20240304 090000 say 'hi'",
                          "u3 2024/7/0 20240304 090000 10.0.0.2",
                          "u4 2024/7/0 20240304 200000 10.0.0.1"));
  EXPECT_THAT(Table("LOG_BBS_GET"), ElementsAre("u1 2024/7/0 20240305 010000 10.0.0.1"));
  EXPECT_THAT(Log(), ElementsAre("wendra01|0|正常終了", "wendra02|0|正常終了",
                                 "wendra03|0|正常終了"));
  EXPECT_EQ(Flag(), "wendra03,2024/03/05,0");
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
}

TEST_P(WendraTest, UserIdsDifferingInCaseAreOneHistoryRow) {
  Read("LOG_BBS_BAT", "USER1", "20240101", "090000", "2024", "7", "0");
  Read("LOG_BBS_GET", "user1", kYesterday, "090000", "2024", "7", "0");
  Read("LOG_BBS_GET", "User1", kYesterday, "090000", "2024", "7", "0");
  RunChain();
  std::vector<std::string> rows = Table("LOG_BBS_BAT");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0], HasSubstr(" 2024/7/0 20240304 090000"));
  EXPECT_EQ(Flag(), "wendra03,2024/03/05,0");
}

TEST_P(WendraTest, OracleTypeIsRefusedAndTheChainMails) {
  battest::SetKey(keys_, "DB_TYPE", "0");
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
  RunChain();
  EXPECT_TRUE(fs::exists(backupFile()));
  EXPECT_THAT(Table("LOG_BBS_BAT"), IsEmpty());
  EXPECT_EQ(Table("LOG_BBS_GET").size(), 1u);
  EXPECT_THAT(Log(), ElementsAre("wendra01|0|正常終了",
                                 "wendra02|9|wendra02はオラクルに対応しておりません。",
                                 "wendra03|9|前処理がエラー終了しています。",
                                 "wendra04|9|前処理がエラー終了しています。"));
  EXPECT_EQ(Flag(), "wendra03,2024/03/05,9");
  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, kSubject);
  EXPECT_THAT(mails[0].envelopeTo, ElementsAre("admin1@example.jp"));
  EXPECT_THAT(mails[0].body, HasSubstr("wendra02はオラクルに対応しておりません。"));
}

TEST_P(WendraTest, TiedReadsNeverFreezeTheChain) {
  // Without a tie-break both rows would qualify and break the history's key every night.
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0", "10.0.0.9");
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0", "10.0.0.1");
  Read("LOG_BBS_GET", "u1", kYesterday, "080000", "2024", "7", "0", "10.0.0.5");
  RunChain();
  EXPECT_THAT(Table("LOG_BBS_BAT"), ElementsAre("u1 2024/7/0 20240304 090000 10.0.0.9"));
  EXPECT_THAT(Table("LOG_BBS_GET"), IsEmpty());
}

TEST_P(WendraTest, FailedMergeRollsBackItsDelete) {
  Read("LOG_BBS_BAT", "u1", "20240101", "090000", "2024", "7", "0");
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
  // The history refuses one of the merged reads.
  Read("LOG_BBS_GET", "u2", kYesterday, "090000", "BAD", "7", "0");
  RefuseBadInserts("LOG_BBS_BAT", "LOG_BBS_NENDO", true);
  RunChain();
  EXPECT_THAT(Table("LOG_BBS_BAT"), ElementsAre("u1 2024/7/0 20240101 090000 10.0.0.1"));
  EXPECT_EQ(Table("LOG_BBS_GET").size(), 2u);
  std::vector<std::string> log = Log();
  EXPECT_THAT(log, Contains("wendra02|9|ＤＢ更新（掲示板ログ累積テーブルへの追加）に失敗しました。"));
  EXPECT_EQ(Flag(), "wendra03,2024/03/05,9");
  EXPECT_EQ(smtp_.Mails().size(), 1u);
}

TEST_P(WendraTest, MissingBackupFolderAndMailSwitch) {
  battest::SetKey(keys_, "BACKUP_FILE_PATH", fam_->dir() + "/nowhere");
  battest::SetKey(keys_, "SENDMAIL_SERVICE", "01");
  RunChain();
  EXPECT_THAT(Log(), ElementsAre("wendra01|9|バックアップログフォルダが見つかりません。",
                                 "wendra02|9|前処理がエラー終了しています。",
                                 "wendra03|9|前処理がエラー終了しています。",
                                 "wendra04|9|前処理がエラー終了しています。"));
  // "01" is not "1": no list is read and nothing is mailed.
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
}

// The backup file appears under the day's name only whole: when it cannot be put in place no
// partial or temporary file is left and the chain stops; the next run writes it whole.
TEST_P(WendraTest, BackupFileAppearsOnlyWhole) {
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
  fs::create_directories(backupFile());
  RunAtExpecting(1, "wendra01", kNow);
  EXPECT_EQ(Flag(), "wendra01,2024/03/05,9");
  EXPECT_TRUE(fs::is_directory(backupFile()));
  EXPECT_EQ(std::distance(fs::directory_iterator(backupDir()), fs::directory_iterator()), 1);
  fs::remove(backupFile());
  Run("wendra01");
  EXPECT_EQ(battest::ReadTextLines(backupFile()).size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(backupDir()), fs::directory_iterator()), 1);
}

// Each way the backup cannot be made logs its own line, before the database is touched, and
// leaves no file of the day and no temporary behind.
TEST_P(WendraTest, BackupFailuresLogTheirLines) {
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
  // A folder of 4,080 bytes: its path leaves no room for the day's name (a path has at most
  // 4,095), though a short temporary name would still fit beside it.
  std::string deep = fam_->dir() + "/deep";
  while (deep.size() + 201 <= 4070) deep += "/" + std::string(200, 'd');
  deep += "/" + std::string(4080 - deep.size() - 1, 'e');
  struct Case {
    const char* name;
    std::string folder;
    std::function<void()> setUp;
    std::string line;
  } cases[] = {
      {"no folder", fam_->dir() + "/nowhere", [] {},
       "wendra01|9|バックアップログフォルダが見つかりません。"},
      {"the day's name is a folder", backupDir(),
       [&] { fs::create_directories(backupFile()); },
       "wendra01|9|バックアップログファイルが作成できません"},
      {"no room for the day's name", deep, [&] { fs::create_directories(deep); },
       "wendra01|9|バックアップログファイルが作成できません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fam_->logPath(kToday));
    c.setUp();
    battest::SetKey(keys_, "BACKUP_FILE_PATH", c.folder);
    RunAtExpecting(1, "wendra01", kNow);
    EXPECT_THAT(Log(), ElementsAre(c.line));
    EXPECT_EQ(Flag(), "wendra01,2024/03/05,9");
    if (fs::exists(c.folder)) {
      EXPECT_EQ(std::distance(fs::directory_iterator(c.folder), fs::directory_iterator()),
                c.folder == backupDir() ? 1 : 0);
    }
  }
}

TEST_P(WendraTest, MailerWithoutAdministratorsSendsNothing) {
  Exec(conn_, "DELETE FROM T_SECMEMBER");
  fam_->WriteFlag("wendra03,2024/03/05,9");
  RunAtExpecting(1, "wendra04", kNow);
  EXPECT_THAT(Log(), ElementsAre("wendra04|9|送信先のアドレスを取得できません。"));
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
}

// A second wendra01 of the day never leaves a smaller backup: after the chain deleted the
// reads, a rerun keeps the day's file as it was; a rerun before wendra03 does not write the
// same reads twice, and a read that came since is added.
TEST_P(WendraTest, SecondBackupOfTheDayKeepsTheFirst) {
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
  Read("LOG_BBS_GET", "u2", kYesterday, "100000", "2024", "7", "0");
  RunChain();
  const std::string first = battest::ReadBytes(backupFile());
  ASSERT_EQ(battest::ReadTextLines(backupFile()).size(), 3u);
  Run("wendra01");
  EXPECT_EQ(battest::ReadBytes(backupFile()), first);

  // A read equal to one backed up and deleted is a read of its own: it gets its own line,
  // once, however often wendra01 runs before wendra03 deletes it.
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
  Read("LOG_BBS_GET", "u3", kYesterday, "110000", "2024", "7", "0");
  Run("wendra01");
  Run("wendra01");
  std::vector<std::string> lines = battest::ReadTextLines(backupFile());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(battest::ReadBytes(backupFile()).substr(0, first.size()), first);
  const std::string u1 = "\"u1\",\"20240304\",\"090000\",\"2024\",\"7\",\"0\",\"10.0.0.1\"";
  const std::string u3 = "\"u3\",\"20240304\",\"110000\",\"2024\",\"7\",\"0\",\"10.0.0.1\"";
  std::vector<std::string> added(lines.begin() + 3, lines.end());
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{u1, u3}));
  RunChain();
  Run("wendra01");
  lines = battest::ReadTextLines(backupFile());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), u1), 3);
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_THAT(Table("LOG_BBS_GET"), IsEmpty());
}

// The day's backup name holding something other than a plain file: a link is never read
// through (what it points to stays out of the backup and unchanged), a named pipe is never
// waited on; the backup takes the name.
TEST_P(WendraTest, ALinkOrAPipeAtTheBackupsNameIsNotRead) {
  testsupport::TempDir elsewhere;
  const std::string secret = elsewhere.path() + "/secret.txt";
  ASSERT_TRUE(battest::WriteTextFile(secret, "SECRET-LINE\r\n"));
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a named pipe" : "a link");
    fs::remove(backupFile());
    if (pipe) {
      ASSERT_EQ(::mkfifo(backupFile().c_str(), 0600), 0);
    } else {
      fs::create_symlink(secret, backupFile());
    }
    Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
    Run("wendra01");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backupFile())));
    const auto lines = battest::ReadTextLines(backupFile());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("u1"));
    EXPECT_EQ(battest::ReadBytes(secret), "SECRET-LINE\r\n");
    Exec(conn_, "DELETE FROM LOG_BBS_GET");
  }
}

// A chain that stopped after wendra01 leaves its reads in the log and its backup's mark. The
// next night's backup holds only reads that backup does not (a new read equal to one of them
// included), wendra03 deletes them all, and every mark goes with them: across the two files
// each read has exactly one line.
TEST_P(WendraTest, ReadsLeftByAStoppedChainAreBackedUpOnce) {
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
  Read("LOG_BBS_GET", "u2", kYesterday, "100000", "2024", "7", "0");
  Run("wendra01");
  const std::string first = battest::ReadBytes(backupFile());
  ASSERT_EQ(battest::ReadTextLines(backupFile()).size(), 3u);

  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
  Read("LOG_BBS_GET", "u3", kToday, "110000", "2024", "7", "0");
  const std::string next = backupDir() + "/20240306_bbs_log.txt";
  for (const char* p : {"wendra01", "wendra02", "wendra03", "wendra04"})
    RunAt(p, "2024-03-06 02:00:00");
  EXPECT_EQ(Flag(), "wendra03,2024/03/06,0");
  EXPECT_EQ(battest::ReadBytes(backupFile()), first);
  EXPECT_THAT(Sorted(battest::ReadTextLines(next)),
              ElementsAre("\"u1\",\"20240304\",\"090000\",\"2024\",\"7\",\"0\",\"10.0.0.1\"",
                          "\"u3\",\"20240305\",\"110000\",\"2024\",\"7\",\"0\",\"10.0.0.1\""));
  EXPECT_THAT(Table("LOG_BBS_GET"), IsEmpty());
  EXPECT_THAT(Rows(conn_, "SELECT MARK_KEY FROM BATCH_MARK"), IsEmpty());
}

// The backup is the only copy of a read the history does not keep: a value that would not
// read back from it as itself (a character CP932 holds only approximately, a line break, a
// double quote, which would end the value's quoting: "," in it reads back as more fields) fails
// wendra01 with a line naming the column and the row, and the chain deletes nothing; a
// full-width tilde or hyphen-minus, which CP932 holds, is written as it is.
TEST_P(WendraTest, ValuesTheBackupCannotHoldStopTheChain) {
  const struct {
    const char* column;
    std::string user;
    std::string address;
  } cases[] = {
      {"LOG_BBS_ADDRESS", "u2", "emoji\xF0\x9F\x98\x80"},
      {"LOG_BBS_ADDRESS", "u2", "wave\xE3\x80\x9C" "dash"},
      {"LOG_BBS_ADDRESS", "u2", "minus\xE2\x88\x92" "sign"},
      {"LOG_BBS_ADDRESS", "u2", "two\r\nlines"},
      {"LOG_BBS_ADDRESS", "u2", "10.0.0.1\",\"10.0.0.2"},
      {"LOG_BBS_ADDRESS", "u2", "say \"hi\""},
      {"USER_ID", "u1\",\"20240304", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.address);
    Exec(conn_, "DELETE FROM LOG_BBS_GET");
    fs::remove(fam_->logPath(kToday));
    Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0");
    Read("LOG_BBS_GET", c.user, kYesterday, "090000", "2024", "7", "0", c.address);
    RunChain();
    const auto errors = Messages("9", kToday);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind("wendra01:バックアップファイルに書けない値です", 0), 0u) << errors[0];
    EXPECT_THAT(errors[0], HasSubstr(std::string("項目:") + c.column + " "));
    EXPECT_THAT(errors[0], HasSubstr(",\"090000\",\"2024\",\"7\",\"0\","));
    EXPECT_FALSE(fs::exists(backupFile()));
    EXPECT_EQ(Table("LOG_BBS_GET").size(), 2u);
    EXPECT_THAT(Table("LOG_BBS_BAT"), IsEmpty());
  }
  Exec(conn_, "DELETE FROM LOG_BBS_GET");
  Read("LOG_BBS_GET", "u2", kYesterday, "090000", "2024", "7", "0", "\xEF\xBD\x9E\xEF\xBC\x8D");
  RunChain();
  EXPECT_THAT(battest::ReadTextLines(backupFile()),
              ElementsAre("\"u2\",\"20240304\",\"090000\",\"2024\",\"7\",\"0\",\"\xEF\xBD\x9E\xEF\xBC\x8D\""));
  EXPECT_EQ(Flag(), "wendra03,2024/03/05,0");
}

// A NULL value is written as an empty field without quotes, apart from an empty text (an empty
// pair of quotes): the two reads stay two in the backup, and a read with a NULL address is
// deleted with the rest once the backup holds it.
TEST_P(WendraTest, NullAndEmptyValuesReadBackApart) {
  Read("LOG_BBS_GET", "u1", kYesterday, "090000", "2024", "7", "0", "");
  Exec(conn_,
       "INSERT INTO LOG_BBS_GET (USER_ID,LOG_BBS_YMD,LOG_BBS_HMS,LOG_BBS_NENDO,LOG_BBS_REC_NO,"
       "LOG_BBS_RESP_IDX,LOG_BBS_ADDRESS) VALUES ('u1',?,'090000','2024','7','1',NULL)",
       {std::string(kYesterday)});
  RunChain();
  EXPECT_THAT(Sorted(battest::ReadTextLines(backupFile())),
              ElementsAre("\"u1\",\"20240304\",\"090000\",\"2024\",\"7\",\"0\",\"\"",
                          "\"u1\",\"20240304\",\"090000\",\"2024\",\"7\",\"1\","));
  EXPECT_THAT(Table("LOG_BBS_GET"), IsEmpty());
  EXPECT_EQ(Flag(), "wendra03,2024/03/05,0");
}

// A read whose day is null, blank or not a date would never be of an earlier day; a read of an
// earlier day without a time or a full key cannot reach the history and used to be deleted
// all the same. wendra01 names it and fails, nothing is backed up, merged or deleted; one that
// comes after wendra01 is named by wendra03, which then deletes nothing.
TEST_P(WendraTest, ReadsThatCannotReachTheHistoryAreNamedAndKept) {
  struct Case {
    const char* name;
    odbc::Param ymd, hms, idx;
    const char* shown;  // the named columns after USER_ID
  };
  const Case cases[] = {
      {"null day", odbc::Param::Null(), odbc::Param("090000"), odbc::Param("0"),
       "LOG_BBS_YMD=NULL LOG_BBS_HMS='090000'"},
      {"blank day", odbc::Param(""), odbc::Param("090000"), odbc::Param("0"),
       "LOG_BBS_YMD='' LOG_BBS_HMS='090000'"},
      {"letters", odbc::Param("2024O304"), odbc::Param("090000"), odbc::Param("0"),
       "LOG_BBS_YMD='2024O304' LOG_BBS_HMS='090000'"},
      {"Feb 30", odbc::Param("20240230"), odbc::Param("090000"), odbc::Param("0"),
       "LOG_BBS_YMD='20240230' LOG_BBS_HMS='090000'"},
      {"null time", odbc::Param(kYesterday), odbc::Param::Null(), odbc::Param("0"),
       "LOG_BBS_YMD='20240304' LOG_BBS_HMS=NULL"},
      {"null key", odbc::Param(kYesterday), odbc::Param("090000"), odbc::Param::Null(),
       "LOG_BBS_YMD='20240304' LOG_BBS_HMS='090000'"},
  };
  for (const bool late : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (late ? ", after wendra01" : ""));
      for (const char* t : {"LOG_BBS_GET", "LOG_BBS_BAT", "BATCH_MARK"})
        Exec(conn_, std::string("DELETE FROM ") + t);
      fs::remove(backupFile());
      fs::remove(fam_->logPath(kToday));
      Read("LOG_BBS_GET", "u1", kYesterday, "080000", "2024", "7", "0");
      auto bad = [&] {
        Exec(conn_,
             "INSERT INTO LOG_BBS_GET (USER_ID,LOG_BBS_YMD,LOG_BBS_HMS,LOG_BBS_NENDO,"
             "LOG_BBS_REC_NO,LOG_BBS_RESP_IDX,LOG_BBS_ADDRESS) VALUES ('bad',?,?,'2024','8',?,'x')",
             {c.ymd, c.hms, c.idx});
      };
      if (late) {
        Run("wendra01");
        Run("wendra02");
      }
      bad();
      const std::string program = late ? "wendra03" : "wendra01";
      RunAtExpecting(1, program, kNow);
      EXPECT_EQ(Flag(), program + ",2024/03/05,9");
      EXPECT_THAT(Log(), Contains(program + "|9|掲示板ログ(LOG_BBS_GET)の累積できない行です(日付が日付"
                                  "でない、または時刻かキーが空です)。(USER_ID='bad' " +
                                  c.shown + " LOG_BBS_NENDO='2024' LOG_BBS_REC_NO='8' " +
                                  "LOG_BBS_RESP_IDX=" + (c.idx.kind() == odbc::Param::Kind::Null ? "NULL" : "'0'") + ")"));
      EXPECT_EQ(Table("LOG_BBS_GET").size(), 2u);
      EXPECT_EQ(fs::exists(backupFile()), late);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Db, WendraTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
