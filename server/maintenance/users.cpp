// Users: 204 add, 205 change, 206 delete, with the mail-server steps and the delete cascade.
#include <filesystem>
#include <system_error>

#include "db/access.h"
#include "platform/text/strings.h"
#include "server/mailadmin/mailrules.h"
#include "server/maintenance/checks.h"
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

// The user row as stored: password holds the hash (empty when the stored password is kept).
struct UserRow {
  std::string id;
  std::string nameKj;
  std::string nameKn;
  std::string password;
  std::string passwordYmd;
  std::string mail;         // an address, or an alias when imailFlg is "1"
  std::string imailFlg;
  std::string extTel;
  std::string postNm;
  std::string dspNm;
  std::string updKbn;
  std::string updYmd;
  std::string updHms;
  std::string updUsr;
  std::string mailUseFlg;
  std::string mailNm;
  bool keepPassword = false;
};

int funInsUser(Host& host, odbc::Connection& conn, const UserRow& u, std::string& sUpd_Flg,
               std::string& sErrMsg) {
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
                 {u.id, u.id}, rows, err)) {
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
  if (text::TrimSpaces(u.imailFlg) == "1") {
    if (!QueryRows(conn,
                   "SELECT USER_ID, NAME_KJ, NAME_KN, MAIL, IMAIL_FLG FROM " + host.USR_MST +
                       " WHERE " + EqNc("USER_ID") + " OR (" + EqNc("MAIL") +
                       " AND IMAIL_FLG = '1') OR (" + EqNc("MAIL") + " AND IMAIL_FLG = '1')",
                   {u.mail, u.mail, u.id}, rows, err)) {
      sErrMsg = std::string("funInsUser") + kCrLf + err;
      return -1;
    }
    for (const auto& r : rows) {
      if (orgdb::SameUserId(r[0], u.id)) continue;
      sUpd_Flg = "1";
      sErrMsg = orgdb::SameUserId(r[0], u.mail) ? Message2()
                : SameNc(r[3], u.mail)              ? Message3()
                                                    : Message4();
      return 0;
    }
  }
  const bool staging = host.Staging();
  if (!Exec(conn,
            "INSERT INTO " + host.USR_MST +
                " (USER_ID, NAME_KJ, NAME_KN, PASSWORD, PASSWORD_YMD, MAIL, IMAIL_FLG,"
                " MAIL_USE_FLG, MAIL_NM, EXT_TEL, POST_NM, DSP_NM, UPD_KBN, UPD_YMD, UPD_HMS,"
                " UPD_USR) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {u.id, u.nameKj, u.nameKn, u.password, u.passwordYmd, u.mail, u.imailFlg, u.mailUseFlg, u.mailNm, u.extTel, u.postNm, u.dspNm,
             staging ? std::string("4") : u.updKbn, u.updYmd, u.updHms, u.updUsr},
            sErrMsg)) {
    return -1;
  }
  std::string sql = "INSERT INTO T_PASSGEN" + host.DBWork + " (USER_ID";
  std::string marks = "?";
  odbc::Params p = {u.id};
  for (int g = 1; g <= 10; ++g) {
    std::string gen = Digits(g, 2);
    sql += ", GEN" + gen + "_PASS, GEN" + gen + "_YMD, GEN" + gen + "_USR";
    marks += ", ?, ?, ?";
    if (g == 1) {
      p.insert(p.end(), {u.password, u.passwordYmd, u.updUsr});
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
            {u.id, u.id, u.updKbn, u.updYmd, u.updHms, u.updUsr}, sErrMsg)) {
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
  p = {u.id};
  for (const auto& code : MenuCodes()) {
    bool listed = ContainsNc(shown, "/" + code + "/");
    std::string value = code;
    if (!listed && !(code == "02" && reservation)) {
      value = "ZZ";
    } else if (code == "23" && u.mailUseFlg == "0") {
      value = "ZZ";
    } else if (code == "07" && addUse == "0" && (mode != "2" || u.mailUseFlg == "0")) {
      value = "ZZ";
    }
    sql += ", MENU" + code;
    marks += ", ?";
    p.emplace_back(value);
  }
  sql += ", UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) VALUES (" + marks + ", ?, ?, ?, ?)";
  p.insert(p.end(), {u.updKbn, u.updYmd, u.updHms, u.updUsr});
  if (!Exec(conn, sql, p, sErrMsg)) return -1;
  return 0;
}

int funUpdUser(Host& host, odbc::Connection& conn, const UserRow& u, const std::string& oldFlag,
               std::string& sUpd_Flg, std::string& sErrMsg) {
  sUpd_Flg = "0";
  std::string err;
  if (text::TrimSpaces(u.imailFlg) == "1") {
    std::vector<std::vector<std::string>> rows;
    if (!QueryRows(conn,
                   "SELECT USER_ID, NAME_KJ, NAME_KN, MAIL, IMAIL_FLG FROM " + host.USR_MST +
                       " WHERE " + EqNc("USER_ID") + " OR (" + EqNc("MAIL") +
                       " AND IMAIL_FLG = '1')",
                   {u.mail, u.mail}, rows, err)) {
      sErrMsg = std::string("funUpdUser") + kCrLf + err;
      return -1;
    }
    for (const auto& r : rows) {
      if (orgdb::SameUserId(r[0], u.id)) continue;
      sUpd_Flg = "1";
      sErrMsg = orgdb::SameUserId(r[0], u.mail) ? Message2() : Message3();
      return 0;
    }
  }
  const std::string& newFlag = u.mailUseFlg;
  if (newFlag == "0" || (oldFlag == "0" && newFlag != "0")) {
    std::vector<std::vector<std::string>> rows;
    if (!QueryRows(conn,
                   "SELECT U.MAIL_USE_FLG, M.MENU23, M.MENU07 FROM " + host.USR_MST + " U, " +
                       host.USR_MNU + " M WHERE U.USER_ID = M.USER_ID AND " +
                       EqNc("U.USER_ID"),
                   {u.id}, rows, err)) {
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
                  {n23, n07, u.updKbn, u.updYmd, u.updHms, u.updUsr, u.id}, err)) {
          sErrMsg = std::string("funUpdUser") + kCrLf + err;
          return -1;
        }
      }
    }
  }
  std::string sql = "UPDATE " + host.USR_MST + " SET NAME_KJ = ?, NAME_KN = ?";
  odbc::Params p = {u.nameKj, u.nameKn};
  if (!u.keepPassword) {
    sql += ", PASSWORD = ?, PASSWORD_YMD = ?";
    p.insert(p.end(), {u.password, u.passwordYmd});
  }
  sql += ", MAIL = ?, IMAIL_FLG = ?, MAIL_USE_FLG = ?, MAIL_NM = ?, EXT_TEL = ?, POST_NM = ?,"
         " DSP_NM = ?";
  p.insert(p.end(), {u.mail, u.imailFlg, u.mailUseFlg, u.mailNm, u.extTel, u.postNm, u.dspNm});
  if (!host.Staging()) {
    sql += ", UPD_KBN = ?";
    p.emplace_back(u.updKbn);
  }
  sql += ", UPD_YMD = ?, UPD_HMS = ?, UPD_USR = ? WHERE " + EqNc("USER_ID");
  p.insert(p.end(), {u.updYmd, u.updHms, u.updUsr, u.id});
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

// ---- the steps of a user registration ------------------------------------------------------------

// The settings a registration reads before anything else.
struct UserSettings {
  std::string dsn, mailFolder, mailMode, isLocal, serverIp, proxyPort;
  std::string mailPath;  // the mail folder ending in "/" in mail mode "2"; "" otherwise
};

bool LoadUserSettings(Host& host, UserSettings& s) {
  if (!LoadSetting(host, "LOCAL_DB_DSN", s.dsn) || !LoadSetting(host, "ML_FOLDER", s.mailFolder) ||
      !LoadSetting(host, "ML_MODE", s.mailMode) || !LoadSetting(host, "ML_ISLOCAL", s.isLocal) ||
      !LoadSetting(host, "ML_SERVERIP", s.serverIp) ||
      !LoadSetting(host, "ML_EXEPROXY_PORT", s.proxyPort)) {
    return false;
  }
  if (s.mailMode == "2") {
    s.mailPath = s.mailFolder;
    if (s.mailPath.back() != '/') s.mailPath += '/';
  }
  return true;
}

// The reply token of a failed store for the kind of change.
std::string StoreFailure(const std::string& sUpdKbn) {
  return sUpdKbn == "1" ? "ERROR:DELETEUSER" : sUpdKbn == "2" ? "ERROR:UPDATEUSER" : "ERROR:INSERTUSER";
}

// The row to store (with the password's hash) and the values for the mail steps (with the
// password in clear). False with the reply in `reply` when the kind is unknown or hashing fails.
bool BuildUser(const std::string& sUpdKbn, const UserRow& given, UserRow& row,
               orgshift::MailUser& mail, std::string& reply) {
  if (sUpdKbn == "1") {
    row = UserRow{};
    row.id = given.id;
    mail = {given.id, "", "", "", ""};
    return true;
  }
  if (sUpdKbn != "2" && sUpdKbn != "3") {
    reply = "ERROR:ILLEGALUPDATEFLAG";
    return false;
  }
  row = given;
  row.updKbn = sUpdKbn;
  row.keepPassword = sUpdKbn == "2" && given.password == kMaskedPassword;
  mail = {given.id, given.password, given.mail, given.imailFlg, ""};
  if (row.keepPassword) {
    row.password.clear();
    mail.password.clear();
  } else if (given.password.empty()) {
    // No password is no hash: the login finds none and refuses every password, the empty one
    // included, until a password is set.
    row.password.clear();
  } else if (!HashPassword(given.password, row.password)) {
    reply = StoreFailure(sUpdKbn) + kCrLf + "password hashing failed";
    return false;
  }
  return true;
}

// What the user's mail values were before this change: read from the stored row in the
// changing transaction itself, under the user table's lock, never taken from the client (a
// dialog opened before another administrator's change sends values that are no longer
// stored, and the mail server would keep an alias the database no longer names). No row (an
// addition) leaves them empty.
struct OldMail {
  std::string useFlag, alias, aliasFlag;
  std::string storedId;  // the id as stored
};

bool ReadOldMail(Host& host, odbc::Connection& conn, const std::string& strUser, OldMail& old,
                 std::string& sErrMsg) {
  std::vector<std::vector<std::string>> rows;
  if (!QueryRows(conn,
                 "SELECT MAIL, MAIL_USE_FLG, IMAIL_FLG, USER_ID FROM " + host.USR_MST + " WHERE " +
                     EqNc("USER_ID"),
                 {strUser}, rows, sErrMsg)) {
    return false;
  }
  if (!rows.empty()) {
    old.alias = rows[0][0];
    old.useFlag = rows[0][1];
    old.aliasFlag = rows[0][2];
    old.storedId = rows[0][3];
  }
  return true;
}

// Deletes, changes or adds the user's rows. False with the reply in `reply`; the folders of a
// deleted user go to `folders`.
bool StoreUser(Host& host, odbc::Connection& conn, const std::string& sUpdKbn,
               const std::string& strUser, const UserRow& row, const OldMail& old,
               std::vector<std::string>& folders, std::string& reply) {
  std::string detail;
  if (sUpdKbn == "1") {
    if (funDelUser(host, conn, strUser, old.storedId, folders, detail) != 0) {
      reply = std::string("ERROR:DELETEUSER") + kCrLf + detail;
      return false;
    }
    return true;
  }
  std::string dupFlag;
  int rc = sUpdKbn == "2" ? funUpdUser(host, conn, row, old.useFlag, dupFlag, detail)
                          : funInsUser(host, conn, row, dupFlag, detail);
  if (rc != 0) {
    reply = StoreFailure(sUpdKbn) + kCrLf + detail;
    return false;
  }
  if (dupFlag == "1") {
    reply = "ERROR:" + detail;
    return false;
  }
  return true;
}

// The mail server's action for this change: "1" remove, "2" change, "3" add, "" none (mail
// mode other than "2", staging, or mail use off before and after).
std::string MailAction(const Host& host, const UserSettings& settings, const std::string& sUpdKbn,
                       const std::string& oldFlag, const std::string& newFlag) {
  if (settings.mailMode != "2" || host.Staging() ||
      !((oldFlag != "0" && !oldFlag.empty()) || newFlag != "0")) {
    return "";
  }
  if (sUpdKbn == "1") return "1";
  if (SameNc(newFlag, oldFlag)) return sUpdKbn;
  if (oldFlag != "0" && newFlag == "0") return "1";
  if ((oldFlag == "0" || oldFlag.empty()) && newFlag != "0") return "3";
  return sUpdKbn;
}

// Takes away the account of an addition that is not stored, by its mark, with the mailbox
// folder the addition made: a later user of the same id must not find its mail. The account
// tool takes the folder only when the marked addition made it (see RemoveAccountAndMailbox).
void RemoveAddedAccount(Host& host, const UserSettings& settings,
                        const orgshift::MailUser& mail) {
  static_cast<void>(RemoveAccountAndMailbox(host, settings.mailPath, mail));
}

// Puts the aliases back as they were before the alias step of the action: the same step with
// the old and the new values exchanged (what it added is removed, what it removed is added).
void UndoAliasStep(Host& host, odbc::Connection& conn, const std::string& action,
                   const UserSettings& settings, const orgshift::MailUser& mail,
                   const OldMail& old) {
  const bool removal = action == "1";
  const bool addition = action == "3";
  orgshift::MailUser back = mail;
  back.mail = addition ? std::string() : old.alias;
  back.aliasFlag = addition ? std::string("0") : old.aliasFlag;
  const std::string now = removal ? std::string() : mail.mail;
  const std::string nowFlag = removal ? std::string("0") : mail.aliasFlag;
  std::string detail;
  host.AdmMailAlias1(conn, "2", settings.mailPath, back, now, nowFlag, detail);
}

// Whether the action runs an account step: the account change only sets the password (with
// the password kept there is nothing to change), and a removed account cannot be given back
// (no password): it is removed once the row is gone for good, after the commit, from the line
// written down for it.
bool HasAccountStep(const std::string& action, const UserRow& row) {
  return !(action == "2" && row.keepPassword) && action != "1";
}

// Every value either step hands to a tool is checked before anything is written down or run:
// the account made by the first step would otherwise stay on the mail server when the alias
// step refuses its value, and a line naming a value the tools refuse could never be settled.
// False with the reply in `reply`.
bool MailValuesAccepted(Host& host, const std::string& action, const UserRow& row,
                        const orgshift::MailUser& mail, const OldMail& old, std::string& reply) {
  // An account cannot be made without a password.
  if (action == "3" && row.keepPassword) {
    reply = "ERROR:ADDMAILUSER" + std::string("パスワードを入力してください。");
    return false;
  }
  std::string refused;
  if (host.CheckMailValues(action, HasAccountStep(action, row), mail, old.alias, old.aliasFlag,
                           refused) != 0) {
    reply = Refusal(refused, "not accepted by the mail server");
    return false;
  }
  return true;
}

// Runs the account and alias steps of the action inside the open transaction (the values are
// accepted, MailValuesAccepted). A removal gives the account its mark (mail.mark) and runs its
// alias step here: the account and its mailbox go after the commit, and only while the account
// carries that mark (see RegistUser1). False with the reply in `reply`; `aliasToolRan` tells
// whether the alias step was reached.
bool SyncMailServer(Host& host, odbc::Connection& conn, const std::string& action,
                    const UserSettings& settings, const UserRow& row,
                    const orgshift::MailUser& mail, const OldMail& old, std::string& reply,
                    bool& aliasToolRan) {
  aliasToolRan = false;
  const bool accountStep = HasAccountStep(action, row);
  // The steps are ordered so that the one that cannot be undone comes last, and a failed
  // second step undoes the first: an addition makes the account before its alias (which
  // names it) and removes the account again when the alias fails; a change and a removal
  // change the alias first and put it back when the account step fails (a password or a
  // removed account cannot be given back). A step also finds its work done by an earlier run
  // cut short (a removed account stays removed, an alias already naming the user stays); an
  // account there already is refused (the settling has removed every account a cut-off request
  // of this system made, so it is one this system did not make).
  std::string detail;
  const bool accountFirst = action == "3";
  if (accountFirst && host.AdmMailMember(action, settings.mailPath, mail, detail) != 0) {
    reply = "ERROR:ADDMAILUSER" + detail;
    return false;
  }
  // The mark is given on the mail server's host by its tool, where the account is: an account
  // that is gone already needs none.
  if (action == "1" && host.AdmMailMember("4", settings.mailPath, mail, detail) != 0) {
    reply = "ERROR:ADDMAILUSER" + detail;
    return false;
  }
  aliasToolRan = true;
  if (host.AdmMailAlias1(conn, action, settings.mailPath, mail, old.alias, old.aliasFlag,
                         detail) != 0) {
    if (accountFirst) RemoveAddedAccount(host, settings, mail);
    reply = "ERROR:ADDMAILALIAS" + detail;
    return false;
  }
  if (!accountFirst && accountStep &&
      host.AdmMailMember(action, settings.mailPath, mail, detail) != 0) {
    UndoAliasStep(host, conn, action, settings, mail, old);
    reply = "ERROR:ADDMAILUSER" + detail;
    return false;
  }
  return true;
}

// The alias tool refused the addition of the alias: it names another address already (the
// same address is no refusal), so the tool changed nothing. Any other failure (no answer, a
// full disk) may have left a change behind and is settled as written down.
bool AliasAdditionRefused(const std::string& reply) {
  return reply.rfind("ERROR:ADDMAILALIAS", 0) == 0 && ContainsNc(reply, "alias exists");
}

// The account tool refused to make the account: one of that id is there already, so the tool
// changed nothing.
bool AccountAdditionRefused(const std::string& reply) {
  return reply.rfind("ERROR:ADDMAILUSER", 0) == 0 && ContainsNc(reply, " exists") &&
         !ContainsNc(reply, "Socket");
}

// Writes down the aliases the alias step may add or remove: the stored one and the new one.
bool RecordAliases(MailSteps& steps, const orgshift::MailUser& mail, const OldMail& old) {
  if (SameNc(text::TrimSpaces(old.aliasFlag), "1") && !text::TrimSpaces(old.alias).empty() &&
      !steps.RecordAlias(old.alias, mail.id)) {
    return false;
  }
  return !(SameNc(text::TrimSpaces(mail.aliasFlag), "1") && !text::TrimSpaces(mail.mail).empty() &&
           !steps.RecordAlias(mail.mail, mail.id));
}

// The session follows the stored values of its own user, and never holds a password: a changed
// or deleted one leaves the password values empty.
void RefreshSession(Host& host, const std::string& sUpdKbn, const std::string& strUser,
                    const std::string& strMAIL, bool keepPassword,
                    const std::string& passwordHash) {
  std::string me;
  if (!host.SessionGet("PUB_USR_ID", me) || !orgdb::SameUserId(me, strUser)) return;
  host.SessionSet("PUB_MAIL", sUpdKbn == "1" ? std::string() : strMAIL);
  if (sUpdKbn == "1" || !keepPassword) {
    host.SessionSet("PUB_USR_PW", "");
    host.SessionSet("PUB_MAIL_USR_PW", "");
  }
  // The user's own session goes on with the password just stored (the others end).
  if (sUpdKbn == "2" && !keepPassword && !host.Staging()) {
    host.SessionSet("PUB_USR_STAMP", orgdb::PasswordStamp(passwordHash));  // the engine's name
  }
}

// Removes the folders of a deleted user; the first failure is written. False on a failure.
bool RemoveUserFolders(Host& host, const std::vector<std::string>& folders) {
  bool failed = false;
  for (const auto& f : folders) {
    std::string e;
    if (!RemoveFolder(f, e)) {
      if (!failed) host.Write("ERROR:DELETEFOLDER" + e);
      failed = true;
    }
  }
  return !failed;
}

}  // namespace

void RegistUser1(Host& host, const std::string& sUpdKbn, const std::string& strUser,
                 const std::string& strUserKJ, const std::string& strUserKN,
                 const std::string& strPass, const std::string& strMAIL,
                 const std::string& flgMAIL, const std::string& strTEL,
                 const std::string& strPostNM, const std::string& strDspNM,
                 std::string strMailUseFlg, const std::string& strMail_NM) {
  UserSettings settings;
  if (!LoadUserSettings(host, settings)) {
    host.Write("ERROR:READINFOFILE_SV_FOLDER");
    return;
  }
  if (strMailUseFlg.empty()) strMailUseFlg = "0";
  std::string sErrMsg;
  if (CheckAdminSession(host, sErrMsg) != 0) {
    host.Write("ERROR:SESSIONCHECK");
    return;
  }
  UserRow given;
  given.id = strUser;
  given.nameKj = strUserKJ;
  given.nameKn = strUserKN;
  given.password = strPass;
  given.mail = strMAIL;
  given.imailFlg = flgMAIL;
  given.extTel = strTEL;
  given.postNm = strPostNM;
  given.dspNm = strDspNM;
  given.mailUseFlg = strMailUseFlg;
  given.mailNm = strMail_NM;
  GetDate(given.updYmd, given.updHms);
  given.passwordYmd = given.updYmd;
  host.SessionGet("PUB_USR_ID", given.updUsr);

  UserRow row;
  orgshift::MailUser mail;
  std::string reply;
  if (!BuildUser(sUpdKbn, given, row, mail, reply)) {
    host.Write(reply);
    return;
  }

  odbc::Connection conn;
  if (host.DbOpen(settings.dsn, conn, sErrMsg) != 0) {
    host.Write(OpenFailureCode(sErrMsg));
    return;
  }
  if (!BeginTrans(conn, sErrMsg)) {
    host.Write("ERROR:BEGINTRANSACTION");
    std::string e;
    if (!DbClose(conn, e)) host.Write("ERROR:DBCLOSE");
    return;
  }
  auto fail = [&](const std::string& failure) {
    std::string e;
    RollbackTrans(conn, e);
    host.Write(failure);
    if (!DbClose(conn, e)) host.Write("ERROR:DBCLOSE");
  };

  // The duplicate checks of user ids and aliases run under the user table's write lock, so they
  // see a user or alias that a concurrent request is about to commit instead of storing a
  // second one. A change or a deletion may change who is an administrator (a password, a user
  // row): the membership table is locked too, after the user table as every change that runs
  // that rule does, since a concurrent change of a membership counts as well.
  // A live change takes the locks of the mail steps (the same order, the section table last)
  // and first settles what an earlier change cut off left on the mail server.
  const bool adminRule = sUpdKbn == "1" || sUpdKbn == "2";
  const bool live = !host.Staging();
  if (!(live        ? LockForMailSteps(host, conn, sErrMsg)
        : adminRule ? LockForAdministrators(host, conn, sErrMsg)
                    : LockTable(conn, host.USR_MST, sErrMsg))) {
    fail(StoreFailure(sUpdKbn) + kCrLf + sErrMsg);
    return;
  }
  if (!SessionHoldsInChange(host, conn)) return;
  MailSteps steps(host);
  if (live && !steps.Settle(conn)) {
    fail(StoreFailure(sUpdKbn) + kCrLf + kMailStepsUnreadable);
    return;
  }
  OldMail old;
  if (!ReadOldMail(host, conn, strUser, old, sErrMsg)) {
    fail("ERROR:DBSELECT");
    return;
  }
  // Ids compare without regard to case in the database but not on the mail server: a change
  // or a deletion names the account, its alias's target, its mailbox and its list address by
  // the id as stored, never by the request's spelling.
  const std::string& mailId = old.storedId.empty() ? strUser : old.storedId;
  mail.id = mailId;
  std::vector<std::vector<std::string>> sections;
  if (!QueryRows(conn, "SELECT SEC_CD FROM " + host.SEC_MEM + " WHERE " + EqNc("USER_ID"),
                 {strUser}, sections, sErrMsg)) {
    fail("ERROR:GETMAILINGLIST");
    return;
  }
  // A change or a deletion may bring nearer the first day without an administrator (a cleared
  // password, a deleted user): read before it, checked after it, under both locks and before
  // the mail server is touched.
  std::string noAdminBefore;
  if (adminRule && !FirstDayWithoutAdmin(host, conn, given.updYmd, noAdminBefore, sErrMsg)) {
    fail("ERROR:DBSELECT" + sErrMsg);
    return;
  }
  std::vector<std::string> folders;
  if (!StoreUser(host, conn, sUpdKbn, strUser, row, old, folders, reply) ||
      (adminRule && !AdminDayKept(host, conn, given.updYmd, noAdminBefore, reply))) {
    fail(reply);
    return;
  }
  const std::string action = MailAction(host, settings, sUpdKbn, old.useFlag, strMailUseFlg);
  // A password change cut off before its commit may have left the mail server with a password
  // the database does not hold, and the plain password is not kept: until a request sets the
  // user's password again, one that keeps it is refused and asks for it.
  if (action == "2" && row.keepPassword) {
    bool unsettled = false;
    if (!steps.PasswordUnsettled(mailId, unsettled)) {
      fail(StoreFailure(sUpdKbn) + kCrLf + kMailStepsUnreadable);
      return;
    }
    if (unsettled) {
      fail("ERROR:ADDMAILUSER" + std::string("パスワードを入力してください。"));
      return;
    }
  }
  if (!action.empty() && !MailValuesAccepted(host, action, row, mail, old, reply)) {
    fail(reply);
    return;
  }
  // A removed user's mailbox that could not be removed yet is never handed to a new user of
  // the same id: the addition waits until the settling has removed it.
  if (action == "3") {
    bool unsettled = false;
    if (!steps.AccountUnsettled(mailId, unsettled)) {
      fail(StoreFailure(sUpdKbn) + kCrLf + kMailStepsUnreadable);
      return;
    }
    if (unsettled) {
      fail("ERROR:ADDMAILUSER" + std::string("the mailbox of an earlier user ") + mailId +
           " is not removed yet; the id can be given again once it is");
      return;
    }
  }
  // Every alias the steps may add or remove, and every list the user leaves, is written down
  // before the first step runs (see MailSteps).
  const bool leavesLists = (action == "1" || sUpdKbn == "1") && live;
  std::vector<std::string> codes;
  for (const auto& s : sections) codes.push_back(s[0]);
  const bool accountMade = action == "3", accountRemoved = action == "1";
  // The account an addition makes carries this request's mark: a settling of the line removes
  // that account only, never one the mail server had before under the id. A removal gives the
  // account this mark before its commit, under the locks, so that a removal after the commit
  // (or a later request finishing it) takes that account only, never one of the id the mail
  // server makes meanwhile.
  if (accountMade || accountRemoved) mail.mark = steps.Mark();
  // Whether the addition's mailbox folder is its own is known only to the account tool, under
  // its lock: a marked addition makes the folder itself and is refused over one that is there
  // (the mail server's removal leaves it, with the former account's mail), and a tool that
  // takes such a folder over leaves it to the marked removal. The service never looks at the
  // folder: what it saw could change before the tool takes its lock (another addition of the
  // id, the mail administrator), so the undo and the settling of an addition ask the tool for
  // the folder on either route.
  if ((!action.empty() && !RecordAliases(steps, mail, old)) ||
      (accountMade && !steps.RecordAccountMade(mailId)) ||
      (accountRemoved && !steps.RecordAccount(mailId, mail.mark)) ||
      (action == "2" && !row.keepPassword && !steps.RecordPassword(mailId)) ||
      (leavesLists && !RecordMailLists(host, conn, codes, mailId, steps))) {
    fail("ERROR:ADDMAILALIAS" + std::string("the mail steps cannot be written down"));
    return;
  }
  bool aliasToolRan = false;
  if (!action.empty() &&
      !SyncMailServer(host, conn, action, settings, row, mail, old, reply, aliasToolRan)) {
    if (AliasAdditionRefused(reply)) steps.StrikeRefusedAlias(mail.mail, mailId);
    // Refused before the alias tool ran: no alias was touched.
    if (!aliasToolRan) steps.StrikeOwn("alias");
    // The account tool refused an account that is there already (the mail server's own, or
    // another's): it changed nothing, and the settling must not take that account away.
    if (AccountAdditionRefused(reply)) steps.StrikeOwn("made");
    fail(reply);
    return;
  }
  // The user leaves the lists with the mail use or the row, before the commit as the other
  // mail steps (see LeaveMailLists).
  if (leavesLists) LeaveMailLists(host, conn, codes, mailId);
  if (!CommitTrans(conn, sErrMsg)) {
    // What the mail server is given back is what the database holds once the change is rolled
    // back (the aliases, the list addresses; an added account goes with its mailbox).
    // The code first: the settling's own transaction forgets whether the outcome is unknown.
    const std::string failure = std::string(CommitFailureCode(conn)) + sErrMsg;
    steps.SettleAfterRollback(conn);
    fail(failure);
    return;
  }
  // A removed user's (or mail use's) account and mailbox go now that the row is committed; one
  // that cannot be removed stays written down, and the next mail-changing request removes it.
  std::string accountLeft;
  // The password the database holds now is the one the mail server was given.
  if ((action == "2" || action == "3") && !row.keepPassword) steps.PasswordSet(mailId);
  if (!accountRemoved) {
    steps.Forget();
  } else if (!steps.SettleAfterCommit(conn)) {
    accountLeft = "ERROR:ADDMAILUSER" + std::string("the account of ") + mailId +
                  " could not be removed yet; the next change removes it";
  }

  RefreshSession(host, sUpdKbn, strUser, strMAIL, row.keepPassword, row.password);
  // Sessions end with their user: a deleted user's sessions end (a user created later under
  // the same id must not inherit them), and a new password ends the user's other sessions.
  // A staging change is only a plan and logs nobody out.
  if (!host.Staging()) {
    if (sUpdKbn == "1") {
      host.EndUserSessions(strUser, true);
    } else if (sUpdKbn == "2" && !row.keepPassword) {
      host.EndUserSessions(strUser, false);
    }
  }
  const bool foldersRemoved = RemoveUserFolders(host, folders);
  if (!DbClose(conn, sErrMsg)) {
    host.Write("ERROR:DBCLOSE" + sErrMsg);
    return;
  }
  if (!accountLeft.empty()) {
    host.Write(accountLeft);
  } else if (foldersRemoved) {
    host.Write("OK");
  }
}

}  // namespace maint
