// What the mail-administration files share: small text and file helpers, the settings
// loader, the proxy protocol exchanges and the guard that keeps exceptions inside a member.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "server/mailadmin/mailadmin.h"

namespace orgshift::mailimpl {

extern const char kCrlf[];

std::string Upper(const std::string& s);
bool ContainsNoCase(const std::string& haystack, const std::string& needle);
bool Exists(const std::string& path, bool wantDir);
std::string WithSlash(const std::string& folder);
std::string ListsFolder(const SHIFTSRV& web);
std::string ListFolder(const SHIFTSRV& web, const std::string& name);
std::string At(const std::vector<std::string>& data, std::size_t i);

// Looks the keys up in order into their properties; at the first empty one writes its token.
struct SettingKey {
  const char* key;
  std::string SHIFTSRV::*property;
  const char* token;
};
bool LoadSettings(SHIFTSRV& web, std::initializer_list<SettingKey> keys);

// The list route from MailC_IsLocalIMail; false when it is no truth value.
bool ListRouteIsLocal(const SHIFTSRV& web, bool& local);

// ---- proxy protocol (proxy.cpp) ----
// Connects a new socket object to the proxy. False when creation or Connect fails.
bool ProxyOpen(const SHIFTSRV& web, ProxySocket& socket);
void ProxyQuitAndClose(ProxySocket& socket);
void ProxyClose(ProxySocket& socket);
// The proxy answers a request it cannot serve with a line starting with "ERROR:".
bool IsProxyError(const std::string& line);
// FREAD: lines until one ends with "[EOF]"; each line keeps the line end it came with. False
// for the proxy's refusal (one line "ERROR:...[EOF]") and for an answer followed by bytes no
// read took (a cut file, the connection out of step: the caller must not use it again).
bool ProxyReadFile(ProxySocket& socket, const std::string& path, std::string& content);
// FWRITE exchange: the request with the content, "[EOF]" in a second write, answer "OK".
bool ProxyWriteFile(ProxySocket& socket, const std::string& path, const std::string& content);
// FOLIST of one list folder: 1 when it exists, 0 when it is not there, -1 on failure. The
// proxy holds the list's lock for this connection until it quits.
int ProxyListFolder(ProxySocket& socket, const std::string& folder);

// ---- list names (lists.cpp) ----
// funMailListGet with the reason of a failure: settingsMissing when a token was written.
int MailListGet(SHIFTSRV& web, std::string& strList, bool& settingsMissing);

// An unexpected failure inside a step (out of memory, a conversion error) ends the member as a
// failure; the RAII objects it holds close its files, locks and connections.
template <class F>
int Guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    return -1;
  }
}

}  // namespace orgshift::mailimpl
