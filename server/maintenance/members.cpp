// Memberships (207 add, 208 change, 209 remove) and the membership time-stamp check.
#include "server/maintenance/checks.h"
#include "server/maintenance/internal.h"

namespace maint {

namespace {

bool Count(odbc::Connection& conn, const std::string& sql, const odbc::Params& params, long& n,
           std::string& err) {
  std::vector<std::vector<std::string>> rows;
  if (!QueryRows(conn, sql, params, rows, err)) return false;
  n = 0;
  if (!rows.empty() && !rows[0].empty()) ToNumber(rows[0][0], n);
  return true;
}

// Sets `refusal` when the section or the user of a new membership does not exist. False when
// the lookup failed.
bool MembershipPartsExist(Host& host, odbc::Connection& conn, const std::string& strGroup,
                          const std::string& strUser, std::string& refusal, std::string& err) {
  long sections = 0, users = 0;
  std::string sectionSql =
      "SELECT COUNT(*) AS CNT FROM " + host.SEC_MST + " WHERE " + EqNc("SEC_CD");
  odbc::Params sectionParams = {strGroup};
  if (host.Staging()) {
    sectionSql += " AND (UPD_KBN IS NULL OR UPD_KBN <> ?)";
    sectionParams.emplace_back("1");
  }
  if (!Count(conn, sectionSql, sectionParams, sections, err) ||
      !Count(conn, "SELECT COUNT(*) AS CNT FROM " + host.USR_MST + " WHERE " + EqNc("USER_ID"),
             {strUser}, users, err)) {
    return false;
  }
  if (sections == 0) {
    refusal = Refusal("Group_cd", "no such section");
  } else if (users == 0) {
    refusal = Refusal("User_cd", "no such user");
  }
  return true;
}

}  // namespace

int funNextSortidx(Host& host, odbc::Connection& conn, const std::string& strGroup,
                   std::string& iNSort_idx, std::string& sErrMsg) {
  return NextListPosition(conn, host.SEC_MEM, "USER_SEQ", "SEC_CD", strGroup, "funNextSortidx",
                          iNSort_idx, sErrMsg);
}

int funInsCirMember(Host& host, odbc::Connection& conn, const std::vector<std::string>& d,
                    std::string& sErrMsg) {
  std::string err;
  long members = 0, primaries = 0;
  if (!Count(conn,
             "SELECT COUNT(SEC_CD) AS CNT FROM " + host.SEC_MEM + " WHERE " + EqNc("SEC_CD") +
                 " AND " + EqNc("USER_ID"),
             {d[0], d[1]}, members, err) ||
      !Count(conn,
             "SELECT COUNT(SEC_CD) AS CNT FROM " + host.SEC_MEM + " WHERE " + EqNc("USER_ID") +
                 " AND SEC_KBN = '1' AND ST_YMD <= ? AND ED_YMD >= ?",
             {d[1], d[5], d[4]}, primaries, err)) {
    sErrMsg = std::string("funInsCirMember") + kCrLf + err;
    return -1;
  }
  if (primaries > 0 && d[2] == "1") return 0;
  bool ok;
  if (members > 0) {
    ok = Exec(conn,
              "UPDATE " + host.SEC_MEM + " SET SEC_KBN = ? WHERE " + EqNc("SEC_CD") + " AND " +
                  EqNc("USER_ID"),
              {d[2], d[0], d[1]}, err);
  } else {
    ok = Exec(conn,
              "INSERT INTO " + host.SEC_MEM +
                  " (SEC_CD, USER_ID, SEC_KBN, USER_SEQ, ST_YMD, ED_YMD, UPD_KBN, UPD_YMD,"
                  " UPD_HMS, UPD_USR) VALUES (?, ?, ?, ?, ?, ?, '3', ?, ?, ?)",
              {d[0], d[1], d[2], d[3], d[4], d[5], d[7], d[8], d[9]}, err);
  }
  if (!ok) {
    sErrMsg = std::string("funInsCirMember") + kCrLf + err;
    return -1;
  }
  return 0;
}

int funUpdAdmMember(Host& host, odbc::Connection& conn, const std::vector<std::string>& d,
                    std::string& sPrFlg, std::string& sErrMsg) {
  std::string err;
  long primaries = 0;
  if (!Count(conn,
             "SELECT COUNT(SEC_CD) AS CNT FROM " + host.SEC_MEM + " WHERE " + EqNc("USER_ID") +
                 " AND SEC_KBN = '1' AND ST_YMD <= ? AND ED_YMD >= ? AND NOT (" +
                 EqNc("SEC_CD") + ")",
             {d[1], d[4], d[3], d[0]}, primaries, err)) {
    sErrMsg = std::string("funUpdAdmMember") + kCrLf + err;
    return -1;
  }
  sPrFlg = "0";
  if (primaries > 0 && d[2] == "1") {
    sPrFlg = "1";
    return 0;
  }
  long long rows = 0;
  if (!Exec(conn,
            "UPDATE " + host.SEC_MEM +
                " SET SEC_KBN = ?, ST_YMD = ?, ED_YMD = ?, POST_CD = ?, UPD_KBN = '2',"
                " UPD_YMD = ?, UPD_HMS = ?, UPD_USR = ? WHERE " +
                EqNc("SEC_CD") + " AND " + EqNc("USER_ID"),
            {d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[0], d[1]}, err, &rows)) {
    sErrMsg = std::string("funUpdAdmMember") + kCrLf + err;
    return -1;
  }
  if (rows == 0) {
    sErrMsg = std::string("funUpdAdmMember") + kCrLf + kNoRowMessage;
    return -1;
  }
  return 0;
}

int funDelCirMember(Host& host, odbc::Connection& conn, const std::vector<std::string>& d,
                    std::string& sErrMsg) {
  std::string err;
  long long rows = 0;
  if (!Exec(conn,
            "DELETE FROM " + host.SEC_MEM + " WHERE " + EqNc("SEC_CD") + " AND " +
                EqNc("USER_ID"),
            {d[0], d[1]}, err, &rows)) {
    sErrMsg = std::string("funDelCirMember") + kCrLf + err;
    return -1;
  }
  if (rows == 0) {
    sErrMsg = std::string("funDelCirMember") + kCrLf + kNoRowMessage;
    return -1;
  }
  return 0;
}

void RegistMember(Host& host, const std::string& sUpdKbn, const std::string& strGroup,
                  const std::string& strUser, const std::string& strPkbn,
                  const std::string& strPost, const std::string& strStymd,
                  const std::string& strEdymd) {
  std::string dsn, ymd, hms, actor;
  if (!StartChange(host, dsn, ymd, hms, actor)) return;
  std::string sErrMsg;

  std::vector<std::string> d(10);
  if (sUpdKbn == "3") {
    d = {strGroup, strUser, "0", "", ymd, "99999999", "", ymd, hms, actor};
  } else if (sUpdKbn == "2") {
    d = {strGroup, strUser, strPkbn, strStymd, strEdymd.empty() ? "99999999" : strEdymd,
         strPost, ymd, hms, actor, ""};
  } else if (sUpdKbn == "1") {
    d[0] = strGroup;
    d[1] = strUser;
  } else {
    host.Write("ERROR:ILLEGALUPDATEFLAG");
    return;
  }

  odbc::Connection conn;
  if (host.DbOpen(dsn, conn, sErrMsg) != 0) {
    host.Write(OpenFailureCode(sErrMsg) + sErrMsg);
    return;
  }
  auto fail = [&](const std::string& reply) {
    std::string e;
    RollbackTrans(conn, e);
    bool closed = DbClose(conn, e);
    if (!closed) host.Write("ERROR:DBCLOSE");
    host.Write(reply);
  };
  if (!BeginTrans(conn, sErrMsg)) {
    std::string e;
    bool closed = DbClose(conn, e);
    if (!closed) host.Write("ERROR:DBCLOSE");
    host.Write("ERROR:BEGINTRANSACTION" + sErrMsg);
    return;
  }
  // Every kind works under the membership table's write lock: the primary-section count and the
  // next position must see the memberships that a concurrent request is about to commit, or
  // both requests could make the same user primary in two sections, or hand out one position
  // twice. A membership of "ADMN" may change who is an administrator: the user table is locked
  // too (first, as every change that runs that rule does), since a concurrent change of a
  // password counts as well.
  // A live change takes the locks of the mail steps too (the user table first, the section
  // table last) and first settles what an earlier change cut off left on the mail server.
  const bool adminSection = SameNc(strGroup, "ADMN");
  const bool live = !host.Staging();
  if (!(live           ? LockForMailSteps(host, conn, sErrMsg)
        : adminSection ? LockForAdministrators(host, conn, sErrMsg)
                       : LockTable(conn, host.SEC_MEM, sErrMsg))) {
    fail("ERROR:TIMESTAMP" + sErrMsg);
    return;
  }
  if (!SessionHoldsInChange(host, conn)) return;
  MailSteps steps(host);
  if (live && !steps.Settle(conn)) {
    fail("ERROR:TIMESTAMP" + std::string(kMailStepsUnreadable));
    return;
  }
  std::string flg;
  if (host.AdmUsrTimeStamp(ymd, hms, flg, sErrMsg) != 0 || flg != "0") {
    fail("ERROR:TIMESTAMP" + sErrMsg);
    return;
  }
  if (sUpdKbn == "3") {
    // A new membership links a section and a user that exist in the tables the request works
    // on (a section marked deleted in the staging copy is gone).
    std::string refusal;
    if (!MembershipPartsExist(host, conn, strGroup, strUser, refusal, sErrMsg)) {
      fail("ERROR:DBSELECT" + sErrMsg);
      return;
    }
    if (!refusal.empty()) {
      fail(refusal);
      return;
    }
  }
  // A change of a membership of "ADMN" may bring nearer the first day without an
  // administrator: read before it, checked after it, under both locks.
  std::string noAdminBefore;
  if (adminSection && !FirstDayWithoutAdmin(host, conn, ymd, noAdminBefore, sErrMsg)) {
    fail("ERROR:DBSELECT" + sErrMsg);
    return;
  }
  std::string memberErr;
  if (sUpdKbn == "1") {
    if (funDelCirMember(host, conn, d, memberErr) != 0) {
      fail("ERROR:RECDELETE" + std::string("funDelCirMember") + kCrLf + memberErr);
      return;
    }
  } else if (sUpdKbn == "2") {
    std::string prFlg = strPkbn;
    if (funUpdAdmMember(host, conn, d, prFlg, memberErr) != 0) {
      fail("ERROR:RECUPDATE" + std::string("funUpdAdmMember") + kCrLf + memberErr);
      return;
    }
    if (prFlg == "1") {
      std::string e;
      RollbackTrans(conn, e);
      host.Write("ERROR:ALREADYPRIMARY" + sErrMsg);
      if (!DbClose(conn, e)) host.Write("ERROR:DBCLOSE");
      return;
    }
  } else {
    std::string idx;
    if (funNextSortidx(host, conn, strGroup, idx, memberErr) != 0) {
      fail("ERROR:RECINSERT" + std::string("funNextSortidx") + kCrLf + memberErr);
      return;
    }
    d[3] = idx;
    if (funInsCirMember(host, conn, d, memberErr) != 0) {
      fail("ERROR:RECINSERT" + std::string("funInsCirMember") + kCrLf + memberErr);
      return;
    }
  }
  std::string reply;
  if (adminSection && !AdminDayKept(host, conn, ymd, noAdminBefore, reply)) {
    fail(reply);
    return;
  }
  // The user leaves the section's mailing list with the membership, before the commit (see
  // LeaveMailLists); a failed commit puts back what the database then holds.
  if (sUpdKbn == "1" && live) {
    if (!RecordMailLists(host, conn, {strGroup}, strUser, steps)) {
      fail("ERROR:RECDELETE" + std::string("funDelMailList"));
      return;
    }
    LeaveMailLists(host, conn, {strGroup}, strUser);
  }
  if (!CommitTrans(conn, sErrMsg)) {
    // The code first: the settling's own transaction forgets whether the outcome is unknown.
    const std::string failure = std::string(CommitFailureCode(conn)) + sErrMsg;
    steps.SettleAfterRollback(conn);
    fail(failure);
    return;
  }
  steps.Forget();
  FinishChange(host, conn, false);
}

}  // namespace maint
