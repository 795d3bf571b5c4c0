// The mail server's accounts and aliases: the account tool "adduser.exe" and the alias tool
// "addalias.exe", run on the web server or through the execution proxy.
#include "platform/text/strings.h"
#include "server/mailadmin/internal.h"
#include "server/mailadmin/mailrules.h"

namespace orgshift {

using namespace mailimpl;

namespace {

// Runs a tool on the web server (the command runner's Execute2): output and whether it ended
// without error.
bool Execute2(const std::vector<std::string>& argv, std::string& output) {
  exec::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  options.outputCap = 64 * 1024;
  // A tool must not outlive the request it works for: the next request settles the mail
  // server against the database and would otherwise race a tool of a service that died.
  options.endWithCaller = true;
  exec::RunResult result;
  std::string err;
  if (!exec::RunProgram(argv, options, result, err)) {
    output = err;
    return false;
  }
  output = result.output;
  return result.Succeeded();
}

// One command of the alias step or the account step, with the argument vector of each route.
struct MailCommand {
  std::vector<std::string> local;
  std::vector<std::string> proxy;
  std::string marker;  // proxy route
  // A failure whose answer holds this text finds the command's work already done (a removal
  // of an account that is gone): a retry after an interruption goes on from there.
  std::string alreadyDone;
  bool Empty() const { return local.empty(); }
};

// Local route success test of a command (the first three characters of the output in upper
// case "OK:" for the account tool; contained texts for the alias tool).
bool LocalSucceeded(const std::string& marker, const std::string& output, bool ranOk) {
  return ranOk && ProxyAnswerMatches(output, marker);
}

// Runs a command on the account/alias route. Local: the output goes to sErrMsg.
bool RunMailCommandOnce(SHIFTSRV& web, bool local, const MailCommand& cmd, std::string& sErrMsg) {
  if (local) {
    std::string output;
    bool ok = Execute2(cmd.local, output);
    sErrMsg = output;
    return LocalSucceeded(cmd.marker, output, ok);
  }
  return funExeProxyCommand(web, mailadmin::JoinCommandLine(cmd.proxy), cmd.marker, sErrMsg) == 0;
}

bool RunMailCommand(SHIFTSRV& web, bool local, const MailCommand& cmd, std::string& sErrMsg) {
  if (RunMailCommandOnce(web, local, cmd, sErrMsg)) return true;
  return !cmd.alreadyDone.empty() && ContainsNoCase(sErrMsg, cmd.alreadyDone) &&
         !ContainsNoCase(sErrMsg, "Socket") && !ContainsNoCase(sErrMsg, "Connect Error");
}

// The route of the account and alias steps, read as every route setting is (ReadTruthValue).
// False with the reason when the setting is no truth value.
bool AccountRoute(const SHIFTSRV& web, bool& local, std::string& sErrMsg) {
  if (ReadTruthValue(web.MailC_IsLocalIMail, local)) return true;
  sErrMsg = "ML_ISLOCAL: no truth value";
  return false;
}

// A restoring command: its result and its text are not used.
void RunRestoring(SHIFTSRV& web, bool local, const MailCommand& cmd) {
  std::string ignored;
  if (local) {
    Execute2(cmd.local, ignored);
  } else {
    funExeProxyCommand(web, mailadmin::JoinCommandLine(cmd.proxy), "", ignored);
  }
}

MailCommand AccountRemoval(const std::string& path, const std::string& id) {
  return {{path + "adduser.exe", "-kill", "-u", id}, {path + "adduser.exe", "-kill", id}, "user",
          "no user"};
}

// The password change of an account.
MailCommand AccountChange(const std::string& path, const std::string& id,
                          const std::string& password) {
  const std::string tool = path + "adduser.exe";
  return {{tool, "-m", "-u", id, "-p", password}, {tool, "-m", id, "-p", password}, "user", ""};
}

MailCommand AliasRemoval(const std::string& path, const std::string& alias) {
  std::vector<std::string> argv{path + "addalias.exe", "-d", alias};
  return {argv, argv, "deleted", ""};
}

// The removal of an alias only while it names the user's address: the tool tests and removes
// under its own lock, so an alias the mail server gives elsewhere is never taken away.
MailCommand AliasRemovalOf(const std::string& path, const std::string& alias,
                           const std::string& id, const std::string& domain) {
  std::vector<std::string> argv{path + "addalias.exe", "-d", alias + "=" + id + "@" + domain};
  return {argv, argv, "deleted", ""};
}

MailCommand AliasAddition(const std::string& path, const std::string& alias, const std::string& id,
                          const std::string& domain) {
  std::vector<std::string> argv{path + "addalias.exe", "-a", alias + "=" + id + "@" + domain};
  return {argv, argv, "added", ""};
}

// Which alias commands a change runs: the old alias removed, the new one added, and what
// restores the previous state when the addition fails (for whatever reason: a taken alias,
// a full disk), so that the mail server keeps what the database keeps after the rollback.
struct AliasPlan {
  MailCommand removal, addition, restoring;
};

AliasPlan PlanAliasCommands(const std::string& sUpdKbn, const std::string& imail_path,
                            const MailUser& user, const std::string& sOldAlias,
                            const std::string& sOldAlias_Flg, const std::string& domain) {
  const std::string& id = user.id;
  const std::string& alias = user.mail;
  const std::string newFlag = text::TrimSpaces(user.aliasFlag);
  const bool oldOn = text::EqualsNoCase(sOldAlias_Flg, "1");
  const bool newOn = text::EqualsNoCase(newFlag, "1");
  const bool oldOff = text::EqualsNoCase(sOldAlias_Flg, "0");
  const bool newOff = text::EqualsNoCase(newFlag, "0");
  AliasPlan p;
  MailCommand& removal = p.removal;
  MailCommand& addition = p.addition;
  MailCommand& restoring = p.restoring;
  if (sUpdKbn == "1") {
    if (oldOn) removal = AliasRemoval(imail_path, sOldAlias);
  } else if (sUpdKbn == "2") {
    if (oldOn && newOff) {
      removal = AliasRemoval(imail_path, sOldAlias);
    } else if (oldOff && newOn) {
      addition = AliasAddition(imail_path, alias, id, domain);
    } else if (oldOn && newOn && !text::EqualsNoCase(sOldAlias, text::TrimSpaces(alias))) {
      removal = AliasRemoval(imail_path, sOldAlias);
      addition = AliasAddition(imail_path, alias, id, domain);
      restoring = AliasAddition(imail_path, sOldAlias, id, domain);
    }
  } else if (sUpdKbn == "3") {
    if (newOn) {
      addition = AliasAddition(imail_path, alias, id, domain);
      restoring = AccountRemoval(imail_path, id);
      restoring.marker.clear();
      // Only the account the marked addition made (never one the mail server had before).
      if (IsPlainMark(user.mark)) {
        for (auto* argv : {&restoring.local, &restoring.proxy}) {
          argv->push_back("-t");
          argv->push_back(user.mark);
          if (!user.mailboxStays) argv->push_back("-mailbox");
        }
      }
    }
  }
  return p;
}

}  // namespace

static int funAdmMailMemberBody(SHIFTSRV& web, const std::string& sUpdKbn, const std::string& imail_path,
                     const MailUser& user, std::string& sErrMsg) {
  const std::string id = user.id;
  const std::string password = user.password;
  const std::string tool = imail_path + "adduser.exe";
  MailCommand cmd;
  cmd.marker = "user";
  const bool marked = !user.mark.empty();
  if (marked && !IsPlainMark(user.mark)) {
    sErrMsg = std::string("funAdmMailMember") + kCrlf + "Invalid Value";
    return -1;
  }
  if (sUpdKbn == "1") {
    cmd = AccountRemoval(imail_path, id);
    if (marked) {
      // Only the account carrying the mark, with its mailbox folder (the tool tests the mark
      // and removes both under its lock, where the files are): anything else answers that it
      // stays, and a folder without that account is left.
      for (auto* argv : {&cmd.local, &cmd.proxy}) {
        argv->push_back("-t");
        argv->push_back(user.mark);
        if (!user.mailboxStays) argv->push_back("-mailbox");
      }
      cmd.marker = "deleted";
    }
  } else if (sUpdKbn == "2") {
    cmd = AccountChange(imail_path, id, password);
  } else if (sUpdKbn == "4") {
    // The account carries the mark from now on, so that a removal after the commit takes this
    // account only, never one the mail server makes again under the id meanwhile. An account
    // that is gone already needs no mark.
    if (!marked) {
      sErrMsg = std::string("funAdmMailMember") + kCrlf + "Invalid Value";
      return -1;
    }
    cmd = {{tool, "-mark", "-u", id, "-t", user.mark}, {tool, "-mark", id, "-t", user.mark},
           "user", "no user"};
  } else if (sUpdKbn == "3") {
    cmd.local = {tool, "-u", id, "-p", password};
    if (marked) {
      cmd.local.push_back("-t");
      cmd.local.push_back(user.mark);
    }
    cmd.proxy = cmd.local;
  } else {
    sErrMsg = std::string("funAdmMailMember") + kCrlf + "Invalid Case";
    return -1;
  }
  // The id and the password become arguments of the tool: an id outside the user id rules, or
  // a password that could end the proxy's request line, runs nothing.
  if (!mailadmin::IsValidUserId(id) ||
      (sUpdKbn != "1" && sUpdKbn != "4" && !mailadmin::IsValidPassword(password))) {
    sErrMsg = std::string("funAdmMailMember") + kCrlf + "Invalid Value";
    return -1;
  }
  bool local = false;
  if (!AccountRoute(web, local, sErrMsg)) return -1;
  // An addition that finds the account there fails ("exists"): the caller has settled away
  // every account an addition of its own cut short left, so this one is the mail server's
  // own or another's, and taking it over would hand its mailbox to the new user.
  if (RunMailCommand(web, local, cmd, sErrMsg)) return 0;
  // A marked removal that found an account it did not make has left it: done.
  if (sUpdKbn == "1" && marked && ContainsNoCase(sErrMsg, "OK: user " + id + kAccountStays)) {
    return 0;
  }
  // A password change that finds no account: the stored user keeps mail use (the caller changes
  // an account only then), so the account is one a removal cut short before its commit took
  // away; it is made again with the new password.
  if (sUpdKbn == "2" && ContainsNoCase(sErrMsg, "no user") && !ContainsNoCase(sErrMsg, "Socket")) {
    MailCommand add;
    add.local = {tool, "-u", id, "-p", password};
    add.proxy = add.local;
    add.marker = "user";
    return RunMailCommand(web, local, add, sErrMsg) ? 0 : -1;
  }
  return -1;
}

static int funAdmMailAlias1Body(SHIFTSRV& web, odbc::Connection& objDataBase, const std::string& sUpdKbn,
                     const std::string& imail_path, const MailUser& user,
                     const std::string& sOldAlias, const std::string& sOldAlias_Flg,
                     std::string& sErrMsg) {
  web.MailC_defult_imap_server_nm.clear();
  web.ComIniFileLoad("ML_SERVER", web.MailC_defult_imap_server_nm, sErrMsg);
  if (web.MailC_defult_imap_server_nm.empty()) {
    web.Response.Write("ERROR:READINFOFILE_SV_FOLDER");
    return -1;
  }
  const std::string& domain = web.MailC_defult_imap_server_nm;
  const std::string id = user.id;
  const std::string alias = user.mail;
  const std::string newFlag = text::TrimSpaces(user.aliasFlag);

  if (newFlag == "1") {
    // Case is ignored as the original database's collation did.
    const std::string sql = "SELECT USER_ID, NAME_KJ, NAME_KN, MAIL, IMAIL_FLG FROM " + web.USR_MST +
                            " WHERE UPPER(USER_ID) = UPPER(?) OR (UPPER(MAIL) = UPPER(?) AND IMAIL_FLG = '1')";
    odbc::Recordset rs;
    std::string err;
    if (SHIFTSRV::Com_funSelect(sql, {alias, alias}, objDataBase, rs, err) != 0) {
      sErrMsg = std::string("Com052_funAdmMailAlias1") + kCrlf + err;
      return -1;
    }
    const std::vector<std::string> cols{"USER_ID", "NAME_KJ", "NAME_KN", "MAIL", "IMAIL_FLG"};
    for (;;) {
      std::vector<std::string> row;
      std::string eof;
      if (SHIFTSRV::Com_funfetchData(rs, cols, row, eof, err) != 0) {
        sErrMsg = std::string("funAdmMailAlias1") + kCrlf + err;
        return -1;
      }
      if (eof == "1") break;
      const std::string rowId = At(row, 0);
      if (!text::EqualsNoCase(rowId, id)) {
        std::string reason = text::EqualsNoCase(rowId, alias)
                                 ? "すでに別のユーザーが「ユーザーID」として使用しています。"
                                 : "すでに別のユーザーが「同じエイリアス」で使用しています。";
        sErrMsg = std::string("funAdmMailAlias1") + kCrlf + kCrlf + "入力された【エイリアス】は" + kCrlf +
                  reason + kCrlf + "違う【エイリアス】を設定してください。";
        return -1;
      }
    }
    if (SHIFTSRV::Com_funRecordsetClose(rs, err) != 0) {
      sErrMsg = std::string("funAdmMailAlias1") + kCrlf + err;
      return -1;
    }
  }

  AliasPlan plan = PlanAliasCommands(sUpdKbn, imail_path, user, sOldAlias, sOldAlias_Flg, domain);
  const MailCommand& removal = plan.removal;
  const MailCommand& addition = plan.addition;
  const MailCommand& restoring = plan.restoring;
  if (removal.Empty() && addition.Empty()) return 0;

  // Aliases and the id become arguments of the tools: values outside their rules run nothing.
  if (!mailadmin::IsValidUserId(id) || (!removal.Empty() && !mailadmin::IsValidAlias(sOldAlias)) ||
      (!addition.Empty() && !mailadmin::IsValidAlias(alias)) || !mailadmin::IsValidDomain(domain)) {
    sErrMsg = std::string("funAdmMailAlias1") + kCrlf + "Invalid Value";
    return -1;
  }
  bool local = false;
  if (!AccountRoute(web, local, sErrMsg)) return -1;
  if (!removal.Empty() && !RunMailCommand(web, local, removal, sErrMsg)) return -1;
  if (addition.Empty()) return 0;
  if (RunMailCommand(web, local, addition, sErrMsg)) return 0;
  if (!restoring.Empty()) RunRestoring(web, local, restoring);
  return -1;
}

int funRemoveMailAliasOf(SHIFTSRV& web, const std::string& imail_path, const std::string& alias,
                         const std::string& id, std::string& sErrMsg) {
  return Guarded([&] {
    std::string domain;
    web.ComIniFileLoad("ML_SERVER", domain, sErrMsg);
    if (!mailadmin::IsValidUserId(id) || !mailadmin::IsValidAlias(alias) ||
        !mailadmin::IsValidDomain(domain)) {
      sErrMsg = std::string("funRemoveMailAliasOf") + kCrlf + "Invalid Value";
      return -1;
    }
    bool local = false;
    if (!AccountRoute(web, local, sErrMsg)) return -1;
    return RunMailCommand(web, local, AliasRemovalOf(imail_path, alias, id, domain), sErrMsg) ? 0
                                                                                                : -1;
  });
}

int funCheckMailValues(const std::string& sUpdKbn, bool accountStep, const MailUser& user,
                       const std::string& sOldAlias, const std::string& sOldAlias_Flg,
                       std::string& param) {
  const AliasPlan plan = PlanAliasCommands(sUpdKbn, "", user, sOldAlias, sOldAlias_Flg, "");
  const bool aliasStep = !plan.removal.Empty() || !plan.addition.Empty();
  if ((accountStep || aliasStep) && !mailadmin::IsValidUserId(user.id)) {
    param = "User_cd";
  } else if (accountStep && sUpdKbn != "1" && !mailadmin::IsValidPassword(user.password)) {
    param = "User_PS";
  } else if (!plan.removal.Empty() && !mailadmin::IsValidAlias(sOldAlias)) {
    param = "OldAlias";
  } else if (!plan.addition.Empty() && !mailadmin::IsValidAlias(user.mail)) {
    param = "Mail_AD";
  } else {
    return 0;
  }
  return -1;
}

void funAdmMailAlias(SHIFTSRV&, odbc::Connection&, const std::string&, const std::string&,
                     const MailUser&, const std::string&, std::string&) {}

int funAdmMailMember(SHIFTSRV& web, const std::string& sUpdKbn, const std::string& imail_path,
                     const MailUser& user, std::string& sErrMsg) {
  return Guarded([&] { return funAdmMailMemberBody(web, sUpdKbn, imail_path, user, sErrMsg); });
}

int funAdmMailAlias1(SHIFTSRV& web, odbc::Connection& objDataBase, const std::string& sUpdKbn,
                     const std::string& imail_path, const MailUser& user,
                     const std::string& sOldAlias, const std::string& sOldAlias_Flg,
                     std::string& sErrMsg) {
  return Guarded([&] { return funAdmMailAlias1Body(web, objDataBase, sUpdKbn, imail_path, user, sOldAlias, sOldAlias_Flg, sErrMsg); });
}

}  // namespace orgshift
