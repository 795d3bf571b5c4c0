// Database and file-system helpers, the session check, the login lookups, the section
// hierarchy and the time-stamp checks of the web class.

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include "db/access.h"
#include "platform/crypto/crypto.h"
#include "platform/text/dates.h"
#include "platform/text/strings.h"
#include "server/request/dbsteps.h"
#include "server/request/shiftsrv.h"

namespace orgshift {

namespace {

const char* const kCrlf = "\r\n";

// The helpers' result: 0 for success, -1 for failure.
int16_t Status(bool ok) { return ok ? 0 : -1; }

std::string TodayYmd() {
  std::string ymd, hms;
  SHIFTSRV::Com_subGetDate(ymd, hms);
  return ymd;
}

// A query read for its first row: the select, that row's columns `names` into `values` (eof
// "1" when there is none) and the recordset's close. -1 with `caller`, CR LF and the failed
// step's text.
int16_t ReadFirstRow(const char* caller, const std::string& sql, const odbc::Params& params,
                     odbc::Connection& db, const std::vector<std::string>& names,
                     std::vector<std::string>& values, std::string& eof, std::string& sErrMsg) {
  // With no row, values stays as the caller passed it, so a caller that indexes it without looking
  // at eof has to size it beforehand.
  odbc::Recordset rs;
  std::string err;
  // The chain stops at the first failing step, so err holds that step's text. sErrMsg is written
  // only on failure and otherwise keeps its earlier content.
  if (SHIFTSRV::Com_funSelect(sql, params, db, rs, err) != 0 ||
      SHIFTSRV::Com_funfetchData(rs, names, values, eof, err) != 0 ||
      SHIFTSRV::Com_funRecordsetClose(rs, err) != 0) {
    sErrMsg = std::string(caller) + kCrlf + err;
    return -1;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Database helpers: the web class's names for the database steps.

int32_t OpenDatabase(const std::string& sDb_nm, const std::string& sUser_nm,
                     const std::string& sPasswd, const std::string& configuredUser,
                     const std::string& configuredPassword, odbc::Connection& objDataBase,
                     std::string& sErrMsg) {
  // One non-empty part is enough to count as the caller's own login: user "app" with an empty
  // password is used exactly so, while two empty strings take the configured pair. The two sources
  // are not mixed.
  const bool ownLogin = !sUser_nm.empty() || !sPasswd.empty();
  return Status(dbsteps::Open(sDb_nm, ownLogin ? sUser_nm : configuredUser,
                              ownLogin ? sPasswd : configuredPassword, objDataBase, sErrMsg));
}

int32_t SHIFTSRV::Com_funDbOpen(const std::string& sDb_nm, const std::string& sUser_nm,
                                const std::string& sPasswd, odbc::Connection& objDataBase,
                                std::string& sErrMsg) {
  const bool ownLogin = !sUser_nm.empty() || !sPasswd.empty();
  // The spare session was opened by Com_funChkSession with the configured login, so it may serve
  // only a call that brings no login of its own and names the same data source. This saves the
  // request a second connect.
  if (!ownLogin && spareDb_.IsOpen() && spareDsn_ == sDb_nm) {
    odbc::Error ignored;
    // Released either way, and replaced by the spare session.
    if (objDataBase.IsOpen()) static_cast<void>(objDataBase.Close(ignored));
    objDataBase = std::move(spareDb_);
    // The spare is handed out once. The next open for the same data source finds no match and
    // connects anew.
    spareDsn_.clear();
    return 0;
  }
  return OpenDatabase(sDb_nm, sUser_nm, sPasswd, options_.dbUser, options_.dbPassword,
                      objDataBase, sErrMsg);
}

int32_t SHIFTSRV::Com_funSelect(const std::string& sSql, const odbc::Params& params,
                                odbc::Connection& objDataBase, odbc::Recordset& objRecordset,
                                std::string& sErrMsg) {
  // The web class's selects repeat from request to request: each is prepared once per kept
  // connection.
  return Status(dbsteps::Select(objDataBase, sSql, params, objRecordset, sErrMsg,
                                dbsteps::Query::Repeated));
}

// Use this one when Com_funSetAbsolutePos is to follow, since the recordset must be able to move
// to a row number.
int32_t SHIFTSRV::Com_funSelectP(const std::string& sSql, const odbc::Params& params,
                                 odbc::Connection& objDataBase, odbc::Recordset& objRecordset,
                                 std::string& sErrMsg) {
  return Status(dbsteps::Select(objDataBase, sSql, params, objRecordset, sErrMsg,
                                dbsteps::Query::Positionable));
}

int32_t SHIFTSRV::Com_funSetAbsolutePos(odbc::Recordset& objRecordset, int16_t vPosition,
                                        std::string& sErrMsg) {
  return Status(dbsteps::SetAbsolutePos(objRecordset, vPosition, sErrMsg));
}

int32_t SHIFTSRV::Com_funfetchData(odbc::Recordset& objRecordset,
                                   const std::vector<std::string>& sCol_nm,
                                   std::vector<std::string>& sCol_Data, std::string& sEofFlg,
                                   std::string& sErrMsg) {
  bool eof = false;
  const bool ok = dbsteps::Fetch(objRecordset, sCol_nm, sCol_Data, eof, sErrMsg);
  // The flag turns "1" on the call after the last row, not on the last row itself: two rows give
  // "0", "0", "1". A failed read also gives "0", so a caller has to test the result before the
  // flag or its loop would not end.
  sEofFlg = eof ? "1" : "0";
  return Status(ok);
}

int16_t SHIFTSRV::Com_funRecodsetToArray(odbc::Recordset& objRecordset, Table2D& A_strTarget,
                                         std::string& sErrMsg) {
  return Status(dbsteps::RecordsetToArray(objRecordset, A_strTarget, sErrMsg));
}

int16_t SHIFTSRV::Com_funExecsql(const std::string& sSql, const odbc::Params& params,
                                 odbc::Connection& objDataBase, std::string& sErrMsg) {
  // The number of rows touched is not asked for, so the result does not tell a caller whether the
  // statement matched a row.
  return Status(dbsteps::Exec(objDataBase, sSql, params, sErrMsg));
}

int16_t SHIFTSRV::Com_funBeginTrans(odbc::Connection& objDataBase, std::string& sErrMsg) {
  return Status(dbsteps::BeginTrans(objDataBase, sErrMsg));
}

int16_t SHIFTSRV::Com_funCommitTrans(odbc::Connection& objDataBase, std::string& sErrMsg) {
  // A -1 here does not prove that nothing was stored; dbsteps::CommitFailureCode tells the two
  // cases apart for the reply.
  return Status(dbsteps::CommitTrans(objDataBase, sErrMsg));
}

int16_t SHIFTSRV::Com_funRollbackTrans(odbc::Connection& objDataBase, std::string& sErrMsg) {
  return Status(dbsteps::RollbackTrans(objDataBase, sErrMsg));
}

int32_t SHIFTSRV::Com_funDbClose(odbc::Connection& objDataBase, std::string& sErrMsg) {
  return Status(dbsteps::DbClose(objDataBase, sErrMsg));
}

// Gives 0 in every case and leaves the message alone; the result lets the close stand in the
// callers' || chains like the other steps.
int32_t SHIFTSRV::Com_funRecordsetClose(odbc::Recordset& objRecordset, std::string& /*sErrMsg*/) {
  objRecordset.Close();
  return 0;
}

int16_t SHIFTSRV::funCreateObject_FileSystem(FileSystemObject& objObject,
                                             std::string& /*strErrMsg*/) {
  // Whatever the object held is replaced by a fresh one. The created flag is what funDeleteFolder
  // tests, so this call has to come first.
  objObject = FileSystemObject{};
  objObject.created = true;
  return 0;
}

int16_t SHIFTSRV::funDeleteFolder(FileSystemObject& objFileSys, const std::string& strFolderPath,
                                  bool /*blnForce*/, std::string& strErrMsg) {
  namespace fs = std::filesystem;
  if (!objFileSys.created) {
    strErrMsg = "エラー番号 91 file-system object not created";
    return -1;
  }
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a folder is refused just like a plain
  // file, an empty path or a missing one. All of them get the same "path not found" text.
  if (strFolderPath.empty() || !fs::is_directory(fs::symlink_status(strFolderPath, ec))) {
    strErrMsg = "エラー番号 " + std::to_string(ENOENT) + " path not found: " + strFolderPath;
    return -1;
  }
  // Deletes the folder with everything below it. An error can leave part of the tree already
  // removed, while a folder that is gone by this point counts as deleted.
  fs::remove_all(strFolderPath, ec);
  if (ec) {
    strErrMsg = "エラー番号 " + std::to_string(ec.value()) + " " + ec.message();
    return -1;
  }
  return 0;
}

void SHIFTSRV::Com_subGetDate(std::string& sYmd, std::string& sHms) { text::LocalNow(sYmd, sHms); }

// ---------------------------------------------------------------------------------------------
// Session check and login lookups

int CheckSessionUser(odbc::Connection& db, const std::string& userId, const std::string& stamp,
                     bool requireAdmin, const std::string& today, std::string& errText) {
  // The result is 0 when the session holds, 1 when the user is refused and -1 when the database
  // could not be read. errText says why for the last two, and callers treat them differently: a
  // refusal is logged, a failed read is not.
  odbc::Recordset rs;
  odbc::Error err;
  // Runs for every request: indexed lookups, prepared once per kept connection.
  if (!db.QueryPrepared("SELECT USER_ID, PASSWORD FROM T_USER WHERE USER_ID = ?", {userId}, rs,
                        err)) {
    errText = dbsteps::ErrorText("Com_funChkSession", err);
    return -1;
  }
  const bool known = !rs.Eof();
  // Column 1 is PASSWORD, counted from 0. The hash is copied out so that the recordset can be
  // closed before IsAdministratorOn uses the same connection.
  const std::string hash = known ? rs.Get(1) : std::string();
  rs.Close();
  if (!known) {
    errText = "no such user";
    return 1;
  }
  // A password set since the login (here, by orgdb make-admin, or by any other writer of the
  // row) ends the session; so does a session that kept no stamp.
  if (stamp.empty() || orgdb::PasswordStamp(hash) != stamp) {
    errText = "the user's password has changed since the session logged in";
    return 1;
  }
  // Plain reads end here; today matters only for the administrator check below, which looks at
  // membership on that day.
  if (!requireAdmin) return 0;
  bool admin = false;
  std::string why;
  if (!orgdb::IsAdministratorOn(db, userId, today, admin, why)) {
    errText = "Com_funChkSession" + std::string(kCrlf) + why;
    return -1;
  }
  if (!admin) {
    errText = "not an administrator on " + today;
    return 1;
  }
  return 0;
}

// Repeats the session check on the caller's own connection and asks for an administrator whatever
// the request. Nothing is cached, unlike in Com_funChkSession, so a right withdrawn in the
// meantime is noticed. No reply is written here: the caller has to act on 1 (refused) and -1 (read
// failed), and for a session without a user id sErrMsg stays as it was.
int16_t SHIFTSRV::Com_funChkSessionIn(odbc::Connection& conn, std::string& sErrMsg) {
  std::string userId, stamp;
  if (!Session.Get("PUB_USR_ID", userId) || userId.empty()) return 1;
  Session.Get(pageengine::kSessionStampName, stamp);
  const int found = CheckSessionUser(conn, userId, stamp, true, TodayYmd(), sErrMsg);
  if (found > 0) {
    pageengine::LogLine("change request " + reqNo_ + " refused for user \"" + userId +
                        "\" when its turn came: " + sErrMsg);
  }
  return static_cast<int16_t>(found);
}

int16_t SHIFTSRV::Com_funChkSession(std::string& sErrMsg) {
  // The check runs once per object. A second call returns the stored result without opening a
  // connection, writing to the reply or filling sErrMsg again.
  if (sessionChecked_) return sessionResult_;
  sessionChecked_ = true;
  // Stored as a failure in advance, so the early returns below are remembered as failures too.
  sessionResult_ = -1;

  ComIniFileLoad("LOCAL_DB_DSN", comC_Com_DSName, sErrMsg);
  if (comC_Com_DSName.empty()) {
    Response.Write("ERROR:READINFOFILE_SV_FOLDER");
    return -1;
  }
  std::string userId;
  if (!Session.Get("PUB_USR_ID", userId) || userId.empty()) return -1;
  std::string stamp;
  Session.Get(pageengine::kSessionStampName, stamp);

  odbc::Connection db;
  if (Com_funDbOpen(comC_Com_DSName, "", "", db, sErrMsg) != 0) {
    Response.Write(dbsteps::OpenFailureCode(sErrMsg));
    return -1;
  }
  // Requests that change data need an administrator, others just a known user with a current
  // stamp.
  const int found = CheckSessionUser(db, userId, stamp, IsChangeRequest(reqNo_), TodayYmd(), sErrMsg);
  if (found < 0) {
    Response.Write("ERROR:DBSELECT");
    return -1;
  }
  if (found > 0) {
    // The reply stays "ERROR:SESSIONCHECK" (what peers expect); the log says why, since an
    // administrator whose membership has lapsed would otherwise see only an expired session.
    pageengine::LogLine(std::string(IsChangeRequest(reqNo_) ? "change " : "") + "request " +
                        reqNo_ + " refused for user \"" + userId + "\": " +
                        sErrMsg);
  }
  if (found == 0) {
    sessionResult_ = 0;
    // The open connection is kept instead of closed, and the next Com_funDbOpen for this data
    // source takes it over. The name has to be stored with it, because that call compares the two.
    spareDb_ = std::move(db);
    spareDsn_ = comC_Com_DSName;
  } else {
    // A separate text for the close, so that sErrMsg keeps the reason for the refusal.
    std::string closeErr;
    Com_funDbClose(db, closeErr);
  }
  return sessionResult_;
}

int16_t SHIFTSRV::Get_g_cd(odbc::Connection& objDataBase, const std::string& user_id,
                           std::vector<std::string>& user_all_cd, std::string& sErrMsg) {
  odbc::Recordset rs;
  std::string err;
  // Membership periods are not looked at here: sections of past and future memberships are
  // returned as well, unlike in Com_funGetUserData.
  if (Com_funSelect("SELECT SEC_CD FROM " + SEC_MEM + " WHERE USER_ID = ?", {user_id},
                    objDataBase, rs, err) != 0) {
    sErrMsg = std::string("Get_g_cd") + kCrlf + err;
    return -1;
  }
  const std::vector<std::string> names = {"SEC_CD"};
  std::vector<std::string> values;
  size_t k = 0;
  while (true) {
    std::string eof;
    if (Com_funfetchData(rs, names, values, eof, err) != 0) {
      sErrMsg = std::string("Get_g_cd") + kCrlf + err;
      return -1;
    }
    if (eof == "1") break;
    // Resizing to k + 1 also cuts off what the vector held before: three old codes shrink to one
    // on the first row and grow to two on the second. With no rows the vector stays as the caller
    // passed it.
    user_all_cd.resize(k + 1);
    user_all_cd[k++] = values[0];
  }
  if (Com_funRecordsetClose(rs, err) != 0) {
    sErrMsg = std::string("Get_g_cd") + kCrlf + err;
    return -1;
  }
  return 0;
}

int16_t SHIFTSRV::Com_funGetUserData(odbc::Connection& objDataBase, const std::string& sUser_id,
                                     const std::string& sShori_ymd, std::string& sSec_cd,
                                     std::vector<std::string>& sSec_nm,
                                     std::vector<std::string>& sSec_tree, std::string& sErrMsg) {
  // Both names are blank when the user has no section on that day; sSec_cd and sSec_tree then keep
  // the caller's content.
  sSec_nm.assign(2, "");
  std::string sql = "SELECT M.SEC_CD, S.SEC_NM, S.DSP_NM, S.SEC_TREE FROM " + SEC_MEM +
                    " M INNER JOIN " + SEC_MST +
                    " S ON M.SEC_CD = S.SEC_CD WHERE M.USER_ID = ? AND M.ST_YMD <= ? "
                    "AND M.ED_YMD >= ?";
  // The day is bound twice because it must lie between ST_YMD and ED_YMD, both ends included. The
  // values follow the order of the ? marks, so the staging condition may only be added after them.
  odbc::Params params = {sUser_id, sShori_ymd, sShori_ymd};
  if (IsStaging()) {
    // The IS NULL part is needed because in SQL a comparison of NULL with <> is not true, so rows
    // without a UPD_KBN would drop out.
    sql += " AND (S.UPD_KBN IS NULL OR S.UPD_KBN <> ?)";
    params.emplace_back("1");
  }
  // The order decides the result: the first row supplies sSec_cd and both names, so the highest
  // SEC_KBN wins and the lowest section code settles a tie.
  sql += " ORDER BY M.SEC_KBN DESC, M.SEC_CD";
  odbc::Recordset rs;
  std::string err;
  auto fail = [&](const std::string& e) {
    sErrMsg = std::string("Com_funGetUserData") + kCrlf + e;
    return static_cast<int16_t>(-1);
  };
  if (Com_funSelect(sql, params, objDataBase, rs, err) != 0) return fail(err);
  const std::vector<std::string> names = {"SEC_CD", "SEC_NM", "DSP_NM", "SEC_TREE"};
  std::vector<std::string> values;
  std::string trees;
  bool first = true;
  while (true) {
    std::string eof;
    if (Com_funfetchData(rs, names, values, eof, err) != 0) return fail(err);
    if (eof == "1") break;
    if (first) {
      sSec_cd = values[0];
      sSec_nm[0] = values[1];
      // The second name falls back to SEC_NM when the section has no DSP_NM.
      sSec_nm[1] = values[2].empty() ? values[1] : values[2];
      first = false;
    }
    if (!trees.empty()) trees += "/";
    trees += values[3];
  }
  if (Com_funRecordsetClose(rs, err) != 0) return fail(err);
  if (!first) {
    std::vector<std::string> codes;
    // The paths of all sections were joined into one text and are now taken apart into distinct
    // codes. "/A/B" and "/a/C" give "/A/B//a/C", from which A, B and C remain: empty parts are
    // skipped, and a code differing only in case counts as a repeat, the first spelling being
    // kept.
    for (const std::string& code : text::Split(trees, "/")) {
      if (!code.empty() &&
          std::none_of(codes.begin(), codes.end(),
                       [&](const std::string& c) { return text::EqualsNoCase(c, code); })) {
        codes.push_back(code);
      }
    }
    sSec_tree = std::move(codes);
  }
  return 0;
}

int16_t SHIFTSRV::Com_funChkPasswd(odbc::Connection& objDataBase, const std::string& sUser_id,
                                   const std::string& sPasswd, std::string& sName_kj,
                                   std::string& sName_kn, std::string& sPasswd_ymd,
                                   std::string& sMailto, std::string& sErrMsg) {
  // The order of the names fixes the indexes used below: 4 is the stored user id and 5 the
  // password hash.
  const std::vector<std::string> names = {"NAME_KJ", "NAME_KN", "PASSWORD_YMD",
                                          "MAIL",    "USER_ID", "PASSWORD"};
  std::vector<std::string> values(names.size());
  std::string eof;
  if (ReadFirstRow("Com_funChkPasswd",
                   "SELECT NAME_KJ, NAME_KN, PASSWORD_YMD, MAIL, USER_ID, PASSWORD FROM " +
                       USR_MST + " WHERE USER_ID = ?",
                   {sUser_id}, objDataBase, names, values, eof, sErrMsg) != 0) {
    return -1;
  }
  // Passwords are stored as hashes: the check verifies the hash instead of comparing texts.
  if (eof == "1" || !orgdb::SameUserId(values[4], sUser_id) || values[5].empty() ||
      !crypto::VerifyPassword(values[5], sPasswd)) {
    sErrMsg = std::string("Com_funChkPasswd") + kCrlf + sErrMsg;
    return -2;
  }
  sName_kj = values[0];
  sName_kn = values[1];
  sPasswd_ymd = values[2];
  sMailto = values[3];
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Section hierarchy

namespace {

// Indexes run from 0 to 20 and stand for the depth in the tree. Index 0 is left blank, so depths 1
// to 20 can carry a mark.
constexpr size_t kMarkPositions = 21;
const char* const kMarkBranch = "├";
const char* const kMarkLast = "└";
const char* const kMarkLine = "｜";
const char* const kMarkSpace = "　";

// Blank positions are kept, so the place in the joined text still tells the depth: {"", "├", "└"}
// becomes an empty part, "├" and "└" with two separators between them.
std::string JoinMarks(const std::vector<std::string>& marks) {
  std::string out;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (i) out += '\x1c';
    out += marks[i];
  }
  return out;
}

// A section's depth is the number of slashes in its path: "A" is 0 and "A/B/C" is 2.
int Depth(const std::string& tree) {
  return static_cast<int>(std::count(tree.begin(), tree.end(), '/'));
}

}  // namespace

// Writes the sections below parent_code depth first, each followed directly by its own
// descendants. The marks are passed by value, so what a deeper level sets does not reach its
// caller, while intSec_idx is shared by reference and counts the rows written on all levels. The
// caller must give the columns of A_strSec one entry per input row, because they are filled by
// index.
int16_t SHIFTSRV::Com_funGet_sec_hierarchical(const Table2D& A_strSec_info,
                                              const Table2D& A_strChild_sec_info,
                                              const std::string& parent_code,
                                              std::vector<std::string> A_strClass_sign,
                                              int& intSec_idx, Table2D& A_strSec,
                                              std::string& strErr_msg) {
  if (A_strSec_info.size() < 10) return 0;
  const auto& codes = A_strSec_info[0];
  const auto& parents = A_strSec_info[3];
  const int rows = static_cast<int>(codes.size());
  int start = -1, end = -1;
  // Finds one unbroken run of rows with this parent, so the input has to be sorted by parent code.
  // For parents A, A, B and parent_code A the run is 0 to 1; an A after the B would not be seen.
  for (int i = 0; i < rows; ++i) {
    if (parents[i] == parent_code) {
      if (start < 0) start = i;
      end = i;
    } else if (start >= 0) {
      break;
    }
  }
  if (start < 0) return 0;
  const std::vector<std::string> empty;
  const auto& parentList = A_strChild_sec_info.empty() ? empty : A_strChild_sec_info[0];
  if (A_strClass_sign.size() < kMarkPositions) A_strClass_sign.resize(kMarkPositions);
  for (int i = start; i <= end; ++i) {
    // Every section is written once; a tree whose rows would overflow the result (a code that
    // is its own ancestor) stops here.
    if (intSec_idx >= rows || A_strSec.size() < 12) break;
    const bool hasChildren =
        std::find(parentList.begin(), parentList.end(), codes[i]) != parentList.end();
    const int d = Depth(A_strSec_info[5][i]);
    const bool marked = d > 0 && d < static_cast<int>(kMarkPositions);
    // The last sibling gets the closing mark, the others the branching one. Sections at depth 0 or
    // beyond 20 are written without a mark of their own.
    if (marked) A_strClass_sign[d] = i == end ? kMarkLast : kMarkBranch;
    for (int c = 0; c < 10; ++c) A_strSec[c][intSec_idx] = A_strSec_info[c][i];
    A_strSec[10][intSec_idx] = hasChildren ? "1" : "0";
    A_strSec[11][intSec_idx] = JoinMarks(A_strClass_sign);
    // Once the section's row is written, its position changes to what the descendants should show:
    // a line while siblings follow, a space after the last one. If B at depth 1 has a later
    // sibling and one child C, B's row shows "├" there, and C's row shows "｜" at depth 1 and "└"
    // at depth 2.
    if (marked && hasChildren) A_strClass_sign[d] = i == end ? kMarkSpace : kMarkLine;
    ++intSec_idx;
    // A section that carries its parent's code is not followed, since that call would scan the
    // same run again.
    if (hasChildren && codes[i] != parent_code) {
      std::string err;
      if (Com_funGet_sec_hierarchical(A_strSec_info, A_strChild_sec_info, codes[i],
                                      A_strClass_sign, intSec_idx, A_strSec, err) != 0) {
        strErr_msg = std::string("Com_funGet_sec_hierarchical") + kCrlf +
                     "グループ情報の取得に失敗しました。" + err;
        return -1;
      }
    }
  }
  return 0;
}

int16_t SHIFTSRV::Com_funGet_sec_info(odbc::Connection& objDataBase, Table2D& A_strSec,
                                      std::string& strErr_msg) {
  auto fail = [&](const std::string& e) {
    strErr_msg = std::string("Com_funGet_sec_info") + kCrlf + e;
    return static_cast<int16_t>(-1);
  };
  std::string err;
  // Given their columns in advance because an empty recordset leaves the arrays as they are, and
  // sections[0] is read below even when the table has no rows.
  Table2D sections(10), parents(1);
  {
    odbc::Recordset rs;
    // The select order fixes the column indexes the hierarchy step uses: 0 is the code, 3 the
    // parent and 5 the path. Sorting by JOI_SEC first keeps siblings together, as that step
    // requires, and SEC_SEQ sets their order within the parent.
    if (Com_funSelect("SELECT SEC_CD, SEC_NM, DSP_NM, JOI_SEC, SEC_SEQ, SEC_TREE, UPD_KBN, "
                      "UPD_YMD, UPD_HMS, UPD_USR FROM T_SECTION ORDER BY JOI_SEC, SEC_SEQ",
                      {}, objDataBase, rs, err) != 0 ||
        Com_funRecodsetToArray(rs, sections, err) != 0 ||
        Com_funRecordsetClose(rs, err) != 0) {
      return fail(err);
    }
  }
  {
    odbc::Recordset rs;
    // The codes that occur as a parent, which is how a section is found to have children. "9999"
    // is left out as it stands for the top level.
    if (Com_funSelect("SELECT DISTINCT JOI_SEC FROM T_SECTION WHERE JOI_SEC <> ? ORDER BY JOI_SEC",
                      {"9999"}, objDataBase, rs, err) != 0 ||
        Com_funRecodsetToArray(rs, parents, err) != 0 ||
        Com_funRecordsetClose(rs, err) != 0) {
      return fail(err);
    }
  }
  if (sections.size() < 10) sections.resize(10);
  const size_t rows = sections[0].size();
  // Ten columns from T_SECTION, then the child flag and the joined marks. A section whose chain of
  // parents does not lead up to "9999" is not reached, so as many rows at the end stay blank.
  Table2D result(12, std::vector<std::string>(rows));
  std::vector<std::string> marks(kMarkPositions);
  int next = 0;
  if (Com_funGet_sec_hierarchical(sections, parents, "9999", marks, next, result, err) != 0) {
    return fail(err);
  }
  // Handed over at the very end, so a failure leaves the caller's table as it was.
  A_strSec = std::move(result);
  return 0;
}

int16_t BuildSecHierarchical(const std::string& dsn, const std::string& dbUser,
                             const std::string& dbPassword, Table2D& result,
                             std::string& errText) {
  odbc::Connection db;
  // The login is passed both as the caller's own and as the configured one, so OpenDatabase uses
  // it whichever way it decides.
  if (OpenDatabase(dsn, dbUser, dbPassword, dbUser, dbPassword, db, errText) != 0) return -1;
  if (SHIFTSRV::Com_funGet_sec_info(db, result, errText) != 0) return -1;
  odbc::Error err;
  // Only read from, and every row is in: a failed close cannot change the result.
  static_cast<void>(db.Close(err));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Time-stamp checks

int16_t SHIFTSRV::Com_funAdmUsrTimeStamp(const std::string& sSDate, const std::string& sSTime,
                                         std::string& usrAdm_Flg, std::string& sErrMsg) {
  // Set before the first step that can fail, so the flag reads "0" after an error too and the
  // result must be tested first.
  usrAdm_Flg = "0";
  odbc::Connection db;
  if (!StartRead(db, sErrMsg)) return -1;
  // A stamp is later when its day is later, or on the same day its time is later.
  const std::string sql = "SELECT COUNT(SEC_CD) AS CNT FROM " + SEC_MEM +
                          " WHERE UPD_YMD > ? OR (UPD_YMD = ? AND UPD_HMS > ?)";
  const std::vector<std::string> names = {"CNT"};
  std::vector<std::string> values(1);
  std::string eof;
  // The day is bound twice and the time once, in the order of the ? marks. For a stamp of 12:00, a
  // row of the same day at 12:30 counts, and so does one of the next day at 08:00, although its
  // time is smaller.
  if (ReadFirstRow("Com_funAdmUsrTimeStamp", sql, {sSDate, sSDate, sSTime}, db, names, values,
                   eof, sErrMsg) != 0) {
    return -1;
  }
  // COUNT gives one row even when nothing matches, so the number decides; it arrives as text and
  // is compared with "0".
  if (eof != "1" && values[0] != "0") usrAdm_Flg = "1";
  CloseRead(Response, db);  // a failed close is answered, the check holds all the same
  return 0;
}

int16_t SHIFTSRV::Com_funAdmGrpTimeStamp1(odbc::Connection& objDataBase,
                                          const std::string& sAdm_cd, std::string& sDate,
                                          std::string& sTime, std::string& sOldSec_nm,
                                          std::string& sJoiSec_cd, std::string& sIMailList,
                                          std::string& sErrMsg) {
  const std::vector<std::string> names = {"SEC_CD", "UPD_YMD", "UPD_HMS",
                                          "SEC_NM", "JOI_SEC", "IMAIL_LIST"};
  std::vector<std::string> values(names.size());
  std::string eof;
  if (ReadFirstRow("Com_funAdmGrpTimeStamp1",
                   "SELECT SEC_CD, UPD_YMD, UPD_HMS, SEC_NM, JOI_SEC, IMAIL_LIST FROM " + SEC_MST +
                       " WHERE SEC_CD = ?",
                   {sAdm_cd}, objDataBase, names, values, eof, sErrMsg) != 0) {
    return -1;
  }
  // For an unknown code no row is fetched and the presized values stay blank, so an empty SEC_CD
  // stands for "not found". The caller's variables are then left untouched.
  if (values[0].empty()) return -1;
  sDate = values[1];
  sTime = values[2];
  sOldSec_nm = values[3];
  sJoiSec_cd = values[4];
  sIMailList = values[5];
  return 0;
}

void SHIFTSRV::funSelTimeStamp(odbc::Connection&, const std::string&, std::string&, std::string&,
                               std::string&) {}

void SHIFTSRV::Com_funAdmGrpTimeStamp(odbc::Connection&, const std::string&, std::string&,
                                      std::string&, std::string&, std::string&, std::string&) {}

}  // namespace orgshift
