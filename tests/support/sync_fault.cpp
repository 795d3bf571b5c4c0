// Preloaded into a program by its tests (after the fake clock, where there is one): fsync of the
// folder named by ORGTEST_FAIL_SYNC_FOLDER fails with the errno value ORGTEST_FAIL_SYNC_ERRNO
// (a number; EIO when unset), as a failing disk's would, or a file system's that cannot sync a
// folder (EINVAL). Every other fsync goes through.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync next = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  const char* folder = std::getenv("ORGTEST_FAIL_SYNC_FOLDER");
  struct stat want {}, got {};
  if (folder && *folder && ::stat(folder, &want) == 0 && ::fstat(fd, &got) == 0 &&
      want.st_dev == got.st_dev && want.st_ino == got.st_ino) {
    const char* number = std::getenv("ORGTEST_FAIL_SYNC_ERRNO");
    errno = number && *number ? std::atoi(number) : EIO;
    return -1;
  }
  return next(fd);
}
