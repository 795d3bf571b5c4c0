// The dialogs' input character checks, with characters of every class.
#include <gtest/gtest.h>

#include "documents/orgchart/checks.h"

namespace {

using namespace orgchart;

TEST(InputChecks, Table) {
  struct Case {
    std::string text;
    bool taboo, half, kana, firstKana, mail;
  } cases[] = {
      // text                         taboo  half   kana   first  mail
      {"", true, true, true, false, true},
      {"abcXYZ019", true, true, false, true, true},
      {"ＡＢＣ１", true, false, false, true, false},          // full-width letters, digits
      {"a_b", true, false, false, true, true},                // underscore
      {"a-b.c", true, false, false, true, true},
      {"ヤマダ　タロウ", true, false, true, true, false},      // full-width, ideographic space
      {"ﾔﾏﾀﾞ ﾀﾛｳ", true, false, true, true, false},           // half-width with voiced mark
      {"ヴァン", true, false, true, true, false},              // ヴ passes
      {"やまだ", true, false, false, true, false},             // hiragana
      {"ヰヱ", true, false, false, true, false},
      {"ヤ・マ", true, false, false, true, false},             // middle dot
      {"山田", true, false, false, true, false},               // JIS X 0208 kanji
      {"髙﨑", true, false, false, true, false},               // IBM / NEC extensions
      {"ッタ", true, false, true, false, false},               // small kana first
      {"ｯﾀ", true, false, true, false, false},
      {"ータ", true, false, true, false, false},
      {"ｰﾀ", true, false, true, false, false},
      {"ﾞﾀ", true, false, true, false, false},
      {" タ", true, false, true, false, false},
      {"　タ", true, false, true, false, false},
      {"タッ", true, false, true, true, false},                // small kana later: fine
      {"a<b", false, false, false, true, false},
      {"a>b", false, false, false, true, false},
      {"it's", false, false, false, true, true},
      {"say \"x\"", false, false, false, true, false},
      {"a&b", true, false, false, true, true},
      {"a.b+c'd@x@y", false, false, false, true, true},
      {"a b@x", true, false, false, true, false},             // space
      {"a\\b", true, false, false, true, false},              // backslash
      {"😀", true, false, false, true, false},                // no CP932 form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckTabooStr(c.text), c.taboo) << c.text;
    EXPECT_EQ(CheckHalfStr(c.text), c.half) << c.text;
    EXPECT_EQ(CheckKanaStr(c.text), c.kana) << c.text;
    EXPECT_EQ(CheckFirstKanaStr(c.text), c.firstKana) << c.text;
    EXPECT_EQ(CheckFullSizeChar(c.text), c.mail) << c.text;
  }
  EXPECT_EQ(CharLength("山田 太郎"), 5);
}

}  // namespace
