// Program-wide values of a batch run: the program's names, the common settings of the
// family's configuration file, the run date, the one database connection, and the helpers
// that turn failures into the system's standard error text.
//
// A batch program is one process per run and one thread; these values are filled once at the
// start of the run (names by the program's main, settings by the family's configuration step)
// and only read afterwards.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "platform/odbc/odbc.h"

namespace bat {

// Status of every framework procedure that can fail.
constexpr std::int16_t kOk = 0;
constexpr std::int16_t kFailed = -1;
// Run status of a main flow when the configuration step failed (no flag is written).
constexpr std::int16_t kConfigFailed = 9;

// The thirteen settings that every family reads (pirnex00 all but COMMIT_TIMING_COUNT).
// Stored by Bat_funStoreCommonSettings (config.h) once every key of the family was read.
struct CommonSettings {
  std::int16_t dbType = 0;        // DB_TYPE: 0 quotes identifiers with "", others with []
  std::string localDbDsn;         // LOCAL_DB_DSN
  std::string localDbUser;        // LOCAL_DB_USER
  std::string localDbPassword;    // LOCAL_DB_PASSWORD (never logged)
  std::string flagFilePath;       // FLAG_FILE_PATH as read ("/" is added at each use)
  std::string flagFileName;       // FLAG_FILE_NAME
  std::string logFilePath;        // LOG_FILE_PATH
  std::string sendmailService;    // SENDMAIL_SERVICE as read (tested by Bat_Val or as "1")
  std::string svName;             // SV_NAME, "host" or "host:port"
  std::string domainName;         // DOMAIN_NAME as read
  std::string commitTimingCount;  // COMMIT_TIMING_COUNT as read ("" when not read)
  std::int16_t commitLimit = 0;   // its leading number rounded; 0..32766 (else a config error)
};

// Names set by the program's main before its flow runs.
extern std::string gstrProgramName;  // first field of every log and flag line
extern std::string gstrTableName;    // the table the work step works on
extern std::string gstrIniFileName;  // the family's configuration file, "<family>_conf.ini"

// Filled by the configuration step.
extern CommonSettings gSettings;
extern std::string gstrLogFileName;  // LOG_FILE_HEADNAME + run date "YYYYMMDD" + ".log"
extern std::string gstrMailFrom;     // sender address (Bat_strMailAddress of MAIL_FROM)

// Filled by Bat_funGetAdminAddress: "bcc", tab, addresses separated by tabs.
extern std::string gstrMailTo;

// The run's one database connection (Bat_funConnect / Bat_funDisconnect).
extern odbc::Connection gobjConnection;

struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const Date&) const = default;
};

// The run date: read from the clock at the first call in the process and kept for the whole
// run, so a run that passes midnight uses one day for its log name, its cut-offs, the flag it
// checks and the flag it writes. The main flows take it first thing.
const Date& Bat_RunDate();
std::string Bat_strRunYmd();       // "YYYYMMDD"
std::string Bat_strRunDateSlash(); // "YYYY/MM/DD"
// The current local time as "YYYY/MM/DD HH:MM:SS" (the time field of a log line).
std::string Bat_strNowStamp();
// The current local time of day as "HHMMSS" (update stamps).
std::string Bat_strNowHms();

// Date helpers. Bat_ParseDate reads "YYYY/MM/DD", "YYYY-MM-DD" or "YYYYMMDD" (one-digit month
// and day allowed with a separator), optionally followed by a blank and a time; the date must
// exist in the calendar.
bool Bat_ParseDate(std::string_view text, Date& date);
std::string Bat_FormatYmd(const Date& d);    // "YYYYMMDD"
std::string Bat_FormatSlash(const Date& d);  // "YYYY/MM/DD"

// The leading numeric part of a text (leading blanks, sign, digits, optional fraction), 0 when
// there is none: "12abc" -> 12, " -3" -> -3, "abc" -> 0, "1.6" -> 1.6.
double Bat_Val(std::string_view text);

// Trims ASCII spaces (only spaces, not tabs) at both ends.
std::string Bat_TrimSpaces(std::string_view s);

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
// pathNotFound chooses 76 over 53 for ENOENT when the folder is missing; callers normally
// use Bat_FileErrText below, which finds out by itself.
std::string Bat_ErrnoText(int errnum, bool folderMissing = false);
// The standard error text for a file call on `path` that failed with errno.
std::string Bat_FileErrText(const std::string& path, int errnum);

// Hooks for the framework's own unit tests (programs never call them).
namespace testhooks {
// Replaces the clock (nullptr restores the real one).
void SetClock(std::function<std::time_t()> clock);
// Forgets the run date, the configuration cache, the settings and the names, and closes the
// connection, as if a new process started.
void ResetRun();
}  // namespace testhooks

}  // namespace bat
