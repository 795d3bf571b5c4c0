// What the organisation maintenance requests need from the web class that hosts them: the
// query string, the reply, settings, session and application values, the database login and
// the mail-server administration. The web class provides one Host per request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/odbc/odbc.h"
#include "server/mailadmin/mailuser.h"

namespace maint {

class Host {
 public:
  virtual ~Host() = default;

  // Request.QueryString: "" when the parameter is absent.
  virtual std::string Param(std::string_view name) = 0;
  // Whether the query string holds the parameter at all (also with an empty value).
  virtual bool HasParam(std::string_view name) = 0;
  // Response.Write: appends to the reply.
  virtual void Write(std::string_view text) = 0;
  // A line for the operator in the service's log.
  virtual void Log(const std::string& line) = 0;
  // Settings file lookup: 0 with the value, -1 with the reader's message.
  virtual int Setting(std::string_view key, std::string& value, std::string& errText) = 0;
  // Session values: false when the value is absent.
  virtual bool SessionGet(std::string_view name, std::string& value) = 0;
  virtual void SessionSet(std::string_view name, const std::string& value) = 0;
  // Ends the other sessions logged in as userId; with alsoOwn the caller's own session ends
  // too when it is one of them.
  virtual void EndUserSessions(const std::string& userId, bool alsoOwn) = 0;
  // Application text value ("" when absent).
  virtual std::string AppText(std::string_view name) = 0;
  // Builds the section hierarchy from the live section table on conn and stores it as the
  // Application value; 0 or -1 with an error text.
  virtual int StoreSectionHierarchy(odbc::Connection& conn, std::string& errText) = 0;
  // Server.MapPath.
  virtual std::string MapPath(std::string_view path) = 0;
  // Opens a connection on the data source with the web class's configured login.
  virtual int DbOpen(const std::string& dsn, odbc::Connection& conn, std::string& errText) = 0;
  // The change requests' session check: a logged-in user who is an administrator today (a
  // membership of the administrators' section valid today, and a user row that can log in).
  // 0 or -1 (it writes its own code when it cannot check at all).
  virtual int ChkSession(std::string& errText) = 0;
  // The same check on the change's own connection, inside its transaction after its locks.
  // 0 passed, 1 refused, -1 the database failed.
  virtual int ChkSessionIn(odbc::Connection& conn, std::string& errText) = 0;
  // Membership time-stamp check on a connection of its own: usrAdm_Flg "1" when a membership
  // row was changed after the given date and time. 0 or -1.
  virtual int AdmUsrTimeStamp(const std::string& sSDate, const std::string& sSTime,
                              std::string& usrAdm_Flg, std::string& errText) = 0;

  // Mail-server administration (all 0 / -1).
  // The values the mail action's account step (when accountStep) and alias step would hand to
  // the tools, checked against the tools' rules before either runs; on -1 `param` names the
  // request parameter that holds the refused value.
  virtual int CheckMailValues(const std::string& action, bool accountStep,
                              const orgshift::MailUser& user, const std::string& oldAlias,
                              const std::string& oldAliasFlg, std::string& param) = 0;
  virtual int AdmMailMember(const std::string& action, const std::string& imailPath,
                            const orgshift::MailUser& user, std::string& errText) = 0;
  virtual int AdmMailAlias1(odbc::Connection& conn, const std::string& action,
                            const std::string& imailPath, const orgshift::MailUser& user,
                            const std::string& oldAlias, const std::string& oldAliasFlg,
                            std::string& errText) = 0;
  // Removes the alias only while the mail server has it name the user's address (an alias
  // given elsewhere stays; that, or no alias, is success).
  virtual int RemoveMailAliasOf(const std::string& imailPath, const std::string& alias,
                                const std::string& userId, std::string& errText) = 0;
  virtual int DelMailList(odbc::Connection& conn, const std::string& groupCd,
                          const std::string& userId) = 0;
  virtual int AddMailListUser(const std::string& listName, const std::string& users,
                              const std::string& flgDelete, std::string& ret) = 0;
  // Empties both member files of the list, reading what they hold under the same lock as the
  // emptying: `keep` gets it first (to write it down), and nothing is emptied unless it
  // answers true. 0, -1 (the files as they were), or orgshift::kListLeftHalfEmptied (the
  // emptying failed on the way and could not give back what it had emptied); a failure is
  // logged for the operator.
  virtual int TakeMailListMembers(
      const std::string& listName,
      const std::function<bool(const orgshift::MailListMembers&)>& keep) = 0;
  // Puts what TakeMailListMembers took back into each file, when the change that emptied the
  // list is not stored after all. 0, or -1 (logged for the operator).
  virtual int RestoreMailListMembers(const std::string& listName,
                                     const orgshift::MailListMembers& back) = 0;

  // Table names chosen by the dispatcher for this request.
  std::string USR_MST = "T_USER";
  std::string SEC_MST = "T_SECTION";
  std::string SEC_MEM = "T_SECMEMBER";
  std::string USR_MNU = "MENU_USER";
  std::string strPreFlg;  // DBFlg as received
  std::string DBWork;     // "_WORK" in staging mode
  bool Staging() const { return strPreFlg == "1"; }
};

}  // namespace maint
