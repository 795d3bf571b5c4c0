// A single change request whose reply failed, settled in one place for every path of the chart
// and its dialogs: a refusal the service sent did nothing; any other failure (a reply lost, cut
// off or given up on) leaves the change possibly carried out, so what it would show is read
// back, and only a read that shows it settles it (done). The box then says what was read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "documents/orgchart/chartclient.h"
#include "documents/orgchart/rules.h"

namespace orgchart {

// A read made after a change whose reply failed.
struct ReadBack {
  std::optional<bool> shownDone;  // whether it shows the change made; nullopt: the read failed
  std::string shown;              // what was read, in words
  std::string what;               // what was to be read ("所属情報"), for a read that failed
  std::string readError;          // the failed read's reply
};

struct Settled {
  Outcome outcome = Outcome::NotDone;
  std::string text;  // the whole text of the box
  bool Done() const { return outcome == Outcome::Done; }
};

// The failure box of a change: the sentence and the reply in words; then, unless the service
// refused the change, `readBack` is run and its outcome for `change` (a noun phrase: "この所属
// の削除") and what it read are added. An error the service wrote after its commit is no
// refusal: it is settled by the read as a lost reply is, with the service's words kept.
Settled SettleFailure(const std::string& sentence, const std::string& reply,
                      const std::string& change, const std::string& server,
                      const std::function<ReadBack()>& readBack);

// The words for a read-back that failed (`what`: "所属情報"): why it failed, without the
// advice its reply's words may carry, and to look before doing the change again.
std::string UnreadText(const std::string& what, const std::string& readError,
                       const std::string& server);

// The read-backs: each reads what a change would show and asks `shows` whether it shows it.
// The user's memberships (108); `shows` gets the one in `section`, nullptr when there is none;
// `now` (when given) receives it.
ReadBack ReadMembership(const ChartClient& client, const std::string& userId,
                        const std::string& section,
                        const std::function<bool(const UserMembership*)>& shows,
                        std::optional<UserMembership>* now = nullptr);
// A user (106); nullptr when there is none.
ReadBack ReadUser(const ChartClient& client, const std::string& userId,
                  const std::function<bool(const UserProperty*)>& shows);
// A section (105); nullptr when there is none.
ReadBack ReadGroup(const ChartClient& client, const std::string& code,
                   const std::function<bool(const GroupProperty*)>& shows);
// The sections under a section (103, in display order).
ReadBack ReadChildren(const ChartClient& client, const std::string& parent,
                      const std::function<bool(const std::vector<SectionRow>&)>& shows);
// The members of a section (104, in display order, every membership).
ReadBack ReadMembers(const ChartClient& client, const std::string& section,
                     const std::function<bool(const std::vector<MemberRow>&)>& shows);
// A user's menus (110); nullptr when there are none.
ReadBack ReadMenus(const ChartClient& client, const std::string& userId,
                   const std::function<bool(const MenuProperty*)>& shows);

// The sections under `parent` after a 201 of a section with that name and display name. It
// never shows the request done: a new section alike (one whose code is not among `before`, the
// codes listed there before the request) may be another administrator's; such sections are
// named in what was read. `before` is nullopt when that read failed.
ReadBack NewSectionRead(const ChartClient& client, const std::string& parent,
                        const std::string& name, const std::string& dspName,
                        const std::optional<std::vector<std::string>>& before);
// The codes of the sections under `parent`, nullopt when the read failed.
std::optional<std::vector<std::string>> ChildCodes(const ChartClient& client,
                                                   const std::string& parent);
// Whether a user as read shows every value a 204 or 205 sent that a read can show (the names,
// the mail values and the rest; never the password, which reads back as a mask).
bool UserHolds(const UserProperty* user, const UserValues& sent);
// Why a user read that holds every shown value still cannot show a 204 or 205 done; empty when
// it can. A password the request set cannot be read back, and a 204's user, once there, reads
// the same as another administrator's of that ID made meanwhile.
std::string UserChangeUnproven(const UserValues& sent, bool insert);
// The read-back of a 204 (`insert`) or 205: the one rule by which a lost user save is called
// done, that is only when everything it changed is read back equal (see UserChangeUnproven).
ReadBack ReadUserChange(const ChartClient& client, const UserValues& sent, bool insert);

// Whether `first` comes directly before `second` among `codes` (the order 210 and 211 make).
bool DirectlyBefore(const std::vector<std::string>& codes, const std::string& first,
                    const std::string& second);

}  // namespace orgchart
