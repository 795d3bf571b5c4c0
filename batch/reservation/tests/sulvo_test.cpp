// The presence programs as real processes, on SQLite and PostgreSQL: sulvo01 empties the board,
// sulvo02 fills it from the run day's schedules, sulvo03 mails the day's error lines.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "batch/framework/testing/family_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::Exec;
using testsupport::Rows;

constexpr const char* kNow = "2026-12-14 07:00:00";
constexpr const char* kToday = "20261214";
using Opt = std::optional<std::string>;

class SulvoTest : public battest::FamilyTest {
 protected:
  SulvoTest() : FamilyTest("sulvo") {}
  void SetUp() override {
    FamilyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Sixteen of the seventeen keys in their order; the four file keys are not used.
    battest::KeyTable keys;
    for (const auto& kv : keys_) {
      if (kv.first == "SENDMAIL_SERVICE") {
        keys.push_back({"INPUT_FILE_PATH", fam_->dir()});
        keys.push_back({"INPUT_FILE_NAME01", "unused_in.txt"});
        keys.push_back({"OUTPUT_FILE_PATH", fam_->dir()});
        keys.push_back({"OUTPUT_FILE_NAME01", "unused_out.txt"});
      }
      keys.push_back(kv);
    }
    keys_ = keys;
    fam_->WriteConfig(keys_);
    for (const auto& [kind, state] : {std::pair{"K01", "S1"}, std::pair{"K02", "S2"}})
      Exec(conn_, "INSERT INTO ZAI_TAIYOU_TBL (TEKIYOU_CD, ZAI_STATE_CD) VALUES (?, ?)",
           {kind, state});
  }

  // st and ed as "YYYYMMDDHHMM".
  void Schedule(const std::string& recNo, const std::string& owner, const std::string& st,
                const std::string& ed, const std::string& place, const std::string& kind = "K01",
                const Opt& koukai = "1", const Opt& data = "1", const Opt& deleted = "0") {
    auto p = [](const Opt& v) { return v ? odbc::Param(*v) : odbc::Param::Null(); };
    Exec(conn_,
         "INSERT INTO SCHEDULE_INFO (REC_NO, SYOKUIN_CD, ST_YMD, ST_TIME, ED_YMD, ED_TIME, BASYO, "
         "KOUKAI_KUBUN, DATA_KUBUN, TEKIYOU_CD, sakujyo_flg) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {recNo, owner, st.substr(0, 8), st.substr(8), ed.substr(0, 8), ed.substr(8), place,
          p(koukai), p(data), kind, p(deleted)});
  }
  // The board, "rec|ymd|kbn|user|state|st|ed|place|updkbn|updymd|updhms|updusr" by REC_NO.
  std::vector<std::string> Board() {
    std::vector<std::string> out;
    for (const auto& r : Rows(conn_,
                              "SELECT REC_NO, YMD, DATA_KBN, USER_ID, ZAI_STATE_CD, ST_HM, ED_HM, "
                              "BASYO, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR FROM ZAISEKI_INFO "
                              "ORDER BY REC_NO")) {
      std::string s;
      for (const auto& v : r) s += (s.empty() ? "" : "|") + v;
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> Messages(const std::string& code) {
    return FamilyTest::Messages(code, kToday);
  }
  // Runs a program at a fixed time: the exit status must be 0 exactly when the run leaves its
  // own flag line of the day with 0 (else 1); the mailer sulvo03 must end with mailerExit.
  void Run(const std::string& program, const std::string& at = kNow, int mailerExit = 0) {
    auto r = fam_->Run(program, at);
    int expected = mailerExit;
    if (program != "sulvo03")
      expected = FlagText() == program + "," + battest::SlashDateOf(at) + ",0" ? 0 : 1;
    EXPECT_EQ(r.exitCode, expected) << program << ": " << r.output;
  }
};

// The day's board: the four time cases, the filters, the place escaped; yesterday's board gone.
TEST_P(SulvoTest, BoardOfTheDay) {
  Exec(conn_, "INSERT INTO ZAISEKI_INFO (REC_NO, YMD, USER_ID) VALUES ('OLD1', '20261213', 'x'), "
              "('OLD2', '20261101', 'y')");
  Schedule("01", "suzuki", "202612140900", "202612141700", "本庁舎3階");
  Schedule("02", "sato", "202612130900", "202612141200", "A<B> \"C\" D'E & F", "K02");
  Schedule("03", "tanaka", "202612130800", "202612151800", "");
  Schedule("04", "ito", "202612141300", "202612150900", "出張");
  Schedule("05", "ito", "202612140900", "202612141000", "非公開", "K01", "0");
  Schedule("06", "ito", "202612140900", "202612141000", "別区分", "K01", "1", "2");
  Schedule("07", "ito", "202612140900", "202612141000", "削除", "K01", "1", "1", "1");
  Schedule("08", "ito", "202612140900", "202612141000", "削除印なし", "K01", "1", "1", std::nullopt);
  Schedule("09", "ito", "202612140900", "202612141000", "区分なし", "K99");
  Schedule("10", "ito", "202612130900", "202612131000", "昨日");
  Schedule("11", "ito", "202612150900", "202612151000", "明日");
  Schedule("12", "ito", "202612140900", "202612141000", std::string("公開なし"), "K01",
           std::nullopt);

  Run("sulvo01");
  EXPECT_TRUE(Board().empty());
  EXPECT_EQ(FlagText(), "sulvo01,2026/12/14,0");
  Run("sulvo02", "2026-12-14 07:05:30");

  const std::string tail = "|3|20261214|070530|morvel";
  EXPECT_THAT(Board(), ElementsAre("01|20261214|1|suzuki|S1|0900|1700|本庁舎3階" + tail,
                                   "02|20261214|1|sato|S2|0000|1200|A&lt;B&gt; &quot;C&quot; "
                                   "D&rsquo;E & F" + tail,
                                   "03|20261214|1|tanaka|S1|0000|9999|" + tail,
                                   "04|20261214|1|ito|S1|1300|9999|出張" + tail,
                                   "08|20261214|1|ito|S1|0900|1000|削除印なし" + tail));
  EXPECT_EQ(FlagText(), "sulvo02,2026/12/14,0");
  EXPECT_THAT(Messages("0"), ElementsAre("sulvo01:正常終了", "sulvo02:正常終了"));
  EXPECT_THAT(Messages("9"), IsEmpty());

  // Run again on the same day: emptied, then the same board.
  Run("sulvo01", "2026-12-14 08:00:00");
  EXPECT_TRUE(Board().empty());
  Run("sulvo02", "2026-12-14 07:05:30");
  EXPECT_EQ(Board().size(), 5u);
}

TEST_P(SulvoTest, NoEntryToday) {
  Schedule("10", "ito", "202612130900", "202612131000", "昨日");
  Run("sulvo01");
  Run("sulvo02");
  EXPECT_TRUE(Board().empty());
  EXPECT_EQ(FlagText(), "sulvo02,2026/12/14,0");
  EXPECT_THAT(Messages("9"), IsEmpty());
}

// Without sulvo01's line of today sulvo02 leaves the board alone.
TEST_P(SulvoTest, PredecessorNotDoneToday) {
  Exec(conn_, "INSERT INTO ZAISEKI_INFO (REC_NO, YMD, USER_ID) VALUES ('OLD1', '20261213', 'x')");
  Schedule("01", "suzuki", "202612140900", "202612141700", "本庁舎");
  fam_->WriteFlag("sulvo01,2026/12/13,0");
  Run("sulvo02");
  EXPECT_EQ(Board().size(), 1u);
  EXPECT_THAT(Messages("9"),
              ElementsAre("sulvo02:" + battest::PrevOtherDay("sulvo01", "2026/12/14", "2026/12/13"),
                          "sulvo02:エラーが発生しました。処理を終了します。"));
  EXPECT_EQ(FlagText(), "sulvo02,2026/12/14,-1");
}

// The insert of the third of five rows fails: the board is filled in one transaction with its
// clearing, so it stays as it was (here: a row put there after sulvo01) and the run fails.
TEST_P(SulvoTest, InsertFailingInTheMiddle) {
  for (const char* n : {"1", "2", "3", "4", "5"})
    Schedule(std::string("0") + n, std::string("user") + n, "202612140900", "202612141000", "場所");
  RefuseRows("refuse_3", "INSERT", "ZAISEKI_INFO", "NEW.REC_NO = '03'");
  Run("sulvo01");
  Exec(conn_, "INSERT INTO ZAISEKI_INFO (REC_NO, YMD, USER_ID) VALUES ('KEPT', '20261214', 'x')");
  Run("sulvo02");
  const auto board = Board();
  ASSERT_EQ(board.size(), 1u);
  EXPECT_EQ(board[0].substr(0, 5), "KEPT|");
  const auto errors = Messages("9");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find(" SQL:INSERT INTO ZAISEKI_INFO"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "sulvo02:データ作成に失敗しました。");
  EXPECT_EQ(FlagText(), "sulvo02,2026/12/14,-1");
}

// A fill that fails logs which side failed: the schedules could not be read (without the
// database's text), or the board could not be written (with it); the board stays as it was.
TEST_P(SulvoTest, FailedFillLogsTheSideThatFailed) {
  using ::testing::Matcher;
  using ::testing::StartsWith;
  Schedule("01", "suzuki", "202612140900", "202612141700", "本庁舎");
  Exec(conn_, "INSERT INTO ZAISEKI_INFO (REC_NO, YMD, USER_ID) VALUES ('KEPT', '20261214', 'x')");
  const std::string end = "sulvo02:エラーが発生しました。処理を終了します。";
  struct Case {
    const char* name;
    std::function<void()> breakIt, mendIt;
    std::vector<Matcher<std::string>> lines;
  } cases[] = {
      {"the board refuses the row",
       [&] { RefuseRows("refuse_all", "INSERT", "ZAISEKI_INFO", "1 = 1"); },
       [&] { AllowRows("refuse_all", "ZAISEKI_INFO"); },
       {StartsWith("sulvo02:エラー番号 "), "sulvo02:データ作成に失敗しました。", end}},
      {"the schedules' kinds are missing", [&] { Exec(conn_, "DROP TABLE ZAI_TAIYOU_TBL"); },
       [] {},
       {"sulvo02:ＤＢからデータの取得に失敗しました。", "sulvo02:データ編集に失敗しました。",
        end}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(fam_->logPath(kToday));
    fam_->WriteFlag("sulvo01,2026/12/14,0");
    c.breakIt();
    Run("sulvo02");
    c.mendIt();
    EXPECT_THAT(Messages("9"), ElementsAreArray(c.lines));
    EXPECT_THAT(Board(), ElementsAre(::testing::StartsWith("KEPT|")));
    EXPECT_EQ(FlagText(), "sulvo02,2026/12/14,-1");
  }
}

// On PostgreSQL a fill that gives up waiting for a lock on the schedules (here the session's own
// limit, given through the client's options) says in words that a lock was the cause, and does
// not read the schedules again to tell which side failed: that read would wait as long again
// behind the same lock. The board stays as it was.
TEST_P(SulvoTest, FillBehindALockSaysSoAndWaitsOnce) {
  if (db_.kind != testsupport::DbKind::Postgres) GTEST_SKIP() << "a table lock of PostgreSQL";
  Schedule("01", "suzuki", "202612140900", "202612141700", "本庁舎");
  Exec(conn_, "INSERT INTO ZAISEKI_INFO (REC_NO, YMD, USER_ID) VALUES ('KEPT', '20261214', 'x')");
  fam_->WriteFlag("sulvo01,2026/12/14,0");
  odbc::Connection holder = db_.Connect();
  odbc::Error err;
  ASSERT_TRUE(holder.BeginTrans(err)) << err.message;
  Exec(holder, "LOCK TABLE SCHEDULE_INFO IN ACCESS EXCLUSIVE MODE");
  const auto r = fam_->Run("sulvo02", kNow, "", {"PGOPTIONS=-c lock_timeout=300ms"});
  ASSERT_TRUE(holder.RollbackTrans(err)) << err.message;
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_THAT(Messages("9"),
              ElementsAre(::testing::StartsWith("sulvo02:表のロックが待ち時間の上限までに取れません"
                                                "でした。他の接続がこの表への書き込みを終えて"
                                                "いません。"),
                          "sulvo02:データ作成に失敗しました。",
                          "sulvo02:エラーが発生しました。処理を終了します。"));
  EXPECT_THAT(Board(), ElementsAre(::testing::StartsWith("KEPT|")));
  EXPECT_EQ(FlagText(), "sulvo02,2026/12/14,-1");
}

// sulvo02 run twice on one day (or over a board that was not emptied) gives the same board,
// not every row twice; while another run of the family holds the run lock, sulvo02 leaves the
// board and the flag alone and exits with 75.
TEST_P(SulvoTest, SecondRunRebuildsAndABusyFamilyWaitsItsTurn) {
  Schedule("01", "suzuki", "202612140900", "202612141700", "本庁舎");
  Schedule("02", "sato", "202612130900", "202612141200", "会議室");
  Run("sulvo01");
  Run("sulvo02", "2026-12-14 07:05:30");
  const auto board = Board();
  ASSERT_EQ(board.size(), 2u);
  Run("sulvo02", "2026-12-14 07:05:30");
  EXPECT_EQ(Board(), board);

  const std::string lockPath = fam_->flagPath() + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Exec(conn_, "DELETE FROM ZAISEKI_INFO");
  RunExpecting(75, "sulvo02", "2026-12-14 07:30:00");
  ::close(fd);
  EXPECT_TRUE(Board().empty());
  EXPECT_EQ(FlagText(), "sulvo02,2026/12/14,0");
  EXPECT_THAT(Messages("9"),
              ElementsAre("sulvo02:同じ処理系列のバッチが実行中のため処理を中止します。(" +
                              lockPath + ")",
                          "sulvo02:エラーが発生しました。処理を終了します。"));
}

// sulvo01 cannot empty the board: its flag is -1 and sulvo02 then leaves the board alone.
TEST_P(SulvoTest, ClearingFails) {
  Exec(conn_, "INSERT INTO ZAISEKI_INFO (REC_NO, YMD, USER_ID) VALUES ('OLD1', '20261213', 'x')");
  RefuseRows("keep", "DELETE", "ZAISEKI_INFO", "1 = 1");
  Schedule("01", "suzuki", "202612140900", "202612141700", "本庁舎");
  Run("sulvo01");
  EXPECT_EQ(FlagText(), "sulvo01,2026/12/14,-1");
  Run("sulvo02");
  EXPECT_THAT(Board(), ElementsAre(::testing::StartsWith("OLD1|")));
  const auto errors = Messages("9");
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[1], "sulvo01:ＤＢの更新に失敗しました。");
  EXPECT_EQ(errors[3], "sulvo02:前処理がエラー終了しています。");
}

// sulvo03 mails the family's error lines with its subject and the plain sender; nothing when
// there are none, and with SENDMAIL_SERVICE 0 it does nothing at all.
TEST_P(SulvoTest, ErrorLogMail) {
  battest::AddAdmin(conn_, "admin1", "20260101", "99999999");
  battest::AddAdmin(conn_, "admin2", "20260101", "99999999");
  Run("sulvo01");
  Run("sulvo03");
  EXPECT_TRUE(smtp_.Mails().empty());

  fam_->WriteFlag("sulvo01,2026/12/13,0");
  Run("sulvo02");
  Run("sulvo03", "2026-12-14 07:10:00");
  const auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "在席バッチエラーログ送付");
  EXPECT_EQ(mails[0].from, "batch@example.jp");
  EXPECT_THAT(mails[0].envelopeTo, ElementsAre("admin1@example.jp", "admin2@example.jp"));
  EXPECT_EQ(mails[0].body,
            "警告　エラー発生　　　以下はエラーメッセージ\r\n" + std::string(71, '-') + "\r\n" +
                // A line of more than 80 characters goes in pieces of 80.
                "sulvo02,2026/12/14 07:00:00,9,前処理(sulvo01)の終了記録が処理日(2026/12/14)の"
                "ものではありません(2026/1\r\n"
                "2/13)。日付をまたいだか、前処理が処理日に実行されていません。\r\n"
                "sulvo02,2026/12/14 07:00:00,9,エラーが発生しました。処理を終了します。\r\n");
  EXPECT_EQ(FlagText(), "sulvo02,2026/12/14,-1");

  battest::SetKey(keys_, "SENDMAIL_SERVICE", "0");
  fam_->WriteConfig(keys_);
  const size_t lines = fam_->Log(kToday).size();
  Run("sulvo03", "2026-12-14 07:20:00");
  EXPECT_EQ(smtp_.Mails().size(), 1u);
  EXPECT_EQ(fam_->Log(kToday).size(), lines);
}

INSTANTIATE_TEST_SUITE_P(Db, SulvoTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
