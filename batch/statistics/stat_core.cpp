/*
 * Supplies the access-log statistics steps with column lists, day ranges, SQL texts and the
 * reading of their hand-over files. The count queries give one line per group and hour or page
 * kind, sorted by key. LineReader returns such lines from a file or from memory, and the group
 * readers fold neighbouring lines with the same key into one wide row, laid out like the column
 * lists of kinds 3 and 5. The caller's current line carries the look-ahead from one group to the
 * next, so it has to be kept between calls. A small separate file holds the first and end day.
 */
#include "batch/statistics/stat_core.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "batch/framework/dates.h"
#include "batch/framework/fileio.h"
#include "platform/text/text.h"

namespace statbatch {

namespace {

// Pads to two digits, 3 to "03", for the numbered column names such as ACC_BH_H03.
std::string TwoDigits(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

void Fill(std::vector<std::string>& list, const std::vector<std::string>& entries) { list = entries; }

std::vector<std::string> Repeat(const std::string& value, size_t n) {
  return std::vector<std::string>(n, value);
}

}  // namespace

// ---- item lists -------------------------------------------------------------------------

void Stat_funSetItemDef(int16_t kind, ItemLists& it) {
  // A kind sets just the lists it names and leaves the others as they were, so an ItemLists used
  // before keeps its old values or conditions. An unknown kind changes nothing. Where types is set
  // it runs parallel to columns, so both must grow together.
  switch (kind) {
    case 1:
      Fill(it.columns, {"USER_ID", "ACC_YMD", "ACC_HMS", "ACC_DATA_KBN", "ACC_PAGE_KBN",
                        "ACC_DATA_KEY", "ACC_SEC_CD"});
      it.types = Repeat("C", 7);
      it.values = Repeat("", 7);
      // Raw rows before today; the day is bound when the statement is built.
      it.conditions = {"ACC_YMD < ?"};
      break;
    case 2:
      // The order matters: Stat_funMakeTimeCountSql takes these names by position, the fifth for
      // the hour and the sixth for the count, and the time group reader expects the same six
      // fields.
      Fill(it.columns, {"ACC_YMD", "USER_ID", "ACC_SEC_CD", "ACC_PAGE_KBN", "ACC_TIME", "ACC_TOTAL"});
      it.types = Repeat("C", 6);
      it.values = Repeat("", 6);
      break;
    case 3: {
      // Same order as the row built by Stat_funReadTimeGroup: four key fields, the hours from 00,
      // then the import date and time. A column moved here would receive another column's value.
      std::vector<std::string> cols = {"ACC_BH_YMD", "ACC_BH_USER_ID", "ACC_BH_SEC_CD",
                                       "ACC_BH_PAGE_KBN"};
      std::vector<std::string> types = Repeat("C", 4);
      for (int h = 0; h < kHours; ++h) {
        cols.push_back("ACC_BH_H" + TwoDigits(h));
        types.push_back("N");
      }
      cols.push_back("UPD_YMD");
      cols.push_back("UPD_HMS");
      types.push_back("C");
      types.push_back("C");
      it.columns = cols;
      it.types = types;
      break;
    }
    case 4:
      Fill(it.columns, {"ACC_YMD", "USER_ID", "ACC_SEC_CD", "ACC_PAGE_KBN", "ACC_TOTAL"});
      it.types = Repeat("C", 5);
      it.values = Repeat("", 5);
      break;
    case 5: {
      std::vector<std::string> cols = {"ACC_BP_YMD", "ACC_BP_USER_ID", "ACC_BP_SEC_CD"};
      std::vector<std::string> types = Repeat("C", 3);
      // Page kinds count from 1, unlike the hours above, which start at 0. The shape in
      // Stat_funReadPageGroup has the same lower bound.
      for (int k = 1; k <= kPageKinds; ++k) {
        cols.push_back("ACC_BP_PAGE" + TwoDigits(k));
        types.push_back("N");
      }
      cols.push_back("UPD_YMD");
      cols.push_back("UPD_HMS");
      types.push_back("C");
      types.push_back("C");
      it.columns = cols;
      it.types = types;
      break;
    }
    case 6:
      it.columns = {"ACC_YMD"};
      it.types = {"C"};
      it.conditions = {""};
      break;
    case 7:
      it.columns = {"MIN_ACC_YMD"};
      it.types = {"C"};
      it.values = {""};
      break;
    case 8:
      it.columns = {"ACC_BH_YMD"};
      it.types = {"C"};
      it.conditions = {""};
      break;
    case 9:
      it.columns = {"ACC_BP_YMD"};
      it.types = {"C"};
      it.conditions = {""};
      break;
    case 10:
      it.columns = {"USER_ID"};
      it.types = {"C"};
      it.values = {""};
      it.conditions = {""};
      break;
    default:
      break;
  }
}

// ---- numbers and days ----------------------------------------------------------------------

long long LeadingNumber(const std::string& s) {
  // Reads leading blanks, one sign and the digits up to the first other character: " -12x" gives
  // -12, and text without leading digits gives 0. Digits after the eighteenth significant one are
  // dropped, so a long input cannot overflow.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    neg = s[i] == '-';
    ++i;
  }
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v < 100000000000000000LL) v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::string NowHms() { return text::LocalNow().hms; }

bool IsValidYmd(const std::string& ymd) { return bat::Bat_IsYmdDay(ymd); }

bool NextYmd(const std::string& ymd, std::string& next) {
  return text::AddDaysYmd(ymd, 1, next);
}

bool DaysOfRange(const std::string& first, const std::string& end, std::vector<std::string>& days,
                 std::string& errText) {
  // The range includes first and excludes end: "20261230" to "20270102" gives 20261230, 20261231
  // and 20270101. When first is not before end the result is true with an empty list.
  days.clear();
  const long long endNum = LeadingNumber(end);
  std::string day = first;
  while (LeadingNumber(day) < endNum) {
    // Checked before the day is stored or advanced, so a day such as "20260230" stops the run of
    // days. The list is emptied as well, which keeps a caller from working on part of a range.
    if (!IsValidYmd(day)) {
      errText = "エラー番号 13 型が一致しません。(日付:" + text::SanitizeForLog(day) + ")";
      days.clear();
      return false;
    }
    days.push_back(day);
    std::string next;
    NextYmd(day, next);
    day = next;
  }
  return true;
}

// ---- processing-date file ------------------------------------------------------------------

int Stat_funPutSyoriDate(const std::string& path, const std::string& first, const std::string& end) {
  // Blank days are refused before the file is touched, so an earlier file stays. The trimming
  // serves this test alone; the values are written as they were given.
  if (text::TrimSpaces(first).empty() || text::TrimSpaces(end).empty()) return -1;
  // Written beside its name and renamed into place: a link at the name is replaced, never
  // written through.
  std::string errText;
  return bat::fileio::ReplaceAtomic(path, text::Utf8ToCp932(first + "," + end) + "\r\n", errText)
             ? 0
             : -1;
}

int Stat_funGetSyoriDate(const std::string& path, std::string& first, std::string& end) {
  // A plain file only, and never through a link: the file is always written new at its name,
  // and a named pipe there would hold the chain's lock for good.
  std::string bytes, errText;
  if (!bat::fileio::ReadAll(path, bytes, errText, /*followLink=*/false)) return -1;
  // The first line alone counts, with or without its CRLF. It must hold exactly two fields that
  // are not blank, and first and end are assigned after that check, so they keep their old values
  // when -1 is returned.
  std::string line = bytes.substr(0, bytes.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> f = text::Split(text::Cp932ToUtf8(line), ",");
  if (f.size() != 2 || text::TrimSpaces(f[0]).empty() || text::TrimSpaces(f[1]).empty()) return -1;
  first = f[0];
  end = f[1];
  return 0;
}

// ---- aggregation files -------------------------------------------------------------------

bool LineReader::Open(const std::string& path, std::string& errText) {
  fromText_ = false;
  ended_ = false;
  // The hand-over file is always written new at its name: a link there is none of the chain's,
  // and a named pipe would hold the chain's lock for good. The stream opens the very file
  // checked, through its descriptor.
  std::string why;
  const int fd = bat::fileio::OpenPlainForRead(path, /*followLink=*/false, why);
  if (fd >= 0) {
    // Opening the /proc path gives the stream a descriptor of its own, so the one that was checked
    // can be closed right after.
    in_.open("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
    ::close(fd);
  }
  // A missing file, or a stream that did not open, gives error 53 with the path; another refusal
  // passes on its own reason.
  if (fd < 0 || !in_) {
    errText = fd < 0 && errno != ENOENT ? why : "エラー番号 53 ファイルが見つかりません。(" + path + ")";
    return false;
  }
  return true;
}

void LineReader::OpenText(const std::string& bytes) {
  // Close has to come before fromText_ is set, since it resets that flag. clear() is needed
  // because str() does not remove the end-of-file state left by an earlier read to the end.
  Close();
  text_.clear();
  text_.str(bytes);
  fromText_ = true;
  ended_ = false;
}

bool LineReader::Next(std::string& line) {
  line.clear();
  if (ended_ || !IsOpen()) return false;
  std::string raw;
  if (!std::getline(fromText_ ? static_cast<std::istream&>(text_) : in_, raw)) {
    ended_ = true;
    return false;
  }
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  // An empty line ends the input just like the end of the file, and ended_ keeps it ended: lines
  // after the blank one are not returned by later calls.
  if (raw.empty()) {
    ended_ = true;
    return false;
  }
  line = text::Cp932ToUtf8(raw);
  return true;
}

void LineReader::Close() {
  if (in_.is_open()) in_.close();
  fromText_ = false;
  text_.str(std::string());
}

const char* const kBadInputMessage = "入力データに異常があります。";

namespace {

const char* const kMissingField = "エラー番号 9 インデックスが有効範囲にありません。";

// Describes both line layouts so that one reader serves them. The slot of an index is firstCount +
// index - minIndex: hour 9 goes to 4 + 9 - 0 = 13, page kind 3 to 3 + 3 - 1 = 5. The last two
// values are the import date and time.
struct GroupShape {
  size_t keyFields;    // fields that make the group key, copied to values[0..keyFields-1]
  size_t lineFields;   // fields of a line
  long long minIndex;  // accepted range of the hour / page-kind field
  long long maxIndex;
  size_t firstCount;   // value index of minIndex
  size_t valueCount;   // size of the row
  const char* zero;    // initial count text ("" hours, "0" page kinds)
};

// Adds the line's count to its hour or page-kind entry of the row; false on a bad index.
bool AddCount(const GroupShape& s, const std::vector<std::string>& f, std::vector<std::string>& values,
              std::string& errText) {
  if (f.size() < s.lineFields) {
    errText = kMissingField;
    return false;
  }
  // The whole field is the number: a blank (a null access time) or a field with anything else
  // in it would be read as another hour or kind, and its rows counted where they do not belong.
  const std::string field = text::TrimSpaces(f[s.keyFields]);
  const bool digits = !field.empty() && field.size() <= 2 &&
                      field.find_first_not_of("0123456789") == std::string::npos;
  // -1 lies below both lower bounds, so a field that is not one or two digits fails the same range
  // check as a number that is too large.
  const long long index = digits ? LeadingNumber(field) : -1;
  if (index < s.minIndex || index > s.maxIndex) {
    errText = kBadInputMessage;
    return false;
  }
  std::string& slot = values[s.firstCount + static_cast<size_t>(index - s.minIndex)];
  const std::string& count = f[s.keyFields + 1];
  // An empty slot takes the count's text as it stands; a filled one is added to. Two lines for the
  // same hour with "3" and "2" give "5".
  if (slot.empty()) {
    slot = count;
  } else {
    slot = std::to_string(LeadingNumber(slot) + LeadingNumber(count));
  }
  return true;
}

int ReadGroup(const GroupShape& s, LineReader& file, std::string& current,
              const std::string& importDate, const std::string& importTime,
              std::vector<std::string>& values, std::string& errText) {
  // On entry current holds the first line of the group. On success it holds the first line of the
  // next group, or is empty when the input has ended, which is how the caller knows to stop. An
  // empty current has too few fields and gives -1.
  std::vector<std::string> f = text::Split(current, ",");
  if (f.size() < s.lineFields) {
    errText = kMissingField;
    return -1;
  }
  const std::vector<std::string> key(f.begin(), f.begin() + static_cast<long>(s.keyFields));
  values.assign(s.valueCount, "");
  // The row keeps the key as the group's first line spells it, even when later lines differ in
  // case.
  for (size_t i = 0; i < s.keyFields; ++i) values[i] = f[i];
  for (size_t i = s.firstCount; i < s.valueCount - 2; ++i) values[i] = s.zero;
  values[s.valueCount - 2] = importDate;
  values[s.valueCount - 1] = importTime;
  if (!AddCount(s, f, values, errText)) return -1;
  std::string next;
  // Only neighbouring lines are joined, so the input must be sorted by key, as the ORDER BY of the
  // count queries provides. A key that came back after another one would start a second row.
  while (file.Next(next)) {
    std::vector<std::string> g = text::Split(next, ",");
    // Whole fields, without regard to case: the database groups user ids and section codes
    // that way, so lines of one group may carry an id in different cases.
    if (g.size() < s.keyFields ||
        !std::equal(key.begin(), key.end(), g.begin(), text::EqualsNoCase)) {
      current = next;
      return 0;
    }
    // Set before the count is added, so after a failure current is the line that caused it.
    current = next;
    if (!AddCount(s, g, values, errText)) return -1;
  }
  current.clear();
  return 0;
}

}  // namespace

int Stat_funReadTimeGroup(LineReader& file, std::string& current, const std::string& importDate,
                          const std::string& importTime, std::vector<std::string>& values,
                          std::string& errText) {
  // An hour without accesses stays an empty text here, whereas the page kinds below start from
  // "0".
  static const GroupShape shape{4, 6, 0, kHours - 1, 4, 4 + kHours + 2, ""};
  return ReadGroup(shape, file, current, importDate, importTime, values, errText);
}

int Stat_funReadPageGroup(LineReader& file, std::string& current, const std::string& importDate,
                          const std::string& importTime, std::vector<std::string>& values,
                          std::string& errText) {
  static const GroupShape shape{3, 5, 1, kPageKinds, 3, 3 + kPageKinds + 2, "0"};
  return ReadGroup(shape, file, current, importDate, importTime, values, errText);
}

bool IsExportableValue(const std::string& value) {
  // The lines are split at plain commas with no quoting, so a comma or line break inside a value
  // would shift the fields after it. The character check matters because LineReader converts the
  // text back from CP932.
  return value.find_first_of(",\r\n") == std::string::npos &&
         bat::fileio::HoldsExactlyInCp932(value);
}

std::string BadFieldMessage(const std::string& column, const std::string& value,
                            const std::string& row) {
  return "出力できない値です(「,」、改行、またはShift-JISで表せない文字を含みます)。項目:" +
         column + " 値:" + text::SanitizeForLog(value) +
         (row.empty() ? "" : " 行:" + text::SanitizeForLog(row));
}

std::string FormatDateTime(const std::string& v) {
  // "YYYY-MM-DD HH:MM:SS" with optional fraction, or "YYYY-MM-DD" alone.
  auto digits = [&](size_t pos, size_t n) {
    if (v.size() < pos + n) return false;
    for (size_t i = pos; i < pos + n; ++i)
      if (v[i] < '0' || v[i] > '9') return false;
    return true;
  };
  // The separators are not checked, just the digits around them. Text that does not have this
  // shape is returned unchanged.
  if (!digits(0, 4) || v.size() < 10 || !digits(5, 2) || !digits(8, 2)) return v;
  std::string out = v.substr(0, 4) + "/" + v.substr(5, 2) + "/" + v.substr(8, 2);
  // A fraction is cut off: "2026-12-14 07:05:30.123" gives "2026/12/14 07:05:30". A time without
  // seconds does not pass and is replaced by 00:00:00.
  if (v.size() >= 19 && digits(11, 2) && digits(14, 2) && digits(17, 2)) {
    out += " " + v.substr(11, 8);
  } else {
    out += " 00:00:00";
  }
  return out;
}

// ---- identifier quoting and the read queries ---------------------------------------------------

std::string Quoter::operator()(const std::string& name) const {
  // PostgreSQL folds unquoted names to lower case but takes quoted ones literally, so a quoted
  // upper-case name would miss a table created without quotes.
  if (dbType != 0) return "[" + name + "]";
  return "\"" + (postgres ? text::ToLowerAscii(name) : name) + "\"";
}

namespace {
std::string Hour(const Quoter& q) { return "SUBSTR(" + q("ACC_HMS") + ",1,2)"; }
}  // namespace

std::string Stat_funMakeMinDateSql(const Quoter& q, const std::string& table,
                                   const std::vector<std::string>& columns) {
  // MIN without GROUP BY returns one row even for an empty table, and its value is then NULL.
  return "SELECT MIN(" + q("ACC_YMD") + ") AS " + q(columns.at(0)) + " FROM " + q(table);
}

std::string Stat_funMakeTimeCountSql(const Quoter& q, const std::string& table,
                                     const std::vector<std::string>& c) {
  // The same expressions group and sort, so lines with one key come out next to each other with
  // their hours in order, as ReadGroup needs. The day is left as a parameter to be bound.
  const std::string keys =
      q("ACC_YMD") + "," + q("USER_ID") + "," + q("ACC_SEC_CD") + "," + q("ACC_PAGE_KBN") + "," + Hour(q);
  return "SELECT " + q(c.at(0)) + "," + q(c.at(1)) + "," + q(c.at(2)) + "," + q(c.at(3)) + "," +
         Hour(q) + " AS " + q(c.at(4)) + ",COUNT(" + Hour(q) + ") AS " + q(c.at(5)) + " FROM " +
         q(table) + " WHERE " + q("ACC_YMD") + "=? GROUP BY " + keys + " ORDER BY " + keys;
}

std::string Stat_funMakePageCountSql(const Quoter& q, const std::string& table,
                                     const std::vector<std::string>& c) {
  const std::string keys = q("ACC_YMD") + "," + q("USER_ID") + "," + q("ACC_SEC_CD") + "," + q("ACC_PAGE_KBN");
  // COUNT skips nulls, so rows without an access time do not add to the total of their page kind.
  return "SELECT " + q(c.at(0)) + "," + q(c.at(1)) + "," + q(c.at(2)) + "," + q(c.at(3)) +
         ",COUNT(" + Hour(q) + ") AS " + q(c.at(4)) + " FROM " + q(table) + " WHERE " +
         q("ACC_YMD") + "=? GROUP BY " + keys + " ORDER BY " + keys;
}

std::string MakeInsertText(const Quoter& q, const std::string& table,
                           const std::vector<std::string>& columns) {
  // Names and marks grow in step, so values are bound in the order of columns: A and B give
  // ("A","B") VALUES(?,?) with double-quote quoting.
  std::string cols, marks;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      cols += ",";
      marks += ",";
    }
    cols += q(columns[i]);
    marks += "?";
  }
  return "INSERT INTO " + q(table) + "(" + cols + ") VALUES(" + marks + ")";
}

}  // namespace statbatch
