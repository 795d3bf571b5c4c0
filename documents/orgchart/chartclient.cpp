#include "documents/orgchart/chartclient.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "documents/common/transport.h"

namespace orgchart {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The records each read is answered with, one letter per field (see docs::CheckRecords): what
// the service writes, so that another program's text is named as such, not read as data.
// The service's settings: colour, mail mode, use and address flags, then for the menus 23
// and 07 whether it is there, its name and its place.
constexpr std::string_view kServerInformation = "ttttftnftn";
// Section code, parent code, name.
constexpr std::string_view kSection = "cct";
// Name, user id, post name, short name, mail address, update kind.
constexpr std::string_view kUser = "tctttc";
// Name, user id, primary flag, post code, mail address, start and end dates.
constexpr std::string_view kMember = "tccctcc";
// Code, name, short name, department code, order, mailing list, update date and time.
constexpr std::string_view kGroupProperty = "cttcctcc";
// User id, name, reading, password mark, mail address, mail flag, extension, post name, short
// name, mail use flag, update kind, mail name.
constexpr std::string_view kUserProperty = "cttttctttcct";
// User id, primary flag, order, post code, section code and name, start and end dates.
constexpr std::string_view kMembership = "ccccctcc";
// Post code, post name.
constexpr std::string_view kPost = "ct";

// The records of a reply, N tokens each, in order; a short last record has its missing tokens
// empty. Each record is handed to `make`, which names its fields, with whether it came whole.
template <size_t N, class Row, class Make>
std::vector<Row> Records(const std::string& reply, Make make) {
  std::vector<Row> rows;
  docs::TokenReader tokens(reply);
  while (!tokens.AtEnd()) {
    std::array<std::string, N> t;
    const bool whole = tokens.Next(t);
    rows.push_back(make(t, whole));
  }
  return rows;
}

// Status -1 with the reply, in a result of type R.
template <class R>
R Failed(const std::string& reply) {
  R r;
  r.status = -1;
  r.error = reply;
  return r;
}

template <class T>
Result<T> Failure(const std::string& reply) {
  return Failed<Result<T>>(reply);
}

template <class T>
Result<T> Success(T value) {
  Result<T> r;
  r.value = std::move(value);
  return r;
}

SectionRow Section(const std::array<std::string, 3>& t, bool) { return {t[0], t[1], t[2]}; }

MemberRow Member(const std::array<std::string, 7>& t, bool whole) {
  return {t[0], t[1], t[2], t[3], t[4], t[5], t[6], whole};
}

// Only a record that came whole counts as the user's membership.
const MemberRow* FindMember(const std::vector<MemberRow>& rows, const std::string& userId) {
  for (const auto& m : rows) {
    if (m.whole && docs::SameCode(m.userId, userId)) return &m;
  }
  return nullptr;
}

// The membership 207 makes: no primary flag, no post, open end, starting on the service's
// today (the chart's yesterday or later, whatever the clocks say).
bool IsBareMembership(const UserMembership& m, const std::string& yesterday) {
  return m.secKbn != "1" && m.postCode.empty() && (m.end.empty() || m.end == "99999999") &&
         m.start >= yesterday;
}

// A move that stopped at `step`.
template <class Change, class Step>
Change Stopped(Step step, const std::string& reply) {
  auto c = Failed<Change>(reply);
  c.step = step;
  return c;
}

}  // namespace

bool SameMembership(const UserMembership& now, const MemberRow& shown) {
  auto kbn = [](const std::string& k) { return k == "1"; };
  return kbn(now.secKbn) == kbn(shown.secKbn) && now.postCode == shown.postCode &&
         now.start == shown.start && now.end == shown.end;
}

bool WrittenAfterCommit(const std::string& reply) {
  // What the service writes once the change is committed: the user's attachment folders that
  // could not be removed (206), a removed mail account left for the next change (206, and 205
  // turning mail use off), and the section hierarchy that could not be stored for the sessions
  // (201, 202, 203, 212, and 210 of sections). "ERROR:ADDMAILUSER" alone is no such error: the
  // same code refuses a change before its commit, and only this text follows the commit.
  for (const char* after : {"ERROR:DELETEFOLDER", "ERROR:SETAPPLICATIONVALUE"}) {
    if (reply.rfind(after, 0) == 0) return true;
  }
  return reply.rfind("ERROR:ADDMAILUSERthe account of ", 0) == 0 &&
         reply.find(" could not be removed yet") != std::string::npos;
}

bool RefusedByService(const std::string& reply) {
  // Whatever follows the service's "ERROR:" (a word, or a line break and a message, as the
  // user refusals are written), it refused the change, except for an error it writes after the
  // commit. A transport failure is the chart's own code: a number or an HTTP status. A failure
  // to commit leaves the outcome open, and so does one to close: the service writes it after
  // commits and rollbacks alike.
  static const std::string kHead = "ERROR:";
  if (reply.rfind(kHead, 0) != 0) return false;
  const std::string rest = reply.substr(kHead.size());
  if (!rest.empty() && (rest[0] == '-' || std::isdigit(static_cast<unsigned char>(rest[0])))) {
    return false;
  }
  for (const char* open : {"HTTP", "DBCOMMIT", "DBCLOSE"}) {
    if (rest.rfind(open, 0) == 0) return false;
  }
  return !WrittenAfterCommit(reply);
}

std::vector<PostRow> ParsePosts(const std::string& reply) {
  std::vector<PostRow> rows;
  for (auto& p : Records<2, PostRow>(reply, [](const auto&t, bool) {
         return PostRow{t[0], t[1]};
       })) {
    if (!p.code.empty() && !p.name.empty()) rows.push_back(std::move(p));
  }
  return rows;
}

std::optional<long long> ParseCount(const std::string& reply) {
  if (reply.empty()) return 0;
  size_t i = 0;
  if (reply[0] == '-' || reply[0] == '+') i = 1;
  if (i == reply.size() || reply.size() - i > 18) return std::nullopt;
  for (size_t k = i; k < reply.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(reply[k]))) return std::nullopt;
  }
  return std::stoll(reply);
}

std::string ChartClient::Send(const std::string& reqNo, const Params& params) const {
  return send_(docs::OrgQuery(reqNo, settings_->DBFlg, params));
}

Status ChartClient::Command(const std::string& reqNo, const Params& params,
                            const char* success) const {
  const std::string reply = Send(reqNo, params);
  if (docs::IsErrorReply(reply)) return Failed<Status>(reply);
  // The service answers a change it made with its success reply alone. Anything else is that
  // reply or an error cut on its way (a reply that ends with its connection has no length to
  // tell it whole): the change may have been made, and is settled as a lost reply is.
  if (reply != success) return Failed<Status>(docs::CutReply());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reads

Result<ServerInformation> ChartClient::GetServerInformation() const {
  const std::string reply = docs::CheckRecord(Send("001"), kServerInformation);
  std::array<std::string, 10> t;
  docs::TokenReader(reply).Next(t);
  Result<ServerInformation> r;
  r.value = {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9]};
  if (docs::IsErrorReply(reply)) {
    r.status = -1;
    r.error = reply;
  }
  return r;
}

Result<long long> ChartClient::GetAllCount(const std::string& option) const {
  const std::string reply = Send("002", {{"S_Kbn", "U"}, {"S_OPT", option}});
  if (docs::IsErrorReply(reply)) return Failure<long long>(reply);
  // Not a number: a failure like a failed count, never read as some other number.
  const std::optional<long long> count = ParseCount(reply);
  if (!count) return Failure<long long>(reply);
  return Success(*count);
}

Result<std::vector<SectionRow>> ChartClient::GetAllGroupList() const {
  const std::string reply = docs::CheckRecords(Send("101"), kSection);
  if (docs::IsErrorReply(reply)) return Failure<std::vector<SectionRow>>(reply);
  return Success(Records<3, SectionRow>(reply, Section));
}

Result<std::vector<UserRow>> ChartClient::GetAllUserList(const ListOrder& order, long long start,
                                                         long long count) const {
  const std::string reply = docs::CheckRecords(Send("102", {{"S_Col", order.column},
                                                            {"S_Type", order.type},
                                                            {"S_OPT", order.option},
                                                            {"S_pos", std::to_string(start)},
                                                            {"B_pos", std::to_string(count)}}),
                                                kUser);
  if (docs::IsErrorReply(reply)) return Failure<std::vector<UserRow>>(reply);
  return Success(Records<6, UserRow>(
      reply, [](const auto& t, bool) { return UserRow{t[0], t[1], t[2], t[3], t[4], t[5]}; }));
}

Result<std::vector<SectionRow>> ChartClient::GetSpecificGroup(const std::string& strGroupCD) const {
  const std::string reply = docs::CheckRecords(
      Send("103", {{"Group_cd", strGroupCD}, {"S_Col", ""}, {"S_Type", "0"}}), kSection);
  if (docs::IsErrorReply(reply)) return Failure<std::vector<SectionRow>>(reply);
  return Success(Records<3, SectionRow>(reply, Section));
}

Result<std::vector<MemberRow>> ChartClient::GetSpecificMember(const std::string& strGroupCD,
                                                              const ListOrder& order) const {
  const std::string reply = docs::CheckRecords(Send("104", {{"Group_cd", strGroupCD},
                                                            {"S_Col", order.column},
                                                            {"S_Type", order.type},
                                                            {"S_OPT", order.option}}),
                                                kMember);
  if (docs::IsErrorReply(reply)) return Failure<std::vector<MemberRow>>(reply);
  return Success(Records<7, MemberRow>(reply, Member));
}

Result<std::optional<GroupProperty>> ChartClient::GetGroupProperty(
    const std::string& strGroupCD) const {
  const std::string reply = docs::CheckRecord(Send("105", {{"Group_cd", strGroupCD}}), kGroupProperty);
  if (docs::IsErrorReply(reply)) return Failure<std::optional<GroupProperty>>(reply);
  std::array<std::string, 8> t;
  docs::TokenReader(reply).Next(t);
  // The staging tables keep a deleted section, marked, and 105 still answers it; the section list
  // passes over it (both answer the row's own code). Read through the list, such a section is
  // none, as on the live tables: no dialog saves it back, nothing is put under it, and its lost
  // delete is seen to be done.
  if (settings_->DBFlg == "1" && !t[0].empty()) {
    const auto listed = GetAllGroupList();
    if (listed.Failed()) return Failure<std::optional<GroupProperty>>(listed.error);
    const bool shown = std::any_of(listed.value.begin(), listed.value.end(),
                                   [&](const SectionRow& r) { return r.code == t[0]; });
    if (!shown) return Success(std::optional(GroupProperty{}));
  }
  return Success(std::optional(GroupProperty{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]}));
}

Result<std::optional<UserProperty>> ChartClient::GetUserProperty(
    const std::string& strUserID) const {
  const std::string reply = docs::CheckRecord(Send("106", {{"User_cd", strUserID}}), kUserProperty);
  if (docs::IsErrorReply(reply)) return Failure<std::optional<UserProperty>>(reply);
  std::array<std::string, 12> t;
  docs::TokenReader(reply).Next(t);
  return Success(std::optional(
      UserProperty{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11]}));
}

Result<std::vector<std::string>> ChartClient::GetMailLists(const std::string& strList_nm) const {
  const std::string reply = Send("107", {{"M_List", docs::UrlEncode(strList_nm)}});
  if (docs::IsErrorReply(reply)) return Failure<std::vector<std::string>>(reply);
  std::vector<std::string> names;
  docs::TokenReader tokens(reply);
  std::string token;
  while (tokens.Next(token)) names.push_back(token);
  return Success(std::move(names));
}

Result<std::vector<UserMembership>> ChartClient::GetUsersGroup(const std::string& strUserID) const {
  const std::string reply = docs::CheckRecords(Send("108", {{"User_cd", strUserID}}), kMembership);
  if (docs::IsErrorReply(reply)) return Failure<std::vector<UserMembership>>(reply);
  return Success(Records<8, UserMembership>(reply, [](const auto& t, bool) {
    return UserMembership{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]};
  }));
}

Result<std::optional<std::vector<PostRow>>> ChartClient::GetPostMaster() const {
  const std::string reply = docs::CheckRecords(Send("109"), kPost);
  if (docs::IsErrorReply(reply)) return Failure<std::optional<std::vector<PostRow>>>(reply);
  if (reply.empty()) return {};
  return Success(std::optional(ParsePosts(reply)));
}

Result<std::optional<MenuProperty>> ChartClient::GetMenuProperty(
    const std::string& strUserID) const {
  const std::string reply = Send("110", {{"User_cd", strUserID}});
  if (docs::IsErrorReply(reply)) return Failure<std::optional<MenuProperty>>(reply);
  if (reply.empty()) return {};
  std::array<std::string, 4> t;
  docs::TokenReader(reply).Next(t);
  const auto& [userId, flags, nameList, codeList] = t;
  MenuProperty menus{userId, {}};
  // An empty menu table answers "/" for the lists: no menus.
  if (flags != "/") {
    std::vector<std::string> names, codes;
    docs::SplitS(nameList.substr(std::min<size_t>(1, nameList.size())), "/", names);
    docs::SplitS(codeList.substr(std::min<size_t>(1, codeList.size())), "/", codes);
    for (size_t i = 0; i < codes.size(); ++i) {
      menus.menus.push_back({codes[i], i < names.size() ? names[i] : "",
                             flags.find("/" + codes[i] + "/") != std::string::npos});
    }
  }
  return Success(std::optional(std::move(menus)));
}

// ---------------------------------------------------------------------------------------------
// Changes

namespace {

Params GroupParams(const GroupValues& g) {
  return {{"Group_cd", g.code},
          {"Group_nm", docs::UrlEncode(g.name)},
          {"Disp_NM", docs::UrlEncode(g.dspName)},
          {"M_LIST", docs::UrlEncode(g.mailList)},
          {"BUSHO_CD", docs::UrlEncode(g.bushoCd)}};
}

}  // namespace

Status ChartClient::InsertGroup(const GroupValues& group) const {
  return Command("201", GroupParams(group));
}

Status ChartClient::UpdateGroup(const GroupValues& group) const {
  return Command("202", GroupParams(group));
}

Status ChartClient::DeleteGroup(const std::string& strGroupCD) const {
  return Command("203", {{"Group_cd", strGroupCD}});
}

Status ChartClient::SendUser(const std::string& reqNo, const UserValues& u, bool withOld,
                             bool withMailName) const {
  using docs::UrlEncode;
  Params params = {{"User_cd", u.userId},
                   {"User_KJ", UrlEncode(u.nameKj)},
                   {"User_KN", UrlEncode(u.nameKn)},
                   {"User_PS", u.password},
                   {"Mail_AD", UrlEncode(u.mail)},
                   {"Mail_FL", u.mailFl},
                   {"Ext_TEL", UrlEncode(u.extTel)},
                   {"Post_NM", UrlEncode(u.postName)},
                   {"Disp_NM", UrlEncode(u.dspName)},
                   {"Mail_UFL", u.mailUse}};
  if (withOld) {
    params.insert(params.end(), {{"OldMail_UFL", u.oldMailUse},
                                 {"OldAlias_FL", u.oldAliasFl},
                                 {"OldAlias", UrlEncode(u.oldAlias)}});
  }
  if (withMailName) params.push_back({"Mail_NM", UrlEncode(u.mailName)});
  return Command(reqNo, params);
}

Status ChartClient::InsertUser(const UserValues& user) const {
  return SendUser("204", user, false, true);
}
Status ChartClient::UpdateUser(const UserValues& user) const {
  return SendUser("205", user, true, true);
}
Status ChartClient::DeleteUser(const UserValues& user) const {
  return SendUser("206", user, false, false);
}

Status ChartClient::DeleteUser(const std::string& strUserID) const {
  return Command("206", {{"User_cd", strUserID}});
}

Status ChartClient::AddMember(const std::string& strGroupCD,
                              const std::string& strUserID) const {
  return Command("207", {{"Group_cd", strGroupCD}, {"User_cd", strUserID}});
}

Status ChartClient::UpdateMember(const std::string& strGroupCD, const std::string& strUserID,
                                 const std::string& primary, const std::string& postCode,
                                 const std::string& start, const std::string& end) const {
  return Command("208", {{"Group_cd", strGroupCD},
                         {"User_cd", strUserID},
                         {"Primary", primary},
                         {"Post_cd", postCode},
                         {"ST_Ymd", start},
                         {"ED_Ymd", end}});
}

Status ChartClient::DeleteMember(const std::string& strGroupCD,
                                 const std::string& strUserID) const {
  return Command("209", {{"Group_cd", strGroupCD}, {"User_cd", strUserID}});
}

Status ChartClient::SortGroup(const std::string& strGroupCD1, const std::string& strGroupCD2,
                              const std::string& strGroupCD3) const {
  return Command(
      "210", {{"Group_cd1", strGroupCD1}, {"Group_cd2", strGroupCD2}, {"Group_cd3", strGroupCD3}});
}

Status ChartClient::SortMember(const std::string& strUserID1, const std::string& strUserID2,
                               const std::string& strGroupCD) const {
  return Command("211",
                 {{"User_cd", strUserID1}, {"User_cd2", strUserID2}, {"Group_cd", strGroupCD}});
}

Status ChartClient::ChangeGroupTree(const std::string& strGroupCD1,
                                    const std::string& strGroupCD2) const {
  return Command("212", {{"Group_cd1", strGroupCD1}, {"Group_cd2", strGroupCD2}});
}

Status ChartClient::ChangeUserMenu(const std::string& strUserID, const std::string& menu) const {
  return Command("213", {{"User_cd", strUserID}, {"User_Menu", menu}}, "");
}

// ---------------------------------------------------------------------------------------------
// Sequences

MemberChange ChartClient::ChangeMember(const std::string& strUserID, const std::string& strGroupCD,
                                       const std::string& strGroupCD2, long cutMode,
                                       const ListOrder& order, const std::string& today,
                                       const std::string& yesterday) const {
  const std::string oldCode = strGroupCD2.empty() ? "" : strGroupCD2.substr(1);
  // The checks must see every membership, also those the list hides as out of period: 207
  // on a hidden membership would overwrite its history instead of adding one.
  const ListOrder every{order.column, order.type, "0"};
  const auto here = GetSpecificMember(strGroupCD, every);
  if (here.Failed()) return Stopped<MemberChange>(MemberStep::TargetListFailed, here.error);
  if (const MemberRow* m = FindMember(here.value, strUserID)) {
    MemberChange c = Stopped<MemberChange>(MemberStep::AlreadyMember, "");
    c.name = m->name;
    return c;
  }

  MemberRow old;
  if (!strGroupCD2.empty()) {
    const auto there = GetSpecificMember(oldCode, every);
    if (there.Failed()) return Stopped<MemberChange>(MemberStep::SourceListFailed, there.error);
    const MemberRow* m = FindMember(there.value, strUserID);
    // Without the membership being left there is nothing to carry over: writing empty dates
    // and flags would damage the new membership, so nothing is sent.
    if (!m) return Stopped<MemberChange>(MemberStep::SourceMissing, "");
    old = *m;
    // A membership that has ended is history: moving or copying it would either move its end
    // or give another section a past the user never had there.
    if (!old.end.empty() && old.end != "99999999" && old.end < today) {
      MemberChange c = Stopped<MemberChange>(MemberStep::SourceEnded, "");
      c.name = old.name;
      c.sourceEnd = old.end;
      return c;
    }
  }

  const auto added = AddMember(strGroupCD, strUserID);
  if (added.Failed()) {
    // A reply given up on may still have been carried out: what holds is read back.
    MemberChange c = Stopped<MemberChange>(MemberStep::AddFailed, added.error);
    ReadBack(c, strUserID, strGroupCD, oldCode);
    c.targetBare = c.targetNow && IsBareMembership(*c.targetNow, yesterday);
    return c;
  }
  if (strGroupCD2.empty()) {
    // 207 answers OK on a membership another administrator registered meanwhile, and resets
    // its primary flag: what holds is read, so that is never reported as a plain success.
    MemberChange check = Stopped<MemberChange>(MemberStep::TargetNotOwn, "");
    ReadBack(check, strUserID, strGroupCD, "");
    if (check.heldAfter && check.targetNow && IsBareMembership(*check.targetNow, yesterday)) {
      return {};
    }
    return check;
  }

  // A transfer keeps the old membership as history ending yesterday; one that starts today or
  // later has no day before today to keep, and ending it yesterday would store a period that is
  // valid on no day (the server refuses a start after the end), so it is removed as in a move.
  const bool noHistory = cutMode == 2 && !old.start.empty() && old.start >= today;
  const bool removeOld = cutMode == 1 || noHistory;
  const std::string start = cutMode == 2 ? today : old.start;
  auto stopped = [&](MemberStep step, const std::string& error) {
    MemberChange c = Stopped<MemberChange>(step, error);
    c.transfer = !removeOld && cutMode == 2;
    c.primary = old.secKbn;
    c.oldPost = old.postCode;
    c.oldStart = old.start;
    c.start = start;
    c.end = old.end;
    return c;
  };

  // Another administrator may have written either membership between the checks above and
  // the 207 (207 answers OK on a membership that is there already): the move goes on only
  // when the target is the bare membership 207 makes and the source is as it was read.
  {
    MemberChange check = stopped(MemberStep::TargetNotOwn, "");
    ReadBack(check, strUserID, strGroupCD, oldCode);
    if (!check.heldAfter) return check;
    if (!check.targetNow || !IsBareMembership(*check.targetNow, yesterday)) return check;
    if (!check.sourceNow || !SameMembership(*check.sourceNow, old)) {
      check.step = MemberStep::SourceChanged;
      TakeBack(check, strUserID, strGroupCD, oldCode, old, false, true);
      ReadBack(check, strUserID, strGroupCD, oldCode);
      return check;
    }
  }

  Status step;
  if (removeOld) {
    step = DeleteMember(oldCode, strUserID);
  } else if (cutMode == 2) {
    // Only the end date changes: the membership kept as history keeps its post.
    step = UpdateMember(oldCode, strUserID, old.secKbn, old.postCode, old.start, yesterday);
  }
  if (step.Failed()) {
    // A reply given up on may still have been carried out: then nothing is taken back and
    // what the user holds is read and reported. A refusal did nothing: the chart's own new
    // membership is taken back when it is still the bare one it made.
    MemberChange c = stopped(MemberStep::OldFailed, step.error);
    ReadBack(c, strUserID, strGroupCD, oldCode, today);
    c.sourceMeanwhile = c.heldAfter && (!c.sourceNow || !SameMembership(*c.sourceNow, old));
    const bool targetOwn = c.targetNow && IsBareMembership(*c.targetNow, yesterday);
    // The membership to remove is gone and the new one is all the user holds today (an ended
    // membership is history, no place the user works in): the removal holds,
    // whoever made it (this request carried out after all, or repeated on its way and refused
    // the second time as "no such row"), and the move goes on to give the new membership the
    // old one's values, which are known only here.
    const bool onlyTarget = c.heldAfter && *c.inTarget && c.othersToday == 0;
    if (!(removeOld && onlyTarget && targetOwn)) {
      // A refusal changed nothing on a source that is still there, whatever another
      // administrator did to it meanwhile: the bare membership this move added is the chart's
      // own and goes. So it does when another administrator placed the user elsewhere. As the
      // user's only membership it stays: taking it back would leave the user in no section.
      if (RefusedByService(step.error) && targetOwn && !onlyTarget) {
        TakeBack(c, strUserID, strGroupCD, oldCode, old, false, true);
        ReadBack(c, strUserID, strGroupCD, oldCode);
      }
      return c;
    }
  }
  step = UpdateMember(strGroupCD, strUserID, old.secKbn, "", start, old.end);
  if (step.Failed()) {
    MemberChange c = stopped(MemberStep::UpdateFailed, step.error);
    c.added = true;
    c.oldRemoved = removeOld;
    c.oldEnded = !removeOld && cutMode == 2;
    ReadBack(c, strUserID, strGroupCD, oldCode);
    // Refused: the old membership is put back as it was read, and the new one removed when it
    // is still the bare membership this move made (one another administrator removed
    // meanwhile needs nothing more; one they changed stays).
    const bool targetOwn = c.targetNow && IsBareMembership(*c.targetNow, yesterday);
    if (RefusedByService(step.error) && c.heldAfter && (targetOwn || !c.targetNow)) {
      TakeBack(c, strUserID, strGroupCD, oldCode, old, true, targetOwn);
      ReadBack(c, strUserID, strGroupCD, oldCode);
    }
    return c;
  }
  return {};
}

void ChartClient::TakeBack(MemberChange& c, const std::string& strUserID,
                           const std::string& target, const std::string& source,
                           const MemberRow& old, bool restoreSource, bool removeTarget) const {
  c.undoTried = true;
  if (restoreSource) {
    // The source first: the user is never left without either membership.
    if (c.oldRemoved) {
      const auto again = AddMember(source, strUserID);
      if (again.Failed()) {
        c.undoError = again.error;
        c.undoFailedStep = 1;
        return;
      }
      c.sourceReAdded = true;
    }
    const Status back =
        UpdateMember(source, strUserID, old.secKbn, old.postCode, old.start, old.end);
    if (back.Failed()) {
      c.undoError = back.error;
      c.undoFailedStep = 2;
      // A bare membership is not the one removed: the one just added goes again, so the
      // take-back leaves nothing of its own.
      if (c.sourceReAdded && RefusedByService(back.error) &&
          !DeleteMember(source, strUserID).Failed()) {
        c.sourceReAdded = false;
      }
      return;
    }
    c.sourceRestored = true;
  }
  if (removeTarget) {
    const Status removed = DeleteMember(target, strUserID);
    if (removed.Failed()) {
      c.undoError = removed.error;
      c.undoFailedStep = 3;
      return;
    }
    c.targetRemoved = true;
  }
  c.undone = true;
}

void ChartClient::ReadBack(MemberChange& c, const std::string& strUserID,
                           const std::string& target, const std::string& source,
                           const std::string& today) const {
  // Nothing of an earlier read stays: a failed read leaves everything unknown.
  c.heldAfter.reset();
  c.othersToday = 0;
  c.inTarget.reset();
  c.inSource.reset();
  c.targetNow.reset();
  c.sourceNow.reset();
  const auto after = GetUsersGroup(strUserID);
  if (after.Failed()) {
    c.readError = after.error;
    return;
  }
  c.heldAfter.emplace();
  c.inTarget = false;
  c.inSource = false;
  for (const UserMembership& m : after.value) {
    if (m.userId.empty()) continue;
    c.heldAfter->push_back(m.sectionName.empty() ? m.sectionCode : m.sectionName);
    if (docs::SameCode(m.sectionCode, target)) {
      c.inTarget = true;
      c.targetNow = m;
    } else if (!today.empty() && m.start <= today &&
               (m.end.empty() || m.end == "99999999" || m.end >= today)) {
      ++c.othersToday;
    }
    if (!source.empty() && docs::SameCode(m.sectionCode, source)) {
      c.inSource = true;
      c.sourceNow = m;
    }
  }
}

GroupChange ChartClient::ChangeGroup(const std::string& strGroupCD1, const std::string& strGroupCD2,
                                     bool copy) const {
  if (!copy) {
    const Status moved = ChangeGroupTree(strGroupCD1, strGroupCD2);
    if (moved.Failed()) return Stopped<GroupChange>(GroupStep::MoveFailed, moved.error);
    return {};
  }
  const auto source = GetGroupProperty(strGroupCD1);
  if (source.Failed()) return Stopped<GroupChange>(GroupStep::ReadFailed, source.error);
  // The section to copy is gone: no section with empty values is created.
  if (!source.value || source.value->code.empty())
    return Stopped<GroupChange>(GroupStep::SourceMissing, "");
  const Status created =
      InsertGroup({strGroupCD2, source.value->name, source.value->dspName, "", ""});
  if (created.error == "ERROR:ALREADYBUSHO")
    return Stopped<GroupChange>(GroupStep::BushoUsed, created.error);
  if (created.Failed()) {
    GroupChange c = Stopped<GroupChange>(GroupStep::CreateFailed, created.error);
    c.name = source.value->name;
    c.dspName = source.value->dspName;
    return c;
  }
  return {};
}

}  // namespace orgchart
