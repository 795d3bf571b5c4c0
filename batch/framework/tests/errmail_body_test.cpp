/*
 * Checks how the error mail's body is built from the daily log. Each test prepares a log file, or
 * leaves it out, then calls Bat_funMakeErrMailBody and compares the whole text. The fixture fixes
 * the run date at 2026-12-14, which decides which lines count as today's.
 */
#include "batch/framework/tests/fixture.h"

namespace battest {
namespace {

using namespace bat;

class ErrMailBodyTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    ASSERT_EQ(Configure(Keys()), 0);
  }
  void WriteLog(const std::string& content) {
    ASSERT_TRUE(WriteTextFile(path("fw_20261214.log"), content));
  }
  static std::string Header() {
    return "警告　エラー発生　　　以下はエラーメッセージ\r\n" + std::string(71, '-') + "\r\n";
  }
};

TEST_F(ErrMailBodyTest, OnlyTodaysCodeNineLinesInPiecesOfEightyCharacters) {
  const std::string head = "p,2026/12/14 01:00:00,9,";  // 24 characters
  std::string exactly80 = head + std::string(56, 'a');
  std::string of81 = head + std::string(57, 'b');
  std::string of200 = head + std::string(176, 'c');
  // 24 + 50 + 10 gives 84 characters but more bytes, so a cut counted in bytes would fall
  // elsewhere. Counted in characters, six kana fit before the cut and four follow.
  std::string japanese = head + std::string(50, 'd') + std::string("あいうえおかきくけこ");  // 84
  WriteLog("p,2026/12/14 01:00:00,0,正常終了\r\n"
           "p,2026/12/13 23:59:59,9,yesterday\r\n"
           "p,2026/12/14 01:00:00,5,warning\r\n"
           "p,2026/12/14 01:00:00,-1,minus\r\n"
           "p,2026/12/14\r\n"
           "p,not a date,9,bad\r\n"
           "p,2026/12/14 02:00:00, 9,spaced code\r\n" +
           exactly80 + "\r\n" + of81 + "\n" + of200 + "\r\n" + japanese + "\r\n");
  std::string body;
  ASSERT_EQ(Bat_funMakeErrMailBody(body), 0);
  // The code " 9" qualifies despite its space. The 81-character line leaves a piece of one, and
  // the 200-character line splits into 80, 80 and 40.
  std::string expected = Header() + "p,2026/12/14 02:00:00, 9,spaced code\r\n" + exactly80 + "\r\n" +
                         of81.substr(0, 80) + "\r\nb\r\n" + of200.substr(0, 80) + "\r\n" +
                         of200.substr(80, 80) + "\r\n" + of200.substr(160) + "\r\n" +
                         head + std::string(50, 'd') + "あいうえおか\r\nきくけこ\r\n";
  EXPECT_EQ(body, expected);
}

TEST_F(ErrMailBodyTest, NothingQualifiesGivesAnEmptyBody) {
  WriteLog("p,2026/12/14 01:00:00,0,正常終了\r\nq,2026/12/14 01:00:01,0,正常終了\r\n");
  // The old content shows that the body is cleared, header included, and not just left alone.
  std::string body = "x";
  ASSERT_EQ(Bat_funMakeErrMailBody(body), 0);
  EXPECT_EQ(body, "");
}

TEST_F(ErrMailBodyTest, MissingLogIsLoggedAndFails) {
  std::string body;
  EXPECT_EQ(Bat_funMakeErrMailBody(body), -1);
  // Logging the failure creates today's log with that line.
  auto lines = ReadLogFile(path("fw_20261214.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "エラー番号 53 ファイルが見つかりません。(" + path("fw_20261214.log") + ")");
}

}  // namespace
}  // namespace battest
