/*
 * Carries a change request from its opening checks to its reply, with small text and number
 * helpers beside it. StartChange reads the settings and the session, OpenLockedChange then opens
 * the connection, begins the transaction, takes the lock and asks about the session again. The
 * request's own statements and its commit come between that and FinishChange, while a failure
 * inside the transaction goes to FailChange. Both of these close the connection and write the
 * reply, so a caller must not use the connection or reply again after them. The administrator and
 * mailing-list helpers work on that same open connection.
 */
#include "server/maintenance/common.h"

#include <charconv>

#include "db/access.h"
#include "platform/crypto/crypto.h"
#include "platform/text/dates.h"
#include "platform/text/strings.h"

namespace maint {

void GetDate(std::string& ymd, std::string& hms) { text::LocalNow(ymd, hms); }

std::string EqNc(std::string_view column) {
  // The id and code columns compare without regard to case by their type (COLLATE NOCASE,
  // citext), so a plain comparison ignores case and, unlike UPPER(col), can use the column's
  // index: the change requests look rows up under their table lock.
  return std::string(column) + " = ?";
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

// Tries each start position and compares a slice as long as the needle through SameNc. An empty
// needle is found in any text, even an empty one.
bool ContainsNc(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (SameNc(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// The output is assigned only on success, so a caller's value survives a refused text.
bool ToNumber(std::string_view s, long& value) {
  std::string t = text::TrimSpaces(s);
  if (t.empty()) {
    value = 0;
    return true;
  }
  long v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole trimmed text must be used up: "041" gives 41, while "12a" stops at the "a" and is
  // refused, as is a number too large for long.
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  value = v;
  return true;
}

// Pads first and cuts from the right: 7 at width 3 becomes "0007", then "007". Higher digits are
// dropped silently (1000 gives "000"), so callers must check the range first.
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
  // A failed read and an empty setting look the same to the caller: the value is cleared and the
  // error text dropped.
  if (host.Setting(key, v, err) != 0) v.clear();
  value = v;
  return !value.empty();
}

int CheckAdminSession(Host& host, std::string& errText) {
  std::string user;
  // Only the presence of the user is tested here; errText stays untouched when it is missing.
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
  // CheckAdminSession has just read this same key, so the result is not tested again.
  host.SessionGet("PUB_USR_ID", actor);
  return true;
}

bool SessionHoldsInChange(Host& host, odbc::Connection& conn) {
  std::string errText;
  const int held = host.ChkSessionIn(conn, errText);
  if (held == 0) return true;
  // A positive result means the session no longer holds, a negative one that the check itself
  // failed; only the latter carries the error text.
  FailChange(host, conn, held > 0 ? "ERROR:SESSIONCHECK" : "ERROR:DBSELECT" + errText);
  return false;
}

bool OpenLockedChange(Host& host, const std::string& dsn, const std::string& table,
                      odbc::Connection& conn) {
  std::string errText;
  if (host.DbOpen(dsn, conn, errText) != 0) {
    host.Write(OpenFailureCode(errText) + errText);
    return false;
  }
  if (!BeginTrans(conn, errText)) {
    // The close gets its own error string so that errText still holds why the transaction did not
    // start.
    std::string e;
    DbClose(conn, e);
    host.Write("ERROR:BEGINTRANSACTION" + errText);
    return false;
  }
  if (!LockTable(conn, table, errText)) {
    FailChange(host, conn, "ERROR:SQLEXEC" + errText);
    return false;
  }
  return SessionHoldsInChange(host, conn);
}

// The reply goes out after the rollback and close, so the locks are released before the client
// hears of the failure. A rollback error is not reported.
void FailChange(Host& host, odbc::Connection& conn, const std::string& reply) {
  std::string e;
  RollbackTrans(conn, e);
  bool closed = DbClose(conn, e);
  host.Write(reply);
  if (!closed) host.Write("ERROR:DBCLOSE");
}

// Expects the commit to have been made already: an error reply from here does not mean that the
// change was undone.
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

// The result holds only while the caller keeps the table locked; otherwise two requests could read
// the same maximum. With a highest position of "041", n is 41 and the new position "042".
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
  // MAX yields one row even for a list without entries; a blank value there reads as 0, which
  // makes the first position "001".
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

bool LockForAdministrators(Host& host, odbc::Connection& conn, std::string& errText) {
  // The second lock is not tried when the first fails. One fixed order keeps two changes from each
  // holding the table the other waits for.
  return LockTable(conn, host.USR_MST, errText) && LockTable(conn, host.SEC_MEM, errText);
}

bool FirstDayWithoutAdmin(Host& host, odbc::Connection& conn, const std::string& today,
                          std::string& day, std::string& errText) {
  if (orgdb::FirstDayWithoutAdministrator(conn, host.DBWork, today, day, errText)) return true;
  errText = "FirstDayWithoutAdmin" + std::string(kCrLf) + errText;
  return false;
}

// Must run before the commit, and only fills the reply: rolling back is left to the caller.
bool AdminDayKept(Host& host, odbc::Connection& conn, const std::string& today,
                  const std::string& before, std::string& reply) {
  std::string after, errText;
  if (!FirstDayWithoutAdmin(host, conn, today, after, errText)) {
    reply = "ERROR:DBSELECT" + errText;
    return false;
  }
  // Days as "YYYYMMDD" text sort in calendar order. With "20250630" before, "20250401" after is
  // refused, while the same or a later day passes.
  if (after < before) {
    reply = kLastAdminReply;
    return false;
  }
  return true;
}

bool HashPassword(const std::string& password, std::string& hash) {
  return crypto::HashPassword(password, hash);
}

bool IsPlainFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  // Refuses two dots anywhere, so "a..b" fails while "a.b" passes.
  if (name.find("..") != std::string_view::npos) return false;
  return true;
}

bool RecordMailLists(Host& host, odbc::Connection& conn, const std::vector<std::string>& sections,
                     const std::string& userId, MailSteps& steps) {
  std::string server;
  LoadSetting(host, "ML_SERVER", server);
  // Without a mail-list server no address can be formed, so there is nothing to write down and the
  // change may go on.
  if (server.empty()) return true;
  for (const auto& code : sections) {
    std::vector<std::vector<std::string>> rows;
    std::string err;
    if (!QueryRows(conn,
                   "SELECT IMAIL_LIST FROM " + host.SEC_MST + " WHERE UPPER(SEC_CD) = UPPER(?)",
                   {code}, rows, err)) {
      return false;
    }
    // A code without a section row, or a section with a blank list name, has no list to leave.
    if (rows.empty() || text::TrimSpaces(rows[0][0]).empty()) continue;
    if (!steps.RecordListAddress(rows[0][0], text::TrimSpaces(userId) + "@" + server)) return false;
  }
  return true;
}

void LeaveMailLists(Host& host, odbc::Connection& conn, const std::vector<std::string>& sections,
                    const std::string& userId) {
  // Results are not looked at, so a list that fails does not keep the user on the remaining ones.
  for (const auto& code : sections) host.DelMailList(conn, code, userId);
}

}  // namespace maint
