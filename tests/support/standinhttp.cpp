/*
 * Runs a small HTTP server on one background thread and answers each request with whatever reply
 * the current handler builds for its target. Start opens a wake pipe and a loopback listener, then
 * the thread loops: accept, read the head, record the target, call the handler, send the reply,
 * close. Blocking waits on sockets also poll the wake pipe, so Stop can end them by setting a flag
 * and writing one byte. A mutex covers the handler and the target list, which the test's thread
 * shares with the serving thread. UnansweredPort works apart from this, with two sockets and no
 * thread.
 */
#include "tests/support/standinhttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text/text.h"

namespace testsupport {

namespace {

// Statuses not listed still give a valid status line: 503 is sent as "HTTP/1.0 503 Status".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// A listening socket on a free port of 127.0.0.1; -1 on failure.
int ListenLoopback(int backlog, int& port, std::string& err) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error text is taken before close, which may overwrite errno.
    err = std::string("listen: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

PeerReply PeerReply::Bytes(std::string body, int status) {
  PeerReply r;
  r.body = std::move(body);
  r.status = status;
  return r;
}

PeerReply PeerReply::Text(const std::string& utf8, int status) {
  // Converting first means Content-Length counts the bytes sent, not those of the UTF-8 text.
  return Bytes(text::Utf8ToCp932(utf8), status);
}

PeerReply PeerReply::Silent() {
  PeerReply r;
  r.kind = Kind::Silent;
  return r;
}

PeerReply PeerReply::Drip(std::string body, int intervalMs) {
  PeerReply r;
  r.kind = Kind::Drip;
  r.body = std::move(body);
  r.dripIntervalMs = intervalMs;
  return r;
}

PeerReply PeerReply::Endless(long long announced) {
  PeerReply r;
  r.kind = Kind::Endless;
  r.announced = announced;
  return r;
}

PeerReply PeerReply::Foreign(std::string bytes) {
  PeerReply r;
  r.kind = Kind::Foreign;
  r.body = std::move(bytes);
  return r;
}

PeerReply PeerReply::Reset(std::string bytes) {
  // The reset flag is only looked at for Foreign replies, so a reset builds on that kind.
  PeerReply r = Foreign(std::move(bytes));
  r.reset = true;
  return r;
}

StandInHttp::StandInHttp(Handler handler) : handler_(std::move(handler)) {}

StandInHttp::~StandInHttp() { Stop(); }

bool StandInHttp::Start(std::string& err) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    err = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  listenFd_ = ListenLoopback(16, port_, err);
  // The pipe stays open on this path; Stop, run at the latest by the destructor, closes it.
  if (listenFd_ < 0) return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Must not be called from a handler, which runs on the very thread joined here. A second call does
// nothing, since the thread is no longer joinable and the descriptors are -1.
void StandInHttp::Stop() {
  if (thread_.joinable()) {
    // Set before the byte is written, so that a woken wait already sees the flag. The byte is
    // never read: the pipe stays readable and later polls return at once too.
    stopping_ = true;
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
  }
  // Closed only after the join, because the serving thread polls these descriptors until it ends.
  for (int* fd : {&listenFd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::string StandInHttp::ServerText() const { return "127.0.0.1:" + std::to_string(port_); }

void StandInHttp::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<std::string> StandInHttp::Targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

// A negative timeout waits without limit. A signal restarts the wait with the full timeout.
bool StandInHttp::WaitReadable(int fd, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (stopping_ || n <= 0) return false;
    // Hang-up and error count as readable, so the caller's next recv or accept reports them.
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

bool StandInHttp::SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // A client that stops reading must not keep Stop() waiting.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (stopping_) return false;
    if (!(fds[0].revents & POLLOUT)) {
      if (fds[0].revents & (POLLERR | POLLHUP)) return false;
      continue;
    }
    // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that
    // would end the test program. MSG_DONTWAIT keeps a full socket buffer from blocking outside
    // the poll, where Stop could not interrupt it.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the client has gone
    // send may take only part of the data; the rest goes in the next round.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void StandInHttp::Serve() {
  while (!stopping_) {
    if (!WaitReadable(listenFd_, -1)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void StandInHttp::Handle(int fd) {
  // The request head: everything up to the blank line (a GET has no body).
  std::string head;
  char buf[4096];
  // The head may arrive in several pieces, so the search runs again over all bytes gathered.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!WaitReadable(fd, -1)) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // For "GET /a?b HTTP/1.0" the spaces are at 3 and 8, giving the four characters "/a?b". Without
  // two spaces the target is empty, and is still recorded and passed on.
  const auto sp1 = head.find(' ');
  const auto sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  const std::string target =
      sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the reply, so a client that has its answer finds its target in Targets().
    targets_.push_back(target);
    // The handler is called on a copy with the mutex released, so it may itself call SetHandler or
    // Targets without deadlock.
    handler = handler_;
  }
  const PeerReply reply = handler ? handler(target) : PeerReply::Bytes("");

  if (reply.kind == PeerReply::Kind::Silent) {
    // Holds the connection without a byte until the client gives up (or the server stops).
    while (WaitReadable(fd, -1)) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
    return;
  }
  if (reply.kind == PeerReply::Kind::Foreign) {
    SendAll(fd, reply.body.data(), reply.body.size());
    if (reply.reset) {
      // A linger time of 0 makes the close that follows send a reset.
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    return;
  }
  std::string headers = "HTTP/1.0 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                        "\r\nContent-Type: text/plain; charset=Shift_JIS\r\nConnection: close\r\n";
  if (reply.kind == PeerReply::Kind::Endless) {
    // The announced length is independent of what follows: with 10 announced, the body still runs
    // on past 10 bytes.
    if (reply.announced >= 0) headers += "Content-Length: " + std::to_string(reply.announced) + "\r\n";
  } else if (reply.sendLength) {
    headers += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  headers += "\r\n";
  if (!SendAll(fd, headers.data(), headers.size())) return;

  switch (reply.kind) {
    case PeerReply::Kind::Answer:
      SendAll(fd, reply.body.data(), reply.body.size());
      break;
    case PeerReply::Kind::Drip:
      for (char c : reply.body) {
        if (!SendAll(fd, &c, 1)) return;
        // The pause between two bytes is the peer's behaviour under test; a byte from the
        // client (or its leaving) or the server stopping ends it early.
        if (WaitReadable(fd, reply.dripIntervalMs)) {
          if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
        if (stopping_) return;
      }
      break;
    case PeerReply::Kind::Endless: {
      const std::string block(64 * 1024, 'x');
      // Ends only when SendAll fails, because the client has gone or the server is stopping.
      while (SendAll(fd, block.data(), block.size())) {
      }
      break;
    }
    // Both kinds have returned before any header was sent.
    case PeerReply::Kind::Silent:
    case PeerReply::Kind::Foreign:
      break;
  }
}

// ---------------------------------------------------------------------------------------------

UnansweredPort::UnansweredPort() {
  // With a queue of length 0 the kernel completes one connection and drops every later
  // attempt's SYN: the filler takes that one place, and nobody ever accepts it.
  listenFd_ = ListenLoopback(0, port_, error_);
  if (listenFd_ < 0) return;
  fillerFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  // The kernel completes this connection from the listener's queue, so connect returns although
  // accept is never called.
  if (fillerFd_ < 0 || ::connect(fillerFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = std::string("filler connection: ") + std::strerror(errno);
  }
}

UnansweredPort::~UnansweredPort() {
  if (fillerFd_ >= 0) ::close(fillerFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

// Reports what the constructor found; on success err is overwritten with an empty string.
bool UnansweredPort::Ready(std::string& err) const {
  err = error_;
  return error_.empty();
}

std::string UnansweredPort::ServerText() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace testsupport
