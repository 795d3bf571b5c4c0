#include "batch/logs/wendra.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <algorithm>
#include <map>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "batch/framework/config.h"
#include "batch/framework/dates.h"
#include "batch/framework/db.h"
#include "batch/framework/errors.h"
#include "batch/framework/fileio.h"
#include "batch/framework/flag.h"
#include "batch/framework/flows.h"
#include "batch/framework/lock.h"
#include "batch/framework/log.h"
#include "batch/framework/maint.h"
#include "batch/framework/settings.h"
#include "batch/logs/logs_common.h"
#include "platform/text/text.h"

using namespace bat;

namespace logbatch {
namespace {

constexpr const char* kMailSubject = "掲示板ログ集計バッチエラーログ送付";

std::string gstrBackupFilePath;

// The seven columns in table order (the backup file's fields and the history's columns).
constexpr const char* kColumns =
    "USER_ID,LOG_BBS_YMD,LOG_BBS_HMS,LOG_BBS_NENDO,LOG_BBS_REC_NO,LOG_BBS_RESP_IDX,"
    "LOG_BBS_ADDRESS";
const std::vector<std::string>& Columns() {
  static const std::vector<std::string> names{"USER_ID",        "LOG_BBS_YMD",
                                              "LOG_BBS_HMS",    "LOG_BBS_NENDO",
                                              "LOG_BBS_REC_NO", "LOG_BBS_RESP_IDX",
                                              "LOG_BBS_ADDRESS"};
  return names;
}

// Reads of earlier days that can be merged: a read without a full key or time cannot name
// a history row; the chain stops on such a read (ReadsMergeable) before it merges or deletes.
constexpr const char* kMergeable =
    "LOG_BBS_YMD < ? AND LOG_BBS_HMS IS NOT NULL AND USER_ID IS NOT NULL AND "
    "LOG_BBS_NENDO IS NOT NULL AND LOG_BBS_REC_NO IS NOT NULL AND LOG_BBS_RESP_IDX IS NOT NULL";

// A read no night can carry to the history: its day is null or not a date of the calendar
// (it is never of an earlier day, so it would stay for ever), or it is of an earlier day
// without a time or a full key (it cannot name a history row, and would be deleted without
// reaching it). Such reads are named (the first ones, then their number) and the run fails
// before anything is backed up, merged or deleted; they stay until they are put right.
constexpr int kUnmergeableNamed = 10;

bool IsReadDay(const std::string& ymd) { return Bat_IsYmdDay(ymd); }

bool ReadsMergeable() {
  std::vector<std::string> badDays;
  {
    odbc::Recordset rs;
    std::string errText;
    if (Bat_funRsOpen(Statement("SELECT DISTINCT LOG_BBS_YMD FROM LOG_BBS_GET WHERE "
                                "LOG_BBS_YMD IS NOT NULL"),
                      gobjConnection, rs, errText) != kOk) {
      Bat_subLogError(errText);
      return false;
    }
    while (!rs.Eof()) {
      const std::string day(rs.View(0));
      if (!IsReadDay(day)) badDays.push_back(day);
      odbc::Error err;
      if (!rs.MoveNext(err)) {
        Bat_subLogError(err.StandardText());
        Bat_funRsClose(rs, errText);
        return false;
      }
    }
    Bat_funRsClose(rs, errText);
  }
  // Days beyond the first few named in the statement are found by the next run once these
  // are put right; the count covers the statement's days.
  if (badDays.size() > 400) badDays.resize(400);
  std::string marks;
  for (size_t i = 0; i < badDays.size(); ++i) marks += i ? ",?" : "?";
  const std::string where =
      " FROM LOG_BBS_GET WHERE LOG_BBS_YMD IS NULL" +
      (badDays.empty() ? std::string() : " OR LOG_BBS_YMD IN (" + marks + ")") +
      " OR (LOG_BBS_YMD < ? AND (LOG_BBS_HMS IS NULL OR USER_ID IS NULL OR LOG_BBS_NENDO IS NULL "
      "OR LOG_BBS_REC_NO IS NULL OR LOG_BBS_RESP_IDX IS NULL))";
  odbc::Params params(badDays.begin(), badDays.end());
  params.emplace_back(Bat_strRunYmd());
  odbc::Recordset rs;
  std::string errText;
  if (Bat_funRsOpen(Statement(std::string("SELECT ") + kColumns + where, params), gobjConnection,
                    rs, errText) != kOk) {
    Bat_subLogError(errText);
    return false;
  }
  long named = 0;
  bool ok = true;
  while (ok && !rs.Eof() && named < kUnmergeableNamed) {
    std::string row;
    for (size_t i = 0; i + 1 < Columns().size(); ++i)
      row += std::string(i ? " " : "") + Columns()[i] + "=" +
             (rs.IsNull(int(i)) ? std::string("NULL")
                                : "'" + text::SanitizeForLog(std::string(rs.View(int(i)))) + "'");
    Bat_subLogError("掲示板ログ(LOG_BBS_GET)の累積できない行です(日付が日付でない、または時刻かキーが空です)。(" +
                    row + ")");
    ++named;
    odbc::Error err;
    if (!rs.MoveNext(err)) {
      Bat_subLogError(err.StandardText());
      ok = false;
    }
  }
  Bat_funRsClose(rs, errText);
  if (!ok) return false;
  if (named == 0) return true;
  long long total = named;
  {
    odbc::Recordset cs;
    if (Bat_funRsOpen(Statement("SELECT COUNT(*)" + where, params), gobjConnection, cs,
                      errText) == kOk) {
      if (!cs.Eof()) total = std::atoll(std::string(cs.View(0)).c_str());
      Bat_funRsClose(cs, errText);
    }
  }
  Bat_subLogError("掲示板ログ(LOG_BBS_GET)に累積できない行が" + std::to_string(total) +
                  "行あります。削除せずに残しました。");
  return false;
}

std::int16_t Board_funGetConfig() {
  ConfigValues values;
  if (Bat_funReadConfig({"DB_TYPE", "FLAG_FILE_PATH", "FLAG_FILE_NAME", "LOCAL_DB_DSN",
                         "LOCAL_DB_USER", "LOCAL_DB_PASSWORD", "LOG_FILE_PATH",
                         "LOG_FILE_HEADNAME", "SENDMAIL_SERVICE", "SV_NAME", "DOMAIN_NAME",
                         "MAIL_FROM", "COMMIT_TIMING_COUNT", "BACKUP_FILE_PATH"},
                        values) != kOk)
    return kFailed;
  gstrBackupFilePath = values["BACKUP_FILE_PATH"];
  return kOk;
}

std::int16_t Board_funChkPrevFlag() { return Bat_funChkPrevFlag(); }

std::int16_t Board_funExecSqlRb(const Statement& stmt, odbc::Connection& conn, bool rollback) {
  std::string errText;
  if (Bat_funExecSql(stmt, conn, errText) == kOk) return kOk;
  Bat_subLogError(errText);
  if (rollback) RollbackLogged();
  return kFailed;
}

std::int16_t Board_funCommit() {
  std::string errText;
  if (Bat_funCommitTrans(gobjConnection, errText) == kOk) return kOk;
  Bat_subLogError(errText);
  RollbackLogged();
  return kFailed;
}

// The backup file's lines, appended to bytes.
std::int16_t Board_funExportLog(std::string& bytes) {
  odbc::Recordset rs;
  std::string errText;
  if (Bat_funRsOpen(Statement(std::string("SELECT ") + kColumns +
                                  " FROM LOG_BBS_GET WHERE LOG_BBS_YMD < ?",
                              {Bat_strRunYmd()}),
                    gobjConnection, rs, errText) != kOk) {
    Bat_subLogError("ＤＢからデータの取得（ＳＱＬ実行）に失敗しました。");
    return kFailed;
  }
  std::vector<std::string> values(Columns().size());
  std::vector<bool> nulls(Columns().size());
  for (;;) {
    // The fetch reads NULL as "": which values are NULL is taken from the row before it.
    for (size_t i = 0; i < nulls.size(); ++i)
      nulls[i] = rs.IsOpen() && !rs.Eof() && rs.IsNull(int(i));
    std::int16_t end = 0;
    if (Bat_funRsFetch(rs, Columns(), values, end, errText) != kOk) {
      Bat_subLogError(errText);
      return kFailed;
    }
    if (end == 1) break;
    // A value between double quotes; NULL as an empty field without them, so that it reads
    // back apart from an empty text.
    std::string line;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) line += ',';
      if (!nulls[i]) line += '"' + values[i] + '"';
    }
    // The file is the only copy of a read that the history does not keep: a value that would
    // not read back as itself (a line break; a double quote, which the line's quoting does not
    // escape, so that a value holding "," reads back as other fields; a character without a
    // CP932 form of its own) fails the backup, naming the row, and the chain deletes nothing.
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].find_first_of("\r\n\"") == std::string::npos &&
          fileio::HoldsExactlyInCp932(values[i]))
        continue;
      Bat_subLogError("バックアップファイルに書けない値です(改行、二重引用符、またはShift-JISで表せない文字を含みます)。項目:" +
                      Columns()[i] + " 値:" + text::SanitizeForLog(values[i]) + " 行:" +
                      text::SanitizeForLog(line));
      return kFailed;
    }
    bytes += text::Utf8ToCp932(line);
    bytes += "\r\n";
  }
  return kOk;
}

// Reads a whole plain file, never through a link; false (after logging its error) when it
// cannot be read.
bool ReadFileText(const std::string& path, std::string& bytes) {
  std::string errText;
  if (fileio::ReadAll(path, bytes, errText, /*followLink=*/false)) return true;
  Bat_subLogError(errText);
  return false;
}

// The backup of a second run of the day: the earlier file's lines, then the lines of this
// export that its pending part (from pendingStart on: reads a run exported and wendra03 has not
// deleted yet) does not hold, nor the pending parts of earlier days' backups (`elsewhere`: a
// chain that stopped before wendra03), each counted, so two equal reads stay two. The reads a
// second run exports again are not written twice; a read gone from the table since stays in
// the file (the day's backup never holds less than before), and a new read equal to one
// deleted earlier gets a line of its own. pendingStart returns where the new file's pending
// part begins.
std::string MergedBackup(const std::string& earlier, const std::string& exported,
                         size_t& pendingStart, const std::map<std::string, long>& elsewhere) {
  std::map<std::string_view, long> held;
  for (const auto& [line, count] : elsewhere) held[line] += count;
  auto each = [](std::string_view bytes, auto&& f) {
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find("\r\n", start);
      if (end == std::string_view::npos) end = bytes.size();
      f(bytes.substr(start, end - start));
      start = end + 2;
    }
  };
  std::string merged = earlier;
  if (merged.empty()) {
    pendingStart = 0;
  } else {
    if (merged.size() >= 2 && merged.compare(merged.size() - 2, 2, "\r\n") != 0) merged += "\r\n";
    pendingStart = std::min(pendingStart, merged.size());
    each(std::string_view(merged).substr(pendingStart),
         [&](std::string_view line) { ++held[line]; });
  }
  std::string added;
  each(exported, [&](std::string_view line) {
    auto it = held.find(line);
    if (it != held.end() && it->second > 0) {
      --it->second;
      return;
    }
    added.append(line).append("\r\n");
  });
  return merged + added;
}

std::int16_t Board_funBackupLog() {
  struct stat st {};
  if (gstrBackupFilePath.empty() || ::stat(gstrBackupFilePath.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    Bat_subLogError("バックアップログフォルダが見つかりません。");
    return kFailed;
  }
  const std::string path = JoinPath(gstrBackupFilePath, Bat_strRunYmd() + "_bbs_log.txt");
  // The file is written beside its name and renamed when whole, so a full disk leaves no
  // partial file under the day's name. A file that could not be opened for writing under that
  // name is told before the export, as such: the folder takes no new file, or the name is a
  // folder or cannot be reached.
  text::AtomicFileWriter file;
  std::string detail;
  int e = 0;
  const bool nameUsable = ::stat(path.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode) : errno == ENOENT;
  if (!nameUsable || !file.Open(path, text::FileMode::KeepOrCreateDefault(), detail, &e)) {
    Bat_subLogError("バックアップログファイルが作成できません");
    return kFailed;
  }
  // The day's earlier backup, when a run of the day made one: the new file holds all of it. It
  // is a plain file at the name: a link there is never read through (whatever it points to
  // would become part of the backup), a named pipe never waited on; the new file replaces it.
  std::string earlier;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !ReadFileText(path, earlier)) {
    Bat_subLogError("バックアップログファイルが作成できません");
    return kFailed;
  }
  if (Maint_funConnect() != kOk) return kFailed;
  std::string bytes;
  size_t pending = 0;
  EarlierPending elsewhere;
  std::int16_t rc = ReadsMergeable() ? Board_funExportLog(bytes) : kFailed;
  if (rc == kOk && (!PendingStart(path, earlier.size(), pending, detail) ||
                    !ReadEarlierPending(path, elsewhere, detail))) {
    Bat_subLogError(detail);
    rc = kFailed;
  }
  if (rc == kOk) {
    bytes = MergedBackup(earlier, bytes, pending, elsewhere.lines);
    if (!file.Write(bytes, detail, &e)) {
      Bat_subLogError(Bat_FileErrText(path, e));
      rc = kFailed;
    }
  }
  // The mark first: a stop between the two leaves it covering the earlier file's end.
  if (rc == kOk && !MarkPending(path, pending, detail)) {
    Bat_subLogError(detail);
    rc = kFailed;
  }
  Maint_funDisconnect();
  if (rc != kOk) return rc;
  if (!file.Commit(detail, &e)) {
    Bat_subLogError(Bat_FileErrText(path, e));
    return kFailed;
  }
  return kOk;
}

// wendra02's transaction. Keys and times are compared column by column (the joined texts of
// the columns can make two different keys equal), and of several reads that share a key and
// its latest time exactly one is taken, so the history's key is never violated by a tie.
std::int16_t Board_funMergeReads() {
  const std::string today = Bat_strRunYmd();
  // The history keeps the latest read per user and posting: its row goes only for a read of the
  // log that is later (a read of an earlier day that reaches the log late never replaces it),
  // and the log's latest read goes in only where the history holds none (then) for its key.
  // "Later" is the order of the log's own ranking below.
  const auto order = [](const char* t) {
    const std::string p = std::string(t) + ".";
    return "(COALESCE(" + p + "LOG_BBS_YMD,''),COALESCE(" + p + "LOG_BBS_HMS,''),COALESCE(" + p +
           "LOG_BBS_ADDRESS,'')," + p + "USER_ID || '')";
  };
  const auto sameKey = [](const char* a, const char* b) {
    std::string out;
    for (const char* c : {"USER_ID", "LOG_BBS_NENDO", "LOG_BBS_REC_NO", "LOG_BBS_RESP_IDX"}) {
      out += std::string(out.empty() ? "" : " AND ") + a + "." + c + " = " + b + "." + c;
    }
    return out;
  };
  const std::string del = "DELETE FROM LOG_BBS_BAT WHERE EXISTS (SELECT 1 FROM LOG_BBS_GET G WHERE " +
                          sameKey("G", "LOG_BBS_BAT") + " AND " + order("G") + " > " +
                          order("LOG_BBS_BAT") + " AND " + kMergeable + ")";
  if (Board_funExecSqlRb(Statement(del, {today}), gobjConnection, true) != kOk) {
    Bat_subLogError("ＤＢ更新（累積重複データ削除）に失敗しました。");
    return kFailed;
  }
  const std::string ins =
      std::string("INSERT INTO LOG_BBS_BAT (") + kColumns + ") SELECT " + kColumns +
      " FROM (SELECT " + kColumns +
      ", ROW_NUMBER() OVER (PARTITION BY USER_ID,LOG_BBS_NENDO,LOG_BBS_REC_NO,LOG_BBS_RESP_IDX "
      "ORDER BY LOG_BBS_YMD DESC, LOG_BBS_HMS DESC, COALESCE(LOG_BBS_ADDRESS,'') DESC, "
      "USER_ID || '' DESC) AS READ_RANK FROM LOG_BBS_GET WHERE " +
      kMergeable + ") LATEST WHERE READ_RANK = 1 AND NOT EXISTS (SELECT 1 FROM LOG_BBS_BAT B WHERE " +
      sameKey("B", "LATEST") + ")";
  if (Board_funExecSqlRb(Statement(ins, {today}), gobjConnection, true) != kOk) {
    Bat_subLogError("ＤＢ更新（掲示板ログ累積テーブルへの追加）に失敗しました。");
    return kFailed;
  }
  return kOk;
}

std::int16_t Board_funAccumLogBat() {
  std::string errText;
  if (Bat_funBeginTrans(gobjConnection, errText) != kOk) {
    Bat_subLogError(errText);
    return kFailed;
  }
  if (Board_funMergeReads() != kOk) return kFailed;
  return Board_funCommit();
}

// wendra03 deletes only reads its successors hold. From its first statement to its commit no
// read is added to the log (a held transaction): the reads of earlier days it finds are the
// reads it deletes, and before it deletes them, the day's backup is made to hold each of them
// (a read that came after wendra01 gets its line now) and the history is merged again (a read
// that came after wendra02 reaches it now; the merge gives the same history for reads merged
// before). The pending mark is dropped in the same transaction, as are those of earlier days'
// backups (ReadEarlierPending): the marks change exactly when the backups' reads leave the log.
std::int16_t Board_funDelLogGet() {
  const std::string path = JoinPath(gstrBackupFilePath, Bat_strRunYmd() + "_bbs_log.txt");
  std::string errText, earlier;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !ReadFileText(path, earlier))
    return kFailed;
  size_t pending = 0;
  EarlierPending elsewhere;
  if (!PendingStart(path, earlier.size(), pending, errText) ||
      !ReadEarlierPending(path, elsewhere, errText)) {
    Bat_subLogError(errText);
    return kFailed;
  }
  if (Bat_funBeginHeldTrans("LOG_BBS_GET", ClearPendingStatement(path), errText) != kOk) {
    Bat_subLogError(errText);
    Bat_subLogError("ＤＢ更新（前日以前データ削除）に失敗しました。");
    return kFailed;
  }
  // Reads that came after wendra01 are checked as those were before anything is deleted.
  std::string exported;
  if (!ReadsMergeable() || Board_funExportLog(exported) != kOk) {
    RollbackLogged();
    return kFailed;
  }
  const std::string merged = MergedBackup(earlier, exported, pending, elsewhere.lines);
  if (merged != earlier && !fileio::ReplaceAtomic(path, merged, errText)) {
    Bat_subLogError(errText);
    Bat_subLogError("バックアップログファイルが作成できません");
    RollbackLogged();
    return kFailed;
  }
  if (Board_funMergeReads() != kOk) return kFailed;
  if (Board_funExecSqlRb(Statement("DELETE FROM LOG_BBS_GET WHERE LOG_BBS_YMD < ?",
                                   {Bat_strRunYmd()}),
                         gobjConnection, true) != kOk) {
    Bat_subLogError("ＤＢ更新（前日以前データ削除）に失敗しました。");
    return kFailed;
  }
  // The earlier days' pending reads left the log with the rest.
  if (!DropMarks(elsewhere.keys, errText)) {
    Bat_subLogError(errText);
    RollbackLogged();
    Bat_subLogError("ＤＢ更新（前日以前データ削除）に失敗しました。");
    return kFailed;
  }
  return Board_funCommit();
}

// Connect, one transaction, disconnect (whatever the transaction did).
std::int16_t InConnection(std::int16_t (*transaction)()) {
  if (Maint_funConnect() != kOk) return kFailed;
  std::int16_t rc = transaction();
  Maint_funDisconnect();
  return rc;
}

std::int16_t Board_funAccumulate() { return InConnection(Board_funAccumLogBat); }
std::int16_t Board_funPurge() { return InConnection(Board_funDelLogGet); }

// wendra01 to wendra03.
std::int16_t WorkMain(const std::string& program, bool check, std::int16_t (*work)()) {
  std::int16_t status = 0;
  if (Board_funGetConfig() != kOk) {
    status = kRunFailed;
  } else if (Bat_funTakeRunLock() != kOk) {
    // Another run's flag line stands.
    return kNotStarted;
  } else if (program == "wendra02" && gSettings.dbType == 0) {
    Bat_subLogError(program + "はオラクルに対応しておりません。");
    status = kRunFailed;
  }
  if (status == 0 && check && Board_funChkPrevFlag() != kOk) status = kRunFailed;
  // The chain is marked in progress until this run's result replaces the mark.
  if (status == 0 && Bat_funMarkRunning() != kOk) status = kRunFailed;
  if (status == 0 && work() != kOk) status = kRunFailed;
  status = PutRunStatus(status);
  if (status == 0) Bat_subLog(kCodeOk, msg::kNormalEnd);
  return status;
}

// wendra04: mails the day's error lines when the chain did not end in success. Its own run
// fails when it cannot do that (no configuration, no administrators' list, a refused mail);
// the chain's failure is told by the program that failed.
std::int16_t MailMain() {
  if (Board_funGetConfig() != kOk) return kFailed;
  if (Bat_funTakeRunLock() != kOk) return kNotStarted;
  const bool mailOn = gSettings.sendmailService == "1";
  bool listFailed = false;
  if (mailOn && Maint_funGetAdminList() != kOk) listFailed = true;
  const bool failed = listFailed || Board_funChkPrevFlag() != kOk;
  // Without the administrators' list there is no one to mail: Maint_funSendErrLogMail then
  // sends nothing.
  if (mailOn && failed && Maint_funSendErrLogMail(kMailSubject) != kOk) return kFailed;
  return listFailed ? kFailed : kOk;
}

}  // namespace

int Wendra_Main(const std::string& program) {
  Flow flow;
  if (program == "wendra01")
    flow = [] { return WorkMain("wendra01", false, Board_funBackupLog); };
  else if (program == "wendra02")
    flow = [] { return WorkMain("wendra02", true, Board_funAccumulate); };
  else if (program == "wendra03")
    flow = [] { return WorkMain("wendra03", true, Board_funPurge); };
  else if (program == "wendra04")
    flow = MailMain;
  else
    return kExitUsage;
  return Bat_Main("wendra_conf.ini", program, "LOG_BBS_BAT", flow);
}

}  // namespace logbatch
