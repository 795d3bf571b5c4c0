// The engine's HTTP side on cpp-httplib.
#include <httplib.h>

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/pageengine/engine_internal.h"
#include "platform/pageengine/pageengine.h"
#include "platform/text/text.h"

namespace pageengine {

namespace {

using Clock = std::chrono::steady_clock;

// "address|port" of a socket address, numeric as the HTTP layer reports a client.
std::string AddressKey(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST] = {0}, serv[NI_MAXSERV] = {0};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                  sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  return std::string(host) + "|" + serv;
}

int LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

std::string PeerKey(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return AddressKey(addr, len);
}

// True when a whole request head lies unread in the socket's buffer: the connection waits
// for a free worker, not for its client.
bool RequestWaiting(int fd) {
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && std::string_view(buf, static_cast<size_t>(n)).find("\r\n\r\n") !=
                      std::string_view::npos;
}

// The client connections of a listening port, by descriptor number and "address|port" of the
// client. The numbers belong to the HTTP layer's workers and may be closed while this looks at
// them; a number only ever leads on to a HeldSocket, which checks it again.
std::vector<std::pair<int, std::string>> ClientSockets(int port) {
  std::vector<std::pair<int, std::string>> sockets;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      int fd = std::atoi(e->d_name);
      if (LocalPort(fd) != port) continue;
      std::string key = PeerKey(fd);  // empty for the listening socket itself
      if (!key.empty()) sockets.emplace_back(fd, std::move(key));
    }
    closedir(dir);
  }
  return sockets;
}

// The watch's own reference to a client socket it found by number. The HTTP layer's worker may
// close that number, and the system hand it to a new connection, at any moment; a duplicate
// stays on the socket it was taken from, so the socket whose client was checked is the one
// that is peeked at and shut down, never a connection that took its number meanwhile.
class HeldSocket {
 public:
  HeldSocket(int fd, const std::string& key, int port) {
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ >= 0 && (LocalPort(fd_) != port || PeerKey(fd_) != key)) Release();
  }
  ~HeldSocket() { Release(); }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;

  // False when the number no longer names that client's connection.
  bool Held() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// True when fd is a listening socket on the port.
bool ListeningOn(int fd, int port) {
  if (fd < 0 || LocalPort(fd) != port) return false;
  int listening = 0;
  socklen_t len = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
}

// True when descriptor a is open on the same socket as b (b being open).
bool SameSocket(int a, int b) {
  struct stat sa {}, sb {};
  return a >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The reason a bind failed, as it follows the address in the error text.
std::string BindFailure(int err) {
  if (err == EADDRINUSE) return ": address already in use";
  if (err == 0) return "";
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return ": " + reason;
}

}  // namespace

// Puts a deadline on every client connection of the listening port: a request must arrive
// whole (request line, headers and body) within `requestDeadline` of the connection's start or
// of the previous reply plus the keep-alive wait; otherwise the connection is shut down, which
// frees its worker. The HTTP layer bounds only each single read, so a client that sends a
// header line now and then would otherwise hold a worker for as long as it likes. While the
// web class works on a request, and while a whole request waits unread for a free worker,
// there is no deadline. The connections are found by their
// descriptors (accepted sockets carry the listening port) and told apart by the client's
// address and port, which is also what the request handler sees.
class ConnectionWatch {
 public:
  ConnectionWatch(std::chrono::seconds requestDeadline, std::chrono::seconds keepAlive)
      : requestDeadline_(requestDeadline), keepAlive_(keepAlive) {}
  ~ConnectionWatch() { Stop(); }

  void Start(int port) {
    port_ = port;
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The server stops listening: a connection waiting for its next request is ended at once,
  // since its worker would otherwise wait out the keep-alive time and hold up the stop. Only
  // the reading side is shut, so a request already received is still read and answered; the
  // HTTP layer takes no further request on a connection once it has stopped.
  void Drain() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      draining_ = true;
    }
    wake_.notify_all();
  }

  // The web class works on a request of this client / has answered it.
  void Busy(const std::string& addr, int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    Peer& p = peers_[addr + "|" + std::to_string(port)];
    p.busy = true;
    p.fresh = false;
  }
  void Answered(const std::string& addr, int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    Peer& p = peers_[addr + "|" + std::to_string(port)];
    p.busy = false;
    p.fresh = false;
    p.deadline = Clock::now() + keepAlive_ + requestDeadline_;
  }

 private:
  struct Peer {
    Clock::time_point deadline = Clock::now() + std::chrono::hours(1);
    bool busy = false;
    bool fresh = true;  // not yet seen by a scan
    bool seen = false;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(100));
      if (stop_) break;
      lock.unlock();
      const std::vector<std::pair<int, std::string>> sockets = ClientSockets(port_);
      lock.lock();
      const auto now = Clock::now();
      for (auto& [key, peer] : peers_) peer.seen = false;
      for (const auto& [fd, key] : sockets) {
        Peer& p = peers_[key];
        p.seen = true;
        if (p.fresh) {
          p.fresh = false;
          p.deadline = now + requestDeadline_;
        }
        if (p.busy) continue;
        HeldSocket socket(fd, key, port_);
        if (!socket.Held()) continue;  // closed since the scan
        if (draining_) {
          ::shutdown(socket.fd(), SHUT_RD);
          continue;
        }
        // A whole request waiting unread waits for a worker, not for its client; once a worker
        // has read it, its handler (or the rest of its body) has one more deadline to come.
        if (RequestWaiting(socket.fd())) {
          p.deadline = std::max(p.deadline, now + requestDeadline_);
          continue;
        }
        if (now < p.deadline) continue;
        ::shutdown(socket.fd(), SHUT_RDWR);
        p.deadline = now + std::chrono::hours(1);
        std::string where = key.substr(0, key.find('|'));
        std::string line = "orgshift_s: " +
                           text::SanitizeForLog("closed a connection from " + where +
                                                ": no whole request within " +
                                                std::to_string(requestDeadline_.count()) + " s") +
                           "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
      for (auto it = peers_.begin(); it != peers_.end();) {
        // A closed connection; a peer that only the handler has named so far stays.
        if (!it->second.seen && !it->second.fresh && !it->second.busy) {
          it = peers_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  const std::chrono::seconds requestDeadline_;
  const std::chrono::seconds keepAlive_;
  int port_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool draining_ = false;
  std::map<std::string, Peer> peers_;
  std::thread thread_;
};

// The HTTP layer, with a stop that leaves the closing of the listening descriptor to the
// engine. The layer's own stop() closes the descriptor whose number it holds; but when its
// accept loop has ended on a failed accept() it has closed that descriptor already and kept
// the number, which by then may name a file that another thread just opened. Taking the number
// away is all the loop and the kept-alive connections look at: the loop ends at its next
// accept() or turn, and a connection ends after its current request.
class HttpServer : public httplib::Server {
 public:
  // The listening descriptor's number, or -1 when it was taken already.
  int TakeListener() { return svr_sock_.exchange(INVALID_SOCKET); }
};

struct Engine::Impl {
  EngineShared shared;
  HttpServer http;
  std::unique_ptr<ConnectionWatch> watch;
  int listenFd = -1;  // the socket the HTTP layer made last, before its bind
  int port = -1;
  bool bound = false;
  // The engine's own descriptor of the listening socket, from Bind until serving has ended.
  // Shutting the socket down through it ends the accept loop whenever a stop comes: a loop
  // that already waits in accept() wakes, and one that has not started yet finds the socket no
  // longer listening. Being a descriptor of its own, it never names another file.
  std::mutex stopMutex;
  int stopFd = -1;
  bool stopRequested = false;
  bool ran = false;
};

Engine::Engine(EngineConfig config)
    : config_(std::move(config)),
      sessions_(std::make_unique<SessionStore>(config_.sessionIdleTimeout)),
      impl_(std::make_unique<Impl>()) {}

Engine::~Engine() {
  Stop();
  // Bound but never served: the HTTP layer closes its listening socket only in its loop.
  if (impl_->bound && !impl_->ran) ::close(impl_->listenFd);
  if (impl_->stopFd >= 0) ::close(impl_->stopFd);
}

void Engine::AddPage(const std::string& urlPath, WebClassFactory factory) {
  AddPageEntry(impl_->shared, urlPath, std::move(factory));
}

void Engine::SetLoginCheck(LoginCheck check) {
  impl_->shared.login = [check = std::move(check)](const std::string& in, const std::string& pw,
                                                   const std::string&, std::string& id,
                                                   std::string&, std::string& err) {
    return check(in, pw, id, err);
  };
}

void Engine::SetLoginCheck(LoginCheckFrom check) {
  impl_->shared.login = [check = std::move(check)](const std::string& in, const std::string& pw,
                                                   const std::string& addr, std::string& id,
                                                   std::string&, std::string& err) {
    return check(in, pw, addr, id, err);
  };
}

void Engine::SetLoginCheck(LoginCheckStamped check) { impl_->shared.login = std::move(check); }

Engine::RawReply Engine::Handle(const std::string& method, const std::string& path,
                                const std::string& rawQuery, const std::string& cookieHeader,
                                const std::string& formBody, const std::string& remoteAddr) {
  return HandleWith(impl_->shared, config_, application_, *sessions_, method, path, rawQuery,
                    cookieHeader, formBody, remoteAddr);
}

bool Engine::Bind(std::string& errText) {
  auto& http = impl_->http;
  const int threads = config_.threads > 0 ? config_.threads : EngineConfig().threads;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(100);
  http.set_keep_alive_timeout(config_.keepAliveIdle.count());
  http.set_payload_max_length(1 << 20);
  // The HTTP layer's own socket options would share the port (SO_REUSEPORT): a second server
  // on a port in use would start and take half of its connections. Only a port left in
  // TIME_WAIT may be taken again.
  http.set_socket_options([impl = impl_.get()](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl->listenFd = fd;
  });
  impl_->watch = std::make_unique<ConnectionWatch>(config_.requestDeadline,
                                                   config_.keepAliveIdle);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    struct Busy {
      ConnectionWatch& watch;
      const httplib::Request& req;
      Busy(ConnectionWatch& w, const httplib::Request& r) : watch(w), req(r) {
        watch.Busy(req.remote_addr, req.remote_port);
      }
      ~Busy() { watch.Answered(req.remote_addr, req.remote_port); }
    } busy(*impl_->watch, req);
    std::string rawQuery;
    size_t q = req.target.find('?');
    if (q != std::string::npos) rawQuery = req.target.substr(q + 1);
    std::string formBody;
    if (req.method == "POST") formBody = req.body;
    RawReply r = Handle(req.method, req.path, rawQuery, req.get_header_value("Cookie"), formBody,
                        req.remote_addr);
    res.status = r.status;
    std::string contentType = "text/plain; charset=Shift_JIS";
    for (const auto& h : r.headers) {
      if (h.first == "Content-Type") {
        contentType = h.second;
      } else {
        res.set_header(h.first.c_str(), h.second);
      }
    }
    // What set_content does, without copying the body (a list reply runs to tens of KB).
    res.body = std::move(r.body);
    res.set_header("Content-Type", contentType);
  };
  http.Get(".*", handler);
  http.Post(".*", handler);
  // A POST without Content-Length and without Transfer-Encoding has an empty body; the HTTP
  // layer would instead wait for the connection to close and answer 400. Such a request (a
  // bare "curl -X POST .../logout") is answered here, before the layer reads a body.
  http.set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST" || req.has_header("Content-Length") ||
        req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    handler(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Errors the HTTP layer produces itself (unknown method, URI too long ...) still carry an
  // "ERROR:" body, since the clients look only at the body.
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      res.set_content("ERROR:HTTP" + std::to_string(res.status), "text/plain; charset=Shift_JIS");
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
    }
  });

  errno = 0;
  if (config_.port == 0) {
    int p = http.bind_to_any_port(config_.host);
    if (p <= 0) {
      errText = "cannot listen on " + config_.host + BindFailure(errno);
      return false;
    }
    impl_->port = p;
  } else {
    if (!http.bind_to_port(config_.host, config_.port)) {
      errText = "cannot listen on " + config_.host + ":" + std::to_string(config_.port) +
                BindFailure(errno);
      return false;
    }
    impl_->port = config_.port;
  }
  // The HTTP layer listens with a backlog of 5: under a burst of connections the kernel drops
  // the rest and the clients retry after a second or more. Listening again on the bound socket
  // sets the backlog (the kernel caps it at net.core.somaxconn).
  if (!ListeningOn(impl_->listenFd, impl_->port) || ::listen(impl_->listenFd, SOMAXCONN) != 0) {
    errText = "cannot listen on " + config_.host + ":" + std::to_string(impl_->port) +
              ": the listening socket was not found";
    http.stop();
    return false;
  }
  const int stopFd = ::fcntl(impl_->listenFd, F_DUPFD_CLOEXEC, 0);
  if (stopFd < 0) {
    errText = "cannot listen on " + config_.host + ":" + std::to_string(impl_->port) +
              BindFailure(errno);
    ::close(impl_->listenFd);
    return false;
  }
  std::lock_guard<std::mutex> lock(impl_->stopMutex);
  impl_->stopFd = stopFd;
  impl_->bound = true;
  return true;
}

int Engine::Port() const { return impl_->port; }

bool Engine::Run() {
  {
    std::lock_guard<std::mutex> lock(impl_->stopMutex);
    if (!impl_->bound || impl_->ran) return false;
    impl_->ran = true;
  }
  impl_->watch->Start(impl_->port);
  // Ends when Stop has taken the listening number and shut the socket down, or when accepting
  // fails otherwise (the HTTP layer then closes its descriptor itself); it returns once the
  // requests under way are answered.
  impl_->http.listen_after_bind();
  impl_->watch->Stop();
  std::lock_guard<std::mutex> lock(impl_->stopMutex);
  // Whoever ended the loop, the number is closed once: here when it still names the listening
  // socket (Stop took it before the loop could close it), not at all when the loop closed it
  // (it may name another file by now). Nobody else closes it once the loop has ended.
  if (SameSocket(impl_->listenFd, impl_->stopFd)) ::close(impl_->listenFd);
  ::close(impl_->stopFd);
  impl_->stopFd = -1;
  return impl_->stopRequested;
}

void Engine::Stop() {
  if (!impl_) return;
  std::lock_guard<std::mutex> lock(impl_->stopMutex);
  if (impl_->stopFd < 0) return;  // not bound, or serving has ended
  impl_->stopRequested = true;
  // First the HTTP layer's part of a stop, without its close: kept-alive connections end after
  // their current request, and the loop will not close the number itself. Then the socket is
  // shut down through the engine's own descriptor, which wakes the loop (or ends it before it
  // starts).
  static_cast<void>(impl_->http.TakeListener());  // Run closes it, or the loop has
  if (impl_->watch) impl_->watch->Drain();
  ::shutdown(impl_->stopFd, SHUT_RDWR);
}

}  // namespace pageengine
