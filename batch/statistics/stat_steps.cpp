#include "batch/statistics/stat_steps.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <exception>
#include <fstream>
#include <map>

#include "batch/framework/config.h"
#include "batch/framework/dates.h"
#include "batch/framework/db.h"
#include "batch/framework/errmail.h"
#include "batch/framework/errors.h"
#include "batch/framework/fileio.h"
#include "batch/framework/flows.h"
#include "batch/framework/lock.h"
#include "batch/framework/log.h"
#include "batch/framework/run.h"
#include "batch/framework/settings.h"
#include "batch/framework/sql.h"
#include "batch/framework/values.h"
#include "platform/text/text.h"

namespace statbatch {

using bat::Statement;

std::string gstrInsTableName;
std::string gstrDelTableName;
std::string gstrDelTableName2;
std::string gstrBackupSuffix;
std::string gstrSyoriDateFile;
StatSettings gStat;

const std::vector<std::string> kStatKeys = {
    "DB_TYPE",          "LOCAL_DB_DSN",       "LOCAL_DB_USER",      "LOCAL_DB_PASSWORD",
    "FLAG_FILE_PATH",   "FLAG_FILE_NAME",     "LOG_FILE_PATH",      "LOG_FILE_HEADNAME",
    "INPUT_FILE_PATH",  "INPUT_FILE_NAME01",  "INPUT_FILE_NAME02",  "OUTPUT_FILE_PATH",
    "OUTPUT_FILE_NAME01", "OUTPUT_FILE_NAME02", "BACKUP_FILE_PATH", "SENDMAIL_SERVICE",
    "SV_NAME",          "DOMAIN_NAME",        "MAIL_FROM",          "COMMIT_TIMING_COUNT",
};

namespace {

const char* const kMsgDbUpdateFailed = "ＤＢの更新に失敗しました。";
const char* const kMsgDateSaveFailed = "処理基準になる日付データの保存に失敗しました。";
const char* const kMsgDateReadFailed = "処理基準になる日付データの取得に失敗しました。";

// What the operator who knows how the last chain ended does about a processing-date file that
// a database without range records cannot place (`days`: which days' statistics go; `also`
// when those days are not named, so the file goes as well).
std::string OperatorAnswer(const std::string& days, bool also) {
  return "前回の集計が最後(qelta06)まで終わっていれば処理日ファイルを削除し、途中で止まっていれば" + days +
         "の統計の行(" + text::SanitizeForLog(gstrDelTableName) + ", " +
         text::SanitizeForLog(gstrDelTableName2) + (also ? ")も" : ")を") +
         "削除してから、もう一度実行してください。";
}
const char* const kHourlyTable = "ACCESS_TIME_BAT";
const char* const kPageTable = "ACCESS_PAGE_BAT";
const char* const kRawTable = "ACCESS_INFO";
// The last range whose raw rows step 6 deleted ("<first>,<end>"), set in the delete's
// transaction. Every day before its end is final from then on, whatever processing-date file is
// found later (one left behind, touched, copied back or restored): the database, not the file,
// says which days may be counted again. A later range never starts before that end.
const char* const kRangeDoneMark = "qelta06 deleted range";
// Days named in one statement of step 6.
constexpr size_t kDaysPerStatement = 400;

// Ends the open transaction: commits it when every statement before went well (`ok`), else
// rolls it back, as it does when the commit fails. True when the change is stored.
bool CommitOrRollBack(bool ok) {
  std::string err;
  if (ok && bat::Bat_funCommitTrans(bat::gobjConnection, err) != bat::kOk) {
    bat::Bat_subLogError(err);
    ok = false;
  }
  if (ok) return true;
  std::string rbErr;
  if (bat::Bat_funRollbackTrans(bat::gobjConnection, rbErr) != bat::kOk) {
    bat::Bat_subLogError(rbErr);
    bat::Bat_subLogError(bat::msg::kFatal);
  }
  bat::Bat_subLogError(kMsgDbUpdateFailed);
  return false;
}

// The end of the last range step 6 deleted (0 when none was): every day before it is final.
// value is the mark as stored. A mark of an earlier form ("<first>,<end>,...") reads the same.
bool FinishedBefore(long long& end, std::string& value) {
  end = 0;
  value.clear();
  bool found = false;
  std::string err;
  if (bat::Bat_funGetMark(kRangeDoneMark, value, found, err) != bat::kOk) {
    bat::Bat_subLogError(err);
    bat::Bat_subLogError(bat::msg::kDbFetchFailed);
    return false;
  }
  const size_t comma = value.find(',');
  if (found && comma != std::string::npos) end = LeadingNumber(value.substr(comma + 1));
  return true;
}

// The range a qelta00 cleared and whose raw rows step 6 has not deleted yet ("<first>,<end>"),
// set in the transaction that clears its statistics, dropped in the one that deletes its raw
// rows: while it is there, the range's statistics came from raw rows still present.
const char* const kOpenRangeMark = "qelta00 open range";

// The open range; found is false when there is none (value empty).
bool OpenRange(bool& found, std::string& first, std::string& end, std::string& value) {
  found = false;
  value.clear();
  std::string err;
  if (bat::Bat_funGetMark(kOpenRangeMark, value, found, err) != bat::kOk) {
    bat::Bat_subLogError(err);
    bat::Bat_subLogError(bat::msg::kDbFetchFailed);
    return false;
  }
  if (!found) value.clear();
  const size_t comma = value.find(',');
  first = value.substr(0, comma);
  end = comma == std::string::npos ? "" : value.substr(comma + 1);
  return true;
}

// Steps 2, 4 and 6 work on the range of the processing-date file only when it is the open
// range qelta00 recorded: a file put back or rewritten since would have them count or delete
// other days than those cleared.
bool RangeIsOpenRange(const std::string& first, const std::string& end) {
  // qelta00 never starts a range before the end of one already deleted: a file that does is
  // not this chain's (put back from an earlier night), and its days are final.
  long long finishedBefore = 0;
  std::string doneMark;
  if (!FinishedBefore(finishedBefore, doneMark)) return false;
  if (LeadingNumber(first) < LeadingNumber(end) && LeadingNumber(first) < finishedBefore) {
    bat::Bat_subLogError(kMsgDateReadFailed);
    bat::Bat_subLogError("処理基準になる日付データ(" + first + "," + end + ")が集計済みの範囲(" +
                         doneMark + ")にかかっています。");
    return false;
  }
  bool found = false;
  std::string openFirst, openEnd, value;
  if (!OpenRange(found, openFirst, openEnd, value)) return false;
  if (!found || (LeadingNumber(first) == LeadingNumber(openFirst) &&
                 LeadingNumber(end) == LeadingNumber(openEnd)))
    return true;
  bat::Bat_subLogError(kMsgDateReadFailed);
  bat::Bat_subLogError("処理基準になる日付データ(" + first + "," + end + ")が集計中の範囲(" + value +
                       ")と一致しません。");
  return false;
}

// "?,?,..." for n values.
std::string Marks(size_t n) {
  std::string marks;
  for (size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
  return marks;
}

// Appends "/" to a folder setting that does not end with one (the setting itself changes).
const std::string& Folder(std::string& folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

Quoter CurrentQuoter() {
  bat::QuoteStyle s = bat::Bat_CurrentQuoteStyle();
  return Quoter{s.dbType, s.lowerCase};
}

std::string FileOpenError(const std::string& path) {
  return bat::Bat_FileErrText(path, errno);
}

// Runs a query on the batch connection; a blank query fails without a log line, a failed one
// is logged.
bool OpenQuery(const Statement& query, odbc::Recordset& rs) {
  if (text::TrimSpaces(query.sql).empty()) return false;
  std::string err;
  if (bat::Bat_funRsOpen(query, bat::gobjConnection, rs, err) != bat::kOk) {
    bat::Bat_subLogError(err);
    return false;
  }
  return true;
}

// Runs the query and adds every row's line (CP932, CR LF) to out.
std::int16_t ExportLines(const Statement& query, const std::vector<std::string>& columns,
                         std::vector<std::string>& values, const std::vector<std::string>& types,
                         std::string& out) {
  std::string err;
  odbc::Recordset rs;
  if (!OpenQuery(query, rs)) return bat::kFailed;
  std::vector<bool> isDate(types.size());
  for (size_t i = 0; i < types.size(); ++i)
    isDate[i] = text::ToUpperAscii(text::TrimSpaces(types[i])) == "D";

  bool failed = false;
  std::string line;
  while (true) {
    std::int16_t endFlag = 0;
    if (bat::Bat_funRsFetch(rs, columns, values, endFlag, err) != bat::kOk) {
      bat::Bat_subLogError(err);
      failed = true;
      break;
    }
    if (endFlag == 1) break;
    line.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string v = (i < isDate.size() && isDate[i]) ? FormatDateTime(values[i]) : values[i];
      if (!IsExportableValue(v)) {
        std::string row;
        for (size_t j = 0; j < values.size(); ++j) row += (j ? "," : "") + values[j];
        bat::Bat_subLogError(BadFieldMessage(i < columns.size() ? columns[i] : "", v, row));
        failed = true;
        break;
      }
      if (i) line += ',';
      line += v;
    }
    if (failed) break;
    out += text::Utf8ToCp932(line);
    out += "\r\n";
  }
  if (bat::Bat_funRsClose(rs, err) != bat::kOk) {
    bat::Bat_subLogError(err);
    return bat::kFailed;
  }
  return failed ? bat::kFailed : bat::kOk;
}

// Puts a file of the family in place whole: written beside its name and renamed over it, so
// a reader never sees part of it, a failure leaves the earlier file, and a link at the name is
// replaced rather than written through.
std::int16_t PutFile(const std::string& path, const std::string& bytes) {
  std::string err;
  if (bat::fileio::ReplaceAtomic(path, bytes, err)) return bat::kOk;
  bat::Bat_subLogError(err);
  return bat::kFailed;
}

// The export: the query's lines replace the file, or are added to what it holds (a file, never
// what a link at its name points to).
std::int16_t Export(const Statement& query, const std::vector<std::string>& columns,
                    std::vector<std::string>& values, const std::vector<std::string>& types,
                    const std::string& path, bool append) {
  std::string bytes, err;
  struct stat st {};
  if (append && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      !bat::fileio::ReadAll(path, bytes, err)) {
    bat::Bat_subLogError(err);
    return bat::kFailed;
  }
  if (ExportLines(query, columns, values, types, bytes) != bat::kOk) return bat::kFailed;
  return PutFile(path, bytes);
}

odbc::Params BindRow(const std::vector<std::string>& types, const std::vector<std::string>& values) {
  odbc::Params params;
  params.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (text::ToUpperAscii(text::TrimSpaces(types[i])) == "N") {
      // Counts are stored as they are, however large.
      params.emplace_back(LeadingNumber(values[i]));
    } else {
      params.emplace_back(values[i]);
    }
  }
  return params;
}

bool ReadRange(std::vector<std::string>& days) {
  std::string first, end;
  if (Stat_funGetSyoriDate(gstrSyoriDateFile, first, end) != 0) {
    bat::Bat_subLogError(kMsgDateReadFailed);
    return false;
  }
  if (!RangeIsOpenRange(first, end)) return false;
  std::string err;
  if (!DaysOfRange(first, end, days, err)) {
    bat::Bat_subLogError(err);
    return false;
  }
  return true;
}

// The stored size of a day in bytes. A value is read through the driver up to a NUL byte only,
// so "20261216", a NUL and more would read as a day that no count or delete of that day matches.
std::string DayBytes(const std::string& column) {
  return bat::gobjConnection.IsPostgres() ? "OCTET_LENGTH(" + column + ")"
                                          : "LENGTH(CAST(" + column + " AS BLOB))";
}

// A raw row is counted and deleted under its day. A row whose day is null, blank, or not a date
// of the calendar as the table keeps it (8 digits, no blank: "20261232", " 20261210",
// "2026-12-10", a NUL byte after the digits) matches no processing day, so it would stay
// uncounted for ever with every run a success. Every such row is named, the first ones (a null
// shown as NULL, a stored value between quotes), then their number, and the run fails before
// anything is cleared, counted or deleted, until the row is put right.
constexpr int kUndatedRowsNamed = 10;

std::int16_t UndatedRows(const std::string& table) {
  const Quoter q = CurrentQuoter();
  const std::string ymd = q("ACC_YMD");
  const std::string bytes = DayBytes(ymd);
  // Days of 8 bytes that are not dates; a day of any other size (or null) is told by its size.
  std::vector<std::string> bad;
  long long rows = 0;
  {
    odbc::Recordset rs;
    if (!OpenQuery(Statement("SELECT " + ymd + ",COUNT(*),MAX(" + bytes + ") FROM " + q(table) +
                             " GROUP BY " + ymd),
                   rs)) {
      bat::Bat_subLogError(bat::msg::kDbFetchFailed);
      return bat::kFailed;
    }
    while (!rs.Eof()) {
      const std::string day = rs.IsNull(0) ? std::string() : std::string(rs.View(0));
      const long long size = rs.IsNull(2) ? -1 : LeadingNumber(std::string(rs.View(2)));
      if (rs.IsNull(0) || size != static_cast<long long>(day.size()) || !IsValidYmd(day)) {
        rows += LeadingNumber(std::string(rs.View(1)));
        if (!rs.IsNull(0) && size == 8) bad.push_back(day);
      }
      odbc::Error err;
      if (!rs.MoveNext(err)) {
        bat::Bat_subLogError(err.StandardText());
        bat::Bat_subLogError(bat::msg::kDbFetchFailed);
        return bat::kFailed;
      }
    }
  }
  if (rows == 0) return bat::kOk;
  auto shown = [&](const std::string& c) {
    return "COALESCE('''' || " + q(c) + " || '''','NULL')";
  };
  // A day holding a NUL byte (SQLite keeps one; it would be read up to the NUL) is shown whole,
  // as the hexadecimal of its bytes.
  const std::string shownDay =
      bat::gobjConnection.IsPostgres()
          ? shown("ACC_YMD")
          : "CASE WHEN INSTR(" + ymd + ",CHAR(0))>0 THEN 'X''' || HEX(" + ymd + ") || '''' ELSE " +
                shown("ACC_YMD") + " END";
  const size_t n = std::min(bad.size(), kDaysPerStatement);
  const odbc::Params params(bad.begin(), bad.begin() + long(n));
  // Nulls first on either database, then by the stored day, user and time.
  odbc::Recordset rs;
  if (!OpenQuery(Statement("SELECT " + q("USER_ID") + "," + shownDay + "," +
                               shown("ACC_HMS") + "," + shown("ACC_PAGE_KBN") + "," +
                               q("ACC_DATA_KEY") + " FROM " + q(table) + " WHERE " + ymd +
                               " IS NULL OR " + bytes + "<>8" +
                               (n ? " OR " + ymd + " IN (" + Marks(n) + ")" : std::string()) +
                               " ORDER BY CASE WHEN " + ymd + " IS NULL THEN 0 ELSE 1 END," +
                               ymd + ",COALESCE(" + q("USER_ID") + ",''),COALESCE(" +
                               q("ACC_HMS") + ",'')",
                           params),
                 rs)) {
    bat::Bat_subLogError(bat::msg::kDbFetchFailed);
  } else {
    for (int named = 0; !rs.Eof() && named < kUndatedRowsNamed; ++named) {
      auto field = [&](int i) { return text::SanitizeForLog(std::string(rs.View(i))); };
      bat::Bat_subLogError(
          "アクセスログに日付(ACC_YMD)が日付ではないため集計できない行があります。(USER_ID=" +
          field(0) + " ACC_YMD=" + field(1) + " ACC_HMS=" + field(2) + " ACC_PAGE_KBN=" +
          field(3) + " ACC_DATA_KEY=" + field(4) + ")");
      odbc::Error err;
      if (!rs.MoveNext(err)) {
        bat::Bat_subLogError(err.StandardText());
        break;
      }
    }
  }
  bat::Bat_subLogError("アクセスログ(" + table + ")に日付(ACC_YMD)が日付でない行が" +
                       std::to_string(rows) + "行あります。集計も削除もせずに終了しました。");
  return bat::kFailed;
}

// A raw row is counted under the first two characters of its access time and under its page
// kind. A row whose time is null or does not begin with an hour 00-23, or whose page kind is
// not 1-30 (a leading zero allowed), has no place in the statistics: counted, it would be lost
// (a null time counts nowhere) or put under another hour or kind, and then deleted.
std::string UncountableRowCondition(const Quoter& q) {
  std::string hours, kinds;
  for (int h = 0; h < kHours; ++h)
    hours += std::string(hours.empty() ? "" : ",") + "'" + (h < 10 ? "0" : "") + std::to_string(h) + "'";
  for (int k = 1; k <= kPageKinds; ++k) {
    kinds += std::string(kinds.empty() ? "" : ",") + "'" + std::to_string(k) + "'";
    if (k < 10) kinds += ",'0" + std::to_string(k) + "'";
  }
  const std::string hms = q("ACC_HMS");
  const std::string kbn = q("ACC_PAGE_KBN");
  return "(" + hms + " IS NULL OR SUBSTR(" + hms + ",1,2) NOT IN (" + hours + ") OR " + kbn +
         " IS NULL OR TRIM(" + kbn + ") NOT IN (" + kinds + "))";
}

// Fails, naming the first raw row of `where` (a condition on the raw table with its bound
// values) that UncountableRowCondition refuses: its key and its time and page kind as stored
// ('...' around a value, NULL for a null). Nothing is counted or deleted while one is left.
std::int16_t UncountableRow(const std::string& table, const std::string& where,
                            const odbc::Params& params) {
  const Quoter q = CurrentQuoter();
  const std::vector<std::string> columns = {"USER_ID", "ACC_YMD", "ACC_HMS", "ACC_PAGE_KBN",
                                            "ACC_DATA_KEY"};
  std::vector<std::string> values(columns.size());
  const std::vector<std::string> types(columns.size(), "C");
  auto shown = [&](const std::string& c) {
    return "COALESCE('''' || " + q(c) + " || '''','NULL') AS " + q(c);
  };
  const Statement query("SELECT " + q("USER_ID") + "," + q("ACC_YMD") + "," + shown("ACC_HMS") +
                            "," + shown("ACC_PAGE_KBN") + "," + q("ACC_DATA_KEY") + " FROM " +
                            q(table) + " WHERE " + where + " AND " +
                            UncountableRowCondition(q) + " ORDER BY " + q("ACC_YMD") + "," +
                            q("USER_ID") + "," + q("ACC_HMS"),
                        params);
  const std::vector<std::string> none = values;
  if (Stat_funSelectOne(query, columns, values, types) != bat::kOk) {
    bat::Bat_subLogError(bat::msg::kDbFetchFailed);
    return bat::kFailed;
  }
  if (values == none) return bat::kOk;
  bat::Bat_subLogError(
      "アクセスログに集計できない時刻(ACC_HMS)またはページ区分(ACC_PAGE_KBN)の行があります。(USER_ID=" +
      text::SanitizeForLog(values[0]) + " ACC_YMD=" + text::SanitizeForLog(values[1]) +
      " ACC_HMS=" + text::SanitizeForLog(values[2]) + " ACC_PAGE_KBN=" +
      text::SanitizeForLog(values[3]) + " ACC_DATA_KEY=" + text::SanitizeForLog(values[4]) + ")");
  return bat::kFailed;
}

// UncountableRow over the raw rows of the days, as many days a statement as the other steps;
// first UndatedRows over the whole table (a row that came since qelta00 is checked as those were).
std::int16_t UncountableRowOfDays(const std::string& table, const std::vector<std::string>& days) {
  if (UndatedRows(table) != bat::kOk) return bat::kFailed;
  for (size_t from = 0; from < days.size(); from += kDaysPerStatement) {
    const size_t n = std::min(kDaysPerStatement, days.size() - from);
    const odbc::Params params(days.begin() + long(from), days.begin() + long(from + n));
    if (UncountableRow(table, CurrentQuoter()("ACC_YMD") + " IN (" + Marks(n) + ")", params) !=
        bat::kOk)
      return bat::kFailed;
  }
  return bat::kOk;
}

// A hand-over line refused by a group reader, as "(ACC_YMD=... USER_ID=... ...)" to follow the
// reader's message: its key fields and the hour or page kind it holds.
std::string RefusedLine(const std::string& line, bool hourly) {
  static const char* const kHourly[] = {"ACC_YMD", "USER_ID", "ACC_SEC_CD", "ACC_PAGE_KBN", "時"};
  static const char* const kPage[] = {"ACC_YMD", "USER_ID", "ACC_SEC_CD", "ACC_PAGE_KBN"};
  const std::vector<std::string> f = text::Split(line, ",");
  const size_t n = hourly ? 5 : 4;
  std::string out;
  for (size_t i = 0; i < n && i < f.size(); ++i)
    out += std::string(out.empty() ? "(" : " ") + (hourly ? kHourly[i] : kPage[i]) + "='" +
           text::SanitizeForLog(f[i]) + "'";
  return out.empty() ? "" : out + ")";
}

// The distinct values of one column (selected under the name `column`), in the query's order.
bool SelectColumn(const Statement& query, const std::string& column, std::vector<std::string>& out) {
  out.clear();
  odbc::Recordset rs;
  if (!OpenQuery(query, rs)) return false;
  std::string err;
  std::vector<std::string> row(1);
  bool failed = false;
  while (true) {
    std::int16_t endFlag = 0;
    if (bat::Bat_funRsFetch(rs, {column}, row, endFlag, err) != bat::kOk) {
      bat::Bat_subLogError(err);
      failed = true;
      break;
    }
    if (endFlag == 1) break;
    out.push_back(text::TrimSpaces(row[0]));
  }
  if (bat::Bat_funRsClose(rs, err) != bat::kOk) {
    bat::Bat_subLogError(err);
    return false;
  }
  return !failed;
}

// Adds one counted row (keys, counts, import date and time, as the import builds it) to the
// statistics row of its key, or inserts it when the key has none yet. atLeast: each count is
// raised to the row's count instead (a count already as high stays). Runs inside the caller's
// transaction.
bool AddCountedRow(const std::string& table, const ItemLists& it, size_t keys,
                   const std::vector<std::string>& values, bool atLeast = false) {
  const Quoter q = CurrentQuoter();
  const odbc::Params bound = BindRow(it.types, values);
  std::string set, where;
  odbc::Params params;
  for (size_t i = keys; i < it.columns.size(); ++i) {
    if (!set.empty()) set += ",";
    const std::string c = q(it.columns[i]);
    const bool count = text::ToUpperAscii(text::TrimSpaces(it.types[i])) == "N";
    if (count && atLeast) {
      set += c + "=CASE WHEN COALESCE(" + c + ",0)<? THEN ? ELSE " + c + " END";
      params.push_back(bound[i]);
    } else {
      set += c + "=" + (count ? "COALESCE(" + c + ",0)+?" : std::string("?"));
    }
    params.push_back(bound[i]);
  }
  for (size_t i = 0; i < keys; ++i) {
    where += (i ? " AND " : "") + q(it.columns[i]) + "=?";
    params.push_back(bound[i]);
  }
  std::string err;
  long long changed = -1;
  if (bat::Bat_funExecSql(Statement("UPDATE " + q(table) + " SET " + set + " WHERE " + where, params),
                          bat::gobjConnection, err, &changed) != bat::kOk) {
    bat::Bat_subLogError(err);
    return false;
  }
  if (changed > 0) return true;
  if (bat::Bat_funExecSql(Statement(MakeInsertText(q, table, it.columns), bound), bat::gobjConnection,
                          err) != bat::kOk) {
    bat::Bat_subLogError(err);
    return false;
  }
  return true;
}

// Adds the counts of one hand-over text (the lines steps 2 and 4 write) to the table's rows.
bool AddCountedLines(const std::string& lines, bool hourly, const std::string& importDate,
                     const std::string& importTime, bool atLeast = false) {
  ItemLists it;
  Stat_funSetItemDef(hourly ? 3 : 5, it);
  LineReader reader;
  reader.OpenText(lines);
  std::string current, err;
  reader.Next(current);
  std::vector<std::string> values;
  while (!current.empty()) {
    const int rc = hourly ? Stat_funReadTimeGroup(reader, current, importDate, importTime, values, err)
                          : Stat_funReadPageGroup(reader, current, importDate, importTime, values, err);
    if (rc != 0) {
      bat::Bat_subLogError(err == kBadInputMessage ? err + RefusedLine(current, hourly) : err);
      return false;
    }
    if (!AddCountedRow(hourly ? kHourlyTable : kPageTable, it, hourly ? 4 : 3, values, atLeast))
      return false;
  }
  return true;
}

// A day whose statistics were made by a finished chain and whose raw rows were deleted can
// still get raw rows later. Clearing the day and counting only those would lose the earlier
// counts, so they are added to the day's statistics and deleted in one transaction: each row
// is counted once, whether the program stops before or after the commit.
// The day's raw rows counted as steps 2 and 4 count them (their hand-over lines).
bool CountDay(const std::string& table, const std::string& day, std::string& hourlyLines,
              std::string& pageLines) {
  ItemLists hourly, page;
  Stat_funSetItemDef(2, hourly);
  Stat_funSetItemDef(4, page);
  const Quoter q = CurrentQuoter();
  if (ExportLines(Statement(Stat_funMakeTimeCountSql(q, table, hourly.columns), {odbc::Param(day)}),
                  hourly.columns, hourly.values, hourly.types, hourlyLines) != bat::kOk ||
      ExportLines(Statement(Stat_funMakePageCountSql(q, table, page.columns), {odbc::Param(day)}),
                  page.columns, page.values, page.types, pageLines) != bat::kOk) {
    bat::Bat_subLogError(bat::msg::kDbFetchFailed);
    return false;
  }
  return true;
}

// Inside qelta00's held transaction: the day's raw rows are added to its statistics and
// deleted. The count and the delete see the same rows (no raw row is added in between).
bool AddLateRows(const std::string& day) {
  std::string hourlyLines, pageLines;
  if (!CountDay(bat::gstrTableName, day, hourlyLines, pageLines)) return false;
  ItemLists raw;
  Stat_funSetItemDef(6, raw);
  bat::Condition cond;
  bat::Bat_funMakeCondition(raw.columns.at(0), "C", day, cond);
  Statement del;
  if (bat::Bat_funMakeDeleteSql(bat::gstrTableName, {cond}, del) != bat::kOk) {
    bat::Bat_subLogError(kMsgDbUpdateFailed);
    return false;
  }
  const std::string importDate = bat::Bat_strRunYmd();
  const std::string importTime = NowHms();
  if (!AddCountedLines(hourlyLines, true, importDate, importTime) ||
      !AddCountedLines(pageLines, false, importDate, importTime))
    return false;
  std::string err;
  if (bat::Bat_funExecSql(del, bat::gobjConnection, err) != bat::kOk) {
    bat::Bat_subLogError(err);
    return false;
  }
  return true;
}

// Deletes the rows of the days from a statistics table, in the caller's transaction.
bool ClearDays(const std::string& table, const std::string& column,
               const std::vector<std::string>& days) {
  for (size_t from = 0; from < days.size(); from += kDaysPerStatement) {
    const size_t n = std::min(kDaysPerStatement, days.size() - from);
    odbc::Params params(days.begin() + long(from), days.begin() + long(from + n));
    const Quoter q = CurrentQuoter();
    std::string err;
    if (bat::Bat_funExecSql(Statement("DELETE FROM " + q(table) + " WHERE " + q(column) + " IN (" +
                                          Marks(n) + ")",
                                      params),
                            bat::gobjConnection, err) != bat::kOk) {
      bat::Bat_subLogError(err);
      return false;
    }
  }
  return true;
}

// Step 0: the processing days and the clearing of their statistics.
// A day is counted again from its raw rows (cleared here, counted by steps 2 to 5, its raw rows
// deleted by step 6) only when every row of its statistics came from raw rows still present:
// a day without statistics, or a day of the open range (cleared by a qelta00 whose qelta06 has
// not deleted its raw rows). Raw rows of a day counted by a finished chain are added to its
// statistics at once, as are those of any day before such a day, so the new range holds no
// finished day. The open range is recorded in the database in the transaction that clears it
// and dropped in step 6's delete, so a processing-date file put back, removed or rewritten by
// a run with the clock set back never makes such statistics look final.
std::int16_t Step0() {
  if (UndatedRows(bat::gstrTableName) != bat::kOk) return bat::kFailed;
  ItemLists it;
  Stat_funSetItemDef(7, it);
  const Quoter q = CurrentQuoter();
  if (Stat_funSelectOne(Statement(Stat_funMakeMinDateSql(q, bat::gstrTableName, it.columns)),
                        it.columns, it.values, it.types) != bat::kOk) {
    bat::Bat_subLogError(bat::msg::kDbFetchFailed);
    return bat::kFailed;
  }
  const std::string today = bat::Bat_strRunYmd();
  std::string first = text::TrimSpaces(it.values.at(0));
  // An empty table has no first day (a row whose day is blank or null is told below).
  if (first.empty()) first = today;
  std::vector<std::string> days;
  std::string err;
  if (!DaysOfRange(first, today, days, err)) {
    bat::Bat_subLogError(err);
    return bat::kFailed;
  }

  // The days that have raw rows, and the days that have statistics, before today.
  ItemLists hourlyDay, pageDay;
  Stat_funSetItemDef(8, hourlyDay);
  Stat_funSetItemDef(9, pageDay);
  const std::string day = it.columns.at(0);
  std::vector<std::string> rawDays, statDays;
  if (!SelectColumn(Statement("SELECT DISTINCT " + q("ACC_YMD") + " AS " + q(day) + " FROM " +
                                  q(bat::gstrTableName) + " WHERE " + q("ACC_YMD") + "<? OR " +
                                  q("ACC_YMD") + " IS NULL ORDER BY 1",
                              {odbc::Param(today)}),
                    day, rawDays) ||
      !SelectColumn(Statement("SELECT DISTINCT " + q(hourlyDay.columns.at(0)) + " AS " + q(day) +
                                  " FROM " + q(gstrDelTableName) + " WHERE " +
                                  q(hourlyDay.columns.at(0)) + "<? UNION SELECT DISTINCT " +
                                  q(pageDay.columns.at(0)) + " AS " + q(day) + " FROM " +
                                  q(gstrDelTableName2) + " WHERE " + q(pageDay.columns.at(0)) +
                                  "<? ORDER BY 1",
                              {odbc::Param(today), odbc::Param(today)}),
                    day, statDays)) {
    bat::Bat_subLogError(bat::msg::kDbFetchFailed);
    return bat::kFailed;
  }
  // A row whose day is null or blank (the two read alike) or not a date, come since the check
  // above, would never be counted or deleted: the run fails and names it. Gone again by now,
  // it leaves nothing to count.
  const auto undated = [](const std::string& d) { return !IsValidYmd(d); };
  if (std::any_of(rawDays.begin(), rawDays.end(), undated)) {
    if (UndatedRows(bat::gstrTableName) != bat::kOk) return bat::kFailed;
    rawDays.erase(std::remove_if(rawDays.begin(), rawDays.end(), undated), rawDays.end());
  }
  // Every row to be counted (or added to its finished day) must have an hour and a page kind.
  if (UncountableRow(bat::gstrTableName, q("ACC_YMD") + "<?", {odbc::Param(today)}) != bat::kOk)
    return bat::kFailed;
  // Days before the end of the last deleted range are final: their raw rows are late rows,
  // added to the day's counts, never counted in place of them.
  long long finishedBefore = 0;
  std::string doneMark;
  if (!FinishedBefore(finishedBefore, doneMark)) return bat::kFailed;
  bool unfinished = false;
  std::string openFirst, openEnd, openMark;
  if (!OpenRange(unfinished, openFirst, openEnd, openMark)) return bat::kFailed;
  // A range opened before the database kept it is known from its file alone. On a database that
  // has kept no range at all, anything else at the file's name (a link, a pipe, a folder, an
  // empty or odd file) may stand for a stopped chain's file: nothing is guessed.
  bool fromFileAlone = false;
  if (!unfinished && openMark.empty()) {
    fromFileAlone = Stat_funGetSyoriDate(gstrSyoriDateFile, openFirst, openEnd) == 0 &&
                    IsValidYmd(text::TrimSpaces(openFirst)) &&
                    IsValidYmd(text::TrimSpaces(openEnd)) &&
                    LeadingNumber(openFirst) <= LeadingNumber(openEnd);
    struct stat st {};
    if (!fromFileAlone && doneMark.empty() && ::lstat(gstrSyoriDateFile.c_str(), &st) == 0) {
      bat::Bat_subLogError(kMsgDateReadFailed);
      bat::Bat_subLogError(
          "処理日ファイル(" + text::SanitizeForLog(gstrSyoriDateFile) +
          ")から範囲を読み取れません。データベースに集計中の記録がないため、前回の集計が途中で止まったのか最後まで終わったのか分かりません。" +
          OperatorAnswer("止まった集計の日", true));
      return bat::kFailed;
    }
  }
  if (fromFileAlone) unfinished = true;
  // A clock set back: the open range's last days are not before today, so they could be
  // neither cleared nor counted; the run waits for a clock past them.
  if ((!openMark.empty() || fromFileAlone) && LeadingNumber(openEnd) > LeadingNumber(today)) {
    bat::Bat_subLogError(kMsgDateReadFailed);
    bat::Bat_subLogError("集計中の範囲(" + (openMark.empty() ? openFirst + "," + openEnd : openMark) +
                         ")が処理日(" + today + ")より後まで及んでいます。");
    return bat::kFailed;
  }
  auto isFinished = [&](const std::string& d) { return LeadingNumber(d) < finishedBefore; };
  auto inFileRange = [&](const std::string& d) {
    return unfinished && !isFinished(d) && LeadingNumber(d) >= LeadingNumber(openFirst) &&
           LeadingNumber(d) < LeadingNumber(openEnd);
  };
  auto hasRaw = [&](const std::string& d) {
    return std::find(rawDays.begin(), rawDays.end(), d) != rawDays.end();
  };
  // A file alone does not tell whether the chain that wrote it deleted the range's raw rows (its
  // removal failed) or stopped before: a day of it with statistics and no raw rows is final, one
  // with raw rows and no statistics is counted, and one with both is either counted already
  // (stopped) or holds late rows (finished). No count tells the two apart, so the run stops,
  // changing nothing, and names the days and what the operator who knows decides. A day outside
  // the file's range is as any day without it (its raw rows late rows of a final day): the
  // operator's answer is about the file's chain alone.
  std::vector<std::string> finalInFile, undecided;
  if (fromFileAlone) {
    for (const std::string& d : statDays) {
      if (!inFileRange(d)) continue;
      (hasRaw(d) ? undecided : finalInFile).push_back(d);
    }
  }
  auto stopUndecided = [&](const std::vector<std::string>& named, const char* what,
                           const std::string& answer) {
    std::string list;
    for (const std::string& d : named) list += (list.empty() ? "" : " ") + d;
    bat::Bat_subLogError(kMsgDateReadFailed);
    bat::Bat_subLogError(
        "処理日ファイル(" + text::SanitizeForLog(gstrSyoriDateFile) + ")の範囲(" +
        text::SanitizeForLog(openFirst) + "," + text::SanitizeForLog(openEnd) +
        ")は、データベースに集計中の記録がないため、前回の集計が途中で止まったのか最後まで終わったのか分かりません(" +
        what + ": " + list + ")。" + answer);
    return bat::kFailed;
  };
  if (!undecided.empty())
    return stopUndecided(undecided, "統計と生データの両方がある日", OperatorAnswer("これらの日", false));
  auto inOpenRange = [&](const std::string& d) {
    return inFileRange(d) &&
           std::find(finalInFile.begin(), finalInFile.end(), d) == finalInFile.end();
  };
  // The last day whose statistics are final (not those of the open range, to be counted again).
  long long lastFinal = 0;
  for (const std::string& d : statDays)
    if (!inOpenRange(d)) lastFinal = std::max(lastFinal, LeadingNumber(d));
  std::vector<std::string> late, recount;
  for (const std::string& d : rawDays) {
    if (isFinished(d) || (!inOpenRange(d) && LeadingNumber(d) <= lastFinal))
      late.push_back(d);
    else
      recount.push_back(d);
  }
  // Statistics of the open range came from raw rows still present; a day of it whose raw rows
  // are all gone (its users deleted) keeps none.
  std::vector<std::string> clear = recount;
  for (const std::string& d : statDays)
    if (inOpenRange(d) && !hasRaw(d)) clear.push_back(d);

  first = recount.empty() ? today : recount.front();
  // The range to count again must hold no final day: qelta06 takes a day of it without raw rows
  // for one whose users were all deleted. Only a file alone can lead there (a day of it counted
  // before a final one). Without the file, its days with raw rows alone are added to nothing,
  // which counts them, whichever way its chain ended: so the answer is the same for both.
  if (fromFileAlone) {
    std::vector<std::string> finalAfter;
    for (const std::string& d : statDays)
      if (!inOpenRange(d) && LeadingNumber(d) >= LeadingNumber(first)) finalAfter.push_back(d);
    if (!finalAfter.empty()) {
      return stopUndecided(finalAfter, "集計する日より後の集計済みの日",
                           "これらの日の統計は削除せず、処理日ファイルを削除してから、もう一度実行してください。");
    }
  }
  if (bat::Bat_funBeginHeldTrans(bat::gstrTableName,
                                 bat::Bat_MarkPutStatement(kOpenRangeMark, first + "," + today),
                                 err) != bat::kOk) {
    bat::Bat_subLogError(err);
    bat::Bat_subLogError(kMsgDbUpdateFailed);
    return bat::kFailed;
  }
  bool ok = true;
  for (size_t i = 0; ok && i < late.size(); ++i) ok = AddLateRows(late[i]);
  ok = ok && ClearDays(gstrDelTableName, hourlyDay.columns.at(0), clear) &&
       ClearDays(gstrDelTableName2, pageDay.columns.at(0), clear);
  if (!CommitOrRollBack(ok)) return bat::kFailed;
  if (Stat_funPutSyoriDate(gstrSyoriDateFile, first, today) != 0) {
    bat::Bat_subLogError(kMsgDateSaveFailed);
    return bat::kFailed;
  }
  return bat::kOk;
}

// Step 1: every raw row before today to "<BACKUP_FILE_PATH><today><suffix>.txt".
std::int16_t Step1() {
  ItemLists it;
  Stat_funSetItemDef(1, it);
  const std::string today = bat::Bat_strRunYmd();
  // The one condition compares the unquoted column with today's date, bound.
  std::vector<bat::Condition> conds = {bat::Condition{it.conditions.at(0), odbc::Param(today)}};
  Statement query;
  bat::Bat_funMakeSelectSql(bat::gstrTableName, it.columns, conds, query);
  const std::string path = Folder(gStat.backupFilePath) + today + gstrBackupSuffix + ".txt";
  if (Stat_funExportFile(query, it.columns, it.values, it.types, path) != bat::kOk) {
    bat::Bat_subLogError(bat::msg::kDbFetchFailed);
    return bat::kFailed;
  }
  return bat::kOk;
}

// Steps 2 and 4: the day counts of every processing day to the aggregation file.
std::int16_t StepCounts(bool hourly) {
  std::vector<std::string> days;
  if (!ReadRange(days)) return bat::kFailed;
  ItemLists it;
  Stat_funSetItemDef(hourly ? 2 : 4, it);
  const std::string path =
      Folder(gStat.outputFilePath) + (hourly ? gStat.outputFileName01 : gStat.outputFileName02);
  const Quoter q = CurrentQuoter();
  const std::string sql = hourly ? Stat_funMakeTimeCountSql(q, bat::gstrTableName, it.columns)
                                 : Stat_funMakePageCountSql(q, bat::gstrTableName, it.columns);
  // Every day's lines, then the file put in place whole.
  // Rows of the range that came after qelta00 are counted too: they are checked as those were.
  if (UncountableRowOfDays(bat::gstrTableName, days) != bat::kOk) return bat::kFailed;
  std::string bytes;
  for (const std::string& day : days) {
    if (ExportLines(Statement(sql, {odbc::Param(day)}), it.columns, it.values, it.types, bytes) !=
        bat::kOk) {
      bat::Bat_subLogError(bat::msg::kDbFetchFailed);
      return bat::kFailed;
    }
  }
  if (PutFile(path, bytes) != bat::kOk) {
    bat::Bat_subLogError(bat::msg::kDbFetchFailed);
    return bat::kFailed;
  }
  return bat::kOk;
}


// The raw row behind a page line whose page kind is not one of the table's (blank for a NULL,
// or outside 1-30), as "(USER_ID=... ACC_YMD=... ACC_HMS=... ACC_PAGE_KBN=...)" to follow the
// failure's message: one such row stops the statistics every night until it is found.
// The line's own fields when no raw row is found (or the lookup fails).
std::string BadPageKindRow(const std::string& line) {
  const std::vector<std::string> f = text::Split(line, ",");
  if (f.size() < 4) return "";
  const Quoter q = CurrentQuoter();
  const std::string kbn = q("ACC_PAGE_KBN");
  const bool blank = text::TrimSpaces(f[3]).empty();
  odbc::Params params = {odbc::Param(f[0]), odbc::Param(f[1])};
  if (!blank) params.emplace_back(f[3]);
  const std::vector<std::string> columns = {"USER_ID", "ACC_YMD", "ACC_HMS", "ACC_PAGE_KBN"};
  std::vector<std::string> values(columns.size()), types(columns.size(), "C");
  const std::vector<std::string> none = values;
  const Statement query(
      "SELECT " + q("USER_ID") + "," + q("ACC_YMD") + "," + q("ACC_HMS") + ",COALESCE('''' || " +
          kbn + " || '''','NULL') AS " + kbn + " FROM " + q(kRawTable) + " WHERE " + q("ACC_YMD") +
          "=? AND " + q("USER_ID") + "=? AND " +
          (blank ? "(" + kbn + " IS NULL OR TRIM(" + kbn + ")='')" : kbn + "=?") + " ORDER BY " +
          q("ACC_HMS"),
      params);
  if (Stat_funSelectOne(query, columns, values, types) == bat::kOk && values != none)
    return "(USER_ID=" + text::SanitizeForLog(values[0]) +
           " ACC_YMD=" + text::SanitizeForLog(values[1]) +
           " ACC_HMS=" + text::SanitizeForLog(values[2]) +
           " ACC_PAGE_KBN=" + text::SanitizeForLog(values[3]) + ")";
  return "(USER_ID=" + text::SanitizeForLog(f[1]) + " ACC_YMD=" + text::SanitizeForLog(f[0]) +
         " ACC_PAGE_KBN=" + (blank ? std::string("NULL") : "'" + text::SanitizeForLog(f[3]) + "'") +
         ")";
}

// Steps 3 and 5: the aggregation file into its statistics table, then the file is deleted.
// The rows go in statements of many rows (Bat_MultiRowCount), batched as one statement per row would
// be: COMMIT_TIMING_COUNT + 1 rows per transaction, the last rows committed at the end, and a
// statement never holds rows of two transactions, so a failure leaves the same rows committed.
std::int16_t StepImport(bool hourly) {
  const std::string importDate = bat::Bat_strRunYmd();
  const std::string importTime = NowHms();
  ItemLists it;
  Stat_funSetItemDef(hourly ? 3 : 5, it);
  const std::string path =
      Folder(gStat.inputFilePath) + (hourly ? gStat.inputFileName01 : gStat.inputFileName02);
  LineReader file;
  std::string err;
  if (!file.Open(path, err)) {
    bat::Bat_subLogError(FileOpenError(path));
    return bat::kFailed;
  }
  std::string current;
  file.Next(current);

  bool failed = false;
  const std::string insertSql = MakeInsertText(CurrentQuoter(), gstrInsTableName, it.columns);
  // One prepared statement per row count (a full statement, and the shorter ones that end a
  // transaction or the file).
  std::map<size_t, odbc::Prepared> inserts;
  auto prepare = [&](size_t rows) -> odbc::Prepared* {
    odbc::Prepared& stmt = inserts[rows];
    if (!stmt.IsOpen() &&
        bat::Bat_funPrepare(bat::Bat_strMultiRowInsertFor(bat::gobjConnection, insertSql, rows),
                            bat::gobjConnection, stmt, err,
                            bat::Bat_strMultiRowShown(insertSql, rows)) != bat::kOk) {
      bat::Bat_subLogError(err);
      bat::Bat_subLogError(kMsgDbUpdateFailed);
      return nullptr;
    }
    return &stmt;
  };
  auto rollbackOpen = [&](std::int16_t counter) {
    if (counter == 0) return;
    std::string rbErr;
    if (bat::Bat_funRollbackTrans(bat::gobjConnection, rbErr) != bat::kOk) {
      bat::Bat_subLogError(rbErr);
      bat::Bat_subLogError(bat::msg::kFatal);
    }
  };
  if (!current.empty() && prepare(1) == nullptr) failed = true;
  const size_t perTransaction = size_t(bat::gSettings.commitLimit) + 1;
  const size_t perStatement = bat::Bat_MultiRowCount(it.columns.size());
  std::int16_t counter = 0;
  odbc::Params pending;
  size_t pendingRows = 0;
  while (!failed && !current.empty()) {
    const int rc = hourly ? Stat_funReadTimeGroup(file, current, importDate, importTime, it.values, err)
                          : Stat_funReadPageGroup(file, current, importDate, importTime, it.values, err);
    if (rc != 0) {
      // The rows read but not sent are dropped with the open transaction.
      bat::Bat_subLogError(err != kBadInputMessage ? err
                           : hourly              ? err + RefusedLine(current, true)
                                                 : err + BadPageKindRow(current));
      rollbackOpen(counter);
      failed = true;
      break;
    }
    for (odbc::Param& p : BindRow(it.types, it.values)) pending.push_back(std::move(p));
    ++pendingRows;
    const bool last = current.empty();
    if (!last && pendingRows < perStatement && size_t(counter) + pendingRows < perTransaction)
      continue;
    odbc::Prepared* stmt = prepare(pendingRows);
    if (stmt == nullptr) {
      rollbackOpen(counter);
      failed = true;
      break;
    }
    const std::int16_t limit =
        last ? std::int16_t(counter + pendingRows - 1) : bat::gSettings.commitLimit;
    if (bat::Bat_funExecCommitPrepared(*stmt, bat::Bat_strMultiRowShown(insertSql, pendingRows),
                                       pending, bat::gobjConnection, counter, limit,
                                       nullptr, std::int16_t(pendingRows)) != bat::kOk) {
      bat::Bat_subLogError(kMsgDbUpdateFailed);
      failed = true;
    }
    pending.clear();
    pendingRows = 0;
  }
  inserts.clear();
  file.Close();
  if (bat::Bat_funKillFile(path, err) != bat::kOk) {
    bat::Bat_subLogError(err);
    bat::Bat_subLogError(bat::msg::kFatal);
    return bat::kFailed;
  }
  return failed ? bat::kFailed : bat::kOk;
}

// "SUM(COALESCE(c,0)+...)" over the count columns of a statistics table's item list.
std::string CountSum(const Quoter& q, const ItemLists& it) {
  std::string sum;
  for (size_t i = 0; i < it.columns.size(); ++i) {
    if (text::ToUpperAscii(text::TrimSpaces(it.types[i])) != "N") continue;
    sum += (sum.empty() ? "COALESCE(" : "+COALESCE(") + q(it.columns[i]) + ",0)";
  }
  return "COALESCE(SUM(" + sum + "),0)";
}

// Inside step 6's transaction: the raw rows of the days that steps 2 to 5 did not count (rows
// that came after a day was counted) are added to the day's statistics before they go. Each
// statistics row of the range came from the range's raw rows, so it never holds more than
// they do: when both tables' sums equal the raw rows, every row is counted; otherwise each
// day's statistics are raised to its raw rows' counts.
bool CountRowsAddedSinceCounting(const std::vector<std::string>& days) {
  const Quoter q = CurrentQuoter();
  ItemLists hourly, page;
  Stat_funSetItemDef(3, hourly);
  Stat_funSetItemDef(5, page);
  for (size_t from = 0; from < days.size(); from += kDaysPerStatement) {
    const size_t n = std::min(kDaysPerStatement, days.size() - from);
    const std::string in = " IN (" + Marks(n) + ")";
    odbc::Params params;
    for (int t = 0; t < 3; ++t)
      for (size_t i = 0; i < n; ++i) params.emplace_back(days[from + i]);
    const std::vector<std::string> columns = {"RAW_ROWS", "HOURLY_ROWS", "PAGE_ROWS"};
    std::vector<std::string> values(3), types(3, "C");
    const std::string sql =
        "SELECT (SELECT COUNT(*) FROM " + q(gstrDelTableName) +
        " WHERE " + q("ACC_YMD") + in + ") AS " + q(columns[0]) + ",(SELECT " +
        CountSum(q, hourly) + " FROM " + q(kHourlyTable) + " WHERE " + q(hourly.columns.at(0)) +
        in + ") AS " + q(columns[1]) + ",(SELECT " + CountSum(q, page) + " FROM " + q(kPageTable) +
        " WHERE " + q(page.columns.at(0)) + in + ") AS " + q(columns[2]);
    if (Stat_funSelectOne(Statement(sql, params), columns, values, types) != bat::kOk) {
      bat::Bat_subLogError(bat::msg::kDbFetchFailed);
      return false;
    }
    if (LeadingNumber(values[0]) == LeadingNumber(values[1]) &&
        LeadingNumber(values[0]) == LeadingNumber(values[2]))
      continue;
    const std::string importDate = bat::Bat_strRunYmd();
    const std::string importTime = NowHms();
    for (size_t i = from; i < from + n; ++i) {
      std::string hourlyLines, pageLines;
      if (!CountDay(gstrDelTableName, days[i], hourlyLines, pageLines) ||
          !AddCountedLines(hourlyLines, true, importDate, importTime, true) ||
          !AddCountedLines(pageLines, false, importDate, importTime, true))
        return false;
    }
  }
  return true;
}

// Inside step 6's transaction: statistics of the range whose user has no raw row left on the
// day. Every statistics row of the range came from raw rows still present, so such a row is of
// a user deleted (with the user's raw rows and statistics) after the day was counted, whose
// counted lines were imported after the deletion; the user's statistics stay deleted.
bool DropStatisticsOfDeletedUsers(const std::vector<std::string>& days) {
  const Quoter q = CurrentQuoter();
  ItemLists hourly, page;
  Stat_funSetItemDef(3, hourly);
  Stat_funSetItemDef(5, page);
  for (const auto* stat : {&hourly, &page}) {
    const std::string table = stat == &hourly ? kHourlyTable : kPageTable;
    const std::string dayCol = q(stat->columns.at(0));
    const std::string userCol = q(stat->columns.at(1));
    for (size_t from = 0; from < days.size(); from += kDaysPerStatement) {
      const size_t n = std::min(kDaysPerStatement, days.size() - from);
      odbc::Params params(days.begin() + long(from), days.begin() + long(from + n));
      params.insert(params.end(), days.begin() + long(from), days.begin() + long(from + n));
      // The (day, user) pairs of the raw rows, read once (no index on the raw table).
      const Statement del("DELETE FROM " + q(table) + " WHERE " + dayCol + " IN (" + Marks(n) +
                              ") AND (" + dayCol + "," + userCol + ") NOT IN (SELECT " +
                              q("ACC_YMD") + "," + q("USER_ID") + " FROM " + q(gstrDelTableName) +
                              " WHERE " + q("ACC_YMD") + " IN (" + Marks(n) + "))",
                          params);
      std::string err;
      if (bat::Bat_funExecSql(del, bat::gobjConnection, err) != bat::kOk) {
        bat::Bat_subLogError(err);
        return false;
      }
    }
  }
  return true;
}

// Step 6: the raw rows of every processing day, then the processing-date file. From the check
// of the counts to the commit no raw row is added (a held transaction), so the rows deleted are
// the rows counted; the range is marked deleted in the same transaction, so whether its
// statistics are final never depends on the file's removal. All days at once: a stop part-way
// leaves every day of the range still to be counted again.
std::int16_t Step6() {
  std::string first, end, err;
  if (Stat_funGetSyoriDate(gstrSyoriDateFile, first, end) != 0) {
    bat::Bat_subLogError(kMsgDateReadFailed);
    return bat::kFailed;
  }
  std::vector<std::string> days;
  if (!DaysOfRange(first, end, days, err)) {
    bat::Bat_subLogError(err);
    return bat::kFailed;
  }
  if (!RangeIsOpenRange(first, end)) return bat::kFailed;
  long long finishedBefore = 0;
  std::string doneMark;
  if (!FinishedBefore(finishedBefore, doneMark)) return bat::kFailed;
  // The mark only moves forward (a clock set back must not make finished days countable).
  if (finishedBefore <= LeadingNumber(end)) doneMark = first + "," + end;
  if (bat::Bat_funBeginHeldTrans(gstrDelTableName, bat::Bat_MarkPutStatement(kRangeDoneMark, doneMark),
                                 err) != bat::kOk) {
    bat::Bat_subLogError(err);
    bat::Bat_subLogError(kMsgDbUpdateFailed);
    return bat::kFailed;
  }
  bool ok = bat::Bat_funDropMark(kOpenRangeMark, err) == bat::kOk;
  if (!ok) bat::Bat_subLogError(err);
  // A row that came after the counting is checked before it is counted and deleted.
  ok = ok && UncountableRowOfDays(gstrDelTableName, days) == bat::kOk &&
       DropStatisticsOfDeletedUsers(days) && CountRowsAddedSinceCounting(days);
  ItemLists it;
  Stat_funSetItemDef(6, it);
  for (size_t from = 0; ok && from < days.size(); from += kDaysPerStatement) {
    const size_t n = std::min(kDaysPerStatement, days.size() - from);
    odbc::Params params(days.begin() + long(from), days.begin() + long(from + n));
    const Statement del("DELETE FROM " + CurrentQuoter()(gstrDelTableName) + " WHERE " +
                            CurrentQuoter()(it.columns.at(0)) + " IN (" + Marks(n) + ")",
                        params);
    if (bat::Bat_funExecSql(del, bat::gobjConnection, err) != bat::kOk) {
      bat::Bat_subLogError(err);
      ok = false;
    }
  }
  if (!CommitOrRollBack(ok)) return bat::kFailed;
  // The range is final whatever becomes of the file, but a file that stays is told: the run
  // fails (the next qelta00 removes it).
  if (bat::Bat_funKillFile(gstrSyoriDateFile, err) != bat::kOk) {
    bat::Bat_subLogError(err);
    return bat::kFailed;
  }
  return bat::kOk;
}

}  // namespace

std::int16_t Stat_funGetConfig() {
  bat::ConfigValues v;
  if (bat::Bat_funReadConfig(kStatKeys, v) != bat::kOk) return bat::kFailed;
  gStat.inputFilePath = v["INPUT_FILE_PATH"];
  gStat.inputFileName01 = v["INPUT_FILE_NAME01"];
  gStat.inputFileName02 = v["INPUT_FILE_NAME02"];
  gStat.outputFilePath = v["OUTPUT_FILE_PATH"];
  gStat.outputFileName01 = v["OUTPUT_FILE_NAME01"];
  gStat.outputFileName02 = v["OUTPUT_FILE_NAME02"];
  gStat.backupFilePath = v["BACKUP_FILE_PATH"];
  gstrSyoriDateFile = "./SyoriDate.txt";
  return bat::kOk;
}

std::int16_t Stat_funExportFile(const Statement& query, const std::vector<std::string>& columns,
                                std::vector<std::string>& values,
                                const std::vector<std::string>& types, const std::string& path) {
  return Export(query, columns, values, types, path, false);
}

std::int16_t Stat_funExportFileAppend(const Statement& query, const std::vector<std::string>& columns,
                                      std::vector<std::string>& values,
                                      const std::vector<std::string>& types,
                                      const std::string& path) {
  return Export(query, columns, values, types, path, true);
}

std::int16_t Stat_funSelectOne(const Statement& query, const std::vector<std::string>& columns,
                               std::vector<std::string>& values,
                               const std::vector<std::string>& types) {
  std::string err;
  odbc::Recordset rs;
  if (!OpenQuery(query, rs)) return bat::kFailed;
  std::vector<std::string> row = values;
  row.resize(columns.size());
  std::int16_t endFlag = 0;
  bool failed = false;
  if (bat::Bat_funRsFetch(rs, columns, row, endFlag, err) != bat::kOk) {
    bat::Bat_subLogError(err);
    failed = true;
  } else if (endFlag == 0) {
    for (size_t i = 0; i < row.size() && i < types.size(); ++i)
      if (text::ToUpperAscii(text::TrimSpaces(types[i])) == "D") row[i] = FormatDateTime(row[i]);
    values = row;
  }
  if (bat::Bat_funRsClose(rs, err) != bat::kOk) {
    bat::Bat_subLogError(err);
    return bat::kFailed;
  }
  return failed ? bat::kFailed : bat::kOk;
}

std::int16_t Stat_funExecStep(std::int16_t step) {
  try {
    switch (step) {
      case 0: return Step0();
      case 1: return Step1();
      case 2: return StepCounts(true);
      case 3: return StepImport(true);
      case 4: return StepCounts(false);
      case 5: return StepImport(false);
      case 6: return Step6();
      case 7: return bat::Bat_funGetAdminAddress(/*logQueryErrors=*/true);
      default: return bat::kOk;
    }
  } catch (const std::exception& ex) {
    bat::Bat_subLogError(bat::Bat_StdErrText(bat::kErrIo, ex.what()));
    return bat::kFailed;
  }
}

namespace {

struct ProgramDef {
  const char* name;
  std::int16_t step;
  const char* table;
  const char* insTable;
  const char* delTable;
  const char* delTable2;
  const char* backupSuffix;
};

const ProgramDef kPrograms[] = {
    {"qelta00", 0, "ACCESS_INFO", "", "ACCESS_TIME_BAT", "ACCESS_PAGE_BAT", "_access_info"},
    {"qelta02", 2, "ACCESS_INFO", "", "", "", ""},
    {"qelta03", 3, "", "ACCESS_TIME_BAT", "", "", ""},
    {"qelta04", 4, "ACCESS_INFO", "", "", "", ""},
    {"qelta05", 5, "", "ACCESS_PAGE_BAT", "", "", ""},
    {"qelta06", 6, "", "", "ACCESS_INFO", "", ""},
    {"qelta07", 7, "T_SECMEMBER", "", "", "", ""},
};

const char* const kErrMailSubject = "統計処理バッチエラーログ送付";

// qelta07: the administrators from step 7, then the day's error lines by mail. It neither
// checks nor writes the flag and writes no final line.
std::int16_t ErrMailFlow() {
  if (Stat_funGetConfig() != bat::kOk) return bat::kConfigFailed;
  if (bat::Bat_Val(bat::gSettings.sendmailService) == 0) return bat::kOk;
  if (bat::Bat_funTakeRunLock() != bat::kOk) return bat::kNotStarted;
  if (bat::Bat_funConnect() != bat::kOk) return bat::kFailed;
  const std::int16_t listed = Stat_funExecStep(7);
  bat::Bat_funDisconnect();
  if (listed != bat::kOk) return bat::kFailed;
  return bat::Bat_funSendErrLogMail(kErrMailSubject, bat::MailHandOver::PerCommaElement);
}

}  // namespace

int Stat_Main(const std::string& programName) {
  for (const ProgramDef& p : kPrograms) {
    if (programName != p.name) continue;
    gstrInsTableName = p.insTable;
    gstrDelTableName = p.delTable;
    gstrDelTableName2 = p.delTable2;
    gstrBackupSuffix = p.backupSuffix;
    const std::int16_t step = p.step;
    return bat::Bat_Main("qelta_conf.ini", p.name, p.table, [step] {
      auto work = [step] { return Stat_funExecStep(step); };
      if (step == 7) return ErrMailFlow();
      if (step == 0) return bat::Bat_funBatchMain(Stat_funGetConfig, work);
      return bat::Bat_funBatchMainChk(Stat_funGetConfig, work);
    });
  }
  return bat::kExitUsage;
}

}  // namespace statbatch
