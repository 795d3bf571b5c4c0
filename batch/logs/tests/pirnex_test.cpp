// pirnex00 as a real program in a family folder: fixture folders whose files carry dated names
// and change dates, on both databases (the administrators' list), with an SMTP server.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gmock/gmock.h>

#include "batch/framework/testing/family_test.h"
#include "batch/framework/testing/harness.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Each run gets this as its clock, so day limits work out the same whenever the tests run: 7 days
// reach back to 2024-03-03 and 1 day to 2024-03-09. kToday and the "2024/03/10" in the flag lines
// are the same day and must change with it.
constexpr const char* kNow = "2024-03-10 10:00:00";
constexpr const char* kToday = "20240310";
constexpr const char* kSubject = "ログ削除バッチエラーログ送付";

// Local time "YYYY-MM-DD hh:mm:ss" as a time_t.
std::time_t LocalTime(const std::string& t) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so "2024-03" becomes 124 and 2.
  tm.tm_year = std::stoi(t.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(t.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(t.substr(8, 2));
  tm.tm_hour = std::stoi(t.substr(11, 2));
  tm.tm_min = std::stoi(t.substr(14, 2));
  tm.tm_sec = std::stoi(t.substr(17, 2));
  // A negative value lets mktime work out whether daylight saving time applies on that date; 0
  // would shift summer times by an hour in zones that have it.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class PirnexTest : public battest::FamilyTest {
 protected:
  PirnexTest() : FamilyTest("pirnex") {}
  void SetUp() override {
    FamilyTest::SetUp();
    // A skipped or failed base SetUp returns here normally, and the lines below need the
    // connection and keys it prepares.
    if (IsSkipped() || HasFatalFailure()) return;
    battest::RemoveKey(keys_, "COMMIT_TIMING_COUNT");
    battest::AddAdmin(conn_, "admin1", "20200101", "99999999");
  }

  // Targets as (folder, pattern, days); folder "" is a fresh subfolder "tNN".
  void Targets(const std::vector<std::vector<std::string>>& targets) {
    // The count always equals the rows given. A test that wants them to disagree sets CLEAN_COUNT
    // again after this call.
    battest::SetKey(keys_, "CLEAN_COUNT", std::to_string(targets.size()));
    for (size_t i = 0; i < targets.size(); ++i) {
      // Target numbers start at 01, so the first row sets CLEAN_PATH01, CLEAN_VAGUE_NAME01 and
      // CLEAN_PASSAGE_DATE01. The buffer holds the 20 digits of the largest 64-bit size_t and the
      // final null.
      char nn[24];
      std::snprintf(nn, sizeof nn, "%02zu", i + 1);
      battest::SetKey(keys_, std::string("CLEAN_PATH") + nn, targets[i][0]);
      battest::SetKey(keys_, std::string("CLEAN_VAGUE_NAME") + nn, targets[i][1]);
      battest::SetKey(keys_, std::string("CLEAN_PASSAGE_DATE") + nn, targets[i][2]);
    }
  }
  std::string Folder(const std::string& name) {
    std::string p = fam_->dir() + "/" + name;
    fs::create_directories(p);
    return p;
  }
  // A file, optionally with its change time (local "YYYY-MM-DD hh:mm:ss").
  void File(const std::string& path, const std::string& mtime = "") {
    // The temporary stream closes at the end of this statement, so its write cannot touch the
    // change time set below. Without mtime the file keeps the real clock's time, which has nothing
    // to do with kNow.
    std::ofstream(path) << "x";
    if (!mtime.empty()) {
      struct timeval tv[2] = {{LocalTime(mtime), 0}, {LocalTime(mtime), 0}};
      ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
    }
  }
  // Lists links and subfolders too, but not what is inside them. The order is unspecified, so a
  // check of several names has to ignore it.
  std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    return out;
  }
  // The exit status is 0 exactly when the run left its flag line with 0 (else 1), unless the
  // test names it.
  void Run(int exitCode = -1) {
    // Written anew before each run, so key changes made since the last run take effect.
    fam_->WriteConfig(keys_);
    auto r = fam_->Run("pirnex00", kNow);
    EXPECT_EQ(r.exitCode, exitCode >= 0 ? exitCode : Flag() == "pirnex00,2024/03/10,0" ? 0 : 1)
        << r.output;
  }
  std::vector<std::string> Log() { return LogOf(kToday); }
};

// Five targets in one run, each for one rule of the name patterns. A file goes when the date in
// its name is at least the given number of days before today: with 7 days 20240303 goes and
// 20240304 stays.
TEST_P(PirnexTest, NamePatternsDeleteOnlyOldMatchingRegularFiles) {
  const std::string a = Folder("a"), b = Folder("b"), c = Folder("c"), d = Folder("d"),
                    e = Folder("e"), elsewhere = Folder("elsewhere");
  // Only the first name may go. The others are too recent, differ in case, have a tail after the
  // pattern, or lack eight digits where the date stands; a lenient number parser would take the
  // blank and the minus sign.
  for (const char* n : {"access_20240303.log", "access_20240304.log", "access_20240310.log",
                        "Access_20240101.log", "access_20240101.log.bak", "access_2024AB01.log",
                        "access_ 2024010.log", "access_-2024010.log"})
    File(a + "/" + n);
  // A link named like an old file and a folder named like one are never deleted, nor is the
  // file the link points to.
  File(elsewhere + "/target.log");
  fs::create_symlink(elsewhere + "/target.log", a + "/access_20240101.log");
  fs::create_directory(a + "/access_20240102.log");
  File(b + "/240303.txt");
  // Stays, so the two-digit year 99 does not count as 1999.
  File(b + "/991231.txt");
  File(c + "/20240309_bbs_log.txt");
  File(c + "/20240310_bbs_log.txt");
  // Its pattern holds no date, so the exact name alone decides, although the file was made just
  // now; old.dat1 shows that a longer name does not match.
  File(d + "/old.dat");
  File(d + "/old.dat1");
  // Lower-case "filedate" is a plain file name, not the FILEDATE mode: by its change time, one
  // hour before kNow, this file would be kept.
  File(e + "/filedate", "2024-03-10 09:00:00");
  Targets({{a, "access_yyyymmdd.log", "7"},
           {b, "yymmdd.txt", "7"},
           {c, "YYYYMMDD_bbs_log.txt", "1"},
           {d, "old.dat", "1"},
           {e, "filedate", "3"}});
  Run();
  EXPECT_THAT(Names(a), UnorderedElementsAre("access_20240304.log", "access_20240310.log",
                                             "Access_20240101.log", "access_20240101.log.bak",
                                             "access_2024AB01.log", "access_ 2024010.log",
                                             "access_-2024010.log", "access_20240101.log",
                                             "access_20240102.log"));
  EXPECT_TRUE(fs::exists(elsewhere + "/target.log"));
  EXPECT_THAT(Names(b), ElementsAre("991231.txt"));
  EXPECT_THAT(Names(c), ElementsAre("20240310_bbs_log.txt"));
  EXPECT_THAT(Names(d), ElementsAre("old.dat1"));
  EXPECT_THAT(Names(e), IsEmpty());
  EXPECT_THAT(Log(), ElementsAre(a + "|0|正常終了：", b + "|0|正常終了：", c + "|0|正常終了：",
                                 d + "|0|正常終了：", e + "|0|正常終了：", "pirnex00|0|正常終了"));
  ASSERT_TRUE(fam_->Flag().has_value());
  EXPECT_EQ(fam_->Flag()->raw, "pirnex00,2024/03/10,0");
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
}

TEST_P(PirnexTest, FileDateModeComparesDays) {
  const std::string a = Folder("a");
  // Only 6 days and 10 hours before kNow, yet deleted with a limit of 7: calendar days are
  // compared, not elapsed time. One second later, at midnight of the 4th, a file is kept.
  File(a + "/old", "2024-03-03 23:59:59");
  File(a + "/kept", "2024-03-04 00:00:00");
  File(a + "/today", "2024-03-10 09:59:00");
  fs::create_symlink(a + "/kept", a + "/link");
  struct timeval tv[2] = {{LocalTime("2020-01-01 00:00:00"), 0}, {LocalTime("2020-01-01 00:00:00"), 0}};
  // lutimes sets the link's own times; utimes would follow the link and age "kept" instead. The
  // link stays although its own date is old enough.
  ASSERT_EQ(::lutimes((a + "/link").c_str(), tv), 0);
  Targets({{a, "FILEDATE", "7"}});
  Run();
  EXPECT_THAT(Names(a), UnorderedElementsAre("kept", "today", "link"));
  EXPECT_THAT(Log(), ElementsAre(a + "|0|正常終了：", "pirnex00|0|正常終了"));
}

TEST_P(PirnexTest, TargetErrorsAreLoggedPerFolderAndMailed) {
  const std::string ro = Folder("ro"), empty = Folder("empty"), days = Folder("days");
  File(ro + "/x_20240101.log");
  File(ro + "/x_20240102.log");
  File(ro + "/x_20240103.log");
  File(days + "/d_20240101.log");
  // POSIX asks for write permission on the folder, not the file, to remove a file, so the refusal
  // expected below rests on the program heeding the file's own mode.
  ASSERT_EQ(::chmod((ro + "/x_20240102.log").c_str(), 0444), 0);
  const std::string missing = fam_->dir() + "/missing";
  // The first target has two errors, a missing folder and a bad day count; only the folder is
  // logged, so it is checked first. An error ends its own target and the next ones still run.
  Targets({{missing, "x_yyyymmdd.log", "abc"},
           {days, "d_yyyymmdd.log", "abc"},
           {days, "d_yyyymmdd.log", "0"},
           {empty, "x_yyyymmdd.log", "7"},
           {ro, "x_yyyymmdd.log", "7"},
           {days, "FILEDATE", "-1"}});
  Run();
  // The read-only file stops its folder: it stays, and so may files collected after it.
  EXPECT_TRUE(fs::exists(ro + "/x_20240102.log"));
  EXPECT_TRUE(fs::exists(days + "/d_20240101.log"));
  // With a level 9 line in the run, the closing "pirnex00|0" line is absent.
  EXPECT_THAT(Log(),
              ElementsAre(missing + "|9|エラー：対象フォルダが存在しません",
                          days + "|9|エラー：CLEAN_PASSAGE_DATEエラー（数値以外）",
                          days + "|9|エラー：CLEAN_PASSAGE_DATEエラー（１未満）",
                          empty + "|5|警告：削除対象ファイルがありません",
                          ro + "|9|エラー：削除できません(" + ro + "/x_20240102.log)",
                          days + "|9|エラー：CLEAN_PASSAGE_DATEエラー（１未満）"));
  EXPECT_EQ(fam_->Flag()->raw, "pirnex00,2024/03/10,9");
  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, kSubject);
  EXPECT_THAT(mails[0].envelopeTo, ElementsAre("admin1@example.jp"));
  // The body's lines are cut at 80 characters, where depends on the length of the folder paths.
  std::string body;
  // Joining the cut lines lets a phrase be found wherever the cut fell. It also gives the negative
  // check below its force, as a warning split over two lines would slip past it.
  for (char c : mails[0].body)
    if (c != '\r' && c != '\n') body += c;
  EXPECT_THAT(body, HasSubstr("エラー：対象フォルダ"));
  EXPECT_THAT(body, HasSubstr("削除できません("));
  // Level 5 warnings are logged but not mailed.
  EXPECT_THAT(body, ::testing::Not(HasSubstr("削除対象ファイルがありません")));
}

TEST_P(PirnexTest, WarningOnlyRunEndsNormally) {
  // A day count beyond every calendar keeps everything.
  const std::string kept = Folder("kept");
  File(kept + "/x_19990101.log", "1999-01-01 00:00:00");
  // 1e400 is above the largest double, about 1.8e308. It is still accepted as a number, no file is
  // that old, and the folder gets the same warning as the empty one.
  Targets({{Folder("empty"), "FILEDATE", "7"}, {kept, "x_yyyymmdd.log", "1e400"}});
  battest::SetKey(keys_, "SENDMAIL_SERVICE", "0");
  Run();
  EXPECT_TRUE(fs::exists(kept + "/x_19990101.log"));
  EXPECT_THAT(Log(), ElementsAre(fam_->dir() + "/empty|5|警告：削除対象ファイルがありません",
                                 kept + "|5|警告：削除対象ファイルがありません",
                                 "pirnex00|0|正常終了"));
  // Warnings alone leave the flag at 0.
  EXPECT_EQ(fam_->Flag()->raw, "pirnex00,2024/03/10,0");
}

TEST_P(PirnexTest, MissingTargetKeyCleansNothingAndSendsNoEmptyMail) {
  const std::string a = Folder("a");
  File(a + "/x_20200101.log");
  Targets({{a, "x_yyyymmdd.log", "1"}, {a, "x_yyyymmdd.log", "1"}});
  // Overrides the 2 set by Targets, so the third target's keys are missing. The first two are
  // valid and would delete the file, so its survival shows that all keys are read before any
  // cleaning.
  battest::SetKey(keys_, "CLEAN_COUNT", "3");
  Run();
  EXPECT_TRUE(fs::exists(a + "/x_20200101.log"));
  EXPECT_THAT(Log(), ElementsAre("pirnex00|9|環境ファイル(" + fam_->iniPath() +
                                 ")に『CLEAN_PATH03』が存在しません。"));
  EXPECT_EQ(fam_->Flag()->raw, "pirnex00,2024/03/10,9");
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
}

TEST_P(PirnexTest, BadCountsAndFixedKeys) {
  struct Case {
    std::string count;
    std::string message;
  };
  for (const Case& c : {Case{"x", "CLEAN_COUNTエラー（数値以外）"},
                        Case{"0", "CLEAN_COUNTエラー（１未満）"}}) {
    SCOPED_TRACE(c.count);
    // Each case expects exactly one log line, so the previous case's log has to go first.
    fs::remove(fam_->logPath(kToday));
    battest::SetKey(keys_, "CLEAN_COUNT", c.count);
    Run();
    EXPECT_THAT(Log(), ElementsAre("pirnex00|9|" + c.message));
    EXPECT_EQ(fam_->Flag()->raw, "pirnex00,2024/03/10,9");
  }
  // Without the fixed keys nothing is known: the fallback log, no flag, no mail.
  fs::remove(fam_->flagPath());
  // CLEAN_COUNT still holds the bad "0" from the loop, yet the first line names MAIL_FROM: the
  // fixed keys are checked before the count.
  battest::RemoveKey(keys_, "MAIL_FROM");
  Run(70);  // the flag it still tries to write fails, with the fatal line
  auto lines = fam_->FallbackLog();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "環境ファイル(" + fam_->iniPath() + ")に『MAIL_FROM』が存在しません。");
  EXPECT_EQ(lines.back().message, "処理フラグファイル更新でエラーが発生しました。処理を終了します。");
  EXPECT_FALSE(fam_->Flag().has_value());
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
}

TEST_P(PirnexTest, FailedAdministratorsListCleansNothing) {
  // Removes the administrator added in SetUp. The target is valid and its file old, so the file
  // survives only because the list is read before cleaning starts.
  testsupport::Exec(conn_, "DELETE FROM T_SECMEMBER");
  const std::string a = Folder("a");
  File(a + "/x_20200101.log");
  Targets({{a, "x_yyyymmdd.log", "1"}});
  Run();
  EXPECT_TRUE(fs::exists(a + "/x_20200101.log"));
  EXPECT_THAT(Log(), ElementsAre("pirnex00|9|送信先のアドレスを取得できません。"));
  EXPECT_EQ(fam_->Flag()->raw, "pirnex00,2024/03/10,9");
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Db, PirnexTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
