/*
 * Turns the chart's raw codes, dates and change outcomes into the sentences, icon numbers and
 * colour values it shows. The functions share no changing state, so they need no order of calls.
 * Settle reduces a failed change to an Outcome, which OutcomeText then puts into words;
 * MembershipText builds on the two date functions, and KanaDigit on the row order of KanaRows.
 */
#include "documents/orgchart/rules.h"

#include <cctype>
#include <ctime>

#include "platform/text/text.h"

namespace orgchart {

std::string ShowDate(const std::string& ymd) {
  if (ymd.empty()) return "";
  // substr throws when the position is past the end, so a date cut short yields empty parts
  // instead: "202404" becomes "2024/04/".
  auto part = [&](size_t pos, size_t n) { return pos < ymd.size() ? ymd.substr(pos, n) : ""; };
  return part(0, 4) + "/" + part(4, 2) + "/" + part(6, 2);
}

std::string ShowEndDate(const std::string& ymd) {
  return ymd == "99999999" ? "" : ShowDate(ymd);
}

bool IsValidOn(const std::string& start, const std::string& end, const std::string& today) {
  // Comparing as text gives date order only because all three dates have the same zero-padded
  // form, year first.
  if (!start.empty() && today <= start) return start == today;
  if (!end.empty() && today >= end) return end == today;
  return true;
}

std::string LocalYmd(int daysFromToday) { return text::LocalYmdFromToday(daysFromToday); }

std::string MembershipText(const std::string& kbn, const std::string& post,
                           const std::string& start, const std::string& end) {
  return std::string("区分 ") + (kbn == "1" ? "プライマリ" : "プライマリ以外") + "、役職 " +
         (post.empty() ? "なし" : post) + "、所属期間 " + ShowDate(start) + "～" + ShowEndDate(end);
}

Outcome Settle(bool refused, std::optional<bool> shownDone) {
  if (refused) return Outcome::NotDone;
  return shownDone.value_or(false) ? Outcome::Done : Outcome::Unknown;
}

std::string OutcomeText(Outcome outcome, const std::string& change, bool afterCommit) {
  // NotDone goes on to the switch even after a commit, since its sentence mentions no reply.
  if (afterCommit && outcome != Outcome::NotDone) {
    const std::string why = "サービスは変更を保存した後の処理でエラーを返しました";
    if (outcome == Outcome::Done) return change + "は済んでいます（" + why + "）。";
    return change + "が済んだかどうか分かりません。\r\n" + why +
           "が、読み直した内容ではその変更を確かめられませんでした。";
  }
  switch (outcome) {
    case Outcome::Done:
      return change + "は済んでいます（応答はありませんでしたが、処理されていました）。";
    case Outcome::NotDone:
      return change + "はされていません。";
    case Outcome::Unknown:
      break;
  }
  return change + "が済んだかどうか分かりません。\r\n" +
         "応答のなかった要求は、他の処理を待った後で遅れて処理されることがあります。";
}

int MemberIcon(const std::string& secKbn, bool valid) {
  if (secKbn == "1") return valid ? 4 : 7;
  return valid ? 3 : 6;
}

std::string KeyCode(const std::string& key) { return key.empty() ? "" : key.substr(1); }

bool IsFixedSection(const std::string& code) {
  const std::string c = text::TrimSpaces(code);
  return c == "ADMN" || c == "VIPS";
}

const std::vector<KanaRow>& KanaRows() {
  // A row's position is its digit in KanaDigit ("SA" is at index 2 and gives "2"), so reordering
  // the rows changes the digits.
  static const std::vector<KanaRow> rows = {
      {"A", "ア行"},  {"KA", "カ行"}, {"SA", "サ行"}, {"TA", "タ行"}, {"NA", "ナ行"},
      {"HA", "ハ行"}, {"MA", "マ行"}, {"YA", "ヤ行"}, {"RA", "ラ行"}, {"WA", "ワ行"},
  };
  return rows;
}

std::string KanaDigit(const std::string& key) {
  const auto& rows = KanaRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (key == rows[i].key) return std::to_string(i);
  }
  return "";
}

std::optional<std::uint32_t> ColourValue(const std::string& rrggbb) {
  if (rrggbb.size() != 6) return std::nullopt;
  for (char c : rrggbb) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // The red and blue pairs swap places: "FF8000" becomes "000080FF", that is 0x000080FF. The digit
  // check above keeps stoul from throwing or accepting a sign.
  const std::string bgr = "00" + rrggbb.substr(4, 2) + rrggbb.substr(2, 2) + rrggbb.substr(0, 2);
  return static_cast<std::uint32_t>(std::stoul(bgr, nullptr, 16));
}

}  // namespace orgchart
