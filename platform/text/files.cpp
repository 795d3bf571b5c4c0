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
std::atomic<testhooks::FolderSyncHook> gFolderSyncHook{nullptr};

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
  AtomicFileWriter writer;
  return writer.Open(path, mode, errText, errNumber) &&
         writer.Write(bytes, errText, errNumber) && writer.Commit(errText, errNumber);
}

AtomicFileWriter::~AtomicFileWriter() { Abort(); }

void AtomicFileWriter::Abort() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool AtomicFileWriter::Fail(int e, std::string& errText, int* errNumber) {
  Abort();
  errText = path_ + ": " + std::strerror(e);
  if (errNumber) *errNumber = e;
  return false;
}

bool AtomicFileWriter::Open(const std::string& path, FileMode mode, std::string& errText,
                            int* errNumber) {
  Abort();
  path_ = path;
  if (path.empty() || path.back() == '/') return Fail(EISDIR, errText, errNumber);
  const size_t slash = path.rfind('/');
  folder_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  mode_t bits;
  struct stat st {};
  bool replaces = false;
  // Only a plain file at the name is replaced as a file with its own mode and owner: the new
  // file takes the name, never what a link there leads to, so a link's target (another user's
  // file, open to everyone) lends it nothing.
  if (mode.keep && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    bits = st.st_mode & 07777;
    replaces = true;
  } else if (mode.bits == FileMode::kCreateDefault) {
    bits = 0666 & ~CurrentUmask();
  } else {
    bits = static_cast<mode_t>(mode.bits & 07777);
  }

  // A hidden name beside the target: the same file system (so the rename is atomic), and
  // nothing that lists the folder takes it for a finished file. It is short and of its own,
  // so that it fits wherever the target's name fits.
  std::string tmp = folder_ + "/.new-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(errno, errText, errNumber);
  fd_ = fd;
  temp_ = tmp;
  if (auto hook = gTempFileHook.load()) hook(fd_, temp_);
  // The replaced file's owner and group are kept with its bits: a file another user holds (the
  // mail server's own, with 0600) stays readable to that user. Only a privileged process may
  // give a file away; without that right the new file stays this process's, as before.
  if (replaces && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(fd_, st.st_uid, st.st_gid) != 0 &&
        ::fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
      // Neither the owner nor the group could be given: the file stays this process's.
    }
  }
  // After the owner: a change of owner clears the set-id bits.
  if (::fchmod(fd_, bits) != 0) return Fail(errno, errText, errNumber);
  return true;
}

bool AtomicFileWriter::Write(std::string_view bytes, std::string& errText, int* errNumber) {
  if (fd_ < 0) return Fail(EBADF, errText, errNumber);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno, errText, errNumber);
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool AtomicFileWriter::Commit(std::string& errText, int* errNumber) {
  if (fd_ < 0) return Fail(EBADF, errText, errNumber);
  if (::fsync(fd_) != 0) return Fail(errno, errText, errNumber);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(errno, errText, errNumber);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return Fail(errno, errText, errNumber);
  temp_.clear();
  // The rename itself survives a crash only once the folder is on disk too.
  std::string folderErr;
  int e = 0;
  if (!SyncFolder(folder_, folderErr, &e)) return Fail(e, errText, errNumber);
  return true;
}

namespace {

// What a file system answers to a folder's fsync when it has no way to sync a folder; as
// PostgreSQL does, the entries are then taken as being where they will stay.
bool CannotSyncFolders(int e) {
  return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP || e == EBADF;
}

}  // namespace

bool SyncFolder(const std::string& folder, std::string& errText, int* errNumber) {
  int e = 0;
  if (auto hook = gFolderSyncHook.load()) e = hook(folder);
  if (e == 0) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      e = errno;
    } else {
      if (::fsync(fd) != 0 && !CannotSyncFolders(errno)) e = errno;
      ::close(fd);
    }
  } else if (CannotSyncFolders(e)) {
    e = 0;
  }
  if (e == 0) return true;
  errText = folder + ": " + std::strerror(e);
  if (errNumber) *errNumber = e;
  return false;
}

namespace testhooks {

void SetTempFileHook(TempFileHook hook) { gTempFileHook.store(hook); }
void SetFolderSyncHook(FolderSyncHook hook) { gFolderSyncHook.store(hook); }

}  // namespace testhooks

}  // namespace text
