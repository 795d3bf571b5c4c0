// Preloaded (LD_PRELOAD) into the engine's stop churn: watches how the descriptors of one
// socket, the engine's listening socket, are closed. The churn arms it with a descriptor of
// the socket and the two threads that stop and serve the engine, stops the engine, then asks
// for the verdict (the functions are found with dlsym).
//
// A descriptor number that was closed while it named the socket and is closed again is a
// fault: found at once when the number is not open at that moment (EBADF), or when the engine
// closes it while it names another file (which another thread opened in between). Closes of
// reused numbers by other threads (clients, workers) are their own business.
//
// So that a stop whose second close depends on a race shows it nearly every time, the stopping
// thread's shutdown() of the socket, when the serving thread waits in accept() on it, returns
// only once that accept() has returned (at most 2 s): the serving thread then goes on at the
// moment the stop goes on.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

using CloseFn = int (*)(int);
using ShutdownFn = int (*)(int, int);
using AcceptFn = int (*)(int, sockaddr*, socklen_t*);
using Accept4Fn = int (*)(int, sockaddr*, socklen_t*, int);

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

constexpr int kMaxNumbers = 8;

struct Watch {
  std::mutex mutex;
  std::condition_variable woke;
  bool armed = false;
  dev_t dev = 0;
  ino_t ino = 0;
  pid_t stopper = 0;
  pid_t server = 0;
  int numbers[kMaxNumbers] = {};  // numbers closed while they named the socket
  int closes[kMaxNumbers] = {};
  int count = 0;
  bool inAccept = false;  // the serving thread waits in accept() on the socket
  char fault[256] = {};
};

Watch& W() {
  static Watch* watch = new Watch;  // never destroyed: closes run until the very end
  return *watch;
}

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True when fd is open on the watched socket (lock held).
bool NamesSocket(const Watch& w, int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == w.dev && st.st_ino == w.ino;
}

int Slot(const Watch& w, int fd) {
  for (int i = 0; i < w.count; ++i)
    if (w.numbers[i] == fd) return i;
  return -1;
}

void Fault(Watch& w, const char* what, int fd) {
  if (w.fault[0] == 0) std::snprintf(w.fault, sizeof w.fault, "%s (descriptor %d)", what, fd);
}

// Marks the serving thread as waiting in accept() on the socket, for the call's duration.
class InAccept {
 public:
  explicit InAccept(int fd) {
    std::lock_guard<std::mutex> lock(w_.mutex);
    marked_ = w_.armed && Tid() == w_.server && NamesSocket(w_, fd);
    if (marked_) w_.inAccept = true;
  }
  ~InAccept() {
    if (!marked_) return;
    const int e = errno;
    {
      std::lock_guard<std::mutex> lock(w_.mutex);
      w_.inAccept = false;
    }
    w_.woke.notify_all();
    errno = e;
  }

 private:
  Watch& w_ = W();
  bool marked_ = false;
};

}  // namespace

extern "C" {

int close(int fd) {
  static const CloseFn next = Next<CloseFn>("close");
  Watch& w = W();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.armed) {
      const pid_t tid = Tid();
      struct stat st {};
      const bool open = ::fstat(fd, &st) == 0;
      const int slot = Slot(w, fd);
      if (open && st.st_dev == w.dev && st.st_ino == w.ino) {
        if (slot >= 0) {
          ++w.closes[slot];
        } else if (w.count < kMaxNumbers) {
          w.numbers[w.count] = fd;
          w.closes[w.count++] = 1;
        }
      } else if (slot >= 0 && !open) {
        Fault(w, "closed again after its socket was closed through it", fd);
      } else if (slot >= 0 && (tid == w.stopper || tid == w.server)) {
        Fault(w, "closed by the engine while it named another file", fd);
      }
    }
  }
  return next(fd);
}

int shutdown(int fd, int how) {
  static const ShutdownFn next = Next<ShutdownFn>("shutdown");
  const int result = next(fd, how);
  const int e = errno;
  Watch& w = W();
  std::unique_lock<std::mutex> lock(w.mutex);
  if (w.armed && Tid() == w.stopper && w.inAccept && NamesSocket(w, fd)) {
    w.woke.wait_for(lock, std::chrono::seconds(2), [&] { return !w.armed || !w.inAccept; });
  }
  errno = e;
  return result;
}

int accept(int fd, sockaddr* addr, socklen_t* len) {
  static const AcceptFn next = Next<AcceptFn>("accept");
  InAccept mark(fd);
  return next(fd, addr, len);
}

int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  static const Accept4Fn next = Next<Accept4Fn>("accept4");
  InAccept mark(fd);
  return next(fd, addr, len, flags);
}

// Starts watching the socket that fd is open on, for one stop.
void close_watch_arm(int fd, pid_t stopper, pid_t server) {
  Watch& w = W();
  std::lock_guard<std::mutex> lock(w.mutex);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  w.dev = st.st_dev;
  w.ino = st.st_ino;
  w.stopper = stopper;
  w.server = server;
  w.count = 0;
  w.inAccept = false;
  w.fault[0] = 0;
  w.armed = true;
}

// Ends the watch. 0 when each of the `expected` descriptors of the socket was closed exactly
// once and nothing was closed twice; otherwise -1 and the fault in `fault`.
int close_watch_disarm(int expected, char* fault, size_t faultLen) {
  Watch& w = W();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.armed = false;
  w.woke.notify_all();
  if (w.fault[0] == 0) {
    for (int i = 0; i < w.count; ++i)
      if (w.closes[i] != 1)
        Fault(w, "closed more than once while it named the socket", w.numbers[i]);
  }
  if (w.fault[0] == 0 && w.count != expected) {
    std::snprintf(w.fault, sizeof w.fault, "%d of the socket's %d descriptors closed", w.count,
                  expected);
  }
  std::snprintf(fault, faultLen, "%s", w.fault);
  return w.fault[0] == 0 ? 0 : -1;
}

}  // extern "C"
