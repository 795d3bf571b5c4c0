// Whole-file reads and crash-safe replacement.
#include "platform/text/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/text/strings.h"
#include "platform/text/testhooks.h"

namespace text {

bool ReadFile(const std::string& path, std::string& bytes, std::string& errText) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errText = path + ": " + std::strerror(errno);
    return false;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      errText = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  bytes.swap(data);
  return true;
}

namespace {

std::atomic<testhooks::TempFileHook> gTempFileHook{nullptr};

// The process umask, read without changing it (umask() itself can only be read by setting
// it, which races with other threads creating files).
mode_t CurrentUmask() {
  std::string status, err;
  if (ReadFile("/proc/self/status", status, err)) {
    for (const auto& line : SplitLines(status)) {
      if (line.rfind("Umask:", 0) == 0) {
        return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      }
    }
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, std::string_view bytes, FileMode mode,
                     std::string& errText, int* errNumber) {
  auto fail = [&](int e) {
    errText = path + ": " + std::strerror(e);
    if (errNumber) *errNumber = e;
    return false;
  };
  if (path.empty() || path.back() == '/') return fail(EISDIR);
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  mode_t bits;
  struct stat st {};
  if (mode.keep && ::stat(path.c_str(), &st) == 0) {
    bits = st.st_mode & 07777;
  } else if (mode.bits == FileMode::kCreateDefault) {
    bits = 0666 & ~CurrentUmask();
  } else {
    bits = static_cast<mode_t>(mode.bits & 07777);
  }

  // A hidden name beside the target: the same file system (so the rename is atomic), and
  // nothing that lists the folder takes it for a finished file.
  std::string tmp = folder + "/." + name + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  auto failOpen = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(e);
  };
  if (auto hook = gTempFileHook.load()) hook(fd, tmp);
  if (::fchmod(fd, bits) != 0) return failOpen(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failOpen(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failOpen(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(e);
  }
  // The rename itself survives a crash only once the folder is on disk too.
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

namespace testhooks {

void SetTempFileHook(TempFileHook hook) { gTempFileHook.store(hook); }

}  // namespace testhooks

}  // namespace text
