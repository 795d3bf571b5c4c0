/*
 * Keeps the values that one batch run shares and the small conversions around them: clock to date,
 * text to date or number, errno to message. Time comes from one replaceable source; the run date
 * is read from it once and then served from a slot, while the time stamps read it afresh at each
 * call. A failed file call goes from path and errno to a runtime error number, and from there to
 * the standard text.
 */
#include "batch/framework/globals.h"

#include "platform/text/text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>

namespace bat {

std::string gstrProgramName;
std::string gstrTableName;
std::string gstrIniFileName;
CommonSettings gSettings;
std::string gstrLogFileName;
std::string gstrMailFrom;
std::string gstrMailTo;
odbc::Connection gobjConnection;

// Defined in config.cpp: forgets the configuration cache.
void ResetIniCache();

namespace {

// An empty function stands for the real clock, which Now tests at each call. Being a local static,
// it is built on first use, whatever the initialization order of other files.
std::function<std::time_t()>& Clock() {
  static std::function<std::time_t()> clock;
  return clock;
}

std::time_t Now() { return Clock() ? Clock()() : std::time(nullptr); }

std::optional<Date>& RunDateSlot() {
  static std::optional<Date> date;
  return date;
}

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must already be known to be 1..12. February takes 29 in 2000
// (divisible by 400) but 28 in 1900.
int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Stops after maxDigits, leaving i on the next unread character: with a maximum of 4, "20240305"
// gives 2024 and i = 4. On failure i and value may already have changed.
bool ReadNumber(std::string_view s, size_t& i, size_t minDigits, size_t maxDigits, int& value) {
  size_t start = i;
  value = 0;
  while (i < s.size() && i - start < maxDigits && s[i] >= '0' && s[i] <= '9')
    value = value * 10 + (s[i++] - '0');
  return i - start >= minDigits;
}

}  // namespace

const Date& Bat_RunDate() {
  auto& slot = RunDateSlot();
  if (!slot) {
    std::tm tm = LocalTm(Now());
    // tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3.
    slot = Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  }
  return *slot;
}

std::string Bat_strRunYmd() { return Bat_FormatYmd(Bat_RunDate()); }
std::string Bat_strRunDateSlash() { return Bat_FormatSlash(Bat_RunDate()); }

std::string Bat_strNowStamp() {
  std::tm tm = LocalTm(Now());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Bat_strNowHms() { return text::LocalStampOf(Now()).hms; }

std::string Bat_FormatYmd(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", d.year, d.month, d.day);
  return buf;
}

std::string Bat_FormatSlash(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", d.year, d.month, d.day);
  return buf;
}

bool Bat_ParseDate(std::string_view text, Date& date) {
  // The view below points into this string, so the trimmed copy needs a name that lives to the end
  // of the function.
  std::string t = Bat_TrimSpaces(text);
  std::string_view s = t;
  size_t i = 0;
  int y = 0, m = 0, d = 0;
  if (!ReadNumber(s, i, 4, 4, y)) return false;
  if (i < s.size() && (s[i] == '/' || s[i] == '-')) {
    // The second separator must equal the first: "2024-3-5" is read, "2024-3/5" is refused.
    char sep = s[i++];
    if (!ReadNumber(s, i, 1, 2, m)) return false;
    if (i >= s.size() || s[i] != sep) return false;
    ++i;
    if (!ReadNumber(s, i, 1, 2, d)) return false;
  } else {
    // Without separators the widths are fixed; "202435" takes 35 as the month and fails for want
    // of a day.
    if (!ReadNumber(s, i, 2, 2, m) || !ReadNumber(s, i, 2, 2, d)) return false;
  }
  // Anything after the date must be a time, separated by a blank.
  if (i < s.size() && s[i] != ' ') return false;
  // The month range is tested before DaysIn is called, which keeps its table index valid.
  // 2023/02/29 fails here, as 29 > 28.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > DaysIn(y, m)) return false;
  // The only write to the caller's date, so a refused text leaves it unchanged.
  date = Date{y, m, d};
  return true;
}

double Bat_Val(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  double v = 0;
  // Tells a number from a lone sign or point: "-" and "." give 0, while "-.5" gives -0.5.
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + (text[i++] - '0');
    any = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Weight of the next fraction digit: "1.25" adds 2 * 0.1, then 5 * 0.01.
    double scale = 0.1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v += (text[i++] - '0') * scale;
      scale /= 10;
      any = true;
    }
  }
  if (!any) return 0;
  return neg ? -v : v;
}

std::string Bat_TrimSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

std::string Bat_StdErrText(long number, std::string_view description) {
  return "エラー番号 " + std::to_string(number) + " " + std::string(description);
}

std::string Bat_RuntimeErrText(RuntimeError err) {
  // Stays empty for a value outside the enumeration, whose text then carries just the number.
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
    case EINVAL: return Bat_RuntimeErrText(kErrPathAccess);
    default: return Bat_RuntimeErrText(kErrIo);
  }
}

std::string Bat_FileErrText(const std::string& path, int errnum) {
  if (path.empty()) return Bat_RuntimeErrText(kErrPathAccess);
  bool folderMissing = false;
  if (errnum == ENOENT) {
    size_t slash = path.find_last_of('/');
    // "/a.txt" keeps its slash and gives "/", "/x/a.txt" gives "/x", and a bare name is looked up
    // in the current folder.
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    struct stat st {};
    // This call may overwrite errno; the caller's value is already held in errnum.
    folderMissing = ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
  }
  return Bat_ErrnoText(errnum, folderMissing);
}

namespace testhooks {

void SetClock(std::function<std::time_t()> clock) { Clock() = std::move(clock); }

// A clock set through SetClock stays in place, so the next Bat_RunDate takes its day from that
// clock.
void ResetRun() {
  RunDateSlot().reset();
  ResetIniCache();
  gSettings = CommonSettings{};
  gstrProgramName.clear();
  gstrTableName.clear();
  gstrIniFileName.clear();
  gstrLogFileName.clear();
  gstrMailFrom.clear();
  gstrMailTo.clear();
  odbc::Error err;
  if (gobjConnection.IsOpen()) gobjConnection.Close(err);
  gobjConnection = odbc::Connection();
}

}  // namespace testhooks

}  // namespace bat
