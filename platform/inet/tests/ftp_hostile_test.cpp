// The FTP layer against servers that are silent, stall, drip, cut files short or list odd
// names: every call ends, as a failure with a number the caller knows, and nothing but a whole
// file ever lands under a real name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ftp_test_util.h"
#include "platform/inet/ftp.h"
#include "platform/text/text.h"
#include "tests/support/ftpserver.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace inet;
using ftptest::ReadAll;
using ftptest::WriteAll;
using testsupport::FtpServerMode;

namespace {

// Short limits, so that each deadline fires soon, yet long enough that the commands the
// servers answer at all (the greeting, the login) are answered well inside them, also on a busy
// machine, where a second was seen to pass before a reply.
constexpr long kLimitSeconds = 5;
// A call that fails by its deadline ends within a few limits, plus the five seconds over which
// libcurl averages the transfer speed (an upload's first burst, what the socket buffers took,
// counts for that long), plus the room a busy machine needs; one that hangs for curl's own
// defaults (minutes) or for ever does not.
constexpr auto kWithinTheLimits =
    std::chrono::seconds(5 + 8 * kLimitSeconds) + testsupport::kQuickStepLimit;

// The names a listing of dir gives, in its order (none when it fails).
std::vector<std::string> ListedNames(FtpConnection& c, const std::string& dir) {
  std::vector<FtpFindData> entries;
  EXPECT_TRUE(c.FindFiles(dir, entries)) << c.LastError();
  std::vector<std::string> names;
  for (const FtpFindData& e : entries) names.push_back(e.name);
  return names;
}

class HostileFtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    work_ = fs::temp_directory_path() / ("ftp-hostile-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(work_);
    root_ = work_ / "root";
    local_ = work_ / "local";
    fs::create_directories(root_);
    fs::create_directories(local_);
  }
  void TearDown() override {
    server_.Stop();
    fs::remove_all(work_);
  }
  void Start(FtpServerMode mode) {
    ASSERT_TRUE(server_.Start(root_.string(), mode));
    session_ = SessionOn(server_.port());
  }
  static FtpSession SessionOn(int port, bool passive = false) {
    FtpSessionOptions o;
    o.port = port;
    o.passive = passive;
    o.connectTimeoutSeconds = kLimitSeconds;
    o.stallTimeoutSeconds = kLimitSeconds;
    return FtpSession(o);
  }
  // Names in the local folder (temporary files included).
  std::vector<std::string> LocalNames() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(local_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Local(const std::string& name) const { return (local_ / name).string(); }

  fs::path work_, root_, local_;
  testsupport::FtpServer server_;
  FtpSession session_;
};

// Runs `call` on `c`: it must fail by a deadline, in time, with a reply that starts with
// `replyStart`.
void ExpectTimesOut(FtpConnection& c, const std::function<bool(FtpConnection&)>& call,
                    const std::string& replyStart) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(call(c));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinTheLimits);
  EXPECT_EQ(c.LastError(), kErrTimeout);
  EXPECT_EQ(LastError(), kErrTimeout);
  EXPECT_EQ(c.LastResponse().substr(0, replyStart.size()), replyStart) << c.LastResponse();
}

TEST_F(HostileFtpTest, ConnectEndsWhenTheServerNeverAnswersOrNeverGreets) {
  // A host whose listen queue is full drops the connection request: the TCP connect hangs.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), len), 0);
  FtpConnection c;
  const FtpSession full = SessionOn(ntohs(addr.sin_port));
  {
    SCOPED_TRACE("full listen queue");
    ExpectTimesOut(c, [&](FtpConnection& x) { return x.Connect(full, "127.0.0.1"); }, "");
  }
  EXPECT_FALSE(c.IsOpen());
  ::close(filler);
  ::close(listener);

  // A server that takes the connection and never sends its greeting.
  Start(FtpServerMode::kSilent);
  {
    SCOPED_TRACE("no greeting");
    ExpectTimesOut(c, [&](FtpConnection& x) { return x.Connect(session_, "127.0.0.1"); }, "");
  }
  EXPECT_FALSE(c.IsOpen());
}

// One call against a server that stops in its middle: a transfer whose data connection never
// moves (kStall) or moves a trickle, which counts as no progress (kDrip), or a command that is
// never answered (kStall, on a "stall*" name).
struct HostileCall {
  const char* name;
  FtpServerMode mode;
  bool passive;
  bool upload;  // the call sends the local "up.bin", more than the socket buffers take
  // The call, given the local folder and the entries a listing fills.
  std::function<bool(FtpConnection&, const fs::path& local, std::vector<FtpFindData>& entries)>
      call;
  const char* replyStart;  // the start of the server's last reply the failure carries
};
// The case's name, not its bytes, in test names and messages.
void PrintTo(const HostileCall& c, std::ostream* os) { *os << c.name; }

const HostileCall kHostileCalls[] = {
    {"StalledList", FtpServerMode::kStall, false, false,
     [](FtpConnection& x, const fs::path&, auto& e) { return x.FindFiles("/", e); }, "150"},
    {"StalledRetr", FtpServerMode::kStall, false, false,
     [](FtpConnection& x, const fs::path& l, auto&) {
       return x.GetFile("/big.bin", (l / "old.bin").string(), false);
     }, "150"},
    {"StalledStor", FtpServerMode::kStall, false, true,
     [](FtpConnection& x, const fs::path& l, auto&) {
       return x.PutFile((l / "up.bin").string(), "/up.bin");
     }, "150"},
    {"UnansweredCwd", FtpServerMode::kStall, false, false,
     [](FtpConnection& x, const fs::path&, auto&) { return x.SetCurrentDirectory("/stall-dir"); },
     ""},
    {"UnansweredDele", FtpServerMode::kStall, false, false,
     [](FtpConnection& x, const fs::path&, auto&) { return x.DeleteFile("/stall.txt"); }, ""},
    {"UnansweredRnfr", FtpServerMode::kStall, false, false,
     [](FtpConnection& x, const fs::path&, auto&) {
       return x.RenameFile("/stall.txt", "/moved.txt");
     },
     ""},
    {"UnansweredMkd", FtpServerMode::kStall, false, false,
     [](FtpConnection& x, const fs::path&, auto&) { return x.CreateDirectory("/stall-new"); }, ""},
    {"UnansweredRmd", FtpServerMode::kStall, false, false,
     [](FtpConnection& x, const fs::path&, auto&) { return x.RemoveDirectory("/stall-dir"); }, ""},
    // In passive mode the client opens the data connection.
    {"PassiveStalledList", FtpServerMode::kStall, true, false,
     [](FtpConnection& x, const fs::path&, auto& e) { return x.FindFiles("/", e); }, "150"},
    {"PassiveStalledRetr", FtpServerMode::kStall, true, false,
     [](FtpConnection& x, const fs::path& l, auto&) {
       return x.GetFile("/big.bin", (l / "old.bin").string(), false);
     }, "150"},
    {"TrickleList", FtpServerMode::kDrip, false, false,
     [](FtpConnection& x, const fs::path&, auto& e) { return x.FindFiles("/", e); }, "1"},
    {"TrickleRetr", FtpServerMode::kDrip, false, false,
     [](FtpConnection& x, const fs::path& l, auto&) {
       return x.GetFile("/big.bin", (l / "old.bin").string(), false);
     }, "1"},
    {"TrickleStor", FtpServerMode::kDrip, false, true,
     [](FtpConnection& x, const fs::path& l, auto&) {
       return x.PutFile((l / "up.bin").string(), "/up.bin");
     }, ""},
};

class HostileCallTest : public HostileFtpTest,
                        public ::testing::WithParamInterface<HostileCall> {};

// The call fails by its deadline, in time; nothing of a download lands (the file it was to
// replace stays as it was, and no temporary file is left); and the connection serves again (it
// logs in anew after the one that timed out was dropped), in the folder it was in.
TEST_P(HostileCallTest, EndsAtItsDeadlineAndTheConnectionServesAgain) {
  const HostileCall& t = GetParam();
  WriteAll((root_ / "big.bin").string(), std::string(1 << 20, 'b'));
  for (int i = 0; i < 20; ++i) WriteAll((root_ / ("f" + std::to_string(i))).string(), "x");
  WriteAll((root_ / "plain.txt").string(), "p");
  WriteAll((root_ / "stall.txt").string(), "s");
  fs::create_directory(root_ / "stall-dir");
  WriteAll(Local("old.bin"), "the file the download was to replace");
  std::vector<std::string> localNames{"old.bin"};
  if (t.upload) {
    WriteAll(Local("up.bin"), std::string(32 << 20, 'u'));
    localNames.push_back("up.bin");
  }
  Start(t.mode);
  FtpConnection c;
  ASSERT_TRUE(c.Connect(SessionOn(server_.port(), t.passive), "127.0.0.1")) << c.LastError();
  std::vector<FtpFindData> entries;
  ExpectTimesOut(c, [&](FtpConnection& x) { return t.call(x, local_, entries); }, t.replyStart);

  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(ReadAll(Local("old.bin")), "the file the download was to replace");
  EXPECT_EQ(LocalNames(), localNames);
  EXPECT_EQ(c.CurrentDirectory(), "/");
  ASSERT_TRUE(c.DeleteFile("/plain.txt")) << c.LastError();
  EXPECT_FALSE(fs::exists(root_ / "plain.txt"));
  EXPECT_TRUE(fs::exists(root_ / "stall.txt"));
}

INSTANTIATE_TEST_SUITE_P(Calls, HostileCallTest, ::testing::ValuesIn(kHostileCalls),
                         [](const ::testing::TestParamInfo<HostileCall>& info) {
                           return std::string(info.param.name);
                         });

// A delete or a rename that the server made and whose reply was lost on its way is reported as
// made: the server is asked about the names afterwards. One it did not make (never answered,
// kStall above) is still a failure.
TEST_F(HostileFtpTest, AChangeMadeWhoseReplyWasLostIsReportedMade) {
  WriteAll((root_ / "mute.txt").string(), "d");
  WriteAll((root_ / "r.txt").string(), "r");
  fs::create_directory(root_ / "sub");
  fs::create_directory_symlink("sub", root_ / "linkdir");
  Start(FtpServerMode::kMute);
  FtpConnection c;
  ASSERT_TRUE(c.Connect(session_, "127.0.0.1"));
  EXPECT_TRUE(c.DeleteFile("/mute.txt")) << c.LastError();
  EXPECT_FALSE(fs::exists(root_ / "mute.txt"));
  EXPECT_TRUE(c.RenameFile("/r.txt", "/mute-r.txt")) << c.LastError();
  EXPECT_EQ(ReadAll((root_ / "mute-r.txt").string()), "r");
  EXPECT_FALSE(fs::exists(root_ / "r.txt"));
  // A link to a folder answers the name questions as a free name does: the listing shows it.
  EXPECT_TRUE(c.RenameFile("/linkdir", "/mute-linkdir")) << c.LastError();
  EXPECT_TRUE(fs::is_symlink(root_ / "mute-linkdir"));
  // The connection serves again.
  std::vector<FtpFindData> entries;
  ASSERT_TRUE(c.FindFiles("/", entries)) << c.LastError();
  EXPECT_EQ(entries.size(), 3u);
}

TEST_F(HostileFtpTest, ADownloadShorterThanTheListingShowedNeverLandsUnderItsName) {
  std::string bytes;
  for (int i = 0; i < 1000000; ++i) bytes += static_cast<char>(i * 31);
  WriteAll((root_ / "report.bin").string(), bytes);
  WriteAll(Local("report.bin"), "the previous download");
  Start(FtpServerMode::kShort);
  FtpConnection c;
  ASSERT_TRUE(c.Connect(session_, "127.0.0.1"));
  std::vector<FtpFindData> entries;
  ASSERT_TRUE(c.FindFiles("/", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 1000000);

  // The server sends 100,000 bytes, announces no size and ends with 226.
  EXPECT_FALSE(c.GetFile("report.bin", Local("report.bin"), false));
  EXPECT_EQ(c.LastError(), kErrConnectionAborted);
  EXPECT_EQ(LastError(), kErrConnectionAborted);
  EXPECT_EQ(c.LastResponse().substr(0, 3), "226") << c.LastResponse();
  EXPECT_EQ(ReadAll(Local("report.bin")), "the previous download");
  EXPECT_FALSE(c.GetFile("report.bin", Local("new.bin"), true));
  EXPECT_EQ(c.LastError(), kErrConnectionAborted);
  EXPECT_EQ(LocalNames(), std::vector<std::string>{"report.bin"});

  // A connection that did not list the folder checks against the size another one listed.
  FtpConnection engine;
  ASSERT_TRUE(engine.Connect(session_, "127.0.0.1"));
  engine.RememberListing("/", entries);
  EXPECT_FALSE(engine.GetFile("/report.bin", Local("new.bin"), true));
  EXPECT_EQ(engine.LastError(), kErrConnectionAborted);
  EXPECT_EQ(LocalNames(), std::vector<std::string>{"report.bin"});
}

TEST_F(HostileFtpTest, LongNamesDownloadAndNamesTooLongForTheDiskFailClearly) {
  // A name of 250 bytes: the temporary file beside it must not need more than the disk allows.
  const std::string name = std::string(246, 'n') + ".txt";
  WriteAll((root_ / name).string(), "long");
  // 300 bytes on the wire, more than a local name may have; the server lists it anyway.
  const std::string tooLong = std::string(296, 'x') + ".txt";
  WriteAll((root_ / ".listing").string(),
           "-rw-r--r-- 1 o g 4 Dec 01 08:00 " + name + "\r\n" +
               "-rw-r--r-- 1 o g 4 Dec 01 08:00 " + tooLong + "\r\n");
  Start(FtpServerMode::kOddNames);
  FtpConnection c;
  ASSERT_TRUE(c.Connect(session_, "127.0.0.1"));
  std::vector<FtpFindData> entries;
  ASSERT_TRUE(c.FindFiles("/", entries));
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(c.GetFile(entries[0].name, Local(entries[0].name), true)) << c.LastError();
  EXPECT_EQ(ReadAll(Local(name)), "long");
  EXPECT_FALSE(c.GetFile(entries[1].name, Local(entries[1].name), true));
  EXPECT_EQ(c.LastError(), kErrNameTooLong);
  EXPECT_EQ(LocalNames(), std::vector<std::string>{name});
}

// A server that sends listing lines, or a file's bytes, without end and faster than any speed
// limit: a listing ends at its size bound (bytes or entries) and keeps nothing, a download ends
// as soon as it passes the size its folder's listing showed and leaves no file.
TEST_F(HostileFtpTest, EndlessListingsAndDownloadsEndAtTheirBounds) {
  fs::create_directories(root_ / "big");
  WriteAll((root_ / "big" / ".flood").string(), "");
  WriteAll((root_ / "flood.bin").string(), std::string(1000, 'f'));
  Start(FtpServerMode::kFlood);
  struct Bound {
    const char* name;
    int64_t bytes;
    size_t entries;
  };
  for (const Bound& b : {Bound{"bytes", 4 << 20, 1000000}, Bound{"entries", 1LL << 40, 5000}}) {
    SCOPED_TRACE(b.name);
    FtpSessionOptions o = session_.Options();
    o.listingMaxBytes = b.bytes;
    o.listingMaxEntries = b.entries;
    FtpSession bounded(o);
    FtpConnection c;
    ASSERT_TRUE(c.Connect(bounded, "127.0.0.1"));
    std::vector<FtpFindData> entries;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.FindFiles("/big", entries));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinTheLimits);
    EXPECT_EQ(c.LastError(), kErrOperationCancelled);
    EXPECT_TRUE(entries.empty());
    // The connection serves on.
    EXPECT_TRUE(c.SetCurrentDirectory("/big")) << c.LastError();
  }
  FtpConnection c;
  ASSERT_TRUE(c.Connect(session_, "127.0.0.1"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.GetFile("flood.bin", Local("flood.bin"), false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinTheLimits);
  EXPECT_EQ(c.LastError(), kErrConnectionAborted);
  EXPECT_TRUE(LocalNames().empty());
}

// The session's cancel flag ends a call whatever it waits for: here a command the server never
// answers, under limits far longer than the test.
TEST_F(HostileFtpTest, TheCancelFlagEndsACallThatWaits) {
  fs::create_directories(root_ / "stall-here");
  ASSERT_TRUE(server_.Start(root_.string(), FtpServerMode::kStall));
  FtpSessionOptions o;
  o.port = server_.port();
  o.stallTimeoutSeconds = 600;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  o.cancelled = flag;
  FtpSession s(o);
  FtpConnection c;
  ASSERT_TRUE(c.Connect(s, "127.0.0.1"));
  std::thread canceller([flag] { flag->store(true); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.SetCurrentDirectory("/stall-here"));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kQuickStepLimit);
  EXPECT_EQ(c.LastError(), kErrOperationCancelled);
}

TEST_F(HostileFtpTest, AListingOfOddLinesKeepsOnlyEntriesThatNameOneFileRightly) {
  const std::string nec = "\xEE\xE0\x93\x87\x89\xAE.txt";  // 髙島屋.txt, NEC-selected code
  WriteAll((root_ / nec).string(), "nec");
  WriteAll((root_ / ".listing").string(),
           "total 9\r\n"
           "-rw-r--r-- 1 o g 3 Dec 01 08:00 " + nec + "\r\n" +
               "-rw-r--r-- 1 o g 3 Dec 01 08:00 a\\b\r\n"
               "-rw-r--r-- 1 o g 3 Dec 01 08:00 ..\\dos\\x\r\n"
               "-rw-r--r-- 1 o g 3 Dec 01 08:00 ../up\r\n"
               "-rw-r--r-- 1 o g 3 Dec 94 08:00 day-94\r\n"
               "-rw-r--r-- 1 o g 3 Dec 01 08:-1 minute-minus-one\r\n"
               "-rw-r--r-- 1 o g -3 Dec 01 08:00 negative\r\n"
               "12-94-10  09:05AM  3 dos-day-94\r\n"
               "12-06-10  09:05AM  -3 dos-negative\r\n"
               "-rw-r--r-- 1 o g 3 Dec 01 08:00 bad\x80\r\n"
               "-rw-r--r-- 1 o g 3 Dec 01 08:00 control\x01char\r\n"
               "-rw-r--r-- 1 o g 3 Dec 01 08:00 tab\tin-name\r\n"
               "drwxr-xr-x 2 o g 0 Dec 01 08:00 ..\r\n"
               "12-06-10  09:05AM  3 dos-fine.txt\r\n");
  Start(FtpServerMode::kOddNames);
  FtpConnection c;
  ASSERT_TRUE(c.Connect(session_, "127.0.0.1"));
  EXPECT_EQ(ListedNames(c, "/"), (std::vector<std::string>{"髙島屋.txt", "dos-fine.txt"}));
  // The listed name fetches the file stored under its own bytes.
  ASSERT_TRUE(c.GetFile("髙島屋.txt", Local("髙島屋.txt"), true)) << c.LastError();
  EXPECT_EQ(ReadAll(Local("髙島屋.txt")), "nec");
}

}  // namespace

namespace {

std::vector<std::string> NamesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// An upload that breaks off, is refused (at its rename, or at once), or is cancelled once the
// server has accepted it: over an existing file, the server's file stays as it was and no
// temporary file is left behind; under a name seen free, nothing is left at all.
TEST_F(HostileFtpTest, AFailedUploadLeavesTheServersFolderAsItWas) {
  using Target = FtpConnection::Target;
  struct Case {
    FtpServerMode mode;
    Target target;
    std::string name;
    bool cancelOnceAccepted;
    int error;
    std::string reply;
  };
  const std::string refused = "553 Could not create file.\r\n";
  const std::vector<Case> cases = {
      // The data connection closed after 64 KB, with 426.
      {FtpServerMode::kCut, Target::kMayExist, "memo.txt", false, 0, ""},
      {FtpServerMode::kCut, Target::kNew, "memo.txt", false, 0, ""},
      // The whole file arrived, the rename onto the name is refused.
      {FtpServerMode::kRefuse, Target::kMayExist, "refuse.txt", false, kErrExtended, refused},
      {FtpServerMode::kRefuse, Target::kNew, "refuse.txt", false, kErrExtended, refused},
      // Cancelled while the bytes trickle in.
      {FtpServerMode::kSlowStor, Target::kMayExist, "memo.txt", true, kErrOperationCancelled, ""},
      {FtpServerMode::kSlowStor, Target::kNew, "memo.txt", true, kErrOperationCancelled, ""},
  };
  const std::string body(256 * 1024, 'n');
  WriteAll(Local("new.bin"), body);
  for (const Case& c : cases) {
    const bool existing = c.target == Target::kMayExist;
    SCOPED_TRACE(c.name + " " + std::to_string(static_cast<int>(c.mode)) +
                 (existing ? " over a file" : " under a new name"));
    server_.Stop();
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (existing) WriteAll((root_ / c.name).string(), "old");
    ASSERT_TRUE(server_.Start(root_.string(), c.mode));
    FtpSessionOptions o;
    o.port = server_.port();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    o.cancelled = flag;
    FtpSession s(o);
    FtpConnection conn;
    ASSERT_TRUE(conn.Connect(s, "127.0.0.1"));
    bool accepted = false;
    FtpProgress progress = [&](int64_t, int64_t) {
      // The server has made the file the bytes go to, a temporary one: the STOR was accepted.
      const std::vector<std::string> names = NamesIn(root_);
      if (c.cancelOnceAccepted && !accepted && names.size() == (existing ? 2u : 1u)) {
        accepted = true;
        EXPECT_TRUE(IsUploadTempName(names[0])) << names[0];
        flag->store(true);
      }
      return true;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(conn.PutFile(Local("new.bin"), c.name, progress, c.target));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(c.cancelOnceAccepted, accepted);
    if (c.error) {
      EXPECT_EQ(conn.LastError(), c.error);
    }
    EXPECT_NE(conn.LastError(), kErrNone);
    if (!c.reply.empty()) {
      EXPECT_EQ(conn.LastResponse(), c.reply);
    }
    if (existing) {
      EXPECT_TRUE(ReadAll((root_ / c.name).string()) == "old");
      EXPECT_EQ(NamesIn(root_), std::vector<std::string>{c.name});
    } else {
      EXPECT_TRUE(NamesIn(root_).empty());
    }
  }
}

// A temporary name never shows in a listing, whatever else the folder holds.
TEST_F(HostileFtpTest, ListingsLeaveTemporaryUploadNamesOut) {
  Start(FtpServerMode::kRefuse);
  for (const char* n : {".upload-0123456789ab.part", ".upload-0123456789AB.part",
                        ".upload-0123.part", "upload-0123456789ab.part", "upload-0123.part",
                        "a.txt"}) {
    WriteAll((root_ / n).string(), "x");
  }
  FtpConnection conn;
  ASSERT_TRUE(conn.Connect(session_, "127.0.0.1"));
  std::vector<std::string> names = ListedNames(conn, "/");
  std::sort(names.begin(), names.end());
  // The form without the dot too (for servers that refuse dot-file names).
  EXPECT_EQ(names, (std::vector<std::string>{".upload-0123.part", ".upload-0123456789AB.part",
                                            "a.txt", "upload-0123.part"}));
  // Nor can an upload be sent under such a name.
  WriteAll(Local("x"), "x");
  for (const char* n : {".upload-0123456789ab.part", "upload-0123456789ab.part"}) {
    EXPECT_FALSE(conn.PutFile(Local("x"), n));
    EXPECT_EQ(conn.LastError(), kErrInvalidName);
  }
}

namespace {

// A program killed during an upload leaves its temporary file on the server, written down on
// this machine before its STOR. Once that program has ended, the next upload into that folder
// removes it; a temporary file no program here wrote down (another machine's) stays, and so do
// the names of a program that still runs.
TEST_F(HostileFtpTest, AKilledUploadsTemporaryFileIsRemovedByTheNextUploadIntoItsFolder) {
  Start(FtpServerMode::kSlowStor);
  fs::create_directories(root_ / "box");
  const std::string foreign = ".upload-aaaaaaaaaaaa.part";
  WriteAll((root_ / "box" / foreign).string(), "another machine's");
  WriteAll(Local("big"), std::string(64 * 1024, 'b'));
  WriteAll(Local("one"), "1");
  FtpSessionOptions o = session_.Options();
  o.uploadRecordDir = (work_ / "names").string();
  // The killed program's slow upload must not end at a deadline first.
  o.stallTimeoutSeconds = 3600;
  o.minimumBytesPerSecond = 1;
  const FtpSession recorded(o);
  const auto temps = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "box")) {
      const std::string n = e.path().filename().string();
      if (IsUploadTempName(n) && n != foreign) out.push_back(n);
    }
    return out;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The program that is killed: its upload moves 2 bytes a second.
    FtpConnection conn;
    if (conn.Connect(recorded, "127.0.0.1")) static_cast<void>(conn.PutFile(Local("big"), "/box/big.bin"));
    ::_exit(0);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !temps().empty(); }));
  const std::vector<std::string> left = temps();
  // While it runs, another upload leaves its names alone.
  {
    FtpConnection conn;
    ASSERT_TRUE(conn.Connect(recorded, "127.0.0.1"));
    ASSERT_TRUE(conn.PutFile(Local("one"), "/box/one.txt"));
  }
  EXPECT_EQ(temps(), left);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The server may still write what was under way; the name stays until the next upload.
  EXPECT_EQ(temps(), left);
  {
    FtpConnection conn;
    ASSERT_TRUE(conn.Connect(recorded, "127.0.0.1"));
    // An upload into another folder leaves it too.
    fs::create_directories(root_ / "elsewhere");
    ASSERT_TRUE(conn.PutFile(Local("one"), "/elsewhere/one.txt"));
    EXPECT_EQ(temps(), left);
    ASSERT_TRUE(conn.PutFile(Local("one"), "/box/two.txt"));
  }
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(ReadAll((root_ / "box" / foreign).string()), "another machine's");
  EXPECT_EQ(ReadAll((root_ / "box" / "two.txt").string()), "1");
  // Nothing is left written down: the killed program's file went with its last name.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(work_ / "names")) {
    files += e.path().filename().string().find(std::to_string(::getpid())) != 0;
  }
  EXPECT_EQ(files, 0u);
}

// The clean-up of what ended programs left stops at a cancel: the upload that ran it ends
// without sending, and every name not yet removed stays written down, for the next upload into
// the folder to remove.
TEST_F(HostileFtpTest, ACancelStopsTheCleanUpOfLeftUploadsAndLeavesTheRestForLater) {
  testsupport::FtpListing late;
  late.lateMs = 20;  // a clean-up of many names takes a while
  ASSERT_TRUE(server_.Start(root_.string(), FtpServerMode::kNormal, late));
  fs::create_directories(root_ / "box");
  const auto hex = [](const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    return out;
  };
  // What a killed program wrote down: its file is no longer locked by anyone.
  constexpr int kLeft = 48;
  fs::create_directories(work_ / "names");
  {
    std::ofstream names((work_ / "names" / "1-1.names").string());
    for (int i = 0; i < kLeft; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, ".upload-%012x.part", i);
      WriteAll((root_ / "box" / name).string(), "part");
      names << "made " << hex("127.0.0.1:" + std::to_string(server_.port()) + ":anonymous") << " "
            << hex("/box") << " " << name << "\n";
    }
  }
  const auto left = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(root_ / "box")) {
      n += IsUploadTempName(e.path().filename().string());
    }
    return n;
  };
  WriteAll(Local("one"), "1");
  const auto flag = std::make_shared<std::atomic<bool>>(false);
  FtpSessionOptions o = SessionOn(server_.port()).Options();
  o.uploadRecordDir = (work_ / "names").string();
  o.cancelled = flag;
  {
    FtpConnection conn;
    ASSERT_TRUE(conn.Connect(FtpSession(o), "127.0.0.1"));
    bool sent = true;
    std::thread upload([&] { sent = conn.PutFile(Local("one"), "/box/one.txt"); });
    // Cancelled once the clean-up is under way.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return left() < kLeft; }));
    flag->store(true);
    upload.join();
    EXPECT_FALSE(sent);
    EXPECT_EQ(conn.LastError(), kErrOperationCancelled);
  }
  // Stopped there: only the few names under way when the cancel came went.
  const int rest = left();
  EXPECT_GT(rest, kLeft / 2);
  EXPECT_FALSE(fs::exists(root_ / "box" / "one.txt"));
  // The next upload removes the rest, and nothing stays written down.
  flag->store(false);
  {
    FtpConnection conn;
    ASSERT_TRUE(conn.Connect(FtpSession(o), "127.0.0.1"));
    ASSERT_TRUE(conn.PutFile(Local("one"), "/box/one.txt"));
  }
  EXPECT_EQ(left(), 0);
  EXPECT_EQ(ReadAll((root_ / "box" / "one.txt").string()), "1");
  EXPECT_FALSE(fs::exists(work_ / "names" / "1-1.names"));
}

}  // namespace
