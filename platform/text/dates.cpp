// Local date stamps and calendar arithmetic on "YYYYMMDD".
#include "platform/text/dates.h"

#include <cstdio>
#include <utility>

namespace text {

LocalStamp LocalStampOf(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char ymd[48], hms[48];
  std::snprintf(ymd, sizeof ymd, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(hms, sizeof hms, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return {ymd, hms};
}

LocalStamp LocalNow() { return LocalStampOf(std::time(nullptr)); }

void LocalNow(std::string& ymd, std::string& hms) {
  // Both texts come from one reading of the clock; two readings around midnight could pair the old
  // date with the new time.
  LocalStamp now = LocalNow();
  ymd = std::move(now.ymd);
  hms = std::move(now.hms);
}

bool LocalYmdOf(std::time_t t, std::string& ymd) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return false;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  ymd = buf;
  return true;
}

std::string LocalYmdFromToday(long long days) {
  const std::string today = LocalNow().ymd;
  std::string out;
  // A shift that AddDaysYmd refuses, such as 5000000 days, yields today's date unmoved.
  return AddDaysYmd(today, days, out) ? out : today;
}

namespace {


// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long DaysFromCivil(long long y, int m, int d) {
  // The year is counted from March, so a leap day falls at its end and the month lengths follow
  // one formula. 1970-01-01 becomes year 1969, day 306: era 4, yoe 369, doe 135080, and 4 * 146097
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are lowered first: January of year 0 is y =
  // -1, which must give era -1 and yoe 399.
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
  // Leap days are taken out before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; without the last term it would be 400.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March: 0 to 9 are March to December, 10 and 11 January and February,
  // which belong to the next calendar year.
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

}  // namespace

bool IsCalendarDate(long long year, int month, int day) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool AddDaysYmd(std::string_view ymd, long long days, std::string& out) {
  if (ymd.size() != 8 || ymd.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  auto number = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (ymd[i] - '0');
    return v;
  };
  const int y = number(0, 4), m = number(4, 2), d = number(6, 2);
  if (!IsCalendarDate(y, m, d)) return false;
  // Four-digit years span fewer than 3.7 million days; a larger shift can only leave them,
  // and refusing it early keeps the arithmetic far from overflow.
  if (days > 4000000 || days < -4000000) return false;
  long long ry = 0;
  int rm = 0, rd = 0;
  CivilFromDays(DaysFromCivil(y, m, d) + days, ry, rm, rd);
  // The early limit alone does not suffice: 99991231 plus 1 day passes it and reaches year 10000.
  if (ry < 0 || ry > 9999) return false;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02d", ry, rm, rd);
  out = buf;
  return true;
}

}  // namespace text
