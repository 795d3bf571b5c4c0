// The mailing lists' member files ("users.lst" and "users.txt" under <ML_FOLDER>/Lists/<name>)
// and the names of the lists, read and rewritten locally or through the execution proxy.
#include <dirent.h>

#include <algorithm>
#include <functional>

#include "platform/text/encoding.h"
#include "platform/text/files.h"
#include "platform/text/strings.h"
#include "server/mailadmin/internal.h"
#include "server/mailadmin/mailrules.h"

namespace orgshift {

using namespace mailimpl;

namespace {

const char kListReadFailed[] = "メーリングリストの登録者一覧の取得に失敗";
const char kListNameEmpty[] = "メーリングリスト名が空です。";
const char kNoAddresses[] = "削除者がいません";
const char kMembersNotKept[] = "メーリングリストの登録者を書き留められないため空にしません";
const char kListNotEmptied[] = "メーリングリストの登録者ファイルを空にできません";

// A member file keeps the bits the mail server's administrator gave it; a new one is readable
// by all.
constexpr text::FileMode kListFileMode = text::FileMode::KeepOr(0644);

// Member file content: every entry that is not blank, followed by CRLF, in CP932.
std::string MemberContent(const std::vector<std::string>& entries) {
  std::string content;
  for (const auto& e : entries) {
    if (!text::TrimSpaces(e).empty()) content += e + kCrlf;
  }
  return text::Utf8ToCp932(content);
}

// Writes both member files: "users.lst" first, each replaced atomically; "users.txt" gets
// txtContent when given, otherwise the same content.
bool WriteBothLocal(const std::string& folder, const std::string& content,
                    const std::string* txtContent = nullptr) {
  std::string err;
  return text::WriteFileAtomic(folder + "/users.lst", content, kListFileMode, err) &&
         text::WriteFileAtomic(folder + "/users.txt", txtContent ? *txtContent : content,
                               kListFileMode, err);
}

bool WriteBothProxy(ProxySocket& socket, const std::string& folder, const std::string& content,
                    const std::string* txtContent = nullptr) {
  return ProxyWriteFile(socket, folder + "/users.lst", content) &&
         ProxyWriteFile(socket, folder + "/users.txt", txtContent ? *txtContent : content);
}

// The text of a list folder's name, the one conversion between the mail server's folder names
// and the list names the database holds: a name that is UTF-8 is taken as it is, any other is
// read as CP932. False for a name that does not come back to the same bytes when its text is
// written in CP932 (a byte that is no CP932, a character with a second code): no list step
// could reach that folder by its text, so it is not offered.
bool FolderNameText(const std::string& name, std::string& textName) {
  if (text::IsValidUtf8(name)) {
    textName = name;
    return true;
  }
  textName = text::Cp932ToUtf8(name);
  return text::Utf8ToCp932(textName) == name;
}

// The folder of the list named `name` in CP932, when FolderNameText reads that folder name as
// `name` (otherwise ""): a list step reaches it when no folder has the name in UTF-8.
std::string Cp932ListFolder(const SHIFTSRV& web, const std::string& name) {
  const std::string cp932 = text::Utf8ToCp932(name);
  std::string back;
  if (cp932 == name || !FolderNameText(cp932, back) || back != name) return "";
  return ListFolder(web, cp932);
}

// Takes one list folder for a read and rewrite of its members: locally its lock, on the proxy
// route a connection whose FOLIST holds the proxy's lock. `folder` is the list's folder by its
// UTF-8 name; when it is not there, the folder of the same name in CP932 (Cp932ListFolder) is
// taken, and `folder` names it. 1 when the caller goes on, 0 when the local folder does not
// exist (nothing to change), -1 on failure.
int OpenListFolder(const SHIFTSRV& web, bool local, std::string& folder, const std::string& cp932,
                   mailadmin::FolderLock& lock, ProxySocket& socket) {
  if (local) {
    if (!Exists(folder, true)) {
      if (cp932.empty() || !Exists(cp932, true)) return 0;
      folder = cp932;
    }
    std::string err;
    return lock.Lock(folder, err) ? 1 : -1;
  }
  if (!ProxyOpen(web, socket)) return -1;
  int there = ProxyListFolder(socket, folder);
  if (there == 0 && !cp932.empty()) {
    there = ProxyListFolder(socket, cp932);
    if (there == 1) folder = cp932;
  }
  if (there != 1) {
    ProxyClose(socket);
    return -1;
  }
  return 1;
}

// Writes both member files of a folder opened by OpenListFolder (txtContent as for
// WriteBothLocal) and ends the proxy connection. 0 or -1.
int StoreMembers(bool local, const std::string& folder, ProxySocket& socket,
                 const std::string& content, const std::string* txtContent = nullptr) {
  if (local) return WriteBothLocal(folder, content, txtContent) ? 0 : -1;
  if (!WriteBothProxy(socket, folder, content, txtContent)) {
    ProxyClose(socket);
    return -1;
  }
  int quit = socket->Write("QUIT");
  ProxyClose(socket);
  return quit == 0 ? 0 : -1;
}

// The checks that open a change of a list's members: its settings (the first missing one
// writes its token) and a list name that is not blank (strRet says so). False when the change
// cannot go on.
bool CheckListChange(SHIFTSRV& web, std::initializer_list<SettingKey> keys,
                     const std::string& strListName, std::string& strRet) {
  if (!LoadSettings(web, keys)) return false;
  if (text::TrimSpaces(strListName).empty()) {
    strRet = kListNameEmpty;
    return false;
  }
  return true;
}

// A list taken for a change of its members: its route and folder, and what holds it (the local
// folder's lock, or the proxy connection that holds the proxy's).
struct ListChange {
  bool local = false;
  std::string folder;
  mailadmin::FolderLock lock;
  ProxySocket socket;
};

// Takes a list for a change (OpenListFolder on its route and folder): 1 when the caller goes
// on, 0 when there is nothing to change, -1 on failure (a name no list may have included).
int OpenListChange(SHIFTSRV& web, const std::string& strListName, ListChange& change) {
  if (!mailadmin::IsValidListName(strListName)) return -1;
  if (!ListRouteIsLocal(web, change.local)) return -1;
  change.folder = ListFolder(web, strListName);
  return OpenListFolder(web, change.local, change.folder, Cp932ListFolder(web, strListName),
                        change.lock, change.socket);
}

// Member lines of a file: split at line ends (CRLF, LF accepted); a final line end gives a
// last, empty element.
std::vector<std::string> MemberLines(const std::string& cp932) {
  std::string utf8 = text::Cp932ToUtf8(cp932);
  std::vector<std::string> lines = text::Split(utf8, "\n");
  for (auto& l : lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  return lines;
}

// The entries of one member file of a list taken by OpenListChange, read under its lock (on the
// proxy route through the connection that holds it): the lines that are not blank, in order;
// none for a file that is not there. False when the file cannot be read.
bool ReadHeldMembers(ListChange& list, const char* name, std::vector<std::string>& entries,
                     std::string* bytes = nullptr) {
  entries.clear();
  if (bytes) bytes->clear();
  const std::string file = list.folder + name;
  std::string content;
  if (list.local) {
    if (!Exists(file, false)) return true;
    std::string err;
    if (!text::ReadFile(file, content, err)) return false;
  } else if (!ProxyReadFile(list.socket, file, content)) {
    return false;
  }
  if (bytes) *bytes = content;
  for (auto& line : MemberLines(content)) {
    if (!text::TrimSpaces(line).empty()) entries.push_back(std::move(line));
  }
  return true;
}

bool ReadHeldList(ListChange& list, MailListMembers& held) {
  return ReadHeldMembers(list, "/users.lst", held.lst, &held.lstBytes) &&
         ReadHeldMembers(list, "/users.txt", held.txt, &held.txtBytes);
}

// ReadHeldList for a change that cannot go on without the members: a failure says so in strRet
// and gives the list up (the proxy connection closed, so its lock goes with it).
bool ReadHeldListOrClose(ListChange& list, MailListMembers& held, std::string& strRet) {
  if (ReadHeldList(list, held)) return true;
  strRet = kListReadFailed;
  ProxyClose(list.socket);
  return false;
}

// The entries of member file content, blanks around them dropped, for comparison.
std::vector<std::string> TrimmedEntries(const std::string& cp932) {
  std::vector<std::string> out;
  for (const auto& line : MemberLines(cp932)) {
    std::string entry = text::TrimSpaces(line);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

// The lines of member file bytes, each with its line end as it is (a last line may have none).
std::vector<std::string> RawLines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\n', at);
    lines.push_back(bytes.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at));
    at = end == std::string::npos ? bytes.size() : end + 1;
  }
  return lines;
}

// The entry of one raw line: its text without the line end and the blanks around it.
std::string RawLineEntry(const std::string& line) {
  std::string entry = text::TrimSpaces(text::Cp932ToUtf8(line));
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
  return text::TrimSpaces(entry);
}

// A member file's lines but those `drop` names (it gets each line's text), every kept line with
// its bytes as they are (also those that are no CP932, or a character's second code): only the
// line end becomes CRLF and blank lines go, as MemberContent writes.
std::string KeptLines(const std::string& bytes,
                      const std::function<bool(const std::string&)>& drop) {
  std::string out;
  for (std::string line : RawLines(bytes)) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string member = text::Cp932ToUtf8(line);
    if (text::TrimSpaces(member).empty() || drop(member)) continue;
    out += line + kCrlf;
  }
  return out;
}

// A member file's content once `given` (the bytes a change emptied it of) goes back, byte for
// byte, in front of what it holds now (`now`): each line of `now` follows, as it is, unless it
// is blank or one of the entries of `given` (letter case aside). Unchanged when it starts with
// `given` already (put back before).
// With `onlyEmptied` the emptying may not have happened (it was not written down as done).
// A file it never emptied holds every entry of `given` still, whatever was added to it since; a
// file it emptied holds only what came after, which lacks an entry of `given` unless every one
// of them was added again. So a file that holds each entry of `given` is left as it is (nothing
// of it is lost either way), and any other one gets `given` back in front: also when an
// address it held was added again after the emptying. An entry taken off by hand, in the
// moment between a cut-off change and its settling, from a file that was never emptied, comes
// back then: the files cannot tell that from an emptying, and no address is lost.
std::string PutBackExactly(const std::string& given, const std::string& now, bool onlyEmptied) {
  if (given.empty() || now.compare(0, given.size(), given) == 0) return now;
  const std::vector<std::string> entries = TrimmedEntries(given);
  auto among = [](const std::vector<std::string>& list, const std::string& entry) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& e) { return text::EqualsNoCase(e, entry); });
  };
  const std::vector<std::string> lines = RawLines(now);
  if (onlyEmptied && !entries.empty()) {
    std::vector<std::string> held;
    for (const auto& line : lines) held.push_back(RawLineEntry(line));
    if (std::all_of(entries.begin(), entries.end(),
                    [&](const std::string& e) { return among(held, e); })) {
      return now;
    }
  }
  std::string out = given;
  for (const auto& line : lines) {
    const std::string entry = RawLineEntry(line);
    if (entry.empty() || among(entries, entry)) continue;
    if (out.back() != '\n') out += kCrlf;
    out += line;
  }
  return out;
}

}  // namespace

namespace mailimpl {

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
      std::string n = e->d_name, name;
      if (n == "." || n == "..") continue;
      if (Exists(lists + "/" + n, true) && FolderNameText(n, name)) names.push_back(name);
    }
    closedir(dir);
    // A name in UTF-8 and the same in CP932 are one list to the steps (the UTF-8 folder).
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& n : names) strList += n + kCrlf;
    return 0;
  }
  ProxySocket socket;
  if (!ProxyOpen(web, socket)) return -1;
  if (socket->Write("FOLIST " + lists + "/*") != 0) {
    ProxyClose(socket);
    return -1;
  }
  std::string line;
  if (socket->ReadLine(line) != 0 || IsProxyError(line)) {
    ProxyClose(socket);
    return -1;
  }
  std::vector<std::string> names;
  for (const auto& n : text::Split(line, "|")) {
    std::string name;
    if (!FolderNameText(n, name)) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  for (size_t i = 0; i < names.size(); ++i) strList += (i ? kCrlf : "") + names[i];
  int quit = socket->Write("QUIT");
  ProxyClose(socket);
  return quit == 0 ? 0 : -1;
}

}  // namespace mailimpl

static int funMailListGetBody(SHIFTSRV& web, std::string& strList) {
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
  if (funMailListGet(web, names) != 0) return -1;
  bool present = false;
  for (const auto& n : text::Split(names, kCrlf)) {
    if (ContainsNoCase(text::TrimSpaces(n), strListName)) present = true;
  }
  if (!present) return 0;
  bool local = false;
  if (!ListRouteIsLocal(web, local)) return -1;
  std::string folder = ListFolder(web, strListName);
  const std::string cp932 = Cp932ListFolder(web, strListName);
  std::string content;
  if (local) {
    if (!cp932.empty() && !Exists(folder, true) && Exists(cp932, true)) folder = cp932;
    const std::string file = folder + "/users.lst";
    if (!Exists(file, false)) return 0;
    std::string err;
    if (!text::ReadFile(file, content, err)) return -1;
  } else {
    ProxySocket socket;
    if (!ProxyOpen(web, socket)) return -1;
    // The folder by its name in CP932 only when none has it in UTF-8 (as the list changes).
    if (!cp932.empty()) {
      const int there = ProxyListFolder(socket, folder);
      if (there < 0) {
        ProxyClose(socket);
        return -1;
      }
      if (there == 0) folder = cp932;
    }
    if (!ProxyReadFile(socket, folder + "/users.lst", content)) {
      ProxyClose(socket);
      return -1;
    }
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
  if (!CheckListChange(web, {{"ML_FOLDER", &SHIFTSRV::MailC_IMail_path, "ERROR:READINFOFILE_DELMAILLIST_FOLDER"},
                             {"ML_SERVER", &SHIFTSRV::MailC_defult_imap_server_nm, "ERROR:READINFOFILE_DELMAILLIST_SERVER"},
                             {"ML_SERVERIP", &SHIFTSRV::MailC_defult_imap_server_ip, "ERROR:READINFOFILE_DELMAILLIST_SERVERIP"},
                             {"ML_EXEPROXY_PORT", &SHIFTSRV::MailC_ExeProxy_port, "ERROR:READINFOFILE_DELMAILLIST_PORT"},
                             {"ML_ISLOCAL", &SHIFTSRV::MailC_IsLocalIMail, "ERROR:READINFOFILE_DELMAILLIST_ISLOCAL"}},
                       strListName, strRet)) {
    return -1;
  }
  if (text::TrimSpaces(lstUserList).empty()) {
    strRet = kNoAddresses;
    return -1;
  }
  ListChange list;
  if (int opened = OpenListChange(web, strListName, list); opened <= 0) return opened;

  // The lists are the mail server's in mail mode "2" only: in another mode none is changed.
  std::string mode, err;
  web.ComIniFileLoad("ML_MODE", mode, err);
  if (mode != "2") {
    ProxyQuitAndClose(list.socket);
    return 0;
  }
  // Each member file is read under the list's lock and changed on its own: "users.txt" may
  // hold what "users.lst" does not, and keeps it.
  MailListMembers held;
  if (!ReadHeldListOrClose(list, held, strRet)) return -1;
  if (held.lst.empty() && held.txt.empty()) {
    ProxyQuitAndClose(list.socket);
    return 0;
  }
  const std::vector<std::string> remove = text::Split(lstUserList, ",");
  // Every other member's line keeps its bytes.
  auto kept = [&](const std::string& bytes) {
    return KeptLines(bytes, [&](const std::string& member) {
      return std::any_of(remove.begin(), remove.end(),
                         [&](const std::string& a) { return text::EqualsNoCase(member, a); });
    });
  };
  const std::string txt = kept(held.txtBytes);
  return StoreMembers(list.local, list.folder, list.socket, kept(held.lstBytes), &txt);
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
  std::vector<std::string> row;
  std::string eof;
  if (SHIFTSRV::Com_funfetchData(rs, {"IMAIL_LIST"}, row, eof, err) != 0) return -1;
  if (SHIFTSRV::Com_funRecordsetClose(rs, err) != 0) return -1;
  if (eof == "1") return 0;
  const std::string list = text::TrimSpaces(At(row, 0));
  if (list.empty()) return 0;
  std::string strRet;
  const std::string address = text::TrimSpaces(strUserID) + "@" + web.MailC_defult_imap_server_nm;
  if (funDelMailListUser(web, list, address, strRet) == 0) return 0;
  // The callers answer OK for the change they stored; the list still holding the address is
  // told to the operator, who can take it off by hand.
  pageengine::LogLine("mailing list \"" + list + "\": the address \"" + address +
                      "\" could not be removed" + (strRet.empty() ? "" : ": " + strRet));
  return -1;
}

// The checks of an addition to a list, also those of an emptying and of a restoring.
static bool CheckListAddition(SHIFTSRV& web, const std::string& strListName, std::string& strRet) {
  return CheckListChange(web, {{"ML_FOLDER", &SHIFTSRV::MailC_IMail_path, "ERROR:READINFOFILE_ADDMAILLIST_FOLDER"},
                               {"ML_SERVERIP", &SHIFTSRV::MailC_defult_imap_server_ip, "ERROR:READINFOFILE_ADDMAILLIST_SERVERIP"},
                               {"ML_EXEPROXY_PORT", &SHIFTSRV::MailC_ExeProxy_port, "ERROR:READINFOFILE_ADDMAILLIST_PORT"},
                               {"ML_ISLOCAL", &SHIFTSRV::MailC_IsLocalIMail, "ERROR:READINFOFILE_ADDMAILLIST_ISLOCAL"}},
                         strListName, strRet);
}

static int funAddMailListUserBody(SHIFTSRV& web, const std::string& strListName,
                       const std::string& lstUserList, const std::string& flgDelete,
                       std::string& strRet) {
  if (!CheckListAddition(web, strListName, strRet)) return -1;
  ListChange list;
  if (int opened = OpenListChange(web, strListName, list); opened <= 0) return opened;
  const bool replace = flgDelete == "1";
  if (list.local) {
    std::string err;
    for (const char* name : {"/users.lst", "/users.txt"}) {
      const std::string file = list.folder + name;
      if (!Exists(file, false) && !text::WriteFileAtomic(file, "", kListFileMode, err)) return -1;
    }
    if (lstUserList.empty()) {
      if (replace && !WriteBothLocal(list.folder, "")) return -1;
      return 0;
    }
  } else {
    if (lstUserList.empty()) {
      if (replace && !WriteBothProxy(list.socket, list.folder, "")) {
        ProxyClose(list.socket);
        return -1;
      }
      ProxyQuitAndClose(list.socket);
      return 0;
    }
  }

  const std::vector<std::string> given = text::Split(lstUserList, ",");
  if (replace) return StoreMembers(list.local, list.folder, list.socket, MemberContent(given));
  // The addresses go in front of what each member file holds, read under the list's lock and
  // changed on its own (see funDelMailListUser); every other member's line keeps its bytes.
  MailListMembers held;
  if (!ReadHeldListOrClose(list, held, strRet)) return -1;
  auto added = [&](const std::string& bytes) {
    return MemberContent(given) + KeptLines(bytes, [&](const std::string& member) {
             return std::any_of(given.begin(), given.end(), [&](const std::string& a) {
               return text::EqualsNoCase(member, a);
             });
           });
  };
  const std::string txt = added(held.txtBytes);
  return StoreMembers(list.local, list.folder, list.socket, added(held.lstBytes), &txt);
}

static int funTakeMailListMembersBody(SHIFTSRV& web, const std::string& strListName,
                                      const std::function<bool(const MailListMembers&)>& keep,
                                      std::string& strRet) {
  if (!CheckListAddition(web, strListName, strRet)) return -1;
  ListChange list;
  if (int opened = OpenListChange(web, strListName, list); opened <= 0) return opened;
  // Read under the lock that the emptying holds: an address added before it is read here, one
  // added after it waits for the lock and lands on the emptied files.
  MailListMembers held;
  if (!ReadHeldListOrClose(list, held, strRet)) return -1;
  if (!keep(held)) {
    strRet = kMembersNotKept;
    ProxyQuitAndClose(list.socket);
    return -1;
  }
  // Both files are emptied, or neither: an emptying that fails on the way (users.lst emptied,
  // users.txt not) gives back what it read, under the same lock, before it gives the list up.
  // When that fails too (the proxy gone), the files may be half emptied: kListLeftHalfEmptied
  // tells the caller, who has the next settling put them back.
  if (list.local) {
    if (WriteBothLocal(list.folder, "")) return 0;
    strRet = kListNotEmptied;
    return WriteBothLocal(list.folder, held.lstBytes, &held.txtBytes) ? -1 : kListLeftHalfEmptied;
  }
  if (WriteBothProxy(list.socket, list.folder, "")) {
    ProxyQuitAndClose(list.socket);
    return 0;
  }
  strRet = kListNotEmptied;
  const bool back = WriteBothProxy(list.socket, list.folder, held.lstBytes, &held.txtBytes);
  if (back) list.socket->Write("QUIT");
  ProxyClose(list.socket);
  return back ? -1 : kListLeftHalfEmptied;
}

static int funRestoreMailListMembersBody(SHIFTSRV& web, const std::string& strListName,
                                         const MailListMembers& back, std::string& strRet) {
  if (!CheckListAddition(web, strListName, strRet)) return -1;
  ListChange list;
  if (int opened = OpenListChange(web, strListName, list); opened <= 0) return opened;
  MailListMembers now;
  if (!ReadHeldListOrClose(list, now, strRet)) return -1;
  if (back.exact) {
    const std::string txt = PutBackExactly(back.txtBytes, now.txtBytes, back.onlyEmptied);
    return StoreMembers(list.local, list.folder, list.socket,
                        PutBackExactly(back.lstBytes, now.lstBytes, back.onlyEmptied), &txt);
  }
  auto merged = [](const std::vector<std::string>& first, const std::vector<std::string>& held) {
    std::vector<std::string> out = first;
    for (const auto& m : held) {
      const std::string address = text::TrimSpaces(m);
      const bool given = std::any_of(first.begin(), first.end(), [&](const std::string& a) {
        return text::EqualsNoCase(text::TrimSpaces(a), address);
      });
      if (!given) out.push_back(m);
    }
    return MemberContent(out);
  };
  const std::string txt = merged(back.txt, now.txt);
  return StoreMembers(list.local, list.folder, list.socket, merged(back.lst, now.lst), &txt);
}

int funMailListGet(SHIFTSRV& web, std::string& strList) {
  return Guarded([&] { return funMailListGetBody(web, strList); });
}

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

int funTakeMailListMembers(SHIFTSRV& web, const std::string& strListName,
                           const std::function<bool(const MailListMembers&)>& keep,
                           std::string& strRet) {
  return Guarded([&] { return funTakeMailListMembersBody(web, strListName, keep, strRet); });
}

int funRestoreMailListMembers(SHIFTSRV& web, const std::string& strListName,
                              const MailListMembers& back, std::string& strRet) {
  return Guarded([&] { return funRestoreMailListMembersBody(web, strListName, back, strRet); });
}

}  // namespace orgshift
