// Mail-server administration of the web class SHIFTSRV: the mail server's accounts and aliases
// (its tools "adduser.exe" and "addalias.exe"), its mailing lists' member files and the names
// of its lists (request 107), reached on the web server itself (local route) or through the
// execution proxy on the mail server host (proxy route).
//
// The members are free functions over the web-class instance: they read their settings with
// web.ComIniFileLoad into the instance's properties (MailC_IMail_path, MailC_IsLocalIMail ...),
// write reply tokens with web.Response.Write and follow the status convention (0 success,
// -1 failure; no exception leaves them).
//
// Safety: user ids, aliases and list names are checked (server/mailadmin/mailrules.h) before
// they become an argument or a path; programs run with an argument vector, never a shell; a
// list's member files are rewritten atomically under the list folder's lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/exec/exec.h"
#include "platform/odbc/odbc.h"
#include "server/mailadmin/mailuser.h"
#include "server/request/shiftsrv.h"

namespace orgshift {

// ---- route and execution proxy ----------------------------------------------------------------

// The socket object of the proxy protocol.
using ProxySocket = std::unique_ptr<exec::LineClient>;

// Route of the account and alias steps read as the list steps read it (ReadTruthValue): true
// (local) for a true value; false for a false one or no truth value (the steps themselves
// refuse to run on a value that is no truth value).
bool IsLocalRouteForAccounts(const std::string& isLocal);
// The route setting of every mail step: the value read as a truth value ("true"/"false" in
// any case, or a number: zero false, any other true). False when the value is neither.
bool ReadTruthValue(const std::string& text, bool& value);
// The proxy's answer tested for a success marker: never an answer starting with "ERROR";
// "user" wants an answer starting with "OK:"; any other marker must stand as a word of its own,
// after the name in an "OK: <kind> <name> ..." answer ("deleted" also accepts "no alias");
// "" accepts all. Letter case is ignored.
bool ProxyAnswerMatches(const std::string& answer, const std::string& marker);

// Creates a socket object into objObject: 0, or -1 with "エラー番号 <n> <description>".
int funCreateObject_BASP21_socket(ProxySocket& objObject, std::string& strErrMsg);
// Runs one command line on the mail server host through the proxy (SPEXE, QUIT) at
// web.MailC_defult_imap_server_ip / web.MailC_ExeProxy_port. 0 when the answer passes the
// marker test; -1 with "Connect Error(n)", "Socket Write Error(n)", "Socket Read Error(n)" or
// the whole answer text in sErrMsg.
int funExeProxyCommand(SHIFTSRV& web, const std::string& command, const std::string& failedStr,
                       std::string& sErrMsg);

// ---- accounts and aliases -------------------------------------------------------------------
// Called by the user registration with the mail action sUpdKbn ("1" remove, "2" change,
// "3" add, "4" give the account the mark user.mark), the mail folder imail_path (ending in
// "/") and the user's values. The route properties (MailC_IsLocalIMail,
// MailC_defult_imap_server_ip, MailC_ExeProxy_port) must be loaded by the caller.

// The account tool. 0 on success; -1 with the tool's output (local), the proxy's failure text,
// or "funAdmMailMember" CRLF "Invalid Case" / "Invalid Value" in sErrMsg.
int funAdmMailMember(SHIFTSRV& web, const std::string& sUpdKbn, const std::string& imail_path,
                     const MailUser& user, std::string& sErrMsg);
// The alias check (against the user table web.USR_MST on the caller's connection, inside its
// transaction) and the alias tool, with the restoring command after an "alias exists". Reads
// ML_SERVER; writes "ERROR:READINFOFILE_SV_FOLDER" itself when it is missing.
int funAdmMailAlias1(SHIFTSRV& web, odbc::Connection& objDataBase, const std::string& sUpdKbn,
                     const std::string& imail_path, const MailUser& user,
                     const std::string& sOldAlias, const std::string& sOldAlias_Flg,
                     std::string& sErrMsg);
// Removes the alias only while the mail server has it name id@ML_SERVER (the alias tool's
// conditional removal): 0 when it is gone or names another address (left as it is), -1 with
// the tool's or the proxy's answer. The route properties must be loaded by the caller.
int funRemoveMailAliasOf(SHIFTSRV& web, const std::string& imail_path, const std::string& alias,
                         const std::string& id, std::string& sErrMsg);
// The values the account step (when accountStep) and the alias step of the mail action would
// hand to the tools, checked against the tools' rules before either runs, so that a value
// refused by a later step never leaves the result of an earlier one behind. 0, or -1 with the
// request parameter that holds the refused value ("User_cd", "User_PS", "OldAlias", "Mail_AD").
int funCheckMailValues(const std::string& sUpdKbn, bool accountStep, const MailUser& user,
                       const std::string& sOldAlias, const std::string& sOldAlias_Flg,
                       std::string& param);
// Kept in the interface; does nothing.
void funAdmMailAlias(SHIFTSRV& web, odbc::Connection& objDataBase, const std::string& sUpdKbn,
                     const std::string& imail_path, const MailUser& user,
                     const std::string& sOldAlias, std::string& sErrMsg);

// ---- mailing-list member files ----------------------------------------------------------------
// Each reads its settings itself and writes the key's "ERROR:READINFOFILE_..." token when one
// is missing. A list is the folder <ML_FOLDER>/Lists/<name> with "users.lst" and "users.txt"
// (CP932, CRLF).

// The members of a list: empty when there is nothing to read, otherwise the lines of
// "users.lst" (a file ending with CRLF gives a last, empty element). 0 or -1.
int funMailListUserGet(SHIFTSRV& web, const std::string& strListName,
                       std::vector<std::string>& UserList);
// Removes the ","-separated addresses of lstUserList from a list: each member file is read
// under the list's lock and loses them on its own (in a mail mode other than "2" the lists
// are left alone). 0 or -1 (strRet holds the message of an empty name, an empty address list
// or a failed member read).
int funDelMailListUser(SHIFTSRV& web, const std::string& strListName,
                       const std::string& lstUserList, std::string& strRet);
// Takes user strUserID (as strUserID@ML_SERVER) off the list that section strGroupCD names in
// web.SEC_MST, on the caller's connection. 0 also when the section names no list.
int funDelMailList(SHIFTSRV& web, odbc::Connection& objDataBase, const std::string& strGroupCD,
                   const std::string& strUserID);
// Adds the ","-separated addresses of lstUserList in front of a list's members (of each member
// file on its own, read under the list's lock), or with flgDelete "1" replaces the members of
// both by them (an empty lstUserList with "1" empties the
// list, creating missing member files). 0 or -1 (strRet as for funDelMailListUser).
int funAddMailListUser(SHIFTSRV& web, const std::string& strListName,
                       const std::string& lstUserList, const std::string& flgDelete,
                       std::string& strRet);

// Empties both member files of a list as one step under the list's lock (the local folder's,
// or on the proxy route the connection whose FOLIST holds the proxy's): what the files hold is
// read under that same lock and handed to `keep` first, and the files are emptied only when it
// answers true. So whatever is emptied is what `keep` was given, an address another client
// adds is either in it or added after the emptying, and nothing is lost in between. An
// emptying that fails after it emptied users.lst gives both files back what it read, under
// the same lock. 0 (also when the local list folder is not there: nothing to empty), -1
// (nothing emptied, or all of it given back; strRet as for funAddMailListUser, or the refusal
// of `keep`), or kListLeftHalfEmptied when what was emptied could not be given back.
int funTakeMailListMembers(SHIFTSRV& web, const std::string& strListName,
                           const std::function<bool(const MailListMembers&)>& keep,
                           std::string& strRet);
// Puts what funTakeMailListMembers took back, each file's entries into that file, under the
// list's lock: each file becomes the entries given for it, in their order, followed by those
// it holds now that are not among them (letter case aside); with `back.exact` each file's bytes
// given go back as they are, followed by the lines it holds now that are not among their
// entries, and with `back.onlyEmptied` a file that still holds every one of those entries is
// left as it is (it was never emptied, or all of it came back). Sent twice it changes nothing
// more. 0 (also when the local list folder is not there) or -1.
int funRestoreMailListMembers(SHIFTSRV& web, const std::string& strListName,
                              const MailListMembers& back, std::string& strRet);

// ---- mailing-list names (request 107) ---------------------------------------------------------

// The names of all lists, each followed by CRLF (local) or separated by CRLF (proxy); empty
// in a mail mode other than "2". -1 when a setting is missing (its token is written) or the
// names cannot be read (proxy unreachable, "Lists" folder missing).
int funMailListGet(SHIFTSRV& web, std::string& strList);
// Request 107: the list names free for a section whose current list is sList_nm, joined by
// ","; or an "ERROR:" token ("ERROR:GETMAILINGLIST" when the names cannot be read).
int Create_IMailList_Combo(SHIFTSRV& web, const std::string& sList_nm);

// Registers request 107; the host program calls it at start-up.
void RegisterMailAdminMembers(MemberTable& table);

}  // namespace orgshift
