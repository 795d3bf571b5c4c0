// 210 and 211: display order of sibling sections and of the members of one section.
#include <algorithm>

#include "platform/text/strings.h"
#include "server/maintenance/internal.h"

namespace maint {

namespace {

struct Item {
  std::string code;
  std::string pos;
  long number = 0;
};

// What differs between the two requests.
struct OrderKind {
  bool sections;  // 210
  std::string table, codeCol, posCol;
  // SQL condition (with its values) that selects the list the items belong to.
  std::string scope;
  odbc::Params scopeParams;
  std::string selectError, fetch1Error, fetch2Error;
};

// The moved item takes the target's place: moving down it lands just before the target,
// moving up it takes the target's position; the items between shift by one place. Only the
// positions that already exist are handed round.
bool Renumber(std::vector<Item>& list, bool down) {
  if (list.size() < 2) return false;
  size_t n = list.size() - 1;
  std::vector<std::string> old;
  for (const auto& it : list) old.push_back(it.pos);
  if (down) {
    std::string remembered = old[n - 1];
    for (size_t i = n - 1; i >= 1; --i) list[i].pos = old[i - 1];
    list[0].pos = remembered;
  } else {
    std::string remembered = old[0];
    for (size_t i = 0; i < n; ++i) list[i].pos = old[i + 1];
    list[n].pos = remembered;
  }
  return true;
}

void ChangeDisp(Host& host, const OrderKind& k, const std::string& item1,
                const std::string& item2) {
  std::string dsn, ymd, hms, actor;
  if (!StartChange(host, dsn, ymd, hms, actor)) return;
  // The positions are read and rewritten under the table's write lock, so two reorderings of
  // one list cannot both start from the same old positions.
  odbc::Connection conn;
  if (!OpenLockedChange(host, dsn, k.table, conn)) return;
  auto fail = [&](const std::string& reply) { FailChange(host, conn, reply); };
  std::string sErrMsg;
  // Both items must belong to the list; their positions must be numbers.
  long p[2] = {0, 0};
  const std::string* codes[2] = {&item1, &item2};
  for (int i = 0; i < 2; ++i) {
    std::vector<std::vector<std::string>> rows;
    odbc::Params params = {*codes[i]};
    params.insert(params.end(), k.scopeParams.begin(), k.scopeParams.end());
    if (!QueryRows(conn,
                   "SELECT " + k.posCol + " FROM " + k.table + " WHERE " + EqNc(k.codeCol) +
                       " AND " + k.scope,
                   params, rows, sErrMsg)) {
      fail(k.selectError + (k.sections ? "" : sErrMsg));
      return;
    }
    if (rows.empty() || text::TrimSpaces(rows[0][0]).empty() || !ToNumber(rows[0][0], p[i])) {
      fail(i == 0 ? k.fetch1Error : k.fetch2Error);
      return;
    }
  }
  std::vector<Item> list;
  bool down = true;
  if (!SameNc(item1, item2)) {
    std::vector<std::vector<std::string>> rows;
    if (!QueryRows(conn,
                   "SELECT " + k.codeCol + ", " + k.posCol + " FROM " + k.table + " WHERE " +
                       k.scope + " ORDER BY " + k.posCol,
                   k.scopeParams, rows, sErrMsg)) {
      fail(k.selectError + (k.sections ? "" : sErrMsg));
      return;
    }
    long lo = std::min(p[0], p[1]), hi = std::max(p[0], p[1]);
    down = p[1] >= p[0];
    for (const auto& r : rows) {
      long n = 0;
      if (!ToNumber(r[1], n) || n < lo || n > hi) continue;
      list.push_back({r[0], r[1], n});
    }
    // Equal positions: the moved item goes to its end of the list and the target to the other.
    auto rank = [&](const Item& it) {
      if (SameNc(it.code, item1)) return down ? 0 : 2;
      if (SameNc(it.code, item2)) return down ? 2 : 0;
      return 1;
    };
    std::stable_sort(list.begin(), list.end(), [&](const Item& a, const Item& b) {
      if (a.number != b.number) return a.number < b.number;
      return rank(a) < rank(b);
    });
    if (!Renumber(list, down)) {
      fail("ERROR:DBFETCH");
      return;
    }
  }
  // Moving an item onto itself changes nothing. (Taken literally, equal positions would select
  // the whole list and rotate every item's position; an item dropped onto itself stays put.)
  // The rows are rewritten a few hundred to a statement: each gets its new position by its
  // code, and all of them the same stamps.
  constexpr size_t kRowsPerStatement = 500;
  for (size_t first = 0; first < list.size(); first += kRowsPerStatement) {
    const size_t last = std::min(list.size(), first + kRowsPerStatement);
    std::string cases, inList;
    odbc::Params params;
    for (size_t i = first; i < last; ++i) {
      cases += " WHEN ? THEN ?";
      params.emplace_back(list[i].code);
      params.emplace_back(list[i].pos);
    }
    for (const std::string& v : {ymd, hms, actor}) params.emplace_back(v);
    for (size_t i = first; i < last; ++i) {
      inList += i == first ? "?" : ", ?";
      params.emplace_back(list[i].code);
    }
    std::string where = " WHERE " + k.codeCol + " IN (" + inList + ")";
    if (!k.sections) {
      where += " AND " + k.scope;
      params.insert(params.end(), k.scopeParams.begin(), k.scopeParams.end());
    }
    if (!Exec(conn,
              "UPDATE " + k.table + " SET " + k.posCol + " = CASE " + k.codeCol + cases +
                  " END, UPD_KBN = '2', UPD_YMD = ?, UPD_HMS = ?, UPD_USR = ?" + where,
              params, sErrMsg)) {
      fail("ERROR:SQLEXEC" + sErrMsg);
      return;
    }
  }
  if (!CommitTrans(conn, sErrMsg)) {
    fail(std::string(CommitFailureCode(conn)) + sErrMsg);
    return;
  }
  FinishChange(host, conn, k.sections && !list.empty());
}

}  // namespace

void ChangeGroupDisp(Host& host, const std::string& strGroup1, const std::string& strGroup2,
                     const std::string& strGroup3) {
  OrderKind k;
  k.sections = true;
  k.table = host.SEC_MST;
  k.codeCol = "SEC_CD";
  k.posCol = "SEC_SEQ";
  k.scope = EqNc("JOI_SEC");
  if (host.Staging()) k.scope += " AND (UPD_KBN IS NULL OR UPD_KBN <> '1')";
  k.scopeParams = {strGroup3};
  k.selectError = "ERROR:DBSELECT";
  k.fetch1Error = "ERROR:DBFETCH";
  k.fetch2Error = "ERROR:DBFETCH";
  ChangeDisp(host, k, strGroup1, strGroup2);
}

void ChangeUserDisp(Host& host, const std::string& strUser1, const std::string& strUser2,
                    const std::string& strGroup) {
  OrderKind k;
  k.sections = false;
  k.table = host.SEC_MEM;
  k.codeCol = "USER_ID";
  k.posCol = "USER_SEQ";
  k.scope = EqNc("SEC_CD");
  k.scopeParams = {strGroup};
  k.selectError = "ERROR:DBSELECT ";
  k.fetch1Error = "ERROR:DBFETCH USER1";
  k.fetch2Error = "ERROR:DBFETCH USER2";
  ChangeDisp(host, k, strUser1, strUser2);
}

}  // namespace maint
