// Running programs and talking line-oriented TCP.
//
// RunProgram starts a program with an argument vector (never through a shell), waits for it
// with a time limit and returns its exit status and its output (stdout and stderr together),
// cut at a size cap. LineClient is a small blocking TCP client for line protocols: connect with
// a time limit, send text exactly as given, read one line or whatever has arrived, close.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace exec {

struct RunOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::size_t outputCap = 1 << 20;  // bytes of output kept; the rest is read and dropped
  std::string workDir;              // empty: the caller's working folder
  std::vector<std::string> extraEnv;  // "NAME=value" entries added to the environment
  // The program is killed when the calling process dies (its work belongs to the caller's).
  bool endWithCaller = false;
  // A connected socket whose peer the program works for: when the peer goes away (hang-up),
  // the program and what it started are killed and `result.abandoned` is set.
  int peerFd = -1;
};

struct RunResult {
  bool started = false;    // the program could be started
  bool timedOut = false;   // it was killed after the time limit
  int exitStatus = -1;     // exit code; 128 + signal number when a signal ended it
  bool truncated = false;  // output went past the cap
  bool abandoned = false;  // killed because the peer of `peerFd` went away
  std::string output;      // stdout and stderr as the program wrote them

  // True only when the program ran to its end on its own and exited with status 0.
  bool Succeeded() const { return started && !timedOut && !abandoned && exitStatus == 0; }
};

// Runs argv[0] (a path; PATH is not searched) with argv. Returns false with errText when the
// program cannot be started; otherwise true and `result` describes how it ended.
bool RunProgram(const std::vector<std::string>& argv, const RunOptions& options, RunResult& result,
                std::string& errText);

// Result codes of LineClient calls, all of one sign: 0 success; a failure is negative, either
// one of these codes or minus the operating system's errno.
enum LineClientCode : int {
  kOk = 0,
  kNotConnected = -1,
  kTimeout = -2,
  kClosedByPeer = -3,
  kLineTooLong = -4,
  kBadAddress = -5,
};

class LineClient {
 public:
  LineClient() = default;
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds io) {
    connectTimeout_ = connect;
    ioTimeout_ = io;
  }

  // host: a name or a numeric address; port as text. 0, or a negative code (kBadAddress,
  // kTimeout, or minus the errno of the failed connect, e.g. -111 when refused).
  int Connect(const std::string& host, const std::string& port);
  // Sends exactly `text`. 0, or a negative code (kNotConnected, kTimeout, minus the errno).
  int Write(const std::string& text);
  // Whatever has arrived: waits for the first bytes, then takes every byte that follows without
  // a pause. 0 or a negative code.
  int Read(std::string& buffer);
  // One line without its line end (LF, with a CR before it removed). 0 or a negative code.
  // `ending`, when given, gets the line end as it came ("\r\n" or "\n").
  int ReadLine(std::string& line, std::string* ending = nullptr);
  // Whether bytes have come that no read took yet (looked at without waiting): after a whole
  // answer was read, its sender sent more than that answer, and the connection is out of step.
  bool HasUnread();
  void Close();
  bool IsConnected() const { return fd_ >= 0; }

  static constexpr std::size_t kMaxLine = 1 << 22;

 private:
  int FillOnce(std::chrono::milliseconds wait);  // one recv into pending_, 0 or error code

  int fd_ = -1;
  std::string pending_;
  std::chrono::milliseconds connectTimeout_{std::chrono::seconds(10)};
  std::chrono::milliseconds ioTimeout_{std::chrono::seconds(60)};
};

}  // namespace exec
