// The run date and the clock of a batch run, and the date forms of the batch files.
//
// The clock is read through one seam, so the framework's unit tests can set it
// (testhooks.h); a program's tests run it under a faked system clock instead.
#pragma once

#include <string>
#include <string_view>

namespace bat {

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

// Bat_ParseDate reads "YYYY/MM/DD", "YYYY-MM-DD" or "YYYYMMDD" (one-digit month and day
// allowed with a separator), optionally followed by a blank and a time; the date must exist in
// the calendar.
bool Bat_ParseDate(std::string_view text, Date& date);
// A day as the tables keep it: exactly 8 digits "YYYYMMDD" naming a date of the calendar (no
// blank around it, no separator). A row whose day is anything else cannot be dated.
bool Bat_IsYmdDay(std::string_view ymd);
std::string Bat_FormatYmd(const Date& d);    // "YYYYMMDD"
std::string Bat_FormatSlash(const Date& d);  // "YYYY/MM/DD"

}  // namespace bat
