// Starts and stops an engine many times while clients keep it busy, with the close watch
// (close_watch.cpp) preloaded: every stop must close each descriptor of the listening socket
// exactly once and nothing else. Exit status 0 when every stop did, 1 at the first that did
// not (named on stderr), 2 when the churn itself could not run.
//
//   stop_churn [stops]   (default 2000)
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pageengine/pageengine.h"

namespace {

using ArmFn = void (*)(int, pid_t, pid_t);
using DisarmFn = int (*)(int, char*, size_t);

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The descriptors of this process that listen on the TCP port.
std::vector<int> ListeningDescriptors(int port) {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == ::dirfd(dir)) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t llen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &llen) == 0 && listening) {
      fds.push_back(fd);
    }
  }
  ::closedir(dir);
  return fds;
}

// The port the clients aim at, and the replies they have had from it.
struct Target {
  std::mutex mutex;
  std::condition_variable changed;
  int port = 0;  // 0 between engines
  long replies = 0;
  bool done = false;
};

// Two requests on one connection, reading until the server closes it or both replies came;
// true when a reply came.
bool Exchange(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool replied = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /asp/x/Page.ASP?v=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        break;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      replied = true;
    }
  }
  ::close(fd);
  return replied;
}

void Client(Target& target) {
  std::unique_lock<std::mutex> lock(target.mutex);
  while (!target.done) {
    if (target.port == 0) {
      target.changed.wait(lock);
      continue;
    }
    const int port = target.port;
    lock.unlock();
    const bool replied = Exchange(port);
    lock.lock();
    if (port != target.port) continue;
    if (replied) {
      ++target.replies;
      target.changed.notify_all();
    } else {
      // Stopped: nothing to do until the next engine listens.
      target.changed.wait(lock, [&] { return target.done || target.port != port; });
    }
  }
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "stop_churn: %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int stops = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto arm = reinterpret_cast<ArmFn>(::dlsym(RTLD_DEFAULT, "close_watch_arm"));
  const auto disarm = reinterpret_cast<DisarmFn>(::dlsym(RTLD_DEFAULT, "close_watch_disarm"));
  if (!arm || !disarm) return Fail("the close watch is not preloaded");

  Target target;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back([&target] { Client(target); });
  auto finish = [&](int status) {
    {
      std::lock_guard<std::mutex> lock(target.mutex);
      target.done = true;
    }
    target.changed.notify_all();
    for (auto& c : clients) c.join();
    return status;
  };

  for (int i = 0; i < stops; ++i) {
    pageengine::EngineConfig config;
    config.port = 0;
    config.threads = 4;
    config.keepAliveIdle = std::chrono::seconds(1);
    pageengine::Engine engine(config);
    std::string err;
    if (!engine.Bind(err)) return finish(Fail("cannot bind: " + err));
    const std::vector<int> fds = ListeningDescriptors(engine.Port());
    if (fds.empty()) return finish(Fail("no listening descriptor found"));

    std::atomic<pid_t> serverTid{0};
    std::thread serving([&] {
      serverTid = Tid();
      engine.Run();
    });
    while (serverTid.load() == 0) std::this_thread::yield();
    arm(fds[0], Tid(), serverTid.load());
    {
      // Stopped under load: the clients keep at it, and have had replies from this engine.
      std::unique_lock<std::mutex> lock(target.mutex);
      target.port = engine.Port();
      target.replies = 0;
      target.changed.notify_all();
      if (!target.changed.wait_for(lock, std::chrono::seconds(60),
                                   [&] { return target.replies >= 2; })) {
        lock.unlock();
        engine.Stop();
        serving.join();
        return finish(Fail("the engine answered no client"));
      }
    }
    engine.Stop();
    serving.join();
    {
      std::lock_guard<std::mutex> lock(target.mutex);
      target.port = 0;
    }
    target.changed.notify_all();
    char fault[256] = {};
    if (disarm(static_cast<int>(fds.size()), fault, sizeof fault) != 0) {
      std::fprintf(stderr, "stop_churn: stop %d of %d: %s\n", i + 1, stops, fault);
      return finish(1);
    }
  }
  std::printf("stop_churn: %d stops, each descriptor of the listening socket closed once\n",
              stops);
  return finish(0);
}
