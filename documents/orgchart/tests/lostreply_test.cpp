// A change whose reply is lost: a relay between the chart and the service passes one request
// on (or not) and then cuts the connection without a reply. Whatever the path, the box settles
// the change by what it reads back: done when the read shows it, unknown otherwise, never a
// plain failure nor another program's reply.
#include <QApplication>
#include <QTest>

#include <mutex>
#include <optional>

#include "documents/orgchart/dialogs.h"
#include "documents/orgchart/tests/chartkit.h"
#include "platform/inet/http.h"
#include "tests/support/standinhttp.h"

namespace charttest {
namespace {

using orgchart::UserProp;
using testsupport::PeerReply;
using Strings = std::vector<std::string>;

// The requests the relay cuts: the nth one (from 0) of a request number, passed on to the
// service first or not at all. `othersFirst`: another administrator sends the same request
// just before it. `answered`: the chart gets the service's reply, or `given` in its place
// when that is not empty, rather than a cut connection.
struct Cut {
  Cut(std::string r, int n = 0, bool p = true, bool o = false, bool a = false, std::string g = "")
      : reqNo(std::move(r)), nth(n), passedOn(p), othersFirst(o), answered(a), given(std::move(g)) {}
  std::string reqNo;
  int nth = 0;
  bool passedOn = true;
  bool othersFirst = false;
  bool answered = false;
  std::string given;
  // Another administrator's queries ("ReqNo=..."), sent just before this request.
  std::vector<std::string> others;
};
// A cut whose request another administrator's `others` precede.
Cut After(Cut c, std::vector<std::string> others) {
  c.others = std::move(others);
  return c;
}

class LostReplyTest : public ChartTest {
 protected:
  // Points the chart (and the dialogs it prepares) at a relay to the service.
  void Relay(std::vector<Cut> cuts) {
    cuts_ = std::move(cuts);
    seen_.clear();
    relay_ = std::make_unique<testsupport::StandInHttp>([this](const std::string& target) {
      std::optional<Cut> hit;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t at = target.find("ReqNo=");
        const std::string reqNo = at == std::string::npos ? "" : target.substr(at + 6, 3);
        const int nth = seen_[reqNo]++;
        for (const Cut& c : cuts_) {
          if (c.reqNo == reqNo && c.nth == nth) hit = c;
        }
      }
      // The service's own session cookie goes with requests to its address.
      for (const std::string& query : hit ? hit->others : Strings{}) {
        const std::string page = target.substr(0, target.find("ReqNo="));
        EXPECT_EQ(inet::HttpGet("127.0.0.1", server_.Port(), page + query).body, "OK") << query;
      }
      if (hit && hit->othersFirst) {
        const inet::HttpResult other = inet::HttpGet("127.0.0.1", server_.Port(), target);
        EXPECT_EQ(other.body, "OK") << "the other administrator's request";
      }
      inet::HttpResult r;
      if (!hit || hit->passedOn) r = inet::HttpGet("127.0.0.1", server_.Port(), target);
      if (hit && hit->answered && !hit->given.empty()) return PeerReply::Bytes(hit->given);
      if ((hit && !hit->answered) || r.error != inet::kHttpOk) return PeerReply::Foreign("");
      return PeerReply::Bytes(r.body, static_cast<int>(r.status));
    });
    std::string err;
    ASSERT_TRUE(relay_->Start(err)) << err;
    doc_->strConnectServer = relay_->ServerText();
  }
  // Runs `act` on a chart opened behind a relay that makes `cuts`; the boxes it showed.
  Strings ThroughRelay(std::vector<Cut> cuts, const std::function<void()>& act) {
    Open();
    Relay(std::move(cuts));
    ClearLog();
    act();
    relay_.reset();
    return prompter_.Texts();
  }
  // Opens the new-user dialog from the user list, runs `drive` in it, and closes it.
  void InNewUserDialog(std::function<void(UserProp&)> drive) {
    ClickNode("ALLUSER");
    doc_->showModal = [drive](QDialog& d) {
      auto& u = static_cast<UserProp&>(d);
      u.show();
      drive(u);
      u.hide();
    };
    doc_->PUM_CreateUser_Click();
  }
  // Types a new user's id, names and password, and presses 登録 (OK to its question).
  static void Register(UserProp& u, const std::string& id, const char* name, const char* kana) {
    Type(u.Text1[0], id);
    // Typed keys are ASCII only: the names are set as an input method would leave them.
    u.Text1[1]->setText(name);
    u.Text1[2]->setText(kana);
    Type(u.Text1[4], "abcd1234");
    Type(u.Text1[5], "abcd1234");
    QTest::mouseClick(u.Command1[0], Qt::LeftButton);
  }
  // Each of `said` stands in the box, none of `unsaid`.
  static void ExpectWords(const std::string& box, const Strings& said, const Strings& unsaid) {
    for (const std::string& s : said) EXPECT_NE(box.find(s), std::string::npos) << s << "\n" << box;
    for (const std::string& s : unsaid) EXPECT_EQ(box.find(s), std::string::npos) << s << "\n" << box;
  }

  std::unique_ptr<testsupport::StandInHttp> relay_;
  std::mutex mutex_;
  std::vector<Cut> cuts_;
  std::map<std::string, int> seen_;
};

TEST_P(LostReplyTest, ALostReplyIsSettledByWhatIsReadBack) {
  struct Case {
    const char* name;
    std::vector<Cut> cuts;
    std::function<void()> act;
    std::string said;                    // in the box that reports the failure
    std::string sql;  // a count that is 1 as the change (carried out or not) left the tables
    odbc::Params params;
    bool shownDone;  // the box says it was done (else: unknown)
    Strings alsoSaid = {};  // more words the box must hold, and words it must not
    Strings unsaid = {};
  };
  // A read-back the service could not make: its words say why, and never advise the change
  // again (it may be made).
  const std::string noDatabase = "ERROR:DBOPEN";
  const Strings readFailed = {"を読み取れませんでした。", "データベースに接続できません",
                              "同じ操作をもう一度する前に"};
  const Strings noAdvice = {"データベースを起動してから"};
  // The user page's save of u001 with `edit` made; 登録 pressed, OK.
  auto userSave = [&](std::function<void(UserProp&)> edit) {
    return [&, edit] {
      InUserDialog("Uu001", 0, [&](UserProp& u) {
        edit(u);
        QTest::mouseClick(u.Command1[0], Qt::LeftButton);  // 登録, OK
      });
    };
  };
  auto newPassword = userSave([](UserProp& u) {
    Type(u.Text1[4], "newpw9");
    Type(u.Text1[5], "newpw9");
  });
  // u005 added to 総務部 from the user list.
  auto addToSoumu = [&] {
    doc_->pubFlgCutmode = 0;
    doc_->ChangeMember("u005", "0001", "");
  };
  const std::string ofU005 = "&User_cd=u005&Group_cd=0001";
  const std::string newStart = "20020401";
  auto member = [](const char* user, const char* section) {
    return std::pair<std::string, odbc::Params>(
        "SELECT COUNT(*) FROM T_SECMEMBER WHERE USER_ID = ? AND SEC_CD = ?", {user, section});
  };
  const auto [inSoumu, inSoumuParams] = member("u001", "0001");
  // 総務課 moved (1) or copied (2) into 市民部.
  auto sectionTo = [&](long cutMode) {
    return [&, cutMode] {
      doc_->pubFlgCutmode = cutMode;
      doc_->ChangeGroup("0003", "0002");
    };
  };
  const Case cases[] = {
      {"the list's delete of a membership", {{"209"}},
       [&] { doc_->DeleteMember("u001", "0001"); },
       "「総務部」の所属の削除は済んでいます（応答はありませんでしたが、処理されていました）。",
       "SELECT 1 - COUNT(*) FROM T_SECMEMBER WHERE USER_ID = ? AND SEC_CD = ?", {"u001", "0001"},
       true},
      {"the list's delete of a membership, never passed on", {{"209", 0, false}},
       [&] { doc_->DeleteMember("u001", "0001"); },
       "「総務部」の所属の削除が済んだかどうか分かりません。", inSoumu, inSoumuParams, false},
      {"the list's delete of a user", {{"206"}},
       [&] { doc_->DeleteUser("u005"); },
       "ユーザー「u005」の削除は済んでいます",
       "SELECT 1 - COUNT(*) FROM T_USER WHERE USER_ID = ?", {"u005"}, true},
      {"the delete of a section", {{"203"}},
       [&] { doc_->DeleteGroup("0003", "G0001"); },
       "グループ「総務課」の削除は済んでいます",
       "SELECT 1 - COUNT(*) FROM T_SECTION WHERE SEC_CD = ?", {"0003"}, true},
      {"a section moved in the tree", {{"212"}}, sectionTo(1),
       "グループ「総務課」の「市民部」内への移動は済んでいます",
       "SELECT COUNT(*) FROM T_SECTION WHERE SEC_CD = ? AND JOI_SEC = ?", {"0003", "0002"}, true},
      // A new section alike may be another administrator's: the read names it and settles
      // nothing, whether this copy reached the service or only the other one did.
      {"a section copied", {{"201"}}, sectionTo(2),
       "グループ「総務課」の「市民部」内へのコピーが済んだかどうか分かりません。",
       "SELECT COUNT(*) FROM T_SECTION WHERE SEC_NM = ? AND JOI_SEC = ?", {"総務課", "0002"},
       false},
      {"a section copied by another administrator, this copy never passed on",
       {{"201", 0, false, /*othersFirst=*/true}}, sectionTo(2),
       "要求の後にできた同じ名前のグループ：「総務課」（コード ",
       "SELECT COUNT(*) FROM T_SECTION WHERE SEC_NM = ? AND JOI_SEC = ?", {"総務課", "0002"},
       false},
      {"the order of sections", {{"210"}},
       [&] { doc_->SortGroup("0002", "0001", "0000"); },
       "表示順の変更は済んでいます",
       "SELECT COUNT(*) FROM T_SECTION a, T_SECTION b WHERE a.SEC_CD = ? AND b.SEC_CD = ? AND "
       "a.SEC_SEQ < b.SEC_SEQ", {"0002", "0001"}, true},
      {"the order of members", {{"211"}},
       [&] { doc_->SortMember("u004", "u001", "0001"); },
       "表示順の変更は済んでいます",
       "SELECT COUNT(*) FROM T_SECMEMBER a, T_SECMEMBER b WHERE a.USER_ID = ? AND b.USER_ID = ? "
       "AND a.SEC_CD = '0001' AND b.SEC_CD = '0001' AND a.USER_SEQ < b.USER_SEQ", {"u004", "u001"},
       true},
      {"the membership page's save", {{"208"}},
       [&] {
         InUserDialog("Uu001", 2, [&](UserProp& u) {
           ClickMembership(u, "0001");
           Type(u.Text3[0], "2002");
           QTest::mouseClick(u.Command2[0], Qt::LeftButton);  // 登録, OK
           ASSERT_NE(u.ListView1->currentItem(), nullptr);
           // The row shows the period read back, not the one it showed before the save.
           EXPECT_EQ(u.ListView1->currentItem()->text(3).toStdString(), "2002/04/01");
           Grab("lost-reply-membership-save", &u);
         });
       },
       "この所属の更新は済んでいます",
       "SELECT COUNT(*) FROM T_SECMEMBER WHERE USER_ID = ? AND SEC_CD = ? AND ST_YMD = ?",
       {"u001", "0001", newStart}, true},
      {"the user page's save", {{"205"}},
       [&] {
         // A stored password the page sends back as it shows it: the save keeps it, and the
         // read shows everything the save changed.
         testsupport::Exec(conn_, "UPDATE T_USER SET PASSWORD = (SELECT PASSWORD FROM T_USER "
                                  "WHERE USER_ID = 'admin') WHERE USER_ID = 'u001'");
         InUserDialog("Uu001", 0, [&](UserProp& u) {
           Type(u.Text1[7], "5555");
           QTest::mouseClick(u.Command1[0], Qt::LeftButton);  // 登録, OK
           EXPECT_TRUE(u.closed);
         });
       },
       "ユーザー「u001」の更新は済んでいます",
       "SELECT COUNT(*) FROM T_USER WHERE USER_ID = ? AND EXT_TEL = ?", {"u001", "5555"}, true},
      // No read shows a password: a save that sets one is never shown done, whether it was
      // made or never reached the service.
      // No read shows a password: a save that sets one is never shown done, whether it was
      // made or never reached the service.
      {"the user page's save of a password", {{"205"}}, newPassword,
       "ユーザー「u001」の更新が済んだかどうか分かりません。", "", {}, false,
       {"パスワードは読み直せない", "現在の登録内容：ユーザー「u001」"}},
      {"the user page's save of a password, never passed on", {{"205", 0, false}}, newPassword,
       "ユーザー「u001」の更新が済んだかどうか分かりません。", "", {}, false,
       {"パスワードは読み直せない"}},
      {"the menu page's save", {{"213"}},
       [&] {
         InUserDialog("Uu001", 1, [&](UserProp& u) {
           u.List1->setCurrentRow(0);
           QTest::keyClick(u.List1, Qt::Key_Space);
           QTest::mouseClick(u.Command3[0], Qt::LeftButton);  // 登録, OK
           EXPECT_TRUE(u.closed);
         });
       },
       "メニュー利用の登録は済んでいます", "", {}, true},
      // The new user's 204 is carried out but both it and the read after it go unanswered;
      // 登録 again is refused by the service (the id is in use).
      {"a new user saved again", {{"204"}, {"106", 0, false}},
       [&] {
         InNewUserDialog([&](UserProp& u) {
           Register(u, "n100", "新規 太郎", "シンキ タロウ");
           EXPECT_EQ(u.TabStrip1->count(), 1);
           const auto first = prompter_.Texts();
           ASSERT_FALSE(first.empty());
           EXPECT_NE(first.back().find("ユーザー「n100」の登録が済んだかどうか分かりません。"),
                     std::string::npos)
               << first.back();
           Type(u.Text1[5], "abcd1234");
           QTest::mouseClick(u.Command1[0], Qt::LeftButton);  // 登録 again, OK
           // The service refuses the id now in use: this 登録 did nothing, whoever's user
           // holds the id, and a read that cannot see the password does not make it done.
           // The service's words ask for another ID; the box adds that the user holding this
           // one may be this dialog's own, so the person is not registered twice.
           const auto texts = prompter_.Texts();
           ExpectWords(texts.back(),
                       {"すでに別のユーザーが", "違う【ユーザーID】",
                        "その登録で作られたものかもしれません", "同じ人を別のユーザーIDで登録する前に"},
                       {"済んでいます"});
           GrabBox("lost-reply-new-user-again", "ユーザー情報", texts.back());
           EXPECT_EQ(u.TabStrip1->count(), 1);  // still the new user's page
         });
       },
       "ユーザー「n100」の登録", "SELECT COUNT(*) FROM T_USER WHERE USER_ID = ?", {"n100"}, false},
      // Another administrator registers the same person under the same ID just before: the
      // service refuses this 204 and the refusal is cut off. The user read back, alike in
      // every value a read shows, may be the other administrator's.
      {"a new user another administrator registered alike", {{"204", 0, true, /*othersFirst=*/true}},
       [&] {
         InNewUserDialog([&](UserProp& u) {
           Register(u, "n300", "重複 花子", "チョウフク ハナコ");
           EXPECT_EQ(u.TabStrip1->count(), 1);  // still the new user's page
         });
       },
       "ユーザー「n300」の登録が済んだかどうか分かりません。",
       "SELECT COUNT(*) FROM T_USER WHERE USER_ID = ?", {"n300"}, false,
       {"他の管理者が登録したものかを", "現在の登録内容：ユーザー「n300」"}},
      // A 207 that never reached the service, while another administrator added the user and
      // gave the membership a post: that is no membership a 207 makes.
      {"an add never passed on, another administrator's membership there",
       {After({"207", 0, false}, {"ReqNo=207&DBFlg=0" + ofU005,
                                  "ReqNo=208&DBFlg=0" + ofU005 + "&Primary=0&Post_cd=01&ST_Ymd=" +
                                      today_ + "&ED_Ymd=99999999"})},
       addToSoumu, "「総務部」への所属の追加が済んだかどうか分かりません。",
       "SELECT COUNT(*) FROM T_SECMEMBER WHERE USER_ID = ? AND SEC_CD = ? AND POST_CD = ?",
       {"u005", "0001", "01"}, false, {"役職 01", "他の管理者が登録したものかもしれません"}},
      {"the list's delete of a membership, its read-back failing",
       {{"209"}, {"108", 0, true, false, /*answered=*/true, noDatabase}},
       [&] { doc_->DeleteMember("u001", "0001"); },
       "「総務部」の所属の削除が済んだかどうか分かりません。",
       "SELECT 1 - COUNT(*) FROM T_SECMEMBER WHERE USER_ID = ? AND SEC_CD = ?", {"u001", "0001"},
       false, readFailed, noAdvice},
      {"an add, its read-back failing", {{"207"}, {"108", 0, true, false, true, noDatabase}},
       addToSoumu, "「総務部」への所属の追加が済んだかどうか分かりません。",
       "SELECT COUNT(*) FROM T_SECMEMBER WHERE USER_ID = ? AND SEC_CD = ?", {"u005", "0001"},
       false, readFailed, noAdvice},
      {"a section copied, its read-back failing", {{"201"}, {"103", 0, true, false, true, noDatabase}},
       sectionTo(2), "グループ「総務課」の「市民部」内へのコピーが済んだかどうか分かりません。",
       "SELECT COUNT(*) FROM T_SECTION WHERE SEC_NM = ? AND JOI_SEC = ?", {"総務課", "0002"},
       false, readFailed, noAdvice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const Strings texts = ThroughRelay(c.cuts, c.act);
    const auto box = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
      return t.find("エラーが発生しました") != std::string::npos;
    });
    ASSERT_NE(box, texts.end()) << testing::PrintToString(texts);
    // A connection cut after the request is no other program's reply.
    ExpectWords(*box, {c.said, "要求を送った後、応答の前に切れました"},
                {"このサービスのものではありません", "はされていません"});
    ExpectWords(*box, c.alsoSaid, c.unsaid);
    EXPECT_EQ(box->find("済んでいます") != std::string::npos, c.shownDone) << *box;
    if (!c.sql.empty()) {
      EXPECT_EQ(Rows(c.sql, c.params)[0][0], "1") << c.sql;
    }
    GrabBox(std::string("lost-reply-") + std::to_string(&c - cases), "所属情報", *box);
  }
}

// On the staging tables a deleted section stays, marked: a delete whose reply was lost is read
// back as done all the same, never described as a section still registered.
TEST_P(LostReplyTest, AStagingDeleteWhoseReplyWasLostIsReadBackAsDone) {
  Open("DOCMAIN_PRE.VBD");
  Relay({{"203"}});
  ClearLog();
  doc_->DeleteGroup("0003", "G0001");
  relay_.reset();
  ASSERT_FALSE(prompter_.Texts().empty());
  ExpectWords(prompter_.Texts().back(), {"グループ「総務課」の削除は済んでいます"}, {"現在の登録内容"});
  EXPECT_EQ(Rows("SELECT UPD_KBN FROM T_SECTION_WORK WHERE SEC_CD = ?", {"0003"}),
            (std::vector<Strings>{{"1"}}));
}

// A change's reply cut short on a connection that ends it (no length to tell it whole): the
// first bytes of "OK" or of an error are neither the change done nor its refusal. It is settled
// as a lost reply is, by what the service now holds.
TEST_P(LostReplyTest, AReplyCutShortIsSettledByWhatIsReadBack) {
  struct Case {
    const char* name;
    Cut cut;
    std::function<void()> act;
    std::string said;
    bool shownDone;
  };
  const std::vector<Case> cases = {
      {"a delete answered with the start of an error",
       {"209", 0, true, false, /*answered=*/true, "ERR"},
       [&] { doc_->DeleteMember("u001", "0001"); },
       "「総務部」の所属の削除は済んでいます", true},
      {"a delete never passed on, answered with the start of OK",
       {"209", 0, /*passedOn=*/false, false, true, "O"},
       [&] { doc_->DeleteMember("u001", "0001"); },
       "「総務部」の所属の削除が済んだかどうか分かりません。", false},
      {"a user's delete answered with the start of OK",
       {"206", 0, true, false, true, "O"},
       [&] { doc_->DeleteUser("u005"); },
       "ユーザー「u005」の削除は済んでいます", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const Strings texts = ThroughRelay({c.cut}, c.act);
    ASSERT_FALSE(texts.empty());
    ExpectWords(texts.back(), {c.said}, {});
    EXPECT_EQ(texts.back().find("済んでいます") != std::string::npos, c.shownDone) << texts.back();
  }
}

// A reply the service did send: its refusal did nothing, however much of the change a read
// would show.
TEST_P(LostReplyTest, ARefusalTheServiceSentIsNotDone) {
  // Another administrator registers the same person, with the same values, just before.
  const Strings texts =
      ThroughRelay({{"204", 0, true, /*othersFirst=*/true, /*answered=*/true}}, [&] {
        InNewUserDialog([&](UserProp& u) {
          Register(u, "n200", "重複 花子", "チョウフク ハナコ");
          EXPECT_EQ(u.TabStrip1->count(), 1);  // still the new user's page: nothing was saved
        });
      });
  ASSERT_FALSE(texts.empty());
  ExpectWords(texts.back(), {"ユーザーの登録でエラーが発生しました", "入力された【ユーザーID】は"},
              {"済んでいます"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM T_USER WHERE USER_ID = ?", {"n200"})[0][0], "1");
}

// An error the service writes after its commit (here: the deleted user's attachment folders
// could not be removed) is no refusal: the change was made, and the read shows it.
TEST_P(LostReplyTest, AnErrorWrittenAfterTheCommitIsSettledByWhatIsReadBack) {
  // The relay hands these bytes over as they are and the chart reads them in the service's
  // encoding, so the words stay ASCII to be found again as written.
  const std::string words = "ERROR:DELETEFOLDERerrno 1 Operation not permitted";
  const Strings texts = ThroughRelay({{"206", 0, true, false, /*answered=*/true, words}},
                                     [&] { EXPECT_EQ(doc_->DeleteUser("u005"), 0); });
  ASSERT_FALSE(texts.empty());
  ExpectWords(texts.back(),
              {words, "ユーザー「u005」の削除は済んでいます（サービスは変更を保存した後",
               "ユーザー「u005」は登録されていません。"},
              {"応答はありませんでした"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM T_USER WHERE USER_ID = ?", {"u005"})[0][0], "0");
}

INSTANTIATE_TEST_SUITE_P(Db, LostReplyTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
}  // namespace charttest
