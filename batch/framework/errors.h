// Status codes of the framework's procedures and the system's standard error texts, including
// the runtime errors that file and value failures are reported as.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bat {

// Status of every framework procedure that can fail.
constexpr std::int16_t kOk = 0;
constexpr std::int16_t kFailed = -1;
// Run status of a main flow when the configuration step failed (no flag is written).
constexpr std::int16_t kConfigFailed = 9;
// Run status of a flow that did not start its work because the family's run lock was not
// taken (another run of the family holds it): no work, no flag (lock.h).
constexpr std::int16_t kNotStarted = -9;

// The system's standard error text: "エラー番号 " + number + " " + description.
std::string Bat_StdErrText(long number, std::string_view description);

// Runtime errors that the framework reports with the standard error text.
enum RuntimeError : int {
  kErrOverflow = 6,           // "オーバーフローしました。"
  kErrSubscript = 9,          // "インデックスが有効範囲にありません。"
  kErrTypeMismatch = 13,      // "型が一致しません。"
  kErrFileNotFound = 53,      // "ファイルが見つかりません。"
  kErrIo = 57,                // "デバイス I/O エラーです。"
  kErrDiskFull = 61,          // "ディスクの空き容量が不足しています。"
  kErrPastEnd = 62,           // "ファイルにこれ以上データがありません。"
  kErrPermission = 70,        // "書き込みできません。"
  kErrPathAccess = 75,        // "パス名が無効です。"
  kErrPathNotFound = 76,      // "パスが見つかりません。"
};
std::string Bat_RuntimeErrText(RuntimeError err);
// The runtime error text for a failed file call's errno (ENOENT -> 53 or 76, EACCES -> 70, ...).
// folderMissing chooses 76 over 53 for ENOENT when the folder is missing; callers normally
// use Bat_FileErrText below, which finds out by itself.
std::string Bat_ErrnoText(int errnum, bool folderMissing = false);
// The standard error text for a file call on `path` that failed with errno, naming the file
// after the system's text so that its log line says which file failed:
// "エラー番号 76 パスが見つかりません。(<path>)".
std::string Bat_FileErrText(const std::string& path, int errnum);

}  // namespace bat
