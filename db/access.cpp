#include "db/access.h"

#include <vector>

#include "db/admin.h"
#include "db/statements.h"
#include "db/tables.h"
#include "platform/crypto/crypto.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"

namespace orgdb {

namespace {

// One membership of "ADMN" whose user row can log in.
struct Span {
  std::string from, to;
};

// The memberships of "ADMN" still valid on `day` or later (ED_YMD >= day) whose user row can
// log in, in the tables with the suffix; only `userId`'s when it is not empty. Runs for every
// change request's session check: a prepared statement on the kept connection.
[[nodiscard]] bool AdministratorSpans(odbc::Connection& conn, const std::string& tableSuffix,
                                      const std::string& userId, const std::string& day,
                                      std::vector<Span>& spans, std::string& errText) {
  if (!tableSuffix.empty() && tableSuffix != kWorkSuffix) {
    errText = "AdministratorSpans: no such tables: " + tableSuffix;
    return false;
  }
  // The ids compare without regard to case by their columns' type, so the join and the
  // lookup find the user of a membership however either is spelt.
  std::string sql = "SELECT M.ST_YMD, M.ED_YMD, U.USER_ID, U.PASSWORD FROM T_SECMEMBER" +
                    tableSuffix + " M, T_USER" + tableSuffix +
                    " U WHERE M.SEC_CD = ? AND U.USER_ID = M.USER_ID AND M.ED_YMD >= ?";
  odbc::Params params = {kAdminSection, day};
  if (!userId.empty()) {
    sql += " AND U.USER_ID = ?";
    params.emplace_back(userId);
  }
  odbc::Recordset rs;
  odbc::Error e;
  if (!conn.QueryPrepared(sql, params, rs, e)) {
    errText = StatementError(e, sql);
    return false;
  }
  spans.clear();
  while (!rs.Eof()) {
    if (CanLogIn(LoginRow{rs.Get(2), rs.Get(3)})) spans.push_back({rs.Get(0), rs.Get(1)});
    if (!rs.MoveNext(e)) {
      errText = StatementError(e, sql);
      return false;
    }
  }
  return true;
}

// The first day after a membership's last one. An end that is no real day (only SQL typed by
// hand stores one) is followed by the next text in sort order, which is what the dates'
// comparisons of the session check see.
std::string DayAfter(const std::string& end) {
  std::string next = AddDays(end, 1);
  return next.empty() ? end + std::string(1, '\0') : next;
}

}  // namespace

bool SameUserId(std::string_view a, std::string_view b) { return text::EqualsNoCase(a, b); }

std::string UserIdKey(std::string_view id) { return text::ToUpperAscii(id); }

bool CheckIdComparison(odbc::Connection& conn, std::string& errText) {
  return CompareIds(conn, errText) == IdComparison::Same;
}

IdComparison CompareIds(odbc::Connection& conn, std::string& errText) {
  // Spellings that only the ASCII letters make the same, and spellings that a wider case
  // folding would join (full-width letters, accented and Greek letters).
  static const std::pair<const char*, const char*> kPairs[] = {
      {"taro", "TARO"}, {"Taro", "tARO"}, {"\xEF\xBC\xB4\xEF\xBC\xA1", "\xEF\xBD\x94\xEF\xBD\x81"},
      {"\xC3\xA9", "\xC3\x89"}, {"\xCE\xB1", "\xCE\x91"}};
  const bool pg = DialectOf(conn) == Dialect::Postgres;
  // Both the column type's comparison and UPPER, which SQL elsewhere may fold with.
  const std::string sql =
      pg ? "SELECT CASE WHEN CAST(? AS CITEXT) = CAST(? AS CITEXT) THEN 1 ELSE 0 END, "
           "CASE WHEN UPPER(?) = UPPER(?) THEN 1 ELSE 0 END"
         : "SELECT CASE WHEN ? = ? COLLATE NOCASE THEN 1 ELSE 0 END, "
           "CASE WHEN UPPER(?) = UPPER(?) THEN 1 ELSE 0 END";
  for (const auto& [a, b] : kPairs) {
    odbc::Recordset rs;
    odbc::Error e;
    if (!conn.Query(sql, {a, b, a, b}, rs, e)) {
      errText = StatementError(e, sql);
      return IdComparison::Unknown;
    }
    const std::string want = SameUserId(a, b) ? "1" : "0";
    if (rs.Eof() || rs.Get(0) != want || rs.Get(1) != want) {
      errText = std::string("the database compares the user ids \"") + a + "\" and \"" + b +
                "\" as " + (want == "1" ? "two users" : "one user") +
                (pg ? ": its character classes (LC_CTYPE, or the ICU locale of its default "
                      "collation) fold more than the ASCII letters. Make a database with "
                      "LC_CTYPE C (createdb -E UTF8 --locale=C.UTF-8 --lc-ctype=C "
                      "--locale-provider=libc -T template0 -O <owner> <new name>), carry the data "
                      "over (pg_dump <old name> | psql <new name>), and name the new one in the "
                      "data source; for the database of ./run.sh, scripts/use-postgresql.sh run again "
                      "with the same arguments does all three and keeps the old one as "
                      "orgshift_old"
                    : "");
      return IdComparison::Differs;
    }
  }
  return IdComparison::Same;
}

bool FindLoginRow(odbc::Connection& conn, const std::string& userIdIn, LoginRow& row,
                  bool& found, std::string& errText) {
  // The id column's own comparison is SameUserId's.
  const std::string sql = "SELECT USER_ID, PASSWORD FROM T_USER WHERE USER_ID = ?";
  odbc::Recordset rs;
  odbc::Error e;
  if (!conn.QueryReadOnly(sql, {userIdIn}, rs, e)) {
    errText = StatementError(e, sql);
    return false;
  }
  found = false;
  row = LoginRow{};
  while (!rs.Eof()) {
    std::string id = rs.Get(0);
    if (!found || id == userIdIn) {
      row.passwordHash = rs.Get(1);
      row.userId = std::move(id);
    }
    found = true;
    if (!rs.MoveNext(e)) {
      errText = StatementError(e, sql);
      return false;
    }
  }
  return true;
}

bool CanLogIn(const LoginRow& row) {
  const std::string& id = row.userId;
  if (id.empty() || text::Utf8Chars(id) > kMaxUserIdChars ||
      id.find('\0') != std::string::npos) {
    return false;
  }
  // The login reads what a client sends as CP932: an id that does not come back the same from
  // there cannot be typed.
  if (text::Cp932ToUtf8(text::Utf8ToCp932(id)) != id) return false;
  return crypto::IsPasswordHash(row.passwordHash);
}

std::string PasswordStamp(const std::string& passwordHash) {
  return passwordHash.empty() ? std::string() : crypto::Digest(passwordHash);
}

bool LoginAccepts(odbc::Connection& conn, const std::string& userIdIn,
                  const std::string& password, std::string& userId, bool& accepted,
                  std::string& errText) {
  accepted = false;
  LoginRow row;
  bool found = false;
  if (!FindLoginRow(conn, userIdIn, row, found, errText)) return false;
  if (found && CanLogIn(row) && crypto::VerifyPassword(row.passwordHash, password)) {
    accepted = true;
    userId = row.userId;
  }
  return true;
}

bool IsAdministratorOn(odbc::Connection& conn, const std::string& userId,
                       const std::string& day, bool& admin, std::string& errText) {
  admin = false;
  if (userId.empty()) return true;
  std::vector<Span> spans;
  if (!AdministratorSpans(conn, "", userId, day, spans, errText)) return false;
  for (const Span& s : spans) {
    if (s.from <= day) admin = true;
  }
  return true;
}

bool FirstDayWithoutAdministrator(odbc::Connection& conn, const std::string& tableSuffix,
                                  const std::string& today, std::string& day,
                                  std::string& errText) {
  std::vector<Span> spans;
  if (!AdministratorSpans(conn, tableSuffix, "", today, spans, errText)) return false;
  // From today on, jump to the day after the latest end among the memberships valid on the
  // day reached, until no membership is valid on it or one reaches the open end.
  std::string reached = today;
  while (true) {
    std::string last;
    for (const Span& s : spans) {
      if (s.from <= reached && reached <= s.to && s.to > last) last = s.to;
    }
    if (last.empty()) break;
    if (last >= kOpenEnd) {
      reached = kOpenEnd;
      break;
    }
    reached = DayAfter(last);
  }
  day = reached;
  return true;
}

}  // namespace orgdb
