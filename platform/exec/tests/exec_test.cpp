#include "platform/exec/exec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(RunProgram, ArgumentsReachTheProgramLiterally) {
  // Shell metacharacters and blanks stay inside their argument: nothing interprets them.
  exec::RunResult r;
  std::string err;
  ASSERT_TRUE(exec::RunProgram({"/usr/bin/printf", "[%s]\\n", "a b", "$(id);rm -rf x", "-rf"}, {}, r, err))
      << err;
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.output, "[a b]\n[$(id);rm -rf x]\n[-rf]\n");
}

TEST(RunProgram, ExitStatusAndStderrAreReported) {
  exec::RunResult r;
  std::string err;
  ASSERT_TRUE(exec::RunProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {}, r, err));
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_NE(r.output.find("out"), std::string::npos);
  EXPECT_NE(r.output.find("err"), std::string::npos);
}

TEST(RunProgram, MissingProgramIsNotStarted) {
  exec::RunResult r;
  std::string err;
  EXPECT_FALSE(exec::RunProgram({"/nonexistent/tool.exe", "-u", "x"}, {}, r, err));
  EXPECT_FALSE(r.Succeeded());
  EXPECT_NE(err.find("/nonexistent/tool.exe"), std::string::npos);
  // PATH is not searched.
  EXPECT_FALSE(exec::RunProgram({"printf", "x"}, {}, r, err));
}

TEST(RunProgram, TimeoutKillsTheWholeProcessGroup) {
  exec::RunOptions opt;
  opt.timeout = 300ms;
  exec::RunResult r;
  std::string err;
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output open; the timeout must still end the run.
  ASSERT_TRUE(exec::RunProgram({"/bin/sh", "-c", "sleep 30 & sleep 30"}, opt, r, err));
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// The process id a program wrote to `file` once it has done so, 0 before.
int PidIn(const std::string& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

// Until the condition is observed; false when it did not hold within a minute (a hang).
bool Eventually(const std::function<bool()>& condition) {
  return testsupport::WaitUntil(condition, std::chrono::minutes(1));
}

// Ended (a process reaped, or left as a zombie for its new parent to reap).
bool Ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
}

std::string TempName(const char* what) {
  return ::testing::TempDir() + what + std::to_string(::getpid());
}

TEST(RunProgram, APeerThatGoesAwayEndsTheProgram) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string file = TempName("peer-pid");
  std::remove(file.c_str());
  exec::RunOptions opt;
  opt.timeout = 600s;  // a program not ended for its peer hangs the test, it does not pass
  opt.peerFd = pair[0];
  std::thread peer([&] {
    // The peer goes away once the program runs.
    Eventually([&] { return PidIn(file) > 0; });
    ::close(pair[1]);
  });
  exec::RunResult r;
  std::string err;
  ASSERT_TRUE(exec::RunProgram({"/bin/sh", "-c", "echo $$ > '" + file + "'.t && mv '" + file +
                                                     "'.t '" + file + "' && exec sleep 600"},
                               opt, r, err))
      << err;
  peer.join();
  ::close(pair[0]);
  EXPECT_TRUE(r.abandoned);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_TRUE(Ended(PidIn(file)));
  std::remove(file.c_str());
}

// The program itself, and a child the program starts and waits for (a wrapper script around
// the real tool): each writes its process id, then waits for good.
struct CallerCase {
  const char* what;
  const char* script;  // $1: the file to write the id of the waiting process to
};

TEST(RunProgram, AProgramOfACallerThatDiesEndsWithIt) {
  const CallerCase cases[] = {
      {"the program", "echo $$ > \"$1\".t && mv \"$1\".t \"$1\" && exec sleep 600"},
      {"the program's own child",
       "sh -c 'echo $$ > \"$1\".t && mv \"$1\".t \"$1\" && exec sleep 600' child \"$1\"; "
       "echo the child ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = TempName("caller-pid");
    std::remove(file.c_str());
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      exec::RunOptions opt;
      opt.timeout = 600s;
      opt.endWithCaller = true;
      exec::RunResult r;
      std::string err;
      exec::RunProgram({"/bin/sh", "-c", c.script, "program", file}, opt, r, err);
      ::_exit(0);
    }
    ASSERT_TRUE(Eventually([&] { return PidIn(file) > 0; }));
    const int waiting = PidIn(file);
    ::kill(caller, SIGKILL);
    int status = 0;
    ::waitpid(caller, &status, 0);
    EXPECT_TRUE(Eventually([&] { return Ended(waiting); })) << c.what << " outlived its caller";
    if (!Ended(waiting)) ::kill(waiting, SIGKILL);
    std::remove(file.c_str());
  }
}

TEST(RunProgram, WhatAProgramLeftRunningEndsWithItsRun) {
  const std::string file = TempName("left-pid");
  std::remove(file.c_str());
  exec::RunOptions opt;
  opt.timeout = 600s;
  opt.endWithCaller = true;
  exec::RunResult r;
  std::string err;
  // The program starts a child that lives on without the output and ends at once itself.
  ASSERT_TRUE(exec::RunProgram({"/bin/sh", "-c",
                                "sh -c 'echo $$ > \"$1\".t && mv \"$1\".t \"$1\" && exec "
                                "sleep 600' child \"$1\" >/dev/null 2>&1 & "
                                "while ! test -e \"$1\"; do sleep 0.01; done; exit 4",
                                "program", file},
                               opt, r, err))
      << err;
  EXPECT_EQ(r.exitStatus, 4) << "the program's own status passes through";
  const int left = PidIn(file);
  ASSERT_GT(left, 0);
  EXPECT_TRUE(Eventually([&] { return Ended(left); })) << "a child the program left outlived the run";
  if (!Ended(left)) ::kill(left, SIGKILL);
  std::remove(file.c_str());
}

TEST(RunProgram, ASignalThatEndsTheProgramIsReported) {
  exec::RunOptions opt;
  for (bool supervised : {false, true}) {
    opt.endWithCaller = supervised;
    exec::RunResult r;
    std::string err;
    ASSERT_TRUE(exec::RunProgram({"/bin/sh", "-c", "kill -TERM $$"}, opt, r, err)) << err;
    EXPECT_EQ(r.exitStatus, 128 + SIGTERM) << supervised;
    ASSERT_FALSE(exec::RunProgram({"/nonexistent/tool.exe"}, opt, r, err)) << supervised;
  }
}

TEST(RunProgram, TheProgramInheritsOnlyTheStandardDescriptors) {
  int kept[2];
  ASSERT_EQ(::pipe(kept), 0);  // no close-on-exec, as a client's accepted connection may be
  exec::RunOptions opt;
  exec::RunResult r;
  std::string err;
  ASSERT_TRUE(exec::RunProgram({"/bin/sh", "-c",
                                "test -e /proc/self/fd/" + std::to_string(kept[0]) + " || test -e "
                                "/proc/self/fd/" + std::to_string(kept[1]) + "; echo $?"},
                               opt, r, err))
      << err;
  ::close(kept[0]);
  ::close(kept[1]);
  EXPECT_EQ(r.output, "1\n") << "a descriptor of the caller reached the program";
}

TEST(RunProgram, OutputIsCutAtTheCap) {
  exec::RunOptions opt;
  opt.outputCap = 1000;
  exec::RunResult r;
  std::string err;
  ASSERT_TRUE(exec::RunProgram({"/bin/sh", "-c", "head -c 100000 /dev/zero"}, opt, r, err));
  EXPECT_TRUE(r.Succeeded());
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.output.size(), 1000u);
}

// A one-shot server: accepts one connection and runs `body` on it.
class OneShotServer {
 public:
  template <class F>
  explicit OneShotServer(F body) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, body] {
      int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        body(c);
        close(c);
      }
    });
  }
  ~OneShotServer() {
    thread_.join();
    close(fd_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string RecvSome(int fd) {
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, n) : std::string();
}

TEST(LineClient, WritesExactTextAndReadsLinesAndAnswers) {
  std::string received;
  {
    OneShotServer server([&](int c) {
      received = RecvSome(c);
      std::string answer = "first line\r\nsecond\nOK: done\r\n";
      send(c, answer.data(), answer.size(), 0);
      received += "|" + RecvSome(c);
    });
    exec::LineClient client;
    ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
    ASSERT_EQ(client.Write("SPEXE x"), 0);
    std::string line, ending;
    ASSERT_EQ(client.ReadLine(line, &ending), 0);
    EXPECT_EQ(line, "first line");
    EXPECT_EQ(ending, "\r\n");
    ASSERT_EQ(client.ReadLine(line, &ending), 0);
    EXPECT_EQ(line, "second");
    EXPECT_EQ(ending, "\n");  // as it came: a file's line ends are carried unchanged
    std::string rest;
    ASSERT_EQ(client.Read(rest), 0);
    EXPECT_EQ(rest, "OK: done\r\n");
    ASSERT_EQ(client.Write("QUIT"), 0);
    client.Close();
  }
  EXPECT_EQ(received, "SPEXE x|QUIT");  // no line end added
}

TEST(LineClient, ReportsRefusedConnectionAndClosedPeer) {
  int port;
  {
    OneShotServer server([](int) {});
    port = std::stoi(server.port());
    exec::LineClient client;
    ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
    std::string line;
    EXPECT_EQ(client.ReadLine(line), exec::kClosedByPeer);
  }
  exec::LineClient client;
  EXPECT_LT(client.Connect("127.0.0.1", std::to_string(port)), 0);  // nobody listens now
  // Every call reports a failure with the same sign.
  EXPECT_EQ(client.Write("x"), exec::kNotConnected);
  std::string line;
  EXPECT_EQ(client.ReadLine(line), exec::kNotConnected);
  EXPECT_EQ(client.Connect("", "1"), exec::kBadAddress);
}

TEST(LineClient, ReadTimesOutWhenNothingComes) {
  OneShotServer server([](int c) { RecvSome(c); });
  exec::LineClient client;
  client.SetTimeouts(2s, 200ms);
  ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
  std::string line;
  EXPECT_EQ(client.ReadLine(line), exec::kTimeout);
  client.Write("bye");
}

}  // namespace
