// In-process fixture of the framework's unit tests: a temporary current directory, a fresh run
// (no cached configuration, no settings), and a clock that the test can set.
#pragma once

#include <unistd.h>

#include <ctime>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "batch/framework/framework.h"
#include "batch/framework/testhooks.h"
#include "batch/framework/testing/harness.h"
#include "platform/text/text.h"
#include "tests/support/testdb.h"

namespace battest {

inline std::time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Base is ::testing::Test or testsupport::DbTest (then Keys() name the test database).
template <class Base>
class FrameworkFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    char* cwd = ::getcwd(nullptr, 0);
    oldCwd_ = cwd;
    std::free(cwd);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    bat::testhooks::ResetRun();
    SetNow(2026, 12, 14, 10, 0, 0);
    bat::gstrIniFileName = "fw_conf.ini";
    bat::gstrProgramName = "fwtest";
  }
  void TearDown() override {
    bat::testhooks::ResetRun();
    bat::testhooks::SetClock(nullptr);
    (void)::chdir(oldCwd_.c_str());
    Base::TearDown();
  }
  void SetNow(int y, int mo, int d, int h, int mi, int s) {
    now_ = LocalTime(y, mo, d, h, mi, s);
    bat::testhooks::SetClock([this] { return now_; });
  }
  const std::string& dir() const { return dir_.path(); }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  // Writes the configuration file from raw UTF-8 text (converted to CP932).
  void WriteIni(const std::string& content, bool utf8 = false) {
    ASSERT_TRUE(WriteTextFile(path("fw_conf.ini"), content, utf8));
  }
  // Common keys with the daily log and the flag in this folder.
  KeyTable Keys() const {
    KeyTable keys{{"DB_TYPE", "0"},          {"LOCAL_DB_DSN", "none"},     {"LOCAL_DB_USER", "u"},
                  {"LOCAL_DB_PASSWORD", "p"}, {"FLAG_FILE_PATH", dir()},    {"FLAG_FILE_NAME", "fw.flg"},
                  {"LOG_FILE_PATH", dir()},   {"LOG_FILE_HEADNAME", "fw_"}, {"SENDMAIL_SERVICE", "1"},
                  {"SV_NAME", "127.0.0.1"},   {"DOMAIN_NAME", "example.jp"}, {"MAIL_FROM", "batch"},
                  {"COMMIT_TIMING_COUNT", "2"}};
    if constexpr (std::is_base_of_v<testsupport::DbTest, Base>) {
      SetKey(keys, "LOCAL_DB_DSN", this->db_.dsn);
      SetKey(keys, "LOCAL_DB_USER", this->db_.user.empty() ? "-" : this->db_.user);
      SetKey(keys, "LOCAL_DB_PASSWORD", this->db_.password.empty() ? "-" : this->db_.password);
    }
    return keys;
  }
  // Writes the keys and runs the common configuration step.
  std::int16_t Configure(const KeyTable& keys) {
    EXPECT_TRUE(WriteConfigFile(path("fw_conf.ini"), keys));
    bat::ConfigValues values;
    return bat::Bat_funReadConfig(bat::kCommonKeys, values);
  }
  std::vector<LogLine> FallbackLines() const { return ReadLogFile(path("DefultLog.log")); }

  testsupport::TempDir dir_;
  std::string oldCwd_;
  std::time_t now_ = 0;
};

using FrameworkTest = FrameworkFixture<::testing::Test>;
using DbFrameworkTest = FrameworkFixture<testsupport::DbTest>;

}  // namespace battest
