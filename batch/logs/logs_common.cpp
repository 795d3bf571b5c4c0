#include "batch/logs/logs_common.h"

#include <cctype>

#include "batch/framework/dates.h"
#include "batch/framework/db.h"
#include "batch/framework/errors.h"
#include "batch/framework/log.h"
#include "batch/framework/maint.h"
#include "platform/text/text.h"

namespace logbatch {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(long long z, long long& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

}  // namespace

bool IsNumeric(std::string_view text) {
  const std::string s = text::TrimBlanks(text);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && Digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && Digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && Digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

bool IsDigits(std::string_view text) {
  const std::string s = text::TrimBlanks(text);
  if (s.empty()) return false;
  for (char c : s)
    if (!Digit(c)) return false;
  return true;
}

bool AddDays(const bat::Date& d, long long days, bat::Date& out) {
  // Beyond about 3.6 million days every result leaves the four-digit years.
  if (days > 4000000 || days < -4000000) return false;
  long long y = 0;
  int m = 0, dd = 0;
  CivilFromDays(DaysFromCivil(d.year, d.month, d.day) + days, y, m, dd);
  if (y < 1 || y > 9999) return false;
  out = bat::Date{int(y), m, dd};
  return true;
}

std::string ErrDescription(const std::string& standardText) {
  const std::string head = "エラー番号 ";
  if (standardText.compare(0, head.size(), head) != 0) return standardText;
  size_t space = standardText.find(' ', head.size());
  return space == std::string::npos ? standardText : standardText.substr(space + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void RollbackLogged() {
  std::string errText;
  if (bat::Bat_funRollbackTrans(bat::gobjConnection, errText) != bat::kOk) {
    bat::Bat_subLogError(errText);
    bat::Bat_subLogError(bat::msg::kFatal);
  }
}

std::int16_t PutRunStatus(std::int16_t status) {
  if (bat::Maint_funPutResultFlag(status) == bat::kOk) return status;
  bat::Bat_subLogError("処理フラグファイル更新でエラーが発生しました。処理を終了します。");
  return kRunFailed;
}

}  // namespace logbatch
