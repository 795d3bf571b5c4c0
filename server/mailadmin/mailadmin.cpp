/*
 * Runs mail accounts, aliases and mailing-list member files, either with tools and folders on this
 * machine or over a line-based socket connection to a proxy. Settings are loaded into fields of
 * the shared SHIFTSRV object, and the locality setting among them picks the route. A change to a
 * list takes the folder lock, or the proxy's lock through FOLIST, then reads the members, writes
 * both member files and ends the connection. Reading members first loads the list names, so nested
 * calls reload the same SHIFTSRV fields. The work sits in functions ending in Body; the public
 * ones wrap them and turn an exception into -1.
 */
#include "server/mailadmin/mailadmin.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "platform/text/text.h"
#include "server/mailadmin/mailrules.h"

namespace orgshift {

namespace {

// Line end of the member files, of the name list that funMailListGet returns, and of the
// multi-line error texts.
const char kCrlf[] = "\r\n";
// Goes into strRet when the delete or add path cannot read the current members; the rewrite is
// then not attempted.
const char kListReadFailed[] = "メーリングリストの登録者一覧の取得に失敗";
const char kListNameEmpty[] = "メーリングリスト名が空です。";
const char kNoAddresses[] = "削除者がいません";

// Strips spaces only; tabs and line ends stay. " a b " becomes "a b", and a text of nothing but
// spaces becomes empty.
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::string Upper(const std::string& s) { return text::ToUpperAscii(s); }

// An empty needle is found at position 0, so it matches any haystack. Only ASCII letters are
// folded.
bool ContainsNoCase(const std::string& haystack, const std::string& needle) {
  return Upper(haystack).find(Upper(needle)) != std::string::npos;
}

// Splits like the platform's Split: an empty text gives no element at all.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  // A separator at the end gives a last, empty element: "a,b," split at "," is "a", "b", "". The
  // separator must not be empty, or start would never move forward.
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

// Any failure of stat counts as "does not exist", including a path that may not be searched. stat
// follows symbolic links, so a link to a folder passes as a folder.
bool Exists(const std::string& path, bool wantDir) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return false;
  return wantDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// An empty folder becomes "/", so a path built on it starts at the root.
std::string WithSlash(const std::string& folder) {
  if (!folder.empty() && folder.back() == '/') return folder;
  return folder + "/";
}

std::string ListsFolder(const SHIFTSRV& web) { return WithSlash(web.MailC_IMail_path) + "Lists"; }

// The name goes into the path unchanged, which is why callers pass it through IsValidListName
// first.
std::string ListFolder(const SHIFTSRV& web, const std::string& name) {
  return ListsFolder(web) + "/" + name;
}

// Looks the keys up in order into their properties; at the first empty one writes its token.
struct SettingKey {
  const char* key;
  // A pointer to member lets each caller's table name the SHIFTSRV fields it wants filled, so one
  // loop serves every set of settings.
  std::string SHIFTSRV::*property;
  const char* token;
};

bool LoadSettings(SHIFTSRV& web, std::initializer_list<SettingKey> keys) {
  for (const auto& k : keys) {
    std::string err;
    std::string& value = web.*(k.property);
    // Cleared first because the object is shared: a value left by an earlier load would otherwise
    // hide that the key is missing now. The emptiness afterwards is the test; the load's own
    // result is not looked at.
    value.clear();
    web.ComIniFileLoad(k.key, value, err);
    if (value.empty()) {
      web.Response.Write(k.token);
      // Keys before this one are already loaded and later ones keep their old values, so callers
      // must stop on false.
      return false;
    }
  }
  return true;
}

// The list route from MailC_IsLocalIMail; false when it is no truth value.
bool ListRouteIsLocal(const SHIFTSRV& web, bool& local) {
  // Accounts and aliases use IsLocalRouteForAccounts instead, which takes only the word "True" in
  // any case. A setting of "1" is therefore local for lists but means the proxy for accounts.
  return ReadTruthValue(web.MailC_IsLocalIMail, local);
}

// ---- proxy protocol ---------------------------------------------------------------------------

// Connects a new socket object to the proxy. False when creation or Connect fails.
bool ProxyOpen(const SHIFTSRV& web, ProxySocket& socket) {
  std::string err;
  if (funCreateObject_BASP21_socket(socket, err) != 0) return false;
  if (socket->Connect(web.MailC_defult_imap_server_ip, web.MailC_ExeProxy_port) != 0) {
    // Dropping the client here means a failed open leaves an empty pointer and the caller has
    // nothing to close.
    socket.reset();
    return false;
  }
  return true;
}

// Ends a connection when nothing was changed, so the outcome of QUIT is ignored. An empty pointer
// is accepted because the local route reaches this call with a socket that was never opened.
void ProxyQuitAndClose(ProxySocket& socket) {
  if (!socket) return;
  socket->Write("QUIT");
  socket->Close();
  socket.reset();
}

// Closes without QUIT, for error paths and for callers that sent QUIT themselves and checked it.
// It also accepts an empty pointer, as on the local route.
void ProxyClose(ProxySocket& socket) {
  if (socket) socket->Close();
  socket.reset();
}

// The proxy answers a request it cannot serve with a line starting with "ERROR:".
bool IsProxyError(const std::string& line) { return line.compare(0, 6, "ERROR:") == 0; }

// FREAD: lines until one ends with "[EOF]"; the content comes back with CRLF line ends.
bool ProxyReadFile(ProxySocket& socket, const std::string& path, std::string& content) {
  if (socket->Write("FREAD " + path) != 0) return false;
  content.clear();
  bool first = true;
  for (;;) {
    std::string line;
    if (socket->ReadLine(line) != 0) return false;
    // Only the first line can be an error report. Later on, a line starting with "ERROR:" is file
    // content and is kept.
    if (first && IsProxyError(line)) return false;
    first = false;
    // The marker may share its line with the last piece of content. Lines "a", "b", "[EOF]" give
    // "a" CRLF "b" CRLF, while "a", "b[EOF]" gives "a" CRLF "b" without a final line end.
    if (line.size() >= 5 && Upper(line.substr(line.size() - 5)) == "[EOF]") {
      content += line.substr(0, line.size() - 5);
      return true;
    }
    content += line + kCrlf;
  }
}

// FWRITE exchange: the request with the content, "[EOF]" in a second write, answer "OK".
bool ProxyWriteFile(ProxySocket& socket, const std::string& path, const std::string& content) {
  // The content follows the path after one blank in the same write, and the proxy's answer is read
  // only after the end marker has gone out. Anything but "OK", in any case, is a failure.
  if (socket->Write("FWRITE " + path + " " + content) != 0) return false;
  if (socket->Write("[EOF]") != 0) return false;
  std::string answer;
  if (socket->ReadLine(answer) != 0) return false;
  return text::EqualsNoCase(answer, "OK");
}

// FOLIST of one list folder: a non-empty answer when it exists. The proxy holds the list's
// lock for this connection until it quits, so the caller's read and rewrite are not
// interleaved with another client's.
bool ProxyListFolderExists(ProxySocket& socket, const std::string& folder) {
  if (socket->Write("FOLIST " + folder) != 0) return false;
  std::string answer;
  if (socket->ReadLine(answer) != 0) return false;
  // An empty answer and an error line are treated alike, so on the proxy route a missing folder
  // cannot be told from a refused request.
  return !answer.empty() && !IsProxyError(answer);
}

// ---- local files ------------------------------------------------------------------------------

// Member file content: every entry that is not blank, followed by CRLF, in CP932.
std::string MemberContent(const std::vector<std::string>& entries) {
  // Blankness is tested on a trimmed copy, but the entry is written as given. "a", " ", "b"
  // becomes "a" CRLF "b" CRLF; no usable entries give empty content, which empties the files.
  std::string content;
  for (const auto& e : entries) {
    if (!Trim(e).empty()) content += e + kCrlf;
  }
  return text::Utf8ToCp932(content);
}

// Writes both member files: "users.lst" first, each replaced atomically.
bool WriteBothLocal(const std::string& folder, const std::string& content) {
  // The && leaves "users.txt" alone when "users.lst" could not be replaced. "users.lst" goes first
  // and is also the file funMailListUserGet reads.
  std::string err;
  return mailadmin::ReplaceFile(folder + "/users.lst", content, err) &&
         mailadmin::ReplaceFile(folder + "/users.txt", content, err);
}

// Both exchanges use the connection that OpenListFolder opened, so they run while the proxy still
// holds the list's lock.
bool WriteBothProxy(ProxySocket& socket, const std::string& folder, const std::string& content) {
  return ProxyWriteFile(socket, folder + "/users.lst", content) &&
         ProxyWriteFile(socket, folder + "/users.txt", content);
}

// Takes one list folder for a read and rewrite of its members: locally its lock, on the proxy
// route a connection whose FOLIST holds the proxy's lock. 1 when the caller goes on, 0 when
// the local folder does not exist (nothing to change), -1 on failure.
int OpenListFolder(const SHIFTSRV& web, bool local, const std::string& folder,
                   mailadmin::FolderLock& lock, ProxySocket& socket) {
  if (local) {
    if (!Exists(folder, true)) return 0;
    std::string err;
    // The lock object belongs to the caller, so it stays held after this returns and covers the
    // caller's later read and rewrite.
    return lock.Lock(folder, err) ? 1 : -1;
  }
  if (!ProxyOpen(web, socket)) return -1;
  if (!ProxyListFolderExists(socket, folder)) {
    ProxyClose(socket);
    return -1;
  }
  return 1;
}

// Writes both member files of a folder opened by OpenListFolder and ends the proxy
// connection. 0 or -1.
int StoreMembers(bool local, const std::string& folder, ProxySocket& socket,
                 const std::string& content) {
  // On the local route the socket is empty and is not touched.
  if (local) return WriteBothLocal(folder, content) ? 0 : -1;
  if (!WriteBothProxy(socket, folder, content)) {
    ProxyClose(socket);
    return -1;
  }
  // A QUIT that cannot be sent counts as a failure even though both files were already answered
  // with "OK".
  int quit = socket->Write("QUIT");
  ProxyClose(socket);
  return quit == 0 ? 0 : -1;
}

// Member lines of a file: split at line ends (CRLF, LF accepted); a final line end gives a
// last, empty element.
std::vector<std::string> MemberLines(const std::string& cp932) {
  std::string utf8 = text::Cp932ToUtf8(cp932);
  std::vector<std::string> lines = Split(utf8, "\n");
  for (auto& l : lines) {
    // Splitting at LF leaves the CR of a CRLF at the end of the line; it must go, or members would
    // not compare equal to plain addresses. "a" CRLF "b" CRLF gives "a", "b", "", and
    // MemberContent drops the empty one on writing back.
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  return lines;
}

// Names that are already valid UTF-8, plain ASCII included, stay as they are; any other bytes are
// read as CP932.
std::string FolderNameText(const std::string& name) {
  return text::IsValidUtf8(name) ? name : text::Cp932ToUtf8(name);
}

// funMailListGet with the reason of a failure: settingsMissing when a token was written.
int MailListGet(SHIFTSRV& web, std::string& strList, bool& settingsMissing) {
  strList.clear();
  settingsMissing = false;
  if (!LoadSettings(web, {{"ML_FOLDER", &SHIFTSRV::MailC_IMail_path, "ERROR:READINFOFILE_MAILLIST_FOLDER"},
                          {"ML_MODE", &SHIFTSRV::comC_Com_Mail_Mode, "ERROR:READINFOFILE_MAILLIST_MODE"},
                          {"ML_SERVERIP", &SHIFTSRV::MailC_defult_imap_server_ip, "ERROR:READINFOFILE_MAILLIST_SERVERIP"},
                          {"ML_EXEPROXY_PORT", &SHIFTSRV::MailC_ExeProxy_port, "ERROR:READINFOFILE_MAILLIST_PORT"},
                          {"ML_ISLOCAL", &SHIFTSRV::MailC_IsLocalIMail, "ERROR:READINFOFILE_MAILLIST_ISLOCAL"}})) {
    settingsMissing = true;
    return -1;
  }
  // In any other mode the answer is success with no names, before a folder or the proxy is
  // touched. funMailListUserGet then finds no list and returns no members.
  if (web.comC_Com_Mail_Mode != "2") return 0;
  bool local = false;
  if (!ListRouteIsLocal(web, local)) return -1;
  const std::string lists = ListsFolder(web);
  if (local) {
    // A missing "Lists" folder means the names cannot be read; the request answers an error
    // rather than offering no list at all.
    DIR* dir = opendir(lists.c_str());
    if (!dir) return -1;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // The test uses the raw name, since the converted text may no longer match the bytes on
      // disk.
      if (Exists(lists + "/" + n, true)) names.push_back(FolderNameText(n));
    }
    closedir(dir);
    // readdir gives no defined order, so sorting makes the result the same from call to call.
    std::sort(names.begin(), names.end());
    // A line end follows each name, also the last, so splitting this text at CRLF gives an empty
    // final element.
    for (const auto& n : names) strList += n + kCrlf;
    return 0;
  }
  ProxySocket socket;
  if (!ProxyOpen(web, socket)) return -1;
  // The pattern asks for the entries below "Lists" rather than for one folder; the names come back
  // in a single line, parted by "|".
  if (socket->Write("FOLIST " + lists + "/*") != 0) {
    ProxyClose(socket);
    return -1;
  }
  std::string line;
  if (socket->ReadLine(line) != 0 || IsProxyError(line)) {
    ProxyClose(socket);
    return -1;
  }
  // Brings the answer to the local route's form: "a|b" becomes "a" CRLF "b". Unlike there, no line
  // end follows the last name unless the answer itself ends with "|".
  for (char c : line) {
    if (c == '|') {
      strList += kCrlf;
    } else {
      strList += c;
    }
  }
  strList = FolderNameText(strList);
  // The names are complete here, but a QUIT that cannot be sent still makes the call fail.
  int quit = socket->Write("QUIT");
  ProxyClose(socket);
  return quit == 0 ? 0 : -1;
}

}  // namespace

// ---- route and execution proxy ----------------------------------------------------------------

bool IsLocalRouteForAccounts(const std::string& isLocal) { return text::EqualsNoCase(isLocal, "True"); }

// Accepts "true" and "false" in any case, or a number where zero is false: "1" and "-1" give true,
// "0" gives false. For other texts, such as "yes" or an empty one, it returns false and leaves
// value untouched.
bool ReadTruthValue(const std::string& raw, bool& value) {
  std::string t = Trim(raw);
  if (text::EqualsNoCase(t, "true")) {
    value = true;
    return true;
  }
  if (text::EqualsNoCase(t, "false")) {
    value = false;
    return true;
  }
  if (t.empty()) return false;
  char* end = nullptr;
  // strtod does not reset errno on success, so an old ERANGE would make a good number look out of
  // range.
  errno = 0;
  double d = std::strtod(t.c_str(), &end);
  // The number must fill the whole text: "1x" stops at "x" and is refused, as is "1e999", which
  // overflows.
  if (end == t.c_str() || *end != '\0' || errno == ERANGE) return false;
  value = d != 0.0;
  return true;
}

// Decides success from the tool's text. An empty marker accepts any answer; "user" is a keyword
// that asks for "OK:" at the start, not for that word. Other markers only need to occur somewhere.
// For "deleted", "no alias" also counts, so removing an alias that is already gone succeeds.
bool ProxyAnswerMatches(const std::string& answer, const std::string& marker) {
  if (marker.empty()) return true;
  if (text::EqualsNoCase(marker, "user")) return Upper(answer.substr(0, 3)) == "OK:";
  if (ContainsNoCase(answer, marker)) return true;
  return text::EqualsNoCase(marker, "deleted") && ContainsNoCase(answer, "no alias");
}

// Drops whatever client the pointer held, then creates a new, unconnected one. A failure to create
// it becomes -1 with a text, so callers need no exception handling here.
int funCreateObject_BASP21_socket(ProxySocket& objObject, std::string& strErrMsg) {
  objObject.reset();
  try {
    objObject = std::make_unique<exec::LineClient>();
  } catch (const std::exception& e) {
    strErrMsg = std::string("エラー番号 -1 ") + e.what();
    return -1;
  }
  return 0;
}

static int funExeProxyCommandBody(SHIFTSRV& web, const std::string& command, const std::string& failedStr,
                       std::string& sErrMsg) {
  ProxySocket socket;
  if (funCreateObject_BASP21_socket(socket, sErrMsg) != 0) return -1;
  int r = socket->Connect(web.MailC_defult_imap_server_ip, web.MailC_ExeProxy_port);
  if (r != 0) {
    sErrMsg = "Connect Error(" + std::to_string(r) + ")";
    socket.reset();
    return -1;
  }
  // The whole command line travels in one SPEXE request; the answer is the tool's output as text,
  // and no exit code comes with it.
  r = socket->Write("SPEXE " + command);
  if (r > 0) {
    sErrMsg = "Socket Write Error(" + std::to_string(r) + ")";
    ProxyClose(socket);
    return -1;
  }
  std::string answer;
  r = socket->Read(answer);
  if (r != 0) {
    sErrMsg = "Socket Read Error(" + std::to_string(r) + ")";
    ProxyClose(socket);
    return -1;
  }
  if (!ProxyAnswerMatches(answer, failedStr)) {
    // The raw answer is handed on because funAdmMailAlias1 searches it for "alias exists" to
    // decide whether to restore.
    sErrMsg = answer;
    ProxyClose(socket);
    return -1;
  }
  r = socket->Write("QUIT");
  if (r > 0) {
    sErrMsg = "Socket Write Error(" + std::to_string(r) + ")";
    ProxyClose(socket);
    return -1;
  }
  std::string line;
  // One closing line is awaited after QUIT. If it does not arrive the result is -1, although the
  // command itself has already run and matched.
  r = socket->ReadLine(line);
  if (r != 0) {
    sErrMsg = "Socket Read Error(" + std::to_string(r) + ")";
    ProxyClose(socket);
    return -1;
  }
  ProxyClose(socket);
  return 0;
}

// ---- accounts and aliases -------------------------------------------------------------------

namespace {

// A column missing from a short row reads as empty instead of running past the end.
std::string At(const std::vector<std::string>& data, std::size_t i) {
  return i < data.size() ? data[i] : std::string();
}

// Runs a tool on the web server (the command runner's Execute2): output and whether it ended
// without error.
bool Execute2(const std::vector<std::string>& argv, std::string& output) {
  // Limits the tool to 60 seconds and 65536 bytes of output. When the runner itself fails, its
  // error text takes the place of the output, so callers have one text to show either way.
  exec::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  options.outputCap = 64 * 1024;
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
  // The vectors are separate because the two routes may need different arguments for the same
  // action; see AccountRemoval.
  std::vector<std::string> local;
  std::vector<std::string> proxy;
  std::string marker;  // proxy route
  // Testing the local vector is enough, as the commands built here fill both. A
  // default-constructed command thus stands for "nothing to run".
  bool Empty() const { return local.empty(); }
};

// Local route success test of a command (the first three characters of the output in upper
// case "OK:" for the account tool; contained texts for the alias tool).
bool LocalSucceeded(const std::string& marker, const std::string& output, bool ranOk) {
  return ranOk && ProxyAnswerMatches(output, marker);
}

// Runs a command on the account/alias route. Local: the output goes to sErrMsg.
bool RunMailCommand(SHIFTSRV& web, bool local, const MailCommand& cmd, std::string& sErrMsg) {
  if (local) {
    std::string output;
    bool ok = Execute2(cmd.local, output);
    // Set on success too, so on this route a filled sErrMsg is no sign of failure; only the return
    // value is.
    sErrMsg = output;
    return LocalSucceeded(cmd.marker, output, ok);
  }
  return funExeProxyCommand(web, mailadmin::JoinCommandLine(cmd.proxy), cmd.marker, sErrMsg) == 0;
}

// A restoring command: its result and its text are not used.
void RunRestoring(SHIFTSRV& web, bool local, const MailCommand& cmd) {
  std::string ignored;
  if (local) {
    Execute2(cmd.local, ignored);
  } else {
    // The empty marker accepts any answer the proxy gives.
    funExeProxyCommand(web, mailadmin::JoinCommandLine(cmd.proxy), "", ignored);
  }
}

// The path is joined directly to the tool name, so it must already end with a separator. Only the
// local form has "-u" in front of the id. The "user" marker makes success depend on an answer
// starting with "OK:".
MailCommand AccountRemoval(const std::string& path, const std::string& id) {
  return {{path + "adduser.exe", "-kill", "-u", id}, {path + "adduser.exe", "-kill", id}, "user"};
}

// Both routes take the same arguments. With the "deleted" marker, an alias that is not there
// counts as removed.
MailCommand AliasRemoval(const std::string& path, const std::string& alias) {
  std::vector<std::string> argv{path + "addalias.exe", "-d", alias};
  return {argv, argv, "deleted"};
}

// The new alias goes in as one argument of the form alias=id@domain.
MailCommand AliasAddition(const std::string& path, const std::string& alias, const std::string& id,
                          const std::string& domain) {
  std::vector<std::string> argv{path + "addalias.exe", "-a", alias + "=" + id + "@" + domain};
  return {argv, argv, "added"};
}


}  // namespace

static int funAdmMailMemberBody(SHIFTSRV& web, const std::string& sUpdKbn, const std::string& imail_path,
                     const std::vector<std::string>& sAdm_Data, std::string& sErrMsg) {
  // Reads two columns of the row by position: 0 is the id and 3 the password. Either is empty if
  // the row is shorter.
  const std::string id = At(sAdm_Data, 0);
  const std::string password = At(sAdm_Data, 3);
  const std::string tool = imail_path + "adduser.exe";
  MailCommand cmd;
  cmd.marker = "user";
  if (sUpdKbn == "1") {
    cmd = AccountRemoval(imail_path, id);
  } else if (sUpdKbn == "2") {
    cmd.local = {tool, "-m", "-u", id, "-p", password};
    cmd.proxy = {tool, "-m", id, "-p", password};
  } else if (sUpdKbn == "3") {
    cmd.local = {tool, "-u", id, "-p", password};
    cmd.proxy = cmd.local;
  } else {
    // An unknown code ends here, before any value is checked and before a tool could run.
    sErrMsg = std::string("funAdmMailMember") + kCrlf + "Invalid Case";
    return -1;
  }
  // The id and the password become arguments of the tool: an id outside the user id rules, or
  // a password that could end the proxy's request line, runs nothing.
  if (!mailadmin::IsValidUserId(id) || (sUpdKbn != "1" && !mailadmin::IsValidPassword(password))) {
    // With code "1" the password is not checked, because the removal command does not contain it.
    sErrMsg = std::string("funAdmMailMember") + kCrlf + "Invalid Value";
    return -1;
  }
  return RunMailCommand(web, IsLocalRouteForAccounts(web.MailC_IsLocalIMail), cmd, sErrMsg) ? 0 : -1;
}

static int funAdmMailAlias1Body(SHIFTSRV& web, odbc::Connection& objDataBase, const std::string& sUpdKbn,
                     const std::string& imail_path, const std::vector<std::string>& sAdm_Data,
                     const std::string& sOldAlias, const std::string& sOldAlias_Flg,
                     std::string& sErrMsg) {
  // Emptied first so that a server name from an earlier call cannot stand in for a missing
  // setting.
  web.MailC_defult_imap_server_nm.clear();
  web.ComIniFileLoad("ML_SERVER", web.MailC_defult_imap_server_nm, sErrMsg);
  if (web.MailC_defult_imap_server_nm.empty()) {
    web.Response.Write("ERROR:READINFOFILE_SV_FOLDER");
    return -1;
  }
  // A reference into the shared object, not a copy: a reload of ML_SERVER before the last use
  // below would change the domain in the commands.
  const std::string& domain = web.MailC_defult_imap_server_nm;
  // Column 0 is the id, 5 the alias and 6 the alias flag. Only the flag is trimmed here.
  const std::string id = At(sAdm_Data, 0);
  const std::string alias = At(sAdm_Data, 5);
  const std::string newFlag = Trim(At(sAdm_Data, 6));

  // The clash check matters only when an alias is wanted; with any other flag the table is not
  // read.
  if (newFlag == "1") {
    // Case is ignored as the original database's collation did.
    const std::string sql = "SELECT USER_ID, NAME_KJ, NAME_KN, MAIL, IMAIL_FLG FROM " + web.USR_MST +
                            " WHERE UPPER(USER_ID) = UPPER(?) OR (UPPER(MAIL) = UPPER(?) AND IMAIL_FLG = '1')";
    odbc::Recordset rs;
    std::string err;
    // The alias is bound twice, once against USER_ID and once against MAIL. Only the table name is
    // joined into the text, since a table name cannot be a parameter.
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
      // The user's own row is no clash. For id "u01" and alias "u02", a row with USER_ID "U02"
      // gives the "used as user ID" text, and a row of "u03" whose MAIL is "u02" gives the "same
      // alias" text.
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

  // Which commands run.
  const bool oldOn = text::EqualsNoCase(sOldAlias_Flg, "1");
  const bool newOn = text::EqualsNoCase(newFlag, "1");
  const bool oldOff = text::EqualsNoCase(sOldAlias_Flg, "0");
  const bool newOff = text::EqualsNoCase(newFlag, "0");
  // Code "1" removes the old alias if it was on. Code "2" follows the change of the flag: on to
  // off removes, off to on adds, on to on with another name removes and then adds. Code "3" adds
  // if the new flag is on. Other combinations leave all three commands empty.
  MailCommand removal, addition, restoring;
  if (sUpdKbn == "1") {
    if (oldOn) removal = AliasRemoval(imail_path, sOldAlias);
  } else if (sUpdKbn == "2") {
    if (oldOn && newOff) {
      removal = AliasRemoval(imail_path, sOldAlias);
    } else if (oldOff && newOn) {
      addition = AliasAddition(imail_path, alias, id, domain);
    } else if (oldOn && newOn && !text::EqualsNoCase(sOldAlias, Trim(alias))) {
      removal = AliasRemoval(imail_path, sOldAlias);
      addition = AliasAddition(imail_path, alias, id, domain);
      // Prepared in case the new name is refused after the old alias has already been removed; it
      // puts the old one back.
      restoring = AliasAddition(imail_path, sOldAlias, id, domain);
    }
  } else if (sUpdKbn == "3") {
    if (newOn) {
      addition = AliasAddition(imail_path, alias, id, domain);
      // If the alias turns out to be taken, the account with this id is removed, so it does not
      // remain without its alias.
      restoring = AccountRemoval(imail_path, id);
      restoring.marker.clear();
    }
  }
  // Success with nothing to do. This comes before the value checks, so an id or alias that no tool
  // will see cannot make the call fail.
  if (removal.Empty() && addition.Empty()) return 0;

  // Aliases and the id become arguments of the tools: values outside their rules run nothing.
  if (!mailadmin::IsValidUserId(id) || (!removal.Empty() && !mailadmin::IsValidAlias(sOldAlias)) ||
      (!addition.Empty() && !mailadmin::IsValidAlias(alias)) || !mailadmin::IsValidDomain(domain)) {
    sErrMsg = std::string("funAdmMailAlias1") + kCrlf + "Invalid Value";
    return -1;
  }
  const bool local = IsLocalRouteForAccounts(web.MailC_IsLocalIMail);
  // The removal comes first, and if it fails the addition is not tried.
  if (!removal.Empty() && !RunMailCommand(web, local, removal, sErrMsg)) return -1;
  if (addition.Empty()) return 0;
  if (RunMailCommand(web, local, addition, sErrMsg)) return 0;
  // Restoring runs only when the tool reports that the alias exists; after other failures the
  // state stays as it is. RunRestoring keeps its own text, so sErrMsg still holds the reason from
  // the addition.
  if (!restoring.Empty() && ContainsNoCase(sErrMsg, "alias exists")) RunRestoring(web, local, restoring);
  return -1;
}

void funAdmMailAlias(SHIFTSRV&, odbc::Connection&, const std::string&, const std::string&,
                     const std::vector<std::string>&, const std::string&, std::string&) {}

// ---- mailing-list member files ----------------------------------------------------------------

static int funMailListGetBody(SHIFTSRV& web, std::string& strList) {
  // The flag is dropped: these callers see just -1. Request 107 calls MailListGet directly because
  // it must tell a missing setting from a failed read.
  bool settingsMissing = false;
  return MailListGet(web, strList, settingsMissing);
}

static int funMailListUserGetBody(SHIFTSRV& web, const std::string& strListName,
                       std::vector<std::string>& UserList) {
  UserList.clear();
  if (!LoadSettings(web, {{"ML_FOLDER", &SHIFTSRV::MailC_IMail_path, "ERROR:READINFOFILE_MAILLISTUSER_FOLDER"},
                          {"ML_SERVERIP", &SHIFTSRV::MailC_defult_imap_server_ip, "ERROR:READINFOFILE_MAILLISTUSER_SERVERIP"},
                          {"ML_EXEPROXY_PORT", &SHIFTSRV::MailC_ExeProxy_port, "ERROR:READINFOFILE_MAILLISTUSER_PORT"},
                          {"ML_ISLOCAL", &SHIFTSRV::MailC_IsLocalIMail, "ERROR:READINFOFILE_MAILLISTUSER_ISLOCAL"}})) {
    return -1;
  }
  if (!mailadmin::IsValidListName(strListName)) return -1;
  std::string names;
  // This loads its own settings, ML_MODE among them, into the same object, so the route read
  // further down comes from that later load.
  if (funMailListGet(web, names) != 0) return -1;
  bool present = false;
  for (const auto& n : Split(names, kCrlf)) {
    if (ContainsNoCase(Trim(n), strListName)) present = true;
  }
  // An unknown list is a success with no members, not an error; so is a missing member file on the
  // local route.
  if (!present) return 0;
  bool local = false;
  if (!ListRouteIsLocal(web, local)) return -1;
  const std::string file = ListFolder(web, strListName) + "/users.lst";
  std::string content;
  if (local) {
    if (!Exists(file, false)) return 0;
    std::string err;
    if (!text::ReadFile(file, content, err)) return -1;
  } else {
    // A connection of its own. When the delete or add path calls this on the proxy route, that
    // caller's connection is still open and keeps the list's lock.
    ProxySocket socket;
    if (!ProxyOpen(web, socket)) return -1;
    if (!ProxyReadFile(socket, file, content)) {
      ProxyClose(socket);
      return -1;
    }
    // A QUIT that cannot be sent discards the content already read, and UserList stays empty.
    if (socket->Write("QUIT") != 0) {
      ProxyClose(socket);
      return -1;
    }
    ProxyClose(socket);
  }
  if (!content.empty()) UserList = MemberLines(content);
  return 0;
}

static int funDelMailListUserBody(SHIFTSRV& web, const std::string& strListName,
                       const std::string& lstUserList, std::string& strRet) {
  if (!LoadSettings(web, {{"ML_FOLDER", &SHIFTSRV::MailC_IMail_path, "ERROR:READINFOFILE_DELMAILLIST_FOLDER"},
                          {"ML_SERVER", &SHIFTSRV::MailC_defult_imap_server_nm, "ERROR:READINFOFILE_DELMAILLIST_SERVER"},
                          {"ML_SERVERIP", &SHIFTSRV::MailC_defult_imap_server_ip, "ERROR:READINFOFILE_DELMAILLIST_SERVERIP"},
                          {"ML_EXEPROXY_PORT", &SHIFTSRV::MailC_ExeProxy_port, "ERROR:READINFOFILE_DELMAILLIST_PORT"},
                          {"ML_ISLOCAL", &SHIFTSRV::MailC_IsLocalIMail, "ERROR:READINFOFILE_DELMAILLIST_ISLOCAL"}})) {
    return -1;
  }
  if (Trim(strListName).empty()) {
    // Only a blank name, a blank address list and a failed member read set strRet; the other
    // failures return -1 and leave it as it was.
    strRet = kListNameEmpty;
    return -1;
  }
  if (Trim(lstUserList).empty()) {
    strRet = kNoAddresses;
    return -1;
  }
  if (!mailadmin::IsValidListName(strListName)) return -1;
  bool local = false;
  if (!ListRouteIsLocal(web, local)) return -1;
  const std::string folder = ListFolder(web, strListName);

  // Both objects live until the function returns, so the lock covers the read, the filtering and
  // the rewrite. Reading before the lock could lose another client's change.
  mailadmin::FolderLock lock;
  ProxySocket socket;
  // 0 for a missing local folder is passed on as success, since there is nobody to remove.
  if (int opened = OpenListFolder(web, local, folder, lock, socket); opened <= 0) return opened;

  std::vector<std::string> members;
  if (funMailListUserGet(web, strListName, members) != 0) {
    strRet = kListReadFailed;
    ProxyClose(socket);
    return -1;
  }
  // With no members there is nothing to rewrite, so the files stay untouched and the connection
  // just ends.
  if (members.empty()) {
    ProxyQuitAndClose(socket);
    return 0;
  }
  // Addresses are not trimmed: in "a, b" the second entry is " b" and does not match the member
  // "b". Pass them without blanks.
  const std::vector<std::string> remove = Split(lstUserList, ",");
  std::vector<std::string> kept;
  // Whole lines are compared without regard to case. Members "A", "B", "" with "b" to remove keep
  // "A" and "", which is written as the single line "A". The files are rewritten even when nothing
  // matched.
  for (const auto& m : members) {
    bool drop = std::any_of(remove.begin(), remove.end(),
                            [&](const std::string& a) { return text::EqualsNoCase(m, a); });
    if (!drop) kept.push_back(m);
  }
  const std::string content = MemberContent(kept);
  return StoreMembers(local, folder, socket, content);
}

static int funDelMailListBody(SHIFTSRV& web, odbc::Connection& objDataBase, const std::string& strGroupCD,
                   const std::string& strUserID) {
  std::string err;
  web.MailC_defult_imap_server_nm.clear();
  web.ComIniFileLoad("ML_SERVER", web.MailC_defult_imap_server_nm, err);
  if (web.MailC_defult_imap_server_nm.empty()) {
    web.Response.Write("ERROR:READINFOFILE_SV_FOLDER");
    return -1;
  }
  // Section codes compare without regard to case, as the original database did.
  const std::string sql = "SELECT IMAIL_LIST FROM " + web.SEC_MST + " WHERE UPPER(SEC_CD) = UPPER(?)";
  odbc::Recordset rs;
  if (SHIFTSRV::Com_funSelect(sql, {strGroupCD}, objDataBase, rs, err) != 0) return -1;
  // Reads just the first row for the section code; "1" in eof means there was none.
  std::vector<std::string> row;
  std::string eof;
  if (SHIFTSRV::Com_funfetchData(rs, {"IMAIL_LIST"}, row, eof, err) != 0) return -1;
  if (SHIFTSRV::Com_funRecordsetClose(rs, err) != 0) return -1;
  // A section that does not exist, or has no list, needs no removal and counts as success.
  if (eof == "1") return 0;
  const std::string list = Trim(At(row, 0));
  if (list.empty()) return 0;
  std::string strRet;
  // Built as a separate string before the call below, which loads ML_SERVER into the shared object
  // again.
  const std::string address = Trim(strUserID) + "@" + web.MailC_defult_imap_server_nm;
  // The text in strRet goes no further; the caller learns only success or failure.
  return funDelMailListUser(web, list, address, strRet) == 0 ? 0 : -1;
}

static int funAddMailListUserBody(SHIFTSRV& web, const std::string& strListName,
                       const std::string& lstUserList, const std::string& flgDelete,
                       std::string& strRet) {
  if (!LoadSettings(web, {{"ML_FOLDER", &SHIFTSRV::MailC_IMail_path, "ERROR:READINFOFILE_ADDMAILLIST_FOLDER"},
                          {"ML_SERVERIP", &SHIFTSRV::MailC_defult_imap_server_ip, "ERROR:READINFOFILE_ADDMAILLIST_SERVERIP"},
                          {"ML_EXEPROXY_PORT", &SHIFTSRV::MailC_ExeProxy_port, "ERROR:READINFOFILE_ADDMAILLIST_PORT"},
                          {"ML_ISLOCAL", &SHIFTSRV::MailC_IsLocalIMail, "ERROR:READINFOFILE_ADDMAILLIST_ISLOCAL"}})) {
    return -1;
  }
  if (Trim(strListName).empty()) {
    strRet = kListNameEmpty;
    return -1;
  }
  if (!mailadmin::IsValidListName(strListName)) return -1;
  bool local = false;
  if (!ListRouteIsLocal(web, local)) return -1;
  const std::string folder = ListFolder(web, strListName);
  // Only exactly "1" replaces the members; any other value merges the given addresses with the
  // present ones.
  const bool replace = flgDelete == "1";

  mailadmin::FolderLock lock;
  ProxySocket socket;
  if (int opened = OpenListFolder(web, local, folder, lock, socket); opened <= 0) return opened;
  if (local) {
    std::string err;
    // Creates whichever file is missing before anything else, so both exist afterwards even if no
    // addresses are given. An existing file is left alone here.
    for (const char* name : {"/users.lst", "/users.txt"}) {
      const std::string file = folder + name;
      if (!Exists(file, false) && !mailadmin::ReplaceFile(file, "", err)) return -1;
    }
    // No addresses and replace means "empty the list"; without replace the members stay as they
    // are.
    if (lstUserList.empty()) {
      if (replace && !WriteBothLocal(folder, "")) return -1;
      return 0;
    }
  } else {
    // The same rule on the proxy route, where the connection must also be ended on every way out.
    if (lstUserList.empty()) {
      if (replace && !WriteBothProxy(socket, folder, "")) {
        ProxyClose(socket);
        return -1;
      }
      ProxyQuitAndClose(socket);
      return 0;
    }
  }

  std::string newList = lstUserList;
  if (!replace) {
    std::vector<std::string> members;
    if (funMailListUserGet(web, strListName, members) != 0) {
      strRet = kListReadFailed;
      ProxyClose(socket);
      return -1;
    }
    const std::vector<std::string> given = Split(lstUserList, ",");
    // Given addresses come first and their spelling wins. With "c,a" given and members "A", "b",
    // "", the "A" is skipped and the rest appended, giving "c,a,b,"; MemberContent then drops the
    // blank and writes c, a, b. Repeats inside the given list are kept.
    for (const auto& m : members) {
      bool listed = std::any_of(given.begin(), given.end(),
                                [&](const std::string& a) { return text::EqualsNoCase(m, a); });
      if (!listed) newList += "," + m;
    }
  }
  const std::string content = MemberContent(Split(newList, ","));
  return StoreMembers(local, folder, socket, content);
}

// ---- request 107 --------------------------------------------------------------------------------

static int Create_IMailList_ComboBody(SHIFTSRV& web, const std::string& sList_nm) {
  // Replies with the lists that no section uses yet, plus sList_nm itself, joined by commas.
  // Failures are reported as an "ERROR:" token in the response body.
  std::string err;
  web.comC_Com_DSName.clear();
  web.ComIniFileLoad("LOCAL_DB_DSN", web.comC_Com_DSName, err);
  if (web.comC_Com_DSName.empty()) {
    web.Response.Write("ERROR:READINFOFILE_SV_FOLDER");
    return -1;
  }
  odbc::Connection db;
  if (web.Com_funDbOpen(web.comC_Com_DSName, "", "", db, err) != 0) {
    web.Response.Write("ERROR:DBOPEN");
    return -1;
  }
  std::string names;
  bool settingsMissing = false;
  int got = MailListGet(web, names, settingsMissing);
  // With a missing setting LoadSettings has already written its token. The run then goes on
  // without candidates, and the empty reply at the end adds nothing to that token.
  if (got != 0 && !settingsMissing) {
    // The names could not be read (proxy unreachable, folder missing): an empty list would
    // look like "no list is free".
    web.Response.Write("ERROR:GETMAILINGLIST");
    SHIFTSRV::Com_funDbClose(db, err);
    return -1;
  }
  std::vector<std::string> candidates = Split(names, kCrlf);
  if (got == 0) {
    for (auto& c : candidates) {
      // Names starting with "#" are blanked rather than removed, so the element stays in the
      // vector as an empty text.
      if (!c.empty() && c[0] == '#') {
        c.clear();
      } else {
        auto blank = c.find(' ');
        // Only the part before the first blank is offered: "sales team" becomes "sales".
        if (blank != std::string::npos) c.resize(blank);
      }
    }
  } else {
    candidates.clear();
  }

  odbc::Recordset rs;
  const std::string sql = "SELECT SEC_CD, IMAIL_LIST FROM " + web.SEC_MST + " WHERE IMAIL_LIST IS NOT NULL";
  if (SHIFTSRV::Com_funSelect(sql, {}, db, rs, err) != 0) {
    web.Response.Write("ERROR:DBSELECT");
    if (SHIFTSRV::Com_funDbClose(db, err) != 0) web.Response.Write("ERROR:DBCLOSE");
    return -1;
  }
  std::string takenText;
  const std::vector<std::string> cols{"SEC_CD", "IMAIL_LIST"};
  for (;;) {
    std::vector<std::string> row;
    std::string eof;
    if (SHIFTSRV::Com_funfetchData(rs, cols, row, eof, err) != 0) {
      web.Response.Write("ERROR:DBFETCH");
      return -1;
    }
    if (eof == "1") break;
    // Joining the rows with commas and splitting the whole again makes a field such as "a,b" count
    // as two taken lists. The final comma leaves an empty last entry, which matches blank
    // candidates in the loop below.
    takenText += At(row, 1) + ",";
  }
  if (SHIFTSRV::Com_funRecordsetClose(rs, err) != 0) {
    web.Response.Write("ERROR:RSCLOSE");
    if (SHIFTSRV::Com_funDbClose(db, err) != 0) web.Response.Write("ERROR:DBCLOSE");
    return -1;
  }
  // The database is closed before the reply is written, so if closing fails the body holds only
  // its token and no list.
  if (SHIFTSRV::Com_funDbClose(db, err) != 0) {
    web.Response.Write("ERROR:DBCLOSE");
    return -1;
  }
  const std::vector<std::string> taken = Split(takenText, ",");
  std::string reply;
  for (const auto& c : candidates) {
    bool stays = true;
    for (const auto& t : taken) {
      // The test for sList_nm must come before the one for taken names, or the section's present
      // list would vanish from its own choice. With candidates a, b, c, taken a and b, and
      // sList_nm b, the reply is "b,c".
      if (text::EqualsNoCase(c, sList_nm)) break;
      if (text::EqualsNoCase(c, t)) {
        stays = false;
        break;
      }
    }
    if (stays) reply += c + ",";
  }
  while (!reply.empty() && reply.back() == ',') reply.pop_back();
  web.Response.Write(reply);
  return 0;
}

// ---- no exception leaves a member ----------------------------------------------------------------

namespace {

// An unexpected failure inside a step (out of memory, a conversion error) ends the member as a
// failure; the RAII objects it holds close its files, locks and connections.
template <class F>
int Guarded(F&& body) {
  // Catches everything, whatever its type. Output parameters keep what the body had put in them by
  // then.
  try {
    return body();
  } catch (...) {
    return -1;
  }
}

}  // namespace

// RunMailCommand uses this wrapper, so an exception during the exchange reaches it as a plain
// failure.
int funExeProxyCommand(SHIFTSRV& web, const std::string& command, const std::string& failedStr,
                       std::string& sErrMsg) {
  return Guarded([&] { return funExeProxyCommandBody(web, command, failedStr, sErrMsg); });
}

int funAdmMailMember(SHIFTSRV& web, const std::string& sUpdKbn, const std::string& imail_path,
                     const std::vector<std::string>& sAdm_Data, std::string& sErrMsg) {
  return Guarded([&] { return funAdmMailMemberBody(web, sUpdKbn, imail_path, sAdm_Data, sErrMsg); });
}

int funAdmMailAlias1(SHIFTSRV& web, odbc::Connection& objDataBase, const std::string& sUpdKbn,
                     const std::string& imail_path, const std::vector<std::string>& sAdm_Data,
                     const std::string& sOldAlias, const std::string& sOldAlias_Flg,
                     std::string& sErrMsg) {
  return Guarded([&] { return funAdmMailAlias1Body(web, objDataBase, sUpdKbn, imail_path, sAdm_Data, sOldAlias, sOldAlias_Flg, sErrMsg); });
}

int funMailListGet(SHIFTSRV& web, std::string& strList) {
  return Guarded([&] { return funMailListGetBody(web, strList); });
}

// The delete and add paths call this guarded form while holding a lock or connection. A throw in
// the read thus comes back as -1, and they can still set their message and close the socket.
int funMailListUserGet(SHIFTSRV& web, const std::string& strListName,
                       std::vector<std::string>& UserList) {
  return Guarded([&] { return funMailListUserGetBody(web, strListName, UserList); });
}

int funDelMailListUser(SHIFTSRV& web, const std::string& strListName,
                       const std::string& lstUserList, std::string& strRet) {
  return Guarded([&] { return funDelMailListUserBody(web, strListName, lstUserList, strRet); });
}

int funDelMailList(SHIFTSRV& web, odbc::Connection& objDataBase, const std::string& strGroupCD,
                   const std::string& strUserID) {
  return Guarded([&] { return funDelMailListBody(web, objDataBase, strGroupCD, strUserID); });
}

int funAddMailListUser(SHIFTSRV& web, const std::string& strListName,
                       const std::string& lstUserList, const std::string& flgDelete,
                       std::string& strRet) {
  return Guarded([&] { return funAddMailListUserBody(web, strListName, lstUserList, flgDelete, strRet); });
}

// For callers that want -1 in place of an exception; the handler registered for request 107 calls
// the body itself.
int Create_IMailList_Combo(SHIFTSRV& web, const std::string& sList_nm) {
  return Guarded([&] { return Create_IMailList_ComboBody(web, sList_nm); });
}

// ---- registration -------------------------------------------------------------------------------

void RegisterMailAdminMembers(MemberTable& table) {
  // An unexpected exception goes to the page engine, which answers it with an "ERROR:" body.
  table.Register("107", [](SHIFTSRV& web) { Create_IMailList_ComboBody(web, web.Request.QueryString("M_List")); });
}

}  // namespace orgshift
