#include "batch/framework/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "batch/framework/errors.h"

namespace bat::fileio {
namespace {

bool WriteAllFd(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

}  // namespace

bool ReadAll(const std::string& path, std::string& bytes, std::string& errText) {
  bytes.clear();
  if (path.empty()) {
    errText = Bat_FileErrText(path, ENOENT);
    return false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errText = Bat_FileErrText(path, errno);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      errText = Bat_FileErrText(path, e);
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, size_t(n));
  }
  ::close(fd);
  return true;
}

bool Append(const std::string& path, const std::string& bytes, std::string& errText) {
  if (path.empty()) {
    errText = Bat_FileErrText(path, ENOENT);
    return false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    errText = Bat_FileErrText(path, errno);
    return false;
  }
  bool ok = WriteAllFd(fd, bytes);
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) errText = Bat_FileErrText(path, e);
  return ok;
}

bool ReplaceAtomic(const std::string& path, const std::string& bytes, std::string& errText) {
  if (path.empty() || path.back() == '/') {
    errText = Bat_RuntimeErrText(kErrPathAccess);
    return false;
  }
  std::string tmp = path + ".tmpXXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    errText = Bat_FileErrText(path, errno);
    return false;
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && WriteAllFd(fd, bytes) && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    errText = Bat_FileErrText(path, e);
  }
  return ok;
}

}  // namespace bat::fileio
