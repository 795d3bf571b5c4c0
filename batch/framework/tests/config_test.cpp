/*
 * Checks how settings are read from an ini file and turned into global values. Single lookups
 * write a file with WriteIni and go through Get, while whole configurations go through Configure
 * and are judged by the globals and by the fallback log. A loaded file is cached, so a test that
 * needs a second file calls ResetRun first and then sets the file name again.
 */
#include "batch/framework/tests/fixture.h"

namespace battest {
namespace {

using namespace bat;

class ConfigTest : public FrameworkTest {
 protected:
  std::int16_t Get(const std::string& key, std::string& value, std::string& err) {
    return Bat_funGetIniData(key, value, err);
  }
  std::string IniPath() const { return path("fw_conf.ini"); }
};

// One file and one lookup; rc is 0 for a key that is found and -1 otherwise, with value then
// expected to be empty.
struct GrammarCase {
  const char* name;
  const char* file;
  const char* key;
  int rc;
  const char* value;
};

TEST_F(ConfigTest, LineGrammar) {
  const GrammarCase cases[] = {
      {"lower-case key", "db_type = 1\r\n", "DB_TYPE", 0, "1"},
      {"key asked in lower case", "DB_TYPE=1\r\n", "db_type", 0, "1"},
      {"last occurrence wins", "SV_NAME=a\r\nX=1\r\nSV_NAME=b\r\n", "SV_NAME", 0, "b"},
      {"comment after value", "LOG_FILE_PATH=D:\\batch\\log   # daily logs\r\n", "LOG_FILE_PATH",
       0, "D:\\batch\\log"},
      {"indented line", "    LOG_FILE_PATH=D:\\batch\\log   # daily logs\r\n", "LOG_FILE_PATH",
       0, "D:\\batch\\log"},
      {"heading and words skipped", "[DB]\r\nsome plain words\r\nA=1\r\n", "A", 0, "1"},
      {"blank, tab-only and comment lines skipped", "  \t \r\n\t\r\n# note=x=y\r\n  # c\r\nA=1\r\n",
       "A", 0, "1"},
      {"trailing tab removed", "LOG=C:\\log\t\r\n", "LOG", 0, "C:\\log"},
      {"inner tab removed, inner space kept", "V=a\tb c\r\n", "V", 0, "ab c"},
      {"value case kept", "V=MixedCase\r\n", "V", 0, "MixedCase"},
      {"LF line ends", "A=1\nB=2\n", "B", 0, "2"},
      {"no final line end", "A=1\r\nB=2", "B", 0, "2"},
      {"Japanese value", "TITLE=施設予約\r\n", "TITLE", 0, "施設予約"},
      {"missing key", "A=1\r\n", "B", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, the second case would be answered from the settings cached for the first.
    testhooks::ResetRun();
    gstrIniFileName = "fw_conf.ini";
    WriteIni(c.file);
    std::string value, err;
    EXPECT_EQ(Get(c.key, value, err), c.rc);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(ConfigTest, Utf8FileIsAccepted) {
  WriteIni("TITLE=在席バッチ\nDOMAIN_NAME=example.jp\n", /*utf8=*/true);
  std::string value, err;
  ASSERT_EQ(Get("TITLE", value, err), 0) << err;
  EXPECT_EQ(value, "在席バッチ");
}

TEST_F(ConfigTest, InvalidLinesStopTheLoading) {
  // Each pair holds the file and the line as the message quotes it, with leading space and
  // trailing comment kept. In the first case A=1 is valid and comes before the bad line, yet
  // looking up A still fails, because one bad line fails the whole load.
  const std::pair<const char*, const char*> cases[] = {
      {"A=1\r\nSV_NAME=\r\nB=2\r\n", "SV_NAME="},
      {"A=B=C   # two\r\n", "A=B=C   # two"},
      {" =value\r\n", " =value"},
  };
  for (const auto& [file, shown] : cases) {
    SCOPED_TRACE(file);
    testhooks::ResetRun();
    gstrIniFileName = "fw_conf.ini";
    WriteIni(file);
    std::string value, err;
    EXPECT_EQ(Get("A", value, err), -1);
    EXPECT_EQ(err, "環境ファイル(" + IniPath() + ")の\"" + shown + "\"は無効な設定です");
  }
}

TEST_F(ConfigTest, PasswordOfAnInvalidLineIsNotShown) {
  WriteIni("local_db_password = se=cret # comment\r\n");
  std::string value, err;
  EXPECT_EQ(Get("LOCAL_DB_PASSWORD", value, err), -1);
  // For a password key the quoted line is cut after its first equals sign, so neither "se" nor
  // "cret" reaches the message.
  EXPECT_EQ(err, "環境ファイル(" + IniPath() + ")の\"local_db_password =\"は無効な設定です");
  EXPECT_EQ(err.find("cret"), std::string::npos);
}

TEST_F(ConfigTest, MissingKeyAndMissingFileTexts) {
  WriteIni("A=1\r\n");
  std::string value, err;
  EXPECT_EQ(Get("Sv_Name", value, err), -1);
  // The message repeats the key as the caller spelled it, although matching ignores case.
  EXPECT_EQ(err, "環境ファイル(" + IniPath() + ")に『Sv_Name』が存在しません。");

  // A=1 is still cached here, so the missing file would go unnoticed without this reset.
  testhooks::ResetRun();
  gstrIniFileName = "other_conf.ini";
  EXPECT_EQ(Get("A", value, err), -1);
  EXPECT_EQ(err, "エラー番号 53 ファイルが見つかりません。(" + Bat_strIniFilePath() + ")");
}

TEST_F(ConfigTest, FileIsReadOnceAndCached) {
  WriteIni("A=1\r\n");
  std::string value, err;
  ASSERT_EQ(Get("A", value, err), 0);
  // The file changes with no reset in between, so the second lookup must still give 1.
  WriteIni("A=2\r\n");
  ASSERT_EQ(Get("A", value, err), 0);
  EXPECT_EQ(value, "1");
}

TEST_F(ConfigTest, TooManySettingsOverflow) {
  std::string big;
  // The keys K0 to K32767 are all different, which makes 32768 settings, one more than a signed
  // 16-bit count can hold. K1 stands near the top of the file and still cannot be read.
  for (int i = 0; i < 32768; ++i) big += "K" + std::to_string(i) + "=v\n";
  WriteIni(big);
  std::string value, err;
  EXPECT_EQ(Get("K1", value, err), -1);
  EXPECT_EQ(err, "エラー番号 6 オーバーフローしました。");
}

TEST_F(ConfigTest, CommonSettingsAndDerivedValues) {
  ASSERT_EQ(Configure(Keys()), 0);
  EXPECT_EQ(gSettings.dbType, 0);
  EXPECT_EQ(gSettings.localDbPassword, "p");
  EXPECT_EQ(gSettings.commitLimit, 2);
  EXPECT_EQ(gstrLogFileName, "fw_20261214.log");
  EXPECT_EQ(gstrMailFrom, "batch@example.jp");
  EXPECT_EQ(Bat_strLogPath(), dir() + "/fw_20261214.log");
  EXPECT_TRUE(FallbackLines().empty());
}

// The domain is trimmed first; a blank one leaves the name alone, and an at sign is added only if
// the domain does not already start with one.
TEST_F(ConfigTest, SenderAddressRule) {
  EXPECT_EQ(Bat_strMailAddress("batch", "example.jp"), "batch@example.jp");
  EXPECT_EQ(Bat_strMailAddress("batch", "  example.jp "), "batch@example.jp");
  EXPECT_EQ(Bat_strMailAddress("batch", ""), "batch");
  EXPECT_EQ(Bat_strMailAddress("batch", "   "), "batch");
  EXPECT_EQ(Bat_strMailAddress("batch", "@mail.example.jp"), "batch@mail.example.jp");
}

TEST_F(ConfigTest, NumericSettingsAreCheckedNotGuessed) {
  struct Case {
    const char* key;
    const char* value;
    bool ok;
    int stored;
  };
  // DB_TYPE must be a whole number in the signed 16-bit range. COMMIT_TIMING_COUNT is looser: "99
  // rows" gives 99, "2.6" rounds to 3 and "abc" gives 0, but the result must lie between 0 and
  // 32766.
  const Case cases[] = {
      {"DB_TYPE", "1", true, 1},           {"DB_TYPE", "-32768", true, -32768},
      {"DB_TYPE", "32767", true, 32767},   {"DB_TYPE", "32768", false, 0},
      {"DB_TYPE", "abc", false, 0},        {"DB_TYPE", "1.5", false, 0},
      {"COMMIT_TIMING_COUNT", "0", true, 0},
      {"COMMIT_TIMING_COUNT", "99 rows", true, 99},
      {"COMMIT_TIMING_COUNT", "2.6", true, 3},
      {"COMMIT_TIMING_COUNT", "abc", true, 0},
      {"COMMIT_TIMING_COUNT", "32766", true, 32766},
      {"COMMIT_TIMING_COUNT", "32767", false, 0},
      {"COMMIT_TIMING_COUNT", "-1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    testhooks::ResetRun();
    gstrIniFileName = "fw_conf.ini";
    gstrProgramName = "fwtest";
    ::unlink(path("DefultLog.log").c_str());
    KeyTable keys = Keys();
    SetKey(keys, c.key, c.value);
    EXPECT_EQ(Configure(keys), c.ok ? 0 : -1);
    if (c.ok) {
      // Any key other than DB_TYPE is compared with commitLimit, so a case for a third key needs
      // its own branch.
      EXPECT_EQ(std::string(c.key) == "DB_TYPE" ? gSettings.dbType : gSettings.commitLimit,
                c.stored);
    } else {
      // Nothing stored, and the reason is in the fallback log.
      EXPECT_EQ(gstrLogFileName, "");
      auto lines = FallbackLines();
      // The log is deleted before each case, so the count covers this case alone; the assertion
      // also protects the lines[0] accesses below.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].code, "9");
      EXPECT_NE(lines[0].message.find(c.key), std::string::npos);
    }
  }
}

TEST_F(ConfigTest, FirstMissingKeyIsLoggedToTheFallbackLog) {
  KeyTable keys = Keys();
  // Two keys are missing but one log line is expected, because checking stops at SV_NAME.
  RemoveKey(keys, "SV_NAME");
  RemoveKey(keys, "MAIL_FROM");
  EXPECT_EQ(Configure(keys), -1);
  auto lines = FallbackLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].program, "fwtest");
  EXPECT_EQ(lines[0].code, "9");
  EXPECT_EQ(lines[0].message, "環境ファイル(" + IniPath() + ")に『SV_NAME』が存在しません。");
  EXPECT_EQ(gSettings.localDbDsn, "");
}

}  // namespace
}  // namespace battest
