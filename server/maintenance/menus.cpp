// 213: per-user menu flags, and the request table of the change requests.
#include "server/maintenance/checks.h"

#include "platform/text/strings.h"
#include "server/maintenance/internal.h"

namespace maint {

// The list is split once, on the first call, and the same vector is handed out by reference
// afterwards. ChangeUserMenu turns each code into a column name, so a code added here needs a
// matching MENU column in the table.
const std::vector<std::string>& MenuCodes() {
  static const std::vector<std::string> codes =
      text::Split("01,02,03,04,05,06,07,21,22,23,24,25,26,27,50,51,70,71,72,73,74,75,76,77,78,79", ",");
  return codes;
}

// Builds one UPDATE that rewrites the whole menu row, then runs it under the table's lock. A
// failure found here writes an error code and returns -1; success writes nothing.
int ChangeUserMenu(Host& host, const std::string& sUpdKbn, const std::string& strUser_cd,
                   const std::string& strUser_Menu) {
  std::string dsn;
  if (!LoadSetting(host, "LOCAL_DB_DSN", dsn)) {
    host.Write("ERROR:READINFOFILE_SV_FOLDER");
    return -1;
  }
  std::string sErrMsg;
  if (CheckAdminSession(host, sErrMsg) != 0) {
    host.Write("ERROR:SESSIONCHECK");
    return -1;
  }
  std::string ymd, hms, actor;
  GetDate(ymd, hms);
  host.SessionGet("PUB_USR_ID", actor);
  std::string sql = "UPDATE " + host.USR_MNU + " SET ";
  odbc::Params params;
  // Column names come from the fixed code list and the request's values are bound. Each pass adds
  // one placeholder and one value, which keeps the two in step.
  for (const auto& code : MenuCodes()) {
    sql += "MENU" + code + " = ?, ";
    // A code counts only between slashes: "/01/21/" stores "01" in MENU01, "21" in MENU21 and "ZZ"
    // in the other columns. An empty list therefore sets every column to "ZZ".
    params.emplace_back(ContainsNc(strUser_Menu, "/" + code + "/") ? code : std::string("ZZ"));
  }
  sql += "UPD_KBN = ?, UPD_YMD = ?, UPD_HMS = ?, UPD_USR = ? WHERE " + EqNc("USER_ID");
  // These values follow the placeholders' order, with the user code last for the WHERE clause.
  params.insert(params.end(), {sUpdKbn, ymd, hms, actor, strUser_cd});

  odbc::Connection conn;
  if (host.DbOpen(dsn, conn, sErrMsg) != 0) {
    host.Write(OpenFailureCode(sErrMsg));
    return -1;
  }
  if (!BeginTrans(conn, sErrMsg)) {
    host.Write("ERROR:BEGINTRANSACTION");
    std::string e;
    if (!DbClose(conn, e)) host.Write("ERROR:DBCLOSE");
    return -1;
  }
  // The menu table's lock first: the session is asked again under it, and on SQLite a read
  // before the first write would leave a snapshot that a writer committing meanwhile makes stale.
  if (!LockTable(conn, host.USR_MNU, sErrMsg)) {
    FailChange(host, conn, "ERROR:SQLEXEC" + std::string("ChangeUserMenu") + kCrLf + sErrMsg);
    return -1;
  }
  if (!SessionHoldsInChange(host, conn)) return -1;
  long long rows = 0;
  bool ok = Exec(conn, sql, params, sErrMsg, &rows);
  // An UPDATE that matches no row still succeeds in SQL. It is turned into a failure here because
  // an empty reply would tell the caller that the flags were stored.
  if (ok && rows == 0) {
    ok = false;
    sErrMsg = kNoRowMessage;
  }
  if (!ok) {
    std::string e;
    RollbackTrans(conn, e);
    DbClose(conn, e);
    host.Write("ERROR:SQLEXEC" + std::string("ChangeUserMenu") + kCrLf + sErrMsg);
    return -1;
  }
  if (!CommitTrans(conn, sErrMsg)) {
    std::string e;
    RollbackTrans(conn, e);
    host.Write(std::string(CommitFailureCode(conn)) + sErrMsg);
    if (!DbClose(conn, e)) host.Write("ERROR:DBCLOSE");
    return -1;
  }
  // The commit has already succeeded, so this error reply does not mean the flags are unchanged.
  if (!DbClose(conn, sErrMsg)) {
    host.Write("ERROR:DBCLOSE");
    return -1;
  }
  return 0;
}

// True means the number was recognised, even when the request was refused or failed; the outcome
// is in the reply.
bool Dispatch(Host& host, const std::string& reqNo) {
  if (RulesOf(reqNo).empty()) return false;
  // A value the tables or the replies cannot hold is refused before the request opens its
  // connection. A caller who may not change anything still hears only that.
  const std::string refusal =
      CheckParameters(reqNo, [&](std::string_view name) { return host.Param(name); });
  if (!refusal.empty()) {
    std::string err;
    host.Write(CheckAdminSession(host, err) != 0 ? std::string("ERROR:SESSIONCHECK") : refusal);
    return true;
  }
  auto q = [&](const char* name) { return host.Param(name); };
  if (reqNo == "201" || reqNo == "202" || reqNo == "203") {
    std::string kind = reqNo == "201" ? "3" : reqNo == "202" ? "2" : "1";
    RegistGroup(host, kind, q("Group_cd"), q("Group_nm"), q("Disp_NM"), q("BUSHO_CD"),
                q("M_LIST"));
  } else if (reqNo == "204" || reqNo == "205" || reqNo == "206") {
    std::string kind = reqNo == "204" ? "3" : reqNo == "205" ? "2" : "1";
    // A deletion passes an empty mail name whatever the query string carries.
    RegistUser1(host, kind, q("User_cd"), q("User_KJ"), q("User_KN"), q("User_PS"),
                q("Mail_AD"), q("Mail_FL"), q("Ext_TEL"), q("Post_NM"), q("Disp_NM"),
                q("Mail_UFL"), reqNo == "206" ? std::string() : q("Mail_NM"));
  } else if (reqNo == "207") {
    // RegistMember ignores these fillers when adding: it stores "0", today as the start and
    // "99999999" as the end.
    RegistMember(host, "3", q("Group_cd"), q("User_cd"), "0", "", "", "");
  } else if (reqNo == "208") {
    RegistMember(host, "2", q("Group_cd"), q("User_cd"), q("Primary"), q("Post_cd"),
                 q("ST_Ymd"), q("ED_Ymd"));
  } else if (reqNo == "209") {
    RegistMember(host, "1", q("Group_cd"), q("User_cd"), "0", "", "", "");
  } else if (reqNo == "210") {
    ChangeGroupDisp(host, q("Group_cd1"), q("Group_cd2"), q("Group_cd3"));
  } else if (reqNo == "211") {
    ChangeUserDisp(host, q("User_cd"), q("User_cd2"), q("Group_cd"));
  } else if (reqNo == "212") {
    ChangeGroupTree(host, q("Group_cd1"), q("Group_cd2"));
  } else if (reqNo == "213") {
    ChangeUserMenu(host, "2", q("User_cd"), q("User_Menu"));
  } else {
    // Reached if a number has rules but no branch above, so the two must be extended together.
    return false;
  }
  return true;
}

}  // namespace maint
