// Binds the maintenance requests to the web class SHIFTSRV: the Host over one instance, and
// the registration of requests 201 to 213 in the member table.
#include <map>

#include "db/access.h"
#include "platform/text/strings.h"
#include "server/mailadmin/mailadmin.h"
#include "server/maintenance/maintenance.h"
#include "server/maintenance/shiftsrv_host.h"
#include "server/request/shiftsrv.h"

namespace maint {

namespace {

// Adapts one SHIFTSRV instance to the Host interface, so that maint::Dispatch can carry out a
// change request without touching the web class itself. RegisterMaintenanceMembers puts a handler
// for each request number into the member table; a call of that handler builds a WebHost on its
// own stack around the instance it is given and passes both host and number to Dispatch. Calls
// then flow back through the overrides to the instance's request, response, session and
// application objects, its database members and the mail functions. Setting is the link between
// configuration and mail: it writes loaded values into the instance that the mail functions
// receive later.
class WebHost : public Host {
 public:
  explicit WebHost(orgshift::SHIFTSRV& web) : web_(web) {
    // These members come from Host and are assigned once, here; nothing in this class refreshes
    // them if the instance's own change later.
    USR_MST = web.USR_MST;
    SEC_MST = web.SEC_MST;
    SEC_MEM = web.SEC_MEM;
    USR_MNU = web.USR_MNU;
    strPreFlg = web.strPreFlg;
    DBWork = web.DBWork;
  }

  // The returned string has no separate state for an absent name, so HasParam is the call that
  // tells whether the name was sent.
  std::string Param(std::string_view name) override { return web_.Request.QueryString(name); }
  bool HasParam(std::string_view name) override { return web_.Request.HasQueryString(name); }
  void Write(std::string_view text) override { web_.Response.Write(text); }

  // Loads one setting, hands it to the caller and, for a key that Property knows, stores it in the
  // instance as well. "ML_MODE" fills both value and comC_Com_Mail_Mode; a key outside the table
  // fills value alone.
  int Setting(std::string_view key, std::string& value, std::string& errText) override {
    std::string k(key);
    std::string* property = Property(k);
    std::string v;
    int rc = web_.ComIniFileLoad(k, v, errText);
    // After a failed load both the property and value become empty, so neither a partly filled v
    // nor the property's earlier content is used as the setting.
    if (rc != 0) v.clear();
    // The mail members read their settings from the instance's properties.
    if (property) *property = v;
    value = v;
    return rc == 0 ? 0 : -1;
  }

  bool SessionGet(std::string_view name, std::string& value) override {
    return web_.Session.Get(name, value);
  }
  void SessionSet(std::string_view name, const std::string& value) override {
    web_.Session.Set(name, value);
  }
  void EndUserSessions(const std::string& userId, bool alsoOwn) override {
    // Every session of the user row, whatever spelling of its id the session or the request
    // holds: the spellings that name the same user, no other.
    const auto sameUser = [&userId](const std::string& v) { return orgdb::SameUserId(v, userId); };
    web_.Session.EndOthersWith("PUB_USR_ID", sameUser);
    std::string own;
    // EndOthersWith leaves the current session to this step. It is abandoned only when the caller
    // asks for it, it holds a PUB_USR_ID and that id names the same user; an administrator
    // changing somebody else stays logged in.
    if (alsoOwn && web_.Session.Get("PUB_USR_ID", own) && sameUser(own)) {
      web_.Session.Abandon();
    }
  }
  std::string AppText(std::string_view name) override {
    return web_.Application.GetText(name);
  }
  // The table is read in full into a local first and moved into the application value only on
  // success, so a failed read leaves the stored hierarchy as it was.
  int StoreSectionHierarchy(odbc::Connection& conn, std::string& errText) override {
    pageengine::Table2D table;
    if (orgshift::SHIFTSRV::Com_funGet_sec_info(conn, table, errText) != 0) return -1;
    web_.Application.Set("App_A_strSec_hierarchical", std::move(table));
    return 0;
  }
  std::string MapPath(std::string_view path) override { return web_.Server.MapPath(path); }
  int DbOpen(const std::string& dsn, odbc::Connection& conn, std::string& errText) override {
    return web_.Com_funDbOpen(dsn, "", "", conn, errText) == 0 ? 0 : -1;
  }
  int ChkSession(std::string& errText) override {
    return web_.Com_funChkSession(errText) == 0 ? 0 : -1;
  }
  // Returns the member's code unchanged, whereas ChkSession folds every nonzero code into -1.
  int ChkSessionIn(odbc::Connection& conn, std::string& errText) override {
    return web_.Com_funChkSessionIn(conn, errText);
  }
  int AdmUsrTimeStamp(const std::string& sSDate, const std::string& sSTime,
                      std::string& usrAdm_Flg, std::string& errText) override {
    return web_.Com_funAdmUsrTimeStamp(sSDate, sSTime, usrAdm_Flg, errText) == 0 ? 0 : -1;
  }

  int CheckMailValues(const std::string& action, bool accountStep,
                      const orgshift::MailUser& user, const std::string& oldAlias,
                      const std::string& oldAliasFlg, std::string& param) override {
    return orgshift::funCheckMailValues(action, accountStep, user, oldAlias, oldAliasFlg, param);
  }
  // The instance goes along because it carries the properties that Setting has filled.
  int AdmMailMember(const std::string& action, const std::string& imailPath,
                    const orgshift::MailUser& user, std::string& errText) override {
    return orgshift::funAdmMailMember(web_, action, imailPath, user, errText);
  }
  int AdmMailAlias1(odbc::Connection& conn, const std::string& action,
                    const std::string& imailPath, const orgshift::MailUser& user,
                    const std::string& oldAlias, const std::string& oldAliasFlg,
                    std::string& errText) override {
    return orgshift::funAdmMailAlias1(web_, conn, action, imailPath, user, oldAlias,
                                      oldAliasFlg, errText);
  }
  void Log(const std::string& line) override { pageengine::LogLine(line); }
  int RemoveMailAliasOf(const std::string& imailPath, const std::string& alias,
                        const std::string& userId, std::string& errText) override {
    return orgshift::funRemoveMailAliasOf(web_, imailPath, alias, userId, errText);
  }
  int DelMailList(odbc::Connection& conn, const std::string& groupCd,
                  const std::string& userId) override {
    return orgshift::funDelMailList(web_, conn, groupCd, userId);
  }
  int AddMailListUser(const std::string& listName, const std::string& users,
                      const std::string& flgDelete, std::string& ret) override {
    // The result code still goes back to the caller; the log line is additional. With flgDelete
    // "1" and no users the line says "emptied", otherwise "changed", and the text in ret follows a
    // colon if there is one.
    const int rc = orgshift::funAddMailListUser(web_, listName, users, flgDelete, ret);
    // A section change answers for what it stored; a list it could not change is told to
    // the operator.
    if (rc != 0) {
      pageengine::LogLine("mailing list \"" + listName + "\" could not be " +
                          (flgDelete == "1" && users.empty() ? "emptied" : "changed") +
                          (ret.empty() ? "" : ": " + ret));
    }
    return rc;
  }
  int TakeMailListMembers(
      const std::string& listName,
      const std::function<bool(const orgshift::MailListMembers&)>& keep) override {
    // The interface has no parameter for an error text, so the reason in ret reaches the log and
    // the caller gets just the code.
    std::string ret;
    const int rc = orgshift::funTakeMailListMembers(web_, listName, keep, ret);
    if (rc != 0) {
      pageengine::LogLine("mailing list \"" + listName + "\" could not be emptied" +
                          (ret.empty() ? "" : ": " + ret));
    }
    return rc;
  }
  int RestoreMailListMembers(const std::string& listName,
                             const orgshift::MailListMembers& back) override {
    std::string ret;
    const int rc = orgshift::funRestoreMailListMembers(web_, listName, back, ret);
    if (rc != 0) {
      pageengine::LogLine("mailing list \"" + listName + "\" could not be given its members back" +
                          (ret.empty() ? "" : ": " + ret));
    }
    return rc;
  }

 private:
  // Maps a setting key to the instance's string that mirrors it, or nullptr for a key without one.
  // Keys must match exactly, including case.
  std::string* Property(const std::string& key) {
    const std::map<std::string, std::string orgshift::SHIFTSRV::*> properties = {
        {"LOCAL_DB_DSN", &orgshift::SHIFTSRV::comC_Com_DSName},
        {"ML_FOLDER", &orgshift::SHIFTSRV::MailC_IMail_path},
        {"ML_MODE", &orgshift::SHIFTSRV::comC_Com_Mail_Mode},
        {"ML_ISLOCAL", &orgshift::SHIFTSRV::MailC_IsLocalIMail},
        {"ML_SERVER", &orgshift::SHIFTSRV::MailC_defult_imap_server_nm},
        {"ML_SERVERIP", &orgshift::SHIFTSRV::MailC_defult_imap_server_ip},
        {"ML_EXEPROXY_PORT", &orgshift::SHIFTSRV::MailC_ExeProxy_port},
        {"JNJI_MODE", &orgshift::SHIFTSRV::comC_Com_JinjiConnect},
        {"DAIRI_ONESELFFLG", &orgshift::SHIFTSRV::comC_DairiOneself_Flg},
        {"ML_ADDUSEFLG", &orgshift::SHIFTSRV::comC_Com_MailAddUseFlg},
        {"ML_READ_ATTACH_PATH", &orgshift::SHIFTSRV::MailC_read_attach_path},
        {"ML_SEND_ATTACH_PATH", &orgshift::SHIFTSRV::MailC_send_attach_path},
        {"ML_SAVE_ATTACH_PATH", &orgshift::SHIFTSRV::MailC_save_attach_path},
    };
    auto it = properties.find(key);
    // The pointer leads into web_, not into the local map, so it stays valid after the map is
    // gone.
    return it == properties.end() ? nullptr : &(web_.*(it->second));
  }

  // Held by reference: the instance must outlive the host.
  orgshift::SHIFTSRV& web_;
};

}  // namespace

}  // namespace maint

namespace orgshift {

void RegisterMaintenanceMembers(MemberTable& table) {
  for (int n = 201; n <= 213; ++n) {
    std::string reqNo = std::to_string(n);
    // The number is captured by value because the loop's string ends with each pass, while the
    // handler is called later.
    table.Register(reqNo, [reqNo](SHIFTSRV& web) {
      maint::WebHost host(web);
      maint::Dispatch(host, reqNo);
    });
  }
}

}  // namespace orgshift
