// The settings files of the organisation service: the web classes' key=value files and where
// the service keeps them. Below the database library, so that the orgdb tool and the service
// read the same files in the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orgshift {

// The page path of the web class, relative to the document root.
inline constexpr const char* kShiftSrvPagePath = "/asp/orgshift/Server/SHIFTSRV.ASP";
// The web class's settings file beside that page.
inline constexpr const char* kShiftSrvIniName = "SHIFTSRV.ini";


// The table of one settings file ("SHIFTSRV.ini", "DROPSRV.ini"): key=value lines, CP932 or
// UTF-8; text from "#" on is a comment; blanks around keys and values and every tab are
// ignored; keys without regard to case; a line without "=" is ignored; a line with an empty
// key or value or with two "=" makes every lookup fail with the invalid-line message. The
// instance takes the file's table on its first lookup and keeps it. The table of a path is
// shared by the whole process and read again only when the file has changed (its size, times
// or inode), so that a request does not read the file each time.
class SettingsFile {
 public:
  // `path` is used in the messages as given.
  explicit SettingsFile(std::string path) : path_(std::move(path)) {}
  // 0 and the value when the key is present with a non-empty value (the last occurrence wins);
  // -1 and the message otherwise.
  int16_t Lookup(const std::string& sKey, std::string& sValue, std::string& sErrMsg);
  const std::string& Path() const { return path_; }

  struct Table;
  // How many times a settings file was read in this process (for tests).
  static uint64_t FileReads();

 private:
  std::string path_;
  bool loaded_ = false;
  std::shared_ptr<const Table> table_;
};

}  // namespace orgshift
