// The route of the mail steps and the execution proxy's protocol: the socket object, one
// command through the proxy (SPEXE), and the file exchanges of the list steps.
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/strings.h"
#include "server/mailadmin/internal.h"
#include "server/mailadmin/mailrules.h"

namespace orgshift {
namespace mailimpl {

// Connects a new socket object to the proxy. False when creation or Connect fails.
bool ProxyOpen(const SHIFTSRV& web, ProxySocket& socket) {
  std::string err;
  if (funCreateObject_BASP21_socket(socket, err) != 0) return false;
  if (socket->Connect(web.MailC_defult_imap_server_ip, web.MailC_ExeProxy_port) != 0) {
    socket.reset();
    return false;
  }
  return true;
}

void ProxyQuitAndClose(ProxySocket& socket) {
  if (!socket) return;
  socket->Write("QUIT");
  socket->Close();
  socket.reset();
}

void ProxyClose(ProxySocket& socket) {
  if (socket) socket->Close();
  socket.reset();
}

// The proxy answers a request it cannot serve with a line starting with "ERROR:".
bool IsProxyError(const std::string& line) { return line.compare(0, 6, "ERROR:") == 0; }

// FREAD: lines until one ends with "[EOF]". Each line keeps the line end it came with: the
// proxy sends the file's bytes as they are, so a member file with LF line ends is read (and
// can be written back) byte for byte. The proxy's refusal is its whole answer: one line that
// starts with "ERROR:" and ends with the marker; a first line starting with "ERROR:" that
// does not end the answer is the file's text, as the file read on the mail server's own host
// gives it. A file the marker cannot frame (a line of its own ending in "[EOF]") ends the
// answer early, and the rest comes after it: with bytes left unread once the marker came, the
// content is cut and the connection out of step, so the read fails (the caller closes it).
bool ProxyReadFile(ProxySocket& socket, const std::string& path, std::string& content) {
  if (socket->Write("FREAD " + path) != 0) return false;
  content.clear();
  bool first = true;
  for (;;) {
    std::string line, ending;
    if (socket->ReadLine(line, &ending) != 0) return false;
    const bool last = line.size() >= 5 && Upper(line.substr(line.size() - 5)) == "[EOF]";
    if (first && last && IsProxyError(line)) return false;
    first = false;
    if (last) {
      content += line.substr(0, line.size() - 5);
      return !socket->HasUnread();
    }
    content += line + ending;
  }
}

// FWRITE exchange: the request with the content, "[EOF]" in a second write, answer "OK".
bool ProxyWriteFile(ProxySocket& socket, const std::string& path, const std::string& content) {
  if (socket->Write("FWRITE " + path + " " + content) != 0) return false;
  if (socket->Write("[EOF]") != 0) return false;
  std::string answer;
  if (socket->ReadLine(answer) != 0) return false;
  return text::EqualsNoCase(answer, "OK");
}

// FOLIST of one list folder: 1 when it exists (a non-empty answer that is no refusal), 0 for
// the empty answer of a folder that is not there, -1 on failure. The proxy holds the list's
// lock for this connection until it quits, so the caller's read and rewrite are not
// interleaved with another client's.
int ProxyListFolder(ProxySocket& socket, const std::string& folder) {
  if (socket->Write("FOLIST " + folder) != 0) return -1;
  std::string answer;
  if (socket->ReadLine(answer) != 0) return -1;
  if (answer.empty()) return 0;
  return IsProxyError(answer) ? -1 : 1;
}

}  // namespace mailimpl

using namespace mailimpl;

bool IsLocalRouteForAccounts(const std::string& isLocal) {
  bool local = false;
  return ReadTruthValue(isLocal, local) && local;
}

bool ReadTruthValue(const std::string& raw, bool& value) {
  return mailadmin::ReadTruthValue(raw, value);
}

bool ProxyAnswerMatches(const std::string& answer, const std::string& marker) {
  if (marker.empty()) return true;
  std::vector<std::string> words;
  std::istringstream in(answer);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty() || Upper(words[0]).rfind("ERROR", 0) == 0) return false;
  if (text::EqualsNoCase(marker, "user")) return Upper(answer.substr(0, 3)) == "OK:";
  const bool ok = Upper(words[0]) == "OK:";
  if (text::EqualsNoCase(marker, "deleted") && words.size() >= 2 &&
      text::EqualsNoCase(words[0], "no") && text::EqualsNoCase(words[1], "alias")) {
    return true;
  }
  // The marker is a word of its own, never part of a name: an id or alias may be "added1" or
  // "deleted". In "OK: <kind> <name> <verb> ..." the name is the third word and never counts.
  for (size_t i = ok ? 3 : 0; i < words.size(); ++i) {
    if (text::EqualsNoCase(words[i], marker)) return true;
  }
  return false;
}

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

namespace {

// One exchange with the proxy that answered r: false when it succeeded; otherwise the error
// text "<what>(<r>)", the connection closed, and true.
bool ExchangeFailed(int r, const char* what, ProxySocket& socket, std::string& sErrMsg) {
  if (r == 0) return false;
  sErrMsg = std::string(what) + "(" + std::to_string(r) + ")";
  ProxyClose(socket);
  return true;
}

}  // namespace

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
  if (ExchangeFailed(socket->Write("SPEXE " + command), "Socket Write Error", socket, sErrMsg)) {
    return -1;
  }
  std::string answer;
  if (ExchangeFailed(socket->Read(answer), "Socket Read Error", socket, sErrMsg)) return -1;
  if (!ProxyAnswerMatches(answer, failedStr)) {
    sErrMsg = answer;
    ProxyClose(socket);
    return -1;
  }
  if (ExchangeFailed(socket->Write("QUIT"), "Socket Write Error", socket, sErrMsg)) return -1;
  std::string line;
  if (ExchangeFailed(socket->ReadLine(line), "Socket Read Error", socket, sErrMsg)) return -1;
  ProxyClose(socket);
  return 0;
}

int funExeProxyCommand(SHIFTSRV& web, const std::string& command, const std::string& failedStr,
                       std::string& sErrMsg) {
  return Guarded([&] { return funExeProxyCommandBody(web, command, failedStr, sErrMsg); });
}

}  // namespace orgshift
