#include "server/maintenance/common.h"


#include <charconv>
#include <ctime>

#include "platform/crypto/crypto.h"
#include "platform/text/strings.h"
#include "server/request/shiftsrv.h"

namespace maint {

void GetDate(std::string& ymd, std::string& hms) { orgshift::SHIFTSRV::Com_subGetDate(ymd, hms); }

std::string EqNc(std::string_view column) {
  // The id and code columns compare without regard to case by their type (COLLATE NOCASE,
  // citext), so a plain comparison ignores case and, unlike UPPER(col), can use the column's
  // index: the change requests look rows up under their table lock.
  return std::string(column) + " = ?";
}

namespace {
std::string StatementError(const char* helper, const odbc::Error& err, const std::string& sql) {
  return std::string("[") + helper + "]" + err.StandardText() + "<BR><BR>SQL : " + sql;
}
std::string PlainError(const char* helper, const odbc::Error& err) {
  return std::string("[") + helper + "]" + err.StandardText();
}
// One connection step (begin, commit, rollback, close) with its helper's error text.
bool ConnectionStep(odbc::Connection& conn, bool (odbc::Connection::*step)(odbc::Error&),
                    const char* helper, std::string& errText) {
  odbc::Error err;
  if (!(conn.*step)(err)) {
    errText = PlainError(helper, err);
    return false;
  }
  return true;
}
}  // namespace

bool Exec(odbc::Connection& conn, const std::string& sql, const odbc::Params& params,
          std::string& errText, long long* rows) {
  odbc::Error err;
  if (!conn.Execute(sql, params, err, rows)) {
    errText = StatementError("Com_funExecsql", err, sql);
    return false;
  }
  return true;
}

bool Select(odbc::Connection& conn, const std::string& sql, const odbc::Params& params,
            odbc::Recordset& rs, std::string& errText) {
  odbc::Error err;
  if (!conn.Query(sql, params, rs, err)) {
    errText = StatementError("Com_funSelect", err, sql);
    return false;
  }
  return true;
}

bool Fetch(odbc::Recordset& rs, const std::vector<std::string>& names,
           std::vector<std::string>& values, bool& eof, std::string& errText) {
  eof = false;
  if (rs.Eof()) {
    eof = true;
    return true;
  }
  values.resize(names.size());
  odbc::Error err;
  bool ok = true;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!rs.Field(names[i], values[i], err)) {
      ok = false;
      break;
    }
  }
  odbc::Error moveErr;
  if (!rs.MoveNext(moveErr) && ok) {
    ok = false;
    err = moveErr;
  }
  if (!ok) errText = PlainError("Com_funfetchData", err);
  return ok;
}

bool FetchAll(odbc::Recordset& rs, std::vector<std::vector<std::string>>& rows,
              std::string& errText) {
  rows.clear();
  odbc::Error err;
  int n = rs.FieldCount();
  while (!rs.Eof()) {
    std::vector<std::string> row(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (!rs.Field(i, row[static_cast<size_t>(i)], err)) {
        errText = PlainError("Com_funfetchData", err);
        return false;
      }
    }
    rows.push_back(std::move(row));
    if (!rs.MoveNext(err)) {
      errText = PlainError("Com_funfetchData", err);
      return false;
    }
  }
  return true;
}

bool QueryRows(odbc::Connection& conn, const std::string& sql, const odbc::Params& params,
               std::vector<std::vector<std::string>>& rows, std::string& errText) {
  odbc::Recordset rs;
  if (!Select(conn, sql, params, rs, errText)) return false;
  bool ok = FetchAll(rs, rows, errText);
  rs.Close();
  return ok;
}

bool BeginTrans(odbc::Connection& conn, std::string& errText) {
  return ConnectionStep(conn, &odbc::Connection::BeginTrans, "Com_funBeginTrans", errText);
}

bool CommitTrans(odbc::Connection& conn, std::string& errText) {
  return ConnectionStep(conn, &odbc::Connection::CommitTrans, "Com_funCommitTrans", errText);
}

bool RollbackTrans(odbc::Connection& conn, std::string& errText) {
  return ConnectionStep(conn, &odbc::Connection::RollbackTrans, "Com_funRollbackTrans", errText);
}

bool DbClose(odbc::Connection& conn, std::string& errText) {
  return ConnectionStep(conn, &odbc::Connection::Close, "Com_funDbClose", errText);
}

bool LockTable(odbc::Connection& conn, const std::string& table, std::string& errText) {
  // PostgreSQL: a table lock that conflicts with itself and with every writer but not with
  // readers. SQLite: any write statement takes the database's single write lock up front, so
  // the reads that follow see the latest committed rows and no other writer can slip in.
  std::string sql = conn.IsPostgres() ? "LOCK TABLE " + table + " IN EXCLUSIVE MODE"
                                      : "UPDATE " + table + " SET UPD_KBN = UPD_KBN WHERE 1 = 0";
  return Exec(conn, sql, {}, errText);
}

bool SameNc(std::string_view a, std::string_view b) { return text::EqualsNoCase(a, b); }

bool ContainsNc(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (SameNc(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

bool ToNumber(std::string_view s, long& value) {
  std::string t = text::TrimSpaces(s);
  if (t.empty()) {
    value = 0;
    return true;
  }
  long v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  value = v;
  return true;
}

std::string Digits(long value, int width) {
  std::string s = std::string(static_cast<size_t>(width), '0') + std::to_string(value);
  return s.substr(s.size() - static_cast<size_t>(width));
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool LoadSetting(Host& host, std::string_view key, std::string& value) {
  std::string v, err;
  if (host.Setting(key, v, err) != 0) v.clear();
  value = v;
  return !value.empty();
}

int CheckAdminSession(Host& host, std::string& errText) {
  std::string user;
  if (!host.SessionGet("PUB_USR_ID", user)) return -1;
  return host.ChkSession(errText) == 0 ? 0 : -1;
}

bool StartChange(Host& host, std::string& dsn, std::string& ymd, std::string& hms,
                 std::string& actor) {
  if (!LoadSetting(host, "LOCAL_DB_DSN", dsn)) {
    host.Write("ERROR:READINFOFILE_SV_FOLDER");
    return false;
  }
  std::string errText;
  if (CheckAdminSession(host, errText) != 0) {
    host.Write("ERROR:SESSIONCHECK");
    return false;
  }
  GetDate(ymd, hms);
  host.SessionGet("PUB_USR_ID", actor);
  return true;
}

bool OpenLockedChange(Host& host, const std::string& dsn, const std::string& table,
                      odbc::Connection& conn) {
  std::string errText;
  if (host.DbOpen(dsn, conn, errText) != 0) {
    host.Write("ERROR:DBOPEN" + errText);
    return false;
  }
  if (!BeginTrans(conn, errText)) {
    std::string e;
    DbClose(conn, e);
    host.Write("ERROR:BEGINTRANSACTION" + errText);
    return false;
  }
  if (!LockTable(conn, table, errText)) {
    FailChange(host, conn, "ERROR:SQLEXEC" + errText);
    return false;
  }
  return true;
}

void FailChange(Host& host, odbc::Connection& conn, const std::string& reply) {
  std::string e;
  RollbackTrans(conn, e);
  bool closed = DbClose(conn, e);
  host.Write(reply);
  if (!closed) host.Write("ERROR:DBCLOSE");
}

void FinishChange(Host& host, odbc::Connection& conn, bool storeHierarchy) {
  std::string errText;
  if (storeHierarchy && !host.Staging() && host.StoreSectionHierarchy(conn, errText) != 0) {
    std::string e;
    DbClose(conn, e);
    host.Write("ERROR:SETAPPLICATIONVALUE" + errText);
    return;
  }
  if (!DbClose(conn, errText)) {
    host.Write("ERROR:DBCLOSE" + errText);
    return;
  }
  host.Write("OK");
}

int NextListPosition(odbc::Connection& conn, const std::string& table, const char* posColumn,
                     const char* listColumn, const std::string& list, const char* caller,
                     std::string& position, std::string& sErrMsg) {
  std::vector<std::vector<std::string>> rows;
  std::string err;
  if (!QueryRows(conn,
                 std::string("SELECT MAX(") + posColumn + ") AS MAX_IDX FROM " + table +
                     " WHERE " + EqNc(listColumn),
                 {list}, rows, err)) {
    sErrMsg = std::string(caller) + kCrLf + err;
    return -1;
  }
  long n = 0;
  if (!rows.empty() && !ToNumber(rows[0][0], n)) {
    sErrMsg = std::string(caller) + kCrLf + "表示順が数値ではありません。";
    return -1;
  }
  // Three digits only: a position past 999 would wrap to one that is already taken.
  if (n + 1 > 999) {
    sErrMsg = std::string(caller) + kCrLf + "表示順の上限(999)に達しています。";
    return -1;
  }
  position = Digits(n + 1, 3);
  return 0;
}

bool HashPassword(const std::string& password, std::string& hash) {
  return crypto::HashPassword(password, hash);
}

bool IsPlainFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  if (name.find("..") != std::string_view::npos) return false;
  return true;
}

}  // namespace maint
