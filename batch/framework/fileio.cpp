#include "batch/framework/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "batch/framework/errors.h"
#include "platform/text/text.h"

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

// The error text of a failed open: a link refused at the name says so.
std::string OpenErrText(const std::string& path, int e) {
  const std::string text = Bat_FileErrText(path, e);
  return e == ELOOP ? text + " シンボリックリンクです。リンク先には読み書きしません。" : text;
}

}  // namespace

int OpenPlainForRead(const std::string& path, bool followLink, std::string& errText) {
  if (path.empty()) {
    errText = Bat_FileErrText(path, ENOENT);
    return -1;
  }
  // Without waiting: a named pipe opened for reading would wait for a writer, and its read for
  // data, for good (the program holding its family's lock). Only a plain file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    errText = OpenErrText(path, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errText = Bat_FileErrText(path, EPERM) + " 通常のファイルではありません。読みません。";
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool ReadAll(const std::string& path, std::string& bytes, std::string& errText, bool followLink) {
  bytes.clear();
  const int fd = OpenPlainForRead(path, followLink, errText);
  if (fd < 0) return false;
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
  // A link planted at the name is refused, not written through: the line would land in
  // whatever file it points to. So is a hard link (another name of the same file) and anything
  // but a plain file: a named pipe would hold the program for good (hence no waiting at the
  // open), a device is no log.
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    errText = errno == ENXIO ? Bat_FileErrText(path, errno) + " 通常のファイルではありません。書き込みません。"
                             : OpenErrText(path, errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    const bool linked = S_ISREG(st.st_mode) && st.st_nlink > 1;
    ::close(fd);
    errText = Bat_FileErrText(path, EPERM) +
              (linked ? " ほかの名前からもリンクされています。書き込みません。"
                      : " 通常のファイルではありません。書き込みません。");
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

int OpenLockFile(const std::string& path, int& err, std::string& errText) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    err = errno;
    errText = OpenErrText(path, err);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    err = EPERM;
    errText = Bat_FileErrText(path, EPERM) + " 通常のファイルではありません。ロックに使いません。";
    return -1;
  }
  return fd;
}

bool ReplaceAtomic(const std::string& path, const std::string& bytes, std::string& errText) {
  if (path.empty() || path.back() == '/') {
    errText = Bat_RuntimeErrText(kErrPathAccess);
    return false;
  }
  std::string detail;
  int e = 0;
  if (text::WriteFileAtomic(path, bytes, text::FileMode::KeepOrCreateDefault(), detail, &e)) {
    return true;
  }
  errText = Bat_FileErrText(path, e);
  return false;
}

bool HoldsExactlyInCp932(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  return ascii || text::Cp932ToUtf8(text::Utf8ToCp932(utf8)) == utf8;
}

}  // namespace bat::fileio
