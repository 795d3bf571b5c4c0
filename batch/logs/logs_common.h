// Helpers shared by the log-maintenance families (pirnex, jorvi, wendra).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include <string_view>

#include "batch/framework/dates.h"
#include "batch/framework/db.h"

namespace logbatch {

// The platform's numeric test: blanks around an optional sign, digits with an optional
// fraction and an optional exponent ("7", " 7 ", "-1", "2.5", "1e2"); not "", "abc", "7x".
bool IsNumeric(std::string_view text);
// A plain whole number of decimal digits, blanks around it allowed; no sign, no fraction.
bool IsDigits(std::string_view text);

// The date `days` days after (negative: before) d. Years outside 1..9999 give false.
bool AddDays(const bat::Date& d, long long days, bat::Date& out);

// The description part of a standard error text ("エラー番号 53 ファイルが見つかりません。" ->
// "ファイルが見つかりません。").
std::string ErrDescription(const std::string& standardText);

// A folder joined with a name: "/" inserted only when the folder does not end with one.
std::string JoinPath(const std::string& folder, const std::string& name);

// Closes a FILE* on every path.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Rolls back gobjConnection's transaction; a failed rollback is logged with its error text and
// the fatal line.
void RollbackLogged();

// Status that pirnex00 and the wendra programs write after a failed run.
constexpr std::int16_t kRunFailed = 9;
// Writes the run status to the flag file (Maint_funPutResultFlag), whatever it is; a failed
// write is logged and makes the status 9. Returns the status.
std::int16_t PutRunStatus(std::int16_t status);

// Where the backup record starting at `start` ends: the CR LF after its last field, or npos
// when the bytes end first. A field that begins with a double quote runs to the next double
// quote that is not doubled ("" stands for one), so a quoted field may hold "," and line
// breaks; any other field runs to the next "," or CR LF. The bytes may be CP932: its second
// bytes are never '"', ',', CR or LF.
size_t BackupRecordEnd(std::string_view bytes, size_t start);

// A day's backup file may hold lines of rows still in their source table (exported by a run of
// the chain that stopped before deleting them); a rerun must not write those a second time. A
// row equal to one already deleted, though, is another row and gets its own line. The mark
// holds the byte offset from which the backup's lines may still be in the source: the
// exporting program sets it before it puts the backup in place, the program that deletes the
// rows drops it in the deletion's own transaction, so the mark changes exactly when the rows
// leave (a mark of the database, keyed by the backup's name).
std::string PendingMarkKey(const std::string& backupPath);
// The offset the mark holds, or `size` (no line pending) when there is no mark or it does not
// hold an offset within the file. False (the error text set) when the mark cannot be read.
bool PendingStart(const std::string& backupPath, size_t size, size_t& start, std::string& errText);
bool MarkPending(const std::string& backupPath, size_t start, std::string& errText);
// The statement that drops the mark, for the deletion's transaction.
bat::Statement ClearPendingStatement(const std::string& backupPath);

// A chain that stopped before its deletion leaves its backup's mark, and the rows of that
// backup's pending part in the source; the next day's export finds them again. They are held
// by that earlier backup already, so a later day's backup does not write them again (counted:
// a new row equal to one of them still gets its line), and the deletion that takes them from
// the source drops the earlier marks in its own transaction.
struct EarlierPending {
  std::map<std::string, long> lines;  // the pending lines (as the files hold them), counted
  std::vector<std::string> keys;      // the marks of those backups
};
// The pending parts of the backups of earlier days than backupPath's (same folder, same name
// after the date) whose marks are set. A marked backup missing from the folder holds nothing.
// False (the error text set) when a mark or a file cannot be read.
bool ReadEarlierPending(const std::string& backupPath, EarlierPending& out, std::string& errText);
// Drops the marks, in the caller's transaction. False (the error text set) on a failure.
bool DropMarks(const std::vector<std::string>& keys, std::string& errText);

}  // namespace logbatch
