/*
 * Checks and converts the text values of mail administration, builds and parses tool command
 * lines, and serialises work on a folder. The validity checks share two character tests and look
 * at bytes only, without touching the file system. JoinCommandLine quotes each argument through
 * QuoteArg, and SplitCommandLine undoes that quoting under stricter rules, so the three must
 * change together. FolderLock holds an flock on an open directory descriptor, which lasts until
 * Unlock or destruction.
 */
#include "server/mailadmin/mailrules.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace mailadmin {

// Trims blanks, tries the two words, then falls back to a number that must use up the whole text:
// " TRUE " and "-1" give true, "0.0" gives false, "1x" is refused. On a refusal value keeps what
// the caller had in it.
bool ReadTruthValue(std::string_view raw, bool& value) {
  while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
  auto is = [&](const char* word) {
    return raw.size() == std::strlen(word) &&
           std::equal(raw.begin(), raw.end(), word, [](char a, char b) {
             // Only the input is folded to lower case, so the word compared with must be given in
             // lower case.
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  if (is("true") || is("false")) {
    value = is("true");
    return true;
  }
  if (raw.empty()) return false;
  const std::string t(raw);
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(t.c_str(), &end);
  // ERANGE refuses numbers a double cannot hold, such as "1e999".
  if (end == t.c_str() || *end != '\0' || errno == ERANGE) return false;
  value = d != 0.0;
  return true;
}

namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The parameter is unsigned so that bytes from 0x80 up, as in Japanese text, don't turn negative
// and count as below 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

bool IsValidUserId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!IsAlnum(c)) return false;
  }
  return true;
}

bool IsValidAlias(std::string_view alias) {
  // A leading "-" could be taken for an option once the alias is an argument.
  if (alias.empty() || alias.front() == '-') return false;
  for (char ch : alias) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E) return false;
    if (c == '"' || c == '<' || c == '>' || c == '\\' || c == '=') return false;
  }
  return true;
}

bool IsValidDomain(std::string_view domain) {
  if (domain.empty() || domain.front() == '-') return false;
  for (char c : domain) {
    if (!IsAlnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsValidListName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Refuses ".." anywhere, so "a..b" fails too; with the separators refused below, a name stays a
  // single path component.
  if (name.find("..") != std::string_view::npos) return false;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsControl(c) || c == ' ' || c == '/' || c == '\\') return false;
  }
  return true;
}

// An empty password passes; a caller that needs one must test for it.
bool IsValidPassword(std::string_view password) {
  for (char ch : password) {
    if (IsControl(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// An empty value becomes "" in quotes, so it keeps its place as an argument; a"b becomes "a\"b".
std::string QuoteArg(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\\') plain = false;
  }
  if (plain) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    // QuoteArg never returns empty text, so the line is empty only before the first argument.
    if (!line.empty()) line += ' ';
    line += QuoteArg(a);
  }
  return line;
}

// On failure argv still holds the values parsed before the bad one, so use it only after true.
bool SplitCommandLine(std::string_view line, std::vector<std::string>& argv, std::string& errText) {
  argv.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ') {
      ++i;
      continue;
    }
    if (IsControl(c)) {
      errText = "control character in the command line";
      return false;
    }
    std::string value;
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i];
        if (IsControl(static_cast<unsigned char>(d)) && d != '\t') {
          errText = "control character in the command line";
          return false;
        }
        // A backslash escapes only a quote or another backslash; before anything else it stands
        // for itself.
        if (d == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          value += line[i + 1];
          i += 2;
          continue;
        }
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        value += d;
        ++i;
      }
      if (!closed) {
        errText = "unterminated quote in the command line";
        return false;
      }
      // Without this, "a"b would silently split into two arguments.
      if (i < line.size() && line[i] != ' ') {
        errText = "quoted value not followed by a blank";
        return false;
      }
    } else {
      while (i < line.size() && line[i] != ' ') {
        unsigned char d = static_cast<unsigned char>(line[i]);
        if (IsControl(d) || d == '"') {
          errText = "unexpected character in the command line";
          return false;
        }
        value += line[i];
        ++i;
      }
    }
    argv.push_back(std::move(value));
  }
  return true;
}

FolderLock::~FolderLock() { Unlock(); }

void FolderLock::Unlock() {
  if (fd_ >= 0) close(fd_);  // closing the descriptor drops the lock
  fd_ = -1;
  path_.clear();
}

bool FolderLock::LockWithin(const std::string& folder, std::chrono::milliseconds wait,
                            bool& timedOut, std::string& errText) {
  // Drops the lock held so far first: a second descriptor on the same folder would conflict with
  // this object's own lock.
  Unlock();
  timedOut = false;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    errText = "cannot open " + folder + ": " + std::strerror(errno);
    return false;
  }
  // flock has no timed form: try without blocking until the time is up.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The deadline is tested after a failed try, so a zero wait still makes one attempt. timedOut
  // becomes true only here, which tells a busy folder from a real error.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      errText = "cannot lock " + folder + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      errText = "the folder " + folder + " stayed locked";
      close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fd_ = fd;
  path_ = folder;
  return true;
}

// Waits without limit; a signal that interrupts the wait just restarts it.
bool FolderLock::Lock(const std::string& folder, std::string& errText) {
  Unlock();
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    errText = "cannot open " + folder + ": " + std::strerror(errno);
    return false;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    errText = "cannot lock " + folder + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  fd_ = fd;
  path_ = folder;
  return true;
}

std::string ForLog(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Replacing line breaks keeps a value from starting a log line of its own.
    if (IsControl(static_cast<unsigned char>(c))) c = '?';
  }
  return out;
}

}  // namespace mailadmin
