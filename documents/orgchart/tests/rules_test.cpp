// The chart's text and date rules as tables.
#include <gtest/gtest.h>

#include "documents/orgchart/chartclient.h"
#include "documents/orgchart/rules.h"
#include "documents/orgchart/settle.h"

namespace {

using namespace orgchart;

TEST(ChartRules, Dates) {
  EXPECT_EQ(ShowDate("20010401"), "2001/04/01");
  EXPECT_EQ(ShowDate(""), "");
  EXPECT_EQ(ShowEndDate("99999999"), "");
  EXPECT_EQ(ShowEndDate("20301231"), "2030/12/31");
  EXPECT_EQ(ShowDate("2001"), "2001//");  // a short value is cut, never read past its end
}

TEST(ChartRules, Validity) {
  struct Case {
    std::string start, end;
    bool valid;
  } cases[] = {
      {"2001/04/01", "", true},
      {"", "", true},
      {"2026/06/15", "", true},            // starts today
      {"2026/06/16", "", false},           // starts tomorrow
      {"", "2026/06/15", true},            // ends today
      {"", "2026/06/14", false},           // ended yesterday
      {"2026/06/15", "2026/06/15", true},  // today only
      {"2020/01/01", "2030/01/01", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidOn(c.start, c.end, "2026/06/15"), c.valid) << c.start << "～" << c.end;
  }
  EXPECT_EQ(MemberIcon("1", true), 4);
  EXPECT_EQ(MemberIcon("1", false), 7);
  EXPECT_EQ(MemberIcon("0", true), 3);
  EXPECT_EQ(MemberIcon("", false), 6);
}

TEST(ChartRules, KanaDigitsAndColours) {
  EXPECT_EQ(KanaDigit("A"), "0");
  EXPECT_EQ(KanaDigit("SA"), "2");
  EXPECT_EQ(KanaDigit("WA"), "9");
  EXPECT_EQ(KanaDigit("ALLUSER"), "");
  EXPECT_EQ(ColourValue("FFFFFF"), 0x00FFFFFFu);
  EXPECT_EQ(ColourValue("0000FF"), 0x00FF0000u);
  EXPECT_EQ(ColourValue("FF0000"), 0x000000FFu);
  EXPECT_EQ(ColourValue(""), std::nullopt);  // no colour named: not black
  EXPECT_EQ(ColourValue("ERROR:DBOPEN"), std::nullopt);
  EXPECT_EQ(ColourValue("GG0000"), std::nullopt);
}

TEST(ChartRules, PostTable) {
  struct Case {
    std::string reply;
    std::vector<std::string> rows;  // "code=name"
  } cases[] = {
      {"01,A,02,B", {"01=A", "02=B"}},
      {"01,A,02", {"01=A"}},
      {"01,,02,B", {"02=B"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : ParsePosts(c.reply)) got.push_back(r.code + "=" + r.name);
    EXPECT_EQ(got, c.rows) << c.reply;
  }
}

TEST(ChartRules, CountsAreNeverWrapped) {
  EXPECT_EQ(ParseCount(""), 0);
  EXPECT_EQ(ParseCount("450"), 450);
  EXPECT_EQ(ParseCount("40000"), 40000);  // beyond a 16-bit count
  EXPECT_EQ(ParseCount("-3"), -3);
  EXPECT_EQ(ParseCount("12a"), std::nullopt);
  EXPECT_EQ(ParseCount("99999999999999999999"), std::nullopt);
}

// A lost user save is done by its read-back only when every value it sent is read back equal,
// the mail values too; a password it set, or a new user (another administrator's may read the
// same), is never shown by a read.
TEST(ChartRules, AUserSaveIsShownDoneOnlyByEverythingItChanged) {
  const UserProperty stored{"u1", "山田 太郎", "ヤマダ タロウ", kMaskedPassword, "t@x.jp", "1",
                            "123", "係長", "やまだ", "2", "2", "Taro"};
  UserValues sent;
  sent.userId = "u1";
  sent.nameKj = "山田 太郎";
  sent.nameKn = "ヤマダ タロウ";
  sent.password = kMaskedPassword;
  sent.mail = "t@x.jp";
  sent.mailFl = "1";
  sent.extTel = "123";
  sent.postName = "係長";
  sent.dspName = "やまだ";
  sent.mailUse = "2";
  sent.mailName = "Taro";
  EXPECT_TRUE(UserHolds(&stored, sent));
  EXPECT_FALSE(UserHolds(nullptr, sent));
  EXPECT_EQ(UserChangeUnproven(sent, false), "");
  std::string UserValues::*fields[] = {&UserValues::nameKj, &UserValues::nameKn,
                                       &UserValues::mail,   &UserValues::mailFl,
                                       &UserValues::extTel, &UserValues::postName,
                                       &UserValues::dspName, &UserValues::mailUse,
                                       &UserValues::mailName};
  for (auto field : fields) {
    UserValues other = sent;
    other.*field += "x";
    EXPECT_FALSE(UserHolds(&stored, other)) << other.*field;
  }
  UserValues password = sent;
  password.password = "newpw9";
  EXPECT_TRUE(UserHolds(&stored, password));
  EXPECT_NE(UserChangeUnproven(password, false), "");
  EXPECT_NE(UserChangeUnproven(sent, true), "");
}

}  // namespace
