#include "server/maintenance/common.h"

#include <sodium.h>

#include <cctype>
#include <charconv>
#include <ctime>

namespace maint {

void GetDate(std::string& ymd, std::string& hms) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char d[32], t[32];
  std::snprintf(d, sizeof d, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(t, sizeof t, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  ymd = d;
  hms = t;
}

std::string EqNc(std::string_view column) {
  return "UPPER(" + std::string(column) + ") = UPPER(?)";
}

namespace {
std::string StatementError(const char* helper, const odbc::Error& err, const std::string& sql) {
  return std::string("[") + helper + "]" + err.StandardText() + "<BR><BR>SQL : " + sql;
}
std::string PlainError(const char* helper, const odbc::Error& err) {
  return std::string("[") + helper + "]" + err.StandardText();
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
  odbc::Error err;
  if (!conn.BeginTrans(err)) {
    errText = PlainError("Com_funBeginTrans", err);
    return false;
  }
  return true;
}

bool CommitTrans(odbc::Connection& conn, std::string& errText) {
  odbc::Error err;
  if (!conn.CommitTrans(err)) {
    errText = PlainError("Com_funCommitTrans", err);
    return false;
  }
  return true;
}

bool RollbackTrans(odbc::Connection& conn, std::string& errText) {
  odbc::Error err;
  if (!conn.RollbackTrans(err)) {
    errText = PlainError("Com_funRollbackTrans", err);
    return false;
  }
  return true;
}

bool DbClose(odbc::Connection& conn, std::string& errText) {
  odbc::Error err;
  if (!conn.Close(err)) {
    errText = PlainError("Com_funDbClose", err);
    return false;
  }
  return true;
}

bool LockTable(odbc::Connection& conn, const std::string& table, std::string& errText) {
  // PostgreSQL: a table lock that conflicts with itself and with every writer but not with
  // readers. SQLite: any write statement takes the database's single write lock up front, so
  // the reads that follow see the latest committed rows and no other writer can slip in.
  std::string sql = conn.IsPostgres() ? "LOCK TABLE " + table + " IN EXCLUSIVE MODE"
                                      : "UPDATE " + table + " SET UPD_KBN = UPD_KBN WHERE 1 = 0";
  return Exec(conn, sql, {}, errText);
}

bool BeginWrite(odbc::Connection& conn, const std::string& table, std::string& errText) {
  if (conn.IsPostgres()) return true;
  return Exec(conn, "UPDATE " + table + " SET UPD_KBN = UPD_KBN WHERE 1 = 0", {}, errText);
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

bool SameNc(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool ContainsNc(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (SameNc(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

bool ToNumber(std::string_view s, long& value) {
  std::string t = Trim(s);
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

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  return out;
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

bool HashPassword(const std::string& password, std::string& hash) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return false;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return false;
  hash = out;
  return true;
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
