// The framework's flows run as a real program (batprobe) in a family folder, against a test
// database, a real SMTP server and a fixed clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "batch/framework/testing/harness.h"
#include "platform/text/text.h"

namespace battest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kNow = "2026-12-14 10:00:00";
constexpr const char* kToday = "20261214";

class ProbeRunTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    fam_ = std::make_unique<BatchFamily>("batprobe", db_);
    conn_ = db_.Connect();
    keys_ = fam_->CommonKeys("127.0.0.1:1");
    SetKey(keys_, "PROBE_MODE", "main");
    SetKey(keys_, "PROBE_ROWS", "5");
    SetKey(keys_, "PROBE_DUP_AT", "0");
  }
  // Runs batprobe; its exit status must be the one given (0 success, 1 failure, ...).
  BatchFamily::RunResult Run(int exitCode = 0, const std::string& time = kNow,
                             const std::string& preload = "",
                             const std::vector<std::string>& env = {}) {
    fam_->WriteConfig(keys_);
    auto r = fam_->Run("batprobe", time, preload, env);
    EXPECT_EQ(r.exitCode, exitCode) << r.output;
    return r;
  }
  long Rows() {
    return std::stol(testsupport::Rows(conn_, "SELECT COUNT(*) FROM T_POST_MST")[0][0]);
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : fam_->Log(kToday)) out.push_back(l.message);
    return out;
  }

  std::unique_ptr<BatchFamily> fam_;
  odbc::Connection conn_;
  KeyTable keys_;
};

TEST_P(ProbeRunTest, SuccessfulRunWritesFlagAndFinalLine) {
  Run();
  EXPECT_EQ(Rows(), 5);
  auto log = fam_->Log(kToday);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].raw, "batprobe,2026/12/14 10:00:00,0,正常終了");
  EXPECT_EQ(ReadBytes(fam_->logPath(kToday)),
            text::Utf8ToCp932("batprobe,2026/12/14 10:00:00,0,正常終了\r\n"));
  EXPECT_EQ(ReadBytes(fam_->flagPath()), "batprobe,2026/12/14,0\r\n");
  EXPECT_THAT(fam_->FallbackLog(), IsEmpty());
}

TEST_P(ProbeRunTest, StartedWithoutItsConfigurationFile) {
  auto r = fam_->Run("batprobe", kNow);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  auto lines = fam_->FallbackLog();
  ASSERT_EQ(lines.size(), 2u);
  const std::string reason = "エラー番号 53 ファイルが見つかりません。(" + fam_->iniPath() + ")";
  EXPECT_EQ(lines[0].raw, "batprobe,2026/12/14 10:00:00,9," + reason);
  EXPECT_EQ(lines[1].message, "エラーが発生しました。処理を終了します。");
  EXPECT_FALSE(fam_->Flag().has_value());
  // The line lands in the folder the program was started in; stderr names the file too.
  EXPECT_EQ(r.output, "batprobe: " + reason + "\n");
}

TEST_P(ProbeRunTest, ConfigurationFailureWritesOnlyTheFallbackLog) {
  fam_->WriteFlag("qelta03,2026/12/14,0");
  RemoveKey(keys_, "SV_NAME");
  Run(1);
  auto lines = fam_->FallbackLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "環境ファイル(" + fam_->iniPath() + ")に『SV_NAME』が存在しません。");
  EXPECT_EQ(lines[1].message, "エラーが発生しました。処理を終了します。");
  EXPECT_EQ(lines[1].code, "9");
  EXPECT_THAT(fam_->Log(kToday), IsEmpty());
  EXPECT_EQ(fam_->Flag()->raw, "qelta03,2026/12/14,0");
  EXPECT_EQ(Rows(), 0);

  // An out-of-range number is a configuration error too, and the password never shows.
  ::unlink(fam_->fallbackLogPath().c_str());
  SetKey(keys_, "SV_NAME", "127.0.0.1:1");
  SetKey(keys_, "COMMIT_TIMING_COUNT", "40000");
  SetKey(keys_, "LOCAL_DB_PASSWORD", "pw=secret");
  Run(1);
  lines = fam_->FallbackLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0].message, HasSubstr("LOCAL_DB_PASSWORD="));
  EXPECT_THAT(ReadTextLines(fam_->fallbackLogPath())[0], ::testing::Not(HasSubstr("secret")));
}

TEST_P(ProbeRunTest, ChainCheck) {
  struct Case {
    const char* name;
    const char* flag;  // nullptr: no flag file
    bool runs;
    std::vector<std::string> messages;
  };
  const std::string prevFailed = "前処理がエラー終了しています。";
  const std::string unknown = "前処理の完了確認ができません。";
  const std::string errorEnd = "エラーが発生しました。処理を終了します。";
  const Case cases[] = {
      {"today 0", "qelta03,2026/12/14,0", true, {"正常終了"}},
      {"today -1", "qelta03,2026/12/14,-1", false, {prevFailed, errorEnd}},
      {"today 9", "pirnex00,2026/12/14,9", false, {prevFailed, errorEnd}},
      {"today -2", "bramo01,2026/12/14,-2", false, {prevFailed, errorEnd}},
      {"yesterday 0", "qelta03,2026/12/13,0", false,
       {battest::PrevOtherDay("qelta03", "2026/12/14", "2026/12/13"), errorEnd}},
      {"missing", nullptr, false,
       {"エラー番号 53 ファイルが見つかりません。(" + fam_->flagPath() + ")", unknown, errorEnd}},
      {"malformed", "qelta03", false,
       {"エラー番号 9 インデックスが有効範囲にありません。", unknown, errorEnd}},
  };
  SetKey(keys_, "PROBE_MODE", "chk");
  SetKey(keys_, "PROBE_ROWS", "0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(fam_->logPath(kToday).c_str());
    ::unlink(fam_->flagPath().c_str());
    if (c.flag) fam_->WriteFlag(c.flag);
    Run(c.runs ? 0 : 1);
    EXPECT_EQ(Messages(), c.messages);
    EXPECT_EQ(fam_->Flag()->raw, std::string("batprobe,2026/12/14,") + (c.runs ? "0" : "-1"));
  }
}

TEST_P(ProbeRunTest, FailureInTheMiddleKeepsEarlierBatches) {
  SetKey(keys_, "PROBE_DUP_AT", "5");  // rows 1-3 commit together; row 5 repeats row 1
  Run(1);
  EXPECT_EQ(Rows(), 3);
  auto log = fam_->Log(kToday);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0].message, HasSubstr(" SQL:INSERT INTO "));
  EXPECT_EQ(log[1].message, "エラーが発生しました。処理を終了します。");
  EXPECT_EQ(fam_->Flag()->raw, "batprobe,2026/12/14,-1");
}

TEST_P(ProbeRunTest, ConnectFailureAndFailingWork) {
  SetKey(keys_, "LOCAL_DB_DSN", "no_such_dsn");
  Run(1);
  EXPECT_THAT(Messages(), ElementsAre(HasSubstr("DataBaseName:[no_such_dsn]"), "ＤＢ接続に失敗しました。",
                                      "エラーが発生しました。処理を終了します。"));
  EXPECT_EQ(fam_->Flag()->raw, "batprobe,2026/12/14,-1");

  ::unlink(fam_->logPath(kToday).c_str());
  SetKey(keys_, "LOCAL_DB_DSN", db_.dsn);
  SetKey(keys_, "PROBE_MODE", "fail");
  Run(1);
  EXPECT_THAT(Messages(), ElementsAre("テスト処理が失敗しました。", "エラーが発生しました。処理を終了します。"));
  EXPECT_EQ(fam_->Flag()->raw, "batprobe,2026/12/14,-1");
}

// A PostgreSQL server that does not answer: the log names the database and the command that
// starts it (the checkout's own cluster when the ODBC files are the checkout's, else Debian's),
// as ./run.sh says it; a login the server refuses keeps the driver's words.
TEST_P(ProbeRunTest, DatabaseThatDoesNotAnswerIsNamedWithItsStartCommand) {
  if (GetParam() != testsupport::DbKind::Postgres) {
    GTEST_SKIP() << "no server behind SQLite";
  }
  // A port that refuses (bound, not listening) and one that takes the connection and says
  // nothing (listening, never accepted), both held for the whole test.
  auto loopback = [](bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return std::make_pair(fd, std::to_string(ntohs(a.sin_port)));
  };
  const auto [refusing, refusingPort] = loopback(false);
  const auto [silent, silentPort] = loopback(true);
  // A checkout's ODBC files, as ./run.sh writes them, with a cluster of its own.
  const std::string checkout = fam_->dir() + "/checkout";
  const std::string cluster = fam_->dir() + "/pgdata";
  ASSERT_TRUE(std::filesystem::create_directories(checkout + "/var/odbc"));
  ASSERT_TRUE(std::filesystem::create_directories(checkout + "/var/postgresql"));
  auto section = [](const std::string& dsn, const std::string& port) {
    return "[" + dsn + "]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" + port +
           "\nDatabase=orgshift\n";
  };
  std::ofstream(checkout + "/var/odbc/odbc.ini")
      << section("stopped", refusingPort) << section("hanging", silentPort);
  const std::string odbcIni = "ODBCINI=" + checkout + "/var/odbc/odbc.ini";
  const std::string own = checkout + "/scripts/use-postgresql.sh --cluster-dir " + cluster;
  const std::string where = "the PostgreSQL database of the DSN ";
  const struct {
    const char* name;
    bool ownCluster;
    std::string dsn;
    std::string line;  // the first log line: equal, or its start when it ends with "*"
  } cases[] = {
      {"stopped, own cluster", true, "stopped",
       where + "stopped on 127.0.0.1:" + refusingPort +
           " does not answer (its cluster is not running: nothing listens on that port); start it "
           "with: " + own + " --port " + refusingPort},
      {"stopped, Debian's cluster", false, "stopped",
       where + "stopped on 127.0.0.1:" + refusingPort +
           " does not answer (its cluster is not running: nothing listens on that port); start it "
           "with: pg_ctlcluster *"},
      {"silent", true, "hanging",
       where + "hanging on 127.0.0.1:" + silentPort +
           " did not answer within 1 s (a server that hangs, or another program on that port; "
           "ORG_DB_CONNECT_TIMEOUT sets the limit); start it with: " + own + " --port " +
           silentPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(fam_->logPath(kToday).c_str());
    if (c.ownCluster) {
      std::ofstream(checkout + "/var/postgresql/cluster-dir") << cluster << "\n";
    } else {
      ::unlink((checkout + "/var/postgresql/cluster-dir").c_str());
    }
    SetKey(keys_, "LOCAL_DB_DSN", c.dsn);
    Run(1, kNow, "", {odbcIni, "ORG_DB_CONNECT_TIMEOUT=1"});
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 3u);
    if (c.line.back() == '*') {
      EXPECT_THAT(messages[0], ::testing::StartsWith(c.line.substr(0, c.line.size() - 1)));
    } else {
      EXPECT_EQ(messages[0], c.line);
    }
    EXPECT_EQ(messages[1], "ＤＢ接続に失敗しました。");
  }
  // A refused login is no server that does not answer.
  ::unlink(fam_->logPath(kToday).c_str());
  SetKey(keys_, "LOCAL_DB_DSN", db_.dsn);
  SetKey(keys_, "LOCAL_DB_PASSWORD", "wrong");
  Run(1);
  EXPECT_THAT(Messages(), ElementsAre(HasSubstr("DataBaseName:[" + db_.dsn + "]"),
                                      "ＤＢ接続に失敗しました。",
                                      "エラーが発生しました。処理を終了します。"));
  ::close(refusing);
  ::close(silent);
}

// A flag folder that is missing: the log lines name the flag file, the run ends on the fatal
// line with status 70, and its first error line, naming the file, is on stderr for whoever
// started it. A work flow works and cannot write its flag; a checking flow cannot read the
// predecessor's flag either, and does not work.
TEST_P(ProbeRunTest, MissingFlagFolderIsFatalAndNamedOnStderr) {
  const std::string flag = fam_->dir() + "/no_such_folder/batprobe_flag.txt";
  const std::string missing = "エラー番号 76 パスが見つかりません。(" + flag + ")";
  const std::string fatal = "致命的エラーが発生しました。Morvel保守員まで連絡ください。";
  const std::string errorEnd = "エラーが発生しました。処理を終了します。";
  const struct {
    const char* mode;
    long rows;
    std::vector<std::string> messages;
  } cases[] = {
      // The chain cannot be marked in progress: nothing is done.
      {"main", 0, {missing, fatal, errorEnd}},
      {"chk", 0, {missing, "前処理の完了確認ができません。", missing, fatal, errorEnd}},
  };
  SetKey(keys_, "FLAG_FILE_PATH", fam_->dir() + "/no_such_folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::unlink(fam_->logPath(kToday).c_str());
    testsupport::Exec(conn_, "DELETE FROM T_POST_MST");
    SetKey(keys_, "PROBE_MODE", c.mode);
    auto r = Run(70);
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(Messages(), c.messages);
    EXPECT_EQ(r.output, "batprobe: " + missing + "\n");
  }
}

// A folder that the file system cannot sync (its fsync answers EINVAL) takes the flag file as
// any other; a folder whose sync fails for real (EIO) fails the flag write, which is fatal.
TEST_P(ProbeRunTest, FlagFolderThatCannotBeSynced) {
  const std::vector<std::string> env = {"ORGTEST_FAIL_SYNC_FOLDER=" + fam_->flagDir()};
  const std::string einval = "ORGTEST_FAIL_SYNC_ERRNO=" + std::to_string(EINVAL);
  const std::string eio = "ORGTEST_FAIL_SYNC_ERRNO=" + std::to_string(EIO);
  auto with = [&](const std::string& number) {
    std::vector<std::string> e = env;
    e.push_back(number);
    return e;
  };
  Run(0, kNow, ORGTEST_SYNC_FAULT, with(einval));
  EXPECT_EQ(ReadBytes(fam_->flagPath()), "batprobe,2026/12/14,0\r\n");
  EXPECT_THAT(Messages(), ElementsAre("正常終了"));

  ::unlink(fam_->logPath(kToday).c_str());
  testsupport::Exec(conn_, "DELETE FROM T_POST_MST");
  auto r = Run(70, kNow, ORGTEST_SYNC_FAULT, with(eio));
  const std::string failed = "エラー番号 57 デバイス I/O エラーです。(" + fam_->flagPath() + ")";
  EXPECT_THAT(Messages(), ElementsAre(failed,
                                      "致命的エラーが発生しました。Morvel保守員まで連絡ください。",
                                      "エラーが発生しました。処理を終了します。"));
  EXPECT_EQ(r.output, "batprobe: " + failed + "\n");
}

TEST_P(ProbeRunTest, AProgramThatCannotGoOnExitsNonZero) {
  SetKey(keys_, "PROBE_MODE", "throw");
  fam_->WriteConfig(keys_);
  auto r = fam_->Run("batprobe", kNow);
  EXPECT_EQ(r.exitCode, 70);
  EXPECT_THAT(Messages(), ElementsAre(HasSubstr("probe cannot go on"),
                                      "致命的エラーが発生しました。Morvel保守員まで連絡ください。"));
}

TEST_P(ProbeRunTest, AProgramThatCannotGoOnLeavesAFailedFlag) {
  // The predecessor's line of today would otherwise let the next program run.
  fam_->WriteFlag("qelta03,2026/12/14,0");
  SetKey(keys_, "PROBE_MODE", "throw");
  fam_->WriteConfig(keys_);
  auto r = fam_->Run("batprobe", kNow);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(fam_->Flag()->raw, "batprobe,2026/12/14,-1");
}

// Another run of the family holds the run lock (the test holds it, as a running program
// would): the program does nothing, leaves the running one's flag line alone, says why in the
// log and exits with 75; once the lock is free the same run goes through.
TEST_P(ProbeRunTest, SecondRunOfTheFamilyStopsWhileTheFirstHoldsTheLock) {
  fam_->WriteFlag("qelta03,2026/12/14,0");
  const std::string lockPath = fam_->flagPath() + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  for (const char* mode : {"main", "chk", "errmail"}) {
    SCOPED_TRACE(mode);
    ::unlink(fam_->logPath(kToday).c_str());
    SetKey(keys_, "PROBE_MODE", mode);
    Run(75);
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(fam_->Flag()->raw, "qelta03,2026/12/14,0");
    std::vector<std::string> expected{"同じ処理系列のバッチが実行中のため処理を中止します。(" +
                                      lockPath + ")"};
    // The work flows end with their error line; the mailer writes none.
    if (std::string(mode) != "errmail") expected.push_back("エラーが発生しました。処理を終了します。");
    EXPECT_EQ(Messages(), expected);
  }
  ::close(fd);
  ::unlink(fam_->logPath(kToday).c_str());
  SetKey(keys_, "PROBE_MODE", "chk");
  Run();
  EXPECT_EQ(Rows(), 5);
  EXPECT_EQ(fam_->Flag()->raw, "batprobe,2026/12/14,0");
}

// A daily log that cannot be written fails the run (its lines go to the fallback log and the
// reason to stderr); when the fallback cannot be written either, the lines go to stderr.
TEST_P(ProbeRunTest, UnwritableLogFailsTheRunAndTellsStderr) {
  SetKey(keys_, "LOG_FILE_PATH", fam_->dir() + "/no_such_folder");
  auto r = Run(1);
  EXPECT_EQ(Rows(), 5);
  EXPECT_EQ(fam_->Flag()->raw, "batprobe,2026/12/14,0");
  auto lines = fam_->FallbackLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "正常終了");
  EXPECT_EQ(r.output, "batprobe: ログファイルに書き込めません。エラー番号 76 パスが見つかりません。(" +
                          fam_->dir() + "/no_such_folder/batprobe_20261214.log)\n");

  // The fallback is a folder now: the line itself reaches stderr.
  ::unlink(fam_->fallbackLogPath().c_str());
  ASSERT_EQ(::mkdir(fam_->fallbackLogPath().c_str(), 0755), 0);
  SetKey(keys_, "PROBE_ROWS", "0");
  r = Run(1);
  EXPECT_THAT(r.output, HasSubstr("batprobe,2026/12/14 10:00:00,0,正常終了"));

  // Without its configuration file nothing can be logged at all: the reason is on stderr.
  ::unlink(fam_->iniPath().c_str());
  r = fam_->Run("batprobe", kNow);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, HasSubstr("エラー番号 53 ファイルが見つかりません。"));
}

class ErrMailRunTest : public ProbeRunTest {
 protected:
  void SetUp() override {
    ProbeRunTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(smtp_.Start());
    SetKey(keys_, "PROBE_MODE", "errmail");
    SetKey(keys_, "SV_NAME", smtp_.address());
    ASSERT_TRUE(WriteTextFile(fam_->logPath(kToday),
                              "bramo00,2026/12/13 23:00:00,9,昨日のエラー\r\n"
                              "bramo00,2026/12/14 01:00:00,0,正常終了\r\n"
                              "bramo00,2026/12/14 01:00:01,9,エラー番号 -1 テスト, 詳細\r\n"));
  }
  SmtpServer smtp_;
};

TEST_P(ErrMailRunTest, MailsTodaysErrorsToValidAdministrators) {
  AddAdmin(conn_, "adm1", "20200101", "99999999");
  AddAdmin(conn_, "adm2", "20261214", "20261214");
  AddAdmin(conn_, "old", "20200101", "20261213");
  std::string before = ReadBytes(fam_->logPath(kToday));
  Run();
  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "テストバッチエラーログ送付");
  EXPECT_EQ(mails[0].envelopeFrom, "batch@example.jp");
  EXPECT_THAT(mails[0].envelopeTo, ElementsAre("adm1@example.jp", "adm2@example.jp"));
  EXPECT_THAT(mails[0].to, IsEmpty());
  EXPECT_EQ(mails[0].body, "警告　エラー発生　　　以下はエラーメッセージ\r\n" + std::string(71, '-') +
                               "\r\nbramo00,2026/12/14 01:00:01,9,エラー番号 -1 テスト, 詳細\r\n");
  // The mailer writes no flag and no final line.
  EXPECT_EQ(ReadBytes(fam_->logPath(kToday)), before);
  EXPECT_FALSE(fam_->Flag().has_value());
}

TEST_P(ErrMailRunTest, NoValidAdministratorSendsNothing) {
  AddAdmin(conn_, "old", "20200101", "20261213");
  Run(1);
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
  EXPECT_EQ(Messages().back(), "送信先のアドレスを取得できません。");
  conn_ = db_.Connect();
  testsupport::Exec(conn_, "DELETE FROM T_SECMEMBER");
  Run(1);
  EXPECT_EQ(Messages().back(), "送信先のアドレスを取得できません。");
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
}

TEST_P(ErrMailRunTest, RefusingOrDownServerIsLogged) {
  AddAdmin(conn_, "adm1", "20200101", "99999999");
  SmtpServer refusing;
  ASSERT_TRUE(refusing.Start(SmtpServer::Mode::Refuse));
  for (const std::string& server : {refusing.address(), SmtpServer::DownAddress()}) {
    SCOPED_TRACE(server);
    SetKey(keys_, "SV_NAME", server);
    size_t before = Messages().size();
    Run(1);
    auto messages = Messages();
    ASSERT_EQ(messages.size(), before + 2);
    EXPECT_THAT(messages[before], HasSubstr(server));
    EXPECT_EQ(messages[before + 1], "メール送信ができません。");
  }
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
}

TEST_P(ErrMailRunTest, SwitchedOffOrNothingToSend) {
  AddAdmin(conn_, "adm1", "20200101", "99999999");
  std::string before = ReadBytes(fam_->logPath(kToday));
  for (const char* off : {"0", "abc", "0.0"}) {
    SetKey(keys_, "SENDMAIL_SERVICE", off);
    Run();
  }
  EXPECT_EQ(ReadBytes(fam_->logPath(kToday)), before);
  EXPECT_THAT(smtp_.Mails(), IsEmpty());

  SetKey(keys_, "SENDMAIL_SERVICE", "2");
  ASSERT_TRUE(WriteTextFile(fam_->logPath(kToday), "bramo00,2026/12/14 01:00:00,0,正常終了\r\n"));
  Run();
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
  EXPECT_THAT(Messages(), ElementsAre("正常終了"));
}

INSTANTIATE_TEST_SUITE_P(Db, ProbeRunTest, testsupport::BothDatabases(), testsupport::DbParamName);
INSTANTIATE_TEST_SUITE_P(Db, ErrMailRunTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
}  // namespace battest
