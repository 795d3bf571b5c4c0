/*
 * Keeps track of which lines of a backup file belong to rows not moved yet, beside small helpers
 * for numbers, dates, paths and errors. A mark in the database, keyed by the backup's file name,
 * holds the byte offset where the pending lines begin. MarkPending stores it and PendingStart
 * reads it back, while ReadEarlierPending gathers the pending lines of earlier days, cut into
 * records by BackupRecordEnd. Once the rows have moved, ClearPendingStatement and DropMarks remove
 * the marks.
 */
#include "batch/logs/logs_common.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "batch/framework/dates.h"
#include "batch/framework/db.h"
#include "batch/framework/errors.h"
#include "batch/framework/fileio.h"
#include "batch/framework/log.h"
#include "batch/framework/maint.h"
#include "batch/framework/settings.h"
#include "platform/text/text.h"

namespace logbatch {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Digits on either side of the point are enough, so "5.", ".5" and "-1e3" pass, while ".", "1e"
// and "1 2" fail.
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

// Blanks around the digits are allowed, so callers trim before converting. A sign or a point
// fails.
bool IsDigits(std::string_view text) {
  const std::string s = text::TrimBlanks(text);
  if (s.empty()) return false;
  for (char c : s)
    if (!Digit(c)) return false;
  return true;
}

// Goes through "YYYYMMDD" text; a result in year 0000 is refused before out is touched.
bool AddDays(const bat::Date& d, long long days, bat::Date& out) {
  std::string ymd;
  if (!text::AddDaysYmd(bat::Bat_FormatYmd(d), days, ymd) || ymd.compare(0, 4, "0000") == 0) {
    return false;
  }
  return bat::Bat_ParseDate(ymd, out);
}

// Drops the leading number: "エラー番号 12 abc" gives "abc". Text without that head, or without a space
// after the number, comes back whole.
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

// A failed rollback is only logged, so the caller still returns its own failure.
void RollbackLogged() {
  std::string errText;
  if (bat::Bat_funRollbackTrans(bat::gobjConnection, errText) != bat::kOk) {
    bat::Bat_subLogError(errText);
    bat::Bat_subLogError(bat::msg::kFatal);
  }
}

// A status flag that cannot be written turns even a successful run into kRunFailed.
std::int16_t PutRunStatus(std::int16_t status) {
  if (bat::Maint_funPutResultFlag(status) == bat::kOk) return status;
  bat::Bat_subLogError("処理フラグファイル更新でエラーが発生しました。処理を終了します。");
  return kRunFailed;
}

// The folder is left out of the key. An empty path yields the bare prefix, which
// ReadEarlierPending searches by.
std::string PendingMarkKey(const std::string& backupPath) {
  const size_t slash = backupPath.find_last_of('/');
  return "pending " + (slash == std::string::npos ? backupPath : backupPath.substr(slash + 1));
}

bool PendingStart(const std::string& backupPath, size_t size, size_t& start, std::string& errText) {
  // Without a usable mark, start stays at the end of the file: nothing is pending.
  start = size;
  std::string text;
  bool found = false;
  if (bat::Bat_funGetMark(PendingMarkKey(backupPath), text, found, errText) != bat::kOk) return false;
  text = text::TrimBlanks(text);
  // Eighteen digits at most, so stoull cannot overflow.
  if (!found || text.empty() || text.size() > 18 || !IsDigits(text)) return true;
  const unsigned long long mark = std::stoull(text);
  // A mark beyond the file's end is ignored.
  if (mark <= size) start = size_t(mark);
  return true;
}

bool MarkPending(const std::string& backupPath, size_t start, std::string& errText) {
  return bat::Bat_funPutMark(PendingMarkKey(backupPath), std::to_string(start), errText) == bat::kOk;
}

// Only builds the statement, so that jorvi02 can hand it to the transaction that moves the rows.
bat::Statement ClearPendingStatement(const std::string& backupPath) {
  return bat::Bat_MarkDropStatement(PendingMarkKey(backupPath));
}

// Returns the index of the CR that ends the record, or npos when none does; callers add 2 to step
// over CR LF. A line break between quotes does not count: in a,"x CR LF y" CR LF the result is 8,
// not 4.
size_t BackupRecordEnd(std::string_view bytes, size_t start) {
  size_t i = start;
  for (;;) {
    // One field from i.
    if (i < bytes.size() && bytes[i] == '"') {
      ++i;
      for (;;) {
        const size_t quote = bytes.find('"', i);
        if (quote == std::string_view::npos) return std::string_view::npos;
        i = quote + 1;
        // A doubled quote is a literal one, so the field goes on.
        if (i < bytes.size() && bytes[i] == '"') {
          ++i;
          continue;
        }
        break;
      }
    }
    const size_t stop = bytes.find_first_of(",\r", i);
    if (stop == std::string_view::npos) return std::string_view::npos;
    if (bytes[stop] == ',') {
      i = stop + 1;
      continue;
    }
    if (stop + 1 < bytes.size() && bytes[stop + 1] == '\n') return stop;
    i = stop + 1;  // a lone CR inside an unquoted field
  }
}

bool ReadEarlierPending(const std::string& backupPath, EarlierPending& out, std::string& errText) {
  out = EarlierPending();
  const std::string prefix = PendingMarkKey("");
  const size_t slash = backupPath.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : backupPath.substr(0, slash + 1);
  const std::string name = backupPath.substr(folder.size());
  // "<YYYYMMDD><rest>": the family's backups are those with the same rest.
  if (name.size() < 8 || !IsDigits(name.substr(0, 8))) return true;
  std::vector<std::pair<std::string, std::string>> marks;
  {
    odbc::Recordset rs;
    if (bat::Bat_funRsOpen(bat::Statement("SELECT MARK_KEY, MARK_VALUE FROM BATCH_MARK WHERE "
                                          "SUBSTR(MARK_KEY, 1, " +
                                              std::to_string(prefix.size()) + ") = ?",
                                          {odbc::Param(prefix)}),
                           bat::gobjConnection, rs, errText) != bat::kOk)
      return false;
    std::vector<std::string> row(2);
    for (;;) {
      std::int16_t end = 0;
      if (bat::Bat_funRsFetch(rs, {"MARK_KEY", "MARK_VALUE"}, row, end, errText) != bat::kOk) {
        std::string closeErr;
        bat::Bat_funRsClose(rs, closeErr);
        return false;
      }
      if (end == 1) break;
      marks.emplace_back(row[0], row[1]);
    }
    // A separate text for the close keeps it from overwriting errText.
    std::string closeErr;
    bat::Bat_funRsClose(rs, closeErr);
  }
  for (const auto& [key, value] : marks) {
    const std::string other = key.substr(prefix.size());
    // Same length, same text after the date and a strictly smaller date: for
    // "20240106_log_get.txt", "20240105_log_get.txt" qualifies, but the file's own mark does not.
    if (other.size() != name.size() || other.compare(8, std::string::npos, name, 8) != 0 ||
        !IsDigits(other.substr(0, 8)) || other.compare(0, 8, name, 0, 8) >= 0)
      continue;
    // Recorded before the file is looked at, so the mark is dropped after the move even if its
    // backup is gone.
    out.keys.push_back(key);
    const std::string path = folder + other;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string bytes;
    if (!bat::fileio::ReadAll(path, bytes, errText, /*followLink=*/false)) return false;
    const std::string mark = text::TrimBlanks(value);
    if (mark.empty() || mark.size() > 18 || !IsDigits(mark)) continue;
    size_t start = size_t(std::stoull(mark));
    while (start < bytes.size()) {
      size_t end = BackupRecordEnd(bytes, start);
      // A last record without CR LF runs to the end of the file; adding 2 then ends the loop.
      if (end == std::string::npos) end = bytes.size();
      // Counted, because identical rows give identical lines.
      ++out.lines[bytes.substr(start, end - start)];
      start = end + 2;
    }
  }
  return true;
}

// Stops at the first failure; jorvi02 then rolls back its whole move.
bool DropMarks(const std::vector<std::string>& keys, std::string& errText) {
  for (const std::string& key : keys)
    if (bat::Bat_funDropMark(key, errText) != bat::kOk) return false;
  return true;
}

}  // namespace logbatch
