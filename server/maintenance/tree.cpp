// 212: moving a section with its subtree under another section.
#include "server/maintenance/internal.h"

namespace maint {

namespace {

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void ChangeGroupTree(Host& host, const std::string& strGroup1, const std::string& strGroup2) {
  std::string dsn;
  if (!LoadSetting(host, "LOCAL_DB_DSN", dsn)) {
    host.Write("ERROR:READINFOFILE_SV_FOLDER");
    return;
  }
  std::string sErrMsg;
  if (CheckAdminSession(host, sErrMsg) != 0) {
    host.Write("ERROR:SESSIONCHECK");
    return;
  }
  std::string ymd, hms, actor;
  GetDate(ymd, hms);
  host.SessionGet("PUB_USR_ID", actor);

  odbc::Connection conn;
  if (host.DbOpen(dsn, conn, sErrMsg) != 0) {
    host.Write("ERROR:DBOPEN" + sErrMsg);
    return;
  }
  auto fail = [&](const std::string& reply) {
    std::string e;
    RollbackTrans(conn, e);
    bool closed = DbClose(conn, e);
    host.Write(reply);
    if (!closed) host.Write("ERROR:DBCLOSE");
  };
  if (!BeginTrans(conn, sErrMsg)) {
    std::string e;
    DbClose(conn, e);
    host.Write("ERROR:BEGINTRANSACTION" + sErrMsg);
    return;
  }
  // Paths are read and rewritten under the section table's write lock, so two moves cannot
  // both start from the same old paths.
  if (!LockTable(conn, host.SEC_MST, sErrMsg)) {
    fail("ERROR:SQLEXEC" + sErrMsg);
    return;
  }
  std::string oldPath, oldNm, parentPath, parentNm, seq;
  bool movedFound = false, parentFound = false;
  if (funGetUpperTree1(host, conn, strGroup1, oldPath, oldNm, movedFound, sErrMsg) != 0 ||
      funGetUpperTree1(host, conn, strGroup2, parentPath, parentNm, parentFound, sErrMsg) != 0) {
    fail("ERROR:DBSELECT");
    return;
  }
  // A move needs an existing section other than the root and an existing new parent outside
  // the moved subtree; anything else would break the tree.
  if (!movedFound || !parentFound || SameNc(strGroup1, "0000") || SameNc(strGroup1, strGroup2) ||
      Upper(parentPath) == Upper(oldPath) ||
      Upper(parentPath).rfind(Upper(oldPath) + "/", 0) == 0) {
    fail("ERROR:ILLEGALMOVE");
    return;
  }
  if (Group_funNextSortidx(host, conn, strGroup2, seq, sErrMsg) != 0) {
    fail("ERROR:SQLEXEC" + sErrMsg);
    return;
  }
  std::vector<std::vector<std::string>> rows;
  if (Com043_funUpdAdmRecord(host, conn, oldPath, rows, sErrMsg) != 0) {
    fail("ERROR:DBSELECT");
    return;
  }
  const bool underRoot = strGroup2 == "0000";
  struct Change {
    std::string code, tree, treeNm;
    bool moved;
  };
  std::vector<Change> changes;
  for (const auto& r : rows) {
    Change c{r[0], "", "", SameNc(r[0], strGroup1)};
    if (c.moved) {
      c.tree = parentPath + "/" + r[0];
      std::string name = PathName(r[2]);
      c.treeNm = underRoot ? "/ " + name : parentNm + " / " + name;
    } else {
      size_t p = Upper(r[1]).find(Upper(strGroup1));
      if (p == std::string::npos) continue;
      std::string movedCode = r[1].substr(p, strGroup1.size());
      c.tree = parentPath + "/" + movedCode + r[1].substr(p + strGroup1.size());
      std::string tail = NamePathTail(r[3], PartsAbove(r[1], strGroup1));
      c.treeNm = underRoot ? "/ " + tail : parentNm + " / " + tail;
    }
    changes.push_back(std::move(c));
  }
  for (const auto& c : changes) {
    bool ok;
    if (c.moved) {
      ok = Exec(conn,
                "UPDATE " + host.SEC_MST +
                    " SET JOI_SEC = ?, SEC_SEQ = ?, SEC_TREE = ?, TREE_NM = ?, UPD_KBN = '2',"
                    " UPD_YMD = ?, UPD_HMS = ?, UPD_USR = ? WHERE SEC_CD = ?",
                {strGroup2, seq, c.tree, c.treeNm, ymd, hms, actor, c.code}, sErrMsg);
    } else {
      ok = Exec(conn,
                "UPDATE " + host.SEC_MST +
                    " SET SEC_TREE = ?, TREE_NM = ?, UPD_KBN = '2', UPD_YMD = ?, UPD_HMS = ?,"
                    " UPD_USR = ? WHERE SEC_CD = ?",
                {c.tree, c.treeNm, ymd, hms, actor, c.code}, sErrMsg);
    }
    if (!ok) {
      fail("ERROR:SQLEXEC" + sErrMsg);
      return;
    }
  }
  if (!CommitTrans(conn, sErrMsg)) {
    fail("ERROR:DBCOMMIT" + sErrMsg);
    return;
  }
  if (!host.Staging() && host.StoreSectionHierarchy(conn, sErrMsg) != 0) {
    std::string e;
    DbClose(conn, e);
    host.Write("ERROR:SETAPPLICATIONVALUE" + sErrMsg);
    return;
  }
  if (!DbClose(conn, sErrMsg)) {
    host.Write("ERROR:DBCLOSE" + sErrMsg);
    return;
  }
  host.Write("OK");
}

}  // namespace maint
