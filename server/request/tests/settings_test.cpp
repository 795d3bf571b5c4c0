// The settings file reader and the dispatcher's number conversion.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/text/encoding.h"
#include "server/request/dropsrv.h"
#include "server/request/shiftsrv.h"
#include "tests/support/testdb.h"

namespace {

using orgshift::SettingsFile;

// Each test gets its own temporary folder holding at most one settings file. Write replaces that
// file, and Get turns a lookup into one string, so a single comparison checks either the value or
// the whole error message.
class SettingsFileTest : public ::testing::Test {
 protected:
  // Literals are UTF-8 and are converted to code page 932 unless cp932 is false. The path stays
  // the same and the old content is truncated, so a second call changes the file under a
  // SettingsFile that already exists. The temporary stream closes at the end of its statement, so
  // the bytes are on file before the path is returned.
  std::string Write(const std::string& utf8, bool cp932 = true) {
    const std::string path = dir_.path() + "/SHIFTSRV.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << (cp932 ? text::Utf8ToCp932(utf8) : utf8);
    return path;
  }
  // Any result other than 0 becomes "ERR:" plus the message, so a failed lookup can't pass for a
  // value.
  static std::string Get(SettingsFile& f, const std::string& key, int16_t* rc = nullptr,
                         std::string* err = nullptr) {
    std::string value = "(untouched)", e;
    int16_t r = f.Lookup(key, value, e);
    if (rc) *rc = r;
    if (err) *err = e;
    return r == 0 ? value : "ERR:" + e;
  }
  testsupport::TempDir dir_;
};

TEST_F(SettingsFileTest, ParsesKeysValuesCommentsBlanksAndTabs) {
  // Tabs vanish even inside a value, so "/srv/im\tail" reads as "/srv/imail". A # cuts the value
  // wherever it stands, so "FF#00" leaves "FF".
  const std::string path = Write(
      "  local_db_dsn = orgdb  # the data source\r\n"
      "# a comment line\r\n"
      "   # an indented comment\r\n"
      "NO_EQUALS_HERE\r\n"
      "\r\n"
      " \t \r\n"
      "ML_FOLDER=\t/srv/im\tail\r\n"
      "ONLY_TABS=\t\t\r\n"
      "WIDE=\u3000値\u3000\r\n"
      "COLOR=FF#00\r\n"
      "TWICE=first\r\n"
      "twice=second\r\n"
      "名前=日本語の値\r\n");
  SettingsFile f(path);
  EXPECT_EQ(Get(f, "Local_DB_Dsn"), "orgdb");
  EXPECT_EQ(Get(f, "ML_FOLDER"), "/srv/imail");
  EXPECT_EQ(Get(f, "WIDE"), "\u3000値\u3000");  // full-width blanks are not trimmed
  EXPECT_EQ(Get(f, "COLOR"), "FF");
  // TWICE and twice are one key because case is ignored, and the later line wins.
  EXPECT_EQ(Get(f, "TWICE"), "second");
  EXPECT_EQ(Get(f, "名前"), "日本語の値");
  // A value of nothing but tabs makes the key absent without making the line invalid, so the other
  // lookups still work.
  EXPECT_EQ(Get(f, "ONLY_TABS"),
            "ERR:環境ファイル(" + path + ")に『ONLY_TABS』が存在しません。");
  // A line without an equals sign is skipped. The message repeats the key as the caller spelled
  // it, not as the file does.
  EXPECT_EQ(Get(f, "no_equals_here"),
            "ERR:環境ファイル(" + path + ")に『no_equals_here』が存在しません。");
}

TEST_F(SettingsFileTest, AcceptsUtf8Files) {
  SettingsFile f(Write("LOCAL_DB_DSN=データ\n", false));
  EXPECT_EQ(Get(f, "LOCAL_DB_DSN"), "データ");
}

TEST_F(SettingsFileTest, InvalidLinesFailEveryLookupQuotingTheLine) {
  // In turn: no value left once the comment is cut, no key, and a second equals sign.
  const char* lines[] = {"KEY=  # no value", " = value", "A=B=C"};
  for (const char* bad : lines) {
    // The valid setting comes first and is the one looked up, which shows that one bad line fails
    // the whole file and not just its own key.
    const std::string path = Write(std::string("LOCAL_DB_DSN=orgdb\r\n") + bad + "\r\n");
    SettingsFile f(path);
    const std::string message = "ERR:環境ファイル(" + path + ")の\"" + bad + "\"は無効な設定です";
    EXPECT_EQ(Get(f, "LOCAL_DB_DSN"), message) << bad;
    EXPECT_EQ(Get(f, "LOCAL_DB_DSN"), message) << bad;  // read again, fails again
    // Once the line is fixed, the same instance reads the file afresh.
    Write("LOCAL_DB_DSN=fixed\r\n");
    EXPECT_EQ(Get(f, "LOCAL_DB_DSN"), "fixed") << bad;
  }
}

TEST_F(SettingsFileTest, MissingFileFailsWithErrorNumberThenNotFound) {
  // The extra "/./" still names the file that Write creates, and the message must quote the path
  // as the constructor got it.
  const std::string path = dir_.path() + "/./SHIFTSRV.ini";
  SettingsFile f(path);
  std::string first = Get(f, "LOCAL_DB_DSN");
  EXPECT_EQ(first.rfind("ERR:エラー番号 ", 0), 0u) << first;
  EXPECT_EQ(first.find("環境ファイル"), std::string::npos);
  // The file is not tried again within the instance, even when it appears.
  Write("LOCAL_DB_DSN=orgdb\r\n");
  EXPECT_EQ(Get(f, "LOCAL_DB_DSN"),
            "ERR:環境ファイル(" + path + ")に『LOCAL_DB_DSN』が存在しません。");
}

// Every request makes its own instance; the file is read once for all of them, and again
// when it changes.
TEST_F(SettingsFileTest, AnUnchangedFileIsReadOnceForEveryInstance) {
  const std::string path = Write("LOCAL_DB_DSN=first\r\n");
  // With the times set an hour back, the rewrite below is sure to give the file a different
  // modification time, however coarse the file system's clock is.
  const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), anHourAgo, 0), 0);
  // The counter is shared by all instances in the process, so only its increase says anything
  // about this test.
  const uint64_t before = SettingsFile::FileReads();
  for (int i = 0; i < 3; ++i) {
    SettingsFile f(path);
    EXPECT_EQ(Get(f, "LOCAL_DB_DSN"), "first");
  }
  EXPECT_EQ(SettingsFile::FileReads() - before, 1u);
  Write("LOCAL_DB_DSN=second\r\n");
  SettingsFile f(path);
  EXPECT_EQ(Get(f, "LOCAL_DB_DSN"), "second");
}

// Unlike the batch programs' reader, which then fails every lookup, the settings past the
// 32767th are dropped after the first lookup has reported them.
TEST_F(SettingsFileTest, TooManySettingsFailTheFirstLookupThenTheFirst32767Serve) {
  std::string big;
  // One setting more than an int16_t can count.
  for (int i = 1; i <= 32768; ++i) big += "K" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  SettingsFile f(Write(big));
  // Even K1, well within the limit, fails on the first lookup, because the error concerns the file
  // and not the key.
  EXPECT_EQ(Get(f, "K1"), "ERR:エラー番号 " + std::to_string(EOVERFLOW) +
                              " too many settings (more than 32767)");
  EXPECT_EQ(Get(f, "K32767"), "v32767");
  EXPECT_EQ(Get(f, "K32768").rfind("ERR:環境ファイル(", 0), 0u);
}

TEST_F(SettingsFileTest, FailureLeavesTheValueUntouched) {
  SettingsFile f(Write("A=1\r\n"));
  std::string value = "keep", err;
  EXPECT_EQ(f.Lookup("B", value, err), -1);
  EXPECT_EQ(value, "keep");
  // A successful lookup leaves the error text alone, so callers must go by the return code and not
  // by whether err is empty.
  err = "keep";
  EXPECT_EQ(f.Lookup("A", value, err), 0);
  EXPECT_EQ(err, "keep");
  EXPECT_EQ(value, "1");
}

TEST(ParseInt16Test, SixteenBitNumbersOnly) {
  // An absent text is accepted as 0, while a present but empty one is refused. The value column
  // counts only where ok is true.
  struct Case {
    const char* text;
    bool present;
    bool ok;
    int value;
  } cases[] = {
      {"", false, true, 0},      {"", true, false, 0},       {"1", true, true, 1},
      {" 201 ", true, true, 201}, {"-5", true, true, -5},     {"+7", true, true, 7},
      {"32767", true, true, 32767}, {"-32768", true, true, -32768},
      {"32768", true, false, 0}, {"-32769", true, false, 0}, {"99999999999", true, false, 0},
      {"abc", true, false, 0},   {"1.5", true, false, 0},    {"1e3", true, false, 0},
      {"-", true, false, 0},     {"0x10", true, false, 0},
  };
  for (const auto& c : cases) {
    // Starting from 123 shows that an absent text really stores 0.
    int16_t v = 123;
    EXPECT_EQ(orgshift::ParseInt16(c.text, c.present, v), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ProtocolTest, ChangeRequestsAreTheTwoHundreds) {
  EXPECT_TRUE(orgshift::IsChangeRequest("201"));
  EXPECT_TRUE(orgshift::IsChangeRequest("213"));
  EXPECT_FALSE(orgshift::IsChangeRequest("214"));
  EXPECT_FALSE(orgshift::IsChangeRequest("107"));
  // A leading 2 is not enough, and neither is a three-digit number past 213.
  EXPECT_FALSE(orgshift::IsChangeRequest("2"));
  orgshift::MemberTable table;
  table.Register("107", [](orgshift::SHIFTSRV&) {});
  EXPECT_TRUE(table.Has("107"));
  // Names match exactly, with no trimming of blanks.
  EXPECT_FALSE(table.Has("107 "));
}

// The reduced build's server information member (not reached through its start event): the
// five folder-tool settings in their order, or the token of the first one missing.
TEST(ReducedBuildServerInformation, FiveSettingsOrTheFirstMissing) {
  const std::string all =
      "SV_ADDRESS=ftp.example.jp\r\nSV_FOLDER=/pub/org\r\nMAINFORM_BACK_COLOR=&H00C0C0C0\r\n"
      "SERVER_LISTVIEW_COLOR=&H00FFFFFF\r\nLOCAL_LISTVIEW_COLOR=12632256\r\n";
  // Removes one whole line, from the key through its line break; the + 2 covers "\r\n". The key
  // must occur in the text, since erase throws when given npos as its position.
  auto without = [&](const std::string& key) {
    std::string text = all;
    const auto at = text.find(key + "=");
    text.erase(at, text.find("\r\n", at) + 2 - at);
    return text;
  };
  // A missing list view colour is answered with the SV_FOLDER token, and an empty SV_ADDRESS gets
  // the same answer as a missing one.
  struct Case {
    std::string ini;
    std::string reply;
  } cases[] = {
      {all, "ftp.example.jp,/pub/org,&H00C0C0C0,&H00FFFFFF,12632256"},
      {without("SV_ADDRESS"), "ERROR:READINFOFILE_SV_ADDRESS"},
      {without("SV_FOLDER"), "ERROR:READINFOFILE_SV_FOLDER"},
      {without("SERVER_LISTVIEW_COLOR"), "ERROR:READINFOFILE_SV_FOLDER"},
      {without("LOCAL_LISTVIEW_COLOR"), "ERROR:READINFOFILE_SV_FOLDER"},
      {"SV_ADDRESS=\r\n" + without("SV_ADDRESS"), "ERROR:READINFOFILE_SV_ADDRESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    testsupport::TempDir root;
    const std::string folder = "asp/orgshift/Server";
    std::filesystem::create_directories(root.path() + "/" + folder);
    std::ofstream(root.path() + "/" + folder + "/DROPSRV.ini", std::ios::binary) << c.ini;
    // Declared before the context, which keeps a pointer to it, so it is destroyed after the
    // context.
    pageengine::ApplicationObject application;
    pageengine::PageContext ctx;
    ctx.server = pageengine::ServerObject(root.path(), folder);
    ctx.application = &application;
    dropsrv::DropSrvOptions options;
    dropsrv::SHIFTSRV web(ctx, options);
    // The member returns 0 for the error replies too, so only the response buffer tells the cases
    // apart.
    EXPECT_EQ(web.GetServerInformation(), 0);
    EXPECT_EQ(ctx.response.Buffer(), c.reply);
  }
}

}  // namespace
