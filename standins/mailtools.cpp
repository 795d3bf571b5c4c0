// Stand-ins for the mail server's command-line tools, built twice:
//   adduser.exe  -u ID -p PASSWORD [-t MARK] add an account (its mailbox folder users/ID),
//                                           marked with MARK when given (then refused while
//                                           a mailbox folder users/ID is there)
//                -m (-u) ID -p PASSWORD     change the account's password
//                -kill (-u) ID              remove the account (the mailbox folder stays)
//                -kill (-u) ID -t MARK [-mailbox]
//                                           remove the account only while it carries MARK,
//                                           with -mailbox its mailbox folder users/ID too
//                -mark (-u) ID -t MARK      the account carries MARK from now on
//   addalias.exe -a ALIAS=ID@DOMAIN         add an alias
//                -d ALIAS                   remove an alias
//                -d ALIAS=ID@DOMAIN         remove the alias only while it names that address
// The mail folder is the folder the program is started from (the folder part of argv[0]).
// Accounts live in "accounts.txt" (id, tab, password hash), their marks in "accountmarks.txt"
// (id, tab, mark; changed under the accounts' lock), aliases in "aliases.txt" (alias, tab,
// address), each rewritten whole under a lock. Answers: "OK: ..." on success, "ERROR: ..."
// otherwise; a removal of an alias that does not exist answers "no alias ..." and succeeds (so
// does a conditional removal of an alias that names another address, which stays), and an
// addition of an alias that already names the same address succeeds.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/text/files.h"
#include "standins/checks.h"

namespace {

std::string Folder(const char* argv0) {
  std::string p = argv0 ? argv0 : "";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

int Answer(int status, const std::string& text) {
  std::printf("%s\r\n", text.c_str());
  return status;
}

// A two-column table file ("key<TAB>value" lines) changed under an exclusive lock.
class Table {
 public:
  Table(const std::string& folder, const std::string& name)
      : path_(folder + "/" + name), lockPath_(folder + "/" + name + ".lock") {}

  bool Load(std::string& err) {
    lockFd_ = open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0 || flock(lockFd_, LOCK_EX) != 0) {
      err = "cannot lock " + lockPath_;
      return false;
    }
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      rows_.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return true;
  }
  bool Save(std::string& err) {
    std::string bytes;
    for (const auto& r : rows_) bytes += r.first + "\t" + r.second + "\n";
    return text::WriteFileAtomic(path_, bytes, text::FileMode::KeepOr(0644), err);
  }
  ~Table() {
    if (lockFd_ >= 0) close(lockFd_);
  }
  // Keys compare without regard to case.
  int Find(const std::string& key) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (Lower(rows_[i].first) == Lower(key)) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<std::pair<std::string, std::string>>& rows() { return rows_; }

 private:
  std::string path_, lockPath_;
  int lockFd_ = -1;
  std::vector<std::pair<std::string, std::string>> rows_;
};

#ifdef MAILTOOL_ADDUSER
int Main(int argc, char** argv) {
  bool kill = false, modify = false, markOnly = false, withMailbox = false, havePassword = false;
  std::string id, password, mark;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-kill") {
      kill = true;
    } else if (a == "-m") {
      modify = true;
    } else if (a == "-mark") {
      markOnly = true;
    } else if (a == "-mailbox") {
      withMailbox = true;
    } else if (a == "-u" && i + 1 < argc) {
      id = argv[++i];
    } else if (a == "-p" && i + 1 < argc) {
      password = argv[++i];
      havePassword = true;
    } else if (a == "-t" && i + 1 < argc) {
      mark = argv[++i];
      if (mark.empty() || mark.size() > 64 ||
          mark.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") !=
              std::string::npos) {
        return Answer(2, "ERROR: invalid mark");
      }
    } else if (!a.empty() && a[0] != '-' && id.empty()) {
      id = a;
    } else {
      return Answer(2, "ERROR: unknown argument");
    }
  }
  if (!standin::IsAccountName(id)) return Answer(2, "ERROR: invalid user id");
  if (markOnly && (kill || modify || havePassword || mark.empty())) {
    return Answer(2, "ERROR: -mark takes an id and -t MARK only");
  }
  // Only a marked removal knows the account, and so the folder, is the one meant.
  if (withMailbox && (!kill || mark.empty())) return Answer(2, "ERROR: -mailbox needs -kill and -t");
  if (!kill && !markOnly && !havePassword) return Answer(2, "ERROR: no password given");
  if (!crypto::Ready()) return Answer(3, "ERROR: cannot start the password library");

  std::string folder = Folder(argv[0]), err;
  Table accounts(folder, "accounts.txt");
  if (!accounts.Load(err)) return Answer(3, "ERROR: " + err);
  Table marks(folder, "accountmarks.txt");  // after the accounts' lock, always in this order
  if (!marks.Load(err)) return Answer(3, "ERROR: " + err);
  int at = accounts.Find(id);
  const int markAt = marks.Find(id);
  if (markOnly) {
    if (at < 0) return Answer(1, "ERROR: no user " + id);
    if (markAt >= 0) {
      marks.rows()[markAt].second = mark;
    } else {
      marks.rows().push_back({accounts.rows()[at].first, mark});
    }
    if (!marks.Save(err)) return Answer(3, "ERROR: " + err);
    return Answer(0, "OK: user " + id + " marked");
  }
  if (kill) {
    if (at < 0) return Answer(1, "ERROR: no user " + id);
    if (!mark.empty() && (markAt < 0 || marks.rows()[markAt].second != mark)) {
      return Answer(0, "OK: user " + id + " stays: it does not carry the mark " + mark);
    }
    if (withMailbox) {
      // The marked account's mailbox goes first, while the account still carries the mark: a
      // folder that cannot be removed leaves both, and a second removal goes on from there.
      // Only here, where the account is known to be the marked one, is its folder taken: a
      // folder of the id without that account may be anyone's.
      const std::string& stored = accounts.rows()[at].first;
      if (!standin::IsAccountName(stored)) return Answer(2, "ERROR: invalid stored user id");
      const std::string mailbox = folder + "/users/" + stored;
      std::error_code ec;
      std::filesystem::remove_all(mailbox, ec);  // a link is removed as a link
      if (ec) {
        return Answer(3, "ERROR: cannot remove the mailbox folder users/" + stored + ": " +
                             ec.message());
      }
    }
    accounts.rows().erase(accounts.rows().begin() + at);
    if (!accounts.Save(err)) return Answer(3, "ERROR: " + err);
    if (markAt >= 0) {
      marks.rows().erase(marks.rows().begin() + markAt);
      marks.Save(err);  // a mark left without its account marks nothing
    }
    return Answer(0, "OK: user " + id + (withMailbox ? " deleted with its mailbox" : " deleted"));
  }
  std::string hash;
  if (!crypto::HashPassword(password, hash)) return Answer(3, "ERROR: cannot hash the password");
  if (modify) {
    if (at < 0) return Answer(1, "ERROR: no user " + id);
    accounts.rows()[at].second = hash;
    if (!accounts.Save(err)) return Answer(3, "ERROR: " + err);
    return Answer(0, "OK: user " + id + " changed");
  }
  if (at >= 0) return Answer(1, "ERROR: user " + id + " exists");
  mkdir((folder + "/users").c_str(), 0755);
  std::string mailbox = folder + "/users/" + id;
  // A marked addition makes a new user's account: a mailbox folder a removed account left
  // (with its mail) is not handed over. An unmarked one may take its own user's folder back.
  struct stat st {};
  if (!mark.empty() && lstat(mailbox.c_str(), &st) == 0) {
    return Answer(1, "ERROR: the mailbox folder users/" + id +
                         " exists without an account; move it away before the id is given again");
  }
  // The mark first: an account saved without it could never be removed by its mark. The
  // mailbox folder last: a tool stopped part way leaves either nothing of the account or a
  // marked account, which a removal by that mark takes with its folder; never a folder without
  // its account, which nobody could tell from one the mail administrator made.
  if (markAt >= 0) marks.rows().erase(marks.rows().begin() + markAt);
  if (!mark.empty()) marks.rows().push_back({id, mark});
  if ((markAt >= 0 || !mark.empty()) && !marks.Save(err)) return Answer(3, "ERROR: " + err);
  accounts.rows().push_back({id, hash});
  if (!accounts.Save(err)) return Answer(3, "ERROR: " + err);
  // A marked addition makes the folder itself: one that appeared meanwhile is someone else's.
  if (mkdir(mailbox.c_str(), 0755) != 0 && (errno != EEXIST || !mark.empty())) {
    const bool someoneElses = errno == EEXIST;
    accounts.rows().pop_back();
    if (accounts.Save(err) && !mark.empty()) {
      marks.rows().pop_back();
      marks.Save(err);  // a mark left without its account marks nothing
    }
    if (someoneElses) {
      return Answer(1, "ERROR: the mailbox folder users/" + id +
                           " exists without an account; move it away before the id is given again");
    }
    return Answer(3, "ERROR: cannot create the mailbox folder");
  }
  return Answer(0, "OK: user " + id + " added");
}
#endif

#ifdef MAILTOOL_ADDALIAS
int Main(int argc, char** argv) {
  if (argc != 3) {
    return Answer(2, "ERROR: usage: addalias.exe -a alias=address | -d alias[=address]");
  }
  std::string op = argv[1], value = argv[2];
  std::string folder = Folder(argv[0]), err;
  if (op == "-a") {
    auto eq = value.find('=');
    if (eq == std::string::npos) return Answer(2, "ERROR: expected alias=address");
    std::string alias = value.substr(0, eq), address = value.substr(eq + 1);
    auto atSign = address.find('@');
    if (!standin::IsAliasName(alias)) return Answer(2, "ERROR: invalid alias");
    if (atSign == std::string::npos || !standin::IsAccountName(address.substr(0, atSign)) ||
        !standin::IsDomainName(address.substr(atSign + 1))) {
      return Answer(2, "ERROR: invalid address");
    }
    Table aliases(folder, "aliases.txt");
    if (!aliases.Load(err)) return Answer(3, "ERROR: " + err);
    if (int at = aliases.Find(alias); at >= 0) {
      // The same alias for the same address again is done already (a retry of an addition
      // that was cut short); for another address the alias is taken.
      if (Lower(aliases.rows()[at].second) == Lower(address)) {
        return Answer(0, "OK: alias " + alias + " added (it was there)");
      }
      return Answer(1, "ERROR: alias exists: " + alias);
    }
    aliases.rows().push_back({alias, address});
    if (!aliases.Save(err)) return Answer(3, "ERROR: " + err);
    return Answer(0, "OK: alias " + alias + " added");
  }
  if (op == "-d") {
    // With "=address" the alias goes only while it names that address: the test and the
    // removal happen under the table's lock, so an alias given elsewhere in between stays.
    const auto eq = value.find('=');
    const std::string alias = value.substr(0, eq);
    const std::string address = eq == std::string::npos ? "" : value.substr(eq + 1);
    if (!standin::IsAliasName(alias)) return Answer(2, "ERROR: invalid alias");
    if (eq != std::string::npos && !standin::IsAliasAddress(address)) {
      return Answer(2, "ERROR: invalid address");
    }
    Table aliases(folder, "aliases.txt");
    if (!aliases.Load(err)) return Answer(3, "ERROR: " + err);
    int at = aliases.Find(alias);
    if (at < 0) return Answer(0, "no alias " + alias);
    if (eq != std::string::npos && Lower(aliases.rows()[at].second) != Lower(address)) {
      return Answer(0, "no alias " + alias + " for " + address + " (it names another address)");
    }
    aliases.rows().erase(aliases.rows().begin() + at);
    if (!aliases.Save(err)) return Answer(3, "ERROR: " + err);
    return Answer(0, "OK: alias " + alias + " deleted");
  }
  return Answer(2, "ERROR: unknown switch");
}
#endif

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
