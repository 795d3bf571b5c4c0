/*
 * Keeps the date of the run, reads the clock for time stamps and converts dates between text and
 * numbers. Each reading of the time goes through Now, which asks the test clock if one is set and
 * the system clock otherwise. The run date is taken from it once and then kept, while the stamp
 * functions read it anew at each call. Parsing checks the date against the calendar; formatting
 * does not.
 */
#include "batch/framework/dates.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>

#include "batch/framework/testhooks.h"
#include "platform/text/text.h"

namespace bat {

namespace {

std::function<std::time_t()>& Clock() {
  static std::function<std::time_t()> clock;
  return clock;
}

std::time_t Now() { return Clock() ? Clock()() : std::time(nullptr); }

std::optional<Date>& RunDateSlot() {
  static std::optional<Date> date;
  return date;
}

// "YYYYMMDD" as "YYYY/MM/DD" and "HHMMSS" as "HH:MM:SS".
std::string Slashed(const std::string& ymd) {
  // The parts are cut from the end, so a year of more than four digits stays whole. The text needs
  // at least four characters.
  const size_t n = ymd.size();
  return ymd.substr(0, n - 4) + "/" + ymd.substr(n - 4, 2) + "/" + ymd.substr(n - 2);
}
std::string Coloned(const std::string& hms) {
  return hms.substr(0, 2) + ":" + hms.substr(2, 2) + ":" + hms.substr(4, 2);
}

// Takes at most maxDigits digits from position i and leaves i just behind them; fewer than
// minDigits is a failure.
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
    const std::string ymd = text::LocalStampOf(Now()).ymd;
    const size_t n = ymd.size();
    slot = Date{std::stoi(ymd.substr(0, n - 4)), std::stoi(ymd.substr(n - 4, 2)),
                std::stoi(ymd.substr(n - 2))};
  }
  return *slot;
}

std::string Bat_strRunYmd() { return Bat_FormatYmd(Bat_RunDate()); }
std::string Bat_strRunDateSlash() { return Bat_FormatSlash(Bat_RunDate()); }

std::string Bat_strNowStamp() {
  const text::LocalStamp now = text::LocalStampOf(Now());
  return Slashed(now.ymd) + " " + Coloned(now.hms);
}

std::string Bat_strNowHms() { return text::LocalStampOf(Now()).hms; }

bool Bat_IsYmdDay(std::string_view ymd) {
  // Bat_ParseDate alone would also accept blanks, separators and a trailing time, so the form is
  // checked first.
  if (ymd.size() != 8 || ymd.find_first_not_of("0123456789") != std::string_view::npos) return false;
  Date d;
  return Bat_ParseDate(ymd, d);
}

std::string Bat_FormatYmd(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", d.year, d.month, d.day);
  return buf;
}

std::string Bat_FormatSlash(const Date& d) { return Slashed(Bat_FormatYmd(d)); }

// Sets date only on success. "2024-3-5" gives 2024, 3 and 5; "2024035" fails, since without
// separators the day needs two digits.
bool Bat_ParseDate(std::string_view text, Date& date) {
  std::string t = text::TrimSpaces(text);
  std::string_view s = t;
  size_t i = 0;
  int y = 0, m = 0, d = 0;
  if (!ReadNumber(s, i, 4, 4, y)) return false;
  if (i < s.size() && (s[i] == '/' || s[i] == '-')) {
    char sep = s[i++];
    if (!ReadNumber(s, i, 1, 2, m)) return false;
    // Both separators must be the same, so "2024/03-05" is refused.
    if (i >= s.size() || s[i] != sep) return false;
    ++i;
    if (!ReadNumber(s, i, 1, 2, d)) return false;
  } else {
    if (!ReadNumber(s, i, 2, 2, m) || !ReadNumber(s, i, 2, 2, d)) return false;
  }
  // Anything after the date must be a time, separated by a blank.
  if (i < s.size() && s[i] != ' ') return false;
  if (y < 1 || !text::IsCalendarDate(y, m, d)) return false;
  date = Date{y, m, d};
  return true;
}

namespace testhooks {

void ResetRunDate() { RunDateSlot().reset(); }

// A run date already taken stays in force until ResetRunDate is called, whatever clock is set
// here.
void SetClock(std::function<std::time_t()> clock) { Clock() = std::move(clock); }

}  // namespace testhooks

}  // namespace bat
