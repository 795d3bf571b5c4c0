// Preloaded into a batch program by its tests, after the fake clock: fsync of the folder named
// by ORGTEST_FAIL_SYNC_FOLDER fails with EIO, as a failing disk's would. Every other fsync goes
// through.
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
    errno = EIO;
    return -1;
  }
  return next(fd);
}
