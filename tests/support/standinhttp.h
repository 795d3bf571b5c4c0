// A stand-in HTTP server for tests of clients against peers that misbehave: it listens on a
// free loopback port, reads each request and answers it the way the test's handler chooses for
// the request target: a plain reply, no answer at all, a reply dripped one byte at a time, or a
// body without end. One connection at a time (the documents send one request at a time); every
// connection is closed after its reply. Stopped by its destructor.
//
//   testsupport::StandInHttp server([](const std::string& target) {
//     if (target.find("ReqNo=101") != std::string::npos) return testsupport::PeerReply::Silent();
//     return testsupport::PeerReply::Text("OK");
//   });
//   ASSERT_TRUE(server.Start(err)) << err;
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct PeerReply {
  enum class Kind {
    Answer,   // status line, headers and body at once
    Silent,   // reads the request and never answers (until the client leaves)
    Drip,     // headers at once, then the body one byte per dripIntervalMs
    Endless,  // headers, then body bytes as fast as the client takes them, without end
    Foreign,  // the body's bytes alone, no status line or headers (another program's port;
              // an empty body closes the connection with nothing said)
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;            // bytes as sent (the test converts text to CP932 itself)
  bool sendLength = true;      // a Content-Length header (Answer, Drip)
  long long announced = -1;    // Endless: a Content-Length to announce (-1: none)
  int dripIntervalMs = 20;
  bool reset = false;          // Foreign: the connection ends with a reset, not a close


  static PeerReply Bytes(std::string body, int status = 200);
  // UTF-8 text sent as CP932, as the organisation service sends its replies.
  static PeerReply Text(const std::string& utf8, int status = 200);
  static PeerReply Silent();
  static PeerReply Drip(std::string body, int intervalMs = 20);
  static PeerReply Endless(long long announced = -1);
  static PeerReply Foreign(std::string bytes);
  // The bytes as they are, then a reset (a peer or a middle box that drops the connection).
  static PeerReply Reset(std::string bytes);
};

class StandInHttp {
 public:
  using Handler = std::function<PeerReply(const std::string& target)>;
  explicit StandInHttp(Handler handler);
  ~StandInHttp();
  StandInHttp(const StandInHttp&) = delete;
  StandInHttp& operator=(const StandInHttp&) = delete;

  // Listens on a free port of 127.0.0.1 and serves on a thread of its own.
  bool Start(std::string& err);
  void Stop();
  int Port() const { return port_; }
  // "127.0.0.1:PORT", the documents' server text.
  std::string ServerText() const;
  // Replaces the handler for the requests that follow.
  void SetHandler(Handler handler);
  // Request targets seen so far, in order.
  std::vector<std::string> Targets() const;

 private:
  void Serve();
  void Handle(int fd);
  bool WaitReadable(int fd, int timeoutMs);  // false when stopping (or on timeout)
  bool SendAll(int fd, const char* data, size_t size);

  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<std::string> targets_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A port that takes no connection: its listening socket's queue is full, so a connection
// attempt is never answered and can only end by the client's connect timeout.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  // False (with a reason) when the queue could not be filled.
  bool Ready(std::string& err) const;
  int Port() const { return port_; }
  std::string ServerText() const;

 private:
  int listenFd_ = -1;
  int fillerFd_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace testsupport
