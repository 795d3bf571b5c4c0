// The facility-reservation programs as real processes, on SQLite and PostgreSQL, with an SMTP
// server and a fixed clock: bramo00's decisions and result mails, bramo01's reminders, bramo02's
// error-log mail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "batch/framework/testing/family_test.h"
#include "tests/support/process.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::Exec;
using testsupport::Rows;

constexpr const char* kNow = "2026-12-14 10:00:00";  // a Monday
constexpr const char* kToday = "20261214";
const char* const kErrorEnd = "エラーが発生しました。処理を終了します。";

// A value or SQL NULL.
using Opt = std::optional<std::string>;
odbc::Param P(const Opt& v) { return v ? odbc::Param(*v) : odbc::Param::Null(); }

// An SMTP server that hangs: it takes connections on a port of its own and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  bool listening() const { return port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until a client has connected (false only when none comes within a minute).
  bool Accepted() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

class BramoTest : public battest::FamilyTest {
 protected:
  BramoTest() : FamilyTest("bramo") {}
  void SetUp() override {
    FamilyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    battest::SetKey(keys_, "MAIL_APPROVE_TITLE", "施設予約");
    battest::SetKey(keys_, "MAIL_DISAPPROVE_TITLE", "施設承認");
    battest::SetKey(keys_, "SYORI_DAY", "3");
    battest::SetKey(keys_, "MailSend_App", "1");
    battest::SetKey(keys_, "MailSend_Rsv", "1");
    fam_->WriteConfig(keys_);
  }

  void User(const std::string& id, const std::string& name, const Opt& mailUse = "1") {
    Exec(conn_, "INSERT INTO T_USER (USER_ID, NAME_KJ, MAIL_USE_FLG) VALUES (?, ?, ?)",
         {id, name, P(mailUse)});
  }
  void Facility(const std::string& cd, const std::string& name, const std::string& approveFlg,
                const Opt& conf) {
    Exec(conn_,
         "INSERT INTO SHISETSU_MST (SHISETSU_CD, SHISETSU_NAME, APPROVE_FLG, APPROVE_CONF) "
         "VALUES (?, ?, ?, ?)",
         {cd, name, approveFlg, P(conf)});
  }
  // st and ed as "YYYYMMDDHHMM".
  void Reserve(const std::string& recNo, const std::string& user, const std::string& cd,
               const std::string& st, const std::string& ed, const Opt& status = "0",
               const Opt& delFlg = "0", const Opt& updKbn = "3",
               const std::string& mokuteki = "打合せ", const std::string& nendo = "2026") {
    Exec(conn_,
         "INSERT INTO RESERVE_INFO (NENDO, REC_NO, USER_ID, SHISETSU_CD, ST_YMD, ST_TIME, ED_YMD, "
         "ED_TIME, STATUS, MOKUTEKI, DEL_FLG, UPD_KBN) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {nendo, recNo, user, cd, st.substr(0, 8), st.substr(8), ed.substr(0, 8), ed.substr(8),
          P(status), mokuteki, P(delFlg), P(updKbn)});
  }
  // STATUS of a reservation, "NULL" for a NULL.
  std::string Status(const std::string& recNo, const std::string& nendo = "2026") {
    auto r = Rows(conn_,
                  "SELECT COALESCE(STATUS, 'NULL') FROM RESERVE_INFO WHERE NENDO = ? AND REC_NO = ?",
                  {nendo, recNo});
    return r.empty() ? "(none)" : r[0][0];
  }
  // "recipient|subject" of every mail received, in order.
  std::vector<std::string> MailList() {
    std::vector<std::string> out;
    for (const auto& m : smtp_.Mails()) {
      std::string to;
      for (const auto& a : m.envelopeTo) to += (to.empty() ? "" : ",") + a;
      out.push_back(to + "|" + m.subject);
    }
    return out;
  }
  std::vector<std::string> Messages(const std::string& code, const std::string& ymd = kToday) {
    return FamilyTest::Messages(code, ymd);
  }
  // Runs a program at a fixed time. bramo00 and bramo01 (which check no flag) start without a
  // flag file; the exit status must match the flag line the run leaves: 0 for its own line with
  // 0 (3 with unsent set: mails it had to send were not sent), 2 with -2, 1 otherwise. The
  // mailer bramo02 must end with mailerExit.
  void Run(const std::string& program, const std::string& at = kNow, int mailerExit = 0,
           bool unsent = false) {
    if (program != "bramo02") std::filesystem::remove(fam_->flagPath());
    auto r = fam_->Run(program, at);
    int expected = mailerExit;
    if (program != "bramo02") {
      const std::string own = program + "," + battest::SlashDateOf(at) + ",";
      const std::string flag = FlagText();
      expected = flag == own + "0" ? (unsent ? 3 : 0) : flag == own + "-2" ? 2 : 1;
    }
    EXPECT_EQ(r.exitCode, expected) << program << ": " << r.output;
  }
};

// ---- bramo00 -------------------------------------------------------------------------------

struct Scenario {
  const char* what;
  const char* recNo;
  const char* user;
  const char* facility;
  const char* st;
  const char* ed;
  Opt status;
  Opt delFlg;
  Opt updKbn;
  const char* expected;  // status after the run
  const char* mail;      // "" none, else the subject's suffix
};

// Every facility is one situation: its flags decide, its reservations compete only with each
// other. Mails are recognised by recipient and subject.
TEST_P(BramoTest, DecisionScenarios) {
  const std::string d = kToday;
  Facility("ADJ", "隣接", "1", "002");
  Facility("OVL", "重複", "1", "002");
  Facility("APR", "承認済", "1", "002");
  Facility("TWO", "承認済二件", "1", "002");
  Facility("CHN", "三件", "1", "002");
  Facility("ALL", "全承認", "1", "011");
  Facility("OFF", "対象外", "1", "020");
  Facility("NOA", "承認不要", "0", "002");
  Facility("OTH", "その他", "1", "012");
  Facility("NUL", "設定なし", "1", std::nullopt);
  Facility("SPN", "期間", "1", "002");
  Facility("SPE", "期間末", "1", "002");
  Facility("FLT", "条件", "1", "011");
  const char* const kOk = "　確定されました。";
  const char* const kNg = "　却下されました。";
  const std::vector<Scenario> scenarios = {
      {"adjacent: 09-10", "0001", "u01", "ADJ", "202612140900", "202612141000", "0", "0", "3", "1", kOk},
      {"adjacent: 10-11", "0002", "u02", "ADJ", "202612141000", "202612141100", "0", "0", "3", "1", kOk},
      {"overlap, larger key", "0004", "u04", "OVL", "202612140900", "202612141030", "0", "0", "3", "2", kNg},
      {"overlap, smaller key", "0003", "u03", "OVL", "202612141000", "202612141100", "0", "0", "3", "1", kOk},
      {"approved before", "0005", "u05", "APR", "202612140900", "202612141000", "1", "0", "3", "1", ""},
      {"waiting against approved", "0006", "u06", "APR", "202612140930", "202612141030", "0", "0", "3", "2", kNg},
      {"two approved: first", "0007", "u07", "TWO", "202612140900", "202612141000", "1", "0", "3", "1", ""},
      {"two approved: second", "0008", "u08", "TWO", "202612140930", "202612141030", "1", "0", "3", "2", kNg},
      {"chain: first", "0009", "u09", "CHN", "202612140900", "202612141100", "0", "0", "3", "1", kOk},
      {"chain: middle", "0010", "u10", "CHN", "202612141000", "202612141200", "0", "0", "3", "2", kNg},
      {"chain: last", "0011", "u11", "CHN", "202612141100", "202612141300", "0", "0", "3", "1", kOk},
      {"approve all: one", "0012", "u12", "ALL", "202612140900", "202612141000", "0", "0", "3", "1", kOk},
      {"approve all: overlapping", "0013", "u13", "ALL", "202612140900", "202612141000", "0", "0", "3", "1", kOk},
      {"third flag 0", "0014", "u14", "OFF", "202612140900", "202612141000", "0", "0", "3", "0", ""},
      {"facility without approval", "0015", "u15", "NOA", "202612140900", "202612141000", "0", "0", "3", "0", ""},
      {"other flags", "0016", "u16", "OTH", "202612140900", "202612141000", "0", "0", "3", "0", ""},
      {"no flags", "0017", "u17", "NUL", "202612140900", "202612141000", "0", "0", "3", "0", ""},
      {"run day strictly inside", "0018", "u18", "SPN", "202612130900", "202612151700", "0", "0", "3", "1", kOk},
      {"ends on the run day", "0019", "u19", "SPE", "202612120900", "202612140800", "0", "0", "3", "1", kOk},
      {"tomorrow only", "0020", "u20", "SPN", "202612150900", "202612151000", "0", "0", "3", "0", ""},
      {"yesterday only", "0021", "u21", "SPN", "202612130900", "202612131000", "0", "0", "3", "0", ""},
      {"deleted flag", "0022", "u22", "FLT", "202612140900", "202612141000", "0", "1", "3", "0", ""},
      {"NULL deleted flag", "0023", "u23", "FLT", "202612140900", "202612141000", "0", std::nullopt, "3", "0", ""},
      {"update kind deleted", "0024", "u24", "FLT", "202612140900", "202612141000", "0", "0", "1", "0", ""},
      {"NULL update kind", "0025", "u25", "FLT", "202612140900", "202612141000", "0", "0", std::nullopt, "1", kOk},
      {"NULL status", "0026", "u26", "FLT", "202612140900", "202612141000", std::nullopt, "0", "3", "1", kOk},
      {"empty status", "0027", "u27", "FLT", "202612140900", "202612141000", "", "0", "3", "1", kOk},
      {"rejected before", "0028", "u28", "FLT", "202612140900", "202612141000", "2", "0", "3", "2", ""},
      {"user without T_USER row", "0029", "ghost", "FLT", "202612140900", "202612141000", "0", "0", "3", "0", ""},
      {"user takes no mail", "0030", "nomail", "FLT", "202612140900", "202612141000", "0", "0", "3", "1", ""},
      {"user's mail flag NULL", "0031", "nullmail", "FLT", "202612140900", "202612141000", "0", "0", "3", "1", kOk},
  };
  std::map<std::string, std::string> facilityName = {
      {"ADJ", "隣接"}, {"OVL", "重複"}, {"APR", "承認済"}, {"TWO", "承認済二件"}, {"CHN", "三件"},
      {"ALL", "全承認"}, {"OFF", "対象外"}, {"NOA", "承認不要"}, {"OTH", "その他"},
      {"NUL", "設定なし"}, {"SPN", "期間"}, {"SPE", "期間末"}, {"FLT", "条件"}};
  for (const Scenario& s : scenarios) {
    const std::string user = s.user;
    if (user == "nomail") User(user, "配信なし", "0");
    else if (user == "nullmail") User(user, "配信未設定", std::nullopt);
    else if (user != "ghost") User(user, "利用者" + user);
    Reserve(s.recNo, user, s.facility, s.st, s.ed, s.status, s.delFlg, s.updKbn);
  }

  Run("bramo00");

  std::vector<std::string> expectedMails;
  for (const Scenario& s : scenarios) {
    EXPECT_EQ(Status(s.recNo), s.expected) << s.what;
    if (*s.mail) expectedMails.push_back(std::string(s.user) + "@example.jp|" + facilityName[s.facility] + s.mail);
  }
  auto mails = MailList();
  std::sort(mails.begin(), mails.end());
  std::sort(expectedMails.begin(), expectedMails.end());
  EXPECT_EQ(mails, expectedMails);

  // A decided row carries the decision's stamp; a row left alone keeps its own.
  EXPECT_EQ(Rows(conn_, "SELECT APP_KBN, APP_USR, APP_YMD, APP_HMS, UPD_KBN, UPD_YMD, UPD_HMS, "
                        "UPD_USR FROM RESERVE_INFO WHERE REC_NO = '0004'")[0],
            (std::vector<std::string>{"1", "morvel", kToday, "100000", "2", kToday, "100000",
                                      "morvel"}));
  for (const char* untouched : {"0005", "0014", "0016", "0028"})
    EXPECT_EQ(Rows(conn_, "SELECT COALESCE(APP_USR, 'NULL'), UPD_KBN FROM RESERVE_INFO WHERE REC_NO = ?",
                   {untouched})[0],
              (std::vector<std::string>{"NULL", "3"}))
        << untouched;

  EXPECT_EQ(FlagText(), "bramo00,2026/12/14,0");
  EXPECT_THAT(Messages("9"), IsEmpty());
  EXPECT_THAT(Messages("0"), ElementsAre("bramo00:正常終了"));
}

// One result mail as the reserver receives it.
TEST_P(BramoTest, ResultMailAsReceived) {
  User("yamada", "山田");
  Facility("R1", "第1会議室", "1", "002");
  Reserve("0001", "yamada", "R1", "200405120900", "200405121730", "0", "0", "3",
          "定例会&lt;部内&gt;<BR>資料&quot;A&quot;", "2004");
  Run("bramo00", "2004-05-12 07:30:00");
  const auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "第1会議室　確定されました。");
  EXPECT_EQ(mails[0].from, "施設予約 <batch@example.jp>");
  EXPECT_EQ(mails[0].envelopeFrom, "batch@example.jp");
  EXPECT_THAT(mails[0].to, IsEmpty());
  EXPECT_THAT(mails[0].envelopeTo, ElementsAre("yamada@example.jp"));
  EXPECT_EQ(mails[0].body,
            "施設名　：　第1会議室\r\n"
            "期　間　：　2004年5月12日(水) 9:00 ～ 17:30\r\n"
            "目　的　：　定例会<部内>\r\n資料\"A\"\r\n"
            "\r\n"
            "上記施設の予約 定例会<部内>\r\n資料\"A\" は確定されました。");
}

// The mails go out only when SENDMAIL_SERVICE and MailSend_Rsv are both 1; the decisions are
// written either way.
TEST_P(BramoTest, MailSwitches) {
  User("u1", "利用者");
  Facility("F", "会議室", "1", "011");
  Reserve("0001", "u1", "F", "202612140900", "202612141000");
  struct Case {
    const char* service;
    const char* rsv;
    size_t mails;
  } cases[] = {{"1", "1", 1}, {"1", "0", 0}, {"0", "1", 0}, {"1abc", "1", 1}, {"2", "1", 0}};
  size_t total = 0;
  for (const Case& c : cases) {
    Exec(conn_, "UPDATE RESERVE_INFO SET STATUS = '0'");
    battest::SetKey(keys_, "SENDMAIL_SERVICE", c.service);
    battest::SetKey(keys_, "MailSend_Rsv", c.rsv);
    fam_->WriteConfig(keys_);
    Run("bramo00");
    EXPECT_EQ(Status("0001"), "1") << c.service << "/" << c.rsv;
    total += c.mails;
    EXPECT_EQ(smtp_.Mails().size(), total) << c.service << "/" << c.rsv;
  }
}

// An update refused in the middle: the rows before it are written and mailed, the refused row
// and the rows after it are neither written nor mailed, and the run fails.
TEST_P(BramoTest, UpdateFailingInTheMiddle) {
  Facility("F", "会議室", "1", "011");
  for (const char* n : {"1", "2", "3", "4", "5"}) {
    User(std::string("u") + n, "利用者");
    Reserve(std::string("000") + n, std::string("u") + n, "F", "202612140900", "202612141000");
  }
  RefuseRows("refuse_3", "UPDATE", "RESERVE_INFO", "OLD.REC_NO = '0003'");
  Run("bramo00");
  EXPECT_EQ(Status("0001"), "1");
  EXPECT_EQ(Status("0002"), "1");
  EXPECT_EQ(Status("0003"), "0");
  EXPECT_EQ(Status("0004"), "0");
  EXPECT_EQ(Status("0005"), "0");
  auto mails = MailList();
  std::sort(mails.begin(), mails.end());
  EXPECT_THAT(mails, ElementsAre("u1@example.jp|会議室　確定されました。",
                                 "u2@example.jp|会議室　確定されました。"));
  const auto errors = Messages("9");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].rfind("bramo00:エラー番号 ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(" SQL:UPDATE RESERVE_INFO"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "bramo00:データ作成に失敗しました。");
  EXPECT_EQ(errors[2], std::string("bramo00:") + kErrorEnd);
  EXPECT_EQ(FlagText(), "bramo00,2026/12/14,-1");
}

// A reservation decided by hand while bramo00 runs keeps that decision and its reserver gets
// no mail from the batch.
TEST_P(BramoTest, StatusChangedMeanwhileIsNotOverwritten) {
  Facility("F", "会議室", "1", "011");
  User("u1", "利用者1");
  User("u2", "利用者2");
  Reserve("0001", "u1", "F", "202612140900", "202612141000");
  Reserve("0002", "u2", "F", "202612141000", "202612141100");
  // Writing the first decision stands for the web application rejecting the second meanwhile.
  if (db_.kind == testsupport::DbKind::SQLite) {
    Exec(conn_, "CREATE TRIGGER by_hand AFTER UPDATE ON RESERVE_INFO WHEN NEW.REC_NO = '0001' "
                "BEGIN UPDATE RESERVE_INFO SET STATUS = '2', APP_USR = 'clerk' "
                "WHERE REC_NO = '0002'; END");
  } else {
    Exec(conn_, "CREATE FUNCTION by_hand() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "IF NEW.rec_no = '0001' THEN UPDATE reserve_info SET status = '2', "
                "app_usr = 'clerk' WHERE rec_no = '0002'; END IF; RETURN NEW; END $$");
    Exec(conn_, "CREATE TRIGGER by_hand AFTER UPDATE ON reserve_info FOR EACH ROW "
                "EXECUTE FUNCTION by_hand()");
  }
  Run("bramo00");
  EXPECT_EQ(Rows(conn_, "SELECT STATUS, APP_USR FROM RESERVE_INFO ORDER BY REC_NO"),
            (std::vector<std::vector<std::string>>{{"1", "morvel"}, {"2", "clerk"}}));
  EXPECT_THAT(MailList(), ElementsAre("u1@example.jp|会議室　確定されました。"));
  const auto warnings = Messages("5");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("2026-0002"), std::string::npos) << warnings[0];
  EXPECT_EQ(FlagText(), "bramo00,2026/12/14,0");
}

// A reserver whose user id is no plain local part (a blank, or a tab that would split the
// recipient list into a second, outside address) gets no mail, the refusal is logged and the
// next mail still goes out; a day that is not made of digits stops the run before anything is
// written or mailed.
TEST_P(BramoTest, MailFailuresAndUnreadableDays) {
  Facility("F", "会議室", "1", "011");
  User("bad user", "不正");
  User("evil@attacker.example\tx", "不正");
  User("u2", "利用者");
  Reserve("0001", "bad user", "F", "202612140900", "202612141000");
  Reserve("0002", "evil@attacker.example\tx", "F", "202612140900", "202612141000");
  Reserve("0003", "u2", "F", "202612140900", "202612141000");
  Run("bramo00", kNow, 0, true);
  EXPECT_THAT(MailList(), ElementsAre("u2@example.jp|会議室　確定されました。"));
  ASSERT_EQ(smtp_.Mails().size(), 1u);
  EXPECT_THAT(smtp_.Mails()[0].envelopeTo, ElementsAre("u2@example.jp"));
  auto errors = Messages("9");
  EXPECT_THAT(errors,
              ElementsAre("bramo00:送信先のアドレスが不正なため除外しました。(bad user@example.jp)",
                          "bramo00:結果メール未送信: 予約 2026-0001 会議室 20261214 0900-20261214 "
                          "1000 の「会議室　確定されました。」を 不正 (bad user) に送れませんでした。"
                          "判定は登録済みです。",
                          "bramo00:送信先のアドレスが不正なため除外しました。"
                          "(evil@attacker.example x@example.jp)",
                          "bramo00:結果メール未送信: 予約 2026-0002 会議室 20261214 0900-20261214 "
                          "1000 の「会議室　確定されました。」を 不正 (evil@attacker.example x) に"
                          "送れませんでした。判定は登録済みです。",
                          "bramo00:結果メール 2 件を送信できませんでした。"
                          "各行の利用者に結果を知らせてください。"));
  EXPECT_EQ(Status("0001"), "1");
  EXPECT_EQ(Status("0002"), "1");
  EXPECT_EQ(FlagText(), "bramo00,2026/12/14,0");

  Facility("G", "公用車", "1", "011");
  Reserve("0004", "u2", "G", "202612140900", "202612141000");
  Reserve("0005", "u2", "G", "2026121X0900", "202612141000");
  Run("bramo00", "2026-12-14 11:00:00");
  EXPECT_EQ(Status("0004"), "0");
  EXPECT_EQ(Status("0005"), "0");
  EXPECT_EQ(smtp_.Mails().size(), 1u);
  errors = Messages("9");
  ASSERT_EQ(errors.size(), 8u);
  EXPECT_EQ(errors[5], "bramo00:施設予約に数字でない値があります。(NENDO=2026 REC_NO=0005 "
                       "SHISETSU_CD=G ST_YMD='2026121X')");
  EXPECT_EQ(errors[7], std::string("bramo00:") + kErrorEnd);
  EXPECT_EQ(FlagText(), "bramo00,2026/12/14,-1");
}

// A day, time or key that is not made of digits can be neither compared nor mailed: bramo00
// names every such row (its key, the column, the value) and decides nothing, not even the
// readable rows. It used to stop on the first with a type error that named no row.
TEST_P(BramoTest, UnreadableValuesAreNamed) {
  struct Case {
    const char* column;
    const char* value;
  };
  const Case cases[] = {{"ST_TIME", "09a0"}, {"ED_TIME", "xx"}, {"ED_TIME", ""}, {"REC_NO", "00X6"}};
  Facility("F", "会議室", "1", "011");
  User("u2", "利用者");
  Reserve("0001", "u2", "F", "202612140900", "202612141000");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + "=" + c.value);
    Exec(conn_, "DELETE FROM RESERVE_INFO WHERE REC_NO <> '0001'");
    std::filesystem::remove(fam_->logPath(kToday));
    Reserve("0006", "u2", "F", "202612141100", "202612141200");
    Exec(conn_, std::string("UPDATE RESERVE_INFO SET ") + c.column + " = ? WHERE REC_NO = '0006'",
         {std::string(c.value)});
    const std::string recNo = std::string(c.column) == "REC_NO" ? c.value : "0006";
    Run("bramo00");
    EXPECT_THAT(Messages("9"),
                ElementsAre("bramo00:施設予約に数字でない値があります。(NENDO=2026 REC_NO=" + recNo +
                                " SHISETSU_CD=F " + c.column + "='" + c.value + "')",
                            "bramo00:データ編集に失敗しました。", std::string("bramo00:") + kErrorEnd));
    EXPECT_EQ(Status("0001"), "0");
    EXPECT_EQ(FlagText(), "bramo00,2026/12/14,-1");
  }
  EXPECT_TRUE(smtp_.Mails().empty());
}

// Result mails that do not go out (a recipient the server refuses, then the server gone in
// the middle of the run): the decisions stand and the flag says 0, but each mail not sent is
// named (reservation, period, subject, reserver, address), a last line counts them, and the
// exit status (3) says that not everything was sent. A run of the same day finds the rows
// decided and sends nothing: the named lines are all there is to go on.
TEST_P(BramoTest, UnsentResultMailsAreNamed) {
  testsupport::SmtpServer flaky;
  ASSERT_TRUE(flaky.Start(testsupport::SmtpServer::Mode::RefuseSome, 2));
  battest::SetKey(keys_, "SV_NAME", flaky.address());
  fam_->WriteConfig(keys_);
  Facility("F", "会議室", "1", "011");
  const char* users[] = {"u1", "refused2", "u3", "u4", "u5"};
  for (int i = 0; i < 5; ++i) {
    User(users[i], std::string("利用者") + char('1' + i));
    Reserve(std::string("000") + char('1' + i), users[i], "F", "202612140900", "202612141000");
  }
  Run("bramo00", kNow, 0, true);
  std::vector<std::string> received;
  for (const auto& m : flaky.Mails()) received.push_back(m.envelopeTo.at(0));
  EXPECT_THAT(received, ElementsAre("u1@example.jp", "u3@example.jp"));
  for (const char* recNo : {"0001", "0002", "0003", "0004", "0005"})
    EXPECT_EQ(Status(recNo), "1") << recNo;
  EXPECT_EQ(FlagText(), "bramo00,2026/12/14,0");
  EXPECT_THAT(Messages("0"), ElementsAre("bramo00:正常終了"));
  std::vector<std::string> named;
  for (const std::string& line : Messages("9"))
    if (line.find("結果メール") != std::string::npos) named.push_back(line);
  auto unsent = [](const char* recNo, int n, const std::string& user) {
    return std::string("bramo00:結果メール未送信: 予約 2026-") + recNo +
           " 会議室 20261214 0900-20261214 1000 の「会議室　確定されました。」を 利用者" +
           char('0' + n) + " (" + user + "@example.jp) に送れませんでした。判定は登録済みです。";
  };
  EXPECT_THAT(named, ElementsAre(unsent("0002", 2, "refused2"), unsent("0004", 4, "u4"),
                                 unsent("0005", 5, "u5"),
                                 "bramo00:結果メール 3 件を送信できませんでした。"
                                 "各行の利用者に結果を知らせてください。"));
  // Every refusal keeps the component's answer and the send failure line before its name.
  EXPECT_EQ(Messages("9").size(), 3u * 3u + 1u);

  Run("bramo00", "2026-12-14 11:00:00");
  EXPECT_EQ(flaky.Mails().size(), 2u);
}

// bramo00 stopped once its decisions are committed and before their mails (killed while the
// SMTP server has taken its connection and not answered): the next bramo00 first sends each
// mail still owed, once, or names it in a "結果メール未送信" line when mail is switched off by
// then. A reservation decided again by hand meanwhile is not told the batch's outcome; a
// warning line names it.
TEST_P(BramoTest, MailsOwedByAStoppedRunGoOutWithTheNextRun) {
  Facility("F", "会議室", "1", "002");
  for (const char* u : {"u1", "u2", "u3"}) User(u, std::string("利用者") + u);
  const struct {
    const char* name;
    const char* service;  // SENDMAIL_SERVICE of the run after the stop
  } cases[] = {{"sent", "1"}, {"named", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(conn_, "DELETE FROM RESERVE_INFO");
    std::filesystem::remove(fam_->logPath(kToday));
    std::filesystem::remove(fam_->flagPath());
    Reserve("0001", "u1", "F", "202612140900", "202612141000");  // first come: approved
    Reserve("0002", "u2", "F", "202612140930", "202612141030");  // overlaps it: rejected
    Reserve("0003", "u3", "F", "202612141300", "202612141400");  // approved
    SilentPeer peer;
    ASSERT_TRUE(peer.listening());
    battest::SetKey(keys_, "SV_NAME", peer.address());
    battest::SetKey(keys_, "SENDMAIL_SERVICE", "1");
    fam_->WriteConfig(keys_);
    testsupport::Process stopped;
    ASSERT_TRUE(fam_->Start(stopped, "bramo00", kNow));
    ASSERT_TRUE(peer.Accepted());
    ::kill(stopped.pid(), SIGKILL);
    EXPECT_EQ(stopped.Wait(), 128 + SIGKILL);
    EXPECT_EQ(Status("0001") + Status("0002") + Status("0003"), "121");
    EXPECT_EQ(FlagText(), "bramo00,2026/12/14,-1");
    Exec(conn_, "UPDATE RESERVE_INFO SET STATUS = '2', APP_USR = 'clerk' WHERE REC_NO = '0003'");

    const size_t mailsBefore = smtp_.Mails().size();
    battest::SetKey(keys_, "SV_NAME", smtp_.address());
    battest::SetKey(keys_, "SENDMAIL_SERVICE", c.service);
    fam_->WriteConfig(keys_);
    const bool mailOn = std::string(c.service) == "1";
    Run("bramo00", "2026-12-14 11:00:00", 0, !mailOn);
    std::vector<std::string> mails = MailList();
    mails.erase(mails.begin(), mails.begin() + long(mailsBefore));
    std::sort(mails.begin(), mails.end());
    std::vector<std::string> named;
    for (const std::string& line : Messages("9"))
      if (line.find("結果メール未送信") != std::string::npos) named.push_back(line);
    if (mailOn) {
      EXPECT_THAT(mails, ElementsAre("u1@example.jp|会議室　確定されました。",
                                     "u2@example.jp|会議室　却下されました。"));
      EXPECT_THAT(named, IsEmpty());
    } else {
      EXPECT_THAT(mails, IsEmpty());
      EXPECT_THAT(named,
                  ElementsAre("bramo00:結果メール未送信: 予約 2026-0001 会議室 20261214 "
                              "0900-20261214 1000 の「会議室　確定されました。」を 利用者u1 "
                              "(u1@example.jp) に送れませんでした。判定は登録済みです。",
                              "bramo00:結果メール未送信: 予約 2026-0002 会議室 20261214 "
                              "0930-20261214 1030 の「会議室　却下されました。」を 利用者u2 "
                              "(u2@example.jp) に送れませんでした。判定は登録済みです。"));
    }
    EXPECT_THAT(Messages("5"), ElementsAre("bramo00:予約(2026-0003)は判定後に状態が変更された"
                                           "ため結果メールを送りませんでした。"));
    EXPECT_EQ(Status("0003"), "2");

    // Nothing is owed any more: a further run sends and names nothing.
    battest::SetKey(keys_, "SENDMAIL_SERVICE", "1");
    fam_->WriteConfig(keys_);
    const size_t lines = fam_->Log(kToday).size();
    Run("bramo00", "2026-12-14 12:00:00");
    EXPECT_EQ(smtp_.Mails().size(), mailsBefore + mails.size());
    EXPECT_EQ(fam_->Log(kToday).size(), lines + 1);  // its closing line
    EXPECT_EQ(Rows(conn_, "SELECT COUNT(*) FROM BATCH_MARK")[0][0], "0");
  }
}

// On PostgreSQL a read that gives up waiting for a lock (here the session's own limit, given
// through the client's options) is logged with its stage's message after words saying that a
// lock was the cause: bramo00 reading the reservations, and the mailer reading the
// administrators. Nothing is decided.
TEST_P(BramoTest, AReadBehindALockSaysSo) {
  if (db_.kind != testsupport::DbKind::Postgres) GTEST_SKIP() << "a table lock of PostgreSQL";
  const std::string lockWords =
      "表のロックが待ち時間の上限までに取れませんでした。他の接続がこの表への書き込みを終えて"
      "いません。";
  const std::vector<std::string> limit = {"PGOPTIONS=-c lock_timeout=300ms"};
  battest::AddAdmin(conn_, "admin1", "20260101", "99999999");
  Facility("F", "会議室", "1", "002");
  User("u1", "利用者");
  Reserve("0001", "u1", "F", "202612140900", "202612141000");
  odbc::Connection holder = db_.Connect();
  odbc::Error err;
  ASSERT_TRUE(holder.BeginTrans(err)) << err.message;
  Exec(holder, "LOCK TABLE RESERVE_INFO IN ACCESS EXCLUSIVE MODE");
  auto r = fam_->Run("bramo00", kNow, "", limit);
  ASSERT_TRUE(holder.RollbackTrans(err)) << err.message;
  EXPECT_EQ(r.exitCode, 1) << r.output;
  const auto errors = Messages("9");
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "bramo00:" + lockWords);
  EXPECT_EQ(errors[1], "bramo00:ＤＢからデータの取得に失敗しました。");
  EXPECT_EQ(Status("0001"), "0");
  EXPECT_EQ(FlagText(), "bramo00,2026/12/14,-1");

  ASSERT_TRUE(holder.BeginTrans(err)) << err.message;
  Exec(holder, "LOCK TABLE T_SECMEMBER IN ACCESS EXCLUSIVE MODE");
  r = fam_->Run("bramo02", "2026-12-14 10:30:00", "", limit);
  ASSERT_TRUE(holder.RollbackTrans(err)) << err.message;
  EXPECT_NE(r.exitCode, 0) << r.output;
  EXPECT_THAT(Messages("9"), ::testing::Contains("bramo02:" + lockWords));
  EXPECT_TRUE(smtp_.Mails().empty());
}

TEST_P(BramoTest, NothingToDecide) {
  Run("bramo00");
  EXPECT_THAT(Messages("0"), ElementsAre("bramo00:正常終了"));
  EXPECT_THAT(Messages("9"), IsEmpty());
  EXPECT_EQ(FlagText(), "bramo00,2026/12/14,0");
  EXPECT_TRUE(smtp_.Mails().empty());
}

TEST_P(BramoTest, SettingsThatAreNotWholeNumbers) {
  for (const char* key : {"SYORI_DAY", "MailSend_Rsv"}) {
    battest::KeyTable keys = keys_;
    battest::SetKey(keys, key, "1.5");
    fam_->WriteConfig(keys);
    std::filesystem::remove(fam_->fallbackLogPath());
    Run("bramo00");
    const auto lines = fam_->FallbackLog();
    ASSERT_EQ(lines.size(), 2u) << key;
    EXPECT_NE(lines[0].message.find(std::string("『") + key + "』の値(1.5)"), std::string::npos)
        << lines[0].message;
    EXPECT_EQ(lines[1].message, kErrorEnd);
    EXPECT_FALSE(fam_->Flag().has_value());
  }
}

// ---- bramo01 -------------------------------------------------------------------------------

class BramoRemindTest : public BramoTest {
 protected:
  void Approver(const std::string& recNo, const std::string& user, const std::string& status) {
    Exec(conn_, "INSERT INTO RSV_APPROVE_STATUS (NENDO, REC_NO, USER_ID, STATUS) VALUES (?, ?, ?, ?)",
         {"2026", recNo, user, status});
  }
};

// Run day the 10th, SYORI_DAY 3: reservations beginning on the 11th to the 13th are reminded,
// to the approvers who have not acted and take mail.
TEST_P(BramoRemindTest, WindowAndApprovers) {
  const std::string at = "2026-12-10 08:00:00";
  User("rsv", "予約 太郎");
  for (const char* a : {"boss1", "boss2", "boss3"}) User(a, "承認者");
  User("quiet", "配信なし", "0");
  Facility("F", "第2会議室", "1", "002");
  Facility("N", "承認不要", "0", "002");
  Reserve("0001", "rsv", "F", "202612100900", "202612101000");  // today: bramo00's
  Reserve("0002", "rsv", "F", "202612110900", "202612111000");
  Reserve("0003", "rsv", "F", "202612130900", "202612141200", "0", "1");  // DEL_FLG ignored
  Reserve("0004", "rsv", "F", "202612140900", "202612141000");  // beyond the window
  Reserve("0005", "rsv", "F", "202612120900", "202612121000", "1");  // approved
  Reserve("0006", "rsv", "F", "202612120900", "202612121000", "0", "0", "1");  // deleted
  Reserve("0007", "rsv", "N", "202612120900", "202612121000");  // needs no approval
  Reserve("0008", "rsv", "F", "202612120900", "202612121000", std::nullopt);  // NULL: waiting
  for (const char* r : {"0001", "0002", "0003", "0004", "0005", "0006", "0007", "0008"}) {
    Approver(r, "boss1", "0");
    Approver(r, "boss2", "1");  // has acted
    Approver(r, "boss3", "0");
    Approver(r, "quiet", "0");
  }
  Run("bramo01", at);
  const auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 3u);
  for (const auto& m : mails) {
    EXPECT_THAT(m.envelopeTo, ElementsAre("boss1@example.jp", "boss3@example.jp"));
    EXPECT_THAT(m.to, IsEmpty());
    EXPECT_EQ(m.subject, "予約された 第2会議室 承認早めにお願いします。");
    EXPECT_EQ(m.from, "施設承認 <batch@example.jp>");
  }
  std::vector<std::string> periods;
  for (const auto& m : mails) periods.push_back(m.body.substr(0, m.body.find("\r\n目")));
  std::sort(periods.begin(), periods.end());
  EXPECT_THAT(periods,
              ElementsAre("施設名　：　第2会議室\r\n期　間　：　2026年12月11日(金) 9:00 ～ 10:00",
                          "施設名　：　第2会議室\r\n期　間　：　2026年12月12日(土) 9:00 ～ 10:00",
                          "施設名　：　第2会議室\r\n期　間　：　2026年12月13日(日) 9:00 ～ "
                          "2026年12月14日 (月) 12:00"));
  EXPECT_EQ(mails[0].body.substr(mails[0].body.find("\r\n目") + 2),
            "目　的　：　打合せ\r\n予約者　：　予約 太郎さん \r\n\r\n"
            "上記施設に対して承認がされていません。処理を早めにお願いします。");
  EXPECT_EQ(FlagText(), "bramo01,2026/12/10,0");
  EXPECT_THAT(Messages("0", "20261210"), ElementsAre("bramo01:正常終了"));
  EXPECT_THAT(Messages("9", "20261210"), IsEmpty());
  EXPECT_EQ(Status("0002"), "0");  // bramo01 changes nothing
}

// SYORI_DAY 0 leaves an empty window.
TEST_P(BramoRemindTest, ZeroDaysAhead) {
  battest::SetKey(keys_, "SYORI_DAY", "0");
  fam_->WriteConfig(keys_);
  User("rsv", "予約");
  User("boss", "承認者");
  Facility("F", "会議室", "1", "002");
  Reserve("0001", "rsv", "F", "202612150900", "202612151000");
  Approver("0001", "boss", "0");
  Run("bramo01");
  EXPECT_TRUE(smtp_.Mails().empty());
  EXPECT_EQ(FlagText(), "bramo01,2026/12/14,0");
  EXPECT_THAT(Messages("0"), ElementsAre("bramo01:正常終了"));
}

// Reservations nobody can be reminded of are warnings: the others are still reminded, the flag
// is -2 and there is no final line. With MailSend_App 0 nothing is sent.
TEST_P(BramoRemindTest, WarningsAndTheMailSwitch) {
  User("rsv", "予約");
  User("boss", "承認者");
  User("quiet", "配信なし", "0");
  User("bad boss", "不正");
  Facility("F", "会議室", "1", "002");
  Reserve("0001", "rsv", "F", "202612150900", "202612151000");  // no approver at all
  Reserve("0002", "rsv", "F", "202612151000", "202612151100");  // only one who takes no mail
  Reserve("0003", "rsv", "F", "202612151100", "202612151200");  // only an unusable id
  Reserve("0004", "rsv", "F", "202612151300", "202612151400");
  Approver("0002", "quiet", "0");
  Approver("0003", "bad boss", "0");
  Approver("0004", "boss", "0");
  Run("bramo01");
  EXPECT_THAT(MailList(), ElementsAre("boss@example.jp|予約された 会議室 承認早めにお願いします。"));
  EXPECT_THAT(Messages("9"),
              ElementsAre("bramo01:「会議室」の承認情報を取得できません。（20261215-0900）",
                          "bramo01:「会議室」の承認情報を取得できません。（20261215-1000）",
                          "bramo01:送信先のアドレスが不正なため除外しました。(bad boss@example.jp)",
                          "bramo01:「会議室」の送信先のアドレスを取得できません。（20261215-1100）"));
  EXPECT_THAT(Messages("0"), IsEmpty());
  EXPECT_EQ(FlagText(), "bramo01,2026/12/14,-2");

  battest::SetKey(keys_, "MailSend_App", "0");
  fam_->WriteConfig(keys_);
  Run("bramo01", "2026-12-14 11:00:00");
  EXPECT_EQ(smtp_.Mails().size(), 1u);
  EXPECT_EQ(FlagText(), "bramo01,2026/12/14,-2");
}

// A reservation whose last day cannot be read gets no reminder (logged like a failed send); the
// others are still reminded.
TEST_P(BramoRemindTest, UnreadableDayInAReminder) {
  User("rsv", "予約");
  User("boss", "承認者");
  Facility("F", "会議室", "1", "002");
  Reserve("0001", "rsv", "F", "202612150900", "2026121X1000");
  Reserve("0002", "rsv", "F", "202612160900", "202612161000");
  Approver("0001", "boss", "0");
  Approver("0002", "boss", "0");
  Run("bramo01");
  const auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].body.find("2026年12月16日(水)"), std::string::npos) << mails[0].body;
  EXPECT_THAT(Messages("9"), ElementsAre("bramo01:エラー番号 13 型が一致しません。",
                                         "bramo01:メール送信ができません。"));
  EXPECT_EQ(FlagText(), "bramo01,2026/12/14,0");
}

// SENDMAIL_SERVICE 0: flag -1 and nothing logged.
TEST_P(BramoRemindTest, MailServiceOff) {
  battest::SetKey(keys_, "SENDMAIL_SERVICE", "0");
  fam_->WriteConfig(keys_);
  Run("bramo01");
  EXPECT_EQ(FlagText(), "bramo01,2026/12/14,-1");
  EXPECT_TRUE(fam_->Log(kToday).empty());
}

// ---- bramo02 -------------------------------------------------------------------------------

// bramo00's and bramo01's error lines of the day go out in one mail, in the order of the log;
// a day without error lines sends nothing.
TEST_P(BramoTest, ErrorLogMail) {
  battest::AddAdmin(conn_, "admin1", "20260101", "99999999");
  // No daily log yet: the mailer cannot read it and fails.
  Run("bramo02", kNow, 1);
  EXPECT_TRUE(smtp_.Mails().empty());

  Facility("F", "会議室", "1", "002");
  User("u1", "利用者");
  Reserve("0001", "u1", "F", "202612140900", "2026121X1000");  // bramo00 cannot read it
  Reserve("0002", "u1", "F", "202612150900", "202612151000");  // no approver for bramo01
  Run("bramo00");
  Run("bramo01");
  Run("bramo02", "2026-12-14 10:30:00");
  const auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "施設承認機能バッチエラーログ送付");
  EXPECT_EQ(mails[0].from, "施設予約 <batch@example.jp>");
  EXPECT_THAT(mails[0].envelopeTo, ElementsAre("admin1@example.jp"));
  const std::string& body = mails[0].body;
  const size_t p0 = body.find("bramo00,2026/12/14 10:00:00,9,施設予約に数字でない値があります。");
  const size_t p1 = body.find("bramo01,2026/12/14 10:00:00,9,「会議室」の承認情報を取得できません。");
  EXPECT_NE(p0, std::string::npos) << body;
  EXPECT_NE(p1, std::string::npos) << body;
  EXPECT_LT(p0, p1);
  EXPECT_EQ(FlagText(), "bramo01,2026/12/14,-2");  // the mailer writes no flag
}

INSTANTIATE_TEST_SUITE_P(Db, BramoTest, testsupport::BothDatabases(), testsupport::DbParamName);
INSTANTIATE_TEST_SUITE_P(Db, BramoRemindTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

}  // namespace
