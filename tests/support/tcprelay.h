// A TCP relay in the test's own process: what lies between a program and its server (a
// forwarder, a NAT, a pooler), so that the server sees the relay's ports rather than the
// program's, and a link that stops passing anything on can be made at will.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TcpRelay {
 public:
  TcpRelay() = default;
  // Stops the relay and closes every link.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Listens on a free port of 127.0.0.1 and passes each connection on to 127.0.0.1:target.
  bool Start(int target);
  int port() const { return port_; }
  // Links accepted so far; each is numbered from 0 in the order accepted.
  int Links();
  // Link `index` passes nothing more either way (what was sent waits in the kernel's buffers)
  // until Resume: a stalled link, as a forwarder that hangs.
  void Stall(int index);
  void Resume();
  // Links accepted from now on pass a PostgreSQL login until the server's first "ready for a
  // query" message, then stall as Stall does (the login done, the session's first statements
  // never answered). Off again with false; Resume frees the links stalled so far.
  void StallAfterLogin(bool on);
  // The link whose connection to the server leaves from `localPort` (the port the server
  // sees as its client's); -1 when there is none.
  int LinkFrom(int localPort);

 private:
  struct Link {
    int client = -1;
    int server = -1;
    bool stalled = false;
    bool stallAfterLogin = false;
    std::string seen;  // server bytes not yet scanned for the ready message's start
  };
  void Loop();
  void Wake();

  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  bool stopping_ = false;
  bool stallAfterLogin_ = false;
  std::mutex mutex_;
  std::vector<Link> links_;
  std::thread thread_;
};

}  // namespace testsupport
