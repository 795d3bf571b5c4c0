// Small helpers of the mail-administration files.
#include <sys/stat.h>

#include "platform/text/strings.h"
#include "server/mailadmin/internal.h"

namespace orgshift::mailimpl {

// Turns settings into list folder paths and a route, with small text and file checks beside them;
// LoadSettings must fill the web object before ListsFolder, ListFolder or ListRouteIsLocal read
// it.
extern const char kCrlf[];
const char kCrlf[] = "\r\n";

std::string Upper(const std::string& s) { return text::ToUpperAscii(s); }

bool ContainsNoCase(const std::string& haystack, const std::string& needle) {
  return Upper(haystack).find(Upper(needle)) != std::string::npos;
}

bool Exists(const std::string& path, bool wantDir) {
  struct stat st{};
  // Links are followed, and any stat failure, a denied path included, counts as not there.
  if (stat(path.c_str(), &st) != 0) return false;
  return wantDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

std::string WithSlash(const std::string& folder) {
  if (!folder.empty() && folder.back() == '/') return folder;
  // An empty folder becomes "/", the root.
  return folder + "/";
}

std::string ListsFolder(const SHIFTSRV& web) { return WithSlash(web.MailC_IMail_path) + "Lists"; }

std::string ListFolder(const SHIFTSRV& web, const std::string& name) {
  return ListsFolder(web) + "/" + name;
}

bool LoadSettings(SHIFTSRV& web, std::initializer_list<SettingKey> keys) {
  for (const auto& k : keys) {
    std::string err;
    std::string& value = web.*(k.property);
    // A value left by an earlier load would otherwise pass the emptiness test, which alone decides
    // failure here.
    value.clear();
    web.ComIniFileLoad(k.key, value, err);
    if (value.empty()) {
      web.Response.Write(k.token);
      // Keys before this one keep their new values; later ones stay untouched.
      return false;
    }
  }
  return true;
}

bool ListRouteIsLocal(const SHIFTSRV& web, bool& local) {
  return ReadTruthValue(web.MailC_IsLocalIMail, local);
}

std::string At(const std::vector<std::string>& data, std::size_t i) {
  // An index past the end reads as a blank value.
  return i < data.size() ? data[i] : std::string();
}

}  // namespace orgshift::mailimpl
