// The organisation requests of the chart and its property dialogs: one call per request, the
// replies read into plain records, and the multi-request member and section moves. No widgets
// and no texts for the user: each call returns what happened, the window writes the messages.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orgchart {

// The settings shared by the chart and its dialogs. The chart owns them and hands them to its
// client and dialogs; the table mode goes with every request.
struct InitialSetFlg {
  std::string DBFlg;
  std::string gstrMailMode;
  std::string gstrMailUseFlg;
  std::string gstrMailAddUseFlg;
  std::string gstrMenu23Flg;
  std::string gstrMenu23Name;
  std::string gstrMenu23Idx;
  std::string gstrMenu07Flg;
  std::string gstrMenu07Name;
  std::string gstrMenu07Idx;
};

// How one request ended: status 0, or -1 with the failure text the window shows after its
// sentence (the reply as it came, or the transport's failure text).
struct Status {
  int status = 0;
  std::string error;
  bool Failed() const { return status != 0; }
};
template <class T>
struct Result : Status {
  T value{};
};

// Request 001, the server's settings, token by token.
struct ServerInformation {
  std::string backColour;  // RRGGBB
  std::string mailMode, mailUseFlg, mailAddUseFlg;
  std::string menu23Flg, menu23Name, menu23Idx;
  std::string menu07Flg, menu07Name, menu07Idx;
};
// Requests 101 and 103.
struct SectionRow {
  std::string code, parent, name;
};
// Request 102.
struct UserRow {
  std::string name, userId, postName, dspName, mail, updKbn;
};
// Request 104.
struct MemberRow {
  std::string name, userId, secKbn, postCode, mail, start, end;
  bool whole = true;  // false for a last record that came short
};
// Request 105.
struct GroupProperty {
  std::string code, name, dspName, bushoCd, seq, mailList, updYmd, updHms;
};
// Request 106.
struct UserProperty {
  std::string userId, nameKj, nameKn, password, mail, imailFlg, extTel, postName, dspName,
      mailUseFlg, updKbn, mailName;
};
// Request 108.
struct UserMembership {
  std::string userId, secKbn, userSeq, postCode, sectionCode, sectionName, start, end;
};
// Request 109.
struct PostRow {
  std::string code;
  std::string name;
};
// Request 110: the user code and the menus in the server's order (none when the flag list is
// "/").
struct MenuEntry {
  std::string code, name;
  bool enabled = false;
};
struct MenuProperty {
  std::string userId;
  std::vector<MenuEntry> menus;
};

// Sort column, direction and option of the list requests 102 and 104.
struct ListOrder {
  std::string column, type, option;
};

// The password a 106 reply shows for a set one; a 205 that sends it back keeps the stored
// password.
inline const std::string kMaskedPassword = "********";

// The values of the user requests 204 to 206, as the user page holds them.
struct UserValues {
  std::string userId, nameKj, nameKn, password, mail, mailFl, extTel, postName, dspName, mailUse;
  std::string oldMailUse, oldAliasFl, oldAlias;  // 205 only
  std::string mailName;                          // 204 and 205
};

// A section's values of requests 201 and 202.
struct GroupValues {
  std::string code, name, dspName, mailList, bushoCd;
};

// A post table from a 109 reply (pairs of tokens; a pair with an empty code or name, and an
// odd last token, add nothing).
std::vector<PostRow> ParsePosts(const std::string& reply);
// A user count of request 002: the empty reply counts 0; nullopt for a text that is not a
// whole number (it is never wrapped into a small one).
std::optional<long long> ParseCount(const std::string& reply);

// Whether a membership as read now (108) is still the one a section list row showed (104):
// the same flag, post, start and end.
bool SameMembership(const UserMembership& now, const MemberRow& shown);
// Whether a failed reply is the service's own refusal (it answered and did nothing), as
// opposed to a reply that never came whole (the request may still have been carried out).
bool RefusedByService(const std::string& reply);
// Whether a failed reply is an error the service writes after it has committed the change: the
// change was made, a step after it failed. It is no refusal; what was read back settles it.
bool WrittenAfterCommit(const std::string& reply);

// Where a member move (ChangeMember) stopped.
enum class MemberStep {
  Done,
  TargetListFailed,  // 104 of the target section failed
  AlreadyMember,     // the user is listed in the target section already (`name` says who)
  SourceListFailed,  // 104 of the source section failed
  SourceMissing,     // the source section does not list the user: nothing was changed
  SourceEnded,       // the source membership ended before today: nothing was changed
  AddFailed,         // 207
  TargetNotOwn,      // after 207 the target membership is not the bare one 207 makes
  SourceChanged,     // the source membership changed (or went) since it was read
  OldFailed,         // 209 or 208 on the source section
  UpdateFailed,      // 208 on the target section
};
struct MemberChange : Status {
  MemberStep step = MemberStep::Done;
  std::string name;  // the user's name as the target section lists it (AlreadyMember)
  // What the requests made before a failure left (OldFailed, UpdateFailed). 207 answers OK
  // whether it added the membership or found it there (another administrator may have made
  // it meanwhile), so the chart cannot know the target membership is its own: nothing is
  // taken back; after a failure on the source section the user's memberships are read again
  // and reported as they are.
  bool added = false;  // 207 answered OK (UpdateFailed)
  // Read after the failure (OldFailed): whether the user is in the target and the source
  // section; nullopt when the read failed (readError says why).
  std::optional<bool> inTarget, inSource;
  std::string readError;
  // The user's memberships (section names) read after the failure; nullopt when unread.
  std::optional<std::vector<std::string>> heldAfter;
  // Of those, the ones other than the target's that are valid on the chart's today.
  int othersToday = 0;
  // The target and source memberships as read back (AddFailed, OldFailed, UpdateFailed): a
  // request whose reply was lost may still have been carried out, so what holds is read,
  // never guessed from the failure.
  std::optional<UserMembership> targetNow, sourceNow;
  // AddFailed: the target membership read back is the bare one a 207 makes. Only such a one
  // can show the lost 207 made: another administrator's (primary, a post) cannot be its.
  bool targetBare = false;
  bool oldRemoved = false;  // the old membership was removed (209)
  bool oldEnded = false;    // the old membership was ended yesterday (208)
  bool transfer = false;    // the failed step was to end the old membership (OldFailed)
  // OldFailed: the source membership as read back is gone or no longer the one the move read
  // (another administrator moved, changed or removed it meanwhile).
  bool sourceMeanwhile = false;
  std::string sourceEnd;  // the end of the source membership (SourceEnded)
  // The values the new membership was to get by its 208 (OldFailed, UpdateFailed).
  std::string primary, start, end;
  // Taking the move back after the service refused a later step, or after another
  // administrator's change was found (SourceChanged): the source membership added again (207)
  // and given its flag, post and period again (208), the chart's own new membership removed
  // (209). undoError: the reply of the take-back request that failed (the take-back stopped
  // there).
  bool undoTried = false, undone = false;
  bool sourceReAdded = false, sourceRestored = false, targetRemoved = false;
  std::string undoError;
  // The take-back request that failed: 1 the source's 207, 2 its 208, 3 the target's 209
  // (0 none).
  int undoFailedStep = 0;
  // The source membership as the move read it (its post and start; the flag is `primary`),
  // so that a move which removed it can say what it held.
  std::string oldPost, oldStart;
};

// Where a section move or copy (ChangeGroup) stopped.
enum class GroupStep {
  Done,
  MoveFailed,     // 212
  ReadFailed,     // 105 of the section copied
  SourceMissing,  // the section copied is gone: nothing was created
  BushoUsed,      // 201 answered "ERROR:ALREADYBUSHO"
  CreateFailed,   // 201
};
struct GroupChange : Status {
  GroupStep step = GroupStep::Done;
  // A copy: the name and display name the new section was to get (CreateFailed).
  std::string name, dspName;
};

class ChartClient {
 public:
  // One request: the query after "?", answering the reply or the transport's failure text.
  using Transport = std::function<std::string(const std::string& query)>;
  // The settings must outlive the client; their table mode is read at each request.
  ChartClient(Transport send, const InitialSetFlg& settings)
      : send_(std::move(send)), settings_(&settings) {}

  // 001. The reply is read even when it is a failure text (then its text is the colour).
  Result<ServerInformation> GetServerInformation() const;
  // 002 with S_Kbn "U"; a count that is not a number fails with the reply as its text.
  Result<long long> GetAllCount(const std::string& option) const;
  // 101.
  Result<std::vector<SectionRow>> GetAllGroupList() const;
  // 102: `count` users from position `start` (1 the first).
  Result<std::vector<UserRow>> GetAllUserList(const ListOrder& order, long long start,
                                              long long count) const;
  // 103 (in display order).
  Result<std::vector<SectionRow>> GetSpecificGroup(const std::string& strGroupCD) const;
  // 104.
  Result<std::vector<MemberRow>> GetSpecificMember(const std::string& strGroupCD,
                                                   const ListOrder& order) const;
  // 105; nullopt for the empty reply.
  Result<std::optional<GroupProperty>> GetGroupProperty(const std::string& strGroupCD) const;
  // 106; nullopt for the empty reply.
  Result<std::optional<UserProperty>> GetUserProperty(const std::string& strUserID) const;
  // 107: every name of the reply, an empty one included.
  Result<std::vector<std::string>> GetMailLists(const std::string& strList_nm) const;
  // 108.
  Result<std::vector<UserMembership>> GetUsersGroup(const std::string& strUserID) const;
  // 109; nullopt for the empty reply.
  Result<std::optional<std::vector<PostRow>>> GetPostMaster() const;
  // 110; nullopt for the empty reply.
  Result<std::optional<MenuProperty>> GetMenuProperty(const std::string& strUserID) const;

  // 201 (under `code`) and 202 (section `code`). A failure's text is the reply.
  Status InsertGroup(const GroupValues& group) const;
  Status UpdateGroup(const GroupValues& group) const;
  // 203.
  Status DeleteGroup(const std::string& strGroupCD) const;
  // 204, 205, 206 with the user page's values; 206 with the user code alone.
  Status InsertUser(const UserValues& user) const;
  Status UpdateUser(const UserValues& user) const;
  Status DeleteUser(const UserValues& user) const;
  Status DeleteUser(const std::string& strUserID) const;
  // 207.
  Status AddMember(const std::string& strGroupCD, const std::string& strUserID) const;
  // 208.
  Status UpdateMember(const std::string& strGroupCD, const std::string& strUserID,
                      const std::string& primary, const std::string& postCode,
                      const std::string& start, const std::string& end) const;
  // 209.
  Status DeleteMember(const std::string& strGroupCD, const std::string& strUserID) const;
  // 210: section 1 takes the place of section 2 among the children of section 3.
  Status SortGroup(const std::string& strGroupCD1, const std::string& strGroupCD2,
                   const std::string& strGroupCD3) const;
  // 211: user 1 takes the place of user 2 in the section.
  Status SortMember(const std::string& strUserID1, const std::string& strUserID2,
                    const std::string& strGroupCD) const;
  // 212: section 1 moves under section 2.
  Status ChangeGroupTree(const std::string& strGroupCD1, const std::string& strGroupCD2) const;
  // 213.
  Status ChangeUserMenu(const std::string& strUserID, const std::string& menu) const;

  // A user into section strGroupCD, taken from the section with the key strGroupCD2 ("G" and
  // its code; empty when the user comes from the user list). Reads both sections' members
  // (104, with `order`), adds the membership (207), and, for a user taken from a section,
  // carries the old membership's flag and dates over: a move (cutMode 1) removes the old
  // membership (209); a transfer (2) ends it yesterday (208) and starts the new one today, or
  // removes it when it began today or later (there is no day before today to keep); any other
  // mode leaves it. Then the new membership gets the flag and dates (208). An empty answer to
  // 207 ends the move there. today and yesterday are "YYYYMMDD".
  MemberChange ChangeMember(const std::string& strUserID, const std::string& strGroupCD,
                            const std::string& strGroupCD2, long cutMode, const ListOrder& order,
                            const std::string& today, const std::string& yesterday) const;
  // A section moved under strGroupCD2 (212), or, with `copy`, a new section under it carrying
  // the copied one's name and display name (105, then 201).
  GroupChange ChangeGroup(const std::string& strGroupCD1, const std::string& strGroupCD2,
                          bool copy) const;

 private:
  std::string Send(const std::string& reqNo,
                   const std::vector<std::pair<std::string, std::string>>& params = {}) const;
  // A change request; `success` is the service's whole reply to a change it made.
  Status Command(const std::string& reqNo,
                 const std::vector<std::pair<std::string, std::string>>& params,
                 const char* success = "OK") const;
  Status SendUser(const std::string& reqNo, const UserValues& user, bool withOld,
                  bool withMailName) const;
  // After a failed step of a member move: the user's memberships as the service holds them
  // (with `today`, also how many others than the target's are valid that day).
  void ReadBack(MemberChange& c, const std::string& strUserID, const std::string& target,
                const std::string& source, const std::string& today = "") const;
  // Takes a stopped move back (see MemberChange): with restoreSource the old membership is
  // first put back as `old` showed it; then, with removeTarget, the new membership is removed.
  void TakeBack(MemberChange& c, const std::string& strUserID, const std::string& target,
                const std::string& source, const MemberRow& old, bool restoreSource,
                bool removeTarget) const;

  Transport send_;
  const InitialSetFlg* settings_;
};

}  // namespace orgchart
