#include "platform/inet/ftp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ftp_test_util.h"
#include "platform/text/text.h"
#include "tests/support/ftpserver.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace inet;
using ftptest::ReadAll;
using ftptest::WriteAll;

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
      // A link: it may lead to a folder, and its size is its own, not a file's.
      {"lrwxrwxrwx   1 o g 7 Jul 04 2021 link -> target", true, "link", kAttrLink, -1,
       {2021, 7, 4, 0, 0, 0}},
      // A second arrow: the link "b.txt -> old" (or the link "b.txt" to "old -> x"); taken at
      // either arrow it may be another entry's name, so it is no row to act on.
      {"lrwxrwxrwx   1 o g 7 Jul 04 2021 b.txt -> old -> x", false, "", 0, 0, {}},
      // A plain file may hold an arrow in its name.
      {"-rw-r--r--   1 o g 1 Jul 04 2021 a -> b", true, "a -> b", kAttrNormal, 1,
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
  for (const char* ok : {"a", "報告書.txt", "a b", "..a", "表.txt"}) EXPECT_TRUE(IsPlainName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "line\nfeed", "\x7f", "a\\b", "..\\dos\\x"}) {
    EXPECT_FALSE(IsPlainName(bad)) << bad;
  }
}

// CP932 gives some characters two codes; the NEC-selected code of 髙 (0xEEE0) converts to the
// same UTF-8 as the IBM one (0xFBFC), which is what the UTF-8 converts back to.
const std::string kNecTakashimaya = "\xEE\xE0\x93\x87\x89\xAE.txt";  // 髙島屋.txt

TEST(FtpListing, KeepsTheServersBytesOfEveryCp932Name) {
  const std::string ibm = "\xFB\xFC\x93\x87\x89\xAE.txt";
  // 表 ends in the byte of "\\" (0x5C) and is no backslash; NEC row 13's ∵ has a JIS twin.
  const std::string hyou = "\x95\x5C.txt", because = "\x87\x9A";
  for (const std::string& raw : {kNecTakashimaya, ibm, hyou, because}) {
    SCOPED_TRACE(raw);
    FtpFindData d;
    ASSERT_TRUE(ParseListLine("-rw-r--r-- 1 o g 3 Dec 01 08:00 " + raw, kNow, d));
    EXPECT_EQ(d.rawName, raw);
    EXPECT_EQ(d.name, text::Cp932ToUtf8(raw));
    ASSERT_TRUE(ParseListLine("12-01-26  08:00AM  3 " + raw, kNow, d));
    EXPECT_EQ(d.rawName, raw);
  }
  FtpFindData d;
  ASSERT_TRUE(ParseListLine("-rw-r--r-- 1 o g 3 Dec 01 08:00 " + kNecTakashimaya, kNow, d));
  EXPECT_EQ(d.name, "髙島屋.txt");
  // Bytes that are no CP932 at all are still refused: a lone lead byte, a byte CP932 leaves
  // unused, a lead byte with a bad second byte.
  for (const std::string bad : {"a\x82", "\x80.txt", "\xA0.txt", "\xFD.txt", "\x82\x20x"}) {
    EXPECT_FALSE(ParseListLine("-rw-r--r-- 1 o g 3 Dec 01 08:00 " + bad, kNow, d)) << bad;
  }
}

TEST(FtpListing, SkipsLinesWithImpossibleValuesOrNames) {
  // Each line is whole but for one value; a server that sends it is broken or hostile, and an
  // entry made of it would show a wrong date or size, or name another file.
  const char* const kSkipped[] = {
      // Unix form.
      "-rw-r--r-- 1 o g 5 Dec 06 10:-1 minute-minus-one",
      "-rw-r--r-- 1 o g 5 Dec 06 10:60 minute-60",
      "-rw-r--r-- 1 o g 5 Dec 06 24:00 hour-24",
      "-rw-r--r-- 1 o g 5 Dec 06 -1:05 hour-minus-one",
      "-rw-r--r-- 1 o g 5 Dec 06 10:5 one-digit-minute",
      "-rw-r--r-- 1 o g 5 Dec 94 10:00 day-94",
      "-rw-r--r-- 1 o g 5 Dec 00 10:00 day-0",
      "-rw-r--r-- 1 o g 5 Apr 31 2020 april-31",
      "-rw-r--r-- 1 o g 5 Feb 29 2023 no-leap-day",
      "-rw-r--r-- 1 o g 5 Feb 30 2024 feb-30",
      "-rw-r--r-- 1 o g 5 Jan 02 0000 year-0",
      "-rw-r--r-- 1 o g 5 Jan 02 20100 year-five-digits",
      "-rw-r--r-- 1 o g -5 Dec 06 10:00 negative",
      "-rw-r--r-- 1 o g 99999999999999999999 Dec 06 10:00 beyond-64-bits",
      "-rw-r--r-- 1 o g 5 Dec 06 10:00 a\\b",
      "-rw-r--r-- 1 o g 5 Dec 06 10:00 ..\\dos\\x",
      "drwxr-xr-x 2 o g 0 Dec 06 10:00 dir\\",
      // DOS form.
      "12-94-10  09:05AM  5 day-94",
      "02-29-23  09:05AM  5 no-leap-day",
      "13-06-10  09:05AM  5 month-13",
      "00-06-10  09:05AM  5 month-0",
      "12-06-10  13:05PM  5 hour-13-pm",
      "12-06-10  00:05AM  5 hour-0-am",
      "12-06-10  24:05  5 hour-24",
      "12-06-10  09:-5AM  5 minute-minus",
      "12-06-10  09:65AM  5 minute-65",
      "12-06-10  -9:05AM  5 hour-minus",
      "12-06-10  09:05XM  5 not-am-pm",
      "12-06-10  09:05AM  -5 negative",
      "12-06-10  09:05AM  +5 plus-sign",
      "12-06-100  09:05AM  5 three-digit-year",
      "12-06-20100  09:05AM  5 five-digit-year",
      "12-06-10  09:05AM  <DIR>  a\\b",
      "12-06-10  09:05AM  5 ..\\dos\\x",
  };
  for (const char* line : kSkipped) {
    FtpFindData d;
    EXPECT_FALSE(ParseListLine(line, kNow, d)) << line;
  }
  // The edges of the ranges stay possible.
  const std::vector<ListCase> kKept = {
      {"-rw-r--r-- 1 o g 0 Feb 29 2024 leap-day", true, "leap-day", kAttrNormal, 0,
       {2024, 2, 29, 0, 0, 0}},
      {"-rw-r--r-- 1 o g 9223372036854775807 Dec 31 23:59 largest", true, "largest", kAttrNormal,
       9223372036854775807LL, {2025, 12, 31, 23, 59, 0}},
      {"-rw-r--r-- 1 o g 1 Jan 1 0:00 one-digit-day-and-hour", true, "one-digit-day-and-hour",
       kAttrNormal, 1, {2026, 1, 1, 0, 0, 0}},
      {"02-29-2024  12:00AM  7 midnight", true, "midnight", kAttrNormal, 7, {2024, 2, 29, 0, 0, 0}},
      {"12-31-99  12:59PM  7 noon", true, "noon", kAttrNormal, 7, {1999, 12, 31, 12, 59, 0}},
      {"01-01-70  23:59  7 clock-of-24", true, "clock-of-24", kAttrNormal, 7,
       {1970, 1, 1, 23, 59, 0}},
  };
  for (const ListCase& c : kKept) {
    SCOPED_TRACE(c.line);
    FtpFindData d;
    ASSERT_TRUE(ParseListLine(c.line, kNow, d));
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(std::vector<int>({d.lastWrite.year, d.lastWrite.month, d.lastWrite.day,
                                d.lastWrite.hour, d.lastWrite.minute}),
              std::vector<int>({c.time.year, c.time.month, c.time.day, c.time.hour,
                                c.time.minute}));
  }
}

// What a caller that must know which names are there gets of each line: an entry, no entry,
// or a line it cannot place (which may stand for any name).
TEST(FtpListing, PlacesEveryLineOrSaysItCannot) {
  struct Case {
    std::string line;
    bool mlsd;
    LinePlace place;
    std::string name;
    uint32_t attributes;
  };
  const std::vector<Case> cases = {
      {"-rw-r--r-- 1 o g 5 Dec 01 08:00 a.txt\r", false, LinePlace::kEntry, "a.txt", kAttrNormal},
      {"-rw-r--r-- 1 o g 5 Dec 01 08:00 .settings", false, LinePlace::kEntry, ".settings",
       kAttrNormal},
      {"total 12", false, LinePlace::kNoEntry, "", 0},
      {"  \r", false, LinePlace::kNoEntry, "", 0},
      {"drwxr-xr-x 2 o g 4096 Dec 01 08:00 .", false, LinePlace::kNoEntry, "", 0},
      {"drwxr-xr-x 2 o g 4096 Dec 01 08:00 ..", false, LinePlace::kNoEntry, "", 0},
      // An impossible date, a name that is no single name, a form no parser knows.
      {"-rw-r--r-- 1 o g 5 Foo 94 08:00 a.txt", false, LinePlace::kUnplaced, "", 0},
      {"-rw-r--r-- 1 o g 5 Dec 01 08:00 a/b.txt", false, LinePlace::kUnplaced, "", 0},
      {"-rw-r--r-- 1 o g 5 Dec 01 08:00 \x81", false, LinePlace::kUnplaced, "", 0},
      {"a.txt", false, LinePlace::kUnplaced, "", 0},
      {"total twelve", false, LinePlace::kUnplaced, "", 0},
      {"drwxr-xr-x 2 o g 4096 Foo 01 08:00 ..", false, LinePlace::kUnplaced, "", 0},
      {"type=file;size=5;modify=20261201080000; .settings\r", true, LinePlace::kEntry, ".settings",
       kAttrNormal},
      {"Type=Dir;Modify=20261201080000; " + text::Utf8ToCp932("子フォルダ"), true,
       LinePlace::kEntry, "子フォルダ", kAttrDirectory},
      {"type=file;size=5; two  words ", true, LinePlace::kEntry, "two  words ", kAttrNormal},
      {" bare", true, LinePlace::kEntry, "bare", kAttrNormal},
      {"type=cdir; /pub", true, LinePlace::kNoEntry, "", 0},
      {"type=pdir; ..", true, LinePlace::kNoEntry, "", 0},
      {"", true, LinePlace::kNoEntry, "", 0},
      // A LIST line where MLSD was asked, facts that are none, a bad size, a bad name.
      {"-rw-r--r-- 1 o g 5 Dec 01 08:00 a.txt", true, LinePlace::kUnplaced, "", 0},
      {"type=file;size=5 a.txt", true, LinePlace::kUnplaced, "", 0},
      {"type;size=5; a.txt", true, LinePlace::kUnplaced, "", 0},
      {"type=file;size=-5; a.txt", true, LinePlace::kUnplaced, "", 0},
      {"type=file; a\\b.txt", true, LinePlace::kUnplaced, "", 0},
      {"type=file;", true, LinePlace::kUnplaced, "", 0},
  };
  for (const Case& c : cases) {
    FtpFindData d;
    const LinePlace place = c.mlsd ? PlaceMlsdLine(c.line, d) : PlaceListLine(c.line, kNow, d);
    EXPECT_EQ(place, c.place) << c.line;
    if (place != LinePlace::kEntry || c.place != LinePlace::kEntry) continue;
    EXPECT_EQ(d.name, c.name) << c.line;
    EXPECT_EQ(d.attributes, c.attributes) << c.line;
  }
  FtpFindData d;
  ASSERT_EQ(PlaceMlsdLine("type=file;size=1234;modify=20261206090507; a.txt", d), LinePlace::kEntry);
  EXPECT_EQ(d.size, 1234);
  // The size fact is optional: without it the size is unknown, never 0.
  FtpFindData noSize;
  ASSERT_EQ(PlaceMlsdLine("type=file;perm=r;modify=20261206090507; b.txt", noSize), LinePlace::kEntry);
  EXPECT_EQ(noSize.size, -1);
  EXPECT_EQ(std::vector<int>({d.lastWrite.year, d.lastWrite.month, d.lastWrite.day,
                              d.lastWrite.hour, d.lastWrite.minute, d.lastWrite.second}),
            std::vector<int>({2026, 12, 6, 9, 5, 7}));
}

// Names compare as a server that ignores case compares them: every upper-case letter CP932
// holds, and nothing else.
TEST(FtpListing, FoldCaseFoldsTheLettersOfCp932) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A.TXT", "a.txt"},           {"ＡＢＣ．ｔｘｔ", "ａｂｃ．ｔｘｔ"},
      {"ΑΩ", "αω"},                 {"АЯЁ", "аяё"},
      {"Ⅰ-Ⅻ", "ⅰ-ⅻ"},             {"議事録_第1回", "議事録_第1回"},
      {"ａ.txt", "ａ.txt"},         {std::string("\xC3"), std::string("\xC3")},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(FoldCase(in), out) << in;
}

// This process's own connections to `port` that are still established. Sockets of other
// processes are left out: a test running beside this one may probe the same port number while
// it looks for a free one.
int EstablishedTo(int port) {
  std::set<std::string> ours;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) ours.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    ls >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "01" || !ours.count(inode)) continue;
    unsigned rport = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (static_cast<int>(rport) == port) ++n;
  }
  return n;
}

class FtpServerTest : public ::testing::Test {
 protected:
  virtual testsupport::FtpServerMode Mode() const { return testsupport::FtpServerMode::kNormal; }
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("ftp-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    root_ = work_ / "root";
    local_ = work_ / "local";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "locked");
    fs::create_directories(local_);
    ASSERT_TRUE(server_.Start(root_.string(), {"locked"}, Mode()));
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
  // The server lists 髙 with its NEC-selected code, which the UTF-8 form does not convert back
  // to; the entry is listed all the same.
  WriteAll((root_ / "sub" / "髙島屋.txt").string(), "nec");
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
    ASSERT_EQ(byName.size(), 5u);
    EXPECT_EQ(byName["髙島屋.txt"].rawName, kNecTakashimaya);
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
  // Under a name known to be free, as under any other.
  ASSERT_TRUE(c.PutFile(src, "新規.bin", nullptr, FtpConnection::Target::kNew));
  EXPECT_TRUE(ReadAll((root_ / "sub" / "新規.bin").string()) == bytes);
  // A name the caller took for free that the server holds, as it resolves names, is never
  // replaced; the temporary file goes again.
  WriteAll((root_ / "sub" / "theirs.bin").string(), "theirs");
  for (const char* name : {"theirs.bin", "受信.bin"}) {
    EXPECT_FALSE(c.PutFile(src, name, nullptr, FtpConnection::Target::kNew)) << name;
    EXPECT_EQ(c.LastError(), kErrFileExists);
  }
  EXPECT_EQ(ReadAll((root_ / "sub" / "theirs.bin").string()), "theirs");
  EXPECT_TRUE(c.LeftBehind().empty());
  for (const auto& e : fs::directory_iterator(root_ / "sub")) {
    EXPECT_FALSE(IsUploadTempName(e.path().filename().string())) << e.path();
  }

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
  // Nor a name with "\\", a folder separator to many servers.
  WriteAll((local_ / "f").string(), "f");
  EXPECT_FALSE(c.PutFile((local_ / "f").string(), "..\\dos\\x"));
  EXPECT_EQ(c.LastError(), kErrInvalidName);
  EXPECT_FALSE(c.SetCurrentDirectory("a\\b"));
  EXPECT_EQ(c.LastError(), kErrInvalidName);
  EXPECT_TRUE(c.LastResponse().empty());
}

// Generation `generation` of the test server's fault plan in `faults`, replaced whole: "none"
// counts the commands, other kinds act on command k.
void WritePlan(const fs::path& faults, int generation, const std::string& kind, int k) {
  std::ofstream((faults / "plan.tmp").string()) << generation << " " << kind << " " << k << "\n";
  fs::rename(faults / "plan.tmp", faults / "plan");
}

// The same, acting on the first step of the command `verb` ("DELE").
void WritePlan(const fs::path& faults, int generation, const std::string& kind, const char* verb) {
  std::ofstream((faults / "plan.tmp").string()) << generation << " " << kind << " " << verb << "\n";
  fs::rename(faults / "plan.tmp", faults / "plan");
}

// The server alone says whether a rename's new name is free: one that answers neither MDTM nor
// SIZE in ASCII mode, one that ignores case (a change of case alone is made; another file's
// name is refused), one that tells case apart, or hides a name by a rule.
TEST(FtpRename, TheServerSaysWhetherTheNewNameIsFree) {
  struct Case {
    const char* label;
    testsupport::FtpListing listing;
    std::vector<const char*> files;  // on the server, each holding its own name
    const char* from;
    const char* to;
    bool renamed;                     // else refused as a name clash
    std::set<std::string> after;      // the folder's names afterwards
  };
  testsupport::FtpListing noMdtm;
  noMdtm.noMdtm = true;
  testsupport::FtpListing ignoresCase;
  ignoresCase.ignoreCase = true;
  testsupport::FtpListing hidesUpper;
  hidesUpper.hide = {"A.TXT"};
  testsupport::FtpListing hidesOthers;
  hidesOthers.hide = {"A.*"};
  // Names as long as the server holds (255 bytes on its disk, in UTF-8): the interim name of a
  // change of case must fit too.
  const std::string longLower = std::string(246, 'n') + ".txt";
  const std::string longUpper = std::string(246, 'N') + ".TXT";
  std::string wideLower = "ａ", wideUpper = "Ａ";  // full-width letters, which fold too
  for (int i = 0; i < 84; ++i) {
    wideLower += "あ";
    wideUpper += "あ";
  }
  const Case cases[] = {
      {"no MDTM, free", noMdtm, {"r.txt"}, "r.txt", "q.txt", true, {"q.txt"}},
      {"case only, case ignored, 250 bytes", ignoresCase, {longLower.c_str()}, longLower.c_str(),
       longUpper.c_str(), true, {longUpper}},
      {"case only, case ignored, 255 bytes of UTF-8", ignoresCase, {wideLower.c_str()},
       wideLower.c_str(), wideUpper.c_str(), true, {wideUpper}},
      {"no MDTM, taken", noMdtm, {"r.txt", "x.txt"}, "r.txt", "x.txt", false, {"r.txt", "x.txt"}},
      {"case only, case ignored", ignoresCase, {"a.txt"}, "a.txt", "A.TXT", true, {"A.TXT"}},
      {"one letter, case ignored", ignoresCase, {"x"}, "x", "X", true, {"X"}},
      {"other file, case ignored", ignoresCase, {"a.txt", "b.txt"}, "b.txt", "A.TXT", false,
       {"a.txt", "b.txt"}},
      {"case told apart", {}, {"a.txt", "A.TXT"}, "a.txt", "A.TXT", false, {"a.txt", "A.TXT"}},
      {"case told apart, free", {}, {"a.txt"}, "a.txt", "A.TXT", true, {"A.TXT"}},
      {"hidden by a rule", hidesUpper, {"a.txt", "A.TXT"}, "a.txt", "A.TXT", false,
       {"a.txt", "A.TXT"}},
      // Every other spelling hidden too: none answers as a server that ignores case would.
      {"other spellings hidden", hidesOthers, {"a.txt", "A.TXT", "A.txt"}, "a.txt", "A.TXT", false,
       {"a.txt", "A.TXT", "A.txt"}},
      // Made, though the rule hides the new spelling from the listing that checks it.
      {"case told apart, free and hidden", hidesUpper, {"a.txt"}, "a.txt", "A.TXT", true, {"A.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = fs::temp_directory_path() /
                          ("ftp-rename-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    for (const char* f : c.files) WriteAll((root / "sub" / f).string(), f);
    testsupport::FtpServer server;
    ASSERT_TRUE(server.Start(root.string(), testsupport::FtpServerMode::kNormal, c.listing));
    FtpSessionOptions o;
    o.port = server.port();
    FtpConnection conn;
    ASSERT_TRUE(conn.Connect(FtpSession(o), "127.0.0.1"));
    const bool ok = conn.RenameFile(std::string("/sub/") + c.from, std::string("/sub/") + c.to);
    EXPECT_EQ(ok, c.renamed) << conn.LastError() << " " << conn.LastResponse();
    if (!c.renamed) {
      EXPECT_EQ(conn.LastError(), kErrFileExists);
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "sub")) {
      names.insert(e.path().filename().string());
      // Every file keeps its own bytes, renamed or not.
      const std::string held = ReadAll(e.path().string());
      EXPECT_TRUE(held == e.path().filename().string() || (c.renamed && held == c.from)) << held;
    }
    EXPECT_EQ(names, c.after);
    conn.Close();
    server.Stop();
    fs::remove_all(root);
  }
}

// The interim name of a change of case says what it is, is new each time and holds the old name,
// or as much of it as fits, cut between two characters: it never passes 255 bytes on the wire
// (CP932) nor in UTF-8, so a server that holds the old name holds it too.
TEST(FtpRename, TheInterimNameFitsWhereverTheOldNameFits) {
  std::string wide = "ａ";  // 255 bytes in UTF-8, 170 on the wire
  for (int i = 0; i < 84; ++i) wide += "あ";
  std::string wideWire;  // 250 bytes on the wire, 375 in UTF-8 (a server of UTF-16 names)
  for (int i = 0; i < 125; ++i) wideWire += "漢";
  const struct {
    std::string old;
    bool whole;
  } cases[] = {
      {"a.txt", true},
      {std::string(226, 'x') + ".txt", true},   // the longest kept whole: 255 bytes in all
      {std::string(227, 'x') + ".txt", false},
      {std::string(246, 'x') + ".txt", false},  // 250 bytes
      {std::string(226, 'x') + "表" + std::string(18, 'y'), false},  // a character at the cut
      {wide, false},
      {wideWire, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old.substr(0, 12) + " (" + std::to_string(c.old.size()) + ")");
    const std::string name = RenameAsideName(c.old);
    const std::string wire = text::Utf8ToCp932(name);
    EXPECT_LE(name.size(), 255u);
    EXPECT_LE(wire.size(), 255u);
    // Whole characters only: the wire form reads back as the name itself.
    EXPECT_EQ(text::Cp932ToUtf8(wire), name);
    EXPECT_TRUE(IsNewName(name));
    const std::string head = "名前変更中-";
    ASSERT_EQ(name.compare(0, head.size(), head), 0) << name;
    const std::string hex = name.substr(head.size(), 8);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    ASSERT_EQ(name[head.size() + 8], '-');
    const std::string kept = name.substr(head.size() + 9);
    if (c.whole) {
      EXPECT_EQ(kept, c.old);
    } else {
      const std::string cut = "…";
      ASSERT_GT(kept.size(), cut.size() + 100) << kept;
      ASSERT_EQ(kept.compare(kept.size() - cut.size(), cut.size(), cut), 0) << kept;
      EXPECT_EQ(c.old.compare(0, kept.size() - cut.size(), kept, 0, kept.size() - cut.size()), 0);
    }
    // Two renames of one name never share an interim name.
    EXPECT_NE(RenameAsideName(c.old), name);
  }
}

// A change of letter case alone moves the file aside under a name that every listing shows
// and that says what it is, so a user finds the file there should the program end meanwhile.
// It comes back under its old name only while the server says that name is free: a file
// another user stored there meanwhile is never replaced; the file stays aside, and the rename
// names where it is.
TEST(FtpRename, ACaseOnlyRenameStandsAsideInSightAndNeverGoesBackOverAnotherFile) {
  const fs::path work = fs::temp_directory_path() / ("ftp-aside-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "root" / "sub");
  fs::create_directories(work / "faults");
  WriteAll((work / "theirs.txt").string(), "theirs");
  testsupport::FtpServer server;
  server.faults = (work / "faults").string();
  ASSERT_TRUE(server.Start((work / "root").string(), testsupport::FtpServerMode::kNormal));
  FtpSessionOptions o;
  o.port = server.port();
  const auto plan = [&](int generation, const std::string& kind, int k) {
    WritePlan(work / "faults", generation, kind, k);
  };
  const fs::path sub = work / "root" / "sub";
  // The new spelling is another file's (a server that tells case apart): the file goes aside
  // and, the new name refused, back.
  WriteAll((sub / "a.txt").string(), "mine");
  WriteAll((sub / "A.TXT").string(), "other");
  plan(1, "none", 0);
  {
    FtpConnection conn;
    ASSERT_TRUE(conn.Connect(FtpSession(o), "127.0.0.1"));
    EXPECT_FALSE(conn.RenameFile("/sub/a.txt", "/sub/A.TXT"));
    EXPECT_EQ(conn.LastError(), kErrFileExists);
    EXPECT_TRUE(conn.LeftBehind().empty());
  }
  ASSERT_EQ(ReadAll((sub / "a.txt").string()), "mine");
  // The step right after the move aside: the first of the next call (its TYPE).
  int aside = 0;
  {
    std::ifstream log((work / "faults" / "log").string());
    std::string command;
    bool moved = false;
    for (int n = 0; log >> n >> command && aside == 0;) {
      if (command == "RNTO") moved = true;
      if (moved && command == "TYPE") aside = n;
    }
  }
  ASSERT_GT(aside, 0);
  plan(2, "hold", aside);
  FtpConnection conn;
  ASSERT_TRUE(conn.Connect(FtpSession(o), "127.0.0.1"));
  bool renamed = true;
  std::thread rename([&] { renamed = conn.RenameFile("/sub/a.txt", "/sub/A.TXT"); });
  // Nothing below returns before the join: the held rename is let go whatever is found.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return fs::exists(work / "faults" / "held"); }));
  // What any user lists now: the file under a name that says what it is.
  FtpConnection other;
  EXPECT_TRUE(other.Connect(FtpSession(o), "127.0.0.1"));
  std::vector<FtpFindData> listed;
  EXPECT_TRUE(other.FindFiles("/sub", listed));
  std::string asideName;
  for (const FtpFindData& e : listed) {
    if (e.name != "A.TXT") asideName = e.name;
  }
  EXPECT_EQ(listed.size(), 2u);
  const std::string tail = "-a.txt";
  EXPECT_TRUE(asideName.rfind("名前変更中-", 0) == 0 && asideName.size() > tail.size() &&
              asideName.compare(asideName.size() - tail.size(), tail.size(), tail) == 0)
      << "the file is out of sight, or under a name that does not say what it is: " << asideName;
  EXPECT_EQ(ReadAll((sub / asideName).string()), "mine");
  // Another user stores the old name meanwhile.
  EXPECT_TRUE(other.PutFile((work / "theirs.txt").string(), "/sub/a.txt"));
  std::ofstream((work / "faults" / "release").string()) << "\n";
  rename.join();
  EXPECT_FALSE(renamed);
  EXPECT_EQ(conn.LastError(), kErrFileExists);
  EXPECT_EQ(conn.LeftBehind(), "/sub/" + asideName);
  EXPECT_EQ(ReadAll((sub / "a.txt").string()), "theirs");
  EXPECT_EQ(ReadAll((sub / "A.TXT").string()), "other");
  EXPECT_EQ(ReadAll((sub / asideName).string()), "mine");
  other.Close();
  conn.Close();
  server.Stop();
  fs::remove_all(work);
}

// A download replaces only the file that held its name when it began: a file the user saves
// under that name while the bytes come (a new one, or a new file put over the old one, as
// editors save) is kept, the download fails as a name clash and leaves no temporary file. A
// file left alone is replaced, as before; a name that stays free, or whose file the user
// removed, is taken.
TEST(FtpDownload, ReplacesOnlyTheFileThatHeldTheNameWhenItBegan) {
  const fs::path work = fs::temp_directory_path() / ("ftp-get-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "root" / "sub");
  fs::create_directories(work / "faults");
  fs::create_directories(work / "local");
  WriteAll((work / "root" / "sub" / "remote.txt").string(), "from the server");
  testsupport::FtpServer server;
  server.faults = (work / "faults").string();
  ASSERT_TRUE(server.Start((work / "root").string(), testsupport::FtpServerMode::kNormal));
  FtpSessionOptions o;
  o.port = server.port();
  const fs::path dst = work / "local" / "doc.txt";
  // The step of the RETR, counted from the plan's writing on a fresh connection.
  WritePlan(work / "faults", 1, "none", 0);
  {
    FtpConnection conn;
    ASSERT_TRUE(conn.Connect(FtpSession(o), "127.0.0.1"));
    ASSERT_TRUE(conn.GetFile("/sub/remote.txt", dst.string(), false));
  }
  fs::remove(dst);
  int retr = 0;
  {
    std::ifstream log((work / "faults" / "log").string());
    std::string command;
    for (int n = 0; log >> n >> command && retr == 0;) {
      if (command == "RETR") retr = n;
    }
  }
  ASSERT_GT(retr, 0);

  enum class During { kNothing, kSaveNew, kSaveOver, kRemove };
  const struct {
    const char* label;
    const char* before;  // the local file at the start (nullptr: none)
    During during;       // what the user does while the RETR is held
    bool ok;
    const char* after;   // the local file afterwards
  } cases[] = {
      {"free, saved meanwhile", nullptr, During::kSaveNew, false, "user's work"},
      {"there, saved over by a new file meanwhile", "old", During::kSaveOver, false, "user's work"},
      {"there, left alone", "old", During::kNothing, true, "from the server"},
      {"free, left free", nullptr, During::kNothing, true, "from the server"},
      {"there, removed meanwhile", "old", During::kRemove, true, "from the server"},
  };
  int generation = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(dst);
    if (c.before) WriteAll(dst.string(), c.before);
    for (const char* f : {"held", "release", "released", "log"}) fs::remove(work / "faults" / f);
    WritePlan(work / "faults", ++generation, "hold", retr);
    FtpConnection conn;
    ASSERT_TRUE(conn.Connect(FtpSession(o), "127.0.0.1"));
    bool ok = !c.ok;
    std::thread get([&] { ok = conn.GetFile("/sub/remote.txt", dst.string(), false); });
    // Nothing below returns before the join: the held download is let go whatever is found.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return fs::exists(work / "faults" / "held"); }));
    switch (c.during) {
      case During::kNothing: break;
      case During::kSaveNew: WriteAll(dst.string(), "user's work"); break;
      case During::kSaveOver:
        WriteAll((work / "local" / "doc.txt~").string(), "user's work");
        fs::rename(work / "local" / "doc.txt~", dst);
        break;
      case During::kRemove: fs::remove(dst); break;
    }
    std::ofstream((work / "faults" / "release").string()) << "\n";
    get.join();
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(conn.LastError(), kErrFileExists);
    }
    EXPECT_EQ(ReadAll(dst.string()), c.after);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work / "local")) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"doc.txt"});
    conn.Close();
  }
  server.Stop();
  fs::remove_all(work);
}

// Every command of an upload costs the server as much as the file's own transfer: after the
// first file, a file sends nothing but its transfer (EPRT, STOR), the size held of its
// temporary file, for a new name the name's MDTM and SIZE (the transfer left binary mode set),
// and the rename with its check.
TEST(FtpUpload, AFileSendsOnlyTheCommandsItsChecksNeed) {
  const fs::path work = fs::temp_directory_path() / ("ftp-count-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "root" / "sub");
  fs::create_directories(work / "faults");
  WriteAll((work / "local.txt").string(), "bytes");
  testsupport::FtpServer server;
  server.faults = (work / "faults").string();
  ASSERT_TRUE(server.Start((work / "root").string(), testsupport::FtpServerMode::kNormal));
  FtpSessionOptions o;
  o.port = server.port();
  FtpConnection conn;
  ASSERT_TRUE(conn.Connect(FtpSession(o), "127.0.0.1"));
  ASSERT_TRUE(conn.SetCurrentDirectory("/sub"));
  ASSERT_TRUE(conn.PutFile((work / "local.txt").string(), "first.txt"));
  WritePlan(work / "faults", 1, "none", 0);
  const struct {
    FtpConnection::Target target;
    std::vector<std::string> commands;
  } cases[] = {
      {FtpConnection::Target::kNew, {"EPRT", "STOR", "SIZE", "MDTM", "SIZE", "RNFR", "RNTO", "MDTM"}},
      {FtpConnection::Target::kMayExist, {"EPRT", "STOR", "SIZE", "RNFR", "RNTO", "MDTM"}},
  };
  for (const auto& c : cases) {
    fs::remove(work / "faults" / "log");
    EXPECT_TRUE(conn.PutFile((work / "local.txt").string(), "a.txt", nullptr, c.target));
    std::vector<std::string> sent;
    std::ifstream log((work / "faults" / "log").string());
    std::string command;
    for (int n = 0; log >> n >> command;) sent.push_back(command);
    EXPECT_EQ(sent, c.commands);
  }
  EXPECT_EQ(ReadAll((work / "root" / "sub" / "a.txt").string()), "bytes");
  conn.Close();
  server.Stop();
  fs::remove_all(work);
}

// An upload's rename whose reply is lost with its connection (the server carried it out, or
// carried out only the RNFR): the server is asked what it holds, and the upload is told as it
// ended; no temporary file stays, and none is named that is not there.
TEST(FtpUpload, ARenameWhoseReplyWasLostIsToldAsTheServerEndedIt) {
  const fs::path work = fs::temp_directory_path() / ("ftp-lost-" + std::to_string(::getpid()));
  for (const char* cut : {"RNTO", "RNFR"}) {
    SCOPED_TRACE(cut);
    fs::remove_all(work);
    fs::create_directories(work / "root" / "sub");
    fs::create_directories(work / "faults");
    WriteAll((work / "local.txt").string(), "NEW CONTENT");
    testsupport::FtpServer server;
    server.faults = (work / "faults").string();
    ASSERT_TRUE(server.Start((work / "root").string(), testsupport::FtpServerMode::kNormal));
    FtpSessionOptions o;
    o.port = server.port();
    const auto plan = [&](int generation, const std::string& kind, int k) {
      WritePlan(work / "faults", generation, kind, k);
    };
    const auto upload = [&] {
      WriteAll((work / "root" / "sub" / "b.txt").string(), "OLD");
      FtpConnection conn;
      EXPECT_TRUE(conn.Connect(FtpSession(o), "127.0.0.1"));
      const bool ok = conn.PutFile((work / "local.txt").string(), "/sub/b.txt");
      return std::pair{ok, conn.LeftBehind()};
    };
    // A run without a fault numbers the steps; the same upload again loses the reply.
    plan(1, "none", 0);
    ASSERT_TRUE(upload().first);
    int step = 0;
    {
      std::ifstream log((work / "faults" / "log").string());
      std::string command;
      int n = 0;
      while (log >> n >> command) {
        if (command == cut) step = n;
      }
    }
    ASSERT_GT(step, 0);
    fs::remove(work / "faults" / "log");
    plan(2, "cutafter", step);
    const auto [ok, left] = upload();
    const bool renamed = std::string(cut) == "RNTO";
    EXPECT_EQ(ok, renamed);
    EXPECT_EQ(ReadAll((work / "root" / "sub" / "b.txt").string()), renamed ? "NEW CONTENT" : "OLD");
    EXPECT_TRUE(left.empty()) << left;
    for (const auto& e : fs::directory_iterator(work / "root" / "sub")) {
      EXPECT_FALSE(IsUploadTempName(e.path().filename().string())) << e.path();
    }
    server.Stop();
  }
  fs::remove_all(work);
}

// A server that never lists dot-files and offers neither MLSD nor MDTM, so only SIZE can tell
// that it holds a hidden name, with a fault plan that refuses one command of the conversation.
class RefusedTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() /
            ("ftp-type-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_ / "root" / "sub");
    fs::create_directories(work_ / "faults");
    testsupport::FtpListing listing;
    listing.dotFiles = testsupport::FtpListing::DotFiles::kHiddenAlways;
    listing.mlsd = false;
    listing.noMdtm = true;
    server_.faults = (work_ / "faults").string();
    ASSERT_TRUE(server_.Start((work_ / "root").string(), testsupport::FtpServerMode::kNormal,
                              listing));
    FtpSessionOptions o;
    o.port = server_.port();
    session_ = FtpSession(o);
  }
  void TearDown() override {
    server_.Stop();
    fs::remove_all(work_);
  }
  fs::path Sub(const char* name) const { return work_ / "root" / "sub" / name; }
  // Generation g of the plan: "none" counts the commands, "fail" refuses command k.
  void Plan(int generation, const std::string& kind, int k) {
    WritePlan(work_ / "faults", generation, kind, k);
  }
  // The numbered commands the server logged since the log was last removed.
  std::vector<std::pair<int, std::string>> Logged() const {
    std::vector<std::pair<int, std::string>> out;
    std::ifstream log((work_ / "faults" / "log").string());
    std::string command;
    for (int n = 0; log >> n >> command;) out.emplace_back(n, command);
    return out;
  }
  void ForgetLog() { fs::remove(work_ / "faults" / "log"); }
  fs::path work_;
  testsupport::FtpServer server_;
  FtpSession session_;
};

// A refused TYPE leaves the server in ASCII mode while libcurl takes binary mode as set: a
// name the server holds but never lists is still refused, not replaced (SIZE refused in ASCII
// mode says nothing about it), and the files that follow arrive byte for byte.
TEST_F(RefusedTypeTest, AnUploadNeitherFreesAHiddenNameNorChangesBytes) {
  WriteAll((work_ / "crlf.bin").string(), std::string("one\r\ntwo\r\n\x00\r", 12));
  WriteAll((work_ / "settings").string(), "NEW");
  // The listing sets ASCII mode; the first upload's TYPE is refused.
  const auto run = [&] {
    WriteAll(Sub(".settings").string(), "OLD");
    fs::remove(Sub("first.txt"));
    fs::remove(Sub("crlf.bin"));
    FtpConnection conn;
    EXPECT_TRUE(conn.Connect(session_, "127.0.0.1"));
    FtpConnection::FullListing shown;
    EXPECT_TRUE(conn.ListAll("/sub", shown));
    const bool first = conn.PutFile((work_ / "settings").string(), "/sub/first.txt");
    EXPECT_TRUE(conn.PutFile((work_ / "crlf.bin").string(), "/sub/crlf.bin"));
    EXPECT_FALSE(conn.PutFile((work_ / "settings").string(), "/sub/.settings", nullptr,
                              FtpConnection::Target::kNew));
    EXPECT_EQ(conn.LastError(), kErrFileExists);
    return first;
  };
  Plan(1, "none", 0);
  ASSERT_TRUE(run());
  int step = 0, lists = 0;
  for (const auto& [n, command] : Logged()) {
    lists += command == "LIST";
    if (lists > 0 && command == "TYPE") {
      step = n;
      break;
    }
  }
  ASSERT_GT(step, 0);
  ForgetLog();
  Plan(2, "fail", step);
  EXPECT_FALSE(run());
  EXPECT_EQ(ReadAll(Sub(".settings").string()), "OLD");
  EXPECT_EQ(ReadAll(Sub("crlf.bin").string()), ReadAll((work_ / "crlf.bin").string()));
}

// The same for a rename's check of its new name: where the TYPE before its SIZE is refused,
// the server's 550 may mean ASCII mode, not a free name, and nothing is renamed over it.
TEST_F(RefusedTypeTest, ARenameDoesNotFreeAHiddenName) {
  for (const char* kind : {"none", "fail"}) {
    SCOPED_TRACE(kind);
    const int generation = std::string(kind) == "none" ? 1 : 2;
    WriteAll(Sub(".settings").string(), "OLD");
    WriteAll(Sub("a.txt").string(), "A");
    ForgetLog();
    Plan(generation, kind, 0);
    FtpConnection conn;
    ASSERT_TRUE(conn.Connect(session_, "127.0.0.1"));
    FtpConnection::FullListing shown;
    ASSERT_TRUE(conn.ListAll("/sub", shown));
    // The step after the listing's LIST is the check's TYPE.
    const auto logged = Logged();
    Plan(generation, kind, (logged.empty() ? 0 : logged.back().first) + 1);
    EXPECT_FALSE(conn.RenameFile("/sub/a.txt", "/sub/.settings"));
    EXPECT_EQ(ReadAll(Sub(".settings").string()), "OLD");
    EXPECT_EQ(ReadAll(Sub("a.txt").string()), "A");
  }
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

// A server that stores names as the bytes that travel, as one on a CP932 system does: there a
// name written with 髙's NEC-selected code is another name than one written with its IBM code,
// so every command on a listed name must send the listed bytes.
class WireNamesFtpTest : public FtpServerTest {
 protected:
  testsupport::FtpServerMode Mode() const override {
    return testsupport::FtpServerMode::kWireNames;
  }
  // The names in a server folder, as bytes.
  std::set<std::string> ServerNames(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(WireNamesFtpTest, NecSelectedKanjiNamesAreListedFetchedSentAndChangedByTheirOwnBytes) {
  const std::string necFolder = "\xEE\xE0\x93\x87";  // 髙島, NEC-selected code
  fs::create_directories(root_ / necFolder);
  std::string bytes = "the file's bytes\r\n";
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 13);
  WriteAll((root_ / necFolder / kNecTakashimaya).string(), bytes);

  FtpConnection c;
  ASSERT_TRUE(c.Connect(session_, "127.0.0.1"));
  std::vector<FtpFindData> entries;
  ASSERT_TRUE(c.FindFiles("/", entries));
  auto folder = std::find_if(entries.begin(), entries.end(),
                             [](const FtpFindData& e) { return e.name == "髙島"; });
  ASSERT_NE(folder, entries.end());
  EXPECT_EQ(folder->rawName, necFolder);
  ASSERT_TRUE(c.SetCurrentDirectory("髙島"));
  EXPECT_EQ(c.CurrentDirectory(), "/髙島");
  ASSERT_TRUE(c.FindFiles("", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "髙島屋.txt");
  EXPECT_EQ(entries[0].rawName, kNecTakashimaya);

  // Download: the listed name fetches the file, whole.
  const std::string local = (local_ / "髙島屋.txt").string();
  ASSERT_TRUE(c.GetFile("髙島屋.txt", local, true)) << c.LastError() << " " << c.LastResponse();
  EXPECT_TRUE(ReadAll(local) == bytes);

  // Upload under the listed name replaces that file, not a twin under the other code.
  bytes += "changed";
  WriteAll(local, bytes);
  ASSERT_TRUE(c.PutFile(local, "髙島屋.txt"));
  EXPECT_EQ(ServerNames(root_ / necFolder), std::set<std::string>{kNecTakashimaya});
  EXPECT_TRUE(ReadAll((root_ / necFolder / kNecTakashimaya).string()) == bytes);
  // The same through an absolute path from elsewhere.
  ASSERT_TRUE(c.SetCurrentDirectory("/"));
  ASSERT_TRUE(c.GetFile("/髙島/髙島屋.txt", local, false));
  EXPECT_TRUE(ReadAll(local) == bytes);

  // A connection that did not list the folder sends the plain conversion (the IBM code), which
  // names no file here; taught the other connection's listing, it sends the listed bytes.
  FtpConnection engine;
  ASSERT_TRUE(engine.Connect(session_, "127.0.0.1"));
  EXPECT_FALSE(engine.GetFile("/髙島/髙島屋.txt", local, false));
  EXPECT_EQ(engine.LastError(), kErrExtended);
  std::vector<FtpFindData> top;
  ASSERT_TRUE(c.FindFiles("/", top));
  engine.RememberListing("/", top);
  engine.RememberListing("/髙島", entries);
  ASSERT_TRUE(engine.GetFile("/髙島/髙島屋.txt", local, false))
      << engine.LastError() << " " << engine.LastResponse();
  EXPECT_TRUE(ReadAll(local) == bytes);

  // Rename and delete reach the file by its bytes; a new name takes the plain conversion.
  ASSERT_TRUE(c.SetCurrentDirectory("/髙島"));
  ASSERT_TRUE(c.RenameFile("髙島屋.txt", "髙島屋2.txt"));
  const std::string renamed = text::Utf8ToCp932("髙島屋2.txt");
  EXPECT_EQ(ServerNames(root_ / necFolder), std::set<std::string>{renamed});
  ASSERT_TRUE(c.DeleteFile("髙島屋2.txt"));
  EXPECT_TRUE(ServerNames(root_ / necFolder).empty());
  ASSERT_TRUE(c.RemoveDirectory("/髙島"));
  EXPECT_FALSE(fs::exists(root_ / necFolder));
}

// The listing that decides where an upload's files go, on servers that list dot-files, hide them
// from a plain LIST, or from every LIST, with MLSD offered or not: a file is taken as new (it
// may replace nothing) only where the listing shows that no file of that name (case ignored) is
// there.
struct TargetCase {
  const char* label;
  testsupport::FtpListing listing;
  bool mlsd;        // the listing came from MLSD
  bool dotsListed;  // it shows ".settings"
};

class UploadTargetsTest : public FtpServerTest, public ::testing::WithParamInterface<TargetCase> {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("ftp-targets-" + std::to_string(::getpid()) + "-" +
                                         GetParam().label);
    fs::remove_all(work_);
    root_ = work_ / "root";
    fs::create_directories(root_ / "sub" / "Dir");
    fs::create_directories(root_ / "empty");
    WriteAll((root_ / "sub" / ".settings").string(), "hidden");
    WriteAll((root_ / "sub" / "a.txt").string(), "a");
    WriteAll((root_ / "sub" / "報告.txt").string(), "r");
    ASSERT_TRUE(server_.Start(root_.string(), testsupport::FtpServerMode::kNormal,
                              GetParam().listing));
    FtpSessionOptions o;
    o.port = server_.port();
    session_ = FtpSession(o);
  }
};

TEST_P(UploadTargetsTest, OnlyANameTheFreshListingShowsFreeIsTakenAsNew) {
  const TargetCase& c = GetParam();
  FtpConnection conn;
  ASSERT_TRUE(conn.Connect(session_, "127.0.0.1"));
  ASSERT_TRUE(conn.SetCurrentDirectory("/sub"));
  FtpConnection::FullListing listing;
  ASSERT_TRUE(conn.ListAll("", listing)) << conn.LastError() << " " << conn.LastResponse();
  EXPECT_EQ(listing.mlsd, c.mlsd);
  EXPECT_FALSE(listing.unplaced);
  std::set<std::string> names;
  for (const FtpFindData& e : listing.entries) names.insert(e.name);
  std::set<std::string> expected = {"Dir", "a.txt", "報告.txt"};
  if (c.dotsListed) expected.insert(".settings");
  EXPECT_EQ(names, expected);
  // An empty folder lists as one.
  ASSERT_TRUE(conn.ListAll("/empty", listing));
  EXPECT_TRUE(listing.entries.empty());

  using Target = FtpConnection::Target;
  UploadTargets targets;
  ASSERT_TRUE(targets.Load(conn, "/sub"));
  // A claim alone marks nothing: an earlier file of this upload that was refused or failed
  // leaves its name to the server's answer.
  EXPECT_EQ(targets.Claim("new.txt"), Target::kNew);
  targets.Stored("new.txt");  // one file of this upload landed there
  const std::vector<std::pair<std::string, Target>> claims = {
      {"new.txt", Target::kMayExist},  // this upload's own file, the very same name
      // An earlier file of this upload in another case: the server says whether it is one.
      {"NEW.TXT", Target::kNew},
      {"other.txt", Target::kNew},
      {"other.txt", Target::kNew},  // claimed twice, never stored
      // Only an exact listed name is replaced. Another spelling a server may take for a listed
      // name (case, trailing dots and blanks) is refused: where the entry is a link to a folder,
      // or one that leads nowhere, the server answers for it as for a free name.
      {"A.TXT", Target::kFolder},
      {"a.txt.", Target::kFolder},
      {"a.txt ", Target::kFolder},
      {"a.txt", Target::kMayExist},
      {"報告.txt", Target::kMayExist},
      // A folder is never replaced by a file, whatever its MDTM and SIZE answer (a link to a
      // folder answers 550, as a free name does).
      {"Dir", Target::kFolder},
      {"dir", Target::kFolder},
      // Only what the listing showed is replaced: a dot-name it left out is the server's to
      // settle.
      {".settings", c.dotsListed ? Target::kMayExist : Target::kNew},
      {".other", Target::kNew},
      {"報告2.txt", Target::kNew},
  };
  for (const auto& [name, target] : claims) EXPECT_EQ(targets.Claim(name), target) << name;

  // Without a listing nothing was shown to replace: the server settles every name.
  UploadTargets none;
  EXPECT_FALSE(none.Load(conn, "/nowhere"));
  EXPECT_EQ(none.Claim("a.txt"), Target::kNew);
  UploadTargets unloaded;
  EXPECT_EQ(unloaded.Claim("a.txt"), Target::kNew);
}

using Dots = testsupport::FtpListing::DotFiles;
const TargetCase kTargetCases[] = {
    {"Shown", {}, true, true},
    {"HiddenWithMlsd", {Dots::kHidden, true}, true, true},
    {"HiddenListA", {Dots::kHidden, false}, false, true},
    {"HiddenAlways", {Dots::kHiddenAlways, false}, false, false},
};
INSTANTIATE_TEST_SUITE_P(Servers, UploadTargetsTest, ::testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A file another program rewrites in place while it is sent (its size kept) never reaches the
// server: nothing is renamed, the temporary file goes, and the call says why. Over an existing
// file and onto a free name alike.
TEST_F(FtpServerTest, AFileWrittenToWhileItIsSentReplacesNothing) {
  WriteAll((root_ / "sub" / "db.bin").string(), "SERVER OLD VERSION");
  const std::string local = (local_ / "db.bin").string();
  for (const auto& [remote, target] :
       {std::pair{"/sub/db.bin", FtpConnection::Target::kMayExist},
        std::pair{"/sub/new.bin", FtpConnection::Target::kNew}}) {
    SCOPED_TRACE(remote);
    WriteAll(local, std::string(16 << 20, 'A'));
    bool rewritten = false;
    // Another program writes into the open file once the first bytes went.
    const FtpProgress progress = [&](int64_t done, int64_t total) {
      if (done > 0 && !rewritten) {
        std::fstream f(local, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(total / 2);
        f << std::string(1 << 20, 'B');
        rewritten = true;
      }
      return true;
    };
    FtpConnection c;
    ASSERT_TRUE(c.Connect(session_, "127.0.0.1"));
    EXPECT_FALSE(c.PutFile(local, remote, progress, target));
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(c.LastError(), kErrLocalChanged);
    EXPECT_TRUE(c.LeftBehind().empty());
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(root_ / "sub")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"db.bin"});
    const std::string held = ReadAll((root_ / "sub" / "db.bin").string());
    EXPECT_TRUE(held == "SERVER OLD VERSION") << "the server's file now holds " << held.size() << " bytes";
  }
}

// A reply that comes after the stall limit, to a command sent once the transfer ended (the
// upload's SIZE of its temporary file), must not be read as the reply to a later command: the
// connection is dropped, the clean-up goes on a new one, and the calls that follow are answered
// in step.
TEST(FtpLateReply, ALateReplyAfterATransferDropsTheConnection) {
  const fs::path work = fs::temp_directory_path() / ("ftp-late-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "root");
  fs::create_directories(work / "faults");
  WriteAll((work / "root" / "old.txt").string(), "OLD");
  WriteAll((work / "root" / "other.txt").string(), "OTHER");
  WriteAll((work / "a.txt").string(), "NEW A");
  WriteAll((work / "b.txt").string(), "NEW B");
  testsupport::FtpServer server;
  server.faults = (work / "faults").string();
  ASSERT_TRUE(server.Start((work / "root").string(), testsupport::FtpServerMode::kNormal));
  FtpSessionOptions o;
  o.port = server.port();
  o.stallTimeoutSeconds = 2;
  FtpConnection c;
  ASSERT_TRUE(c.Connect(FtpSession(o), "127.0.0.1"));
  WritePlan(work / "faults", 1, "late", "SIZE");
  const auto logged = [&](const std::string& command) {
    std::ifstream log((work / "faults" / "log").string());
    std::string c;
    for (int n = 0; log >> n >> c;) {
      if (c == command) return true;
    }
    return false;
  };
  bool sent = true;
  std::thread upload([&] { sent = c.PutFile((work / "a.txt").string(), "/old.txt"); });
  // The late reply comes once the client has moved on to its clean-up.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return logged("DELE"); }));
  std::ofstream((work / "faults" / "release").string()) << "\n";
  upload.join();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return fs::exists(work / "faults" / "released"); }));
  EXPECT_FALSE(sent);
  EXPECT_EQ(c.LastError(), kErrTimeout);
  EXPECT_TRUE(c.LeftBehind().empty()) << c.LeftBehind();
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(work / "root")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"old.txt", "other.txt"}));
  EXPECT_EQ(ReadAll((work / "root" / "old.txt").string()), "OLD");
  // The next calls read their own replies.
  EXPECT_TRUE(c.PutFile((work / "b.txt").string(), "/b.txt", nullptr, FtpConnection::Target::kNew))
      << c.LastError() << " " << c.LastResponse();
  EXPECT_EQ(ReadAll((work / "root" / "b.txt").string()), "NEW B");
  EXPECT_TRUE(c.DeleteFile("/other.txt")) << c.LastError() << " " << c.LastResponse();
  EXPECT_FALSE(fs::exists(work / "root" / "other.txt"));
  c.Close();
  server.Stop();
  fs::remove_all(work);
}

// After a DELE or RNTO, the server's word is checked against what it holds, for every kind of
// row a LIST pane shows (on a server without MLSD a link is a row of its own): a 250 to a change
// not made, a change never carried out whose reply is lost, and a change made whose reply is
// lost, for a link to a folder (whose MDTM cannot tell), one named by its bytes, a plain file in
// a folder that also holds a name of another encoding, and a change of letter case alone.
TEST(FtpChangeCheck, WhatIsReportedIsWhatTheServerHolds) {
  struct Case {
    const char* label;
    const char* kind;  // the fault plan's, on the first `verb`
    const char* verb;
    std::string from;  // a name (or ByteName) in /d
    std::string to;    // empty: a delete
    bool reported;
    std::set<std::string> after;  // the names /d holds afterwards (bytes)
  };
  const std::string ibm = "\xFA\x4A";  // Ⅰ by its IBM code, which its text converts back from not
  const std::string other = "\xE5\xA0\xB1\xE5\x91\x8A.txt";  // 報告.txt in UTF-8: no CP932 text
  const std::set<std::string> all{"report.txt", "sub", "lk", ibm, other};
  const auto without = [&](std::set<std::string> names, const std::string& gone,
                           const std::string& made = "") {
    names.erase(gone);
    if (!made.empty()) names.insert(made);
    return names;
  };
  const std::vector<Case> cases = {
      {"250 to a DELE not made, link", "lie", "DELE", "lk", "", false, all},
      {"250 to an RNTO not made, link", "lie", "RNTO", "lk", "lk2", false, all},
      {"DELE never carried out, link by bytes", "cut", "DELE", ByteName(ibm), "", false, all},
      {"DELE made, reply lost, link by bytes", "cutafter", "DELE", ByteName(ibm), "", true,
       without(all, ibm)},
      {"DELE made, reply lost, beside a name of another encoding", "cutafter", "DELE",
       "report.txt", "", true, without(all, "report.txt")},
      {"RNTO made, reply lost, beside a name of another encoding", "cutafter", "RNTO",
       "report.txt", "q.txt", true, without(all, "report.txt", "q.txt")},
      {"case-only RNTO made, reply lost", "cutafter", "RNTO", "report.txt", "Report.txt", true,
       without(all, "report.txt", "Report.txt")},
      {"case-only RNTO never carried out", "cut", "RNTO", "report.txt", "Report.txt", false, all},
  };
  const fs::path work = fs::temp_directory_path() / ("ftp-check-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "root");
  fs::create_directories(work / "faults");
  testsupport::FtpServer server;
  server.faults = (work / "faults").string();
  testsupport::FtpListing listOnly;
  listOnly.mlsd = false;
  ASSERT_TRUE(server.Start((work / "root").string(), testsupport::FtpServerMode::kWireNames, listOnly));
  FtpSessionOptions o;
  o.port = server.port();
  o.stallTimeoutSeconds = 5;
  int generation = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.label);
    const fs::path d = work / "root" / "d";
    fs::remove_all(d);
    fs::create_directories(d / "sub");
    WriteAll((d / "report.txt").string(), "report");
    WriteAll((d / other).string(), "another client's");
    fs::create_directory_symlink("sub", d / "lk");
    fs::create_directory_symlink("sub", d / ibm);
    // The pane's listing, as the window teaches it to the connection that acts.
    FtpConnection lister, c;
    ASSERT_TRUE(lister.Connect(FtpSession(o), "127.0.0.1"));
    std::vector<FtpFindData> listed;
    ASSERT_TRUE(lister.FindFiles("/d", listed));
    FtpConnection::FullListing full;
    ASSERT_TRUE(lister.ListAll("/d", full));
    ASSERT_TRUE(full.unplaced);
    ASSERT_TRUE(c.Connect(FtpSession(o), "127.0.0.1"));
    c.RememberListing("/d", listed);
    WritePlan(work / "faults", ++generation, t.kind, t.verb);
    const bool reported =
        t.to.empty() ? c.DeleteFile("/d/" + t.from) : c.RenameFile("/d/" + t.from, "/d/" + t.to);
    EXPECT_EQ(reported, t.reported) << c.LastError() << " " << c.LastResponse();
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, t.after);
  }
  server.Stop();
  fs::remove_all(work);
}

// A listing with a line that cannot be placed may hide any name: every file goes as new, and
// the server settles its name, with MLSD and with LIST.
TEST(UploadTargetsOddListing, ALineThatCannotBePlacedLeavesEveryNameInDoubt) {
  const fs::path root = fs::temp_directory_path() / ("ftp-odd-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sub");
  WriteAll((root / "sub" / ".listing").string(),
           "-rw-r--r-- 1 o g 5 Dec 01 08:00 a.txt\r\n-rw-r--r-- 1 o g 5 Foo 94 08:00 b.txt\r\n");
  for (bool mlsd : {true, false}) {
    testsupport::FtpServer server;
    testsupport::FtpListing listing;
    listing.mlsd = mlsd;
    listing.canned = true;
    ASSERT_TRUE(server.Start(root.string(), testsupport::FtpServerMode::kNormal, listing));
    FtpSessionOptions o;
    o.port = server.port();
    FtpConnection conn;
    ASSERT_TRUE(conn.Connect(FtpSession(o), "127.0.0.1"));
    FtpConnection::FullListing full;
    ASSERT_TRUE(conn.ListAll("/sub", full));
    EXPECT_TRUE(full.unplaced) << mlsd;
    UploadTargets targets;
    ASSERT_TRUE(targets.Load(conn, "/sub"));
    EXPECT_EQ(targets.Claim("a.txt"), FtpConnection::Target::kNew) << mlsd;
  }
  fs::remove_all(root);
}

}  // namespace
