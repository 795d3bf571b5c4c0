/*
 * Settles a change whose reply failed by reading the service again, and writes the message that
 * tells the user what is known. SettleFailure drives this: it stops at a refusal, otherwise runs
 * the caller's read-back, turns the result into an Outcome and appends what was read. The
 * read-back functions fetch one kind of record, let the caller's predicate judge it, and pass both
 * through the Read template into a ReadBack. NewSectionRead and ReadUserChange add stricter rules
 * for changes that a matching record alone cannot prove. ChildCodes has to run before the request,
 * because its list is what NewSectionRead compares against.
 */
#include "documents/orgchart/settle.h"

#include <algorithm>

#include "documents/common/failures.h"
#include "documents/common/transport.h"

namespace orgchart {

namespace {

const std::string kCrLf = "\r\n";

// Puts a reply into a ReadBack. A failed read leaves shownDone without a value, which is how
// SettleFailure tells "not read" from "read, but not shown". The argument shownDone is evaluated
// before this function checks for failure, so callers guard it with !got.Failed(); shown is a
// callable and runs only after a successful read.
template <class T, class Show>
ReadBack Read(const Result<T>& got, const std::string& what, bool shownDone, Show shown) {
  ReadBack r;
  r.what = what;
  if (got.Failed()) {
    r.readError = got.error;
    return r;
  }
  r.shownDone = shownDone;
  r.shown = shown();
  return r;
}

std::string Names(const std::vector<std::string>& names) {
  if (names.empty()) return "なし";
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : "、") + n;
  return s;
}

std::string OrNone(const std::string& value) { return value.empty() ? "なし" : value; }

}  // namespace

Settled SettleFailure(const std::string& sentence, const std::string& reply,
                      const std::string& change, const std::string& server,
                      const std::function<ReadBack()>& readBack) {
  Settled s;
  s.text = docs::FailureText(sentence, reply, server);
  // The outcome is still its default, NotDone, and no read-back is made, as a refused request
  // changed nothing.
  if (RefusedByService(reply)) return s;
  const ReadBack read = readBack();
  s.outcome = Settle(false, read.shownDone);
  s.text += kCrLf + kCrLf + OutcomeText(s.outcome, change, WrittenAfterCommit(reply)) + kCrLf;
  // This tests whether the read succeeded, not whether it showed the change: after a successful
  // read that does not show it, the user still sees what the service holds now.
  if (read.shownDone) {
    s.text += read.shown;
  } else {
    s.text += UnreadText(read.what, read.readError, server);
  }
  return s;
}

std::string UnreadText(const std::string& what, const std::string& readError,
                       const std::string& server) {
  // The change may be made already, or yet: advice the read's own failure words carry (such as
  // doing the operation again) would assume it was not.
  return what + "を読み取れませんでした。" + kCrLf + docs::CauseInWords(readError, server) + kCrLf +
         "同じ操作をもう一度する前に、最新の内容を表示して、変更が済んでいるかを確かめてください。";
}

ReadBack ReadMembership(const ChartClient& client, const std::string& userId,
                        const std::string& section,
                        const std::function<bool(const UserMembership*)>& shows,
                        std::optional<UserMembership>* now) {
  const auto got = client.GetUsersGroup(userId);
  std::optional<UserMembership> found;
  std::string held;
  for (const UserMembership& m : got.value) {
    // A record without a user ID counts as no membership, neither for the section searched nor for
    // the list in words.
    if (m.userId.empty()) continue;
    if (docs::SameCode(m.sectionCode, section)) found = m;
    held += kCrLf + "・" + (m.sectionName.empty() ? m.sectionCode : m.sectionName) + "：" +
            MembershipText(m.secKbn, m.postCode, m.start, m.end);
  }
  // A failed read leaves the caller's value untouched, whereas a successful read that finds no
  // membership in the section clears it to nullopt.
  if (now && !got.Failed()) *now = found;
  // The predicate is skipped after a failed read, so a nullptr given to it means that the section
  // holds no membership of this user, never that the read failed.
  return Read(got, "所属情報", !got.Failed() && shows(found ? &*found : nullptr),
              [&] { return "現在の所属：" + (held.empty() ? std::string("なし") : held); });
}

namespace {

std::string UserText(const std::string& userId, const UserProperty* u) {
  if (!u) return "ユーザー「" + userId + "」は登録されていません。";
  return "現在の登録内容：ユーザー「" + userId + "」" + kCrLf + "　氏名 " + u->nameKj + "（" +
         u->nameKn + "）、表示用名称 " + OrNone(u->dspName) + "、メールアドレス " +
         OrNone(u->mail) + "（エイリアス " + (u->imailFlg == "1" ? "あり" : "なし") +
         "）、メール利用 " + OrNone(u->mailUseFlg) + "、メール送信者名 " + OrNone(u->mailName) +
         "、内線番号 " + OrNone(u->extTel) + "、役職名 " + OrNone(u->postName);
}

}  // namespace

ReadBack ReadUser(const ChartClient& client, const std::string& userId,
                  const std::function<bool(const UserProperty*)>& shows) {
  const auto got = client.GetUserProperty(userId);
  // A record with an empty user ID is treated as no user. The pointer refers into got, which
  // outlives it here because Read calls the text lambda before returning.
  const UserProperty* u =
      got.value && !got.value->userId.empty() ? &*got.value : nullptr;
  return Read(got, "ユーザー情報", !got.Failed() && shows(u), [&] { return UserText(userId, u); });
}

ReadBack ReadGroup(const ChartClient& client, const std::string& code,
                   const std::function<bool(const GroupProperty*)>& shows) {
  const auto got = client.GetGroupProperty(code);
  // For a code that names nothing the service can answer with a record of empty values, so the
  // code is checked as well as the presence of a record.
  const GroupProperty* g = got.value && !got.value->code.empty() ? &*got.value : nullptr;
  return Read(got, "グループ情報", !got.Failed() && shows(g), [&] {
    if (!g) return "グループ（コード " + code + "）は登録されていません。";
    return "現在の登録内容：グループ「" + g->name + "」（コード " + code + "）、表示用名称 " +
           OrNone(g->dspName) + "、メーリングリスト " + OrNone(g->mailList) + "、部署コード " +
           OrNone(g->bushoCd);
  });
}

ReadBack ReadChildren(const ChartClient& client, const std::string& parent,
                      const std::function<bool(const std::vector<SectionRow>&)>& shows) {
  const auto got = client.GetSpecificGroup(parent);
  return Read(got, "グループ情報", !got.Failed() && shows(got.value), [&] {
    std::vector<std::string> names;
    for (const SectionRow& r : got.value) names.push_back(r.name);
    return "現在の配下のグループ（表示順）：" + Names(names);
  });
}

ReadBack ReadMembers(const ChartClient& client, const std::string& section,
                     const std::function<bool(const std::vector<MemberRow>&)>& shows) {
  const auto got = client.GetSpecificMember(section, {"", "0", "0"});
  return Read(got, "所属情報", !got.Failed() && shows(got.value), [&] {
    std::vector<std::string> names;
    for (const MemberRow& r : got.value) names.push_back(r.name);
    return "現在の所属ユーザー（表示順）：" + Names(names);
  });
}

ReadBack ReadMenus(const ChartClient& client, const std::string& userId,
                   const std::function<bool(const MenuProperty*)>& shows) {
  const auto got = client.GetMenuProperty(userId);
  const MenuProperty* m = got.value ? &*got.value : nullptr;
  return Read(got, "メニュー利用情報", !got.Failed() && shows(m), [&] {
    std::vector<std::string> names;
    // Without a menu record the list stays empty and reads "なし", the same as for a user whose
    // menus are all disabled.
    if (m) {
      for (const MenuEntry& e : m->menus) {
        if (e.enabled) names.push_back(e.name);
      }
    }
    return "現在利用するメニュー：" + Names(names);
  });
}

ReadBack NewSectionRead(const ChartClient& client, const std::string& parent,
                        const std::string& name, const std::string& dspName,
                        const std::optional<std::vector<std::string>>& before) {
  std::vector<std::string> alike;
  ReadBack r = ReadChildren(client, parent, [&](const std::vector<SectionRow>& rows) {
    // Without the earlier codes an old section cannot be told from a new one, so none is named.
    if (!before) return false;
    for (const SectionRow& row : rows) {
      if (row.name != name) continue;
      if (std::find(before->begin(), before->end(), row.code) != before->end()) continue;
      // The display name takes a further request for each new section of the same name. A section
      // whose properties cannot be read is left out of the list rather than reported as a match.
      const auto stored = client.GetGroupProperty(row.code);
      if (!stored.Failed() && stored.value && stored.value->dspName == dspName) {
        alike.push_back("「" + row.name + "」（コード " + row.code + "）");
      }
    }
    // Another administrator's section of the same name and display name, made meanwhile,
    // reads the same as this request's: a new one shows nothing of whose it is, so the read
    // never settles the request.
    return false;
  });
  // Matches are collected only inside the predicate, which runs only after a successful read, so
  // r.shown already holds the list of children when this is appended.
  if (!alike.empty()) {
    r.shown += kCrLf + "要求の後にできた同じ名前のグループ：" + Names(alike) + kCrLf +
               "（この要求で作られたものか、他の操作で作られたものかは区別できません）";
  }
  return r;
}

std::optional<std::vector<std::string>> ChildCodes(const ChartClient& client,
                                                   const std::string& parent) {
  const auto got = client.GetSpecificGroup(parent);
  // A failed read must not look like an empty list: given an empty list, NewSectionRead would take
  // every section of that name for a new one.
  if (got.Failed()) return std::nullopt;
  std::vector<std::string> codes;
  for (const SectionRow& r : got.value) codes.push_back(r.code);
  return codes;
}

bool UserHolds(const UserProperty* u, const UserValues& v) {
  return u && u->nameKj == v.nameKj && u->nameKn == v.nameKn && u->mail == v.mail &&
         u->imailFlg == v.mailFl && u->mailUseFlg == v.mailUse && u->mailName == v.mailName &&
         u->extTel == v.extTel && u->postName == v.postName && u->dspName == v.dspName;
}

std::string UserChangeUnproven(const UserValues& v, bool insert) {
  if (insert) {
    return "このユーザーIDのユーザーは、この画面の登録で作られたものか、他の管理者が登録したものかを"
           "読み直した内容では区別できません（パスワードも読み直せません）。";
  }
  // A password equal to the mask counts as not changed. Any other value, the empty one included,
  // leaves an update unproven.
  if (v.password != kMaskedPassword) {
    return "パスワードは読み直せないため、パスワードが変更されたかどうかは確かめられません。";
  }
  return "";
}

ReadBack ReadUserChange(const ChartClient& client, const UserValues& sent, bool insert) {
  const std::string unproven = UserChangeUnproven(sent, insert);
  bool holds = false;
  // The predicate runs within this call, so holds is set before it is tested below; after a failed
  // read it stays false and no reason is added. For an insert, unproven is never empty, so even a
  // user that matches in full leaves the outcome unknown.
  ReadBack r = ReadUser(client, sent.userId, [&](const UserProperty* u) {
    holds = UserHolds(u, sent);
    return holds && unproven.empty();
  });
  // Everything the read can show is as sent, and still the change is not shown made: why.
  if (holds && !unproven.empty()) r.shown += kCrLf + unproven;
  return r;
}

bool DirectlyBefore(const std::vector<std::string>& codes, const std::string& first,
                    const std::string& second) {
  // Writing the bound as i + 1 keeps an empty list from wrapping around, as size() - 1 would. The
  // first occurrence of first decides: in {"1", "2", "3"}, "1" is directly before "2" but not
  // before "3", and "3" is before nothing.
  for (size_t i = 0; i + 1 < codes.size(); ++i) {
    if (codes[i] == first) return codes[i + 1] == second;
  }
  return false;
}

}  // namespace orgchart
