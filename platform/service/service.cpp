/*
 * Finds the data source and login for the service under a document root. FindServiceDatabase loads
 * the host settings into a map, takes the data source from the web class's own file through
 * SettingsFile, and fills in the login last. The first failure ends the search, returning false
 * with a message in err.
 */
#include "platform/service/service.h"

#include <sys/stat.h>

#include "platform/pageengine/pageengine.h"
#include "platform/text/encoding.h"
#include "platform/text/files.h"
#include "platform/text/strings.h"
#include "platform/service/settings.h"

namespace orgshift {

bool ReadHostSettings(const std::string& path, bool required,
                      std::map<std::string, std::string>& out, std::string& err,
                      std::string& warning) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // An optional file that cannot be examined, for whatever reason, counts as no settings, and
    // out stays as it was.
    if (!required) return true;
    err = "cannot read the settings file " + path;
    return false;
  }
  std::string bytes, readErr;
  if (!text::ReadFile(path, bytes, readErr)) {
    err = "cannot read the settings file " + path + ": " + readErr;
    return false;
  }
  for (const std::string& line : text::SplitLines(text::DecodeFileText(bytes))) {
    const std::string content = text::TrimBlanks(line);
    if (content.empty() || content[0] == '#') continue;
    // Only the first "=" splits, so DB_PASSWORD=a=b gives the value a=b.
    const size_t eq = content.find('=');
    const std::string key = text::TrimBlanks(content.substr(0, eq));
    if (eq == std::string::npos || key.empty()) {
      err = "settings file " + path + ": invalid line (key=value expected)";
      return false;
    }
    out[text::ToUpperAscii(key)] = text::TrimBlanks(content.substr(eq + 1));
  }
  // The mask covers the group and other bits: mode 0640 leaves 040 and warns, 0600 leaves 0.
  if (out.count("DB_PASSWORD") && !out["DB_PASSWORD"].empty() && (st.st_mode & 077) != 0) {
    warning = path + " holds a password and is readable by others; use mode 0600";
  }
  return true;
}

std::string DefaultHostSettingsPath(const std::string& root) { return root + "/orgshift_s.ini"; }

std::string ShiftSrvIniPath(const std::string& root) {
  const std::string pagePath = kShiftSrvPagePath;
  // The substring drops the leading slash and the file name, leaving asp/orgshift/Server.
  return pageengine::ServerObject(root, pagePath.substr(1, pagePath.rfind('/') - 1))
             .MapPath("./") +
         "/./" + kShiftSrvIniName;
}

bool FindServiceDatabase(const std::string& root, const std::string& hostSettings,
                         ServiceDatabase& db, std::string& err) {
  std::map<std::string, std::string> settings;
  std::string warning;
  const bool given = !hostSettings.empty();
  if (!ReadHostSettings(given ? hostSettings : DefaultHostSettingsPath(root), given, settings,
                        err, warning)) {
    return false;
  }
  SettingsFile ini(ShiftSrvIniPath(root));
  if (ini.Lookup("LOCAL_DB_DSN", db.dsn, err) != 0) {
    err = "no data source (LOCAL_DB_DSN) in " + ini.Path() + ": " + err;
    return false;
  }
  // operator[] gives an empty string for an absent key, so a missing login is no error here.
  db.user = settings["DB_USER"];
  db.password = settings["DB_PASSWORD"];
  return true;
}

}  // namespace orgshift
