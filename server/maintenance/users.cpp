// Users: 204 add, 205 change, 206 delete, with the mail-server steps and the delete cascade.
#include <filesystem>
#include <system_error>

#include "server/maintenance/internal.h"

namespace maint {

namespace {

namespace fs = std::filesystem;

std::string Lines(const char* l1, const char* l2, const char* l3) {
  return std::string(kCrLf) + l1 + kCrLf + l2 + kCrLf + l3;
}

const std::string& Message1() {
  static const std::string m =
      Lines("入力された【ユーザーID】は",
            "すでに別のユーザーが「ユーザーID」または、「エイリアス」として使用しています。",
            "違う【ユーザーID】または、【エイリアス】を設定してください。");
  return m;
}
const std::string& Message2() {
  static const std::string m = Lines("入力された【エイリアス】は",
                                     "すでに別のユーザーが「ユーザーID」として使用しています。",
                                     "違う【エイリアス】を設定してください。");
  return m;
}
const std::string& Message3() {
  static const std::string m = Lines("入力された【エイリアス】は",
                                     "すでに別のユーザーが「同じエイリアス」で使用しています。",
                                     "違う【エイリアス】を設定してください。");
  return m;
}
const std::string& Message4() {
  static const std::string m = Lines("入力された【ユーザーID】は",
                                     "すでに別のユーザーが「エイリアス」として使用しています。",
                                     "違う【ユーザーID】を設定してください。");
  return m;
}

// The user row as stored: the password position holds the hash (empty when the stored
// password is kept).
struct UserRow {
  std::vector<std::string> d;  // 16 values
  bool keepPassword = false;
};

int funInsUser(Host& host, odbc::Connection& conn, const UserRow& u, std::string& sUpd_Flg,
               std::string& sErrMsg) {
  const auto& d = u.d;
  std::string dairi;
  if (!LoadSetting(host, "DAIRI_ONESELFFLG", dairi)) {
    host.Write("ERROR:READINFOFILE_SV_FOLDER");
    return -1;
  }
  sUpd_Flg = "0";
  std::vector<std::vector<std::string>> rows;
  std::string err;
  if (!QueryRows(conn,
                 "SELECT COUNT(*) AS CNT FROM " + host.USR_MST + " WHERE " + EqNc("USER_ID") +
                     " OR (" + EqNc("MAIL") + " AND IMAIL_FLG = '1')",
                 {d[0], d[0]}, rows, err)) {
    sErrMsg = std::string("funInsUser") + kCrLf + err;
    return -1;
  }
  long n = 0;
  if (!rows.empty()) ToNumber(rows[0][0], n);
  if (n > 0) {
    sUpd_Flg = "1";
    sErrMsg = Message1();
    return 0;
  }
  if (Trim(d[6]) == "1") {
    if (!QueryRows(conn,
                   "SELECT USER_ID, NAME_KJ, NAME_KN, MAIL, IMAIL_FLG FROM " + host.USR_MST +
                       " WHERE " + EqNc("USER_ID") + " OR (" + EqNc("MAIL") +
                       " AND IMAIL_FLG = '1') OR (" + EqNc("MAIL") + " AND IMAIL_FLG = '1')",
                   {d[5], d[5], d[0]}, rows, err)) {
      sErrMsg = std::string("funInsUser") + kCrLf + err;
      return -1;
    }
    for (const auto& r : rows) {
      if (SameNc(r[0], d[0])) continue;
      sUpd_Flg = "1";
      sErrMsg = SameNc(r[0], d[5]) ? Message2() : SameNc(r[3], d[5]) ? Message3() : Message4();
      return 0;
    }
  }
  const bool staging = host.Staging();
  if (!Exec(conn,
            "INSERT INTO " + host.USR_MST +
                " (USER_ID, NAME_KJ, NAME_KN, PASSWORD, PASSWORD_YMD, MAIL, IMAIL_FLG,"
                " MAIL_USE_FLG, MAIL_NM, EXT_TEL, POST_NM, DSP_NM, UPD_KBN, UPD_YMD, UPD_HMS,"
                " UPD_USR) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[14], d[15], d[7], d[8], d[9],
             staging ? std::string("4") : d[10], d[11], d[12], d[13]},
            sErrMsg)) {
    return -1;
  }
  std::string sql = "INSERT INTO T_PASSGEN" + host.DBWork + " (USER_ID";
  std::string marks = "?";
  odbc::Params p = {d[0]};
  for (int g = 1; g <= 10; ++g) {
    std::string gen = Digits(g, 2);
    sql += ", GEN" + gen + "_PASS, GEN" + gen + "_YMD, GEN" + gen + "_USR";
    marks += ", ?, ?, ?";
    if (g == 1) {
      p.insert(p.end(), {d[3], d[4], d[13]});
    } else {
      p.insert(p.end(), {std::string(), std::string(), std::string()});
    }
  }
  if (!Exec(conn, sql + ") VALUES (" + marks + ")", p, sErrMsg)) return -1;
  if (dairi == "1" &&
      !Exec(conn,
            "INSERT INTO T_SCHOPEN" + host.DBWork +
                " (KEY_CD, OPEN_KBN, OPEN_ID, SHORI_LVL, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR)"
                " VALUES (?, '2', ?, 'Z', ?, ?, ?, ?)",
            {d[0], d[0], d[10], d[11], d[12], d[13]}, sErrMsg)) {
    return -1;
  }
  std::string mode, addUse;
  if (!LoadSetting(host, "ML_MODE", mode) || !LoadSetting(host, "ML_ADDUSEFLG", addUse)) {
    host.Write("ERROR:READINFOFILE_SV_FOLDER");
    return -1;
  }
  const std::string shown = host.AppText("App_strDispMenu");
  bool reservation = false;
  for (const char* c : {"02", "20", "11", "12", "13", "14", "15", "16", "17", "18"}) {
    if (ContainsNc(shown, "/" + std::string(c) + "/")) reservation = true;
  }
  sql = "INSERT INTO " + host.USR_MNU + " (USER_ID";
  marks = "?";
  p = {d[0]};
  for (const auto& code : MenuCodes()) {
    bool listed = ContainsNc(shown, "/" + code + "/");
    std::string value = code;
    if (!listed && !(code == "02" && reservation)) {
      value = "ZZ";
    } else if (code == "23" && d[14] == "0") {
      value = "ZZ";
    } else if (code == "07" && addUse == "0" && (mode != "2" || d[14] == "0")) {
      value = "ZZ";
    }
    sql += ", MENU" + code;
    marks += ", ?";
    p.emplace_back(value);
  }
  sql += ", UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) VALUES (" + marks + ", ?, ?, ?, ?)";
  p.insert(p.end(), {d[10], d[11], d[12], d[13]});
  if (!Exec(conn, sql, p, sErrMsg)) return -1;
  return 0;
}

int funUpdUser(Host& host, odbc::Connection& conn, const UserRow& u, std::string& sUpd_Flg,
               std::string& sErrMsg) {
  const auto& d = u.d;
  sUpd_Flg = "0";
  std::string err;
  if (Trim(d[6]) == "1") {
    std::vector<std::vector<std::string>> rows;
    if (!QueryRows(conn,
                   "SELECT USER_ID, NAME_KJ, NAME_KN, MAIL, IMAIL_FLG FROM " + host.USR_MST +
                       " WHERE " + EqNc("USER_ID") + " OR (" + EqNc("MAIL") +
                       " AND IMAIL_FLG = '1')",
                   {d[5], d[5]}, rows, err)) {
      sErrMsg = std::string("funUpdUser") + kCrLf + err;
      return -1;
    }
    for (const auto& r : rows) {
      if (SameNc(r[0], d[0])) continue;
      sUpd_Flg = "1";
      sErrMsg = SameNc(r[0], d[5]) ? Message2() : Message3();
      return 0;
    }
  }
  const std::string oldFlag = host.Param("OldMail_UFL");
  const std::string& newFlag = d[14];
  if (newFlag == "0" || (oldFlag == "0" && newFlag != "0")) {
    std::vector<std::vector<std::string>> rows;
    if (!QueryRows(conn,
                   "SELECT U.MAIL_USE_FLG, M.MENU23, M.MENU07 FROM " + host.USR_MST + " U, " +
                       host.USR_MNU + " M WHERE UPPER(U.USER_ID) = UPPER(M.USER_ID) AND " +
                       EqNc("U.USER_ID"),
                   {d[0]}, rows, err)) {
      sErrMsg = std::string("funUpdUser(select MAIL_USE_FLG)") + kCrLf + err;
      return -1;
    }
    std::string stored, m23, m07;
    if (!rows.empty()) {
      stored = rows[0][0];
      m23 = rows[0][1];
      m07 = rows[0][2];
    }
    if (!(stored == "0" && newFlag == "0")) {
      std::string mode, addUse;
      if (!LoadSetting(host, "ML_MODE", mode) || !LoadSetting(host, "ML_ADDUSEFLG", addUse)) {
        host.Write("ERROR:READINFOFILE_SV_FOLDER");
        return -1;
      }
      std::string n23 = m23, n07 = m07;
      const bool m2 = mode == "2", a1 = addUse == "1", a0 = addUse == "0";
      if (newFlag == "0") {
        if (((m2 && a1) || m07 == "ZZ") && m23 == "23") {
          n23 = "ZZ";
        } else if (m2 && a0 && m07 == "07" && m23 == "ZZ") {
          n07 = "ZZ";
        } else if (m2 && a0 && m07 == "07" && m23 == "23") {
          n23 = "ZZ";
          n07 = "ZZ";
        }
      } else {
        if (((m2 && a1) || m07 == "07") && m23 == "ZZ") {
          n23 = "23";
        } else if (m2 && a0 && m07 == "ZZ" && m23 == "23") {
          n07 = "07";
        } else if (m2 && a0 && m07 == "ZZ" && m23 == "ZZ") {
          n23 = "23";
          n07 = "07";
        }
      }
      if (n23 != m23 || n07 != m07) {
        if (!Exec(conn,
                  "UPDATE " + host.USR_MNU +
                      " SET MENU23 = ?, MENU07 = ?, UPD_KBN = ?, UPD_YMD = ?, UPD_HMS = ?,"
                      " UPD_USR = ? WHERE " +
                      EqNc("USER_ID"),
                  {n23, n07, d[10], d[11], d[12], d[13], d[0]}, err)) {
          sErrMsg = std::string("funUpdUser") + kCrLf + err;
          return -1;
        }
      }
    }
  }
  std::string sql = "UPDATE " + host.USR_MST + " SET NAME_KJ = ?, NAME_KN = ?";
  odbc::Params p = {d[1], d[2]};
  if (!u.keepPassword) {
    sql += ", PASSWORD = ?, PASSWORD_YMD = ?";
    p.insert(p.end(), {d[3], d[4]});
  }
  sql += ", MAIL = ?, IMAIL_FLG = ?, MAIL_USE_FLG = ?, MAIL_NM = ?, EXT_TEL = ?, POST_NM = ?,"
         " DSP_NM = ?";
  p.insert(p.end(), {d[5], d[6], d[14], d[15], d[7], d[8], d[9]});
  if (!host.Staging()) {
    sql += ", UPD_KBN = ?";
    p.emplace_back(d[10]);
  }
  sql += ", UPD_YMD = ?, UPD_HMS = ?, UPD_USR = ? WHERE " + EqNc("USER_ID");
  p.insert(p.end(), {d[11], d[12], d[13], d[0]});
  long long n = 0;
  if (!Exec(conn, sql, p, err, &n)) {
    sErrMsg = std::string("funUpdUser") + kCrLf + err;
    return -1;
  }
  if (n == 0) {
    sErrMsg = std::string("funUpdUser") + kCrLf + kNoRowMessage;
    return -1;
  }
  return 0;
}

// Deletes the user's rows; in live mode also names the attachment folders to remove once the
// deletion is committed. Ids compare without regard to case in the database but not in the
// file system, so the folders are named by the id as stored (storedId).
int funDelUser(Host& host, odbc::Connection& conn, const std::string& user,
               const std::string& storedId, std::vector<std::string>& folders,
               std::string& sErrMsg) {
  std::string attach[3];
  const char* keys[3] = {"ML_READ_ATTACH_PATH", "ML_SEND_ATTACH_PATH", "ML_SAVE_ATTACH_PATH"};
  for (int i = 0; i < 3; ++i) {
    if (!LoadSetting(host, keys[i], attach[i])) {
      host.Write("ERROR:READINFOFILE_SV_FOLDER");
      sErrMsg = std::string("funDelUser") + kCrLf + keys[i];
      return -1;
    }
  }
  const std::string& w = host.DBWork;
  const std::string byUser = " WHERE " + EqNc("USER_ID");
  const std::string byParty = " WHERE " + EqNc("OPEN_ID") + " AND OPEN_KBN = '2'";
  std::vector<std::string> first = {
      "DELETE FROM " + host.USR_MST + byUser,
      "DELETE FROM " + host.USR_MNU + byUser,
      "DELETE FROM T_PASSGEN" + w + byUser,
      "DELETE FROM " + host.SEC_MEM + byUser,
      "DELETE FROM t_bbsopen" + w + byParty,
      "DELETE FROM t_rsvopen" + w + byParty,
      "DELETE FROM t_schopen" + w + byParty,
      "DELETE FROM t_schopen" + w + " WHERE " + EqNc("KEY_CD"),
      "DELETE FROM t_linkopen" + w + byParty,
      "DELETE FROM t_cabopen" + w + byParty,
      "DELETE FROM t_adbkopen" + w + byParty,
      "DELETE FROM rsv_approver_member" + w + byUser,
      "DELETE FROM T_TOPICOPEN" + w + byParty,
  };
  std::string err;
  for (size_t i = 0; i < first.size(); ++i) {
    long long n = 0;
    if (!Exec(conn, first[i], {user}, err, &n)) {
      sErrMsg = std::string("funDelUser") + kCrLf + err;
      return -1;
    }
    if (i == 0 && n == 0) {
      sErrMsg = std::string("funDelUser") + kCrLf + kNoRowMessage;
      return -1;
    }
  }
  if (host.Staging()) return 0;

  auto run = [&](const std::string& sql, const std::string& value) {
    if (!Exec(conn, sql, {value}, err)) {
      sErrMsg = std::string("funDelUser") + kCrLf + err;
      return false;
    }
    return true;
  };
  for (const char* t : {"custom_info"}) {
    if (!run(std::string("DELETE FROM ") + t + byUser, user)) return -1;
  }
  if (!run("DELETE FROM custom_info WHERE " + EqNc("MEMBER_ID"), user)) return -1;
  for (const char* t : {"custom_master", "RSV_APPROVE_STATUS", "top_setting", "user_setting",
                        "mail_setting", "MYLINK_INFO", "TODO_INFO"}) {
    if (!run(std::string("DELETE FROM ") + t + byUser, user)) return -1;
  }
  std::vector<std::vector<std::string>> groups;
  if (!QueryRows(conn, "SELECT ADGP_CD FROM PSADGP_INFO" + byUser, {user}, groups, err)) {
    sErrMsg = std::string("funDelUser") + kCrLf + err;
    return -1;
  }
  for (const auto& g : groups) {
    if (!run("DELETE FROM PSADDR_INFO WHERE ADGP_CD = ?", g[0])) return -1;
  }
  for (const char* t : {"PSADGP_INFO", "ZAISEKI_INFO", "MESSAGE_MAIL", "MESSAGE_INFO",
                        "ACCESS_INFO"}) {
    if (!run(std::string("DELETE FROM ") + t + byUser, user)) return -1;
  }
  if (!run("DELETE FROM ACCESS_TIME_BAT WHERE " + EqNc("ACC_BH_USER_ID"), user)) return -1;
  if (!run("DELETE FROM ACCESS_PAGE_BAT WHERE " + EqNc("ACC_BP_USER_ID"), user)) return -1;
  for (const char* t : {"LOG_GET", "LOG_GET_BAT", "LOG_BBS_GET", "LOG_BBS_BAT"}) {
    if (!run(std::string("DELETE FROM ") + t + byUser, user)) return -1;
  }
  if (!run("DELETE FROM WF_KENGEN" + byParty, user)) return -1;
  for (const char* t : {"WF_NENKYU", "WF_SYUKKINBO", "WF_SYUKKINBO_RIREKI"}) {
    if (!run(std::string("DELETE FROM ") + t + byUser, user)) return -1;
  }
  // The user id names one folder inside each attachment folder; an id that could step out
  // of it names none.
  if (IsPlainFolderName(storedId)) {
    for (const auto& a : attach) folders.push_back(host.MapPath(a + storedId));
  }
  return 0;
}

// Removes a folder tree; a folder that does not exist is no failure. A link is removed as a
// link, never followed.
bool RemoveFolder(const std::string& path, std::string& errText) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return true;
  if (!fs::is_directory(st) && !fs::is_symlink(st)) return true;
  fs::remove_all(path, ec);
  if (ec) {
    errText = "エラー番号 " + std::to_string(ec.value()) + " " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

void RegistUser1(Host& host, const std::string& sUpdKbn, const std::string& strUser,
                 const std::string& strUserKJ, const std::string& strUserKN,
                 const std::string& strPass, const std::string& strMAIL,
                 const std::string& flgMAIL, const std::string& strTEL,
                 const std::string& strPostNM, const std::string& strDspNM,
                 std::string strMailUseFlg, const std::string& strMail_NM) {
  std::string dsn, mailFolder, mailMode, isLocal, serverIp, proxyPort;
  if (!LoadSetting(host, "LOCAL_DB_DSN", dsn) || !LoadSetting(host, "ML_FOLDER", mailFolder) ||
      !LoadSetting(host, "ML_MODE", mailMode) || !LoadSetting(host, "ML_ISLOCAL", isLocal) ||
      !LoadSetting(host, "ML_SERVERIP", serverIp) ||
      !LoadSetting(host, "ML_EXEPROXY_PORT", proxyPort)) {
    host.Write("ERROR:READINFOFILE_SV_FOLDER");
    return;
  }
  if (strMailUseFlg.empty()) strMailUseFlg = "0";
  std::string sErrMsg;
  if (CheckAdminSession(host, sErrMsg) != 0) {
    host.Write("ERROR:SESSIONCHECK");
    return;
  }
  std::string mailPath;
  if (mailMode == "2") {
    mailPath = mailFolder;
    if (mailPath.back() != '/') mailPath += '/';
  }
  std::string ymd, hms, actor;
  GetDate(ymd, hms);
  host.SessionGet("PUB_USR_ID", actor);

  // Clear values for the mail tool; the stored row gets the hash.
  std::vector<std::string> mailData(16);
  UserRow row;
  row.d.resize(16);
  if (sUpdKbn == "2" || sUpdKbn == "3") {
    mailData = {strUser,   strUserKJ, strUserKN, strPass, ymd,   strMAIL,
                flgMAIL,   strTEL,    strPostNM, strDspNM, sUpdKbn == "2" ? "2" : "3",
                ymd,       hms,       actor,     strMailUseFlg, strMail_NM};
    row.d = mailData;
    row.keepPassword = sUpdKbn == "2" && strPass == kMaskedPassword;
    if (row.keepPassword) {
      row.d[3].clear();
      mailData[3].clear();
    } else if (!HashPassword(strPass, row.d[3])) {
      host.Write(std::string(sUpdKbn == "2" ? "ERROR:UPDATEUSER" : "ERROR:INSERTUSER") + kCrLf +
                 "password hashing failed");
      return;
    }
  } else if (sUpdKbn == "1") {
    mailData[0] = strUser;
    row.d[0] = strUser;
  } else {
    host.Write("ERROR:ILLEGALUPDATEFLAG");
    return;
  }

  odbc::Connection conn;
  if (host.DbOpen(dsn, conn, sErrMsg) != 0) {
    host.Write("ERROR:DBOPEN");
    return;
  }
  if (!BeginTrans(conn, sErrMsg)) {
    host.Write("ERROR:BEGINTRANSACTION");
    std::string e;
    if (!DbClose(conn, e)) host.Write("ERROR:DBCLOSE");
    return;
  }
  auto fail = [&](const std::string& reply) {
    std::string e;
    RollbackTrans(conn, e);
    host.Write(reply);
    if (!DbClose(conn, e)) host.Write("ERROR:DBCLOSE");
  };

  // The duplicate checks of user ids and aliases run under the user table's write lock, so they
  // see a user or alias that a concurrent request is about to commit instead of storing a
  // second one.
  if (!LockTable(conn, host.USR_MST, sErrMsg)) {
    fail(std::string(sUpdKbn == "1"   ? "ERROR:DELETEUSER"
                     : sUpdKbn == "2" ? "ERROR:UPDATEUSER"
                                      : "ERROR:INSERTUSER") +
         kCrLf + sErrMsg);
    return;
  }
  // The user's current mail data, read in the deleting transaction itself.
  std::string oldFlag, oldAlias, oldAliasFlg, storedId;
  if (sUpdKbn == "1") {
    std::vector<std::vector<std::string>> rows;
    if (!QueryRows(conn,
                   "SELECT MAIL, MAIL_USE_FLG, IMAIL_FLG, USER_ID FROM " + host.USR_MST + " WHERE " +
                       EqNc("USER_ID"),
                   {strUser}, rows, sErrMsg)) {
      fail("ERROR:DBSELECT");
      return;
    }
    if (!rows.empty()) {
      oldAlias = rows[0][0];
      oldFlag = rows[0][1];
      oldAliasFlg = rows[0][2];
      storedId = rows[0][3];
    }
  } else {
    oldFlag = host.Param("OldMail_UFL");
    oldAlias = host.Param("OldAlias");
    oldAliasFlg = host.Param("OldAlias_FL");
  }

  std::vector<std::vector<std::string>> sections;
  if (!QueryRows(conn, "SELECT SEC_CD FROM " + host.SEC_MEM + " WHERE " + EqNc("USER_ID"),
                 {strUser}, sections, sErrMsg)) {
    fail("ERROR:GETMAILINGLIST");
    return;
  }

  std::vector<std::string> folders;
  std::string dupFlag, detail;
  if (sUpdKbn == "1") {
    if (funDelUser(host, conn, strUser, storedId, folders, detail) != 0) {
      fail(std::string("ERROR:DELETEUSER") + kCrLf + detail);
      return;
    }
  } else {
    int rc = sUpdKbn == "2" ? funUpdUser(host, conn, row, dupFlag, detail)
                            : funInsUser(host, conn, row, dupFlag, detail);
    if (rc != 0) {
      fail(std::string(sUpdKbn == "2" ? "ERROR:UPDATEUSER" : "ERROR:INSERTUSER") + kCrLf +
           detail);
      return;
    }
    if (dupFlag == "1") {
      fail("ERROR:" + detail);
      return;
    }
  }

  std::string action;
  if (mailMode == "2" && !host.Staging() &&
      ((oldFlag != "0" && !oldFlag.empty()) || strMailUseFlg != "0")) {
    if (sUpdKbn == "1") {
      action = "1";
    } else if (SameNc(strMailUseFlg, oldFlag)) {
      action = sUpdKbn;
    } else if (oldFlag != "0" && strMailUseFlg == "0") {
      action = "1";
    } else if ((oldFlag == "0" || oldFlag.empty()) && strMailUseFlg != "0") {
      action = "3";
    } else {
      action = sUpdKbn;
    }
    // The account change only sets the password; with the password kept there is nothing to
    // change, and an account cannot be made without one.
    bool accountStep = !(action == "2" && row.keepPassword);
    if (action == "3" && row.keepPassword) {
      fail("ERROR:ADDMAILUSER" + std::string("パスワードを入力してください。"));
      return;
    }
    if (accountStep && host.AdmMailMember(action, mailPath, mailData, detail) != 0) {
      fail("ERROR:ADDMAILUSER" + detail);
      return;
    }
    if (host.AdmMailAlias1(conn, action, mailPath, mailData, oldAlias, oldAliasFlg, detail) !=
        0) {
      fail("ERROR:ADDMAILALIAS" + detail);
      return;
    }
    if (action == "1") {
      // Removed once the deletion is stored; an id that could step out of the folder names none.
      const std::string& mailbox = sUpdKbn == "1" ? storedId : strUser;
      if (IsPlainFolderName(mailbox)) folders.push_back(mailPath + "users/" + mailbox);
    }
  }

  if (!CommitTrans(conn, sErrMsg)) {
    fail("ERROR:DBCOMMIT" + sErrMsg);
    return;
  }

  // The session follows the stored values of its own user.
  std::string me;
  if (host.SessionGet("PUB_USR_ID", me) && SameNc(me, strUser)) {
    host.SessionSet("PUB_MAIL", sUpdKbn == "1" ? std::string() : strMAIL);
    // The session never holds a password: a changed one leaves these values empty.
    if (sUpdKbn == "1" || !row.keepPassword) {
      host.SessionSet("PUB_USR_PW", "");
      host.SessionSet("PUB_MAIL_USR_PW", "");
    }
  }

  bool folderFailed = false;
  for (const auto& f : folders) {
    std::string e;
    if (!RemoveFolder(f, e)) {
      if (!folderFailed) host.Write("ERROR:DELETEFOLDER" + e);
      folderFailed = true;
    }
  }
  if ((action == "1" || sUpdKbn == "1") && !host.Staging()) {
    for (const auto& s : sections) host.DelMailList(conn, s[0], strUser);
  }
  if (!DbClose(conn, sErrMsg)) {
    host.Write("ERROR:DBCLOSE" + sErrMsg);
    return;
  }
  if (!folderFailed) host.Write("OK");
}

}  // namespace maint
