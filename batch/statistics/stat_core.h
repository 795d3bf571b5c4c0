// The parts of the access-log statistics chain that need neither the database nor the batch
// framework: item lists, days and the processing-date file, the aggregation file lines and
// their group readers, and the read queries. The steps (stat_steps.h) put them together.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace statbatch {

// ---- item lists -------------------------------------------------------------------------
// Four parallel lists: column names, column types ("C" text, "N" number, "D" date and time),
// values and conditions. A kind re-creates only the lists it names.
struct ItemLists {
  std::vector<std::string> columns;
  std::vector<std::string> values;
  std::vector<std::string> types;
  std::vector<std::string> conditions;
};

// Kinds 1 to 10 (backup, hourly counts, hourly rows, page counts, page rows, raw-day delete,
// smallest day, hourly clear, page clear, administrators). Any other kind changes nothing.
void Stat_funSetItemDef(int16_t kind, ItemLists& items);

// Number of hour columns and page-kind columns of the statistics tables.
constexpr int kHours = 24;
constexpr int kPageKinds = 30;

// ---- numbers and days ----------------------------------------------------------------------
// The leading number of a text ("  12ab" -> 12, "-1" -> -1, "x" -> 0), as the old runtime's
// numeric conversion read it. Digits after the point are dropped.
long long LeadingNumber(const std::string& s);

// The time of day "HHMMSS", local time (the run date comes from the framework).
std::string NowHms();

// True when ymd is 8 digits naming a real calendar date.
bool IsValidYmd(const std::string& ymd);
// The next calendar day as "YYYYMMDD"; false when ymd is not a valid date.
bool NextYmd(const std::string& ymd, std::string& next);
// The days first, first+1, ... while the day's number is below end's number. An invalid day
// that would have to be stepped from fails with an error text.
bool DaysOfRange(const std::string& first, const std::string& end, std::vector<std::string>& days,
                 std::string& errText);

// ---- processing-date file ------------------------------------------------------------------
// One line "first,end" + CRLF. Put: -1 (file untouched) when a day is blank or the file cannot
// be written. Get: 0 with the two fields as read when the first line has exactly two non-blank
// fields; else -1 and the arguments unchanged.
int Stat_funPutSyoriDate(const std::string& path, const std::string& first, const std::string& end);
int Stat_funGetSyoriDate(const std::string& path, std::string& first, std::string& end);

// ---- aggregation files -------------------------------------------------------------------
// Reads a hand-over file line by line (CP932 on disk, UTF-8 here; CR LF or LF). An empty line
// ends the reading as the end of the file does.
class LineReader {
 public:
  bool Open(const std::string& path, std::string& errText);
  // Reads lines already in memory (the same CP932 text a file would hold).
  void OpenText(const std::string& bytes);
  bool IsOpen() const { return in_.is_open() || fromText_; }
  // Next line into `line`; false (line empty) at the end of the file or at an empty line.
  bool Next(std::string& line);
  void Close();

 private:
  std::ifstream in_;
  std::istringstream text_;
  bool fromText_ = false;
  bool ended_ = false;
};

// Message of a line whose hour or page kind is out of range.
extern const char* const kBadInputMessage;  // "入力データに異常があります。"

// One group of the hourly file into a row of 30 values (4 key fields, 24 hour counts, import
// date and time). Lines of a group share their first four fields, compared whole and without
// regard to case (as the database compares ids and codes). An hour that
// comes twice in a group adds to its count. An hour (or page kind) that is not one or two
// digits in range, a blank one included, fails with kBadInputMessage.
// On return 0, `current` holds the first line of the next group or "" at the end.
// On -1, errText is the line to log and `current` is left at the failing line.
int Stat_funReadTimeGroup(LineReader& file, std::string& current, const std::string& importDate,
                          const std::string& importTime, std::vector<std::string>& values,
                          std::string& errText);
// The same for the page file: 3 key fields, 30 page-kind counts (1 to 30), 35 values.
int Stat_funReadPageGroup(LineReader& file, std::string& current, const std::string& importDate,
                          const std::string& importTime, std::vector<std::string>& values,
                          std::string& errText);

// A value that would break the unquoted line format (a "," or a line break) or would not read
// back as itself (a character without a CP932 form of its own: bat::fileio::HoldsExactlyInCp932)
// cannot be exported; BadFieldMessage gives the log text naming the column, the value and the
// row (its values joined by ",").
bool IsExportableValue(const std::string& value);
std::string BadFieldMessage(const std::string& column, const std::string& value,
                            const std::string& row = "");

// "YYYY/MM/DD HH:MM:SS" form of a date and time value as a driver returns it
// ("YYYY-MM-DD HH:MM:SS[.fff]"); other text is returned as it is.
std::string FormatDateTime(const std::string& value);

// ---- identifier quoting and the read queries ---------------------------------------------------
// Quoting of the program's own identifiers: brackets when dbType is not 0, double quotes when
// 0 (in lower case on PostgreSQL, which folds the unquoted DDL to lower case).
struct Quoter {
  int16_t dbType = 0;
  bool postgres = false;
  std::string operator()(const std::string& name) const;
};

// Smallest ACC_YMD of the table, under the result name columns[0] (kind 7).
std::string Stat_funMakeMinDateSql(const Quoter& q, const std::string& table,
                                   const std::vector<std::string>& columns);
// Hourly counts of one day (kind 2); one marker, the day, bound as text.
std::string Stat_funMakeTimeCountSql(const Quoter& q, const std::string& table,
                                     const std::vector<std::string>& columns);
// Per-page counts of one day (kind 4); one marker, the day.
std::string Stat_funMakePageCountSql(const Quoter& q, const std::string& table,
                                     const std::vector<std::string>& columns);
// "INSERT INTO t(c1,...) VALUES(?,...)" for a statement prepared once and bound per row.
std::string MakeInsertText(const Quoter& q, const std::string& table,
                           const std::vector<std::string>& columns);

}  // namespace statbatch
