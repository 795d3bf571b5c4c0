// Sections: 201 add, 202 change, 203 delete, with the row members they use.
#include <algorithm>
#include <cstring>

#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "server/maintenance/checks.h"
#include "server/maintenance/internal.h"

namespace maint {

namespace {

// Staging rows marked deleted stay in the table; most readers pass over them.
std::string NotDeleted(Host& host, const char* alias = nullptr) {
  if (!host.Staging()) return "";
  std::string col = alias ? std::string(alias) + ".UPD_KBN" : "UPD_KBN";
  return " AND (" + col + " IS NULL OR " + col + " <> '1')";
}

}  // namespace

std::string PathName(const std::string& name) {
  if (name.find("/ ") == std::string::npos) return name;
  std::string out;
  for (char c : name) {
    if (c != ' ') out += c;
  }
  return out;
}

std::string NamePathTail(const std::string& treeNm, size_t k) {
  std::vector<std::string> pieces = text::Split(treeNm, "/ ");
  std::vector<std::string> tail;
  for (size_t i = k; i < pieces.size(); ++i) tail.push_back(text::TrimSpaces(pieces[i]));
  return Join(tail, " / ");
}

size_t PartsAbove(const std::string& secTree, const std::string& code) {
  size_t pos = text::ToUpperAscii(secTree).find(text::ToUpperAscii(code));
  if (pos == std::string::npos || pos < 1) return 0;
  std::string prefix = secTree.substr(0, pos - 1);  // the path above, without the "/"
  if (prefix.empty()) return 0;
  return text::Split(prefix, "/").size();
}

int funGetRespidx(Host& host, odbc::Connection& conn, std::string& sNAdm_cd,
                  std::string& sErrMsg) {
  std::vector<std::vector<std::string>> rows;
  std::string err;
  if (!QueryRows(conn,
                 "SELECT SEC_CD FROM " + host.SEC_MST +
                     " WHERE UPPER(SEC_CD) <> 'ADMN' AND UPPER(SEC_CD) <> 'VIPS'",
                 {}, rows, err)) {
    sErrMsg = std::string("funGetRespidx") + kCrLf + err;
    return -1;
  }
  auto number = [](const std::string& code) -> long {
    if (code.size() != 4 || code.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stol(code);
  };
  long highest = 0;
  for (const auto& r : rows) highest = std::max(highest, number(r[0]));
  // The highest code each section table ever held, kept beside them: a deleted section's code
  // is never given again, so a chart still showing the deleted section cannot act on a new
  // one. The live and the staging tables number as one: a code the staging table gave is never
  // given to another section on the live table, and back, so the copy of the live tables into
  // the staging ones never puts another section under a code a staging chart shows. The caller
  // holds its section table's lock; the record's own lock makes a live and a staging
  // registration take turns (SQLite writers already do), so the counter moves with the row it
  // numbers, or not at all.
  if (conn.IsPostgres() && !Exec(conn, "LOCK TABLE T_SECCD_LAST IN EXCLUSIVE MODE", {}, err)) {
    sErrMsg = std::string("funGetRespidx") + kCrLf + err;
    return -1;
  }
  std::vector<std::vector<std::string>> given;
  if (!QueryRows(conn, "SELECT SEC_MST, LAST_CD FROM T_SECCD_LAST", {}, given, err)) {
    sErrMsg = std::string("funGetRespidx") + kCrLf + err;
    return -1;
  }
  bool ownRow = false;
  for (const auto& r : given) {
    highest = std::max(highest, number(r[1]));
    if (SameNc(r[0], host.SEC_MST)) ownRow = true;
  }
  // "9999" marks the top of the tree and codes have four digits: numbering stops before it
  // instead of wrapping round onto codes that exist.
  if (highest + 1 >= 9999) {
    sErrMsg = std::string("funGetRespidx") + kCrLf + "グループコードの上限に達しています。";
    return -1;
  }
  const std::string next = Digits(highest + 1, 4);
  const bool stored =
      !ownRow
          ? Exec(conn, "INSERT INTO T_SECCD_LAST (SEC_MST, LAST_CD) VALUES (?, ?)",
                 {host.SEC_MST, next}, err)
          : Exec(conn, "UPDATE T_SECCD_LAST SET LAST_CD = ? WHERE " + EqNc("SEC_MST"),
                 {next, host.SEC_MST}, err);
  if (!stored) {
    sErrMsg = std::string("funGetRespidx") + kCrLf + err;
    return -1;
  }
  sNAdm_cd = next;
  return 0;
}

int Group_funNextSortidx(Host& host, odbc::Connection& conn, const std::string& strGroup,
                         std::string& iNSort_idx, std::string& sErrMsg) {
  return NextListPosition(conn, host.SEC_MST, "SEC_SEQ", "JOI_SEC", strGroup,
                          "Group_funNextSortidx", iNSort_idx, sErrMsg);
}

// A section marked deleted in the staging copy is found no more than a deleted live one: nothing
// is added or moved under it, and it is not moved or changed (which would bring it back).
int funGetUpperTree1(Host& host, odbc::Connection& conn, const std::string& sGroup_cd,
                     std::string& sTree_cd, std::string& sTree_nm, bool& found,
                     std::string& sErrMsg) {
  found = false;
  std::vector<std::vector<std::string>> rows;
  std::string err;
  if (!QueryRows(conn,
                 "SELECT SEC_TREE, TREE_NM FROM " + host.SEC_MST + " WHERE " + EqNc("SEC_CD") +
                     NotDeleted(host),
                 {sGroup_cd}, rows, err)) {
    sErrMsg = std::string("funGetUpperTree1") + kCrLf + err;
    return -1;
  }
  if (!rows.empty() && !rows[0][0].empty()) {
    sTree_cd = rows[0][0];
    sTree_nm = rows[0][1];
    found = true;
  }
  return 0;
}

int Com043_funUpdAdmRecord(Host& host, odbc::Connection& conn, const std::string& sSec_tree,
                           std::vector<std::vector<std::string>>& SecList,
                           std::string& sErrMsg) {
  std::string err;
  // The section itself and every section whose path continues below it.
  if (!QueryRows(conn,
                 "SELECT SEC_CD, SEC_TREE, SEC_NM, TREE_NM FROM " + host.SEC_MST +
                     " WHERE (SEC_TREE = ? OR SUBSTR(SEC_TREE, 1, LENGTH(?)) = ?)" +
                     NotDeleted(host),
                 {sSec_tree, sSec_tree + "/", sSec_tree + "/"}, SecList, err)) {
    sErrMsg = std::string("Com043_funUpdAdmRecord") + kCrLf + err;
    return -1;
  }
  return 0;
}

int funInsGroup(Host& host, odbc::Connection& conn, const std::string& jinji,
                const std::vector<std::string>& d, std::string& sErrMsg) {
  std::string sql = "INSERT INTO " + host.SEC_MST +
                    " (SEC_CD, SEC_NM, DSP_NM, JOI_SEC, SEC_SEQ, SEC_TREE, TREE_NM, IMAIL_LIST,"
                    " UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR";
  odbc::Params p = {d[0], d[1], d[2], d[3], d[4], d[5], d[12], d[6], d[7], d[8], d[9], d[10]};
  if (jinji != "2") {
    sql += ", BUSHO_CD) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    p.emplace_back(d[11]);
  } else {
    sql += ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  }
  std::string err;
  if (!Exec(conn, sql, p, err)) {
    sErrMsg = std::string("funInsGroup") + kCrLf + err;
    return -1;
  }
  return 0;
}

int funUpdGroup(Host& host, odbc::Connection& conn, const std::string& jinji,
                const std::vector<std::string>& d, std::string& sErrMsg) {
  std::string sql = "UPDATE " + host.SEC_MST + " SET SEC_NM = ?, DSP_NM = ?";
  odbc::Params p = {d[1], d[2]};
  if (!d[12].empty()) {
    sql += ", TREE_NM = ?";
    p.emplace_back(d[12]);
  }
  sql += ", IMAIL_LIST = ?, UPD_KBN = ?, UPD_YMD = ?, UPD_HMS = ?, UPD_USR = ?";
  p.insert(p.end(), {d[6], d[7], d[8], d[9], d[10]});
  if (jinji != "2") {
    sql += ", BUSHO_CD = ?";
    p.emplace_back(d[11]);
  }
  sql += " WHERE " + EqNc("SEC_CD") + NotDeleted(host);
  p.emplace_back(d[0]);
  std::string err;
  long long rows = 0;
  if (!Exec(conn, sql, p, err, &rows)) {
    sErrMsg = std::string("funUpdGroup") + kCrLf + err;
    return -1;
  }
  if (rows == 0) {
    sErrMsg = std::string("funUpdGroup") + kCrLf + kNoRowMessage;
    return -1;
  }
  return 0;
}

int funDelGroup(Host& host, odbc::Connection& conn, const std::string& code,
                std::string& sDel_Flg, std::string& sErrMsg) {
  std::vector<std::vector<std::string>> rows;
  std::string err;
  if (!QueryRows(conn,
                 "SELECT COUNT(SEC_CD) AS CNT FROM " + host.SEC_MST + " WHERE " +
                     EqNc("JOI_SEC") + NotDeleted(host),
                 {code}, rows, err)) {
    sErrMsg = std::string("funDelGroup") + kCrLf + err;
    return -1;
  }
  long children = 0;
  if (!rows.empty()) ToNumber(rows[0][0], children);
  sDel_Flg = "0";
  if (children > 0) {
    sDel_Flg = "1";
    return 0;
  }
  const std::string& w = host.DBWork;
  struct Step {
    std::string sql;
    std::string value;
  };
  std::vector<Step> steps;
  if (host.Staging()) {
    steps.push_back({"UPDATE " + host.SEC_MST + " SET UPD_KBN = '1' WHERE " + EqNc("SEC_CD"),
                     code});
  } else {
    steps.push_back({"DELETE FROM " + host.SEC_MST + " WHERE " + EqNc("SEC_CD"), code});
  }
  steps.push_back({"DELETE FROM " + host.SEC_MEM + " WHERE " + EqNc("SEC_CD"), code});
  const std::string byParty = " WHERE " + EqNc("OPEN_ID") + " AND OPEN_KBN = '1'";
  steps.push_back({"DELETE FROM t_bbsopen" + w + byParty, code});
  steps.push_back({"DELETE FROM t_rsvopen" + w + byParty, code});
  steps.push_back({"DELETE FROM t_schopen" + w + byParty, code});
  steps.push_back({"DELETE FROM t_schopen" + w + " WHERE " + EqNc("KEY_CD"), "$" + code});
  steps.push_back({"DELETE FROM t_cabopen" + w + byParty, code});
  steps.push_back({"DELETE FROM t_linkopen" + w + byParty, code});
  steps.push_back({"DELETE FROM t_adbkopen" + w + byParty, code});
  steps.push_back({"DELETE FROM T_TOPICOPEN" + w + byParty, code});
  steps.push_back({"DELETE FROM EVENT_GPINFO" + w + " WHERE " + EqNc("SEC_CD"), code});
  if (!host.Staging()) {
    steps.push_back({"DELETE FROM schedule_info WHERE " + EqNc("syokuin_cd"), "$" + code});
    steps.push_back({"DELETE FROM WF_KENGEN" + byParty, code});
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    long long n = 0;
    if (!Exec(conn, steps[i].sql, {steps[i].value}, err, &n)) {
      sErrMsg = std::string("funDelGroup") + kCrLf + err;
      return -1;
    }
    if (i == 0 && n == 0) {
      sErrMsg = std::string("funDelGroup") + kCrLf + kNoRowMessage;
      return -1;
    }
  }
  return 0;
}

namespace {

int funCheckBUSHO_CD(Host& host, odbc::Connection& conn, const std::string& sAdm_cd,
                     const std::string& sBusho_cd, std::string& sErrMsg) {
  if (sBusho_cd.empty()) return 0;
  if (text::Utf8Chars(sBusho_cd) != 9) {
    sErrMsg = "部署コードの指定に誤りがあります";
    return -1;
  }
  std::vector<std::vector<std::string>> rows;
  std::string err;
  if (!QueryRows(conn,
                 "SELECT SEC_CD FROM " + host.SEC_MST + " WHERE BUSHO_CD = ?" + NotDeleted(host),
                 {sBusho_cd}, rows, err)) {
    sErrMsg = std::string("funCheckBUSHO_CD") + kCrLf + err;
    return -1;
  }
  if (rows.empty()) return 0;
  if (SameNc(rows[0][0], sAdm_cd)) return 0;
  sErrMsg = "入力された部署コードは既に別のグループで使用しています。別の部署コードを設定してください。";
  return -1;
}

// ---- the steps of a section registration ---------------------------------------------------------

// One section change in progress. The section row `d` has the positions funInsGroup and
// funUpdGroup take: 0 code, 1 name, 2 display name, 3 parent code, 4 position, 5 code path,
// 6 list, 7 change kind, 8 date, 9 time, 10 user, 11 department code, 12 name path.
struct GroupChange {
  std::string sUpdKbn;
  std::string strGroup;
  std::string jinji;
  std::string failCode;  // the reply token of a failed store for the kind of change
  std::vector<std::string> d = std::vector<std::string>(13);
  std::string oldName, oldList, newList;
  std::string parentTree;  // addition: the parent's code path
  bool rename = false;     // the name path of the subtree changes
};

// Addition: the parent's code path. Change and deletion: the stored row, its name and list.
bool ReadSection(Host& host, odbc::Connection& conn, GroupChange& g, const std::string& strGroupNM,
                 const std::string& strDspNM, const std::string& strMAIL, const std::string& busho,
                 const std::string& ymd, const std::string& hms, const std::string& actor,
                 std::string& reply) {
  std::string err;
  if (g.sUpdKbn == "3") {
    g.d = {"", strGroupNM, strDspNM, g.strGroup, "", "", strMAIL, "3", ymd, hms, actor, busho, ""};
    std::string parentTreeNm;
    bool found = false;
    if (funGetUpperTree1(host, conn, g.strGroup, g.parentTree, parentTreeNm, found, err) != 0) {
      reply = g.failCode + err;
      return false;
    }
    if (!found) {
      reply = g.failCode + std::string("funGetUpperTree1") + kCrLf + kNoRowMessage;
      return false;
    }
    return true;
  }
  std::vector<std::vector<std::string>> rows;
  if (!QueryRows(conn,
                 "SELECT SEC_CD, UPD_YMD, UPD_HMS, SEC_NM, JOI_SEC, IMAIL_LIST FROM " +
                     host.SEC_MST + " WHERE " + EqNc("SEC_CD") + NotDeleted(host),
                 {g.strGroup}, rows, err)) {
    reply = g.failCode + std::string("Com_funAdmGrpTimeStamp1") + kCrLf + err;
    return false;
  }
  if (rows.empty() || rows[0][0].empty()) {
    reply = g.failCode + std::string("Com_funAdmGrpTimeStamp1") + kCrLf + kNoRowMessage;
    return false;
  }
  g.oldName = rows[0][3];
  g.oldList = rows[0][5];
  // A deletion gives its list up whatever list the request carries.
  g.newList = g.sUpdKbn == "1" ? std::string() : strMAIL;
  if (g.sUpdKbn == "2") {
    g.d = {rows[0][0], strGroupNM, strDspNM, rows[0][4], "", "", strMAIL, "2", ymd, hms, actor,
           busho, ""};
  } else {
    g.d[3] = rows[0][4];
  }
  return true;
}

// A new or changed name: the section's name path below its parent's.
bool ComputeNamePath(Host& host, odbc::Connection& conn, GroupChange& g,
                     const std::string& strGroupNM, std::string& reply) {
  std::string joiTree, joiTreeNm, err;
  bool parentFound = false;
  if (funGetUpperTree1(host, conn, g.d[3], joiTree, joiTreeNm, parentFound, err) != 0) {
    reply = g.failCode + std::string("Com043_funJoiTreeNm") + kCrLf + err;
    return false;
  }
  const std::string name = PathName(strGroupNM);
  if (g.d[0] == "0000") {
    g.d[12] = name;
  } else if (g.d[3] == "0000") {
    g.d[12] = "/ " + name;
    g.rename = true;
  } else {
    g.d[12] = joiTreeNm + " / " + name;
    g.rename = true;
  }
  return true;
}

bool DeleteSection(Host& host, odbc::Connection& conn, const GroupChange& g, std::string& reply) {
  // The two fixed sections stay: without "ADMN" no session passes the administrators' check
  // of the change requests again, and neither takes part in the numbering of sections.
  if (SameNc(g.strGroup, "ADMN")) {
    reply = kLastAdminReply;
    return false;
  }
  if (SameNc(g.strGroup, "VIPS")) {
    reply = g.failCode + std::string("funDelGroup") + kCrLf + "このグループは削除できません。";
    return false;
  }
  std::string delFlg, err;
  if (funDelGroup(host, conn, g.strGroup, delFlg, err) != 0) {
    reply = g.failCode + std::string("funDelGroup") + kCrLf + err;
    return false;
  }
  if (delFlg == "1") {
    reply = g.failCode + std::string("funDelGroup") + kCrLf +
            "下位グループが存在するため削除できません。";
    return false;
  }
  return true;
}

// The name paths of a renamed section's subtree follow its new name.
bool RenameSubtree(Host& host, odbc::Connection& conn, const GroupChange& g, std::string& err) {
  // The section's own code path names its subtree.
  std::string ownTree, ownTreeNm;
  bool ownFound = false;
  std::vector<std::vector<std::string>> list;
  if (funGetUpperTree1(host, conn, g.d[0], ownTree, ownTreeNm, ownFound, err) != 0 ||
      (ownFound && Com043_funUpdAdmRecord(host, conn, ownTree, list, err) != 0)) {
    return false;
  }
  for (const auto& row : list) {
    if (SameNc(row[0], g.d[0])) continue;
    size_t k = PartsAbove(row[1], g.d[0]) + 1;
    std::string treeNm = g.d[12] + " / " + NamePathTail(row[3], k);
    if (!Exec(conn,
              "UPDATE " + host.SEC_MST +
                  " SET TREE_NM = ?, UPD_KBN = ?, UPD_YMD = ?, UPD_HMS = ?, UPD_USR = ?"
                  " WHERE SEC_CD = ?",
              {treeNm, g.d[7], g.d[8], g.d[9], g.d[10], row[0]}, err)) {
      return false;
    }
  }
  return true;
}

bool ChangeSection(Host& host, odbc::Connection& conn, const GroupChange& g, std::string& reply) {
  std::string err;
  if (funUpdGroup(host, conn, g.jinji, g.d, err) != 0) {
    reply = g.failCode + std::string("funUpdGroup") + kCrLf + err;
    return false;
  }
  if (g.rename && !RenameSubtree(host, conn, g, err)) {
    reply = g.failCode + std::string("RegistGroup") + kCrLf + err;
    return false;
  }
  return true;
}

bool AddSection(Host& host, odbc::Connection& conn, GroupChange& g, std::string& reply) {
  std::string err;
  if (funGetRespidx(host, conn, g.d[0], err) != 0) {
    reply = g.failCode + std::string("funGetRespidx") + kCrLf + err;
    return false;
  }
  g.d[5] = g.parentTree + "/" + g.d[0];
  if (Group_funNextSortidx(host, conn, g.strGroup, g.d[4], err) != 0) {
    reply = g.failCode + std::string("Group_funNextSortidx") + kCrLf + err;
    return false;
  }
  if (funInsGroup(host, conn, g.jinji, g.d, err) != 0) {
    reply = g.failCode + std::string("RegistGroup") + kCrLf + err;
    return false;
  }
  return true;
}

// How many sections other than `except` ("" for none) name the mailing list, letter case
// aside as the list names compare everywhere. False when the lookup failed.
bool SectionsNamingList(Host& host, odbc::Connection& conn, const std::string& list,
                        const std::string& except, long& n, std::string& err) {
  std::vector<std::vector<std::string>> rows;
  std::string sql = "SELECT COUNT(*) AS CNT FROM " + host.SEC_MST + " WHERE " + EqNc("IMAIL_LIST");
  odbc::Params p = {text::TrimSpaces(list)};
  if (!except.empty()) {
    sql += " AND NOT (" + EqNc("SEC_CD") + ")";
    p.push_back(except);
  }
  if (!QueryRows(conn, sql + NotDeleted(host), p, rows, err)) return false;
  n = 0;
  if (!rows.empty() && !rows[0].empty()) ToNumber(rows[0][0], n);
  return true;
}

}  // namespace

void RegistGroup(Host& host, const std::string& sUpdKbn, const std::string& strGroup,
                 const std::string& strGroupNM, const std::string& strDspNM,
                 const std::string& strBusho, const std::string& strMAIL) {
  GroupChange g;
  g.sUpdKbn = sUpdKbn;
  g.strGroup = strGroup;
  std::string dsn, mailFolder;
  if (!LoadSetting(host, "JNJI_MODE", g.jinji) || !LoadSetting(host, "LOCAL_DB_DSN", dsn) ||
      !LoadSetting(host, "ML_FOLDER", mailFolder)) {
    host.Write("ERROR:READINFOFILE_SV_FOLDER");
    return;
  }
  std::string sErrMsg;
  if (CheckAdminSession(host, sErrMsg) != 0) {
    host.Write("ERROR:SESSIONCHECK");
    return;
  }
  if (sUpdKbn != "1" && sUpdKbn != "2" && sUpdKbn != "3") {
    host.Write("ERROR:ILLEGALUPDATEFLAG");
    return;
  }
  // A change stores the list it is sent: one that does not send it at all would give the
  // section's list up and empty it, so it is refused (an empty value still means no list).
  if (sUpdKbn == "2" && !host.HasParam("M_LIST")) {
    host.Write(Refusal("M_LIST", "not given (send the section's list, or an empty value for none)"));
    return;
  }
  std::string ymd, hms, actor;
  GetDate(ymd, hms);
  host.SessionGet("PUB_USR_ID", actor);
  const std::string busho = g.jinji != "2" ? strBusho : "";
  g.failCode = sUpdKbn == "3"   ? "ERROR:RECINSERT"
               : sUpdKbn == "2" ? "ERROR:RECUPDATE"
                                : "ERROR:RECDELETE";

  odbc::Connection conn;
  if (host.DbOpen(dsn, conn, sErrMsg) != 0) {
    host.Write(OpenFailureCode(sErrMsg) + sErrMsg);
    return;
  }
  if (!BeginTrans(conn, sErrMsg)) {
    std::string e;
    DbClose(conn, e);
    host.Write("ERROR:BEGINTRANSACTION" + sErrMsg);
    return;
  }
  auto fail = [&](const std::string& reply) {
    std::string e;
    if (!RollbackTrans(conn, e)) {
      DbClose(conn, e);
      host.Write("ERROR:DBROLLBACK");
      return;
    }
    if (!DbClose(conn, e)) {
      host.Write("ERROR:DBCLOSE");
      return;
    }
    host.Write(reply);
  };
  // Every read that decides a code, a position or a path happens under the section table's
  // write lock, so concurrent section changes cannot work from the same old state.
  // A live change takes the locks of the mail steps (the user and membership tables before
  // the section table) and first settles what an earlier change cut off left on the mail
  // server.
  const bool live = !host.Staging();
  if (!(live ? LockForMailSteps(host, conn, sErrMsg) : LockTable(conn, host.SEC_MST, sErrMsg))) {
    fail(g.failCode + std::string("RegistGroup") + kCrLf + sErrMsg);
    return;
  }
  if (!SessionHoldsInChange(host, conn)) return;
  MailSteps steps(host);
  if (live && !steps.Settle(conn)) {
    fail(g.failCode + std::string("RegistGroup") + kCrLf + kMailStepsUnreadable);
    return;
  }
  std::string reply;
  if (!ReadSection(host, conn, g, strGroupNM, strDspNM, strMAIL, busho, ymd, hms, actor, reply)) {
    fail(reply);
    return;
  }
  if (sUpdKbn != "1" && g.jinji != "2") {
    std::string msg;
    if (funCheckBUSHO_CD(host, conn, sUpdKbn == "2" ? strGroup : "", busho, msg) != 0) {
      fail("ERROR:ALREADYBUSHO");
      return;
    }
  }
  if (sUpdKbn != "1" && !SameNc(strGroupNM, g.oldName) &&
      !ComputeNamePath(host, conn, g, strGroupNM, reply)) {
    fail(reply);
    return;
  }
  // A mailing list belongs to one section: the list names offered to a section are the free
  // ones, and a list two sections named would be emptied while one still wants it.
  long holders = 0;
  if (sUpdKbn != "1" && !text::TrimSpaces(strMAIL).empty() &&
      !SameNc(text::TrimSpaces(strMAIL), text::TrimSpaces(g.oldList))) {
    if (!SectionsNamingList(host, conn, strMAIL, sUpdKbn == "2" ? strGroup : "", holders,
                            sErrMsg)) {
      fail(g.failCode + std::string("RegistGroup") + kCrLf + sErrMsg);
      return;
    }
    if (holders > 0) {
      fail(Refusal("M_LIST", "the mailing list belongs to another section"));
      return;
    }
  }
  const bool stored = sUpdKbn == "1"   ? DeleteSection(host, conn, g, reply)
                      : sUpdKbn == "2" ? ChangeSection(host, conn, g, reply)
                                       : AddSection(host, conn, g, reply);
  if (!stored) {
    fail(reply);
    return;
  }
  // A list the section gave up loses its members once no section names it any more. The
  // check and the emptying both run under the section table's lock, before the commit: no
  // other section can take the list up in between. What both member files hold is read under
  // the list's own lock, the one the emptying holds, and written down before the files are
  // emptied (see MailSteps): an address another client adds meanwhile is in what is written
  // down, or lands after the emptying, and a change cut off before its commit, or whose commit
  // fails, has each file's addresses put back by what the database holds then. A staging
  // change is only a plan and leaves the mail server alone.
  if (live && !SameNc(text::TrimSpaces(g.oldList), text::TrimSpaces(g.newList)) &&
      !text::TrimSpaces(g.oldList).empty()) {
    if (!SectionsNamingList(host, conn, g.oldList, "", holders, sErrMsg)) {
      fail(g.failCode + std::string("RegistGroup") + kCrLf + sErrMsg);
      return;
    }
    // A list whose members cannot be read, or written down, is left as it is (the host logs
    // it): they could not be given back.
    if (holders == 0) {
      bool kept = false;
      const int taken =
          host.TakeMailListMembers(g.oldList, [&](const orgshift::MailListMembers& held) {
            kept = steps.RecordEmptiedList(g.oldList, g.strGroup, held);
            return kept;
          });
      if (taken == 0 && kept && !steps.RecordListEmptied(g.oldList, g.strGroup)) {
        host.Log("mail steps: the emptying of list " + g.oldList +
                 " could not be written down as done; a settling decides by its files");
      }
      // Half emptied (the host logged it): the reply stays the change's, and the next request
      // puts back what was emptied.
      if (taken == orgshift::kListLeftHalfEmptied && kept &&
          !steps.RecordListHalfEmptied(g.oldList, g.strGroup)) {
        host.Log("mail steps: list " + g.oldList +
                 " may be left half emptied, and that could not be written down");
      }
    }
  }
  if (!CommitTrans(conn, sErrMsg)) {
    // The code first: the settling's own transaction forgets whether the outcome is unknown.
    const std::string failure = std::string(CommitFailureCode(conn)) + sErrMsg;
    steps.SettleAfterRollback(conn);
    fail(failure);
    return;
  }
  steps.Forget();
  FinishChange(host, conn, true);
}

}  // namespace maint
