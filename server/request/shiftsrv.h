// The organisation request web class SHIFTSRV.
//
// One instance serves one HTTP request to the host page "SHIFTSRV.ASP". Its start event
// (WebClass_Start) is the dispatcher: it reads ReqNo and DBFlg, points the table-name
// properties at the live tables or their "_WORK" staging copies, checks the caller's session,
// refuses a change request whose query holds a value no change may store (RefuseUnstorableBytes)
// and calls exactly one member, which writes the whole reply.
//
// Members live in two places:
//   - the read requests (001, 002, 101-106, 108-110) are member functions of this class;
//   - the change requests (201-213) and the mailing-list names request (107) are written by
//     the maintenance and mail-administration libraries as free functions over SHIFTSRV and
//     registered in a MemberTable by the host program (RegisterMaintenanceMembers in
//     server/maintenance/shiftsrv_host.h, RegisterMailAdminMembers in server/mailadmin/mailadmin.h). This library depends on neither of them. A request of
//     the protocol whose member is not registered answers "ERROR:NOTIMPLEMENTED".
//
// How a member is written (registered members follow the same pattern):
//
//   void ChangeGroupDisp(SHIFTSRV& web) {
//     // 1. Parameters: from the query string, by name; absent ones read as "".
//     const std::string g1 = web.Request.QueryString("Group_cd1");
//     // 2. The session: the dispatcher has already checked it (a logged-in user that exists in
//     //    the live T_USER, and for 201-213 an administrator today). A change member
//     //    still calls it first; the result is cached, so this costs nothing.
//     std::string err;
//     if (web.Com_funChkSession(err) != 0) { web.Response.Write("ERROR:SESSIONCHECK"); return; }
//     const std::string actingUser = web.Session("PUB_USR_ID");
//     // 3. Settings: look each key up right before use; an empty one ends the request.
//     if (web.ComIniFileLoad("LOCAL_DB_DSN", web.comC_Com_DSName, err) != 0) {
//       web.Response.Write("ERROR:READINFOFILE_SV_FOLDER"); return; }
//     // 4. Database: open with both login arguments empty (the configured login is used);
//     //    statements carry "?" markers and bound values; table names only from the
//     //    properties (web.SEC_MST ...) and program constants.
//     odbc::Connection db;
//     if (web.Com_funDbOpen(web.comC_Com_DSName, "", "", db, err) != 0) {
//       web.Response.Write("ERROR:DBOPEN"); return; }
//     web.Com_funBeginTrans(db, err);
//     web.Com_funExecsql("UPDATE " + web.SEC_MST + " SET SEC_SEQ = ? WHERE SEC_CD = ?",
//                        {seq, g1}, db, err);
//     ... Com_funCommitTrans / Com_funRollbackTrans, then Com_funDbClose.
//     // 5. Reply: Response.Write with "OK", data or "ERROR:<code>"; nothing else.
//   }
//
// Connections and recordsets are RAII objects (odbc::Connection, odbc::Recordset): a member
// that returns early releases them (an open transaction is rolled back). No exception leaves a
// member; helpers answer 0 / -1 and an error text by reference.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/odbc/odbc.h"
#include "platform/pageengine/pageengine.h"
#include "platform/service/settings.h"

namespace orgshift {

using pageengine::Table2D;

class SHIFTSRV;

// ---------------------------------------------------------------------------------------------
// Member table

// A request's member: reads its parameters from web.Request, does the work and writes the
// whole reply through web.Response.
using Member = std::function<void(SHIFTSRV& web)>;

// Members registered by request number ("107", "201" ... "213"). Filled once at start-up by
// the host program, then only read (shared by all requests without a lock).
class MemberTable {
 public:
  // Registers (or replaces) the member of a request number. Numbers compare as whole texts
  // without regard to case.
  void Register(const std::string& reqNo, Member member);
  // The member of a request number, or nullptr.
  const Member* Find(std::string_view reqNo) const;
  bool Has(std::string_view reqNo) const { return Find(reqNo) != nullptr; }

 private:
  std::map<std::string, Member> members_;  // keys upper-cased
};

// The request numbers of the organisation request protocol, in the dispatcher's order.
const std::vector<std::string>& ProtocolRequestNumbers();
// True for the change requests 201 to 213.
bool IsChangeRequest(std::string_view reqNo);

// The configuration of one web class instance, set by the host program.
struct ShiftSrvOptions {
  std::string iniName = kShiftSrvIniName;
  // The web class's database login, used when a caller passes both login arguments empty.
  // Comes from the host's settings, never from the program text.
  std::string dbUser;
  std::string dbPassword;
  // Members of the requests implemented outside this library (may be null).
  const MemberTable* members = nullptr;
};


// ---------------------------------------------------------------------------------------------
// Simple file-system object: created by funCreateObject_FileSystem, used by funDeleteFolder.
struct FileSystemObject {
  bool created = false;
};

// ---------------------------------------------------------------------------------------------
// The web class

class SHIFTSRV : public pageengine::WebClass {
 public:
  SHIFTSRV(pageengine::PageContext& ctx, const ShiftSrvOptions& options);
  ~SHIFTSRV() override;

  // The dispatcher.
  void WebClass_Start() override;

  // ---- public properties (filled by the dispatcher or by the members that need them) ----
  std::string MailC_IMail_path;
  std::string comC_Com_Mail_Mode;
  std::string comC_Com_JinjiConnect;
  std::string comC_Com_DSName;
  std::string comC_MailUseFlg;
  std::string MailC_defult_imap_server_nm;
  std::string MailC_IsLocalIMail;
  std::string MailC_defult_imap_server_ip;
  std::string MailC_ExeProxy_port;
  std::string USR_MST;
  std::string SEC_MST;
  std::string SEC_MEM;
  std::string PST_MST;
  std::string strPreFlg;
  std::string DBWork;
  std::string comC_DairiOneself_Flg;
  std::string MailC_read_attach_path;
  std::string MailC_send_attach_path;
  std::string MailC_save_attach_path;
  std::string comC_Com_MailAddUseFlg;
  std::string USR_MNU;
  std::string strMenuList;
  int32_t imaxMenuList = 0;
  // The 26 menu codes of strMenuList, indexes 0 to 25.
  std::vector<std::string> A_strMenuList;

  // The request number as received, and whether the request works on the staging copies
  // (strPreFlg is "1").
  const std::string& ReqNo() const { return reqNo_; }
  bool IsStaging() const;
  // The configuration of this instance.
  const ShiftSrvOptions& Options() const { return options_; }

  // ---- settings ----
  // Looks a key up in "SHIFTSRV.ini" beside the host page (read once per instance).
  int16_t ComIniFileLoad(const std::string& sKey, std::string& sValue, std::string& sErrMsg);
  // The settings file's path as used in messages: MapPath("./") + "/" + "./SHIFTSRV.ini".
  std::string IniFilePath() const;

  // ---- database helpers (0 success, -1 failure with the error text in sErrMsg) ----
  // Opens a connection on data source sDb_nm; with user and password both empty, the web
  // class's configured login is used.
  int32_t Com_funDbOpen(const std::string& sDb_nm, const std::string& sUser_nm,
                        const std::string& sPasswd, odbc::Connection& objDataBase,
                        std::string& sErrMsg);
  // A forward-only query.
  static int32_t Com_funSelect(const std::string& sSql, const odbc::Params& params,
                               odbc::Connection& objDataBase, odbc::Recordset& objRecordset,
                               std::string& sErrMsg);
  // A static (positionable) query.
  static int32_t Com_funSelectP(const std::string& sSql, const odbc::Params& params,
                                odbc::Connection& objDataBase, odbc::Recordset& objRecordset,
                                std::string& sErrMsg);
  // Moves to the 1-based row vPosition; nothing on an empty recordset.
  static int32_t Com_funSetAbsolutePos(odbc::Recordset& objRecordset, int16_t vPosition,
                                       std::string& sErrMsg);
  // Reads the current row's fields named in sCol_nm into sCol_Data (resized to fit) and moves
  // on; sEofFlg "1" (and sCol_Data untouched) at the end of the rows.
  static int32_t Com_funfetchData(odbc::Recordset& objRecordset,
                                  const std::vector<std::string>& sCol_nm,
                                  std::vector<std::string>& sCol_Data, std::string& sEofFlg,
                                  std::string& sErrMsg);
  // All remaining rows as [column][row]; an empty recordset leaves A_strTarget as it was.
  static int16_t Com_funRecodsetToArray(odbc::Recordset& objRecordset, Table2D& A_strTarget,
                                        std::string& sErrMsg);
  static int16_t Com_funExecsql(const std::string& sSql, const odbc::Params& params,
                                odbc::Connection& objDataBase, std::string& sErrMsg);
  static int16_t Com_funBeginTrans(odbc::Connection& objDataBase, std::string& sErrMsg);
  static int16_t Com_funCommitTrans(odbc::Connection& objDataBase, std::string& sErrMsg);
  static int16_t Com_funRollbackTrans(odbc::Connection& objDataBase, std::string& sErrMsg);
  // Close, then release (the object is closed afterwards either way).
  static int32_t Com_funDbClose(odbc::Connection& objDataBase, std::string& sErrMsg);
  static int32_t Com_funRecordsetClose(odbc::Recordset& objRecordset, std::string& sErrMsg);
  static int16_t funCreateObject_FileSystem(FileSystemObject& objObject, std::string& strErrMsg);
  // Deletes a folder with all its files and subfolders.
  static int16_t funDeleteFolder(FileSystemObject& objFileSys, const std::string& strFolderPath,
                                 bool blnForce, std::string& strErrMsg);
  // The server's local date "YYYYMMDD" and time "HHMMSS".
  static void Com_subGetDate(std::string& sYmd, std::string& sHms);

  // ---- session check and login lookups ----
  // 0 when the session's PUB_USR_ID names a user of the live T_USER (without regard to case)
  // and, for the change requests 201-213, that user is an administrator today (see
  // CheckSessionUser); -1 otherwise, a refused session's reason going to the log. Leaves LOCAL_DB_DSN in comC_Com_DSName. Writes
  // "ERROR:READINFOFILE_SV_FOLDER" or "ERROR:DBOPEN" itself when it cannot check; the caller
  // answers "ERROR:SESSIONCHECK" on -1. The result is kept for the rest of the request.
  int16_t Com_funChkSession(std::string& sErrMsg);
  // The same question asked again on a change's own connection, inside its transaction and after
  // its locks: a change that waited behind another one that removed, deleted or gave a new
  // password to the session's user is not carried out as the administrator that user no longer
  // is. 0 passed; 1 refused (logged as Com_funChkSession logs); -1 database failure.
  int16_t Com_funChkSessionIn(odbc::Connection& conn, std::string& sErrMsg);
  // Codes of every section the user belongs to (any period), in no particular order.
  int16_t Get_g_cd(odbc::Connection& objDataBase, const std::string& user_id,
                   std::vector<std::string>& user_all_cd, std::string& sErrMsg);
  int16_t Com_funGetUserData(odbc::Connection& objDataBase, const std::string& sUser_id,
                             const std::string& sShori_ymd, std::string& sSec_cd,
                             std::vector<std::string>& sSec_nm, std::vector<std::string>& sSec_tree,
                             std::string& sErrMsg);
  // 0 when the password matches the user's stored hash (out: NAME_KJ, NAME_KN, PASSWORD_YMD,
  // MAIL); -2 when not; -1 on a database failure.
  int16_t Com_funChkPasswd(odbc::Connection& objDataBase, const std::string& sUser_id,
                           const std::string& sPasswd, std::string& sName_kj,
                           std::string& sName_kn, std::string& sPasswd_ymd, std::string& sMailto,
                           std::string& sErrMsg);

  // ---- section hierarchy (App_A_strSec_hierarchical) ----
  // Builds the hierarchy of the live T_SECTION: 12 columns by one row per section.
  static int16_t Com_funGet_sec_info(odbc::Connection& objDataBase, Table2D& A_strSec,
                                     std::string& strErr_msg);
  // The recursive builder for one parent code.
  static int16_t Com_funGet_sec_hierarchical(const Table2D& A_strSec_info,
                                             const Table2D& A_strChild_sec_info,
                                             const std::string& parent_code,
                                             std::vector<std::string> A_strClass_sign,
                                             int& intSec_idx, Table2D& A_strSec,
                                             std::string& strErr_msg);

  // ---- time-stamp checks ----
  // usrAdm_Flg "1" when a membership row (table SEC_MEM) was changed after the given date and
  // time (a later day counts whatever its time of day). Own connection.
  int16_t Com_funAdmUsrTimeStamp(const std::string& sSDate, const std::string& sSTime,
                                 std::string& usrAdm_Flg, std::string& sErrMsg);
  // A section's stamp, name, parent and mailing list (table SEC_MST), on the caller's
  // connection; -1 without touching the outputs when the section does not exist.
  int16_t Com_funAdmGrpTimeStamp1(odbc::Connection& objDataBase, const std::string& sAdm_cd,
                                  std::string& sDate, std::string& sTime, std::string& sOldSec_nm,
                                  std::string& sJoiSec_cd, std::string& sIMailList,
                                  std::string& sErrMsg);
  // No effect (kept in the interface).
  void funSelTimeStamp(odbc::Connection& objDataBase, const std::string& sAdm_cd,
                       std::string& sDate, std::string& sTime, std::string& sErrMsg);
  void Com_funAdmGrpTimeStamp(odbc::Connection& objDataBase, const std::string& sAdm_cd,
                              std::string& sDate, std::string& sTime, std::string& sOldSec_nm,
                              std::string& sJoiSec_cd, std::string& sErrMsg);

  // ---- read requests ----
  // The start of a read: LOCAL_DB_DSN into comC_Com_DSName and the connection opened with the
  // configured login. Answers "ERROR:READINFOFILE_SV_FOLDER" or "ERROR:DBOPEN" and returns
  // false when the read cannot start (errText: the failed step's message). The rest of the
  // frame is ReadRows, FailRead, AbandonRead and FinishRead below.
  bool StartRead(odbc::Connection& db, std::string& errText);
  bool StartRead(odbc::Connection& db) {
    std::string errText;
    return StartRead(db, errText);
  }

  int32_t GetServerInformation();                                      // 001
  void GetAllCount(const std::string& strSelectKbn, const std::string& strOption);  // 002
  void GetAllGroupList();                                              // 101
  void GetAllUserList(const std::string& strSortCol, const std::string& strSortType,
                      const std::string& strOption, int16_t R_start_pos,
                      int16_t R_bst_pos);                              // 102
  void GetSpecificGroup(const std::string& strParentGroup, const std::string& strSortCol,
                        const std::string& strSortType);               // 103
  void GetSpecificMember(const std::string& strGroup, const std::string& strSortCol,
                         const std::string& strSortType, const std::string& strOption);  // 104
  void GetGroupProperty(const std::string& strGroupCD);                // 105
  void GetUserProperty(const std::string& strUserCD);                  // 106
  void GetUsersGroup(const std::string& strUserCD);                    // 108
  void GetPostMaster();                                                // 109
  void GetMenuProperty(const std::string& strUserCD);                  // 110

 private:
  void SetTableNames(const std::string& dbFlg);

  const ShiftSrvOptions& options_;
  std::string reqNo_;
  std::unique_ptr<SettingsFile> settings_;
  int16_t sessionResult_ = 0;
  bool sessionChecked_ = false;
  // The session check's connection, handed to the first member that opens the same data
  // source with the configured login, so that a request connects once.
  odbc::Connection spareDb_;
  std::string spareDsn_;
};

// Converts a query value to a 16-bit signed number as the dispatcher does for S_pos and B_pos:
// an absent value is 0; a value that is not a whole number in -32768..32767 (after blanks are
// trimmed) gives false.
bool ParseInt16(const std::string& text, bool present, int16_t& value);

// The check every change request passes before its member runs: each query value, as the bytes
// the client sent, must be CP932 text without a control character (NUL included), because
// Request.QueryString hands on a bad byte as "?" and a change would store that; and it must not
// be UTF-8 (text::SentAsUtf8), since much Japanese UTF-8 is valid CP932 as well and would be
// stored garbled. "" when every value passes, otherwise the refusal of the first that does not,
// in the form of every change request's refusal of a parameter:
// "ERROR:INVALIDPARAMETER:<name>" CR LF <why>.
[[nodiscard]] std::string RefuseUnstorableBytes(std::string_view rawQuery);

// A stored value as one token of a comma-separated reply. The protocol has no escaping, so a
// "," (which would split the value into two tokens and forge a record) becomes the full-width
// comma "，", and a control character (CR, LF, tab ..., which could break the client's
// lines) becomes a blank. Values without either come back unchanged.
std::string ReplyToken(std::string_view value);
// ReplyToken appended to `out`.
void AppendReplyToken(std::string& out, std::string_view value);

// ---------------------------------------------------------------------------------------------
// The frame of a read request once its connection is open (both builds of the web class, the
// mailing-list names and the membership time-stamp check use it). A failure answers one fixed
// code in place of the data, never partial data; where the connection's close is reported,
// a failed close answers "ERROR:DBCLOSE" as well.

// Closes a read's connection; a failed close answers "ERROR:DBCLOSE" and gives false.
bool CloseRead(pageengine::ResponseObject& reply, odbc::Connection& db);
// A step failed with the connection open: answers `code`, then closes the connection, so a
// failed close puts "ERROR:DBCLOSE" directly after the code.
void FailRead(pageengine::ResponseObject& reply, odbc::Connection& db, std::string_view code);
// A row could not be read or reached: answers `code`; the connection is released without a
// close report.
void AbandonRead(pageengine::ResponseObject& reply, odbc::Connection& db, std::string_view code);
// The end of a good read: closes the connection, then answers `data`, so a failed close puts
// "ERROR:DBCLOSE" directly before the data.
void FinishRead(pageengine::ResponseObject& reply, odbc::Connection& db, std::string_view data);

// How a read answers a failed fetch: "ERROR:DBFETCH", or (request 104) "ERROR:DBFETCH", a
// blank and the fetch's error text.
enum class FetchFailure { Code, CodeAndText };
// Runs a forward-only select and reads its rows (the columns `cols`, by name), at most
// `maxRows` of them (0: all), then closes the recordset. On failure it answers as the frame
// does ("ERROR:DBSELECT" and "ERROR:RSCLOSE" through FailRead, a failed fetch through
// AbandonRead) and returns false; `rows` is then not to be used.
bool ReadRows(pageengine::ResponseObject& reply, odbc::Connection& db, const std::string& sql,
              const odbc::Params& params, const std::vector<std::string>& cols,
              std::vector<std::vector<std::string>>& rows, size_t maxRows = 0,
              FetchFailure fetchFailure = FetchFailure::Code);
// ReadRows for a reply that is the rows' values as they are: each value goes straight to the
// end of `data` as a reply token, with a "," before every token but a first one into an empty
// `data`. The columns are looked up once. On failure `data` is not to be used.
bool ReadTokens(pageengine::ResponseObject& reply, odbc::Connection& db, const std::string& sql,
                const odbc::Params& params, const std::vector<std::string>& cols,
                std::string& data, size_t maxRows = 0,
                FetchFailure fetchFailure = FetchFailure::Code);

// The connection step of both builds of the web class: closes what objDataBase held, then opens
// it on data source sDb_nm with the login given, or with the configured login (configuredUser,
// configuredPassword) when user and password are both empty. 0, or -1 with
// "[Com_funDbOpen]<error><BR><BR>SQL : <data source>".
int32_t OpenDatabase(const std::string& sDb_nm, const std::string& sUser_nm,
                     const std::string& sPasswd, const std::string& configuredUser,
                     const std::string& configuredPassword, odbc::Connection& objDataBase,
                     std::string& sErrMsg);

// Builds App_A_strSec_hierarchical from the live T_SECTION on data source `dsn` (start-up of
// the host program). 0 or -1 with an error text.
int16_t BuildSecHierarchical(const std::string& dsn, const std::string& dbUser,
                             const std::string& dbPassword, Table2D& result, std::string& errText);

// The user id check behind Com_funChkSession, usable without an instance: looks for the user
// in the live T_USER (without regard to case) and, when requireAdmin, asks whether the user is
// an administrator on `today` (orgdb::IsAdministratorOn: a membership of "ADMN" valid that day
// and a user row that can log in). The row's password must still be the one the session logged
// in with (`stamp`, orgdb::PasswordStamp; read in the same lookup). 0 passed; 1 refused,
// errText saying why for the log ("no such user", "not an administrator on <today>"); -1
// database failure.
int CheckSessionUser(odbc::Connection& db, const std::string& userId, const std::string& stamp,
                     bool requireAdmin,
                     const std::string& today, std::string& errText);

}  // namespace orgshift
