// Test harness for the batch programs of every family: runs a real program binary in a
// temporary family folder against a fresh test database (SQLite or PostgreSQL), with its
// configuration file written from a table of keys, an SMTP server on loopback that keeps what
// it receives, and a fixed date and time.
//
//   class MyTest : public testsupport::DbTest {};
//   TEST_P(MyTest, Runs) {
//     battest::BatchFamily fam("qelta", db_);
//     battest::SmtpServer smtp;  ASSERT_TRUE(smtp.Start());
//     auto keys = fam.CommonKeys(smtp.address());
//     battest::SetKey(keys, "INPUT_FILE_PATH", fam.dir());   // the family's own keys
//     fam.WriteConfig(keys);
//     auto run = fam.Run("qelta02", "2026-12-14 10:00:00");
//     EXPECT_EQ(run.exitCode, 0);
//     auto log = fam.Log("20261214");               // decoded daily log lines
//     auto flag = fam.Flag();                       // the flag line, if any
//     auto mails = smtp.Mails();                    // decoded mails received
//   }
//   INSTANTIATE_TEST_SUITE_P(Db, MyTest, testsupport::BothDatabases(),
//                            testsupport::DbParamName);
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/smtpserver.h"
#include "tests/support/testdb.h"

namespace battest {

// Ordered configuration keys and values (UTF-8; written as CP932).
using KeyTable = std::vector<std::pair<std::string, std::string>>;
// Replaces the value of key (compared without regard to case) or appends it.
void SetKey(KeyTable& keys, const std::string& key, const std::string& value);
void RemoveKey(KeyTable& keys, const std::string& key);

// Writes "KEY=value" lines with CRLF, converted to CP932.
bool WriteConfigFile(const std::string& path, const KeyTable& keys);
// Writes text as it is given (UTF-8 in, CP932 out unless utf8 is true); line ends unchanged.
bool WriteTextFile(const std::string& path, const std::string& text, bool utf8 = false);
// Reads a CP932 (or UTF-8) text file as UTF-8 lines; empty when missing.
std::vector<std::string> ReadTextLines(const std::string& path);
// The raw bytes of a file; empty when missing.
std::string ReadBytes(const std::string& path);

// A daily log line split into its fields; message is the rest after the third ",".
struct LogLine {
  std::string program;
  std::string stamp;  // "YYYY/MM/DD HH:MM:SS"
  std::string code;
  std::string message;
  std::string raw;
};
std::vector<LogLine> ReadLogFile(const std::string& path);

struct FlagLine {
  std::string program;
  std::string date;    // "YYYY/MM/DD"
  std::string status;  // as written
  std::string raw;     // the whole first line
};
std::optional<FlagLine> ReadFlagFile(const std::string& path);

// The SMTP server of the tests and the mails it received.
using testsupport::Mail;
using testsupport::SmtpServer;

// A temporary family folder: the current directory of the programs, with "log" and "flag"
// subfolders, and the test database reached through the DSN of `db`.
class BatchFamily {
 public:
  BatchFamily(std::string family, const testsupport::TestDb& db);

  const std::string& family() const { return family_; }
  const std::string& dir() const { return dir_.path(); }
  std::string logDir() const { return dir() + "/log"; }
  std::string flagDir() const { return dir() + "/flag"; }
  const testsupport::TestDb& db() const { return db_; }

  // The thirteen common keys in their table order: DB_TYPE 0, the test DSN, user and password,
  // FLAG_FILE_PATH flagDir(), FLAG_FILE_NAME "<family>_flag.txt", LOG_FILE_PATH logDir(),
  // LOG_FILE_HEADNAME "<family>_", SENDMAIL_SERVICE "1", SV_NAME smtp, DOMAIN_NAME
  // "example.jp", MAIL_FROM "batch", COMMIT_TIMING_COUNT "2".
  KeyTable CommonKeys(const std::string& smtp = "127.0.0.1:25") const;
  std::string iniPath() const;  // dir() + "/<family>_conf.ini"
  void WriteConfig(const KeyTable& keys) const;

  struct RunResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr
  };
  // Runs bin/<program> in dir() with the database's ODBC environment; with fakeTime
  // ("YYYY-MM-DD hh:mm:ss") under faketime, the calendar clock standing still at that moment
  // ("@YYYY-MM-DD hh:mm:ss": starting there and running on). Timeouts keep the real clock.
  // preload: a library preloaded after the fake clock's, with extraEnv ("NAME=value") for it.
  RunResult Run(const std::string& program, const std::string& fakeTime = "",
                const std::string& preload = "",
                const std::vector<std::string>& extraEnv = {}) const;
  // Starts the program as Run does and returns at once: the test stops it (proc.pid()) at a
  // moment it observes, or waits for its end (proc.Wait()).
  bool Start(testsupport::Process& proc, const std::string& program,
             const std::string& fakeTime = "") const;

  std::string logPath(const std::string& ymd) const;  // logDir()/<family>_<ymd>.log
  std::vector<LogLine> Log(const std::string& ymd) const;
  std::string fallbackLogPath() const;                 // dir()/DefultLog.log
  std::vector<LogLine> FallbackLog() const;
  std::string flagPath() const;                        // flagDir()/<family>_flag.txt
  std::optional<FlagLine> Flag() const;
  // Writes one flag line (CP932, CRLF added).
  void WriteFlag(const std::string& line) const;
  // "program:message" of the day's log lines with the code, in file order.
  std::vector<std::string> Messages(const std::string& ymd, const std::string& code) const;
  // The flag line as "program,date,status", or "(none)" without a flag file.
  std::string FlagText() const;

 private:
  std::vector<std::string> RunEnvironment(const std::string& fakeTime, const std::string& preload,
                                          const std::vector<std::string>& extraEnv) const;

  std::string family_;
  const testsupport::TestDb& db_;
  testsupport::TempDir dir_;
};

// Adds a membership row of section "ADMN" for userId (the administrators' list).
void AddAdmin(odbc::Connection& conn, const std::string& userId, const std::string& stYmd,
              const std::string& edYmd);

// "YYYYMMDD" and "YYYY/MM/DD" of a fake time "YYYY-MM-DD hh:mm:ss", and the day before/after.
std::string YmdOf(const std::string& fakeTime);
std::string SlashDateOf(const std::string& fakeTime);
std::string ShiftYmd(const std::string& ymd, int days);  // "20261214", -1 -> "20261213"

// The error line of a program whose predecessor's flag line is of another day.
inline std::string PrevOtherDay(const std::string& program, const std::string& runDate,
                                const std::string& lineDate) {
  return "前処理(" + program + ")の終了記録が処理日(" + runDate + ")のものではありません(" +
         lineDate + ")。日付をまたいだか、前処理が処理日に実行されていません。";
}

}  // namespace battest

namespace bat::testhooks {

// For tests that call the framework's functions in their own process: forgets the run date, the
// configuration cache, the run lock, the log state, the settings and the names, and closes the
// connection, as if a new process started.
void ResetRun();

}  // namespace bat::testhooks
