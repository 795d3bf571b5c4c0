#include "batch/logs/jorvi.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <cstdio>
#include <memory>
#include <optional>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "batch/framework/config.h"
#include "batch/framework/dates.h"
#include "batch/framework/db.h"
#include "batch/framework/errors.h"
#include "batch/framework/fileio.h"
#include "batch/framework/flows.h"
#include "batch/framework/log.h"
#include "batch/framework/run.h"
#include "batch/framework/sql.h"
#include "batch/logs/logs_common.h"
#include "platform/text/text.h"

using namespace bat;

namespace logbatch {
namespace {

constexpr const char* kDbUpdateFailed = "ＤＢの更新に失敗しました。";
constexpr const char* kBackupSuffix = "_log_get";
constexpr size_t kFields = 6;
// The login log the export reads (jorvi01 and, for the rows that came after it, jorvi02).
constexpr const char* kSourceTable = "LOG_GET";

std::string gstrLimitedYear;
std::string gstrBackupFilePath;

const std::vector<std::string>& LogColumns() {
  static const std::vector<std::string> names{"USER_ID", "LOG_YMD",     "LOG_KBN",
                                              "LOG_HMS", "LOG_ADDRESS", "LOG_USER_ID"};
  return names;
}

std::int16_t Login_funGetConfig() {
  ConfigValues values;
  if (Bat_funReadConfig({"DB_TYPE", "LOCAL_DB_DSN", "LOCAL_DB_USER", "LOCAL_DB_PASSWORD",
                         "FLAG_FILE_PATH", "FLAG_FILE_NAME", "LOG_FILE_PATH", "LOG_FILE_HEADNAME",
                         "LIMITED_YEAR", "BACKUP_FILE_PATH", "SENDMAIL_SERVICE", "SV_NAME",
                         "DOMAIN_NAME", "MAIL_FROM", "COMMIT_TIMING_COUNT"},
                        values) != kOk)
    return kFailed;
  gstrLimitedYear = values["LIMITED_YEAR"];
  gstrBackupFilePath = values["BACKUP_FILE_PATH"];
  return kOk;
}

// The backup file of the run date; jorvi01 and jorvi02 compute it alike.
std::string BackupFilePath() {
  return JoinPath(gstrBackupFilePath, Bat_strRunYmd() + kBackupSuffix + ".txt");
}

// "LOG_YMD < today" (the rows of earlier days), quoted for DB_TYPE.
Condition EarlierDays() {
  return Condition{Bat_Quote("LOG_YMD", Bat_CurrentQuoteStyle()) + " < ?", Bat_strRunYmd()};
}

// A value of a backup line: between double quotes, a double quote doubled, when it holds ","
// a double quote or a line break, so that it reads back as one field (BackupRecordEnd) and the
// line matches itself on the next run; any other value as it is, as the lines always were.
std::string BackupField(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// The bytes of UTF-8 text outside ASCII.
const std::string kNonAscii = [] {
  std::string s;
  for (int c = 0x80; c < 0x100; ++c) s += char(c);
  return s;
}();

// Rows a query of the export brings at most: the drivers hold a query's whole result in
// memory, so the export reads the table a slice at a time. A thousand rows (some 50 KB) cost
// the PostgreSQL server less per row than three thousand and the same on SQLite.
constexpr long kExportRows = 1000;

// jorvi01's backup file, written as the rows arrive. It appears under its name only whole
// (written beside it and renamed by Commit): a full disk or a failed fetch leaves no partial
// file for jorvi02 to import and the export's rows to be deleted, and an older file of the
// same name stays as it was. Lines gather as UTF-8 and are converted and written a chunk at a
// time: "," and CR LF are ASCII, so converting many whole lines at once gives the bytes
// converting each line would.
class BackupWriter {
 public:
  explicit BackupWriter(std::string path) : path_(std::move(path)) {
    lines_.reserve(kChunkBytes + 4096);
  }
  // Opens the new file. The day's backup of an earlier run, when there is one, comes first in
  // it whole: the rows that run exported may have left LOG_GET since, and the day's backup
  // never holds less than before. Its lines of rows not moved yet (its pending part) are then
  // not written a second time, nor those of earlier days' backups whose chain stopped before
  // the move (ReadEarlierPending); a row equal to one already moved gets a line of its own.
  bool Open() {
    std::string detail, earlier;
    int e = 0;
    if (!ReadEarlierPending(path_, elsewhere_, detail)) {
      Bat_subLogError(detail);
      return false;
    }
    for (const auto& [line, count] : elsewhere_.lines) held_[line] += count;
    // The day's earlier backup is a plain file at the name: a link there is never read through
    // (whatever it points to would become part of the backup); the new file replaces it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (!fileio::ReadAll(path_, earlier, detail, /*followLink=*/false)) {
        Bat_subLogError(detail);
        return false;
      }
      if (!earlier.empty() && earlier.back() != '\n') earlier += "\r\n";
      if (!PendingStart(path_, earlier.size(), pending_, detail)) {
        Bat_subLogError(detail);
        return false;
      }
      size_t start = pending_;
      while (start < earlier.size()) {
        size_t end = BackupRecordEnd(earlier, start);
        if (end == std::string::npos) end = earlier.size();
        ++held_[earlier.substr(start, end - start)];
        start = end + 2;
      }
    }
    if (!file_.Open(path_, text::FileMode::KeepOrCreateDefault(), detail, &e)) return Failed(e);
    return earlier.empty() || file_.Write(earlier, detail, &e) || Failed(e);
  }
  // The marks of earlier days' backups whose pending lines this file leaves to them.
  const std::vector<std::string>& EarlierMarks() const { return elsewhere_.keys; }
  // The current row's `count` values from column `first` on, each as BackupField writes it,
  // joined by ",", as one line (one value: the line as LineQuery built it).
  bool Add(const odbc::Recordset& rs, int first, int count) {
    const size_t start = lines_.size();
    for (int i = 0; i < count; ++i) {
      if (i) lines_ += ',';
      lines_ += count == 1 ? std::string(rs.View(first + i)) : BackupField(rs.View(first + i));
    }
    const std::string_view line = std::string_view(lines_).substr(start);
    if (!held_.empty()) {
      auto it = held_.find(text::Utf8ToCp932(line));
      if (it != held_.end()) {
        if (--it->second == 0) held_.erase(it);
        lines_.resize(start);
        return true;
      }
    }
    // The rows themselves move unchanged; only this copy of one cannot hold such a character,
    // and the line says which.
    if (line.find_first_of(kNonAscii) != std::string_view::npos &&
        !fileio::HoldsExactlyInCp932(line))
      Bat_subLog(kCodeWarning,
                 "バックアップファイルにShift-JISで表せない文字を含む値があり、別の文字で書きました。行:" +
                     text::SanitizeForLog(line));
    lines_ += "\r\n";
    return lines_.size() < kChunkBytes || Flush();
  }
  // Puts the file in place; mark: sets the pending mark first (the export's rows stay in
  // LOG_GET), which the move leaves alone (it drops the mark in its own transaction).
  bool Commit(bool mark = true) {
    std::string detail;
    int e = 0;
    if (!Flush()) return false;
    // The mark first: a stop between the two leaves it covering the earlier file's end.
    if (mark && !MarkPending(path_, pending_, detail)) {
      Bat_subLogError(detail);
      return false;
    }
    return file_.Commit(detail, &e) || Failed(e);
  }

 private:
  // Small enough for the lines and their conversion to stay in the processor's cache.
  static constexpr size_t kChunkBytes = 64 << 10;
  bool Flush() {
    std::string detail;
    int e = 0;
    const bool ok = lines_.empty() || file_.Write(text::Utf8ToCp932(lines_), detail, &e);
    lines_.clear();
    return ok || Failed(e);
  }
  // Logs the failure once (a failed write has already dropped the temporary).
  bool Failed(int e) {
    if (e != 0) Bat_subLogError(Bat_FileErrText(path_, e));
    return false;
  }
  std::string path_;
  text::AtomicFileWriter file_;
  std::string lines_;
  std::map<std::string, long> held_;  // pending lines of the earlier backup not met again yet
  size_t pending_ = 0;                 // where the new file's pending part begins
  EarlierPending elsewhere_;
};

// Fetches a query's rows into the file: `count` values from column `first` on make a line.
// Counts the rows; `last` (when given) receives the first column of the last row.
bool ExportQuery(const Statement& query, int first, int count, BackupWriter& out, long& rows,
                 std::string* last = nullptr) {
  odbc::Recordset rs;
  std::string errText;
  rows = 0;
  if (Bat_funRsOpen(query, gobjConnection, rs, errText) != kOk) {
    Bat_subLogError(errText);
    return false;
  }
  bool ok = true;
  while (ok && !rs.Eof()) {
    ++rows;
    if (last) last->assign(rs.View(0));
    ok = out.Add(rs, first, count);
    odbc::Error err;
    if (ok && !rs.MoveNext(err)) {
      Bat_subLogError(err.StandardText());
      ok = false;
    }
  }
  Bat_funRsClose(rs, errText);
  return ok;
}

// "SELECT <leading><line> FROM <table> WHERE <conditions>", where <line> is the row's line as
// the database builds it: the six values joined by ",", a null one empty. One value a row
// instead of six is less for the drivers to hand over (a fifth fewer instructions for the
// export on SQLite, half the program's CPU on PostgreSQL). SQLite builds it with one
// printf (a chain of "||" allocates a string per step), PostgreSQL with "||" (its format() is
// the slower there).
Statement LineQuery(const std::string& leading, const std::vector<Condition>& conditions) {
  const QuoteStyle style = Bat_CurrentQuoteStyle();
  const bool postgres = gobjConnection.IsPostgres();
  Statement query("SELECT " + leading + (postgres ? "" : "printf('%s,%s,%s,%s,%s,%s'"));
  for (size_t i = 0; i < kFields; ++i) {
    const std::string c = Bat_Quote(LogColumns()[i], style);
    // Each value as BackupField writes it.
    if (!postgres)
      query.sql += ",CASE WHEN instr(" + c + ",',')+instr(" + c + ",'\"')+instr(" + c +
                   ",char(13))+instr(" + c + ",char(10))>0 THEN '\"'||replace(" + c +
                   ",'\"','\"\"')||'\"' ELSE " + c + " END";
    else
      query.sql += std::string(i ? " || ',' || " : "") + "CASE WHEN strpos(" + c + ",',')+strpos(" +
                   c + ",'\"')+strpos(" + c + ",chr(13))+strpos(" + c + ",chr(10))>0 THEN '\"' || " +
                   "replace(" + c + ",'\"','\"\"') || '\"' ELSE COALESCE(" + c + ",'') END";
  }
  query.sql += std::string(postgres ? "" : ")") + " FROM " + Bat_Quote(kSourceTable, style) +
               " WHERE ";
  for (size_t i = 0; i < conditions.size(); ++i) {
    query.sql += (i ? " AND " : "") + conditions[i].sql;
    query.params.push_back(conditions[i].value);
  }
  return query;
}

// The export's rows in the order the table gives them, kExportRows at a time, within one
// transaction so that every slice sees the same rows. SQLite: slices of the table's rowid
// order, which is the order a scan of the table gives. PostgreSQL: one cursor over the query,
// fetched a slice at a time. Both give each row's line whole (LineQuery). Another database:
// one query of the six values.
bool ExportRows(BackupWriter& out) {
  long rows = 0;
  if (gobjConnection.IsPostgres()) {
    const Statement query = LineQuery("", {EarlierDays()});
    std::string errText;
    if (Bat_funExecSql(Statement("DECLARE jorvi_export NO SCROLL CURSOR FOR " + query.sql,
                                 query.params),
                       gobjConnection, errText) != kOk) {
      Bat_subLogError(errText);
      return false;
    }
    const Statement fetch("FETCH FORWARD " + std::to_string(kExportRows) + " FROM jorvi_export");
    do {
      if (!ExportQuery(fetch, 0, 1, out, rows)) return false;
    } while (rows == kExportRows);
    return true;
  }
  if (!text::EqualsNoCase(gobjConnection.DbmsName(), "SQLite")) {
    Statement query;
    Bat_funMakeSelectSql(kSourceTable, LogColumns(), {EarlierDays()}, query);
    return ExportQuery(query, 0, kFields, out, rows);
  }
  const std::string rowid = Bat_Quote("rowid", Bat_CurrentQuoteStyle());
  std::string last = "-1";
  do {
    Statement slice =
        LineQuery(rowid + ",", {EarlierDays(), Condition{rowid + " > ?", std::stoll(last)}});
    slice.sql += " ORDER BY " + rowid + " LIMIT " + std::to_string(kExportRows);
    if (!ExportQuery(slice, 1, 1, out, rows, &last)) return false;
  } while (rows == kExportRows);
  return true;
}

bool SourceDaysReadable();

// jorvi01: the rows of earlier days, one line each, into the backup file.
std::int16_t Login_funBackupLog() {
  if (!SourceDaysReadable()) return kFailed;
  BackupWriter out(BackupFilePath());
  std::string errText;
  bool ok = out.Open();
  if (ok && Bat_funBeginTrans(gobjConnection, errText) != kOk) {
    Bat_subLogError(errText);
    ok = false;
  } else if (ok) {
    ok = ExportRows(out);
    // Nothing was changed: the transaction only held the rows still.
    RollbackLogged();
    ok = ok && out.Commit();
  }
  if (!ok) {
    Bat_subLogError(msg::kDbFetchFailed);
    return kFailed;
  }
  return kOk;
}

// jorvi02: the rows of earlier days move from LOG_GET to LOG_GET_BAT in one transaction: the
// copy and the deletion of exactly the rows copied commit together, so every row reaches the
// history once, whatever stops the chain before or after (a stopped jorvi02 leaves LOG_GET as
// it was; a next night's run finds only rows never moved). The rows go table to table, so
// every value arrives as it is (a "," or a line break, a character CP932 cannot hold, a null
// stays null); jorvi01's file stays in the backup folder as the night's copy.
// The transaction is held (no row is added to LOG_GET from its first statement to its
// commit), and before the move the day's backup is made to hold every row moved: a row that
// came after jorvi01 gets its line now. The pending mark is dropped in the same transaction,
// with those of earlier days' backups whose rows were still pending.
// PostgreSQL moves them in one statement, its deletion handing the inserted rows over. SQLite
// runs the copy and the deletion in one write transaction.
std::int16_t Login_funImportBackup() {
  const QuoteStyle style = Bat_CurrentQuoteStyle();
  std::string columns;
  for (const std::string& c : LogColumns()) columns += (columns.empty() ? "" : ",") + Bat_Quote(c, style);
  const std::string from = Bat_Quote("LOG_GET", style);
  const std::string into = Bat_Quote(gstrTableName, style);
  const std::string earlier = EarlierDays().sql;
  const std::string today = Bat_strRunYmd();
  std::vector<Statement> steps;
  if (gobjConnection.IsPostgres()) {
    steps.emplace_back("WITH moved AS (DELETE FROM " + from + " WHERE " + earlier +
                           " RETURNING " + columns + ") INSERT INTO " + into + " (" + columns +
                           ") SELECT " + columns + " FROM moved",
                       odbc::Params{today});
  } else {
    steps.emplace_back("INSERT INTO " + into + " (" + columns + ") SELECT " + columns +
                           " FROM " + from + " WHERE " + earlier,
                       odbc::Params{today});
    steps.emplace_back("DELETE FROM " + from + " WHERE " + earlier, odbc::Params{today});
  }
  std::string errText;
  BackupWriter out(BackupFilePath());
  if (!out.Open()) {
    Bat_subLogError(msg::kDbFetchFailed);
    return kFailed;
  }
  if (Bat_funBeginHeldTrans("LOG_GET", ClearPendingStatement(BackupFilePath()), errText) != kOk) {
    Bat_subLogError(errText);
    Bat_subLogError(kDbUpdateFailed);
    return kFailed;
  }
  // Rows that came after jorvi01 are checked as those were, inside the held transaction.
  if (!SourceDaysReadable()) {
    RollbackLogged();
    return kFailed;
  }
  if (!ExportRows(out) || !out.Commit(false)) {
    RollbackLogged();
    Bat_subLogError(msg::kDbFetchFailed);
    return kFailed;
  }
  for (const Statement& step : steps) {
    if (Bat_funExecSql(step, gobjConnection, errText) != kOk) {
      Bat_subLogError(errText);
      RollbackLogged();
      Bat_subLogError(kDbUpdateFailed);
      return kFailed;
    }
  }
  // The rows of earlier days' backups still pending moved with the rest.
  if (!DropMarks(out.EarlierMarks(), errText)) {
    Bat_subLogError(errText);
    RollbackLogged();
    Bat_subLogError(kDbUpdateFailed);
    return kFailed;
  }
  if (Bat_funCommitTrans(gobjConnection, errText) != kOk) {
    Bat_subLogError(errText);
    RollbackLogged();
    Bat_subLogError(kDbUpdateFailed);
    return kFailed;
  }
  return kOk;
}

// jorvi03: the moved rows left LOG_GET with jorvi02's commit. A row of an earlier day that is
// still there arrived after that move and has reached no history: deleting it here would lose
// it, so it stays for the next night's move.
std::int16_t Login_funDelLogGet() { return kOk; }

// The purge's cut-off: the run date LIMITED_YEAR years earlier, as "YYYYMMDD" (the year
// always four digits, so a large count can never produce a text that sorts after real
// dates). False, after logging, when LIMITED_YEAR is not a whole number of years from 0 up:
// reading it as 0 would purge every row before today.
bool PurgeCutoff(std::string& cutoff) {
  if (!IsDigits(gstrLimitedYear)) {
    Bat_subLogError("環境ファイル(" + Bat_strIniFilePath() + ")の『LIMITED_YEAR』の値(" +
                    gstrLimitedYear + ")は0以上の整数ではありません。");
    return false;
  }
  const std::string years = text::TrimSpaces(gstrLimitedYear);
  long long n = years.size() > 6 ? 1000000 : std::stoll(years);
  long long year = Bat_RunDate().year - n;
  if (year < 0) year = 0;
  const std::string today = Bat_strRunYmd();
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04lld", year);
  cutoff = buf + today.substr(4, 4);
  return true;
}

// A login day as the history keeps it: "YYYYMMDD", a date of the calendar.
bool IsLoginDay(std::string_view ymd) { return Bat_IsYmdDay(ymd); }

// Rows of a day the purge cannot read that it names one by one; the rest are counted.
constexpr int kBadDayRowsNamed = 10;
// Days named in one statement of the purge.
constexpr size_t kDaysPerStatement = 400;

// "?,?,..." for n values.
std::string Marks(size_t n) {
  std::string marks;
  for (size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
  return marks;
}

// The days (LOG_YMD) of a login table with their row counts, a null day as nullopt.
bool HistoryDays(const std::string& table,
                 std::vector<std::pair<std::optional<std::string>, long long>>& days) {
  const QuoteStyle style = Bat_CurrentQuoteStyle();
  const std::string ymd = Bat_Quote("LOG_YMD", style);
  odbc::Recordset rs;
  std::string errText;
  if (Bat_funRsOpen(Statement("SELECT " + ymd + ",COUNT(*) FROM " + Bat_Quote(table, style) +
                              " GROUP BY " + ymd),
                    gobjConnection, rs, errText) != kOk) {
    Bat_subLogError(errText);
    return false;
  }
  bool ok = true;
  while (ok && !rs.Eof()) {
    days.emplace_back(rs.IsNull(0) ? std::nullopt : std::optional<std::string>(std::string(rs.View(0))),
                      std::atoll(std::string(rs.View(1)).c_str()));
    odbc::Error err;
    if (!rs.MoveNext(err)) {
      Bat_subLogError(err.StandardText());
      ok = false;
    }
  }
  Bat_funRsClose(rs, errText);
  return ok;
}

// Names the first rows of a login table of the days given (a null day included when
// `withNull`), one line each: `what` and the row.
bool NameBadDayRows(const std::string& table, const std::vector<std::string>& bad, bool withNull,
                    const std::string& what) {
  const QuoteStyle style = Bat_CurrentQuoteStyle();
  const std::string ymd = Bat_Quote("LOG_YMD", style);
  static const char* const kNamed[] = {"USER_ID", "LOG_YMD", "LOG_KBN", "LOG_HMS"};
  std::string sql = "SELECT ";
  for (int i = 0; i < 4; ++i) sql += (i ? "," : "") + Bat_Quote(kNamed[i], style);
  sql += " FROM " + Bat_Quote(table, style) + " WHERE ";
  const size_t n = std::min(bad.size(), kDaysPerStatement);
  if (withNull) sql += ymd + " IS NULL" + (n ? " OR " : "");
  if (n) sql += ymd + " IN (" + Marks(n) + ")";
  if (gobjConnection.IsPostgres() || text::EqualsNoCase(gobjConnection.DbmsName(), "SQLite"))
    sql += " LIMIT " + std::to_string(kBadDayRowsNamed);
  odbc::Params params(bad.begin(), bad.begin() + long(n));
  odbc::Recordset rs;
  std::string errText;
  if (Bat_funRsOpen(Statement(sql, params), gobjConnection, rs, errText) != kOk) {
    Bat_subLogError(errText);
    return false;
  }
  bool ok = true;
  for (int named = 0; ok && !rs.Eof() && named < kBadDayRowsNamed; ++named) {
    std::string row;
    for (int i = 0; i < 4; ++i)
      row += std::string(i ? " " : "") + kNamed[i] + "=" +
             (rs.IsNull(i) ? std::string("NULL")
                           : "'" + text::SanitizeForLog(std::string(rs.View(i))) + "'");
    Bat_subLogError(what + "(" + row + ")");
    odbc::Error err;
    if (!rs.MoveNext(err)) {
      Bat_subLogError(err.StandardText());
      ok = false;
    }
  }
  Bat_funRsClose(rs, errText);
  return ok;
}

// The days of a login table that are not a date of the calendar (blank, null or other text),
// with the number of their rows.
struct BadDays {
  std::vector<std::string> days;
  bool nullDay = false;
  long long rows = 0;
  void Add(const std::optional<std::string>& day, long long n) {
    rows += n;
    if (day)
      days.push_back(*day);
    else
      nullDay = true;
  }
};

// jorvi01 and jorvi02: a row of LOG_GET whose day is blank, null or not a date is never of an
// earlier day nor of today, so no night would move it and it would stay without a word. The
// rows are named (the first ones, then their number) and the run fails before anything is
// exported or moved, until they are put right.
bool SourceDaysReadable() {
  std::vector<std::pair<std::optional<std::string>, long long>> days;
  if (!HistoryDays(kSourceTable, days)) {
    Bat_subLogError(msg::kDbFetchFailed);
    return false;
  }
  BadDays bad;
  for (const auto& [day, rows] : days)
    if (!day || !IsLoginDay(*day)) bad.Add(day, rows);
  if (bad.rows == 0) return true;
  if (!NameBadDayRows(kSourceTable, bad.days, bad.nullDay,
                      "ログイン日付(LOG_YMD)が日付ではないため移せない行です。"))
    Bat_subLogError(msg::kDbFetchFailed);
  Bat_subLogError("ログインログ(LOG_GET)にログイン日付(LOG_YMD)が空または日付でない行が" +
                  std::to_string(bad.rows) + "行あります。何も移さずに終了しました。");
  return false;
}

// jorvi04: deletes the history's rows that are proven older than the cut-off by their date
// (LOG_YMD a date of the calendar before it). A row whose day is blank, null or not a date
// cannot be proven old: it stays, is named (the first rows, then their number) and the run
// fails, as for a row the family cannot handle, until the row is put right; the rows that can
// be proven old are purged all the same.
std::int16_t Login_funPurgeLogBat() {
  std::string cutoff;
  if (!PurgeCutoff(cutoff)) return kFailed;
  std::vector<std::pair<std::optional<std::string>, long long>> days;
  if (!HistoryDays(gstrTableName, days)) {
    Bat_subLogError(msg::kDbFetchFailed);
    return kFailed;
  }
  std::vector<std::string> old, bad;
  bool nullDay = false;
  long long badRows = 0;
  for (const auto& [day, rows] : days) {
    if (day && IsLoginDay(*day)) {
      if (*day < cutoff) old.push_back(*day);
      continue;
    }
    badRows += rows;
    if (day)
      bad.push_back(*day);
    else
      nullDay = true;
  }
  const QuoteStyle style = Bat_CurrentQuoteStyle();
  // The time bound keeps what the purge has always taken: the rows of the hours "010000" to
  // "240000" together, so a time above "240000", or none, is kept.
  for (size_t from = 0; from < old.size(); from += kDaysPerStatement) {
    const size_t n = std::min(kDaysPerStatement, old.size() - from);
    odbc::Params params(old.begin() + long(from), old.begin() + long(from + n));
    params.emplace_back(std::string("240000"));
    const std::string sql = "DELETE FROM " + Bat_Quote(gstrTableName, style) + " WHERE " +
                            Bat_Quote("LOG_YMD", style) + " IN (" + Marks(n) + ") AND " +
                            Bat_Quote("LOG_HMS", style) + " <= ?";
    std::int16_t counter = 0;
    if (Bat_funExecCommit(Statement(sql, params), gobjConnection, counter, 0) != kOk) {
      Bat_subLogError(kDbUpdateFailed);
      return kFailed;
    }
  }
  if (badRows == 0) return kOk;
  if (!NameBadDayRows(gstrTableName, bad, nullDay,
                      "ログイン日付(LOG_YMD)が日付ではないため削除しない行です。"))
    Bat_subLogError(msg::kDbFetchFailed);
  Bat_subLogError("ログイン日付(LOG_YMD)が空または日付でない行が" + std::to_string(badRows) +
                  "行あります。削除せずに残しました。");
  return kFailed;
}

}  // namespace

int Jorvi_Main(const std::string& program) {
  struct Entry {
    const char* program;
    const char* table;
    bool check;
    std::int16_t (*work)();
  };
  static const Entry kPrograms[] = {
      {"jorvi01", "LOG_GET", false, Login_funBackupLog},
      {"jorvi02", "LOG_GET_BAT", true, Login_funImportBackup},
      {"jorvi03", "LOG_GET", true, Login_funDelLogGet},
      {"jorvi04", "LOG_GET_BAT", true, Login_funPurgeLogBat},
  };
  for (const Entry& e : kPrograms) {
    if (program != e.program) continue;
    return Bat_Main("jorvi_conf.ini", e.program, e.table, [&] {
      return e.check ? Bat_funBatchMainChk(Login_funGetConfig, e.work)
                     : Bat_funBatchMain(Login_funGetConfig, e.work);
    });
  }
  return kExitUsage;
}

}  // namespace logbatch
