// 212: moving a section with its subtree under another section.
#include <algorithm>

#include "platform/text/strings.h"
#include "server/maintenance/internal.h"

namespace maint {

void ChangeGroupTree(Host& host, const std::string& strGroup1, const std::string& strGroup2) {
  std::string dsn, ymd, hms, actor;
  if (!StartChange(host, dsn, ymd, hms, actor)) return;
  // Paths are read and rewritten under the section table's write lock, so two moves cannot
  // both start from the same old paths.
  odbc::Connection conn;
  if (!OpenLockedChange(host, dsn, host.SEC_MST, conn)) return;
  auto fail = [&](const std::string& reply) { FailChange(host, conn, reply); };
  std::string sErrMsg;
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
      text::ToUpperAscii(parentPath) == text::ToUpperAscii(oldPath) ||
      text::ToUpperAscii(parentPath).rfind(text::ToUpperAscii(oldPath) + "/", 0) == 0) {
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
      size_t p = text::ToUpperAscii(r[1]).find(text::ToUpperAscii(strGroup1));
      if (p == std::string::npos) continue;
      std::string movedCode = r[1].substr(p, strGroup1.size());
      c.tree = parentPath + "/" + movedCode + r[1].substr(p + strGroup1.size());
      std::string tail = NamePathTail(r[3], PartsAbove(r[1], strGroup1));
      c.treeNm = underRoot ? "/ " + tail : parentNm + " / " + tail;
    }
    changes.push_back(std::move(c));
  }
  // In staging mode a section marked deleted is not among the rows: there is nothing to move.
  if (std::none_of(changes.begin(), changes.end(), [](const Change& c) { return c.moved; })) {
    fail("ERROR:ILLEGALMOVE");
    return;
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
    fail(std::string(CommitFailureCode(conn)) + sErrMsg);
    return;
  }
  FinishChange(host, conn, true);
}

}  // namespace maint
