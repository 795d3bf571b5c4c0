/*
 * Relays TCP connections on one background thread, which sleeps in poll over a wake pipe, the
 * listening socket and both ends of the running links. Other threads change the links' flags under
 * mutex_ and write to the pipe where the thread must look again. Entries are never removed from
 * links_, so an index stays valid after its link has closed.
 */
#include "tests/support/tcprelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Passes what `from` has on to `to`; false at the end of either.
bool Pass(int from, int to, std::string* readyScan = nullptr, bool* stall = nullptr) {
  char buf[65536];
  ssize_t n = ::read(from, buf, sizeof buf);
  // An interrupted read keeps the link open, and the next poll reports the data again; end of
  // stream or another error ends it.
  if (n <= 0) return n < 0 && errno == EINTR;
  if (readyScan) {
    // ReadyForQuery: 'Z', a length of 5, the transaction status byte.
    static const std::string kReady("Z\0\0\0\5", 5);
    const size_t carried = readyScan->size();
    readyScan->append(buf, static_cast<size_t>(n));
    // The message may be split between reads, so up to 5 of its 6 bytes are kept. With 3 carried
    // and 3 more read, `at` is 0 and n becomes 0 + 6 - 3 = 3: only bytes of this read are sent.
    const size_t at = readyScan->find(kReady);
    if (at != std::string::npos && at + 6 <= readyScan->size()) {
      n = static_cast<ssize_t>(at + 6 - carried);  // the rest is never passed on
      *stall = true;
    } else if (readyScan->size() > 5) {
      readyScan->erase(0, readyScan->size() - 5);
    }
  }
  for (ssize_t done = 0; done < n;) {
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the test
    // process.
    const ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

bool TcpRelay::Start(int target) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return false;
  }
  // Bound with port 0, so the kernel chose the port and getsockname read it back.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, target] {
    for (;;) {
      // Rebuilt each round: link which[k] has its client at 2 + 2k and its server at 3 + 2k. With
      // links 0 and 2 running, link 2 is at 4 and 5.
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      std::vector<int> which;  // the link of each further entry
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        for (size_t i = 0; i < links_.size(); ++i) {
          const Link& l = links_[i];
          // Unread data on a stalled link would make every poll return at once.
          if (l.stalled || l.client < 0) continue;
          fds.push_back({l.client, POLLIN, 0});
          fds.push_back({l.server, POLLIN, 0});
          which.push_back(static_cast<int>(i));
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        char c;
        static_cast<void>(::read(wake_[0], &c, 1));
        continue;  // the links changed: look again
      }
      if (fds[1].revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          // Connects before taking the lock, so callers need not wait for it.
          const int server = ConnectTo(target);
          std::lock_guard<std::mutex> lock(mutex_);
          if (server < 0) {
            ::close(client);
          } else {
            links_.push_back({client, server, false, stallAfterLogin_, {}});
          }
        }
        continue;
      }
      for (size_t k = 0; k < which.size(); ++k) {
        std::lock_guard<std::mutex> lock(mutex_);
        Link& l = links_[static_cast<size_t>(which[k])];
        // Stall may have run since the poll. Pass runs under this lock, so nothing more is passed
        // once Stall has returned.
        if (l.stalled || l.client < 0) continue;
        const pollfd& c = fds[2 + 2 * k];
        const pollfd& s = fds[3 + 2 * k];
        bool open = true;
        // Any event counts, hang-ups and errors too: the read then finds the end.
        if (c.revents) open = Pass(l.client, l.server);
        if (open && s.revents) {
          open = l.stallAfterLogin ? Pass(l.server, l.client, &l.seen, &l.stalled)
                                   : Pass(l.server, l.client);
        }
        if (!open) {
          ::close(l.client);
          ::close(l.server);
          l.client = l.server = -1;
        }
      }
    }
  });
  return true;
}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // The poll has no timeout, so only this ends an idle wait; descriptors are closed after the join
  // because the thread uses them until then.
  Wake();
  if (thread_.joinable()) thread_.join();
  for (const Link& l : links_) {
    if (l.client >= 0) ::close(l.client);
    if (l.server >= 0) ::close(l.server);
  }
  for (const int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

int TcpRelay::Links() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(links_.size());
}

void TcpRelay::Stall(int index) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= 0 && index < static_cast<int>(links_.size())) links_[index].stalled = true;
  }
  Wake();
}

// Needs no Wake: the flag is copied into a link when it is accepted.
void TcpRelay::StallAfterLogin(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  stallAfterLogin_ = on;
}

void TcpRelay::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Link& l : links_) {
      l.stalled = false;
      // Also keeps a link still logging in from stalling later.
      l.stallAfterLogin = false;
    }
  }
  Wake();
}

int TcpRelay::LinkFrom(int localPort) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < links_.size(); ++i) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The relay's own end of the server connection holds the port that the server sees; closed
    // links are passed over.
    if (links_[i].server >= 0 &&
        ::getsockname(links_[i].server, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        ntohs(a.sin_port) == localPort) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void TcpRelay::Wake() {
  if (wake_[1] >= 0) static_cast<void>(::write(wake_[1], "w", 1));
}

}  // namespace testsupport
