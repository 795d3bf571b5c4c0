/*
 * Turns runtime error numbers and errno values into the standard error text used in log lines. The
 * functions build on each other: a path and errno are first narrowed to a RuntimeError, which then
 * gets its description and number. Nothing here logs or keeps state.
 */
#include "batch/framework/errors.h"

#include <sys/stat.h>

#include <cerrno>

namespace bat {

std::string Bat_StdErrText(long number, std::string_view description) {
  return "エラー番号 " + std::to_string(number) + " " + std::string(description);
}

// A value outside the listed cases still yields its number, with an empty description.
std::string Bat_RuntimeErrText(RuntimeError err) {
  const char* d = "";
  switch (err) {
    case kErrOverflow: d = "オーバーフローしました。"; break;
    case kErrSubscript: d = "インデックスが有効範囲にありません。"; break;
    case kErrTypeMismatch: d = "型が一致しません。"; break;
    case kErrFileNotFound: d = "ファイルが見つかりません。"; break;
    case kErrIo: d = "デバイス I/O エラーです。"; break;
    case kErrDiskFull: d = "ディスクの空き容量が不足しています。"; break;
    case kErrPastEnd: d = "ファイルにこれ以上データがありません。"; break;
    case kErrPermission: d = "書き込みできません。"; break;
    case kErrPathAccess: d = "パス名が無効です。"; break;
    case kErrPathNotFound: d = "パスが見つかりません。"; break;
  }
  return Bat_StdErrText(err, d);
}

std::string Bat_ErrnoText(int errnum, bool folderMissing) {
  switch (errnum) {
    case ENOENT: return Bat_RuntimeErrText(folderMissing ? kErrPathNotFound : kErrFileNotFound);
    case ENOTDIR: return Bat_RuntimeErrText(kErrPathNotFound);
    case EACCES:
    case EPERM:
    case EROFS: return Bat_RuntimeErrText(kErrPermission);
    case ENOSPC:
    case EDQUOT: return Bat_RuntimeErrText(kErrDiskFull);
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL: return Bat_RuntimeErrText(kErrPathAccess);
    default: return Bat_RuntimeErrText(kErrIo);
  }
}

std::string Bat_FileErrText(const std::string& path, int errnum) {
  // An empty path gives the path error whatever errnum says, with no name appended.
  if (path.empty()) return Bat_RuntimeErrText(kErrPathAccess);
  bool folderMissing = false;
  if (errnum == ENOENT) {
    size_t slash = path.find_last_of('/');
    // "a/b.txt" gives "a", "/b.txt" keeps the root "/", and a bare "b.txt" is looked up in the
    // current directory.
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    struct stat st {};
    // A folder that cannot be examined, or a non-directory in its place, counts as missing, which
    // selects 76 instead of 53.
    folderMissing = ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
  }
  return Bat_ErrnoText(errnum, folderMissing) + "(" + path + ")";
}

}  // namespace bat
