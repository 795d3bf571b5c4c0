// Child processes and ports for tests that drive real programs and servers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
int FreePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A program started with argv (no shell), in a working folder, with extra environment
// entries ("NAME=value") added to this process's environment. Killed (SIGTERM, then SIGKILL)
// and reaped at destruction unless it has ended.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  bool Start(const std::vector<std::string>& argv, const std::string& workDir = "",
             const std::vector<std::string>& extraEnv = {}, const std::string& stdoutPath = "",
             const std::string& stderrPath = "");
  // Waits for the end; returns the exit status (128 + signal when killed), -1 on timeout.
  // Once the program has ended, later calls return the same status.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // SIGTERM to the program's process group; SIGKILL when it has not ended after `grace`
  // (a test of the fallback itself passes a short one).
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  bool Running();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int status_ = -1;  // exit status once the program has ended and was reaped
};

// True when process `pid` holds a socket listening on TCP `port` (any address). A port that
// merely answers may belong to another test's server that took the same free port first.
bool ListensOn(int pid, int port);
// Waits until `proc` listens on `port`: false when it ends first (the port was taken meanwhile)
// or the timeout passes.
bool WaitForListener(Process& proc, int port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Starts the server argvFor(port) builds on a free port and waits until it listens there,
// trying other ports when one was taken between choosing and binding it. The port, or 0.
int StartListening(Process& proc, const std::function<std::vector<std::string>(int)>& argvFor,
                   const std::string& workDir = "", const std::vector<std::string>& extraEnv = {},
                   const std::string& stdoutPath = "", const std::string& stderrPath = "");

// Starts the build's execution proxy for the mail folder `folder` (with `extra` options) on a
// free port, as StartListening does. The port, or 0.
int StartMailProxy(Process& proc, const std::string& folder,
                   const std::vector<std::string>& extra = {});

// Runs a program to its end and returns its exit status; output goes to `output` when given.
int Run(const std::vector<std::string>& argv, const std::string& workDir = "",
        const std::vector<std::string>& extraEnv = {}, std::string* output = nullptr,
        std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Folder of the build's binaries (ORGTEST_BIN_DIR, set by CTest) and the source tree
// (ORGTEST_SOURCE_DIR).
std::string BinDir();
std::string SourceDir();

}  // namespace testsupport
