// Rules shared by the mail-server steps and the programs that stand for the mail server:
// which ids, aliases and list names may reach a command line or a path, how a value becomes
// one argument of a proxy command line, and the lock that keeps two writers of a list folder
// apart.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace mailadmin {

// User ids: letters and digits only (the character set the user dialog enforces), not empty.
bool IsValidUserId(std::string_view id);
// Aliases: the mail-address character set (printable ASCII without blank, '"', '<', '>' and
// '\'), not empty, not starting with '-' (it would read as a switch) and without '=' (the alias
// tool takes "alias=address").
bool IsValidAlias(std::string_view alias);
// Mail domain: letters, digits, '-', '.', not empty, not starting with '-'.
bool IsValidDomain(std::string_view domain);
// A mailing-list name is one folder name below "Lists": not empty, no '/' or '\', not "." or
// "..", no blank and no control character.
bool IsValidListName(std::string_view name);
// Passwords go to the account tool as one argument; a control character could end the proxy's
// request line, so it is refused. Anything else is carried as it is.
bool IsValidPassword(std::string_view password);

// Proxy command lines: values are separated by single blanks; a value that is empty or holds a
// blank, tab, '"' or '\' is written in double quotes with '"' and '\' escaped by '\'.
std::string QuoteArg(std::string_view value);
std::string JoinCommandLine(const std::vector<std::string>& argv);
// The reverse of JoinCommandLine. False (with errText) for an unterminated quote or a control
// character.
bool SplitCommandLine(std::string_view line, std::vector<std::string>& argv, std::string& errText);

// An exclusive lock on a list folder (flock on the folder itself), held until destruction.
// Every writer of a list's member files takes it: the web class on the local route and the
// execution proxy, so their read-modify-write cycles never interleave.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  // Blocks until the lock is held. False with errText when the folder cannot be opened.
  bool Lock(const std::string& folder, std::string& errText);
  // As Lock, but gives up once `wait` has passed with the lock still held elsewhere; then
  // timedOut is set.
  bool LockWithin(const std::string& folder, std::chrono::milliseconds wait, bool& timedOut,
                  std::string& errText);
  void Unlock();
  bool Held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The mail route setting (ML_ISLOCAL) read as a truth value, one reading for every step:
// "true"/"false" in any case, or a number (zero false, any other true), blanks (' ') around
// it not counting. False when the value is neither.
bool ReadTruthValue(std::string_view text, bool& value);

// Replaces control characters by '?', so a value cannot start a new log line.
std::string ForLog(std::string_view value);

}  // namespace mailadmin
