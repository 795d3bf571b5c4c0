#include "batch/logs/jorvi.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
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
// Rows per multi-row insert of the import: one round trip for many rows.
const size_t kImportRows = Bat_MultiRowCount(kFields);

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
  bool Open() {
    std::string detail;
    int e = 0;
    return file_.Open(path_, text::FileMode::KeepOrCreateDefault(), detail, &e) || Failed(e);
  }
  // The current row's `count` values from column `first` on, joined by ",", as one line.
  bool Add(const odbc::Recordset& rs, int first, int count) {
    for (int i = 0; i < count; ++i) {
      if (i) lines_ += ',';
      lines_ += rs.View(first + i);
    }
    lines_ += "\r\n";
    return lines_.size() < kChunkBytes || Flush();
  }
  bool Commit() {
    std::string detail;
    int e = 0;
    return (Flush() && file_.Commit(detail, &e)) || Failed(e);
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
    const std::string column = Bat_Quote(LogColumns()[i], style);
    if (!postgres)
      query.sql += "," + column;
    else
      query.sql += (i ? " || ',' || COALESCE(" : "COALESCE(") + column + ",'')";
  }
  query.sql += std::string(postgres ? "" : ")") + " FROM " + Bat_Quote(gstrTableName, style) +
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
    Bat_funMakeSelectSql(gstrTableName, LogColumns(), {EarlierDays()}, query);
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

// jorvi01: the rows of earlier days, one line each, into the backup file.
std::int16_t Login_funBackupLog() {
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

// A backup line's six values, pointing into the line.
using LineValues = std::array<std::string_view, kFields>;

// Splits a backup line at ","; false when it has fewer than six fields. Fields beyond the
// sixth are ignored.
bool Login_funSplitLine(std::string_view line, LineValues& values) {
  size_t start = 0;
  for (size_t i = 0; i < kFields; ++i) {
    const size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      if (i + 1 < kFields) return false;
      values[i] = line.substr(start);
      return true;
    }
    values[i] = line.substr(start, comma - start);
    start = comma + 1;
  }
  return true;
}

// Appends a value to the text of a PostgreSQL array being built: quoted, with '"' and '\'
// escaped, so that every text (empty, "NULL", spaces, braces, commas) stays itself.
void AppendArrayElement(std::string& array, std::string_view value) {
  array += array.empty() ? "{\"" : ",\"";
  size_t done = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '"' && value[i] != '\\') continue;
    array.append(value, done, i - done).append(1, '\\');
    done = i;
  }
  array.append(value, done).append(1, '"');
}

// The import's rows go to the table a group at a time, in the file's order, in the form that
// costs the database least:
// - PostgreSQL: "INSERT INTO t(...) SELECT unnest(CAST(? AS text[])),..." with one array of
//   the group's values per column: the server reads six arrays instead of a typed marker per
//   value and a VALUES row per line, which cut its time for the rows by about half;
// - another database: the multi-row insert (Bat_strMultiRowInsertFor: on SQLite behind WITH,
//   which its driver compiles once instead of at every execution).
// The statement of a full group is prepared when the first full group is ready; the last,
// shorter group runs on its own (the arrays' statement serves every group).
class ImportGroups {
 public:
  explicit ImportGroups(const std::string& oneRowInsert)
      : insert_(oneRowInsert),
        arrays_(gobjConnection.IsPostgres()),
        groupRows_(arrays_ ? kArrayRows : kImportRows) {
    if (arrays_)
      columns_.resize(kFields);
    else
      params_.reserve(groupRows_ * kFields);
  }
  // Takes a line's values; runs the group when it is full.
  bool Add(const LineValues& values, odbc::Error& err) {
    for (size_t i = 0; i < kFields; ++i) {
      if (arrays_)
        AppendArrayElement(columns_[i], values[i]);
      else
        params_.emplace_back(values[i]);
    }
    return ++pending_ < groupRows_ || Run(err);
  }
  // Runs the rows still waiting.
  bool Finish(odbc::Error& err) { return pending_ == 0 || Run(err); }
  // The rows of the statement that ran last (or failed).
  size_t rows() const { return ran_; }
  void Close() { full_.Close(); }

 private:
  // Rows per statement of the arrays: thousands of rows cost the server less per row than
  // hundreds, and each array stays well under a megabyte.
  static constexpr size_t kArrayRows = 5000;
  static constexpr const char* kUnnest = "unnest(CAST(? AS text[]))";

  std::string Sql(size_t rows) const {
    if (!arrays_) return Bat_strMultiRowInsertFor(gobjConnection, insert_, rows);
    std::string sql = insert_.substr(0, insert_.rfind(" VALUES(")) + " SELECT ";
    for (size_t i = 0; i < kFields; ++i) sql += (i ? "," : "") + std::string(kUnnest);
    return sql;
  }
  bool Run(odbc::Error& err) {
    ran_ = pending_;
    pending_ = 0;
    const bool full = ran_ == groupRows_ || arrays_;
    if (full && !full_.IsOpen() && !gobjConnection.Prepare(Sql(groupRows_), full_, err))
      return false;
    if (arrays_) {
      odbc::Params arrays;
      for (std::string& a : columns_) {
        a += '}';
        arrays.emplace_back(std::move(a));
        a.clear();
      }
      return full_.Execute(arrays, err);
    }
    const bool ok = full ? full_.Execute(params_, err)
                         : gobjConnection.Execute(Sql(ran_), params_, err);
    params_.clear();
    return ok;
  }

  const std::string insert_;  // the one-row insert
  const bool arrays_;         // PostgreSQL: the values go as one array per column
  const size_t groupRows_;
  size_t pending_ = 0;  // rows waiting
  size_t ran_ = 0;
  odbc::Params params_;               // the waiting rows' values, for markers
  std::vector<std::string> columns_;  // the waiting rows' values, one array text per column
  odbc::Prepared full_;
};

// jorvi02: the whole file is imported in one transaction. The history table has no key, so a
// partly committed import followed by the next night's full export would store rows twice;
// here either every line is committed and the file is gone, or nothing is committed and the
// file stays for the retry.
std::int16_t Login_funImportBackup() {
  const std::string path = BackupFilePath();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Bat_subLogError(Bat_FileErrText(path, errno));
    return kFailed;
  }
  const std::vector<std::string> types(kFields, "C");
  Statement insert;
  Bat_funMakeInsertSql(gstrTableName, LogColumns(), types, std::vector<std::string>(kFields),
                       insert);
  ImportGroups groups(insert.sql);
  odbc::Error err;
  // The error text shows the one-row statement and the number of rows it carried.
  auto failed = [&] {
    Bat_subLogError(err.StandardText() + " SQL:" +
                    Bat_strMultiRowShown(insert.sql, groups.rows()));
    RollbackLogged();
    Bat_subLogError(kDbUpdateFailed);
    return kFailed;
  };
  std::string errText;
  if (Bat_funBeginTrans(gobjConnection, errText) != kOk) {
    Bat_subLogError(errText);
    Bat_subLogError(kDbUpdateFailed);
    return kFailed;
  }
  std::string raw, line;
  LineValues values;
  long lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    line = text::Cp932ToUtf8(raw);
    if (!Login_funSplitLine(line, values)) {
      // A hand-edited or cut file: nothing of it is imported.
      Bat_subLogError(Bat_RuntimeErrText(kErrSubscript) + "(" + path + " " +
                      std::to_string(lineNo) + "行目)");
      RollbackLogged();
      return kFailed;
    }
    if (!groups.Add(values, err)) return failed();
  }
  if (!groups.Finish(err)) return failed();
  groups.Close();
  if (in.bad()) {
    Bat_subLogError(Bat_RuntimeErrText(kErrIo) + "(" + path + ")");
    RollbackLogged();
    return kFailed;
  }
  in.close();
  // Before the commit the file leaves its name and the folder is synced, so that the rename is
  // on disk: a crash after the commit cannot bring the file back to be imported twice. If
  // either fails, nothing is committed and the file keeps its name; if the commit fails, the
  // file gets its name back.
  const std::string aside = path + ".imported";
  auto putBack = [&] {
    if (std::rename(aside.c_str(), path.c_str()) != 0) {
      Bat_subLogError(Bat_FileErrText(path, errno));
    }
  };
  const bool moved = std::rename(path.c_str(), aside.c_str()) == 0;
  int e = moved ? 0 : errno;
  std::string detail;
  if (!moved ||
      !text::SyncFolder(gstrBackupFilePath.empty() ? "." : gstrBackupFilePath, detail, &e)) {
    Bat_subLogError(Bat_FileErrText(path, e));
    if (moved) putBack();
    RollbackLogged();
    Bat_subLogError(msg::kFatal);
    return kFailed;
  }
  if (Bat_funCommitTrans(gobjConnection, errText) != kOk) {
    Bat_subLogError(errText);
    RollbackLogged();
    putBack();
    Bat_subLogError(kDbUpdateFailed);
    return kFailed;
  }
  // Committed: the renamed file is never read again (jorvi02 reads only the day's name).
  std::remove(aside.c_str());
  return kOk;
}

std::int16_t Login_funDelLogGet() {
  Statement stmt("DELETE FROM " + Bat_Quote(gstrTableName, Bat_CurrentQuoteStyle()) + " WHERE " +
                     EarlierDays().sql,
                 {Bat_strRunYmd()});
  std::int16_t counter = 0;
  if (Bat_funExecCommit(stmt, gobjConnection, counter, 0) != kOk) {
    Bat_subLogError(kDbUpdateFailed);
    return kFailed;
  }
  return kOk;
}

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

std::int16_t Login_funPurgeLogBat() {
  std::string cutoff;
  if (!PurgeCutoff(cutoff)) return kFailed;
  const QuoteStyle style = Bat_CurrentQuoteStyle();
  // One pass over the table. The time bound keeps what the purge has always taken: the rows
  // of the hours "010000" to "240000" together, so a time above "240000", or none, is kept.
  const std::string sql = "DELETE FROM " + Bat_Quote(gstrTableName, style) + " WHERE " +
                          Bat_Quote("LOG_YMD", style) + " < ? AND " +
                          Bat_Quote("LOG_HMS", style) + " <= ?";
  std::int16_t counter = 0;
  if (Bat_funExecCommit(Statement(sql, {cutoff, std::string("240000")}), gobjConnection, counter,
                        0) != kOk) {
    Bat_subLogError(kDbUpdateFailed);
    return kFailed;
  }
  return kOk;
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
