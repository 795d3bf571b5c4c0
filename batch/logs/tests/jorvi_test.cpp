// The login-log chain (jorvi01 to jorvi04) as real programs in a family folder, on SQLite and
// PostgreSQL, with a fixed clock.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
using ::testing::Not;
using testsupport::Exec;
using testsupport::Rows;

constexpr const char* kNow = "2024-03-05 01:00:00";
constexpr const char* kToday = "20240305";
constexpr const char* kDbUpdateFailed = "ＤＢの更新に失敗しました。";

class JorviTest : public battest::FamilyTest {
 protected:
  JorviTest() : FamilyTest("jorvi") {}
  void SetUp() override {
    FamilyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    battest::SetKey(keys_, "SENDMAIL_SERVICE", "0");
    battest::SetKey(keys_, "LIMITED_YEAR", "1");
    battest::SetKey(keys_, "BACKUP_FILE_PATH", backupDir());
    fs::create_directories(backupDir());
  }
  std::string backupDir() const { return fam_->dir() + "/backup"; }
  std::string backupFile(const std::string& ymd = kToday) const {
    return backupDir() + "/" + ymd + "_log_get.txt";
  }

  void Login(const std::string& table, const std::string& user, const std::string& ymd,
             const std::string& hms, const std::string& kbn = "1") {
    Exec(conn_,
         "INSERT INTO " + table +
             " (USER_ID,LOG_YMD,LOG_KBN,LOG_HMS,LOG_ADDRESS,LOG_USER_ID) VALUES (?,?,?,?,?,?)",
         {user, ymd, kbn, hms.empty() ? odbc::Param::Null() : odbc::Param(hms), "10.0.0.1",
          "会議室端末"});
  }
  // "user ymd hms kbn" of a table's rows, sorted.
  std::vector<std::string> Table(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : Rows(conn_, "SELECT USER_ID,LOG_YMD,LOG_HMS,LOG_KBN,LOG_ADDRESS,"
                                     "LOG_USER_ID FROM " + table +
                                     " ORDER BY LOG_YMD,LOG_HMS,USER_ID,LOG_KBN"))
      out.push_back(r[0] + " " + r[1] + " " + r[2] + " " + r[3]);
    return out;
  }
  void Run(const std::string& program, const std::string& at = kNow) { RunAt(program, at); }
  // A run that must end in failure (exit status 1).
  void RunFailing(const std::string& program, const std::string& at = kNow) {
    RunAtExpecting(1, program, at);
  }
  std::vector<std::string> Log(const std::string& ymd = kToday) { return LogOf(ymd); }
  void FailingInsertOf(bool on) { RefuseBadInserts("LOG_GET_BAT", "LOG_KBN", on); }
};

TEST_P(JorviTest, ChainMovesEarlierDaysAndKeepsToday) {
  Login("LOG_GET", "u1", "20240304", "235959");
  Login("LOG_GET", "u2", "20240304", "080000");
  Login("LOG_GET", "u1", "20240101", "120000");
  Login("LOG_GET", "u3", kToday, "000100");
  Login("LOG_GET_BAT", "old", "20230304", "100000");
  Login("LOG_GET_BAT", "kept", "20230305", "100000");

  Run("jorvi01");
  std::vector<std::string> lines = battest::ReadTextLines(backupFile());
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre("u1,20240101,1,120000,10.0.0.1,会議室端末",
                                 "u1,20240304,1,235959,10.0.0.1,会議室端末",
                                 "u2,20240304,1,080000,10.0.0.1,会議室端末"));
  EXPECT_THAT(battest::ReadBytes(backupFile()),
              HasSubstr(text::Utf8ToCp932(",会議室端末\r\n")));
  Run("jorvi02");
  // The rows moved; the file stays as the night's backup.
  EXPECT_EQ(battest::ReadTextLines(backupFile()).size(), 3u);
  EXPECT_EQ(Table("LOG_GET_BAT").size(), 5u);
  EXPECT_THAT(Table("LOG_GET"), ElementsAre("u3 20240305 000100 1"));
  Run("jorvi03");
  EXPECT_THAT(Table("LOG_GET"), ElementsAre("u3 20240305 000100 1"));
  Run("jorvi04");
  EXPECT_THAT(Table("LOG_GET_BAT"),
              ElementsAre("kept 20230305 100000 1", "u1 20240101 120000 1",
                          "u2 20240304 080000 1", "u1 20240304 235959 1"));
  EXPECT_THAT(Log(), ElementsAre("jorvi01|0|正常終了", "jorvi02|0|正常終了",
                                 "jorvi03|0|正常終了", "jorvi04|0|正常終了"));
  EXPECT_EQ(Flag(), "jorvi04,2024/03/05,0");
}

// An export of many chunks the program converts at once (over 1 MiB of lines): every line is
// its row's six values joined by "," in CP932 with CR LF, a null value empty and a character
// without a CP932 form one "?"; the move brings every row to the history exactly as it was.
TEST_P(JorviTest, LargeExportIsEachRowsLineAndImportsTheSameRows) {
  Exec(conn_,
       "INSERT INTO LOG_GET (USER_ID,LOG_YMD,LOG_KBN,LOG_HMS,LOG_ADDRESS,LOG_USER_ID) "
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 40000) "
       "SELECT 'u' || i, '20240304', '1', CASE WHEN i % 1000 = 7 THEN NULL ELSE '120000' END, "
       "'10.0.' || (i % 250) || '.1', '会議室端末' FROM n");
  Exec(conn_,
       "INSERT INTO LOG_GET (USER_ID,LOG_YMD,LOG_KBN,LOG_HMS,LOG_ADDRESS,LOG_USER_ID) "
       "VALUES (?,?,?,?,?,?)",
       {"絵文字\xF0\x9F\x98\x80", "20240304", "1", "235959", "", "ｶﾅ～"});
  // Values the import must carry as they are (quotes, a backslash, braces, the word NULL,
  // spaces, empty), and a line longer than the buffers rows are fetched into.
  std::string longAddress;
  for (int i = 0; i < 255; ++i) longAddress += "あ";
  Exec(conn_,
       "INSERT INTO LOG_GET (USER_ID,LOG_YMD,LOG_KBN,LOG_HMS,LOG_ADDRESS,LOG_USER_ID) "
       "VALUES (?,?,?,?,?,?),(?,?,?,?,?,?)",
       {"v\"q\\o{t}e", "20240304", "NULL", " 12 ", " sp ace ", "", "vlong", "20240304", "1",
        "120000", longAddress, "u"});
  Login("LOG_GET", "today", kToday, "000100");
  const std::string select =
      "SELECT USER_ID,LOG_YMD,LOG_KBN,LOG_HMS,LOG_ADDRESS,LOG_USER_ID FROM ";
  // A row as the file's line: the values joined by ",", in CP932, CR LF; a value holding a
  // double quote between double quotes, its double quotes doubled.
  auto lineOf = [](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      std::string v = row[i];
      if (v.find('"') != std::string::npos) {
        std::string q = "\"";
        for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        v = q + "\"";
      }
      line += (i ? "," : "") + v;
    }
    return text::Utf8ToCp932(line) + "\r\n";
  };
  std::vector<std::string> expected;
  for (const auto& r : Rows(conn_, select + "LOG_GET WHERE LOG_YMD < ?", {kToday}))
    expected.push_back(lineOf(r));
  ASSERT_EQ(expected.size(), 40003u);
  std::sort(expected.begin(), expected.end());
  EXPECT_THAT(expected, Contains("u0,20240304,1,120000,10.0.0.1," +
                                 text::Utf8ToCp932("会議室端末") + "\r\n"));

  Run("jorvi01");
  const std::string bytes = battest::ReadBytes(backupFile());
  ASSERT_GT(bytes.size(), 1u << 20);
  std::vector<std::string> lines;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "last line without CR LF";
    lines.push_back(bytes.substr(start, end + 2 - start));
    start = end + 2;
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, expected);
  EXPECT_THAT(bytes, HasSubstr(text::Utf8ToCp932("絵文字") + "?,20240304,1,235959,," +
                               text::Utf8ToCp932("ｶﾅ～") + "\r\n"));
  EXPECT_THAT(bytes, HasSubstr("\r\nu7,20240304,1,,10.0.7.1,"));
  EXPECT_THAT(bytes, HasSubstr("\r\n\"v\"\"q\\o{t}e\",20240304,NULL, 12 , sp ace ,\r\n"));
  EXPECT_THAT(bytes, HasSubstr("\r\nvlong,20240304,1,120000," + text::Utf8ToCp932(longAddress) +
                               ",u\r\n"));

  auto rowsOf = [&](const std::string& table, const std::string& where) {
    std::vector<std::vector<std::string>> rows = Rows(conn_, select + table + where, {kToday});
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const auto before = rowsOf("LOG_GET", " WHERE LOG_YMD < ?");
  Run("jorvi02");
  EXPECT_EQ(rowsOf("LOG_GET_BAT", " WHERE LOG_YMD < ?"), before);
  EXPECT_EQ(Table("LOG_GET").size(), 1u);
}

// Values a text file cannot carry: a "," inside a value, a character without a CP932 form,
// the CP932 look-alikes, a null. They reach the history unchanged (the backup file, a copy for
// people, shows them as it can).
TEST_P(JorviTest, ValuesArriveUnchanged) {
  const std::vector<std::vector<odbc::Param>> rows = {
      {"u1", "20240304", "1", "090000", "10.0.0.1, 10.0.0.2", "real"},
      {"emoji\xF0\x9F\x98\x80", "20240304", "1", "090000", "wave\xE3\x80\x9C" "dash",
       "minus\xE2\x88\x92sign"},
      {"u3", "20240304", "1", odbc::Param::Null(), odbc::Param::Null(), "u3"}};
  for (const auto& r : rows)
    Exec(conn_, "INSERT INTO LOG_GET VALUES (?,?,?,?,?,?)", {r[0], r[1], r[2], r[3], r[4], r[5]});
  const std::string select =
      "SELECT USER_ID,LOG_YMD,LOG_KBN,COALESCE(LOG_HMS,'(null)'),COALESCE(LOG_ADDRESS,'(null)'),"
      "LOG_USER_ID FROM ";
  auto before = Rows(conn_, select + "LOG_GET");
  std::sort(before.begin(), before.end());
  Run("jorvi01");
  Run("jorvi02");
  auto after = Rows(conn_, select + "LOG_GET_BAT");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  EXPECT_THAT(Table("LOG_GET"), IsEmpty());
}

// A value holding ",", a double quote or a line break is written between double quotes, its
// double quotes doubled: the line reads back as six fields, the fifth the value itself, and a
// second export and jorvi02 find it again instead of writing the row once more. A character
// CP932 cannot hold is written as another one, and a warning names the line; the rows still
// move unchanged.
TEST_P(JorviTest, BackupValuesReadBackAsThemselves) {
  struct Case {
    const char* name;
    std::string address;
    std::string field;  // the fifth field as the file holds it (UTF-8)
    bool lossy;
  };
  const Case cases[] = {
      {"comma", "10.0.0.1, 10.0.0.2", "\"10.0.0.1, 10.0.0.2\"", false},
      {"CR LF", "first\r\nsecond", "\"first\r\nsecond\"", false},
      {"quote", "say \"hi\"", "\"say \"\"hi\"\"\"", false},
      {"plain", "10.0.0.1", "10.0.0.1", false},
      {"emoji", "pc\xF0\x9F\x98\x80", "", true},
      {"wave dash", "wave\xE3\x80\x9C", "", true},
      {"minus", "minus\xE2\x88\x92", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(conn_, "DELETE FROM LOG_GET");
    Exec(conn_, "DELETE FROM LOG_GET_BAT");
    Exec(conn_, "DELETE FROM BATCH_MARK");
    fs::remove(backupFile());
    fs::remove(fam_->logPath(kToday));
    Exec(conn_, "INSERT INTO LOG_GET VALUES ('u1','20240304','1','100000',?,'端末')", {c.address});
    Run("jorvi01");
    Run("jorvi01");
    Run("jorvi02");
    const std::string text = text::Cp932ToUtf8(battest::ReadBytes(backupFile()));
    if (!c.lossy) {
      EXPECT_EQ(text, "u1,20240304,1,100000," + c.field + ",端末\r\n");
      EXPECT_THAT(Log(), Not(Contains(HasSubstr("|5|"))));
    } else {
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      EXPECT_THAT(Log(), Contains(HasSubstr("jorvi01|5|バックアップファイルにShift-JISで表せない文字を"
                                            "含む値があり、別の文字で書きました。行:u1,20240304")));
    }
    EXPECT_EQ(Flag(), "jorvi02,2024/03/05,0");
    const auto moved = Rows(conn_, "SELECT LOG_ADDRESS FROM LOG_GET_BAT");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0][0], c.address);
  }
}

TEST_P(JorviTest, EmptyExportImportsNothing) {
  Login("LOG_GET", "u3", kToday, "000100");
  Run("jorvi01");
  EXPECT_EQ(battest::ReadBytes(backupFile()), "");
  EXPECT_TRUE(fs::exists(backupFile()));
  Run("jorvi02");
  EXPECT_THAT(Table("LOG_GET_BAT"), IsEmpty());
  EXPECT_EQ(Flag(), "jorvi02,2024/03/05,0");
}

TEST_P(JorviTest, FailedImportCommitsNothingAndRetryHasNoDuplicates) {
  // 1,100 rows, the 701st refused by the history.
  for (int i = 0; i < 1100; ++i)
    Login("LOG_GET", "u" + std::to_string(i), "20240304", "100000", i == 700 ? "BAD" : "1");
  FailingInsertOf(true);
  // A small commit count: the move still commits nothing before the failing row.
  battest::SetKey(keys_, "COMMIT_TIMING_COUNT", "0");
  Run("jorvi01");
  RunFailing("jorvi02");
  EXPECT_THAT(Table("LOG_GET_BAT"), IsEmpty());
  EXPECT_TRUE(fs::exists(backupFile()));
  EXPECT_EQ(Flag(), "jorvi02,2024/03/05,-1");
  std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 2], std::string("jorvi02|9|") + kDbUpdateFailed);
  // jorvi03 does not run: LOG_GET keeps every row for the retry.
  RunFailing("jorvi03");
  EXPECT_EQ(Table("LOG_GET").size(), 1100u);

  FailingInsertOf(false);
  Run("jorvi01", "2024-03-05 09:00:00");
  Run("jorvi02", "2024-03-05 09:00:01");
  Run("jorvi03", "2024-03-05 09:00:02");
  EXPECT_EQ(Table("LOG_GET_BAT").size(), 1100u);
  EXPECT_THAT(Table("LOG_GET"), IsEmpty());
  EXPECT_EQ(battest::ReadTextLines(backupFile()).size(), 1100u);
}

// jorvi03 that does not finish after jorvi02 committed (the database locked, the program
// killed, midnight passed): the next night's chain finds no row of the moved ones, so none
// reaches the history twice, every program exiting 0.
TEST_P(JorviTest, MovedRowsAreNotMovedAgainAfterAStoppedChain) {
  Login("LOG_GET", "u1", "20240304", "100000");
  Login("LOG_GET", "u2", "20240304", "110000");
  Run("jorvi01");
  Run("jorvi02");
  fam_->WriteFlag("jorvi03,2024/03/05,-1");  // as jorvi03 leaves it when it stops part way
  Login("LOG_GET", "u3", kToday, "120000");
  for (const char* p : {"jorvi01", "jorvi02", "jorvi03", "jorvi04"}) Run(p, "2024-03-06 01:00:00");
  EXPECT_THAT(Table("LOG_GET_BAT"), ElementsAre("u1 20240304 100000 1", "u2 20240304 110000 1",
                                                "u3 20240305 120000 1"));
  EXPECT_THAT(Table("LOG_GET"), IsEmpty());
}

// The day's backup holds every row moved that day, as many times as it was moved: a row equal
// to one already moved gets its own line, while a row exported again by a rerun before the
// move does not.
TEST_P(JorviTest, BackupHoldsEachMovedRowOnce) {
  Login("LOG_GET", "u1", "20240304", "100000");
  for (const char* p : {"jorvi01", "jorvi02", "jorvi03", "jorvi04"}) Run(p);
  ASSERT_EQ(battest::ReadTextLines(backupFile()).size(), 1u);
  Login("LOG_GET", "u1", "20240304", "100000");
  Run("jorvi01");
  Run("jorvi01");
  EXPECT_EQ(battest::ReadTextLines(backupFile()).size(), 2u);
  for (const char* p : {"jorvi01", "jorvi02", "jorvi03", "jorvi04"}) Run(p);
  Run("jorvi01");
  const auto lines = battest::ReadTextLines(backupFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(Table("LOG_GET_BAT").size(), 2u);
  EXPECT_THAT(Table("LOG_GET"), IsEmpty());
}

// A link at the day's backup name is never read through: what it points to (any file of the
// machine) stays out of the backup and unchanged, and the backup takes the name.
TEST_P(JorviTest, ALinkAtTheBackupsNameIsNotReadThrough) {
  testsupport::TempDir elsewhere;
  const std::string secret = elsewhere.path() + "/secret.txt";
  ASSERT_TRUE(battest::WriteTextFile(secret, "SECRET-LINE\r\n"));
  fs::create_symlink(secret, backupFile());
  Login("LOG_GET", "u1", "20240304", "100000");
  Run("jorvi01");
  EXPECT_FALSE(fs::is_symlink(backupFile()));
  const auto lines = battest::ReadTextLines(backupFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("u1"));
  EXPECT_EQ(battest::ReadBytes(secret), "SECRET-LINE\r\n");
}

// A chain that stopped after jorvi01 leaves its rows in LOG_GET and its backup's mark. The next
// night's backup holds only rows that backup does not (a new row equal to one of them
// included), jorvi02 moves them all, and every mark goes with them: across the two files each
// row has exactly one line.
TEST_P(JorviTest, RowsLeftByAStoppedChainAreBackedUpOnce) {
  Login("LOG_GET", "u1", "20240304", "100000");
  Login("LOG_GET", "u1", "20240304", "100000");
  Login("LOG_GET", "u2", "20240304", "110000");
  Run("jorvi01");
  const std::string first = battest::ReadBytes(backupFile());
  ASSERT_EQ(battest::ReadTextLines(backupFile()).size(), 3u);

  Login("LOG_GET", "u1", "20240304", "100000");
  Login("LOG_GET", "u3", kToday, "120000");
  for (const char* p : {"jorvi01", "jorvi02", "jorvi03", "jorvi04"}) Run(p, "2024-03-06 01:00:00");
  EXPECT_EQ(Flag(), "jorvi04,2024/03/06,0");
  EXPECT_EQ(battest::ReadBytes(backupFile()), first);
  std::vector<std::string> next = battest::ReadTextLines(backupFile("20240306"));
  std::sort(next.begin(), next.end());
  EXPECT_THAT(next, ElementsAre("u1,20240304,1,100000,10.0.0.1,会議室端末",
                                "u3,20240305,1,120000,10.0.0.1,会議室端末"));
  EXPECT_EQ(Table("LOG_GET_BAT").size(), 5u);
  EXPECT_THAT(Table("LOG_GET"), IsEmpty());
  EXPECT_THAT(Rows(conn_, "SELECT MARK_KEY FROM BATCH_MARK"), IsEmpty());
}

// The backup file appears under the day's name only whole: when it cannot be put in place (the
// name is taken by a folder here, as a full disk would stop the write), no partial or
// temporary file is left, the run fails and nothing is imported; the next run writes it whole.
TEST_P(JorviTest, BackupFileAppearsOnlyWhole) {
  Login("LOG_GET", "u1", "20240304", "100000");
  Login("LOG_GET", "u2", "20240304", "110000");
  fs::create_directories(backupFile());
  RunFailing("jorvi01");
  EXPECT_EQ(Flag(), "jorvi01,2024/03/05,-1");
  EXPECT_TRUE(fs::is_directory(backupFile()));
  EXPECT_EQ(std::distance(fs::directory_iterator(backupDir()), fs::directory_iterator()), 1);
  RunFailing("jorvi02");
  EXPECT_THAT(Table("LOG_GET_BAT"), IsEmpty());

  fs::remove(backupFile());
  Run("jorvi01");
  EXPECT_EQ(battest::ReadTextLines(backupFile()).size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(backupDir()), fs::directory_iterator()), 1);
}

// Limits the size of the files this process and the programs it starts may write (as a full
// disk would stop a write: the write fails with EFBIG instead of a signal ending the program),
// for one scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldSignal_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldSignal_);
  }

 private:
  rlimit saved_{};
  sighandler_t oldSignal_;
};

// The export is written as its rows arrive; a write that fails part way (the file system
// refuses more bytes) leaves the day's earlier backup file whole and no temporary beside it.
TEST_P(JorviTest, WriteFailingMidExportKeepsTheEarlierFile) {
  Exec(conn_,
       "INSERT INTO LOG_GET (USER_ID,LOG_YMD,LOG_KBN,LOG_HMS,LOG_ADDRESS,LOG_USER_ID) "
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 60000) "
       "SELECT 'u' || i, '20240304', '1', '120000', '10.0.' || (i % 250) || '.1', 'x' FROM n");
  const std::string earlier = "u1,20240303,1,100000,10.0.0.1,x\r\n";
  ASSERT_TRUE(battest::WriteTextFile(backupFile(), earlier));
  const std::string earlierBytes = battest::ReadBytes(backupFile());
  {
    // Converted chunks of lines are written before the limit is met.
    FileSizeLimit limit(1536 * 1024);
    RunFailing("jorvi01");
  }
  EXPECT_EQ(battest::ReadBytes(backupFile()), earlierBytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(backupDir()), fs::directory_iterator()), 1);
  EXPECT_EQ(Flag(), "jorvi01,2024/03/05,-1");
  // The write's error, then the export's failure.
  const std::vector<std::string> log = Log();
  const auto fetchFailed = std::find(log.begin(), log.end(),
                                     "jorvi01|9|ＤＢからデータの取得に失敗しました。");
  ASSERT_NE(fetchFailed, log.end());
  ASSERT_NE(fetchFailed, log.begin());
  EXPECT_THAT(*(fetchFailed - 1), testing::StartsWith("jorvi01|9|"));

  // The day's earlier file stays in the new one.
  Run("jorvi01", "2024-03-05 09:00:00");
  EXPECT_EQ(battest::ReadTextLines(backupFile()).size(), 60001u);
  EXPECT_EQ(std::distance(fs::directory_iterator(backupDir()), fs::directory_iterator()), 1);
}

// Sets environment variables of this process (and so of the programs it starts) for one scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = getenv(name.c_str());
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A backup folder that cannot be synced, as on a failing disk: jorvi01 reports its file as not
// written, and the chain stops there.
TEST_P(JorviTest, FolderSyncFailingStopsTheExport) {
  Login("LOG_GET", "u1", "20240304", "100000");
  Login("LOG_GET", "u2", "20240304", "110000");
  fam_->WriteConfig(keys_);
  {
    // The fake clock comes with the environment here, ahead of the fault library.
    ScopedEnv env({{"LD_PRELOAD", std::string(ORGTEST_LIBFAKETIME) + ":" + ORGTEST_SYNC_FAULT},
                   {"FAKETIME", kNow},
                   {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                   {"NO_FAKE_STAT", "1"},
                   {"ORGTEST_FAIL_SYNC_FOLDER", backupDir()}});
    auto r = fam_->Run("jorvi01");
    EXPECT_EQ(r.exitCode, 1) << r.output;
  }
  EXPECT_EQ(Flag(), "jorvi01,2024/03/05,-1");
  EXPECT_THAT(Log(), Contains("jorvi01|9|エラー番号 57 デバイス I/O エラーです。(" + backupFile() + ")"));
  RunFailing("jorvi02");
  EXPECT_THAT(Table("LOG_GET_BAT"), IsEmpty());
  EXPECT_EQ(Table("LOG_GET").size(), 2u);
}

TEST_P(JorviTest, ChainCrossingMidnightStopsAtTheCheck) {
  Login("LOG_GET", "u1", "20240304", "100000");
  Run("jorvi01", "2024-03-04 23:59:59");
  RunFailing("jorvi02", "2024-03-05 00:00:30");
  EXPECT_THAT(Table("LOG_GET_BAT"), IsEmpty());
  // The line says why: the predecessor's line is of the day before, not a failure of it.
  EXPECT_THAT(Log("20240305"),
              ElementsAre("jorvi02|9|前処理(jorvi01)の終了記録が処理日(2024/03/05)のものでは"
                          "ありません(2024/03/04)。日付をまたいだか、前処理が処理日に実行されて"
                          "いません。",
                          "jorvi02|9|エラーが発生しました。処理を終了します。"));
  RunFailing("jorvi03", "2024-03-05 00:00:40");
  EXPECT_EQ(Table("LOG_GET").size(), 1u);
}

TEST_P(JorviTest, PurgeAroundLeapDayAndRefusedYearCounts) {
  struct Case {
    std::string limitedYear;
    std::vector<std::string> left;  // user ids left in LOG_GET_BAT, by date
    bool ok;
  };
  const Case cases[] = {
      {"1", {"nullhms", "mar1", "today"}, true},
      {" 1 ", {"nullhms", "mar1", "today"}, true},
      {"0", {"nullhms", "today"}, true},
      {"-1", {"nullhms", "late", "midnight", "mar1", "today"}, false},
      {"abc", {"nullhms", "late", "midnight", "mar1", "today"}, false},
      {"1.5", {"nullhms", "late", "midnight", "mar1", "today"}, false},
      {"3000", {"nullhms", "late", "midnight", "mar1", "today"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("LIMITED_YEAR " + c.limitedYear);
    Exec(conn_, "DELETE FROM LOG_GET_BAT");
    fs::remove(fam_->logPath("20240229"));
    Login("LOG_GET_BAT", "midnight", "20230228", "000000");
    Login("LOG_GET_BAT", "late", "20230228", "235959");
    Login("LOG_GET_BAT", "nullhms", "20230227", "");
    Login("LOG_GET_BAT", "mar1", "20230301", "000000");
    Login("LOG_GET_BAT", "today", "20240229", "000000");
    fam_->WriteFlag("jorvi03,2024/02/29,0");
    battest::SetKey(keys_, "LIMITED_YEAR", c.limitedYear);
    RunAtExpecting(c.ok ? 0 : 1, "jorvi04", "2024-02-29 03:00:00");
    std::vector<std::string> left;
    for (const auto& r : Rows(conn_, "SELECT USER_ID FROM LOG_GET_BAT ORDER BY LOG_YMD,USER_ID"))
      left.push_back(r[0]);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(Flag(), std::string("jorvi04,2024/02/29,") + (c.ok ? "0" : "-1"));
    if (!c.ok) {
      EXPECT_THAT(Log("20240229"),
                  ::testing::Contains(HasSubstr("『LIMITED_YEAR』の値(" + c.limitedYear)));
    }
  }
}

// A row whose day is blank, null or not a date of the calendar cannot be proven old: the purge
// keeps it and names it, deletes the rows that are proven old all the same, and fails, also on
// the night the history's rows were moved in.
TEST_P(JorviTest, PurgeKeepsAndNamesRowsWithoutADate) {
  Login("LOG_GET", "old", "20220101", "100000");
  Login("LOG_GET", "recent", "20240304", "100000");
  Login("LOG_GET_BAT", "blank", "", "100000");
  Login("LOG_GET_BAT", "short", "2023031", "100000");
  Login("LOG_GET_BAT", "feb30", "20230230", "100000");
  Login("LOG_GET_BAT", "letters", "2023O101", "100000");
  Exec(conn_,
       "INSERT INTO LOG_GET_BAT (USER_ID,LOG_YMD,LOG_KBN,LOG_HMS) VALUES ('nullday',NULL,'1','100000')");
  Run("jorvi01");
  Run("jorvi02");
  Run("jorvi03");
  RunFailing("jorvi04");
  std::vector<std::string> left;
  for (const auto& r : Rows(conn_, "SELECT USER_ID FROM LOG_GET_BAT")) left.push_back(r[0]);
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("blank", "feb30", "letters", "nullday", "recent", "short"));
  EXPECT_EQ(Flag(), "jorvi04,2024/03/05,-1");
  const std::vector<std::string> log = Log();
  for (const std::string user : {"blank", "feb30", "letters", "nullday", "short"})
    EXPECT_THAT(log, Contains(HasSubstr("(USER_ID='" + user + "' LOG_YMD="))) << user;
  EXPECT_THAT(log, Contains(HasSubstr("LOG_YMD=NULL")));
  EXPECT_THAT(log, Contains("jorvi04|9|ログイン日付(LOG_YMD)が空または日付でない行が5行あります。"
                            "削除せずに残しました。"));
}

// A login row whose day is null, blank or not a date is never of an earlier day, so no night
// would move it, and it stayed without a word. jorvi01 names it and fails, nothing is exported
// or moved; one that comes after jorvi01 is named by jorvi02, which then moves nothing.
TEST_P(JorviTest, RowsWithoutADayAreNamedAndKept) {
  struct Case {
    const char* name;
    odbc::Param ymd;
    const char* shown;
  };
  const Case cases[] = {
      {"null", odbc::Param::Null(), "LOG_YMD=NULL"},
      {"blank", odbc::Param(""), "LOG_YMD=''"},
      {"letters", odbc::Param("2024O304"), "LOG_YMD='2024O304'"},
      {"Feb 30", odbc::Param("20240230"), "LOG_YMD='20240230'"},
  };
  for (const bool late : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (late ? ", after jorvi01" : ""));
      for (const char* t : {"LOG_GET", "LOG_GET_BAT", "BATCH_MARK"})
        Exec(conn_, std::string("DELETE FROM ") + t);
      fs::remove(backupFile());
      fs::remove(fam_->logPath(kToday));
      Login("LOG_GET", "u1", "20240304", "100000");
      if (late) Run("jorvi01");
      Exec(conn_, "INSERT INTO LOG_GET (USER_ID,LOG_YMD,LOG_KBN,LOG_HMS) VALUES ('bad',?,'1','090000')",
           {c.ymd});
      const std::string program = late ? "jorvi02" : "jorvi01";
      RunFailing(program);
      EXPECT_EQ(Flag(), program + ",2024/03/05,-1");
      EXPECT_THAT(Log(), Contains(program + "|9|ログイン日付(LOG_YMD)が日付ではないため移せない行です。"
                                  "(USER_ID='bad' " + c.shown + " LOG_KBN='1' LOG_HMS='090000')"));
      EXPECT_THAT(Log(), Contains(program + "|9|ログインログ(LOG_GET)にログイン日付(LOG_YMD)が空または"
                                  "日付でない行が1行あります。何も移さずに終了しました。"));
      EXPECT_EQ(Table("LOG_GET").size(), 2u);
      EXPECT_THAT(Table("LOG_GET_BAT"), IsEmpty());
      EXPECT_EQ(fs::exists(backupFile()), late);
    }
  }
}

// On PostgreSQL jorvi02 locks LOG_GET against writers before it moves the rows. Behind a
// session that keeps a write open it waited for ever; it now waits up to a limit (here the
// session's own, given through the client's options) and fails saying why, moving nothing.
TEST_P(JorviTest, MoveWaitsForTheTableLockUpToALimit) {
  if (db_.kind != testsupport::DbKind::Postgres) GTEST_SKIP() << "a table lock of PostgreSQL";
  Login("LOG_GET", "u1", "20240304", "100000");
  Run("jorvi01");
  odbc::Connection writer = db_.Connect();
  odbc::Error err;
  ASSERT_TRUE(writer.BeginTrans(err)) << err.message;
  Exec(writer, "INSERT INTO LOG_GET (USER_ID,LOG_YMD,LOG_KBN,LOG_HMS) VALUES ('w','20240305','1','000000')");
  const auto r = fam_->Run("jorvi02", kNow, "", {"PGOPTIONS=-c lock_timeout=300ms"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  ASSERT_TRUE(writer.RollbackTrans(err)) << err.message;
  EXPECT_EQ(Flag(), "jorvi02,2024/03/05,-1");
  EXPECT_THAT(Log(), Contains(HasSubstr("jorvi02|9|表(LOG_GET)のロックが待ち時間の上限までに取れません"
                                        "でした。他の接続がこの表への書き込みを終えていません。")));
  EXPECT_EQ(Table("LOG_GET").size(), 1u);
  EXPECT_THAT(Table("LOG_GET_BAT"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Db, JorviTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
