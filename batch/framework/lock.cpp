#include "batch/framework/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "batch/framework/errors.h"
#include "batch/framework/fileio.h"
#include "batch/framework/flag.h"
#include "batch/framework/log.h"
#include "batch/framework/testhooks.h"

namespace bat {
namespace {

// The lock is the open descriptor's; it goes with the process (closing it would release it).
int gLockFd = -1;
bool gLockBusy = false;

// The descriptor the chain runner handed down, when it is this family's lock file and its lock
// is held through it (flock on a descriptor that shares the holder's open file succeeds; one
// that does not would find the lock taken). -1 otherwise.
int InheritedChainLock(const std::string& path) {
  const char* text = std::getenv(kChainLockFdVariable);
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  if (*end != '\0' || fd < 3 || fd > 1 << 20) return -1;
  struct stat held {}, named {};
  if (::fstat(int(fd), &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return -1;
  while (::flock(int(fd), LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return -1;
  // Not handed on to what this program starts.
  ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
  return int(fd);
}

}  // namespace

std::string Bat_strRunLockPath() { return Bat_strFlagPath() + ".lock"; }

std::int16_t Bat_funTakeRunLock() {
  if (gLockFd >= 0) return kOk;
  const std::string path = Bat_strRunLockPath();
  if ((gLockFd = InheritedChainLock(path)) >= 0) return kOk;
  // The file is never removed: a run that removed it could let a third run lock a new file
  // while the second still holds the old one.
  int openErr = 0;
  std::string openErrText;
  int fd = fileio::OpenLockFile(path, openErr, openErrText);
  // Without its flag folder the chain is broken anyway: the flag check and the flag write
  // report it as they always have, and the run fails there.
  if (fd < 0 && openErr == ENOENT) return kOk;
  if (fd < 0) {
    Bat_subLogError(openErrText);
    Bat_subLogError("バッチの実行中確認ができません。");
    return kNotStarted;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      gLockBusy = true;
      Bat_subLogError("同じ処理系列のバッチが実行中のため処理を中止します。(" + path + ")");
    } else {
      Bat_subLogError(Bat_FileErrText(path, e));
      Bat_subLogError("バッチの実行中確認ができません。");
    }
    return kNotStarted;
  }
  gLockFd = fd;
  return kOk;
}

bool Bat_RunLockWasBusy() { return gLockBusy; }

namespace testhooks {
void ResetRunLock() {
  if (gLockFd >= 0) ::close(gLockFd);
  gLockFd = -1;
  gLockBusy = false;
}
}  // namespace testhooks

}  // namespace bat
