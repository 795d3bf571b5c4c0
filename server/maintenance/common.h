// Helpers shared by the maintenance requests: the database steps they use, the request date,
// text comparisons, the administrators' session check and password hashing.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/odbc/odbc.h"
#include "server/maintenance/host.h"
#include "server/request/dbsteps.h"

namespace maint {

inline constexpr const char* kCrLf = "\r\n";
// Message used where a change names a row that does not exist.
inline constexpr const char* kNoRowMessage = "対象のデータが存在しません。";
// Shown by the client in place of a stored password; a change carrying it keeps the password.
inline constexpr const char* kMaskedPassword = "********";

// Date "YYYYMMDD" and time "HHMMSS" of the server's local clock.
void GetDate(std::string& ymd, std::string& hms);

// "col = ?" for an id or code column: those compare without regard to case by their type.
std::string EqNc(std::string_view column);

// Statements and transactions: the web class's database steps, with its helpers' error texts.
using dbsteps::BeginTrans;
using dbsteps::CommitTrans;
using dbsteps::CommitFailureCode;
using dbsteps::OpenFailureCode;
using dbsteps::DbClose;
using dbsteps::Exec;
using dbsteps::QueryRows;
using dbsteps::RollbackTrans;

// Takes the write lock on a table for the rest of the transaction, so that what a change reads
// from it (highest code or position, duplicate and primary-section checks) cannot be changed by
// a concurrent request before it commits.
bool LockTable(odbc::Connection& conn, const std::string& table, std::string& errText);

// Text helpers.
bool SameNc(std::string_view a, std::string_view b);
bool ContainsNc(std::string_view haystack, std::string_view needle);
// A whole number read from text ("" reads as 0); false when the text is not a number.
bool ToNumber(std::string_view s, long& value);
// Last `width` digits of the zero-padded number.
std::string Digits(long value, int width);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Reads a setting; false when it is missing or empty.
bool LoadSetting(Host& host, std::string_view key, std::string& value);

// The change requests' session check (see Host::ChkSession). 0 or -1.
int CheckAdminSession(Host& host, std::string& errText);

// The start of a change request that needs only the database: its name from the settings, an
// administrator's session, and the date, time and user the change is stored with. Writes the
// error reply and returns false when the request cannot go on.
bool StartChange(Host& host, std::string& dsn, std::string& ymd, std::string& hms,
                 std::string& actor);
// The session's user asked again inside the change's transaction, once its locks are held: a
// change that waited behind another administrator's removal, deletion or new password of that
// user is refused ("ERROR:SESSIONCHECK", the transaction rolled back and the connection closed)
// and returns false. Every change calls it right after taking its locks.
[[nodiscard]] bool SessionHoldsInChange(Host& host, odbc::Connection& conn);

// Opens the database and starts a transaction holding `table`'s write lock, so that what the
// change reads cannot be changed by a concurrent one before it commits; then asks whether the
// session still holds (SessionHoldsInChange). Writes the error reply (the connection closed)
// and returns false on failure.
bool OpenLockedChange(Host& host, const std::string& dsn, const std::string& table,
                      odbc::Connection& conn);
// A change that failed inside its transaction: rolls back, closes and writes the reply; a
// failed close adds its own reply after it.
void FailChange(Host& host, odbc::Connection& conn, const std::string& reply);
// The end of a committed change: stores the section hierarchy again when asked to (a staging
// change is only a plan and leaves it alone), closes the connection and replies OK.
void FinishChange(Host& host, odbc::Connection& conn, bool storeHierarchy);

// The position after the highest one in a list, as three digits: MAX(posColumn) + 1 over the
// rows whose listColumn is `list`. `caller` names the step in the error text.
int NextListPosition(odbc::Connection& conn, const std::string& table, const char* posColumn,
                     const char* listColumn, const std::string& list, const char* caller,
                     std::string& position, std::string& sErrMsg);

// The organisation keeps an administrator: someone who can log in and pass the change
// requests' session check (orgdb::IsAdministratorOn). A change that brings nearer the first day,
// from today on, without one (orgdb::FirstDayWithoutAdministrator in the request's tables:
// live or staging) is refused with this reply inside its own transaction, so that the
// database stays as it was. That covers making such a day where the administrators reached the
// open end; a change that leaves the day where it was passes (an administrator meant to leave
// next month does not stop other work).
inline constexpr const char* kLastAdminReply = "ERROR:LASTADMIN";
// Takes the write locks of the user table and then of the membership table, for the rest of the
// transaction: what decides who is an administrator cannot change under the rule until the
// change commits, and every change that runs the rule takes them in this order.
[[nodiscard]] bool LockForAdministrators(Host& host, odbc::Connection& conn,
                                         std::string& errText);
// The first day from `today` on without an administrator in the request's tables
// (orgdb::kOpenEnd when there is none). False with errText when it could not be read.
[[nodiscard]] bool FirstDayWithoutAdmin(Host& host, odbc::Connection& conn,
                                        const std::string& today, std::string& day,
                                        std::string& errText);
// After a change in the open transaction: true when that first day is not nearer than `before`
// (FirstDayWithoutAdmin before the change). False with the reply: kLastAdminReply, or the
// failed read's.
[[nodiscard]] bool AdminDayKept(Host& host, odbc::Connection& conn, const std::string& today,
                                const std::string& before, std::string& reply);

// Password hashing (libsodium crypto_pwhash_str). False when hashing failed.
bool HashPassword(const std::string& password, std::string& hash);

// A user id used as one folder name: not empty, no path separator, no parent-folder step.
bool IsPlainFolderName(std::string_view name);

class MailSteps;

// The last field of an addition's account line, written by earlier versions, when they saw
// the account's mailbox folder there before the addition (read still: the folder stays).
inline constexpr const char* kMailboxThere = "mailbox-there";

// Removes a user's account from the mail server with its mailbox folder users/<id>, only while
// the account carries the mark user.mark: the account tool tests the mark and removes both
// under its lock, on the mail server's host, so a folder of the id without that account (made
// meanwhile, or kept with another's mail) stays, and so does one a marked addition found there
// (the tool refuses the addition, or takes the folder over and leaves it to this removal). The
// folder also stays when user.mailboxStays. An account without the mark, or a removal without
// one, is left and named in the log; an account that is gone is no failure. False when the
// tool failed.
bool RemoveAccountAndMailbox(Host& host, const std::string& mailPath,
                             const orgshift::MailUser& user);

// The mailing lists a user leaves with the memberships of `sections` (codes): each (list,
// address) is written down first (RecordMailLists: false when it cannot be, and then nothing
// may run), then the address is taken off inside the open transaction, before the commit
// (LeaveMailLists), so that the next mail-changing request finishes or undoes what a change cut
// off before its commit left. Removing an address that is not there is no failure; a list
// that cannot be changed is logged, not refused.
bool RecordMailLists(Host& host, odbc::Connection& conn, const std::vector<std::string>& sections,
                     const std::string& userId, MailSteps& steps);
void LeaveMailLists(Host& host, odbc::Connection& conn, const std::vector<std::string>& sections,
                    const std::string& userId);

}  // namespace maint

namespace maint {

// Mail-server steps run outside the database transaction (an alias added or removed, an
// address taken off a list) are written down before they run, in "mailsteps.txt" beside the
// settings file, and struck out once the change they belong to is committed. Every
// mail-changing request first settles what is left there, under the write locks of the user,
// membership and section tables (LockForMailSteps): each alias and list address written down
// is brought to what the database holds now. A change cut off between a mail step and its
// commit (the service killed, a failed commit) is so finished or undone by the next request,
// whichever it is, not only by the same request sent again.
class MailSteps {
 public:
  explicit MailSteps(Host& host);
  // Writes the steps down before they run: an alias that may be added or removed for the user
  // id, the address of a user who may leave a list. False when they cannot be written (then
  // nothing may run).
  bool RecordAlias(const std::string& alias, const std::string& userId);
  bool RecordListAddress(const std::string& list, const std::string& address);
  // Everything the two member files of a list held when the section gave the list up and it
  // is emptied, each file's whole content byte for byte with the section, written down in one
  // go (the list's lock is held meanwhile): settled while that section still names the list,
  // each file gets its content back exactly, in front of what was added since. False when it
  // cannot be written (then the list must not be emptied).
  bool RecordEmptiedList(const std::string& list, const std::string& section,
                         const orgshift::MailListMembers& members);
  // Once both member files of the list were emptied (RecordEmptiedList): the emptying is done.
  // Without this line a settling decides by the files whether it happened.
  bool RecordListEmptied(const std::string& list, const std::string& section);
  // The emptying of the list (RecordEmptiedList) failed on the way and could not give back
  // what it had emptied: the list's lines stay after the change (Forget keeps them), and the
  // next settling puts back what it finds emptied, whether the change was stored or not.
  bool RecordListHalfEmptied(const std::string& list, const std::string& section);
  // An account that is to be removed after the commit, with the mark the removal gives it
  // (Mark()) before the commit: settled, it stays for a user row with mail use on and is
  // otherwise removed with its mailbox, but only while it carries that mark (an account the
  // mail server made again meanwhile, which carries none or another, stays).
  bool RecordAccount(const std::string& userId, const std::string& mark);
  // An account an addition may make: the addition marks it with Mark(); settled, it stays
  // only for a user row with mail use on and is otherwise removed, but only while it carries
  // that mark (an account the mail server had before stays), with the mailbox folder the
  // addition made (the account tool tells, under its lock, whether it made it).
  bool RecordAccountMade(const std::string& userId);
  // The mark an addition of this request gives the account it makes, and a removal the
  // account it is to remove.
  const std::string& Mark() const { return token_; }
  // An account whose password is about to change: the plain password is not kept, so a change
  // cut off before its commit cannot be undone. The line stays until a request sets the
  // user's password again (PasswordSet); meanwhile a request that keeps the password is
  // refused (PasswordUnsettled).
  bool RecordPassword(const std::string& userId);
  // The request set the user's password and committed: strikes out its own password line and
  // those its first settling found (older requests'), never one written after it.
  void PasswordSet(const std::string& userId);
  // Whether a password line of the user is unsettled. False when the lines cannot be read.
  [[nodiscard]] bool PasswordUnsettled(const std::string& userId, bool& unsettled);
  // The alias tool refused to add the alias (it names another address): the tool changed
  // nothing, so this request's line for it is struck out at once, and no settling ever removes
  // an alias this system did not make.
  void StrikeRefusedAlias(const std::string& alias, const std::string& userId);
  // A tool of the kind refused, or never ran, and changed nothing: this request's lines of
  // that kind are struck out at once.
  void StrikeOwn(const std::string& kind);
  // Whether another request's account line of the id is unsettled (an account or mailbox of
  // an earlier user that could not be removed yet). False when the lines cannot be read.
  [[nodiscard]] bool AccountUnsettled(const std::string& userId, bool& unsettled);
  // Brings every alias and list address written down to what the database holds, on conn
  // (inside a transaction holding LockForMailSteps), and strikes out what is settled. False
  // when the written-down steps cannot be read: the request must stop (nothing may run).
  [[nodiscard]] bool Settle(odbc::Connection& conn);
  // After a failed commit: settles again in a transaction of its own, under the same locks,
  // so that what was undone is what the database holds once the change is rolled back. After
  // a commit of unknown outcome nothing is undone: the lines stay for the next request.
  void SettleAfterRollback(odbc::Connection& conn);
  // The change is committed: its own lines are struck out (but the accounts, with
  // keepAccounts).
  void Forget(bool keepAccounts = false);
  // The change is committed and its account is to be removed: strikes out its other lines and
  // settles in a transaction of its own, under the same locks. False when a line of the change
  // is left (it stays written down for the next request).
  [[nodiscard]] bool SettleAfterCommit(odbc::Connection& conn);

 private:
  bool Record(const std::string& kind, const std::string& name, const std::string& subject,
              const std::string& section = "");
  struct Step {
    std::string kind, name, subject, section;
  };
  bool RecordSteps(const std::vector<Step>& steps);
  Host& host_;
  std::string file_, token_;
  bool recorded_ = false;
  bool settledOnce_ = false;
  std::set<std::string> seenPasswords_;  // tokens of password lines the first settling found
};

// The reply text of a request stopped because the written-down steps cannot be read.
inline constexpr const char* kMailStepsUnreadable = "the written-down mail steps cannot be read";

// The write locks every mail-changing request takes, in this order (user, membership, section
// table), so that settling the mail steps reads a database no other change is writing.
[[nodiscard]] bool LockForMailSteps(Host& host, odbc::Connection& conn, std::string& errText);

}  // namespace maint
