/*
 * Gives tests a batch family's folder and the means to run its programs as processes at a chosen
 * time. Configuration, flag and text files are written in the encoding the programs read, and the
 * log and flag files are read back and cut into fields. The paths built here and the values in
 * CommonKeys describe the same files, so the two must change together.
 */
#include "batch/framework/testing/harness.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/text/text.h"

namespace battest {
namespace {

// Binary mode keeps the CR LF that callers put in the text exactly as given.
bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  return bool(f);
}

}  // namespace

// The first key that matches without regard to case gets the new value and keeps its place and
// spelling; a key not found goes to the end. The file is written in table order.
void SetKey(KeyTable& keys, const std::string& key, const std::string& value) {
  for (auto& kv : keys) {
    if (text::EqualsNoCase(kv.first, key)) {
      kv.second = value;
      return;
    }
  }
  keys.emplace_back(key, value);
}

void RemoveKey(KeyTable& keys, const std::string& key) {
  std::erase_if(keys, [&](const auto& kv) { return text::EqualsNoCase(kv.first, key); });
}

bool WriteConfigFile(const std::string& path, const KeyTable& keys) {
  std::string t;
  for (const auto& [k, v] : keys) t += k + "=" + v + "\r\n";
  return WriteBytes(path, text::Utf8ToCp932(t));
}

bool WriteTextFile(const std::string& path, const std::string& content, bool utf8) {
  return WriteBytes(path, utf8 ? content : text::Utf8ToCp932(content));
}

std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing file reads like an empty one. A caller that must tell them apart has to ask the file
  // system itself, as ReadFlagFile does.
  if (!f) return "";
  std::ostringstream os;
  os << f.rdbuf();
  return os.str();
}

std::vector<std::string> ReadTextLines(const std::string& path) {
  return text::SplitLines(text::DecodeFileText(ReadBytes(path)));
}

std::vector<LogLine> ReadLogFile(const std::string& path) {
  std::vector<LogLine> out;
  for (const auto& line : ReadTextLines(path)) {
    LogLine l;
    l.raw = line;
    // Each comma is searched only when the one before it was found, so a short line leaves its
    // later fields empty. Without any comma the whole line becomes the program.
    size_t c1 = line.find(','), c2 = std::string::npos, c3 = std::string::npos;
    if (c1 != std::string::npos) c2 = line.find(',', c1 + 1);
    if (c2 != std::string::npos) c3 = line.find(',', c2 + 1);
    l.program = line.substr(0, c1);
    if (c1 != std::string::npos) l.stamp = line.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    if (c2 != std::string::npos) l.code = line.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
    // Everything after the third comma belongs to the message: "p,2024/01/02 03:04:05,9,a,b" gives
    // code "9" and message "a,b".
    if (c3 != std::string::npos) l.message = line.substr(c3 + 1);
    out.push_back(l);
  }
  return out;
}

std::optional<FlagLine> ReadFlagFile(const std::string& path) {
  struct stat st {};
  // No file gives nullopt, whereas an existing but empty file gives a FlagLine with empty fields.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto lines = ReadTextLines(path);
  FlagLine f;
  if (lines.empty()) return f;
  f.raw = lines[0];
  const std::vector<std::string> fields = text::Split(lines[0], ",");
  if (fields.size() > 0) f.program = fields[0];
  if (fields.size() > 1) f.date = fields[1];
  if (fields.size() > 2) f.status = fields[2];
  return f;
}

// --- BatchFamily ---

BatchFamily::BatchFamily(std::string family, const testsupport::TestDb& db)
    : family_(std::move(family)), db_(db) {
  ::mkdir(logDir().c_str(), 0755);
  ::mkdir(flagDir().c_str(), 0755);
}

// An empty database user or password is written as "-", so neither key stands in the file without
// a value. The flag and log names follow the same pattern as flagPath and logPath.
KeyTable BatchFamily::CommonKeys(const std::string& smtp) const {
  return {{"DB_TYPE", "0"},
          {"LOCAL_DB_DSN", db_.dsn},
          {"LOCAL_DB_USER", db_.user.empty() ? "-" : db_.user},
          {"LOCAL_DB_PASSWORD", db_.password.empty() ? "-" : db_.password},
          {"FLAG_FILE_PATH", flagDir()},
          {"FLAG_FILE_NAME", family_ + "_flag.txt"},
          {"LOG_FILE_PATH", logDir()},
          {"LOG_FILE_HEADNAME", family_ + "_"},
          {"SENDMAIL_SERVICE", "1"},
          {"SV_NAME", smtp},
          {"DOMAIN_NAME", "example.jp"},
          {"MAIL_FROM", "batch"},
          {"COMMIT_TIMING_COUNT", "2"}};
}

std::string BatchFamily::iniPath() const { return dir() + "/" + family_ + "_conf.ini"; }

void BatchFamily::WriteConfig(const KeyTable& keys) const {
  // A failed assertion leaves only this function. The test is marked as failed, but the caller
  // goes on unless it checks for that.
  ASSERT_TRUE(WriteConfigFile(iniPath(), keys)) << iniPath();
}

// Builds the variables in three layers: those of the database, the caller's extra ones, and the
// clock. An empty fakeTime leaves the program on the real clock.
std::vector<std::string> BatchFamily::RunEnvironment(const std::string& fakeTime,
                                                     const std::string& preload,
                                                     const std::vector<std::string>& extraEnv) const {
  std::vector<std::string> env = db_.Environment();
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::string preloads = preload;
  if (!fakeTime.empty()) {
    // The fake clock library preloaded into the program, as the faketime command does, without
    // that command's own process in between (a program run costs a third less).
    preloads = ORGTEST_LIBFAKETIME + (preload.empty() ? "" : ":" + preload);
    env.push_back("FAKETIME=" + fakeTime);
    // Only the calendar clock is fixed; timeouts keep their real clock, and files keep the
    // change times a test gave them.
    env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    env.push_back("NO_FAKE_STAT=1");
  }
  // Both libraries share one entry, since LD_PRELOAD takes a list separated by colons; the clock
  // library comes first. With neither library the variable is not added.
  if (!preloads.empty()) env.push_back("LD_PRELOAD=" + preloads);
  return env;
}

// The program is started in the family folder, so relative paths such as that of the fallback log
// end up there and not in the test's own directory.
BatchFamily::RunResult BatchFamily::Run(const std::string& program, const std::string& fakeTime,
                                        const std::string& preload,
                                        const std::vector<std::string>& extraEnv) const {
  RunResult r;
  r.exitCode = testsupport::Run({testsupport::BinDir() + "/" + program}, dir(),
                                RunEnvironment(fakeTime, preload, extraEnv), &r.output);
  return r;
}

// Uses the same command, folder and clock as Run, but leaves the process in the caller's proc and
// collects no output or exit code here.
bool BatchFamily::Start(testsupport::Process& proc, const std::string& program,
                        const std::string& fakeTime) const {
  return proc.Start({testsupport::BinDir() + "/" + program}, dir(),
                    RunEnvironment(fakeTime, "", {}));
}

// For the family "qelta" and "20240102" the name is "qelta_20240102.log", which is
// LOG_FILE_HEADNAME from CommonKeys followed by the date.
std::string BatchFamily::logPath(const std::string& ymd) const {
  return logDir() + "/" + family_ + "_" + ymd + ".log";
}
std::vector<LogLine> BatchFamily::Log(const std::string& ymd) const {
  return ReadLogFile(logPath(ymd));
}
std::string BatchFamily::fallbackLogPath() const { return dir() + "/DefultLog.log"; }
std::vector<LogLine> BatchFamily::FallbackLog() const { return ReadLogFile(fallbackLogPath()); }
std::string BatchFamily::flagPath() const { return flagDir() + "/" + family_ + "_flag.txt"; }
std::optional<FlagLine> BatchFamily::Flag() const { return ReadFlagFile(flagPath()); }
void BatchFamily::WriteFlag(const std::string& line) const {
  ASSERT_TRUE(WriteTextFile(flagPath(), line + "\r\n"));
}

std::vector<std::string> BatchFamily::Messages(const std::string& ymd,
                                               const std::string& code) const {
  std::vector<std::string> out;
  for (const auto& l : Log(ymd))
    if (l.code == code) out.push_back(l.program + ":" + l.message);
  return out;
}

// An empty flag file gives ",," and so stays distinct from a missing one.
std::string BatchFamily::FlagText() const {
  auto f = Flag();
  return f ? f->program + "," + f->date + "," + f->status : "(none)";
}

void AddAdmin(odbc::Connection& conn, const std::string& userId, const std::string& stYmd,
              const std::string& edYmd) {
  testsupport::Exec(conn,
                    "INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, ST_YMD, ED_YMD) VALUES (?, ?, ?, ?)",
                    {"ADMN", userId, stYmd, edYmd});
}

// Cuts by fixed positions: "2024-01-02 03:04:05" gives "20240102". The text must begin with the
// year, without the "@" that libfaketime also accepts, and substr throws when it has fewer than 8
// characters.
std::string YmdOf(const std::string& fakeTime) {
  return fakeTime.substr(0, 4) + fakeTime.substr(5, 2) + fakeTime.substr(8, 2);
}

std::string SlashDateOf(const std::string& fakeTime) {
  return fakeTime.substr(0, 4) + "/" + fakeTime.substr(5, 2) + "/" + fakeTime.substr(8, 2);
}

std::string ShiftYmd(const std::string& ymd, int days) {
  std::string out;
  text::AddDaysYmd(ymd, days, out);
  return out;
}

}  // namespace battest
