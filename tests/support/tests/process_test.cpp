#include "tests/support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/testdb.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;


std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until a file has content (written by a child), without assuming how long it takes.
std::string WaitForFile(const std::string& path) {
  std::string s;
  const bool written = testsupport::WaitUntil([&] {
    s = Slurp(path);
    return !s.empty() && s.back() == '\n';
  });
  return written ? s : "";
}

// Waits until the process has ended: it no longer exists, or it is a zombie. An orphan's
// zombie stays until the system's init reaps it, which some inits do only now and then.
bool Gone(pid_t pid) {
  return testsupport::WaitUntil([&] {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');  // the state follows the name in parentheses
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
  });
}

TEST(RunTest, ReturnsStatusAndCapturesBothStreams) {
  std::string out;
  EXPECT_EQ(testsupport::Run({"sh", "-c", "echo out; echo err >&2; exit 3"}, "", {}, &out), 3);
  EXPECT_NE(out.find("out\n"), std::string::npos);
  EXPECT_NE(out.find("err\n"), std::string::npos);
  EXPECT_EQ(testsupport::Run({"true"}), 0);
}

TEST(RunTest, ArgumentsReachTheProgramUntouched) {
  std::string out;
  ASSERT_EQ(testsupport::Run({"printf", "%s|", "a b", "$HOME", ";rm -rf x", "'q'", "*"}, "", {}, &out), 0);
  EXPECT_EQ(out, "a b|$HOME|;rm -rf x|'q'|*|");
}

TEST(RunTest, WorkingFolderAndExtraEnvironment) {
  testsupport::TempDir dir;
  std::string out;
  ASSERT_EQ(testsupport::Run({"sh", "-c", "echo \"$ORG_X|$HOME\"; pwd"}, dir.path(),
                {"ORG_X=1 2", "HOME=/nowhere"}, &out),
            0);
  EXPECT_EQ(out, "1 2|/nowhere\n" + std::filesystem::canonical(dir.path()).string() + "\n");
  // This process's own environment is untouched.
  EXPECT_EQ(std::getenv("ORG_X"), nullptr);
}

TEST(RunTest, TheProgramInheritsNoOtherDescriptors) {
  testsupport::TempDir dir;
  int fd = ::open((dir.path() + "/held").c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
  ASSERT_GT(fd, 2);
  std::string out;
  std::string n = std::to_string(fd);
  ASSERT_EQ(testsupport::Run({"sh", "-c", "if [ -e /proc/self/fd/" + n +
                                              " ]; then echo open; else echo closed; fi"},
                             "", {}, &out),
            0);
  EXPECT_EQ(out, "closed\n");
  ::close(fd);
}

TEST(RunTest, MissingProgramOrFolderFails) {
  EXPECT_EQ(testsupport::Run({"/nonexistent/program"}), -1);
  EXPECT_EQ(testsupport::Run({"no-such-program-anywhere"}), -1);
  EXPECT_EQ(testsupport::Run({"true"}, "/nonexistent-folder"), -1);
  EXPECT_EQ(testsupport::Run({}), -1);
}

TEST(RunTest, TimeoutStopsTheProgram) {
  std::string out;
  EXPECT_EQ(testsupport::Run({"sleep", "600"}, "", {}, &out, 50ms), -1);
}

TEST(ProcessTest, OutputGoesToTheGivenFiles) {
  testsupport::TempDir dir;
  Process p;
  ASSERT_TRUE(p.Start({"sh", "-c", "echo to-out; echo to-err >&2"}, "", {},
                      dir.path() + "/out.txt", dir.path() + "/err.txt"));
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(Slurp(dir.path() + "/out.txt"), "to-out\n");
  EXPECT_EQ(Slurp(dir.path() + "/err.txt"), "to-err\n");
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(p.Wait(), 0);  // asking again gives the same status
}

TEST(ProcessTest, KilledProgramReportsTheSignal) {
  Process p;
  ASSERT_TRUE(p.Start({"sleep", "600"}));
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Wait(0ms), -1);
  ::kill(p.pid(), SIGKILL);
  EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  EXPECT_FALSE(p.Running());
}

TEST(ProcessTest, StopEndsTheWholeProcessGroup) {
  testsupport::TempDir dir;
  std::string pidFile = dir.path() + "/child.pid";
  pid_t grandchild = 0;
  {
    Process p;
    ASSERT_TRUE(p.Start({"sh", "-c", "sleep 600 & echo $! > \"$1\"; wait", "sh", pidFile}));
    std::string text = WaitForFile(pidFile);
    ASSERT_FALSE(text.empty());
    grandchild = std::stoi(text);
    ASSERT_GT(grandchild, 0);
    // destroyed here
  }
  EXPECT_TRUE(Gone(grandchild));
}

TEST(ProcessTest, StopFallsBackToKillWhenTermIsIgnored) {
  testsupport::TempDir dir;
  std::string ready = dir.path() + "/ready";
  Process p;
  ASSERT_TRUE(p.Start({"sh", "-c", "trap '' TERM; echo x > \"$1\"; while :; do sleep 1; done",
                       "sh", ready}));
  ASSERT_FALSE(WaitForFile(ready).empty());
  int pid = p.pid();
  // The shell ignores TERM for good, so no grace would be long enough: a short one proves the
  // fallback as well as the default would.
  p.Stop(200ms);
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(p.Wait(), 128 + SIGKILL);
}

TEST(ProcessTest, MovedProcessKeepsOwnership) {
  Process a;
  ASSERT_TRUE(a.Start({"sleep", "600"}));
  int pid = a.pid();
  Process b(std::move(a));
  EXPECT_EQ(a.pid(), -1);
  EXPECT_EQ(b.pid(), pid);
  EXPECT_TRUE(b.Running());
  Process c;
  c = std::move(b);
  EXPECT_TRUE(c.Running());
  c.Stop();
  EXPECT_TRUE(Gone(pid));
}

TEST(Ports, FreePortAndWaitForPort) {
  int port = testsupport::FreePort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(testsupport::WaitForPort(port, 0ms));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(testsupport::WaitForPort(port));
  // The port answers, but only this process holds it: a server started meanwhile that lost
  // the port to it must not count as listening.
  EXPECT_TRUE(testsupport::ListensOn(::getpid(), port));
  Process other;
  ASSERT_TRUE(other.Start({"/bin/sleep", "60"}));
  EXPECT_FALSE(testsupport::ListensOn(other.pid(), port));
  EXPECT_FALSE(testsupport::WaitForListener(other, port, 0ms));
  ::close(fd);
  EXPECT_FALSE(testsupport::ListensOn(::getpid(), port));
}

TEST(TempDirTest, RemovedWithItsContent) {
  std::string path;
  {
    testsupport::TempDir dir;
    path = dir.path();
    ASSERT_FALSE(path.empty());
    std::filesystem::create_directories(path + "/a/b");
    std::ofstream(path + "/a/b/f.txt") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
