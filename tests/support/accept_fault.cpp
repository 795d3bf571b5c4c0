// Preloaded into a server under test (LD_PRELOAD) to make its listener fail on demand: while
// the file named by ORGTEST_ACCEPT_FAULT exists, every connection the server accepts is
// closed at once and accept() reports ENOBUFS, as when the system runs short of buffers.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const Accept real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
  const int conn = real(fd, addr, len);
  const char* flag = std::getenv("ORGTEST_ACCEPT_FAULT");
  if (conn >= 0 && flag != nullptr && ::access(flag, F_OK) == 0) {
    ::close(conn);
    errno = ENOBUFS;
    return -1;
  }
  return conn;
}
