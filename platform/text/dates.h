// Local date stamps and calendar arithmetic on "YYYYMMDD".
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace text {

// The local date and time of t as "YYYYMMDD" and "HHMMSS" (the form stored in the UPD_YMD and
// UPD_HMS columns); LocalNow() for the current time.
struct LocalStamp {
  std::string ymd;
  std::string hms;
};
LocalStamp LocalStampOf(std::time_t t);
LocalStamp LocalNow();
// LocalNow into two texts, the form the update stamps are written from.
void LocalNow(std::string& ymd, std::string& hms);

// The local date of t as "YYYYMMDD"; false, ymd untouched, when t has no local date.
bool LocalYmdOf(std::time_t t, std::string& ymd);

// Today's local date moved by a number of days (0: today, negative for earlier) as "YYYYMMDD";
// calendar days, so a daylight-saving change on the way does not shift it.
std::string LocalYmdFromToday(long long days = 0);

// The calendar rule every date text is checked by: month 1 to 12 and a day that exists in that
// month of that year (proleptic Gregorian leap years: every fourth year, but not a century
// unless divisible by 400). The year itself is not bounded here: which years a format admits
// is its own rule.
bool IsCalendarDate(long long year, int month, int day);

// A calendar date "YYYYMMDD" (proleptic Gregorian, four-digit years) moved by a number of days,
// negative for earlier. False, out untouched, when ymd is not eight digits of a real date or
// the result leaves the four-digit years. Pure calendar arithmetic: no time zone, no clock.
bool AddDaysYmd(std::string_view ymd, long long days, std::string& out);

}  // namespace text
