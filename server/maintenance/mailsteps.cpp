// The written-down mail steps (MailSteps, common.h): recorded before a step outside the
// database transaction runs, settled by the next mail-changing request against what the
// database holds then.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "platform/crypto/crypto.h"
#include "platform/text/files.h"
#include "platform/text/strings.h"
#include "server/maintenance/common.h"

namespace maint {

namespace {

// One written-down step: "<token>\t<kind>\t<name>\t<subject>[\t<section>]". Kind "alias": an
// alias (name) that may be added or removed for a user id (subject); kind "list": the address
// (subject) of a user who may leave a list (name); kinds "listed-lst" and "listed-txt": an
// address that the list's (name) member file "users.lst" or "users.txt" held when the section
// (section) giving the list up emptied it (kind "listed", written by earlier versions, was read
// from "users.lst" alone and goes back into both files); kind "account": the account
// (name, the user id) that is to be removed, only while it carries the mark in the last field
// (the mark the removal gave it; a line without one removes nothing); kind
// "made": the account (name, the user id) that an addition may make, marked with the line's
// token (earlier versions wrote kMailboxThere in the last field when they saw the account's
// mailbox folder there before the addition: such a line leaves the folder); kind "password":
// the account (name, the user id) whose password may have been changed.
struct Line {
  std::string token, kind, name, subject, section;
  bool operator==(const Line&) const = default;
};

// The kinds of the addresses of an emptied list, by the member file they were in (written by
// earlier versions, read still).
constexpr const char* kListedLst = "listed-lst";
constexpr const char* kListedTxt = "listed-txt";
// Kinds "content-lst" and "content-txt": the whole content of the list's (name) member file,
// byte for byte in hex (subject), when the section (section) giving the list up emptied it;
// kind "list-emptied": written once both files were emptied (subject and section: the section).
// Without that line the emptying may not have happened, and the files tell. Kind
// "list-half-emptied" (subject and section: the section): the emptying failed on the way and
// could not give back what it had emptied. The list's lines then outlive the change, and the
// next settling puts back what it finds emptied, whether the change was stored or not: a list
// is never left half emptied.
constexpr const char* kContentLst = "content-lst";
constexpr const char* kContentTxt = "content-txt";
constexpr const char* kListEmptied = "list-emptied";
constexpr const char* kListHalfEmptied = "list-half-emptied";

bool OfEmptiedList(const std::string& kind) {
  return kind == kListedLst || kind == kListedTxt || kind == kContentLst ||
         kind == kContentTxt || kind == kListEmptied || kind == kListHalfEmptied;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool FromHex(const std::string& hex, std::string& bytes) {
  auto value = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  bytes.clear();
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Requests of one service change the file one at a time; every change replaces it whole.
std::mutex& FileMutex() {
  static std::mutex m;
  return m;
}

// The rows of a file; a file not there holds none. False when
// the file is there but cannot be read: its rows are then unknown.
bool ReadRows(const std::string& file, std::vector<std::string>& rows) {
  rows.clear();
  std::string bytes, err;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return !ec;
  if (!text::ReadFile(file, bytes, err)) return false;
  std::istringstream in(bytes);
  for (std::string row; std::getline(in, row);) rows.push_back(std::move(row));
  return true;
}

// The lines written down; a file not there holds none. False when the file is there but cannot
// be read: its lines are then unknown, and nothing may replace or settle them.
bool ReadLines(const std::string& file, std::vector<Line>& out) {
  out.clear();
  std::vector<std::string> rows;
  if (!ReadRows(file, rows)) return false;
  for (const std::string& row : rows) {
    std::vector<std::string> f = text::Split(row, "\t");
    if (f.size() == 4) out.push_back({f[0], f[1], f[2], f[3], ""});
    if (f.size() == 5) out.push_back({f[0], f[1], f[2], f[3], f[4]});
  }
  return true;
}

std::string Text(const Line& l) {
  return l.token + "\t" + l.kind + "\t" + l.name + "\t" + l.subject +
         (l.section.empty() ? "" : "\t" + l.section);
}

bool WriteLines(const std::string& file, const std::vector<Line>& lines, std::string& err) {
  std::string bytes;
  for (const auto& l : lines) bytes += Text(l) + "\n";
  return text::WriteFileAtomic(file, bytes, text::FileMode::KeepOr(0600), err);
}

// Replaces the file with `kept`, the lines that stay once `now` is settled or done with. A file
// that cannot be written keeps the lines that should have gone: each is told to the operator
// (the next settling brings it to what the database holds then, which is sound only while the
// line still means what it did; the operator may have to strike it by hand).
void Rewrite(Host& host, const std::string& file, const std::vector<Line>& now,
             const std::vector<Line>& kept) {
  if (kept.size() == now.size()) return;
  std::string err;
  if (WriteLines(file, kept, err)) return;
  for (const auto& l : now) {
    if (std::find(kept.begin(), kept.end(), l) != kept.end()) continue;
    std::string shown = Text(l);
    std::replace(shown.begin(), shown.end(), '\t', ' ');
    host.Log("mail steps: the line \"" + shown + "\" could not be struck out of " + file +
             (err.empty() ? "" : ": " + err));
  }
}

// A value that fits in a line of the file.
// Mail use is on for every stored value but "0" (and none), as the user requests read it.
constexpr const char* kMailUseOn = "MAIL_USE_FLG NOT IN ('', '0')";

bool Plain(const std::string& v) {
  return !v.empty() && v.find_first_of("\t\r\n") == std::string::npos;
}

// The user row that names `alias` as its alias with mail use on: its stored id, or "" for none.
bool AliasOwner(Host& host, odbc::Connection& conn, const std::string& alias, std::string& owner) {
  std::vector<std::vector<std::string>> rows;
  std::string err;
  if (!QueryRows(conn,
                 "SELECT USER_ID FROM " + host.USR_MST + " WHERE " + EqNc("MAIL") +
                     " AND IMAIL_FLG = '1' AND " + kMailUseOn,
                 {alias}, rows, err)) {
    return false;
  }
  owner = rows.empty() ? std::string() : rows[0][0];
  return true;
}

// Brings one alias to what the database holds: there, naming its user, when the user row
// names it; gone when no row names it and it names the line's user on the mail server (an
// alias the mail server gives elsewhere, which a refused or cut-off addition may have found,
// stays: the tool tests the target and removes under its own lock); left alone when it is
// another user's. True when settled.
bool SettleAlias(Host& host, odbc::Connection& conn, const std::string& mailPath,
                 const Line& l) {
  std::string owner;
  if (!AliasOwner(host, conn, l.name, owner)) return false;
  if (!owner.empty() && !SameNc(owner, l.subject)) return true;
  orgshift::MailUser user;
  user.id = owner.empty() ? l.subject : owner;
  std::string detail;
  if (owner.empty()) return host.RemoveMailAliasOf(mailPath, l.name, l.subject, detail) == 0;
  user.mail = l.name;
  user.aliasFlag = "1";
  return host.AdmMailAlias1(conn, "2", mailPath, user, "", "0", detail) == 0;
}

// Whether the database puts the address on the list: some section names the list, and the
// address of a leaving user belongs to a user with mail use on who is a member of such a
// section. An address taken off a list that was emptied (`emptied`) was on it whoever it
// belongs to (a member, a user the mail administrator put there, another domain): it goes back
// while the section that emptied it (`section`; any section for a line without one) names the
// list.
bool ListWants(Host& host, odbc::Connection& conn, const std::string& list,
               const std::string& address, const std::string& domain, bool emptied,
               const std::string& section, bool& wanted) {
  std::vector<std::vector<std::string>> rows;
  std::string err;
  // An emptied list's address goes back only while the section that gave the list up still
  // names it (its change is not stored): once stored, another section that takes the free list
  // up must not get the old section's members.
  const bool bySection = emptied && !section.empty();
  if (!QueryRows(conn,
                 "SELECT COUNT(*) FROM " + host.SEC_MST + " WHERE " + EqNc("IMAIL_LIST") +
                     (bySection ? " AND " + EqNc("SEC_CD") : std::string()),
                 bySection ? odbc::Params{list, section} : odbc::Params{list},
                 rows, err)) {
    return false;
  }
  long sections = 0;
  if (!rows.empty()) ToNumber(rows[0][0], sections);
  wanted = sections > 0;
  const auto at = address.rfind('@');
  if (!wanted || emptied || at == std::string::npos || !SameNc(address.substr(at + 1), domain)) {
    return true;
  }
  const std::string id = address.substr(0, at);
  rows.clear();
  if (!QueryRows(conn,
                 "SELECT COUNT(*) FROM " + host.SEC_MEM + " M, " + host.SEC_MST + " S, " +
                     host.USR_MST +
                     " U WHERE M.SEC_CD = S.SEC_CD AND U.USER_ID = M.USER_ID AND U." +
                     kMailUseOn + " AND S.IMAIL_LIST = ? AND M.USER_ID = ?",
                 {list, id}, rows, err)) {
    return false;
  }
  long members = 0;
  if (!rows.empty()) ToNumber(rows[0][0], members);
  wanted = members > 0;
  return true;
}

// Brings one list address to what the database holds: an address the database puts on the
// list is put back (nothing happens when it is there); one it does not stays off. True when
// settled.
bool SettleListAddress(Host& host, odbc::Connection& conn, const std::string& domain,
                       const Line& l) {
  bool wanted = false;
  if (!ListWants(host, conn, l.name, l.subject, domain, l.kind == "listed", l.section, wanted)) {
    return false;
  }
  if (!wanted) return true;
  std::string ret;
  return host.AddMailListUser(l.name, l.subject, "0", ret) == 0;
}

// Whether a user row with mail use on names the id: the one condition under which the mail
// server keeps an account for it. False when the database cannot be read.
bool ReadHasMailUser(Host& host, odbc::Connection& conn, const std::string& id, bool& has) {
  std::vector<std::vector<std::string>> rows;
  std::string err;
  if (!QueryRows(conn,
                 "SELECT COUNT(*) FROM " + host.USR_MST + " WHERE " + EqNc("USER_ID") + " AND " +
                     kMailUseOn,
                 {id}, rows, err)) {
    return false;
  }
  long users = 0;
  if (!rows.empty()) ToNumber(rows[0][0], users);
  has = users > 0;
  return true;
}

// Brings one account to what the database holds: an account is kept only for a user row with
// mail use on; otherwise it is removed with its mailbox folder (a removal needs no password,
// and an account that is gone is no failure). The account of an addition ("made") is removed
// only when it carries the addition's mark, and that of a removal ("account") only when it
// carries the mark the removal gave it: one the mail server had before, or made again
// meanwhile, stays with its mailbox, and so does a folder of the id without that account (the
// marked removal takes the folder only with the account it removes). True when settled.
bool SettleAccount(Host& host, odbc::Connection& conn, const std::string& mailPath,
                   const Line& l) {
  bool has = false;
  if (!ReadHasMailUser(host, conn, l.name, has)) return false;
  if (has) return true;
  orgshift::MailUser user;
  user.id = l.name;
  const bool made = l.kind == "made";
  user.mark = made ? l.token : l.section;
  user.mailboxStays = made && l.section == kMailboxThere;
  return RemoveAccountAndMailbox(host, mailPath, user);
}

// A password change cut off before its commit may have left the mail server with a password the
// database does not hold; the plain password is not kept, so it cannot be put back. The line
// stays while a user row with mail use on names the id (a request that keeps the password is
// refused for it, and one that sets a password strikes it out); with no such row there is no
// account whose password matters (its account line removes it).
bool PasswordSettled(Host& host, odbc::Connection& conn, const Line& l, bool& settled) {
  bool has = false;
  if (!ReadHasMailUser(host, conn, l.name, has)) return false;
  settled = !has;
  return true;
}

// Strikes out the lines `gone` tells, leaving every other line as it is. Under FileMutex.
void StrikeLocked(Host& host, const std::string& file,
                  const std::function<bool(const Line&)>& gone) {
  std::vector<Line> now, kept;
  if (!ReadLines(file, now)) {
    host.Log("mail steps: " + file + " cannot be read; its lines stay");
    return;  // kept: settled later against what was committed
  }
  for (const auto& l : now) {
    if (!gone(l)) kept.push_back(l);
  }
  Rewrite(host, file, now, kept);
}

}  // namespace

bool RemoveAccountAndMailbox(Host& host, const std::string& mailPath,
                             const orgshift::MailUser& user) {
  // Without a mark of this system nothing shows the account is the one the change meant.
  if (!orgshift::IsPlainMark(user.mark)) {
    host.Log("mail steps: the account " + user.id +
             " is left as it is: it was to be removed without a mark that shows it is the one "
             "the change meant");
    return true;
  }
  std::string detail;
  if (host.AdmMailMember("1", mailPath, user, detail) != 0) return false;
  if (ContainsNc(detail, orgshift::kAccountStays)) {
    host.Log("mail steps: the account " + user.id + " is left as it is: it does not carry the "
             "mark " + user.mark + " of the change that was to remove it");
  }
  return true;
}

bool LockForMailSteps(Host& host, odbc::Connection& conn, std::string& errText) {
  return LockTable(conn, host.USR_MST, errText) && LockTable(conn, host.SEC_MEM, errText) &&
         LockTable(conn, host.SEC_MST, errText);
}

MailSteps::MailSteps(Host& host)
    : host_(host), file_(host.MapPath("./") + "/mailsteps.txt"), token_(crypto::RandomHex(8)) {}

bool MailSteps::Record(const std::string& kind, const std::string& name,
                       const std::string& subject, const std::string& section) {
  return RecordSteps({{kind, name, subject, section}});
}

bool MailSteps::RecordSteps(const std::vector<Step>& steps) {
  if (token_.empty()) return false;
  for (const auto& st : steps) {
    if (!Plain(st.name) || !Plain(st.subject) || (!st.section.empty() && !Plain(st.section))) {
      return false;
    }
  }
  std::lock_guard<std::mutex> hold(FileMutex());
  std::vector<Line> lines;
  if (!ReadLines(file_, lines)) return false;
  const size_t before = lines.size();
  for (const auto& st : steps) {
    const Line line{token_, st.kind, st.name, st.subject, st.section};
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  if (lines.size() == before) return true;
  std::string err;
  if (!WriteLines(file_, lines, err)) return false;
  recorded_ = true;
  return true;
}

bool MailSteps::RecordAlias(const std::string& alias, const std::string& userId) {
  return Record("alias", text::TrimSpaces(alias), userId);
}

bool MailSteps::RecordAccount(const std::string& userId, const std::string& mark) {
  return Record("account", userId, userId, mark);
}

bool MailSteps::RecordAccountMade(const std::string& userId) {
  return Record("made", userId, userId, "");
}

bool MailSteps::RecordPassword(const std::string& userId) {
  return Record("password", userId, userId);
}

void MailSteps::StrikeRefusedAlias(const std::string& alias, const std::string& userId) {
  const std::string name = text::TrimSpaces(alias);
  std::lock_guard<std::mutex> hold(FileMutex());
  StrikeLocked(host_, file_, [&](const Line& l) {
    return l.token == token_ && l.kind == "alias" && l.name == name && l.subject == userId;
  });
}

void MailSteps::StrikeOwn(const std::string& kind) {
  if (!recorded_) return;
  std::lock_guard<std::mutex> hold(FileMutex());
  StrikeLocked(host_, file_, [&](const Line& l) { return l.token == token_ && l.kind == kind; });
}

void MailSteps::PasswordSet(const std::string& userId) {
  std::lock_guard<std::mutex> hold(FileMutex());
  // Only this request's line and those it found under the table locks: a line written after
  // its commit is a later request's, whose password may not be the one the database holds.
  StrikeLocked(host_, file_, [&](const Line& l) {
    return l.kind == "password" && SameNc(l.name, userId) &&
           (l.token == token_ || seenPasswords_.count(l.token) > 0);
  });
}

bool MailSteps::AccountUnsettled(const std::string& userId, bool& unsettled) {
  std::lock_guard<std::mutex> hold(FileMutex());
  std::vector<Line> now;
  if (!ReadLines(file_, now)) return false;
  unsettled = std::any_of(now.begin(), now.end(), [&](const Line& l) {
    return (l.kind == "account" || l.kind == "made") && l.token != token_ &&
           SameNc(l.name, userId);
  });
  return true;
}

bool MailSteps::PasswordUnsettled(const std::string& userId, bool& unsettled) {
  std::lock_guard<std::mutex> hold(FileMutex());
  std::vector<Line> now;
  if (!ReadLines(file_, now)) return false;
  unsettled = std::any_of(now.begin(), now.end(), [&](const Line& l) {
    return l.kind == "password" && SameNc(l.name, userId);
  });
  return true;
}

bool MailSteps::RecordListAddress(const std::string& list, const std::string& address) {
  return Record("list", text::TrimSpaces(list), address);
}

bool MailSteps::RecordEmptiedList(const std::string& list, const std::string& section,
                                  const orgshift::MailListMembers& members) {
  const std::string name = text::TrimSpaces(list), by = text::TrimSpaces(section);
  // Each file's exact bytes: whatever they hold (repeated lines, bytes that are no CP932, line
  // ends, blank lines) goes back as it was.
  std::vector<Step> steps;
  for (const auto& [kind, bytes] : {std::pair{kContentLst, &members.lstBytes},
                                    std::pair{kContentTxt, &members.txtBytes}}) {
    if (!bytes->empty()) steps.push_back({kind, name, Hex(*bytes), by});
  }
  return steps.empty() || RecordSteps(steps);
}

bool MailSteps::RecordListEmptied(const std::string& list, const std::string& section) {
  const std::string by = text::TrimSpaces(section);
  return Record(kListEmptied, text::TrimSpaces(list), by, by);
}

bool MailSteps::RecordListHalfEmptied(const std::string& list, const std::string& section) {
  const std::string by = text::TrimSpaces(section);
  return Record(kListHalfEmptied, text::TrimSpaces(list), by, by);
}

bool MailSteps::Settle(odbc::Connection& conn) {
  std::vector<Line> pending;
  {
    std::lock_guard<std::mutex> hold(FileMutex());
    if (!ReadLines(file_, pending)) return false;
  }
  if (pending.empty()) return true;
  std::string mode, folder, domain, value;
  LoadSetting(host_, "ML_MODE", mode);
  LoadSetting(host_, "ML_FOLDER", folder);
  LoadSetting(host_, "ML_SERVER", domain);
  // The route of the tools and the list files, read into the web class for the mail steps.
  for (const char* key : {"ML_ISLOCAL", "ML_SERVERIP", "ML_EXEPROXY_PORT"}) {
    LoadSetting(host_, key, value);
  }
  if (!folder.empty() && folder.back() != '/') folder += '/';
  std::vector<Line> settled;
  const bool first = !settledOnce_;
  settledOnce_ = true;
  // An emptied list is put back as a whole, each member file with the addresses it held, in
  // their order: one group for each change (token), list and section. The emptying read the
  // files in whatever mail mode, so they go back in whatever mode too.
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<Line>> emptied;
  for (const auto& l : pending) {
    if (OfEmptiedList(l.kind)) {
      emptied[{l.token, l.name, l.section}].push_back(l);
    }
  }
  for (const auto& [key, lines] : emptied) {
    const auto& [token, list, section] = key;
    bool wanted = false, done = false, readable = true, halfEmptied = false;
    orgshift::MailListMembers back;
    back.onlyEmptied = true;
    for (const auto& l : lines) {
      if (l.kind == kListedLst || l.kind == kListedTxt) {
        (l.kind == kListedLst ? back.lst : back.txt).push_back(l.subject);
      } else if (l.kind == kContentLst || l.kind == kContentTxt) {
        back.exact = true;
        readable = FromHex(l.subject, l.kind == kContentLst ? back.lstBytes : back.txtBytes) &&
                   readable;
      } else if (l.kind == kListHalfEmptied) {
        halfEmptied = true;
      } else {
        back.onlyEmptied = false;  // the emptying is written down as done
      }
    }
    if (!readable) {
      host_.Log("mail steps: the written-down content of list " + list + " in " + file_ +
                " cannot be read; its lines stay");
    } else if (!back.exact && back.lst.empty() && back.txt.empty()) {
      done = true;  // nothing was taken off
    } else if (halfEmptied) {
      // Whatever the database holds: the list was not emptied, so what it lost goes back.
      done = host_.RestoreMailListMembers(list, back) == 0;
    } else if (ListWants(host_, conn, list, "", domain, true, section, wanted)) {
      done = !wanted || host_.RestoreMailListMembers(list, back) == 0;
    }
    if (done) settled.insert(settled.end(), lines.begin(), lines.end());
  }
  for (const auto& l : pending) {
    if (OfEmptiedList(l.kind)) continue;
    bool done = false;
    if (l.kind == "alias") {
      // Aliases are the mail server's only in mail mode "2"; in another mode nothing is kept.
      done = mode != "2" || SettleAlias(host_, conn, folder, l);
    } else if (l.kind == "account" || l.kind == "made") {
      done = mode != "2" || SettleAccount(host_, conn, folder, l);
    } else if (l.kind == "list" || l.kind == "listed") {
      // In another mode the list members are not read (none was taken off), and an addition
      // would replace the list with the one address.
      done = mode != "2" || SettleListAddress(host_, conn, domain, l);
    } else if (l.kind == "password") {
      done = mode != "2";
      if (!done && !PasswordSettled(host_, conn, l, done)) done = false;
      // Found under the locks before this request's change: its own password setting, once
      // committed, stands for it too.
      if (!done && first) seenPasswords_.insert(l.token);
    } else {
      done = true;
    }
    if (done) settled.push_back(l);
  }
  // Strikes out what was settled; a line written meanwhile by another request stays.
  std::lock_guard<std::mutex> hold(FileMutex());
  std::vector<Line> now, kept;
  // Unreadable now: the lines stay as they are and are settled again later.
  if (!ReadLines(file_, now)) {
    host_.Log("mail steps: " + file_ + " cannot be read; its settled lines stay");
    return true;
  }
  for (const auto& l : now) {
    if (std::find(settled.begin(), settled.end(), l) == settled.end()) kept.push_back(l);
  }
  Rewrite(host_, file_, now, kept);
  return true;
}

void MailSteps::SettleAfterRollback(odbc::Connection& conn) {
  if (!recorded_) return;
  // A commit whose answer was lost may have been stored: the database may hold the change, or
  // may still be storing it. Nothing is undone now; the lines stay, and the next request
  // settles them under the table locks, which it gets once that commit has ended, against what
  // the database then holds.
  if (conn.CommitOutcomeUnknown()) {
    host_.Log("mail steps: a commit of unknown outcome; the mail server follows the database at "
              "the next change");
    return;
  }
  std::string e;
  RollbackTrans(conn, e);
  if (!BeginTrans(conn, e)) return;
  // Lines that cannot be read stay; the next request stops on them, nothing is dropped.
  if (LockForMailSteps(host_, conn, e)) static_cast<void>(Settle(conn));
  RollbackTrans(conn, e);
}

bool MailSteps::SettleAfterCommit(odbc::Connection& conn) {
  Forget(true);
  std::string e;
  bool settled = false;
  if (BeginTrans(conn, e)) {
    if (LockForMailSteps(host_, conn, e) && Settle(conn)) {
      std::lock_guard<std::mutex> hold(FileMutex());
      std::vector<Line> now;
      settled = ReadLines(file_, now) &&
                std::none_of(now.begin(), now.end(), [&](const Line& l) { return l.token == token_; });
    }
    RollbackTrans(conn, e);
  }
  return settled;
}

void MailSteps::Forget(bool keepAccounts) {
  if (!recorded_) return;
  std::lock_guard<std::mutex> hold(FileMutex());
  std::vector<Line> now, kept;
  if (!ReadLines(file_, now)) {  // kept: settled later against what was committed
    host_.Log("mail steps: " + file_ + " cannot be read; the lines of a stored change stay");
    return;
  }
  // A list left half emptied keeps its lines until a settling has put it back.
  std::set<std::string> halfEmptied;
  for (const auto& l : now) {
    if (l.token == token_ && l.kind == kListHalfEmptied) halfEmptied.insert(l.name);
  }
  for (const auto& l : now) {
    if (l.token != token_ || (keepAccounts && l.kind == "account") ||
        (OfEmptiedList(l.kind) && halfEmptied.count(l.name) > 0)) {
      kept.push_back(l);
    }
  }
  Rewrite(host_, file_, now, kept);
}

}  // namespace maint
