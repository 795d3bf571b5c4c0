#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "batch/framework/tests/fixture.h"

namespace battest {
namespace {

using namespace bat;

class LogTest : public FrameworkTest {};

TEST_F(LogTest, LineFormatEncodingAndAppend) {
  ASSERT_EQ(Configure(Keys()), 0);
  Bat_subLog("0", "正常終了");
  SetNow(2026, 12, 14, 10, 0, 7);
  Bat_funWriteLog(Bat_strLogPath(), "other", "9", "SQL:SELECT A,B FROM T");
  std::string bytes = ReadBytes(path("fw_20261214.log"));
  EXPECT_EQ(bytes, text::Utf8ToCp932("fwtest,2026/12/14 10:00:00,0,正常終了\r\n"
                                     "other,2026/12/14 10:00:07,9,SQL:SELECT A,B FROM T\r\n"));
  auto lines = ReadLogFile(path("fw_20261214.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].code, "9");
  EXPECT_EQ(lines[1].message, "SQL:SELECT A,B FROM T");
}

TEST_F(LogTest, ClockFormsAreLocalTimeAndTheRunDateStaysPut) {
  SetNow(2027, 1, 2, 3, 4, 5);
  EXPECT_EQ(Bat_strNowStamp(), "2027/01/02 03:04:05");
  EXPECT_EQ(Bat_strNowHms(), "030405");
  EXPECT_EQ(Bat_strRunYmd(), "20270102");
  EXPECT_EQ(Bat_strRunDateSlash(), "2027/01/02");
  SetNow(2027, 1, 3, 0, 0, 1);
  EXPECT_EQ(Bat_strNowStamp(), "2027/01/03 00:00:01");
  EXPECT_EQ(Bat_strRunYmd(), "20270102");
}

TEST_F(LogTest, ControlCharactersCannotForgeALine) {
  ASSERT_EQ(Configure(Keys()), 0);
  Bat_subLogError("bad\r\nfwtest,2026/12/14 10:00:00,0,正常終了");
  auto lines = ReadLogFile(path("fw_20261214.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, "9");
}

TEST_F(LogTest, FallbackWhenTheFolderIsMissingOrNotConfigured) {
  // Before the configuration: no path yet.
  Bat_subLogError("before");
  KeyTable keys = Keys();
  SetKey(keys, "LOG_FILE_PATH", dir() + "/nowhere");
  ASSERT_EQ(Configure(keys), 0);
  Bat_subLogError("after");
  auto lines = FallbackLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "before");
  EXPECT_EQ(lines[1].message, "after");
  EXPECT_FALSE(std::filesystem::exists(dir() + "/nowhere"));
}

// A link planted at the daily log's name, or at the fallback file's, is never written through:
// the line goes on to the next place (the fallback file, then stderr), the link's target stays
// as it was, the refusal names the link, and the run cannot count as a success.
TEST_F(LogTest, ALinkAtALogNameIsRefused) {
  ASSERT_EQ(Configure(Keys()), 0);
  const std::string target = path("elsewhere.txt");
  ASSERT_TRUE(WriteTextFile(target, "keep\r\n"));
  const std::string before = ReadBytes(target);
  std::filesystem::create_symlink(target, path("fw_20261214.log"));
  ::testing::internal::CaptureStderr();
  Bat_subLogError("into the daily log");
  std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadBytes(target), before);
  EXPECT_TRUE(std::filesystem::is_symlink(path("fw_20261214.log")));
  EXPECT_TRUE(Bat_LogMissed());
  EXPECT_EQ(Bat_ExitStatus(0), 1);
  EXPECT_NE(told.find(path("fw_20261214.log")), std::string::npos) << told;
  EXPECT_NE(told.find("シンボリックリンク"), std::string::npos) << told;
  auto lines = FallbackLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "into the daily log");

  // The fallback file a link as well: the line reaches stderr, and neither target changes.
  std::filesystem::remove(path("DefultLog.log"));
  std::filesystem::create_symlink(target, path("DefultLog.log"));
  ::testing::internal::CaptureStderr();
  Bat_subLogError("nowhere else");
  told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadBytes(target), before);
  EXPECT_NE(told.find("nowhere else"), std::string::npos) << told;
  EXPECT_NE(told.find("DefultLog.log"), std::string::npos) << told;

  // The error mail's body is not read through the link either.
  std::string body;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Bat_funMakeErrMailBody(body), kFailed);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("シンボリックリンク"), std::string::npos);
  EXPECT_TRUE(body.empty());
}

// A hard link (another name of a file elsewhere) or a named pipe at the daily log's name is
// refused as a link is: the line goes to the fallback file, the other file keeps its bytes, and
// the pipe holds nothing up.
TEST_F(LogTest, AHardLinkOrAPipeAtALogNameIsRefused) {
  ASSERT_EQ(Configure(Keys()), 0);
  const std::string target = path("elsewhere.txt");
  ASSERT_TRUE(WriteTextFile(target, "keep\r\n"));
  const std::string before = ReadBytes(target);
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "hard link");
    std::filesystem::remove(path("fw_20261214.log"));
    std::filesystem::remove(path("DefultLog.log"));
    if (pipe) {
      ASSERT_EQ(::mkfifo(path("fw_20261214.log").c_str(), 0644), 0);
    } else {
      std::filesystem::create_hard_link(target, path("fw_20261214.log"));
    }
    ::testing::internal::CaptureStderr();
    Bat_subLogError("into the daily log");
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadBytes(target), before);
    // The run says once that its daily log failed (at the first refusal).
    if (!pipe) {
      EXPECT_NE(told.find(path("fw_20261214.log")), std::string::npos) << told;
    }
    auto lines = FallbackLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "into the daily log");
  }
}

// A link (dangling or not) or a named pipe at the run lock's name is refused in words: the open
// never creates or locks a file elsewhere, and the run does not start.
TEST_F(LogTest, ALinkOrAPipeAtTheRunLocksNameIsRefused) {
  ASSERT_EQ(Configure(Keys()), 0);
  const std::string lock = Bat_strRunLockPath();
  const std::string target = path("elsewhere.txt");
  struct Case {
    const char* label;
    std::function<void()> place;
    const char* words;
  };
  const Case cases[] = {
      {"dangling link", [&] { std::filesystem::create_symlink(target, lock); }, "シンボリックリンク"},
      {"link to a file",
       [&] {
         ASSERT_TRUE(WriteTextFile(target, "keep"));
         std::filesystem::create_symlink(target, lock);
       },
       "シンボリックリンク"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }, "通常のファイルではありません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testhooks::ResetRunLock();
    std::filesystem::remove(lock);
    std::filesystem::remove(target);
    std::filesystem::remove(path("fw_20261214.log"));
    c.place();
    EXPECT_EQ(Bat_funTakeRunLock(), kNotStarted);
    EXPECT_FALSE(Bat_RunLockWasBusy());
    if (std::string(c.label) == "dangling link") {
      EXPECT_FALSE(std::filesystem::exists(target));
    } else if (std::string(c.label) == "link to a file") {
      EXPECT_EQ(ReadBytes(target), "keep");
    }
    bool told = false;
    for (const auto& line : ReadLogFile(path("fw_20261214.log")))
      told |= line.message.find(c.words) != std::string::npos && line.message.find(lock) != std::string::npos;
    EXPECT_TRUE(told);
  }
  testhooks::ResetRunLock();
  std::filesystem::remove(lock);
  EXPECT_EQ(Bat_funTakeRunLock(), kOk);
}

// The exit status a scheduler sees for each run status, and for a run whose daily log could not
// take its lines.
TEST_F(LogTest, ExitStatusOfTheRun) {
  ASSERT_EQ(Configure(Keys()), 0);
  const std::pair<std::int16_t, int> cases[] = {
      {0, 0}, {-1, 1}, {9, 1}, {-2, 2}, {kNotStarted, 1}};
  for (auto [status, exit] : cases) EXPECT_EQ(Bat_ExitStatus(status), exit) << status;
  // A mail the run had to send and did not: a success says so; a failure stays a failure.
  Bat_NoteMailNotSent();
  EXPECT_EQ(Bat_ExitStatus(0), 3);
  EXPECT_EQ(Bat_ExitStatus(-1), 1);

  // Another process holds the family's lock (a second descriptor locks as one would).
  int fd = ::open(Bat_strRunLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Bat_funTakeRunLock(), kNotStarted);
  EXPECT_EQ(Bat_ExitStatus(kNotStarted), 75);
  ::close(fd);
  EXPECT_EQ(Bat_funTakeRunLock(), kOk);
  EXPECT_EQ(Bat_funTakeRunLock(), kOk);  // held already: taken again without a conflict

  // A new run whose daily log folder is missing.
  testhooks::ResetRun();
  gstrIniFileName = "fw_conf.ini";
  gstrProgramName = "fwtest";
  KeyTable keys = Keys();
  SetKey(keys, "LOG_FILE_PATH", dir() + "/nowhere");
  ASSERT_EQ(Configure(keys), 0);
  EXPECT_FALSE(Bat_LogMissed());
  Bat_subLog(kCodeOk, msg::kNormalEnd);
  EXPECT_TRUE(Bat_LogMissed());
  EXPECT_EQ(Bat_ExitStatus(0), 1);
  EXPECT_EQ(Bat_ExitStatus(-2), 1);
  Bat_NoteMailNotSent();
  EXPECT_EQ(Bat_ExitStatus(0), 1);

  // A run that wrote the fatal line ends with a status of its own.
  EXPECT_FALSE(Bat_FatalLogged());
  Bat_subLogError(msg::kFatal);
  EXPECT_TRUE(Bat_FatalLogged());
  EXPECT_EQ(Bat_ExitStatus(-1), 70);
}

TEST_F(LogTest, RunThatPassesMidnightKeepsItsDay) {
  SetNow(2026, 12, 14, 23, 59, 59);
  ASSERT_EQ(Configure(Keys()), 0);
  SetNow(2026, 12, 15, 0, 0, 5);
  Bat_subLogError("late");
  std::string err;
  ASSERT_EQ(Bat_funWriteFlag("fwtest", Bat_strFlagPath(), 0, err), 0) << err;
  auto lines = ReadLogFile(path("fw_20261214.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].stamp, "2026/12/15 00:00:05");
  EXPECT_FALSE(std::filesystem::exists(path("fw_20261215.log")));
  // The flag carries the run date, and the run still accepts it as its own day.
  EXPECT_EQ(ReadFlagFile(path("fw.flg"))->date, "2026/12/14");
  std::int16_t status = 5;
  ASSERT_EQ(Bat_funReadFlag(Bat_strFlagPath(), status, err), 0);
  EXPECT_EQ(status, 0);
}

class FlagTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    ASSERT_EQ(Configure(Keys()), 0);
  }
  std::string FlagPath() const { return path("fw.flg"); }
  std::vector<LogLine> Log() const { return ReadLogFile(path("fw_20261214.log")); }
};

TEST_F(FlagTest, ReadStatuses) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    int rc;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"today 0", "qelta03,2026/12/14,0\r\n", 0, 0, ""},
      {"today -1", "qelta03,2026/12/14,-1\r\n", 0, -1, ""},
      {"today 9", "pirnex00,2026/12/14,9\r\n", 0, 9, ""},
      {"today -2", "bramo01,2026/12/14,-2\r\n", 0, -2, ""},
      {"LF only, another program", "x,2026/12/14,0\n", 0, 0, ""},
      {"yesterday 0", "qelta03,2026/12/13,0\r\n", 0, -1, ""},
      {"tomorrow 0", "qelta03,2026/12/15,0\r\n", 0, -1, ""},
      {"only the first line counts", "a,2026/12/13,0\r\nb,2026/12/14,0\r\n", 0, -1, ""},
      {"missing file", nullptr, -1, -1, "エラー番号 53 ファイルが見つかりません。"},
      {"empty file", "", -1, -1, "エラー番号 62 ファイルにこれ以上データがありません。"},
      {"no comma", "qelta03 2026/12/14 0\r\n", -1, -1,
       "エラー番号 9 インデックスが有効範囲にありません。"},
      {"not a date", "qelta03,yesterday,0\r\n", -1, -1, "エラー番号 13 型が一致しません。"},
      {"no status today", "qelta03,2026/12/14\r\n", -1, -1,
       "エラー番号 9 インデックスが有効範囲にありません。"},
      {"status not a number", "qelta03,2026/12/14,ok\r\n", -1, -1,
       "エラー番号 13 型が一致しません。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(FlagPath().c_str());
    if (c.content) {
      ASSERT_TRUE(WriteTextFile(FlagPath(), c.content));
    }
    std::int16_t status = 123;
    std::string err;
    EXPECT_EQ(Bat_funReadFlag(FlagPath(), status, err), c.rc);
    EXPECT_EQ(status, c.status);
    if (c.rc != 0) {
      // A file that cannot be read is named; a line that cannot be read is not.
      EXPECT_EQ(err, c.err + (c.content ? std::string() : "(" + FlagPath() + ")"));
    }
  }
}

TEST_F(FlagTest, WriteReplacesTheFileAtomically) {
  ASSERT_TRUE(WriteTextFile(FlagPath(), "old,2026/12/13,0\r\nsecond line\r\n"));
  std::string err;
  ASSERT_EQ(Bat_funWriteFlag("qelta04", FlagPath(), -1, err), 0) << err;
  EXPECT_EQ(ReadBytes(FlagPath()), "qelta04,2026/12/14,-1\r\n");
  // Nothing but the flag (and the log and configuration) is left in the folder.
  for (const auto& e : std::filesystem::directory_iterator(dir())) {
    std::string name = e.path().filename();
    EXPECT_TRUE(name == "fw.flg" || name == "fw_conf.ini") << name;
  }
}

TEST_F(FlagTest, FolderWithOrWithoutTrailingSlashIsTheSameFile) {
  EXPECT_EQ(Bat_strFlagPath(), FlagPath());
  gSettings.flagFilePath = dir() + "/";
  EXPECT_EQ(Bat_strFlagPath(), FlagPath());
}

TEST_F(FlagTest, CheckLogsWhyThePredecessorDoesNotCount) {
  ASSERT_TRUE(WriteTextFile(FlagPath(), "qelta03,2026/12/14,0\r\n"));
  EXPECT_EQ(Bat_funChkPrevFlag(), 0);
  EXPECT_TRUE(Log().empty());

  ASSERT_TRUE(WriteTextFile(FlagPath(), "qelta03,2026/12/13,0\r\n"));
  EXPECT_EQ(Bat_funChkPrevFlag(), -1);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].message, "前処理(qelta03)の終了記録が処理日(2026/12/14)のものではありません"
                              "(2026/12/13)。日付をまたいだか、前処理が処理日に実行されていません。");

  ASSERT_TRUE(WriteTextFile(FlagPath(), "qelta03,2026/12/14,-1\r\n"));
  EXPECT_EQ(Bat_funChkPrevFlag(), -1);
  EXPECT_EQ(Log().back().message, "前処理がエラー終了しています。");

  ASSERT_TRUE(WriteTextFile(FlagPath(), ""));
  EXPECT_EQ(Bat_funChkPrevFlag(), -1);
  auto lines = Log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].message, "エラー番号 62 ファイルにこれ以上データがありません。");
  EXPECT_EQ(lines[3].message, "前処理の完了確認ができません。");
  EXPECT_EQ(lines[3].code, "9");
}

// A disk with no room for the new file of the mark: the predecessor's success line must not
// stay behind for a later program run by hand, and a link at the flag's name (symbolic, or a
// second name of another file) is never emptied through: its other file is any file of the
// machine.
TEST_F(FlagTest, AMarkThatCannotBeWrittenLeavesNoSuccessLine) {
  const std::string success = "qelta02,2026/12/14,0\r\n";
  const std::string other = dir() + "/elsewhere.txt";
  enum class At { kFile, kSymlink, kHardLink };
  for (At at : {At::kFile, At::kSymlink, At::kHardLink}) {
    SCOPED_TRACE(at == At::kFile ? "the flag file" : at == At::kSymlink ? "a link" : "a hard link");
    std::filesystem::remove(FlagPath());
    std::filesystem::remove(other);
    if (at == At::kFile) {
      ASSERT_TRUE(WriteTextFile(FlagPath(), success));
    } else {
      ASSERT_TRUE(WriteTextFile(other, success));
      if (at == At::kSymlink) {
        ASSERT_EQ(::symlink(other.c_str(), FlagPath().c_str()), 0);
      } else {
        std::filesystem::create_hard_link(other, FlagPath());
      }
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No file may grow past one byte: the new flag's write fails as on a full disk.
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit one{1, 1};
      ::setrlimit(RLIMIT_FSIZE, &one);
      ::_exit(Bat_funMarkRunning() == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the mark did not fail";
    EXPECT_EQ(Bat_funChkPrevFlag(), -1);
    if (at != At::kFile) {
      EXPECT_EQ(ReadBytes(other), success);
    }
  }
}

// Only the file at the flag's name is read: a named pipe there is refused at once, never waited
// on (the check would hold its family's lock for good), and a link is not read through (its
// file, another family's flag or an old copy, would let the chain go on).
TEST_F(FlagTest, OnlyAPlainFileAtTheFlagsNameIsRead) {
  const std::string other = dir() + "/elsewhere.txt";
  ASSERT_TRUE(WriteTextFile(other, "qelta02," + Bat_strRunDateSlash() + ",0\r\n"));
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "a named pipe" : "a link to a success line");
    std::filesystem::remove(FlagPath());
    if (pipe) {
      ASSERT_EQ(::mkfifo(FlagPath().c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink(other.c_str(), FlagPath().c_str()), 0);
    }
    EXPECT_EQ(Bat_funChkPrevFlag(), -1);
    ASSERT_FALSE(Log().empty());
    EXPECT_EQ(Log().back().message, "前処理の完了確認ができません。");
  }
}

TEST_F(FlagTest, MissingFlagFolderFailsReadAndWriteWithTheFatalLine) {
  gSettings.flagFilePath = dir() + "/missing";
  EXPECT_EQ(Bat_funChkPrevFlag(), -1);
  EXPECT_EQ(Bat_funPutResultFlag(-1), -1);
  auto lines = Log();
  ASSERT_EQ(lines.size(), 4u);
  const std::string missing = "エラー番号 76 パスが見つかりません。(" + Bat_strFlagPath() + ")";
  EXPECT_EQ(lines[0].message, missing);
  EXPECT_EQ(lines[1].message, "前処理の完了確認ができません。");
  EXPECT_EQ(lines[2].message, missing);
  EXPECT_EQ(lines[3].message, "致命的エラーが発生しました。Morvel保守員まで連絡ください。");
}

TEST(DateTextTest, ParsingAndLeadingNumbers) {
  Date d;
  EXPECT_TRUE(Bat_ParseDate("2026/12/14", d));
  EXPECT_EQ(d, (Date{2026, 12, 14}));
  EXPECT_TRUE(Bat_ParseDate("2026/1/2 23:59:59", d));
  EXPECT_EQ(d, (Date{2026, 1, 2}));
  EXPECT_TRUE(Bat_ParseDate("2026-12-14", d));
  EXPECT_TRUE(Bat_ParseDate("20240229", d));
  EXPECT_FALSE(Bat_ParseDate("20230229", d));
  EXPECT_FALSE(Bat_ParseDate("2026/13/01", d));
  EXPECT_FALSE(Bat_ParseDate("2026/12/14x", d));
  EXPECT_FALSE(Bat_ParseDate("", d));
  EXPECT_EQ(Bat_FormatYmd({2026, 3, 4}), "20260304");
  EXPECT_EQ(Bat_FormatSlash({2026, 3, 4}), "2026/03/04");
  EXPECT_EQ(Bat_FormatSlash({999, 1, 2}), "0999/01/02");
  EXPECT_EQ(Bat_Val("12abc"), 12);
  EXPECT_EQ(Bat_Val(" -3"), -3);
  EXPECT_EQ(Bat_Val("abc"), 0);
  EXPECT_EQ(Bat_Val("1.5"), 1.5);
  EXPECT_EQ(Bat_Val(""), 0);
}

}  // namespace
}  // namespace battest

namespace battest {
namespace {

TEST_F(FlagTest, KillFileDeletesOrExplains) {
  std::string file = path("consumed.txt"), err;
  ASSERT_TRUE(WriteTextFile(file, "x"));
  EXPECT_EQ(Bat_funKillFile(file, err), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Bat_funKillFile(file, err), -1);
  EXPECT_EQ(err, "エラー番号 53 ファイルが見つかりません。(" + file + ")");
  EXPECT_TRUE(Log().empty());  // it does not log
}

}  // namespace
}  // namespace battest
