// The chart's small rules on texts and dates, kept apart from the widgets so they can be
// checked with tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orgchart {

// "YYYYMMDD" -> "YYYY/MM/DD"; the empty date stays empty.
std::string ShowDate(const std::string& ymd);
// As ShowDate, with the open end "99999999" shown empty.
std::string ShowEndDate(const std::string& ymd);
// Valid on the days from start through end, both included, on shown dates ("YYYY/MM/DD");
// an empty start sets no lower bound, an empty end no upper bound.
bool IsValidOn(const std::string& shownStart, const std::string& shownEnd,
               const std::string& shownToday);
// Today (or `daysFromToday` away) as "YYYYMMDD", local time.
std::string LocalYmd(int daysFromToday = 0);

// A membership in words: "区分 プライマリ、役職 01、所属期間 2001/04/01～".
std::string MembershipText(const std::string& kbn, const std::string& post,
                           const std::string& start, const std::string& end);

// What a change request that failed did, settled by what was read back afterwards.
enum class Outcome { Done, NotDone, Unknown };
// refused: the service answered with its refusal, and did nothing. Any other failure is a reply
// not received: lost, or late, as a request that waits behind another writer's lock is carried
// out after the chart has given up on it and read back. So only a read that shows the change
// made settles it (done); a read that does not show it, or none (shownDone nullopt), leaves it
// unknown, never "not done".
Outcome Settle(bool refused, std::optional<bool> shownDone);
// The sentence for `change` (a noun phrase: "「総務部」の所属の削除") with that outcome. An
// unknown one says why, with no advice that assumes either outcome: acting on a change still to
// come could leave the user with no membership. `afterCommit`: the reply was an error the service
// wrote after committing the change, so the sentence speaks of that reply, not of one missing.
std::string OutcomeText(Outcome outcome, const std::string& change, bool afterCommit = false);

// Icon of a member: 4/7 for a primary membership valid/not valid today, 3/6 otherwise.
int MemberIcon(const std::string& secKbn, bool valid);

// The code of a node or item: its key without the first character.
std::string KeyCode(const std::string& key);
// "ADMN" and "VIPS" (blanks trimmed) can never be deleted or moved from the chart.
bool IsFixedSection(const std::string& code);

// Kana-row digit of a kana-row node key ("A" -> "0" ... "WA" -> "9"); "" for any other key.
std::string KanaDigit(const std::string& key);
struct KanaRow {
  const char* key;
  const char* text;
};
const std::vector<KanaRow>& KanaRows();

// The background colour of a settings reply's RRGGBB: the value 00BBGGRR; nullopt when the
// text is not six hexadecimal digits (the empty text included: it names no colour).
std::optional<std::uint32_t> ColourValue(const std::string& rrggbb);

}  // namespace orgchart
