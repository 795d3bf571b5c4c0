#include "platform/inet/ftp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/text/text.h"
#include "tests/support/ftpserver.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using namespace inet;

namespace {

const FtpTime kNow{2026, 12, 14, 20, 0, 0};

struct ListCase {
  std::string line;
  bool parsed;
  std::string name;
  uint32_t attributes;
  int64_t size;
  FtpTime time;
};

TEST(FtpListing, ParsesUnixAndDosLines) {
  const std::string sjisName = text::Utf8ToCp932("報告書 第1版.txt");
  const std::vector<ListCase> cases = {
      {"-rw-r--r--   1 owner    group        1234 Dec 06 09:05 a.txt", true, "a.txt", kAttrNormal,
       1234, {2026, 12, 6, 9, 5, 0}},
      {"drwxr-xr-x   2 owner    group        4096 Jan 02  2010 cabinet0001", true, "cabinet0001",
       kAttrDirectory, 4096, {2010, 1, 2, 0, 0, 0}},
      // A month-day ahead of today (plus a day) belongs to last year.
      {"-rw-r--r--   1 o g 5 Dec 16 10:00 late.txt", true, "late.txt", kAttrNormal, 5,
       {2025, 12, 16, 10, 0, 0}},
      {"-rw-r--r--   1 o g 5 Dec 15 10:00 tomorrow.txt", true, "tomorrow.txt", kAttrNormal, 5,
       {2026, 12, 15, 10, 0, 0}},
      // Sizes beyond 32 bits.
      {"-rw-r--r--   1 o g 5368709120 Mar 01 2024 big.iso", true, "big.iso", kAttrNormal,
       5368709120LL, {2024, 3, 1, 0, 0, 0}},
      // Blanks inside and at the end of names are kept; one blank separates the date.
      {"-rw-r--r--   1 o g 1 Feb 28 23:59 two  words ", true, "two  words ", kAttrNormal, 1,
       {2026, 2, 28, 23, 59, 0}},
      {"-rw-r--r--   1 o g 1 Feb 28 23:59  leading", true, " leading", kAttrNormal, 1,
       {2026, 2, 28, 23, 59, 0}},
      // Without the group column.
      {"-rw-r--r--   1 owner 77 Jul 04 2021 nogroup.bin", true, "nogroup.bin", kAttrNormal, 77,
       {2021, 7, 4, 0, 0, 0}},
      // Owner without write permission: read-only; a directory so marked is no plain one.
      {"dr-xr-xr-x   2 o g 0 Jul 04 2021 locked", true, "locked", kAttrDirectory | kAttrReadOnly,
       0, {2021, 7, 4, 0, 0, 0}},
      {"lrwxrwxrwx   1 o g 7 Jul 04 2021 link -> target", true, "link", kAttrNormal, 7,
       {2021, 7, 4, 0, 0, 0}},
      {"-rw-r--r--   1 o g 9 Dec 01 08:00 " + sjisName, true, "報告書 第1版.txt", kAttrNormal, 9,
       {2026, 12, 1, 8, 0, 0}},
      {"drwxr-xr-x   2 o g 0 Dec 01 08:00 .", false, "", 0, 0, {}},
      {"drwxr-xr-x   2 o g 0 Dec 01 08:00 ..", false, "", 0, 0, {}},
      {"total 12", false, "", 0, 0, {}},
      {"", false, "", 0, 0, {}},
      // Bytes that are no CP932 text would name another file once converted.
      {"-rw-r--r--   1 o g 1 Dec 01 08:00 bad\x82", false, "", 0, 0, {}},
      {"-rw-r--r--   1 o g 1 Dec 01 08:00 tab\there", false, "", 0, 0, {}},
      // DOS form.
      {"12-06-10  09:05AM       <DIR>          Folder One", true, "Folder One", kAttrDirectory, 0,
       {2010, 12, 6, 9, 5, 0}},
      {"12-06-2010  09:05PM           1234567 report.doc", true, "report.doc", kAttrNormal,
       1234567, {2010, 12, 6, 21, 5, 0}},
      {"01-31-99  12:10AM             6442450944 huge.bin", true, "huge.bin", kAttrNormal,
       6442450944LL, {1999, 1, 31, 0, 10, 0}},
      {"02-01-24  12:30PM  <DIR>  ..", false, "", 0, 0, {}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.line);
    FtpFindData d;
    ASSERT_EQ(ParseListLine(c.line, kNow, d), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.attributes, c.attributes);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.lastWrite.year, c.time.year);
    EXPECT_EQ(d.lastWrite.month, c.time.month);
    EXPECT_EQ(d.lastWrite.day, c.time.day);
    EXPECT_EQ(d.lastWrite.hour, c.time.hour);
    EXPECT_EQ(d.lastWrite.minute, c.time.minute);
  }
  // A whole listing with CRLF lines.
  auto all = ParseListing("total 2\r\n-rw-r--r-- 1 o g 1 Jan 01 2020 x\r\n"
                          "drwxr-xr-x 2 o g 0 Jan 01 2020 y\r\n", kNow);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "x");
  EXPECT_EQ(all[1].attributes, kAttrDirectory);
}

TEST(FtpListing, PlainNames) {
  for (const char* ok : {"a", "報告書.txt", "a b", "..a", "back\\slash"}) EXPECT_TRUE(IsPlainName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "line\nfeed", "\x7f"}) EXPECT_FALSE(IsPlainName(bad)) << bad;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Client connections of this machine to `port` that are still established.
int EstablishedTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, state;
    ls >> sl >> local >> remote >> state;
    if (state != "01") continue;
    unsigned rport = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (static_cast<int>(rport) == port) ++n;
  }
  return n;
}

class FtpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("ftp-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    root_ = work_ / "root";
    local_ = work_ / "local";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "locked");
    fs::create_directories(local_);
    ASSERT_TRUE(server_.Start(root_.string(), {"locked"}));
    FtpSessionOptions o;
    o.port = server_.port();
    session_ = FtpSession(o);
  }
  void TearDown() override {
    server_.Stop();
    fs::remove_all(work_);
  }
  fs::path work_, root_, local_;
  testsupport::FtpServer server_;
  FtpSession session_;
};

TEST_F(FtpServerTest, ListsNavigatesAndClosesItsConnection) {
  WriteAll((root_ / "sub" / "日本語の名前.txt").string(), std::string(1025, 'x'));
  WriteAll((root_ / "sub" / "with blank.txt").string(), "");
  fs::create_directory(root_ / "sub" / "子フォルダ");
  {
    // A sparse file beyond 4 GB shows its 64-bit size.
    std::ofstream big(root_ / "sub" / "big.bin");
  }
  fs::resize_file(root_ / "sub" / "big.bin", 5LL << 30);
  {
    FtpConnection c;
    ASSERT_TRUE(c.Connect(session_, "127.0.0.1"));
    EXPECT_EQ(c.CurrentDirectory(), "/");
    ASSERT_TRUE(c.SetCurrentDirectory("sub"));
    EXPECT_EQ(c.CurrentDirectory(), "/sub");
    std::vector<FtpFindData> entries;
    ASSERT_TRUE(c.FindFiles("", entries));
    std::map<std::string, FtpFindData> byName;
    for (auto& e : entries) byName[e.name] = e;
    ASSERT_EQ(byName.size(), 4u);
    EXPECT_EQ(byName["日本語の名前.txt"].size, 1025);
    EXPECT_EQ(byName["with blank.txt"].size, 0);
    EXPECT_EQ(byName["子フォルダ"].attributes, kAttrDirectory);
    EXPECT_EQ(byName["big.bin"].size, 5LL << 30);
    EXPECT_EQ(EstablishedTo(server_.port()), 1);

    // A missing directory: the server's refusal with its reply; the current one stays.
    EXPECT_FALSE(c.SetCurrentDirectory("/nowhere"));
    EXPECT_EQ(c.LastError(), kErrExtended);
    EXPECT_EQ(LastError(), kErrExtended);
    EXPECT_NE(LastResponseInfo().find("550"), std::string::npos) << LastResponseInfo();
    EXPECT_EQ(c.CurrentDirectory(), "/sub");
    EXPECT_FALSE(c.FindFiles("/nowhere", entries));
    EXPECT_EQ(c.LastError(), kErrExtended);

    // An empty directory lists nothing, as a find that finds nothing.
    EXPECT_FALSE(c.FindFiles("子フォルダ", entries));
    EXPECT_EQ(c.LastError(), kErrNoMoreFiles);
    EXPECT_TRUE(entries.empty());
  }
  // The destructor closed the control connection.
  EXPECT_EQ(EstablishedTo(server_.port()), 0);
}

TEST_F(FtpServerTest, TransfersAreBinaryAndDownloadsLandWhole) {
  std::string bytes("line\r\nnext\n\0nul\xff\xfe\x80\x82\xa0 end\r", 26);
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7);
  const std::string src = (local_ / "送信.bin").string();
  WriteAll(src, bytes);
  FtpConnection c;
  ASSERT_TRUE(c.Connect(session_, "127.0.0.1"));
  ASSERT_TRUE(c.SetCurrentDirectory("/sub"));
  int64_t lastDone = 0;
  ASSERT_TRUE(c.PutFile(src, "受信.bin", [&](int64_t done, int64_t) {
    lastDone = done;
    return true;
  }));
  EXPECT_EQ(lastDone, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(ReadAll((root_ / "sub" / "受信.bin").string()) == bytes);

  const std::string dst = (local_ / "戻り.bin").string();
  ASSERT_TRUE(c.GetFile("/sub/受信.bin", dst, true));
  EXPECT_TRUE(ReadAll(dst) == bytes);

  // failIfExists keeps an existing file; otherwise it is replaced whole.
  WriteAll(dst, "old");
  EXPECT_FALSE(c.GetFile("受信.bin", dst, true));
  EXPECT_EQ(c.LastError(), kErrFileExists);
  EXPECT_EQ(ReadAll(dst), "old");
  ASSERT_TRUE(c.GetFile("受信.bin", dst, false));
  EXPECT_TRUE(ReadAll(dst) == bytes);

  // A failed download leaves the file it was to replace as it was, and no temporary file.
  WriteAll(dst, "keep me");
  EXPECT_FALSE(c.GetFile("missing.bin", dst, false));
  EXPECT_EQ(c.LastError(), kErrExtended);
  EXPECT_NE(c.LastResponse().find("550"), std::string::npos);
  EXPECT_EQ(ReadAll(dst), "keep me");
  int files = 0;
  for (auto& e : fs::directory_iterator(local_)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2);  // 送信.bin and 戻り.bin

  // A missing local source.
  EXPECT_FALSE(c.PutFile((local_ / "none").string(), "none"));
  EXPECT_EQ(c.LastError(), kErrFileNotFound);
}

TEST_F(FtpServerTest, RenamesDeletesAndMakesDirectories) {
  WriteAll((root_ / "sub" / "a.txt").string(), "a");
  FtpConnection c;
  ASSERT_TRUE(c.Connect(session_, "127.0.0.1"));
  ASSERT_TRUE(c.RenameFile("/sub/a.txt", "/sub/名前.txt"));
  EXPECT_TRUE(fs::exists(root_ / "sub" / "名前.txt"));
  ASSERT_TRUE(c.SetCurrentDirectory("/sub"));
  ASSERT_TRUE(c.DeleteFile("名前.txt"));
  EXPECT_FALSE(fs::exists(root_ / "sub" / "名前.txt"));
  EXPECT_FALSE(c.DeleteFile("名前.txt"));
  EXPECT_EQ(c.LastError(), kErrExtended);
  EXPECT_EQ(c.LastResponse().substr(0, 3), "550");
  ASSERT_TRUE(c.CreateDirectory("新しいフォルダ"));
  EXPECT_TRUE(fs::is_directory(root_ / "sub" / "新しいフォルダ"));
  ASSERT_TRUE(c.RemoveDirectory("/sub/新しいフォルダ"));
  EXPECT_FALSE(fs::exists(root_ / "sub" / "新しいフォルダ"));
  // A name with a line break never reaches the server as a command.
  EXPECT_FALSE(c.DeleteFile("x\r\nDELE y"));
  EXPECT_EQ(c.LastError(), kErrInvalidName);
  // Nor a character that has no CP932 form.
  EXPECT_FALSE(c.CreateDirectory("emoji\xF0\x9F\x98\x80"));
  EXPECT_EQ(c.LastError(), kErrInvalidName);
}

TEST_F(FtpServerTest, RefusalsCarryTheServersReply) {
  WriteAll((local_ / "f.txt").string(), "f");
  FtpConnection c;
  ASSERT_TRUE(c.Connect(session_, "127.0.0.1"));
  // Permission denied by the server.
  EXPECT_FALSE(c.PutFile((local_ / "f.txt").string(), "/locked/f.txt"));
  EXPECT_EQ(c.LastError(), kErrExtended);
  EXPECT_EQ(c.LastResponse().substr(0, 3), "550") << c.LastResponse();
  EXPECT_NE(c.LastResponse().find("privileges"), std::string::npos) << c.LastResponse();
  EXPECT_FALSE(fs::exists(root_ / "locked" / "f.txt"));
  // After a refusal the connection still works.
  EXPECT_TRUE(c.PutFile((local_ / "f.txt").string(), "/sub/f.txt"));
}

TEST_F(FtpServerTest, ConnectionFailures) {
  const int port = server_.port();
  server_.Stop();
  FtpConnection c;
  EXPECT_FALSE(c.Connect(session_, "127.0.0.1"));
  EXPECT_EQ(c.LastError(), kErrCannotConnect);
  EXPECT_EQ(LastError(), kErrCannotConnect);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_FALSE(c.Connect(session_, "no-such-host.invalid"));
  EXPECT_EQ(c.LastError(), kErrNameNotResolved);
  // Operations on a connection that is not open.
  std::vector<FtpFindData> entries;
  EXPECT_FALSE(c.FindFiles("/", entries));
  EXPECT_EQ(c.LastError(), kErrIncorrectHandleState);
  (void)port;
}

}  // namespace
