// The reservation decision, the mail texts and the presence board's time and place rules,
// without a database.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/reservation/rsv_core.h"

namespace {

using rsvbatch::ReserveRow;

// A reservation: facility code, its flags, key, "YYYYMMDDHHMM" start and end, fetched status.
ReserveRow R(const std::string& cd, const std::string& conf, const std::string& nendo,
             const std::string& recNo, const std::string& st, const std::string& ed,
             const std::string& status = "0") {
  // Cuts the stamps after eight characters: "202612140900" becomes "20261214" and "0900". A stamp
  // of exactly eight leaves an empty time, which the runtime-error test uses, and a shorter one
  // makes substr(8) throw. status and fetchedStatus start equal, so a difference between them
  // afterwards comes from the judging.
  ReserveRow r;
  r.userId = "u" + recNo;
  r.shisetsuCd = cd;
  r.approveConf = conf;
  r.nendo = nendo;
  r.recNo = recNo;
  r.stYmd = st.substr(0, 8);
  r.stTime = st.substr(8);
  r.edYmd = ed.substr(0, 8);
  r.edTime = ed.substr(8);
  r.status = status;
  r.fetchedStatus = status;
  return r;
}

// Each row's outcome: its status, and "*" when it is decided (written and mailed).
std::vector<std::string> Judge(std::vector<ReserveRow> rows) {
  // rows is a copy taken by value, so the statuses written here do not reach the JudgeCase it came
  // from.
  rsvbatch::Book_subJudgeReserve(rows, "example.jp");
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.status + (r.decided() ? "*" : ""));
  return out;
}

// expected lists the outcomes in the order of rows, not in key order. "2*" first therefore means
// that the first row of the table was rejected and is to be mailed.
struct JudgeCase {
  const char* name;
  std::vector<ReserveRow> rows;
  std::vector<std::string> expected;
};

const char* const kOverlap = "002";  // overlap and first-come order
const char* const kAll = "011";      // approve everything

// The expected results fix the order of precedence. An approved row beats a waiting one even when
// the waiting key is smaller, and the smaller key decides between two waiting rows. A rejected row
// no longer blocks others. In the chain 9-11, 10-12, 11-13 the second loses to the first, and the
// third merely touches the first's end at 1100, so it is approved.
TEST(JudgeReserve, Table) {
  const std::string d = "20261214";
  const JudgeCase cases[] = {
      {"adjacent ranges do not overlap",
       {R("F", kOverlap, "2026", "1", d + "0900", d + "1000"),
        R("F", kOverlap, "2026", "2", d + "1000", d + "1100")},
       {"1*", "1*"}},
      {"the smaller key wins, wherever it stands in the table",
       {R("F", kOverlap, "2026", "2", d + "0900", d + "1030"),
        R("F", kOverlap, "2026", "1", d + "1000", d + "1100")},
       {"2*", "1*"}},
      {"keys compare as numbers: 2025|10 comes after 2025|9",
       {R("F", kOverlap, "2025", "10", d + "0900", d + "1000"),
        R("F", kOverlap, "2025", "9", d + "0930", d + "1030")},
       {"2*", "1*"}},
      {"keys longer than any machine number",
       {R("F", kOverlap, "2026", "100000000000000000000", d + "0900", d + "1000"),
        R("F", kOverlap, "2026", "099999999999999999999", d + "0930", d + "1030")},
       {"2*", "1*"}},
      {"waiting against approved: the approved one is neither rewritten nor mailed",
       {R("F", kOverlap, "2026", "2", d + "0900", d + "1000", "1"),
        R("F", kOverlap, "2026", "1", d + "0930", d + "1030")},
       {"1", "2*"}},
      {"two approved that overlap: the one fetched later is rejected",
       {R("F", kOverlap, "2026", "1", d + "0900", d + "1000", "1"),
        R("F", kOverlap, "2026", "2", d + "0930", d + "1030", "1")},
       {"1", "2*"}},
      {"approved, overlapping nothing: left alone",
       {R("F", kOverlap, "2026", "1", d + "0900", d + "1000", "1")},
       {"1"}},
      {"waiting overlapping only a rejected approved one is approved",
       {R("F", kOverlap, "2026", "1", d + "0900", d + "1000", "1"),
        R("F", kOverlap, "2026", "2", d + "0930", d + "1030", "1"),
        R("F", kOverlap, "2026", "3", d + "1015", d + "1100")},
       {"1", "2*", "1*"}},
      {"three in a chain: the middle one loses, the third is free again",
       {R("F", kOverlap, "2026", "1", d + "0900", d + "1100"),
        R("F", kOverlap, "2026", "2", d + "1000", d + "1200"),
        R("F", kOverlap, "2026", "3", d + "1100", d + "1300")},
       {"1*", "2*", "1*"}},
      {"three over each other: the first wins",
       {R("F", kOverlap, "2026", "1", d + "0900", d + "1200"),
        R("F", kOverlap, "2026", "2", d + "0930", d + "1000"),
        R("F", kOverlap, "2026", "3", d + "1000", d + "1100")},
       {"1*", "2*", "2*"}},
      {"three, the earliest key inside the others",
       {R("F", kOverlap, "2026", "1", d + "1000", d + "1100"),
        R("F", kOverlap, "2026", "2", d + "1030", d + "1130"),
        R("F", kOverlap, "2026", "3", d + "0900", d + "1200")},
       {"1*", "2*", "2*"}},
      {"a range over several days overlaps the run day's",
       {R("F", kOverlap, "2026", "1", "202612130900", "202612151700"),
        R("F", kOverlap, "2026", "2", d + "1300", d + "1400")},
       {"1*", "2*"}},
      {"other facilities do not compete",
       {R("F", kOverlap, "2026", "1", d + "0900", d + "1000"),
        R("G", kOverlap, "2026", "2", d + "0900", d + "1000")},
       {"1*", "1*"}},
      {"flags 1,1 approve overlapping reservations",
       {R("F", kAll, "2026", "1", d + "0900", d + "1000"),
        R("F", kAll, "2026", "2", d + "0900", d + "1000")},
       {"1*", "1*"}},
      {"other flags decide nothing",
       {R("F", "001", "2026", "1", d + "0900", d + "1000"),
        R("G", "01", "2026", "2", d + "0900", d + "1000"),
        R("H", "", "2026", "3", d + "0900", d + "1000")},
       {"1", "1", "1"}},
      {"flags 1,1 read no times, so times that are not numbers do not matter",
       {R("F", kAll, "2026", "1", d + "9:00", d + "")},
       {"1*"}},
  };
  // The case name is printed on a mismatch, because the compared vectors alone would not tell
  // which row of the table failed.
  for (const JudgeCase& c : cases) EXPECT_EQ(Judge(c.rows), c.expected) << c.name;
}

// The same row is judged three times with different domains, so a call must replace the mailTarget
// left by the one before, although the status is already "1" by then. The domain is trimmed, gets
// an "@" unless it starts with one, and when empty leaves the bare user id.
TEST(JudgeReserve, MailTargetFollowsTheAddressRule) {
  std::vector<ReserveRow> rows = {R("F", kAll, "2026", "1", "202612140900", "202612141000")};
  rsvbatch::Book_subJudgeReserve(rows, " example.jp ");
  EXPECT_EQ(rows[0].mailTarget, "bcc\tu1@example.jp");
  rsvbatch::Book_subJudgeReserve(rows, "@mail.example.jp");
  EXPECT_EQ(rows[0].mailTarget, "bcc\tu1@mail.example.jp");
  rsvbatch::Book_subJudgeReserve(rows, "");
  EXPECT_EQ(rows[0].mailTarget, "bcc\tu1");
}

// Two sets that must fail. In the first the times are bad: an empty end time and a start of " 930"
// with a blank. In the second the times are good and equal, so the rows overlap and their keys
// have to be compared, and those hold empty parts.
TEST(JudgeReserve, ValuesThatAreNotNumbersAreARuntimeError) {
  for (auto rows : {std::vector<ReserveRow>{R("F", kOverlap, "2026", "1", "202612140900", "20261214"),
                                            R("F", kOverlap, "2026", "2", "20261214 930", "202612141000")},
                    std::vector<ReserveRow>{R("F", kOverlap, "2026", "", "202612140900", "202612141000"),
                                            R("F", kOverlap, "", "", "202612140900", "202612141000")}}) {
    try {
      rsvbatch::Book_subJudgeReserve(rows, "example.jp");
      // Reached when nothing was thrown. Without it a judge that accepted these rows would pass
      // unnoticed, as the check in the catch block would not run.
      ADD_FAILURE() << "no error";
    } catch (const rsvbatch::RuntimeFault& f) {
      EXPECT_EQ(f.code(), bat::kErrTypeMismatch);
    }
  }
}

// "0010" against "9" would come out the other way round if compared as text. The thirty-digit pair
// differs in its last digit alone, so a conversion to a 64-bit or floating-point number could not
// order it.
TEST(CompareDecimal, Numbers) {
  EXPECT_EQ(rsvbatch::CompareDecimal("0010", "9"), 1);
  EXPECT_EQ(rsvbatch::CompareDecimal("000", "0"), 0);
  EXPECT_EQ(rsvbatch::CompareDecimal("123456789012345678901234567890", "123456789012345678901234567891"), -1);
  EXPECT_THROW(rsvbatch::CompareDecimal("1a", "1"), rsvbatch::RuntimeFault);
  EXPECT_THROW(rsvbatch::CompareDecimal("", "1"), rsvbatch::RuntimeFault);
}

// When both days are equal the end shows its time alone. The hour loses its leading zero while the
// minutes keep theirs, so "0005" gives 0:05. A later end day has a blank before its weekday and
// the start day has none; that difference is part of the expected text.
TEST(PeriodLine, Forms) {
  struct Case {
    const char *st, *stTime, *ed, *edTime, *line;
  } cases[] = {
      {"20040512", "0900", "20040512", "1730", "期　間　：　2004年5月12日(水) 9:00 ～ 17:30"},
      {"20040512", "1000", "20040514", "1200",
       "期　間　：　2004年5月12日(水) 10:00 ～ 2004年5月14日 (金) 12:00"},
      {"20261214", "0005", "20261214", "0100", "期　間　：　2026年12月14日(月) 0:05 ～ 1:00"},
      {"20261213", "2330", "20261220", "0000",
       "期　間　：　2026年12月13日(日) 23:30 ～ 2026年12月20日 (日) 0:00"},
      // A month past December rolls over into the next year (2005-01-01, a Saturday).
      {"20041301", "0900", "20041301", "1000", "期　間　：　2004年13月1日(土) 9:00 ～ 10:00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rsvbatch::Book_strPeriodLine(c.st, c.stTime, c.ed, c.edTime), c.line) << c.st;
  // "2004/5/1" is eight characters long like a proper day, so a check of the length alone would
  // let it through.
  EXPECT_THROW(rsvbatch::Book_strPeriodLine("2004/5/1", "0900", "20040501", "1000"),
               rsvbatch::RuntimeFault);
  EXPECT_THROW(rsvbatch::Book_strPeriodLine("20040501", "0900", "", "1000"), rsvbatch::RuntimeFault);
}

TEST(Purpose, OnlyTheFiveStoredFormsAreUndone) {
  // The upper-case <BR> becomes a CRLF pair; the next check shows that a lower-case <br> stays as
  // it is.
  EXPECT_EQ(rsvbatch::Book_strCleanPurpose("A&quot;B&quot;<BR>C&lt;D&gt;"), "A\"B\"\r\nC<D>");
  EXPECT_EQ(rsvbatch::Book_strCleanPurpose("it&rsquo;s &amp; <br> &#39;"), "it's &amp; <br> &#39;");
  // Undone in order: an escaped ampersand before "lt;" stays an entity.
  EXPECT_EQ(rsvbatch::Book_strCleanPurpose("&amp;lt;"), "&amp;lt;");
}

// The status is set by hand, so the texts are tested apart from the judging. The purpose appears
// twice in the body, in its own line and in the closing sentence, both times with its line break,
// and the body ends without one.
TEST(ResultMail, GoldenTexts) {
  ReserveRow r = R("F01", kOverlap, "2004", "1", "200405120900", "200405121730");
  r.shisetsuName = "第1会議室";
  r.mokuteki = "定例会&lt;部内&gt;<BR>資料&quot;A&quot;";
  r.status = "1";
  auto m = rsvbatch::Book_MakeResultMail(r);
  EXPECT_EQ(m.subject, "第1会議室　確定されました。");
  EXPECT_EQ(m.body,
            "施設名　：　第1会議室\r\n"
            "期　間　：　2004年5月12日(水) 9:00 ～ 17:30\r\n"
            "目　的　：　定例会<部内>\r\n資料\"A\"\r\n"
            "\r\n"
            "上記施設の予約 定例会<部内>\r\n資料\"A\" は確定されました。");
  r.status = "2";
  m = rsvbatch::Book_MakeResultMail(r);
  EXPECT_EQ(m.subject, "第1会議室　却下されました。");
  EXPECT_NE(m.body.find("\"A\" は却下されました。"), std::string::npos);
  // "0" is a row that was left undecided; it still has a wording of its own in subject and body.
  r.status = "0";
  m = rsvbatch::Book_MakeResultMail(r);
  EXPECT_EQ(m.subject, "第1会議室　未処理のままです。");
  EXPECT_NE(m.body.find(" は未処理のままです。"), std::string::npos);
}

// The blank after さん at the end of the 予約者 line belongs to the expected text, so an editor that
// trims inside the literal would break the test.
TEST(RemindMail, GoldenText) {
  rsvbatch::RemindRow r;
  r.nameKj = "山田 太郎";
  r.shisetsuName = "公用車1号";
  r.stYmd = "20261215";
  r.edYmd = "20261216";
  r.stTime = "0830";
  r.edTime = "1700";
  r.mokuteki = "出張&rsquo;s";
  auto m = rsvbatch::Book_MakeRemindMail(r);
  EXPECT_EQ(m.subject, "予約された 公用車1号 承認早めにお願いします。");
  EXPECT_EQ(m.body,
            "施設名　：　公用車1号\r\n"
            "期　間　：　2026年12月15日(火) 8:30 ～ 2026年12月16日 (水) 17:00\r\n"
            "目　的　：　出張's\r\n"
            "予約者　：　山田 太郎さん \r\n"
            "\r\n"
            "上記施設に対して承認がされていません。処理を早めにお願いします。");
}

// A start before the run day becomes "0000" and an end after it "9999"; otherwise the row's own
// time stays. The second case runs from the 13th at 1800 to the 14th at 1200 and gives 0000 to
// 1200, so the 1800 must not show.
TEST(PresenceBoard, TimesWithinTheDay) {
  struct Case {
    const char *st, *ed, *stHm, *edHm;
  } cases[] = {
      {"20261214", "20261214", "0900", "1700"},
      {"20261213", "20261214", "0000", "1200"},
      {"20261213", "20261215", "0000", "9999"},
      {"20261214", "20261215", "1300", "9999"},
  };
  // Paired with cases by index, and the loop below counts cases alone. A new case needs its pair
  // of times here at the same position.
  const std::string times[][2] = {{"0900", "1700"}, {"1800", "1200"}, {"0800", "1000"}, {"1300", "0900"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string stHm, edHm;
    rsvbatch::Pres_subGetTimeRange(cases[i].st, cases[i].ed, times[i][0], times[i][1], "20261214",
                                   stHm, edHm);
    EXPECT_EQ(stHm, cases[i].stHm) << i;
    EXPECT_EQ(edHm, cases[i].edHm) << i;
  }
}

// The ampersand stays as it is while quotes, angle brackets and the apostrophe are replaced. The
// second check makes sure multibyte text passes through unchanged.
TEST(PresenceBoard, PlaceEscaping) {
  EXPECT_EQ(rsvbatch::Pres_strEscapePlace("A<B> \"C\" D'E & F"),
            "A&lt;B&gt; &quot;C&quot; D&rsquo;E & F");
  EXPECT_EQ(rsvbatch::Pres_strEscapePlace("本庁舎３階"), "本庁舎３階");
}

}  // namespace
