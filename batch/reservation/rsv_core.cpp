/*
 * Settles which reservations of a facility keep their time, words the mails about them, and
 * prepares times and places for the presence board. The decision makes two passes over the
 * caller's rows: reservations already approved first push out what overlaps them, then the rest
 * compete by order key. The outcome travels in each row's status and mailTarget, and
 * Book_MakeResultMail turns that status into words. Times and keys are compared as digit texts, so
 * their length sets no limit. An unreadable value leaves as a RuntimeFault, possibly with the rows
 * already partly changed.
 */
#include "batch/reservation/rsv_core.h"

#include <map>
#include <optional>

#include "batch/framework/config.h"
#include "batch/framework/errmail.h"
#include "batch/framework/errors.h"

namespace rsvbatch {
namespace {

// Characters pos (1-based) to pos + n - 1 of UTF-8 text; shorter or empty past the end.
std::string Mid(const std::string& s, size_t pos, size_t n) {
  // Only lead bytes are counted, so a multibyte character is not cut; the loop stops at the lead
  // byte after the last wanted character. Mid("20261214", 5, 2) gives "12".
  size_t chars = 0, begin = std::string::npos, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    ++chars;
    if (chars == pos) begin = i;
    if (chars == pos + n) break;
  }
  if (begin == std::string::npos) return "";
  return s.substr(begin, i - begin);
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A digit text without its leading zeros ("0" for zero); RuntimeFault for anything else.
std::string Decimal(const std::string& s) {
  if (!AllDigits(s)) throw RuntimeFault(bat::kErrTypeMismatch);
  size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

// Both texts must have passed Decimal: without leading zeros the longer one is the larger number
// ("9" before "10"), and equal lengths compare as text.
int CompareNormalized(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Start, end and order key of a row, read as numbers.
struct Values {
  std::string start, end, key;
};

// The days from 1970-01-01 of a proleptic Gregorian date whose month may lie outside 1..12 and
// whose day outside the month: such dates roll over, as the old runtime's date building did.
long long DaysOf(long long y, long long m, long long d) {
  // Month 0 of 2027 becomes December 2026: m0 is -1, years is -1, and m0 ends as 11. The count
  // below uses years beginning in March, which puts the leap day last.
  long long m0 = m - 1;
  const long long years = m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);  // rounded down
  y += years;
  m0 -= 12 * years;
  const long long mm = m0 + 1;
  y -= mm <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

struct DateParts {
  int year = 0, month = 0, day = 0;
  std::string weekday;  // "(水) "
};

int DigitsPart(const std::string& s) {
  if (!AllDigits(s)) throw RuntimeFault(bat::kErrTypeMismatch);
  // PartsOf passes at most four characters, so the number fits an int.
  return std::stoi(s);
}

DateParts PartsOf(const std::string& ymd) {
  static const char* const kWeekdays[] = {"(日) ", "(月) ", "(火) ", "(水) ",
                                          "(木) ", "(金) ", "(土) "};
  DateParts p;
  p.year = DigitsPart(Mid(ymd, 1, 4));
  p.month = DigitsPart(Mid(ymd, 5, 2));
  p.day = DigitsPart(Mid(ymd, 7, 2));
  long long days = DaysOf(p.year, p.month, p.day);
  // The second remainder serves dates before 1970: days = -5 gives -1, then 6, a Saturday.
  p.weekday = kWeekdays[((days + 4) % 7 + 7) % 7];  // 1970-01-01 was a Thursday
  return p;
}

// Hour without a leading zero, minutes as they stand.
std::string HourOf(const std::string& time) {
  return Mid(time, 1, 1) == "0" ? Mid(time, 2, 1) : Mid(time, 1, 2);
}

std::string DateText(const DateParts& p) {
  return std::to_string(p.year) + "年" + std::to_string(p.month) + "月" + std::to_string(p.day) +
         "日";
}

const char* const kFacilityLabel = "施設名　：　";
const char* const kPurposeLabel = "目　的　：　";

}  // namespace

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // An empty from would match at every position and the loop would never end. The search resumes
  // behind the inserted text, so a replacement that contains from is not replaced again.
  if (from.empty()) return s;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

int CompareDecimal(const std::string& a, const std::string& b) {
  return CompareNormalized(Decimal(a), Decimal(b));
}

void Book_subJudgeReserve(std::vector<ReserveRow>& rows, const std::string& domain) {
  const size_t n = rows.size();
  std::vector<std::string> second(n), third(n);
  // Holds the row's own index if it was fetched as approved or rejected in the first pass,
  // otherwise -1.
  std::vector<long long> anchor(n, -1);
  // Only rows of one facility can pair, so each loop over "every row" runs over the rows of the
  // row's facility, in table order: the rows it skips could never meet the pairing condition.
  std::map<std::string, std::vector<size_t>> byFacility;
  for (size_t i = 0; i < n; ++i) {
    second[i] = Mid(rows[i].approveConf, 2, 1);
    third[i] = Mid(rows[i].approveConf, 3, 1);
    rows[i].mailTarget.clear();
    if (rows[i].status == kApproved) anchor[i] = static_cast<long long>(i);
    byFacility[rows[i].shisetsuCd].push_back(i);
  }

  // Parsed on first need and kept, so rows whose facility compares no times are not checked here.
  std::vector<std::optional<Values>> values(n);
  auto valuesOf = [&](size_t i) -> const Values& {
    if (!values[i]) {
      const ReserveRow& r = rows[i];
      // The joined parts order correctly only at a fixed width: "20261214" and "0900" give
      // 202612140900, while "900" would give a shorter, hence smaller, number.
      values[i] = Values{Decimal(r.stYmd + r.stTime), Decimal(r.edYmd + r.edTime),
                         Decimal(r.nendo + r.recNo)};
    }
    return *values[i];
  };
  // Keeps a row from competing with itself, since its facility's list contains it too.
  auto keysDiffer = [&](size_t i, size_t j) {
    return CompareNormalized(valuesOf(i).key, valuesOf(j).key) != 0;
  };
  auto overlap = [&](size_t i, size_t j) {
    const Values& a = valuesOf(i);
    const Values& b = valuesOf(j);
    auto cmp = CompareNormalized;
    // True when i covers j's start, covers j's end or lies within j. Touching is no overlap:
    // 09:00-10:00 against 10:00-11:00 fails all three.
    return (cmp(a.start, b.start) <= 0 && cmp(a.end, b.start) > 0) ||
           (cmp(a.start, b.end) < 0 && cmp(a.end, b.end) >= 0) ||
           (cmp(a.start, b.start) >= 0 && cmp(a.end, b.end) <= 0);
  };
  const std::string target = "bcc\t";
  auto decide = [&](size_t i, const char* status) {
    if (status) rows[i].status = status;
    // decided() tests this field, so filling it marks the row for writing as well as for mail.
    rows[i].mailTarget = target + bat::Bat_strPlainMailAddress(rows[i].userId, domain);
  };
  auto byOverlap = [&](size_t i) { return second[i] == "0" && third[i] == "2"; };

  // Reservations approved before keep their time: whatever overlaps them is rejected.
  for (size_t i = 0; i < n; ++i) {
    if (!byOverlap(i)) continue;
    for (size_t j : byFacility[rows[i].shisetsuCd]) {
      // A rejected row displaces nobody. Of two approved rows that overlap, the first in table
      // order stays and the second is rejected.
      if (rows[i].status == kRejected) break;
      if (rows[i].status == kApproved && rows[j].status != kRejected && keysDiffer(i, j) &&
          overlap(i, j)) {
        decide(j, kRejected);
        anchor[j] = static_cast<long long>(j);
      }
    }
  }
  // Provisional: rows of facilities that decide nothing become "1" here too, so a status counts
  // only together with decided().
  for (ReserveRow& r : rows)
    if (r.status != kRejected) r.status = kApproved;

  // First come, first served among the rest.
  for (size_t i = 0; i < n; ++i) {
    if (byOverlap(i)) {
      bool decided = false;
      for (size_t j : byFacility[rows[i].shisetsuCd]) {
        if (rows[i].status == kRejected || anchor[i] == static_cast<long long>(j)) break;
        if (rows[j].status == kRejected || !keysDiffer(i, j) || !overlap(i, j)) continue;
        // The smaller key wins, not the earlier start: key 20260003 at 10:00-11:00 beats 20260004
        // at 09:00-10:30. A loser is skipped from then on, so a third reservation that overlaps
        // only the loser is still approved.
        const bool iFirst = CompareNormalized(valuesOf(i).key, valuesOf(j).key) < 0;
        decide(i, iFirst ? kApproved : kRejected);
        decide(j, iFirst ? kRejected : kApproved);
        decided = true;
      }
      // An uncontested row keeps its provisional approval and is marked decided. Anchored rows are
      // left out, so an earlier approval that stands is not written or mailed again.
      if (!decided && anchor[i] != static_cast<long long>(i)) decide(i, nullptr);
    } else if (second[i] == "1" && third[i] == "1") {
      decide(i, kApproved);
    }
  }
}

std::string Book_strPeriodLine(const std::string& stYmd, const std::string& stTime,
                               const std::string& edYmd, const std::string& edTime) {
  const DateParts st = PartsOf(stYmd);
  const DateParts ed = PartsOf(edYmd);
  // The weekday text ends in a blank, so none is added before the hour.
  std::string line = "期　間　：　" + DateText(st) + st.weekday + HourOf(stTime) + ":" +
                     Mid(stTime, 3, 2) + " ～ ";
  if (stYmd != edYmd) line += DateText(ed) + " " + ed.weekday;
  return line + HourOf(edTime) + ":" + Mid(edTime, 3, 2);
}

std::string Book_strCleanPurpose(const std::string& mokuteki) {
  std::string s = ReplaceAll(mokuteki, "&rsquo;", "'");
  s = ReplaceAll(s, "&quot;", "\"");
  // Must come before &lt; and &gt; are undone: a stored "&lt;BR&gt;" then stays the visible text
  // "<BR>" instead of becoming a line break.
  s = ReplaceAll(s, "<BR>", "\r\n");
  s = ReplaceAll(s, "&lt;", "<");
  return ReplaceAll(s, "&gt;", ">");
}

MailText Book_MakeResultMail(const ReserveRow& row) {
  // The wording for any status other than approved or rejected.
  const char* subjectSuffix = "　未処理のままです。";
  const char* closingSuffix = " は未処理のままです。";
  if (row.status == kApproved) {
    subjectSuffix = "　確定されました。";
    closingSuffix = " は確定されました。";
  } else if (row.status == kRejected) {
    subjectSuffix = "　却下されました。";
    closingSuffix = " は却下されました。";
  }
  const std::string purpose = Book_strCleanPurpose(row.mokuteki);
  MailText m;
  m.subject = row.shisetsuName + subjectSuffix;
  m.body = kFacilityLabel + row.shisetsuName + "\r\n" +
           Book_strPeriodLine(row.stYmd, row.stTime, row.edYmd, row.edTime) + "\r\n" +
           kPurposeLabel + purpose + "\r\n" + "\r\n" + "上記施設の予約 " + purpose +
           closingSuffix;
  return m;
}

// Throws RuntimeFault through the period line when a day is unreadable, so a caller sending
// several reminders must catch it per row.
MailText Book_MakeRemindMail(const RemindRow& row) {
  MailText m;
  m.subject = "予約された " + row.shisetsuName + " 承認早めにお願いします。";
  m.body = kFacilityLabel + row.shisetsuName + "\r\n" +
           Book_strPeriodLine(row.stYmd, row.stTime, row.edYmd, row.edTime) + "\r\n" +
           kPurposeLabel + Book_strCleanPurpose(row.mokuteki) + "\r\n" + "予約者　：　" +
           row.nameKj + "さん " + "\r\n" + "\r\n" +
           "上記施設に対して承認がされていません。処理を早めにお願いします。";
  return m;
}

void Pres_subGetTimeRange(const std::string& stYmd, const std::string& edYmd,
                          const std::string& stTime, const std::string& edTime,
                          const std::string& day, std::string& stHm, std::string& edHm) {
  // Text order equals date order only for days written as YYYYMMDD. On 20261214, an entry from
  // 20261213 to 20261215 gives "0000" and "9999". Pres_funMakeZaiseki states the same rule in SQL,
  // so both must change together.
  stHm = stYmd < day ? "0000" : stTime;
  edHm = edYmd > day ? "9999" : edTime;
}

std::string Pres_strEscapePlace(const std::string& place) {
  // No replacement contains a character replaced later, so the order is free. EscapedPlace in
  // pres.cpp builds the same four replacements in SQL and must stay equal.
  std::string s = ReplaceAll(place, "<", "&lt;");
  s = ReplaceAll(s, ">", "&gt;");
  s = ReplaceAll(s, "\"", "&quot;");
  return ReplaceAll(s, "'", "&rsquo;");
}

}  // namespace rsvbatch
