// Where the organisation service at a document root finds its settings and its database. The
// host program reads them at start-up and the orgdb tool reads them to work on the database
// the service serves from, so both name the same one.
#pragma once

#include <map>
#include <string>

namespace orgshift {

// Reads the host settings file (key=value, keys upper-cased). A missing file is no settings
// unless it is required. A line with "=" but no key is an error. Unlike the system's own
// settings formats, "#" starts a comment only at the start of a line (after blanks and tabs);
// elsewhere it is part of the text, so that a password may hold one. warning says when the
// file holds a password and others may read it.
[[nodiscard]] bool ReadHostSettings(const std::string& path, bool required,
                                    std::map<std::string, std::string>& out, std::string& err,
                                    std::string& warning);

// The host settings file of a document root when none is given: "<root>/orgshift_s.ini".
std::string DefaultHostSettingsPath(const std::string& root);

// The web class's settings file (SHIFTSRV.ini) beside the host page under a document root, as
// the page engine maps it.
std::string ShiftSrvIniPath(const std::string& root);

// The data source and login of the service at a document root: LOCAL_DB_DSN of its
// SHIFTSRV.ini, DB_USER and DB_PASSWORD of its host settings (hostSettings "" for the
// default file).
struct ServiceDatabase {
  std::string dsn;
  std::string user;
  std::string password;
};
[[nodiscard]] bool FindServiceDatabase(const std::string& root, const std::string& hostSettings,
                                       ServiceDatabase& db, std::string& err);

}  // namespace orgshift
