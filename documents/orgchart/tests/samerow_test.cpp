// Every change acts on the row the user sees: list commands after a right click elsewhere in
// the tree, a stale chart beside one that renumbered sections, dialogs saving over another
// administrator's edit, a move that stops half way, and memberships the list filter hides.
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <map>

#include "documents/common/failures.h"
#include "documents/common/transport.h"
#include "platform/inet/http.h"
#include "documents/orgchart/dialogs.h"
#include "documents/orgchart/tests/chartkit.h"
#include "tests/support/wait.h"

namespace charttest {
namespace {

using host::MsgAnswer;
using orgchart::GroupProp;
using orgchart::UserProp;
using Strings = std::vector<std::string>;

class SameRowTest : public ChartTest {
 protected:
  void Populate() override {
    ChartTest::Populate();
    orgtest::InsertAdmin(conn_, "admin2", "admin2-pw");
  }
  // A second chart on the same organisation, as another administrator's window.
  std::unique_ptr<orgchart::DocMain> OpenOther() {
    otherBrowser_ = std::make_unique<host::BrowserHost>(
        "http://127.0.0.1:" + std::to_string(server_.Port()) + "/asp/admin/orgshift/DOCMAIN.VBD");
    otherBrowser_->SetNavigator(&navigator_);
    auto doc = std::make_unique<orgchart::DocMain>(otherBrowser_.get());
    doc->ymd = [this](int days) { return orgtest::AddDays(today_, days); };
    doc->resize(1000, 640);
    doc->show();
    doc->UserDocument_Show();
    return doc;
  }
  QPoint NodeCentre(const std::string& key) {
    return doc_->TreeView1->visualItemRect(Node(key)).center();
  }
  QPoint RowCentre(const std::string& key) {
    auto* view = doc_->ListView1->ReportView();
    return view->visualRect(view->model()->index(doc_->ListView1->FindKey(key), 0)).center();
  }
  void ClickToolbar(const std::string& key) {
    QTest::mouseClick(doc_->Toolbar1->widgetForAction(doc_->ToolbarButton(key)), Qt::LeftButton);
  }
  // One request of another administrator, made with that administrator's own login (the
  // chart's login is the browser session again afterwards).
  std::string AsOther(const std::string& query) {
    const auto mine = inet::BrowserSession();
    if (!otherSession_) {
      // A login carries the browser's cookies, and would end the chart's own session.
      inet::SetBrowserSession(nullptr);
      otherSession_ = std::make_shared<inet::Session>("127.0.0.1", server_.Port());
      std::string err;
      EXPECT_TRUE(otherSession_->Login("admin2", "admin2-pw", err)) << err;
    }
    inet::SetBrowserSession(otherSession_);
    const std::string reply =
        docs::GetRequestData(doc_->strConnectServer, doc_->pubRequestASP, query);
    inet::SetBrowserSession(mine);
    return reply;
  }
  std::unique_ptr<host::BrowserHost> otherBrowser_;
  std::shared_ptr<inet::Session> otherSession_;
};

TEST_P(SameRowTest, AListCommandActsOnTheSectionTheListShows) {
  auto& doc = Open();
  // 総務部 listed; a right click on 総務課 selects it in the tree and leaves the list.
  QTest::mouseClick(doc.TreeView1->viewport(), Qt::LeftButton, {}, NodeCentre("G0001"));
  Node("G0001")->setExpanded(true);
  QTest::mouseClick(doc.TreeView1->viewport(), Qt::RightButton, {}, NodeCentre("G0003"));
  doc.PUM_MENU1->hide();
  ASSERT_EQ(doc.TreeView1->SelectedKey(), "G0003");
  ASSERT_NE(doc.ListView1->FindKey("Uu001"), -1);  // still 総務部's members
  QTest::mouseClick(doc.ListView1->ReportView()->viewport(), Qt::LeftButton, {},
                    RowCentre("Uu003"));
  doc.ListView1_GotFocus();  // (offscreen windows get no focus events)
  ClearLog();
  ClickToolbar("delete");  // 削除, then OK
  EXPECT_EQ(Query("209"), "ReqNo=209&DBFlg=0&Group_cd=0001&User_cd=u003");
  EXPECT_EQ(Memberships("u003"), (Strings{"0003 0 20200101 99999999 "}));
  EXPECT_EQ(doc.ListView1->FindKey("Uu003"), -1);

  // A cut of a member there takes the listed section as the one the user leaves.
  QTest::mouseClick(doc.TreeView1->viewport(), Qt::RightButton, {}, NodeCentre("G0002"));
  doc.PUM_MENU1->hide();
  QTest::mouseClick(doc.ListView1->ReportView()->viewport(), Qt::LeftButton, {},
                    RowCentre("Uu001"));
  doc.ListView1_GotFocus();
  doc.ListView1_MouseDown(Qt::LeftButton, Qt::LeftButton, doc.ListView1->FindKey("Uu001"));
  doc.PUM_Cut_Click();
  EXPECT_EQ(doc.pubCutItemMember, "G0001");

  // A new section made from there goes under the listed section, not the one right-clicked.
  ASSERT_EQ(doc.TreeView1->SelectedKey(), "G0002");
  ClearLog();
  doc.showModal = [&](QDialog& d) {
    auto& g = static_cast<GroupProp&>(d);
    g.Text1[0]->setText(QStringLiteral("企画課"));
    QTest::mouseClick(g.Command1[0], Qt::LeftButton);  // 登録, then OK
  };
  ClickToolbar("newg");
  EXPECT_EQ(ParamOf(Query("201"), "Group_cd"), "0001");
}

TEST_P(SameRowTest, AStaleChartNeverActsOnASectionThatTookADeletedCode) {
  auto& a = Open();
  auto b = OpenOther();
  // Chart A deletes 総務課 (0003, the highest code) and adds 企画課 under 市民部.
  ASSERT_EQ(a.DeleteGroup("0003", "G0001"), 0);
  GroupProp& g = a.frmGroupProp();
  g.Prepare(a.strConnectServer, a.pubRequestASP, nullptr);
  ASSERT_EQ(g.InsertGroup("0002", "企画課", "", "", ""), 0);
  const auto added = Rows("SELECT SEC_CD FROM T_SECTION WHERE SEC_NM = ?", {"企画課"});
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0][0], "0004");

  // Chart B, another administrator's, still shows 総務課: registering a user into it and
  // deleting it are refused, and 企画課 is untouched.
  LoginAs("admin2", "admin2-pw");
  ASSERT_NE(b->TreeView1->Node("G0003"), nullptr);
  b->pubFlgCutmode = 0;
  EXPECT_EQ(b->ChangeMember("u005", "0003", ""), -1);
  EXPECT_EQ(b->DeleteGroup("0003", "G0001"), -1);
  EXPECT_EQ(Memberships("u005"), (Strings{"0002 1 20200101 99999999 "}));
  EXPECT_EQ(Rows("SELECT SEC_CD, JOI_SEC FROM T_SECTION WHERE SEC_NM = ?", {"企画課"}),
            (std::vector<Strings>{{"0004", "0002"}}));
  // After the refusal chart B shows the server's sections.
  EXPECT_EQ(b->TreeView1->Node("G0003"), nullptr);
  EXPECT_NE(b->TreeView1->Node("G0004"), nullptr);
}

TEST_P(SameRowTest, SavingAfterDeletingAMembershipWritesNoOtherRow) {
  auto& doc = Open();
  ClickNode("G0001");
  doc.ListView1_GotFocus();
  SelectItem("Uu003");
  bool driven = false;
  doc.showModal = [&](QDialog& d) {
    auto& u = static_cast<UserProp&>(d);
    u.show();
    QApplication::processEvents();
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < u.ListView1->topLevelItemCount(); ++i) {
      if (u.ListView1->topLevelItem(i)->data(0, Qt::UserRole).toString() == "0001") {
        row = u.ListView1->topLevelItem(i);
      }
    }
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(u.ListView1->viewport(), Qt::LeftButton, {},
                      u.ListView1->visualItemRect(row).center());
    QTest::mouseClick(u.Command2[1], Qt::LeftButton);  // 削除, then OK
    QTest::mouseClick(u.Command2[0], Qt::LeftButton);  // 登録, then OK
    // The boxes no longer hold a row's values, and 登録 waits for a row to be chosen.
    EXPECT_FALSE(u.Command2[0]->isEnabled());
    EXPECT_TRUE(u.Text3[0]->text().isEmpty());
    Grab("user-membership-after-delete", &u);
    u.hide();
    driven = true;
  };
  ClearLog();
  doc.PUM_Property_Click();
  ASSERT_TRUE(driven);
  EXPECT_EQ(Query("208"), "");
  EXPECT_EQ(Memberships("u003"), (Strings{"0003 0 20200101 99999999 "}));
}

TEST_P(SameRowTest, ADropActsOnlyOnTheItemItsDragCarries) {
  auto& a = Open();
  auto b = OpenOther();
  const Strings u001 = Memberships("u001"), u005 = Memberships("u005");
  // Chart A: a drag of 山田 太郎 given up with Esc leaves nothing behind.
  ClickNode("G0001");
  Node("G0001")->setExpanded(true);
  a.ListView1_GotFocus();
  a.ListView1_MouseDown(Qt::LeftButton, Qt::LeftButton, SelectItem("Uu001"));
  Drag(nullptr);
  EXPECT_FALSE(a.flgDragging);

  // Chart B drags 青木 一 (市民部) over chart A's 総務課, in the tree and in the list: chart A
  // started no drag, so it acts on nothing, and never on the item it last pressed.
  b->TreeView1->Select(b->TreeView1->Node("G0002"));
  b->TreeView1_NodeClick(b->TreeView1->Node("G0002"));
  b->ListView1_GotFocus();
  const int row = b->ListView1->FindKey("Uu005");
  ASSERT_GE(row, 0);
  b->ListView1->Select(row);
  b->ListView1_MouseDown(Qt::LeftButton, Qt::LeftButton, row);
  ClearLog();
  Drag([&](const QMimeData* data) {
    a.TreeView1_DragOver(Node("G0003"));
    a.TreeView1_DragDrop(data);
    a.ListView1_DragOver(a.ListView1->FindKey("G0003"));
    a.ListView1_DragDrop(data);
  }, b.get());
  EXPECT_TRUE(prompter_.Shown().empty()) << prompter_.Texts()[0];
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Memberships("u001"), u001);
  EXPECT_EQ(Memberships("u005"), u005);

  // Inside A's own drag, data naming another item is refused as well.
  a.ListView1_MouseDown(Qt::LeftButton, Qt::LeftButton, SelectItem("Uu001"));
  Drag([&](const QMimeData*) {
    std::unique_ptr<QMimeData> other(orgchart::ChartDragData("list", "Uu004"));
    a.TreeView1_DragOver(Node("G0003"));
    a.TreeView1_DragDrop(other.get());
  });
  EXPECT_TRUE(prompter_.Shown().empty());
  EXPECT_TRUE(Sent().empty());

  // The drag's own data moves the dragged user, and only that one.
  a.ListView1_MouseDown(Qt::LeftButton, Qt::LeftButton, SelectItem("Uu001"));
  DragOntoNode("G0003");
  ASSERT_EQ(prompter_.Texts().size(), 1u);
  EXPECT_EQ(prompter_.Texts()[0], "ユーザー 「山田 太郎」 を 「総務課」 に異動します。よろしいですか？");
  EXPECT_EQ(Memberships("u001"), (Strings{"0003 1 20010401 99999999 "}));
  EXPECT_EQ(Memberships("u005"), u005);
  EXPECT_FALSE(a.flgDragging);
}

TEST_P(SameRowTest, TheMembershipBoxesFollowTheCurrentRowHoweverItIsChosen) {
  // 山田 太郎 was also in 市民部 in 2010, not primary.
  orgtest::InsertMember(conn_, {"0002", "u001", "0", "009", "", "20100101", "20101231"});
  Open();
  InUserDialog("Uu001", 2, [&](UserProp& u) {
    auto rowOf = [&](const char* code) {
      for (int i = 0; i < u.ListView1->topLevelItemCount(); ++i) {
        if (u.ListView1->topLevelItem(i)->data(0, Qt::UserRole).toString() == code) return i;
      }
      return -1;
    };
    const int own = rowOf("0001"), old = rowOf("0002");
    ASSERT_TRUE(own >= 0 && old >= 0);
    QTest::mouseClick(u.ListView1->viewport(), Qt::LeftButton, {},
                      u.ListView1->visualItemRect(u.ListView1->topLevelItem(old)).center());
    ASSERT_EQ(u.Text3[0]->text(), "2010");
    // The arrow key makes 総務部's row current: the boxes show its values.
    QTest::keyClick(u.ListView1, own < old ? Qt::Key_Up : Qt::Key_Down);
    ASSERT_EQ(u.ListView1->currentItem(), u.ListView1->topLevelItem(own));
    EXPECT_EQ(u.Text3[0]->text(), "2001");
    EXPECT_TRUE(u.Text3[3]->text().isEmpty());
    EXPECT_TRUE(u.Check2->isChecked());
    EXPECT_EQ(u.Combo1->currentData().toString(), "01");
    EXPECT_TRUE(u.Command2[0]->isEnabled());
    Grab("user-membership-keyboard", &u);
    QTest::mouseClick(u.Command2[0], Qt::LeftButton);  // 登録, then OK
  });
  EXPECT_EQ(ParamOf(Query("208"), "Group_cd"), "0001");
  EXPECT_EQ(Memberships("u001"),
            (Strings{"0001 1 20010401 99999999 01", "0002 0 20100101 20101231 "}));
}

TEST_P(SameRowTest, ALockedMailBoxKeepsTheStoredMailSettings) {
  // The kit's mail mode is not "2": the user dialog shows no mail use and locks its box.
  testsupport::Exec(conn_, "UPDATE T_USER SET MAIL_USE_FLG = '1', IMAIL_FLG = '1' WHERE USER_ID = ?",
                    {"u001"});
  Open();
  ClearLog();
  InUserDialog("Uu001", 0, [&](UserProp& u) {
    ASSERT_FALSE(u.Combo2->isEnabled());
    ASSERT_FALSE(u.Check1->isEnabled());
    u.Text1[7]->setText(QStringLiteral("5678"));
    for (int i : {4, 5}) u.Text1[i]->setText(QStringLiteral("pw1234"));  // none stored yet
    QTest::mouseClick(u.Command1[0], Qt::LeftButton);  // 登録, then OK
  });
  EXPECT_EQ(ParamOf(Query("205"), "Mail_UFL"), "1");
  EXPECT_EQ(Rows("SELECT EXT_TEL, MAIL_USE_FLG, IMAIL_FLG FROM T_USER WHERE USER_ID = ?", {"u001"}),
            (std::vector<Strings>{{"5678", "1", "1"}}));
}

TEST_P(SameRowTest, AMoveSeesMembershipsTheFilterHides) {
  // u005 was in 総務部 until yesterday, with a post: history the move must not overwrite.
  orgtest::InsertMember(conn_, {"0001", "u005", "0", "009", "02", "20150401", yesterday_});
  auto& doc = Open();
  ClickToolbar("hide");  // 期間外ユーザー非表示
  ASSERT_EQ(doc.flgDispinvalidUser, "1");
  ClickNode("G0002");
  const Strings before = Memberships("u005");
  ClearLog();
  doc.pubFlgCutmode = 1;
  EXPECT_EQ(doc.ChangeMember("u005", "0001", "G0002"), -1);
  EXPECT_EQ(Query("207"), "");
  EXPECT_EQ(ParamOf(Query("104"), "S_OPT"), "0");
  EXPECT_EQ(Memberships("u005"), before);
  ASSERT_EQ(prompter_.Texts().size(), 1u);
  EXPECT_EQ(prompter_.Texts()[0], "ユーザー「青木 一」は、既にこのグループに所属しています。");
}

TEST_P(SameRowTest, AMembershipThatHasEndedIsNeitherMovedNorCopied) {
  // u002's membership of 総務部 ended yesterday: moving it would give 市民部 a past the user
  // never had there, transferring it would move its end; either way nothing is written.
  const std::string ended = yesterday_.substr(0, 4) + "/" + yesterday_.substr(4, 2) + "/" +
                            yesterday_.substr(6, 2);
  for (long mode : {1L, 2L}) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    const Strings before = Memberships("u002");
    auto& doc = Open();
    ClickNode("G0001");
    ClearLog();
    doc.pubFlgCutmode = mode;
    EXPECT_EQ(doc.ChangeMember("u002", "0002", "G0001"), -1);
    EXPECT_EQ(ReqNos(), (Strings{"104", "104"}));
    EXPECT_EQ(Memberships("u002"), before);
    ASSERT_EQ(prompter_.Texts().size(), 1u);
    const std::string text = prompter_.Texts()[0];
    for (const std::string& s : {"「総務部」の所属は " + ended + " で終了しています。",
                                 std::string("終了した所属は移動・コピーできません"),
                                 std::string("「市民部」への所属は、ユーザー情報の所属情報で登録してください。")}) {
      EXPECT_NE(text.find(s), std::string::npos) << text;
    }
  }
}

TEST_P(SameRowTest, AMoveThatStopsHalfWayIsTakenBackOrSaysWhatHolds) {
  // A later step the service refuses did nothing: the move is taken back (the chart's own bare
  // new membership removed, a removed old one put back). A step whose reply was lost may have
  // been carried out, and a new membership that is not bare is not the chart's own: then
  // nothing is taken back and the message says what holds.
  struct Case {
    const char* name;
    std::string user, from, to;
    std::map<std::string, std::function<void()>> before;  // run before the chart's request
    Strings reqNos;
    Strings memberships;  // section and flag of each membership afterwards
    Strings said;
    bool undone;
    bool asBefore = true;  // taken back: the memberships are as before the move
  };
  bool stopped = false;
  auto stop = [&] {
    server_.Stop();
    stopped = true;
  };
  auto restart = [&] {
    if (!stopped) return;
    ASSERT_NO_FATAL_FAILURE(RestartService());
    stopped = false;
  };
  int finalUpdates = 0;
  const Case cases[] = {
      {"the service refuses to let the last administrator go",
       "admin", "ADMN", "0002", {},
       {"104", "104", "207", "108", "209", "108", "209", "108"},
       {"ADMN 0 "},
       {"移動は取り消しました。", "「市民部」に追加した所属を削除しました。",
        "ユーザー「admin」の現在の所属："},
       true},
      {"the take-back's removal was carried out but its reply was lost",
       "admin", "ADMN", "0002",
       {{"209",
         [&] {
           if (finalUpdates++ == 0) return;
           testsupport::Exec(conn_, "DELETE FROM T_SECMEMBER WHERE SEC_CD = ? AND USER_ID = ?",
                             {"0002", "admin"});
           stop();
         }},
        {"108", restart}},
       {"104", "104", "207", "108", "209", "108", "209", "108"},
       {"ADMN 0 "},
       {"移動を取り消せませんでした。",
        "「市民部」に追加した所属の削除は済んでいます（応答はありませんでしたが、処理されていました）。"},
       false},
      {"the final 208 and the take-back are refused: the removed source is named with its values",
       "u001", "0001", "0002",
       {{"208",
         [&] {
           if (finalUpdates++ != 0) return;
           ASSERT_EQ(AsOther("ReqNo=207&DBFlg=0&Group_cd=0003&User_cd=u001"), "OK");
           ASSERT_EQ(AsOther("ReqNo=208&DBFlg=0&Group_cd=0003&User_cd=u001&Primary=1&Post_cd=&"
                             "ST_Ymd=20000101&ED_Ymd=99999999"),
                     "OK");
         }}},
       {"104", "104", "207", "108", "209", "208", "108", "207", "208", "209", "108"},
       {"0002 0 ", "0003 1 "},
       {"・「総務部」の所属の削除（区分 プライマリ、役職 01、所属期間 2001/04/01～）",
        "移動を取り消せませんでした。", "「市民部」の所属は、この取り消しでは削除していません。"},
       false},
      {"another administrator moves the user elsewhere first: the source 209 is refused",
       "u001", "0001", "0002",
       {{"209",
         [&] {
           if (finalUpdates++ != 0) return;
           ASSERT_EQ(AsOther("ReqNo=207&DBFlg=0&Group_cd=0003&User_cd=u001"), "OK");
           ASSERT_EQ(AsOther("ReqNo=209&DBFlg=0&Group_cd=0001&User_cd=u001"), "OK");
           ASSERT_EQ(AsOther("ReqNo=208&DBFlg=0&Group_cd=0003&User_cd=u001&Primary=1&Post_cd=&"
                             "ST_Ymd=20010401&ED_Ymd=99999999"),
                     "OK");
         }}},
       {"104", "104", "207", "108", "209", "108", "209", "108"},
       {"0003 1 "},
       {"「総務部」の所属は、この操作の間に他の管理者によって削除または移動されています。",
        "移動は取り消しました。", "「市民部」に追加した所属を削除しました。",
        "ユーザー「u001」の現在の所属：総務課"},
       true, false},
      {"another administrator removes the new membership before the final 208 (refused)",
       "u001", "0001", "0002",
       {{"208",
         [&] {
           if (finalUpdates++ == 0) {
             ASSERT_EQ(AsOther("ReqNo=209&DBFlg=0&Group_cd=0002&User_cd=u001"), "OK");
           }
         }}},
       {"104", "104", "207", "108", "209", "208", "108", "207", "208", "108"},
       {"0001 1 "},
       {"移動は取り消しました。", "「総務部」の所属を元の区分・役職・所属期間に戻しました。",
        "「市民部」の所属は、既に他の管理者により削除されています。"},
       true},
      {"another administrator added the same membership first",
       "u001", "0001", "0002",
       {{"207", [&] { ASSERT_EQ(AsOther("ReqNo=207&DBFlg=0&Group_cd=0002&User_cd=u001"), "OK"); }},
        {"209", stop},
        {"108", restart}},
       {"104", "104", "207", "108", "209", "108"},
       {"0001 1 ", "0002 0 "},
       {"「総務部」の所属の削除が済んだかどうか分かりません。",
        "「総務部」の現在の所属：区分 プライマリ、役職 01、所属期間 2001/04/01～"},
       false},
      {"the service is gone before the removal",
       "u001", "0001", "0002", {{"209", stop}},
       {"104", "104", "207", "108", "209", "108"},
       {"0001 1 ", "0002 0 "},
       {"ユーザー「u001」の現在の所属を読み取れませんでした。",
        "「市民部」への所属の追加は済んでいます。\r\n「総務部」の所属の削除が済んだかどうか分かりません。"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    otherSession_.reset();  // a new server: the other administrator logs in again
    stopped = false;
    finalUpdates = 0;
    if (c.user == "admin") {
      testsupport::Exec(conn_, "DELETE FROM T_SECMEMBER WHERE USER_ID = ?", {"admin2"});
    }
    const Strings before = Memberships(c.user);
    auto& doc = Open();
    if (c.from != "ADMN") ClickNode("G" + c.from);
    doc.onRequest = [&](const std::string& q) {
      sent_.push_back(q);
      const auto it = c.before.find(q.substr(6, 3));
      if (it != c.before.end()) it->second();
    };
    ClearLog();
    doc.pubFlgCutmode = 1;
    EXPECT_EQ(doc.ChangeMember(c.user, c.to, "G" + c.from), -1);
    doc.onRequest = nullptr;
    EXPECT_EQ(ReqNos(), c.reqNos);
    EXPECT_EQ(ParamOf(Query("209"), "Group_cd"), c.from);
    ASSERT_NO_FATAL_FAILURE(RestartService());
    Strings now;
    for (const std::string& m : Memberships(c.user)) now.push_back(m.substr(0, 7));
    EXPECT_EQ(now, c.memberships);
    // Taken back: the old membership is again as it was, post and period included.
    if (c.undone && c.asBefore) {
      EXPECT_EQ(Memberships(c.user), before);
    }
    ASSERT_EQ(prompter_.Texts().size(), 1u);
    const std::string text = prompter_.Texts()[0];
    EXPECT_EQ(text.find("取り消しました") != std::string::npos, c.undone) << text;
    for (const std::string& s : c.said) EXPECT_NE(text.find(s), std::string::npos) << text;
    GrabBox(std::string("move-stopped-") + std::to_string(&c - cases), "所属情報", text);
  }
  // The removal was carried out, its reply lost, or the request repeated on its way and the
  // chart's own copy refused as "no such row": the new membership is all the user holds, so
  // the move goes on and gives it the old one's values; nothing is taken back.
  for (const bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "reply lost" : "repeated request refused");
    TearDown();
    SetUp();
    otherSession_.reset();
    stopped = false;
    auto& moving = Open();
    ClickNode("G0001");
    bool once = false;
    moving.onRequest = [&](const std::string& q) {
      sent_.push_back(q);
      if (q.compare(6, 3, "209") == 0 && !once) {
        once = true;
        ASSERT_EQ(AsOther("ReqNo=209&DBFlg=0&Group_cd=0001&User_cd=u001"), "OK");
        if (lost) stop();
      }
      if (q.compare(6, 3, "108") == 0) restart();
    };
    ClearLog();
    moving.pubFlgCutmode = 1;
    EXPECT_EQ(moving.ChangeMember("u001", "0002", "G0001"), 0);
    moving.onRequest = nullptr;
    EXPECT_EQ(ReqNos(), (Strings{"104", "104", "207", "108", "209", "108", "208"}));
    ASSERT_NO_FATAL_FAILURE(RestartService());
    const Strings now = Memberships("u001");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].substr(0, 7), "0002 1 ");
    EXPECT_EQ(prompter_.Texts(), Strings{});
  }

  // The service stops before the final 208: the message names each change made and not made.
  TearDown();
  SetUp();
  auto& doc = Open();
  ClickNode("G0001");
  doc.onRequest = [&](const std::string& q) {
    sent_.push_back(q);
    if (q.compare(6, 3, "208") == 0) server_.Stop();
  };
  ClearLog();
  doc.pubFlgCutmode = 1;
  EXPECT_EQ(doc.ChangeMember("u001", "0002", "G0001"), -1);
  doc.onRequest = nullptr;
  ASSERT_NO_FATAL_FAILURE(RestartService());
  const Strings now = Memberships("u001");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].substr(0, 7), "0002 0 ");
  ASSERT_EQ(prompter_.Texts().size(), 1u);
  for (const char* s : {"・「市民部」への所属の追加", "・「総務部」の所属の削除",
                        "「市民部」の所属の区分（プライマリ）と所属期間（2001/04/01～）"}) {
    EXPECT_NE(prompter_.Texts()[0].find(s), std::string::npos) << prompter_.Texts()[0];
  }
  GrabBox("move-stopped-before-208", "所属情報", prompter_.Texts()[0]);
}

TEST_P(SameRowTest, ADialogWhoseLoadFailedIsNeitherShownNorSaved) {
  // The service does not answer one load of a dialog (it is stopped for that request and back
  // for the next). Were the dialog shown, its 登録 would write empty or stale boxes: the
  // section opened before renamed, every menu turned off, the user's mail and post erased.
  struct Case {
    const char* name;
    std::function<void()> before;  // an earlier opening (its dialog closed at once)
    std::function<void()> open;
    std::string failing;  // the request the service does not answer
    int page;             // the user dialog's page whose 登録 a user would press
  };
  auto& doc = Open();
  auto closeAtOnce = [&](QDialog&) {};
  auto sectionDialog = [&](const char* key) {
    return [&, key] {
      ClickNode(key);
      doc.TreeView1_GotFocus();
      doc.PUM_Property_Click();
    };
  };
  auto userDialog = [&] {
    ClickNode("G0001");
    doc.ListView1_GotFocus();
    ASSERT_GE(SelectItem("Uu001"), 0);
    doc.PUM_Property_Click();
  };
  auto newSection = [&] {
    ClickNode("G0001");
    doc.TreeView1_GotFocus();
    doc.PUM_CreateGroup_Click();
  };
  const Case cases[] = {
      {"section dialog after another section's", sectionDialog("G0001"), sectionDialog("G0002"), "105", 0},
      {"section dialog after a new-section dialog", newSection, sectionDialog("G0002"), "105", 0},
      {"section dialog, its mailing lists unread", nullptr, sectionDialog("G0002"), "107", 0},
      {"user dialog, user page unread", nullptr, userDialog, "106", 0},
      {"user dialog, menu page unread", nullptr, userDialog, "110", 1},
      {"user dialog, membership page unread", nullptr, userDialog, "108", 2},
  };
  auto snapshot = [&] {
    return std::vector<std::vector<std::vector<std::string>>>{
        Rows("SELECT * FROM T_SECTION ORDER BY SEC_CD"), Rows("SELECT * FROM T_USER ORDER BY USER_ID"),
        Rows("SELECT * FROM MENU_USER ORDER BY USER_ID"),
        Rows("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID")};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      doc.showModal = closeAtOnce;
      c.before();
    }
    const auto before = snapshot();
    bool shown = false;
    doc.showModal = [&](QDialog& d) {
      // What a user would do with the dialog: 登録 on the page, answering OK.
      shown = true;
      d.show();
      if (auto* g = dynamic_cast<GroupProp*>(&d)) {
        if (g->Text1[0]->text().isEmpty()) g->Text1[0]->setText(QStringLiteral("市民部"));
        QTest::mouseClick(g->Command1[0], Qt::LeftButton);
      } else if (auto* u = dynamic_cast<UserProp*>(&d)) {
        QTest::mouseClick(u->TabStrip1, Qt::LeftButton, {}, u->TabStrip1->tabRect(c.page).center());
        QApplication::processEvents();
        if (c.page == 0) {
          u->Text1[2]->setText(QStringLiteral("ヤマダ　タロウ"));
          u->Text1[4]->setText(QStringLiteral("new-pw-1"));
          u->Text1[5]->setText(QStringLiteral("new-pw-1"));
        }
        if (c.page == 2 && u->ListView1->topLevelItemCount() > 0) ClickMembership(*u, "0001");
        QPushButton* save = std::array{u->Command1[0], u->Command3[0], u->Command2[0]}[c.page];
        if (save->isEnabled()) QTest::mouseClick(save, Qt::LeftButton);
      }
      d.hide();
    };
    bool stopped = false, back = false;
    doc.onRequest = [&](const std::string& q) {
      sent_.push_back(q);
      if (!stopped && q.compare(6, 3, c.failing) == 0) {
        server_.Stop();
        stopped = true;
      } else if (stopped && !back) {
        back = true;
        RestartService();
      }
    };
    ClearLog();
    c.open();
    doc.onRequest = nullptr;
    if (stopped && !back) {
      ASSERT_NO_FATAL_FAILURE(RestartService());
    }
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(shown);
    for (const char* change : {"202", "205", "208", "213"}) EXPECT_EQ(Query(change), "") << change;
    EXPECT_EQ(snapshot(), before);
    ASSERT_FALSE(prompter_.Texts().empty());
    EXPECT_NE(prompter_.Texts()[0].find("エラーが発生しました"), std::string::npos) << prompter_.Texts()[0];
  }
  // The dialogs themselves refuse a save of what they never loaded, however they are reached.
  GroupProp group;
  group.Prepare(doc.strConnectServer, doc.pubRequestASP, [&](const std::string& q) { sent_.push_back(q); });
  group.strGroupCD = "0001";
  group.Text1[0]->setText(QStringLiteral("市民部"));
  UserProp user;
  user.Prepare(doc.strConnectServer, doc.pubRequestASP, [&](const std::string& q) { sent_.push_back(q); });
  user.Text1[0]->setText(QStringLiteral("u001"));
  user.Text1[1]->setText(QStringLiteral("山田 太郎"));
  user.Text1[2]->setText(QStringLiteral("ヤマダ　タロウ"));
  ClearLog();
  group.Command1_Click(0);
  user.Command1_Click(0);
  user.Command3_Click(0);
  EXPECT_TRUE(Sent().empty());
  ASSERT_EQ(prompter_.Texts().size(), 3u);
  for (const std::string& t : prompter_.Texts()) {
    EXPECT_EQ(t, "この画面の情報を読み込めていないため、登録できません。\r\n画面を閉じて、開き直してください。");
  }
}

TEST_P(SameRowTest, AStaleRowNeverActsOnAnotherUserWhoGotItsUserId) {
  // The list shows 伊藤 花子 (u002); another administrator deletes her and registers another
  // person under the same user ID, in the same section: of another name, or of the same name
  // (two staff of one name are ordinary) with another post and membership. Every command on
  // the stale row is refused.
  auto& doc = Open();
  auto registerAs = [&](const std::string& name, const char* kana, const char* post,
                        const std::string& start) {
    ASSERT_EQ(AsOther("ReqNo=206&DBFlg=0&User_cd=u002"), "OK");
    ASSERT_EQ(AsOther("ReqNo=204&DBFlg=0&User_cd=u002&User_KJ=" + docs::UrlEncode(name) +
                      "&User_KN=" + docs::UrlEncode(kana) + "&User_PS=&Post_NM=" +
                      docs::UrlEncode(post) + "&Mail_UFL=0"),
              "OK");
    ASSERT_EQ(AsOther("ReqNo=207&DBFlg=0&Group_cd=0001&User_cd=u002"), "OK");
    ASSERT_EQ(AsOther("ReqNo=208&DBFlg=0&Group_cd=0001&User_cd=u002&Primary=0&Post_cd=&ST_Ymd=" +
                      start + "&ED_Ymd=99999999"),
              "OK");
  };
  const std::string refusal =
      "ユーザー「伊藤 花子」は、一覧を表示した後で削除されたか、変更されています。\r\n"
      "一覧を更新してから、もう一度操作してください。";
  struct Case {
    const char* name;
    std::string list;  // the list the row is on
    std::function<void()> act;
    bool listedAfter;  // the list still shows the row's section afterwards
  };
  const Case cases[] = {
      {"delete from the section's list", "G0001", [&] { ClickToolbar("delete"); }, true},
      {"drag onto another section", "G0001", [&] { DragOntoNode("G0002"); }, true},
      {"cut and paste into another section", "G0001",
       [&] {
         doc.PUM_Cut_Click();
         ClickNode("G0002");
         doc.TreeView1_GotFocus();
         doc.PUM_Paste_Click();
       },
       false},
      {"property dialog", "G0001", [&] { doc.PUM_Property_Click(); }, true},
      {"delete from the user list", "A", [&] { ClickToolbar("delete"); }, true},
  };
  bool shown = false;
  doc.showModal = [&](QDialog&) { shown = true; };
  for (const std::string second : {"伊藤 次郎", "伊藤 花子"}) {
    for (const Case& c : cases) {
      // The property dialog shows what it loads: the person it opens is the one it shows.
      if (second == "伊藤 花子" && c.list != "A" && std::string(c.name) == "property dialog") continue;
      SCOPED_TRACE(second + ": " + c.name);
      shown = false;
      registerAs("伊藤 花子", "イトウ ハナコ", "主査", "20200401");
      ClickNode(c.list);
      doc.ListView1_GotFocus();
      const int row = SelectItem("Uu002");
      ASSERT_GE(row, 0);
      ASSERT_EQ(doc.ListView1->Text(row), "伊藤 花子");
      doc.ListView1_MouseDown(Qt::LeftButton, Qt::LeftButton, row);
      doc.ListView1_MouseUp(Qt::LeftButton);
      registerAs(second, "イトウ", "主事", today_);
      const Strings held = Memberships("u002");
      ClearLog();
      c.act();
      for (const char* change : {"206", "207", "208", "209"}) EXPECT_EQ(Query(change), "") << change;
      EXPECT_FALSE(shown);
      EXPECT_EQ(Memberships("u002"), held);
      EXPECT_EQ(Rows("SELECT NAME_KJ, POST_NM FROM T_USER WHERE USER_ID = ?", {"u002"}),
                (std::vector<Strings>{{second, "主事"}}));
      const auto& texts = prompter_.Texts();
      EXPECT_NE(std::find(texts.begin(), texts.end(), refusal), texts.end())
          << (texts.empty() ? "" : texts.back());
      if (c.listedAfter) {
        // The list shows the server's truth afterwards.
        const int now = doc.ListView1->FindKey("Uu002");
        ASSERT_GE(now, 0);
        EXPECT_EQ(doc.ListView1->Text(now), second);
      }
    }
  }
}

TEST_P(SameRowTest, AStaleRowNeverActsOnAMembershipChangedMeanwhile) {
  // The same person, but another administrator changed the membership the row shows (ended it
  // as history, or gave it a post): a delete or a move from the row would remove or carry over
  // the other administrator's membership, so it is refused. The user dialog's membership page
  // checks its row the same way before 削除.
  auto& doc = Open();
  const std::string open = "ReqNo=208&DBFlg=0&Group_cd=0001&User_cd=u002&Primary=0&Post_cd=&ST_Ymd=20200101&ED_Ymd=99999999";
  const std::string ended = "ReqNo=208&DBFlg=0&Group_cd=0001&User_cd=u002&Primary=0&Post_cd=&ST_Ymd=20200101&ED_Ymd=" + yesterday_;
  const std::string posted = "ReqNo=208&DBFlg=0&Group_cd=0001&User_cd=u002&Primary=0&Post_cd=02&ST_Ymd=20200101&ED_Ymd=99999999";
  struct Case {
    const char* name;
    std::string change;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"delete from the list after the membership was ended", ended, [&] { ClickToolbar("delete"); }},
      {"drag after the membership got a post", posted, [&] { DragOntoNode("G0002"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(AsOther(open), "OK");
    ClickNode("G0001");
    doc.ListView1_GotFocus();
    const int row = SelectItem("Uu002");
    ASSERT_GE(row, 0);
    doc.ListView1_MouseDown(Qt::LeftButton, Qt::LeftButton, row);
    doc.ListView1_MouseUp(Qt::LeftButton);
    ASSERT_EQ(AsOther(c.change), "OK");
    const Strings held = Memberships("u002");
    ClearLog();
    c.act();
    for (const char* change : {"207", "208", "209"}) EXPECT_EQ(Query(change), "") << change;
    EXPECT_EQ(Memberships("u002"), held);
    ASSERT_FALSE(prompter_.Texts().empty());
    EXPECT_NE(prompter_.Texts().back().find("一覧を表示した後で削除されたか、変更されています"),
              std::string::npos)
        << prompter_.Texts().back();
  }

  // The membership page: the row shown open, then ended meanwhile; 削除 is refused and the row
  // shows the stored end.
  ASSERT_EQ(AsOther(open), "OK");
  ClearLog();
  InUserDialog("Uu002", 2, [&](UserProp& u) {
    ClickMembership(u, "0001");
    ASSERT_EQ(AsOther(ended), "OK");
    prompter_.Clear();
    QTest::mouseClick(u.Command2[1], Qt::LeftButton);  // 削除, OK
    ASSERT_EQ(prompter_.Texts().size(), 2u);
    EXPECT_NE(prompter_.Texts()[1].find("この所属は、表示した後で変更されています。"),
              std::string::npos)
        << prompter_.Texts()[1];
    ASSERT_NE(u.ListView1->currentItem(), nullptr);
    EXPECT_EQ(u.ListView1->currentItem()->text(4).toStdString(), orgchart::ShowDate(yesterday_));
    Grab("membership-delete-refused", &u);
  });
  EXPECT_EQ(Query("209"), "");
  EXPECT_EQ(Memberships("u002"), (Strings{"0001 0 20200101 " + yesterday_ + " "}));
}

TEST_P(SameRowTest, ASectionChangedSinceShownIsNeitherDeletedMovedNorCopied) {
  // The chart shows 総務課 (0003, under 総務部) and the user picks it; then another
  // administrator renames it, fills it or moves it. The delete, move or copy reads it again
  // first and sends nothing: a delete would take the other administrator's memberships with it,
  // a move would undo their move, a copy would copy what the user never saw.
  const std::string renamed = "ReqNo=202&DBFlg=0&Group_cd=0003&Group_nm=" +
                              docs::UrlEncode("庶務課") + "&Disp_NM=&M_LIST=&BUSHO_CD=";
  const std::string filled = "ReqNo=207&DBFlg=0&Group_cd=0003&User_cd=u005";
  const std::string moved = "ReqNo=212&DBFlg=0&Group_cd1=0003&Group_cd2=0002";
  auto fromTree = [&](const char* key) {
    ClickNode(key);
    doc_->TreeView1_GotFocus();
  };
  auto fromList = [&] {
    ClickNode("G0001");
    doc_->ListView1_GotFocus();
    SelectItem("G0003");
  };
  struct Case {
    const char* name;
    std::function<void()> pick;  // shows 総務課 and picks it
    std::string change;          // the other administrator's
    std::function<void()> act;   // the command, confirmed
    const char* unsent;
    const char* parent;  // where 総務課 is afterwards
  };
  const Case cases[] = {
      {"a delete from the list of a section renamed", fromList, renamed,
       [&] { doc_->PUM_Delete_Click(); }, "203", "0001"},
      {"a delete from the tree of a section given a member", [&] { fromTree("G0003"); }, filled,
       [&] { doc_->PUM_Delete_Click(); }, "203", "0001"},
      {"a move of a section moved elsewhere",
       [&] {
         fromTree("G0003");
         doc_->PUM_Cut_Click();
       },
       moved,
       [&] {
         fromTree("G0000");
         doc_->PUM_Paste_Click();
       },
       "212", "0002"},
      {"a copy of a section renamed",
       [&] {
         fromList();
         doc_->PUM_Copy_Click();
       },
       renamed,
       [&] {
         fromTree("G0002");
         doc_->PUM_Paste_Click();
       },
       "201", "0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    otherSession_.reset();  // the other administrator logs in to this run's service
    Open();
    c.pick();
    ASSERT_EQ(AsOther(c.change), "OK");
    ClearLog();
    c.act();
    EXPECT_EQ(Query(c.unsent), "");
    EXPECT_EQ(Rows("SELECT JOI_SEC FROM T_SECTION WHERE SEC_CD = ?", {"0003"}),
              (std::vector<Strings>{{c.parent}}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM T_SECTION WHERE SEC_NM = ?", {"総務課"})[0][0],
              c.change == renamed ? "0" : "1");
    ASSERT_FALSE(prompter_.Texts().empty());
    EXPECT_NE(prompter_.Texts().back().find("グループ「総務課」は、表示した後で削除、移動または変更されています。"),
              std::string::npos)
        << prompter_.Texts().back();
    // The panes then show the sections as stored.
    ASSERT_NE(Node("G0003"), nullptr);
    EXPECT_EQ(doc_->TreeView1->ParentKey(Node("G0003")), std::string("G") + c.parent);
    GrabBox("section-changed-since-shown", "グループ情報", prompter_.Texts().back());
  }
}

TEST_P(SameRowTest, AStepWhoseReplyWasLostIsReportedAsTheServiceNowHoldsIt) {
  // The service carries a step of a move out but its reply never reaches the chart (it stops
  // right after; it is back for the chart's read-back). The message says what the service now
  // holds, read back: never "failed" on a guess, never "delete one" for the transfer's history.
  struct Case {
    const char* name;
    long cutMode;
    std::string lost;   // the request carried out whose reply is lost
    bool doneFirst;     // carried out (true) or never reached the service (false)
    Strings memberships;
    Strings said, notSaid;
  };
  const std::string y = orgtest::AddDays(today_, -1);
  const std::string yShown = y.substr(0, 4) + "/" + y.substr(4, 2) + "/" + y.substr(6, 2);
  const std::string tShown = today_.substr(0, 4) + "/" + today_.substr(4, 2) + "/" + today_.substr(6, 2);
  const Case cases[] = {
      {"the addition", 1, "207", true,
       {"0001 1 20010401 99999999 01", "0002 0 " + today_ + " 99999999 "},
       {"「市民部」への所属の追加は済んでいます（応答はありませんでしたが、処理されていました）。",
        "「総務部」の所属はそのままです。", "（プライマリの所属ではありません）",
        "ユーザー「u001」の現在の所属：総務部、市民部"},
       {"追加されていません"}},
      {"the addition, never reached", 1, "207", false, {"0001 1 20010401 99999999 01"},
       {"「市民部」への所属の追加が済んだかどうか分かりません。", "ユーザー「u001」の現在の所属：総務部"},
       {"追加されていません", "ください"}},
      {"a transfer's end of the old membership", 2, "208", true,
       {"0001 1 20010401 " + y + " 01", "0002 0 " + today_ + " 99999999 "},
       {"「総務部」の所属は " + yShown + " で終了しています（履歴として残ります）。",
        "・「市民部」の所属の区分（プライマリ）と所属期間（" + tShown + "～）",
        "（プライマリの所属ではありません）"},
       {"不要な所属", "両方に所属"}},
      {"the new membership's flag and period", 1, "208", true, {"0002 1 20010401 99999999 "},
       {"「市民部」の所属の区分（プライマリ）と所属期間（2001/04/01～）の設定は済んでいます（応答はありませんでしたが、処理されていました）。"},
       {"できていません"}},
      {"the new membership's flag and period, never reached", 1, "208", false,
       {"0002 0 " + today_ + " 99999999 "},
       {"「市民部」の所属の区分（プライマリ）と所属期間（2001/04/01～）の設定が済んだかどうか分かりません。",
        "「市民部」の現在の所属：区分 プライマリ以外、所属期間 " + tShown + "～（プライマリの所属ではありません）"},
       {"できていません", "ください"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    otherSession_.reset();
    auto& doc = Open();
    ClickNode("G0001");
    bool lost = false, back = false;
    doc.onRequest = [&](const std::string& q) {
      sent_.push_back(q);
      // The transfer's 208 is the old membership's; the move's is the new one's.
      if (!lost && q.compare(6, 3, c.lost) == 0) {
        lost = true;
        if (c.doneFirst) {
          ASSERT_EQ(AsOther(q), "OK");
        }
        server_.Stop();
      } else if (lost && !back && q.compare(6, 3, "108") == 0) {
        back = true;
        RestartService();
      }
    };
    ClearLog();
    doc.pubFlgCutmode = c.cutMode;
    EXPECT_EQ(doc.ChangeMember("u001", "0002", "G0001"), -1);
    doc.onRequest = nullptr;
    ASSERT_TRUE(back);
    EXPECT_EQ(ReqNos().back(), "108");
    EXPECT_EQ(Memberships("u001"), c.memberships);
    ASSERT_EQ(prompter_.Texts().size(), 1u);
    const std::string text = prompter_.Texts()[0];
    for (const std::string& s : c.said) EXPECT_NE(text.find(s), std::string::npos) << text;
    for (const std::string& s : c.notSaid) EXPECT_EQ(text.find(s), std::string::npos) << text;
    GrabBox(std::string("reply-lost-") + std::to_string(&c - cases), "所属情報", text);
  }
}

TEST_P(SameRowTest, AMembershipDeleteWhoseReplyWasLostShowsWhatTheServiceHolds) {
  // The membership page's 削除 of 山田 太郎's 市民部 row: the 209 reply never comes (the service
  // stops); the page reads the memberships again and shows what holds.
  struct Case {
    const char* name;
    bool doneFirst;  // carried out before the service stopped
    bool rowShown;
    std::string said;
  };
  const Case cases[] = {
      {"carried out", true, false, "この所属の削除は済んでいます（応答はありませんでしたが、処理されていました）。"},
      {"never reached", false, true, "この所属の削除が済んだかどうか分かりません。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    orgtest::InsertMember(conn_, {"0002", "u001", "0", "009", "", "20100101", "20101231"});
    auto& doc = Open();
    bool lost = false, back = false;
    doc.onRequest = [&](const std::string& q) {
      sent_.push_back(q);
      if (!lost && q.compare(6, 3, "209") == 0) {
        lost = true;
        if (c.doneFirst) {
          testsupport::Exec(conn_, "DELETE FROM T_SECMEMBER WHERE SEC_CD = ? AND USER_ID = ?",
                            {"0002", "u001"});
        }
        server_.Stop();
      } else if (lost && !back && q.compare(6, 3, "108") == 0) {
        back = true;
        RestartService();
      }
    };
    InUserDialog("Uu001", 2, [&](UserProp& u) {
      ClickMembership(u, "0002");
      QTest::mouseClick(u.Command2[1], Qt::LeftButton);  // 削除, then OK
      bool shown = false;
      for (int i = 0; i < u.ListView1->topLevelItemCount(); ++i) {
        shown |= u.ListView1->topLevelItem(i)->data(0, Qt::UserRole).toString() == "0002";
      }
      EXPECT_EQ(shown, c.rowShown);
    });
    doc.onRequest = nullptr;
    EXPECT_TRUE(back);
    const auto texts = prompter_.Texts();
    const auto box = std::find_if(texts.rbegin(), texts.rend(), [](const std::string& t) {
      return t.find("メンバーの削除でエラーが発生しました") != std::string::npos;
    });
    ASSERT_NE(box, texts.rend());
    EXPECT_NE(box->find(c.said), std::string::npos) << *box;
  }
}

TEST_P(SameRowTest, ARequestDelayedBehindAnotherWriterIsReportedAsUnknown) {
  // Another writer holds the membership table when one change request of the chart arrives:
  // the request waits for the lock, the chart gives its reply up and reads back (the change is
  // not there yet), and the request is carried out once the lock goes. The box never calls it
  // not done: the outcome is unknown, what was read is shown, and nothing is advised.
  // On PostgreSQL the waiting request can be seen (SQLite's writer gives up after its busy time).
  if (GetParam() != testsupport::DbKind::Postgres) GTEST_SKIP() << "PostgreSQL only";
  struct Case {
    const char* name;
    std::string user, from;  // a move of the user from that section to 市民部 ...
    bool page;               // ... or the membership page's delete of u001's 市民部 row
    std::string held;        // the request held behind the lock, and which one of its number
    int nth;
    Strings after;           // section and flag of each membership once it is carried out
    Strings said;
  };
  const Case cases[] = {
      {"the move's addition", "u001", "0001", false, "207", 0, {"0001 1 ", "0002 0 "},
       {"「市民部」への所属の追加が済んだかどうか分かりません。",
        "ユーザー「u001」の現在の所属：総務部"}},
      {"the move's removal of the old membership", "u001", "0001", false, "209", 0, {"0002 0 "},
       {"「総務部」の所属の削除が済んだかどうか分かりません。",
        "「総務部」の現在の所属：区分 プライマリ、役職 01、所属期間 2001/04/01～",
        "ユーザー「u001」の現在の所属：総務部、市民部"}},
      {"the move's setting of the new membership", "u001", "0001", false, "208", 0, {"0002 1 "},
       {"「市民部」の所属の区分（プライマリ）と所属期間（2001/04/01～）の設定が済んだかどうか分かりません。",
        "ユーザー「u001」の現在の所属：市民部"}},
      {"the take-back's removal of the new membership", "admin", "ADMN", false, "209", 1,
       {"ADMN 0 "},
       {"移動を取り消せませんでした。", "「市民部」に追加した所属の削除が済んだかどうか分かりません。",
        "ユーザー「admin」の現在の所属："}},
      {"the membership page's delete", "u001", "", true, "209", 0, {"0001 1 "},
       {"この所属の削除が済んだかどうか分かりません。",
        "現在の所属：\r\n・総務部：区分 プライマリ、役職 01、所属期間 2001/04/01～",
        "・市民部：区分 プライマリ以外、役職 なし、所属期間 2010/01/01～2010/12/31"}},
  };
  const inet::HttpLimits usual = inet::CurrentHttpLimits();
  // A request of this database that waits for a lock.
  auto waiting = [&] {
    return Rows("SELECT COUNT(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                "WHERE NOT l.granted AND d.datname = current_database()")[0][0] != "0";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.user == "admin") {
      testsupport::Exec(conn_, "DELETE FROM T_SECMEMBER WHERE USER_ID = ?", {"admin2"});
    }
    if (c.page) orgtest::InsertMember(conn_, {"0002", "u001", "0", "009", "", "20100101", "20101231"});
    // The other writer: its lock goes with its connection, whatever the case's end.
    odbc::Connection other = db_.Connect();
    odbc::Error err;
    bool holding = false, waited = false;
    int seen = 0;
    auto& doc = Open();
    if (!c.page && c.from != "ADMN") ClickNode("G" + c.from);
    doc.onRequest = [&](const std::string& q) {
      sent_.push_back(q);
      if (!holding && q.compare(6, 3, c.held) == 0 && seen++ == c.nth) {
        ASSERT_TRUE(other.BeginTrans(err)) << err.StandardText();
        testsupport::Exec(other, "LOCK TABLE T_SECMEMBER IN EXCLUSIVE MODE");
        holding = true;
        // The chart gives this reply up soon; the request waits as long as the lock is held.
        inet::SetHttpLimits({usual.connectTimeoutMs, 1000, usual.maxReplyBytes});
      } else if (holding && !waited) {
        // The chart gave the reply up and reads back: the request is still waiting.
        inet::SetHttpLimits(usual);
        waited = testsupport::WaitUntil(waiting);
      }
    };
    ClearLog();
    if (c.page) {
      InUserDialog("Uu001", 2, [&](UserProp& u) {
        ClickMembership(u, "0002");
        QTest::mouseClick(u.Command2[1], Qt::LeftButton);  // 削除, then OK
      });
    } else {
      doc.pubFlgCutmode = 1;
      EXPECT_EQ(doc.ChangeMember(c.user, "0002", "G" + c.from), -1);
    }
    doc.onRequest = nullptr;
    inet::SetHttpLimits(usual);
    ASSERT_TRUE(holding);
    EXPECT_TRUE(waited);
    // The read-back is the move's last request (closing the dialog refills the chart's list).
    if (!c.page) {
      EXPECT_EQ(ReqNos().back(), "108");
    }
    ASSERT_TRUE(other.RollbackTrans(err)) << err.StandardText();
    // Once the lock goes, the request is carried out after all.
    auto now = [&] {
      Strings held;
      for (const std::string& m : Memberships(c.user)) held.push_back(m.substr(0, 7));
      return held;
    };
    EXPECT_TRUE(testsupport::WaitUntil([&] { return now() == c.after; })) << testing::PrintToString(now());
    const auto texts = prompter_.Texts();
    const auto box = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
      return t.find("エラーが発生しました") != std::string::npos;
    });
    ASSERT_NE(box, texts.end());
    for (const std::string& s : c.said) EXPECT_NE(box->find(s), std::string::npos) << *box;
    // Neither "not done" nor advice that holds for one outcome only.
    for (const char* s : {"されていません", "できていません", "ください"}) {
      EXPECT_EQ(box->find(s), std::string::npos) << *box;
    }
    GrabBox(std::string("delayed-") + std::to_string(&c - cases), "所属情報", *box);
  }
}

TEST_P(SameRowTest, AStoredValueLongerThanItsBoxIsShownWholeAndKept) {
  // Another program stored values longer than the dialogs' typing limits (the service and the
  // tables take them): a save of another field sends them back as stored, and only a value the
  // user changed meets the length checks.
  const std::string ext = "03-1234-5678-901", post = "総務部総務課課長補佐兼務";
  const std::string section = "人事課（人事係・給与係・研修係・福利厚生係）";
  testsupport::Exec(conn_, "UPDATE T_USER SET EXT_TEL = ?, POST_NM = ? WHERE USER_ID = ?",
                    {ext, post, "u001"});
  testsupport::Exec(conn_, "UPDATE T_SECTION SET SEC_NM = ? WHERE SEC_CD = ?", {section, "0002"});
  auto& doc = Open();
  struct Case {
    const char* name;
    bool shortenExt;     // the user deletes the last character of 内線番号
    std::string refusal;  // "" the save goes through
  } cases[] = {{"another field changed", false, ""},
               {"the long value itself changed", true, "内線番号の文字数は、最大10文字です。"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    InUserDialog("Uu001", 0, [&](UserProp& u) {
      EXPECT_EQ(u.Text1[7]->text().toStdString(), ext);
      EXPECT_EQ(u.Text1[8]->text().toStdString(), post);
      Grab("user-long-values", &u);
      Type(u.Text1[3], "yamada");
      for (int i : {4, 5}) Type(u.Text1[i], "pw1234");  // none stored yet
      if (c.shortenExt) {
        u.Text1[7]->setFocus();
        QTest::keyClick(u.Text1[7], Qt::Key_End);
        QTest::keyClick(u.Text1[7], Qt::Key_Backspace);
      }
      prompter_.Clear();
      QTest::mouseClick(u.Command1[0], Qt::LeftButton);  // 登録, OK
      if (!c.refusal.empty()) {
        ASSERT_EQ(prompter_.Texts().size(), 1u);
        EXPECT_EQ(prompter_.Texts()[0], c.refusal);
      }
    });
    EXPECT_EQ(Query("205").empty(), !c.refusal.empty());
    if (c.refusal.empty()) {
      EXPECT_EQ(ParamOf(Query("205"), "Ext_TEL"), ext);
    }
    EXPECT_EQ(Rows("SELECT EXT_TEL, POST_NM FROM T_USER WHERE USER_ID = ?", {"u001"}),
              (std::vector<Strings>{{ext, post}}));
  }
  // The section dialog: only 表示用名称 changes, the stored name stays whole.
  ClickNode("G0002");
  doc.TreeView1_GotFocus();
  bool driven = false;
  doc.showModal = [&](QDialog& d) {
    auto& g = static_cast<GroupProp&>(d);
    g.show();
    EXPECT_EQ(g.Text1[0]->text().toStdString(), section);
    Grab("section-long-name", &g);
    Type(g.Text1[1], "jinji");
    QTest::mouseClick(g.Command1[0], Qt::LeftButton);  // 登録, OK
    EXPECT_TRUE(g.closed) << testing::PrintToString(prompter_.Texts());
    if (!g.closed) g.hide();
    driven = true;
  };
  ClearLog();
  doc.PUM_Property_Click();
  ASSERT_TRUE(driven);
  EXPECT_FALSE(Query("202").empty());
  EXPECT_EQ(Rows("SELECT SEC_NM, DSP_NM FROM T_SECTION WHERE SEC_CD = ?", {"0002"}),
            (std::vector<Strings>{{section, "jinji"}}));
}

TEST_P(SameRowTest, ADialogNeverSilentlyOverwritesAnotherAdministratorsSave) {
  auto& doc = Open();
  // The dialog is open when another administrator saves 内線番号; this one changes 役職名.
  auto otherSaves = [&] {
    testsupport::Exec(conn_, "UPDATE T_USER SET EXT_TEL = ? WHERE USER_ID = ?", {"1234", "u001"});
  };
  struct Case {
    const char* name;
    MsgAnswer answer;
    std::string ext, post;
  } cases[] = {{"confirmed", MsgAnswer::Ok, "1234", "次長"},
               {"declined", MsgAnswer::Cancel, "1234", "部長"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Exec(conn_, "UPDATE T_USER SET EXT_TEL = '', POST_NM = ? WHERE USER_ID = ?",
                      {"部長", "u001"});
    std::string shownExt;
    InUserDialog("Uu001", 0, [&](UserProp& u) {
      otherSaves();
      u.Text1[8]->setText(QStringLiteral("次長"));
      for (int i : {4, 5}) u.Text1[i]->setText(QStringLiteral("pw1234"));  // none stored yet
      prompter_.Clear();
      prompter_.Then(MsgAnswer::Ok).Then(c.answer);
      QTest::mouseClick(u.Command1[0], Qt::LeftButton);  // 登録
      shownExt = u.Text1[7]->text().toStdString();
      ASSERT_GE(prompter_.Texts().size(), 2u) << prompter_.Texts()[0];
      const std::string q = prompter_.Texts()[1];
      if (c.answer == MsgAnswer::Ok) GrabBox("user-saved-over-question", "ユーザー情報", q);
      EXPECT_NE(q.find("内線番号：1234"), std::string::npos) << q;
      EXPECT_NE(q.find("役職名：次長"), std::string::npos) << q;
    });
    EXPECT_EQ(Rows("SELECT EXT_TEL, POST_NM FROM T_USER WHERE USER_ID = ?", {"u001"}),
              (std::vector<Strings>{{c.ext, c.post}}));
    // A declined save shows the stored values.
    if (c.answer == MsgAnswer::Cancel) {
      EXPECT_EQ(shownExt, "1234");
    }
  }

  // The section dialog: another administrator's 表示用名称 survives this one's new name.
  ClickNode("G0002");
  doc.TreeView1_GotFocus();
  doc.showModal = [&](QDialog& d) {
    auto& g = static_cast<GroupProp&>(d);
    g.show();
    testsupport::Exec(conn_, "UPDATE T_SECTION SET DSP_NM = ? WHERE SEC_CD = ?", {"市民", "0002"});
    g.Text1[0]->setText(QStringLiteral("市民生活部"));
    prompter_.Clear();
    QTest::mouseClick(g.Command1[0], Qt::LeftButton);  // 登録, OK, then OK to the question
    ASSERT_EQ(prompter_.Texts().size(), 2u);
    EXPECT_NE(prompter_.Texts()[1].find("表示用名称：市民"), std::string::npos);
    g.hide();
  };
  doc.PUM_Property_Click();
  EXPECT_EQ(Rows("SELECT SEC_NM, DSP_NM FROM T_SECTION WHERE SEC_CD = ?", {"0002"}),
            (std::vector<Strings>{{"市民生活部", "市民"}}));
}

// On the staging tables a deleted section stays, marked, and the section read still answers it:
// a dialog opened before another administrator deleted it says so and writes nothing (a save
// would bring it back without its members), and nothing is moved under it.
TEST_P(SameRowTest, OnTheStagingTablesADeletedSectionIsNotBroughtBack) {
  auto& doc = Open("DOCMAIN_PRE.VBD");
  ClickNode("G0003");
  doc.TreeView1_GotFocus();
  doc.showModal = [&](QDialog& d) {
    auto& g = static_cast<GroupProp&>(d);
    g.show();
    ASSERT_EQ(AsOther("ReqNo=203&DBFlg=1&Group_cd=0003"), "OK");
    g.Text1[0]->setText(QStringLiteral("総務係"));
    prompter_.Clear();
    QTest::mouseClick(g.Command1[0], Qt::LeftButton);  // 登録, OK
    ASSERT_FALSE(prompter_.Texts().empty());
    EXPECT_EQ(prompter_.Texts().back(), "このグループは削除されています。");
    g.hide();
  };
  doc.PUM_Property_Click();
  EXPECT_EQ(Rows("SELECT SEC_NM, UPD_KBN FROM T_SECTION_WORK WHERE SEC_CD = ?", {"0003"}),
            (std::vector<Strings>{{"総務課", "1"}}));
  ClearLog();
  doc.pubFlgCutmode = 1;
  doc.ChangeGroup("0002", "0003");
  ASSERT_FALSE(prompter_.Texts().empty());  // refused by the service, and said
  EXPECT_NE(prompter_.Texts().back().find("ERROR:ILLEGALMOVE"), std::string::npos);
  EXPECT_EQ(Rows("SELECT JOI_SEC FROM T_SECTION_WORK WHERE SEC_CD = ?", {"0002"}),
            (std::vector<Strings>{{"0000"}}));
}

TEST_P(SameRowTest, ASectionSaveKeepsAMailingListItsBoxCouldNotChange) {
  // The kit's mail mode is not "2": the section dialog's list box is locked.
  testsupport::Exec(conn_, "UPDATE T_SECTION SET IMAIL_LIST = ? WHERE SEC_CD = ?", {"jinji-ml", "0002"});
  auto& doc = Open();
  ClickNode("G0002");
  doc.TreeView1_GotFocus();
  struct Case {
    const char* name;
    const char* otherList;  // another administrator's list, saved while the dialog is open
    std::string sent;
  } cases[] = {{"as loaded", nullptr, "jinji-ml"}, {"changed meanwhile", "shimin-ml", "shimin-ml"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doc.showModal = [&](QDialog& d) {
      auto& g = static_cast<GroupProp&>(d);
      g.show();
      EXPECT_FALSE(g.Combo1->isEnabled());
      if (c.otherList) {
        testsupport::Exec(conn_, "UPDATE T_SECTION SET IMAIL_LIST = ? WHERE SEC_CD = ?",
                          {c.otherList, "0002"});
      }
      Type(g.Text1[1], "shimin");
      Grab("section-locked-list", &g);
      QTest::mouseClick(g.Command1[0], Qt::LeftButton);  // 登録, OK (and OK to a question)
      if (!g.closed) g.hide();
    };
    ClearLog();
    doc.PUM_Property_Click();
    EXPECT_EQ(ParamOf(Query("202"), "M_LIST"), c.sent);
    EXPECT_EQ(Rows("SELECT DSP_NM, IMAIL_LIST FROM T_SECTION WHERE SEC_CD = ?", {"0002"}),
              (std::vector<Strings>{{"shimin", c.sent}}));
  }
}

TEST_P(SameRowTest, TheMenuPageWritesOnlyItsOwnTicksOverAnotherAdministratorsChange) {
  Open();
  // A usable menu's column holds its code.
  auto menu = [&](const std::string& code) {
    return Rows("SELECT MENU" + code + " FROM MENU_USER WHERE USER_ID = ?", {"u001"})[0][0] == code
               ? std::string("1")
               : std::string("0");
  };
  auto menus = [&] { return menu("01") + menu("02") + menu("21"); };
  ASSERT_EQ(menus(), "110");
  InUserDialog("Uu001", 1, [&](UserProp& u) {
    // This administrator unticks menu 01 with the keyboard.
    for (int i = 0; i < u.List1->count(); ++i) {
      if (u.List1->item(i)->data(Qt::UserRole).toInt() == 1) u.List1->setCurrentRow(i);
    }
    ASSERT_EQ(u.List1->currentItem()->data(Qt::UserRole).toInt(), 1);
    QTest::keyClick(u.List1, Qt::Key_Space);
    ASSERT_EQ(u.List1->currentItem()->checkState(), Qt::Unchecked);
    // Meanwhile another administrator gives the user menu 21.
    ASSERT_FALSE(docs::IsErrorReply(AsOther("ReqNo=213&DBFlg=0&User_cd=u001&User_Menu=/01/02/21/")));
    prompter_.Clear();
    QTest::mouseClick(u.Command3[0], Qt::LeftButton);  // 登録, OK, then OK to the question
    ASSERT_EQ(prompter_.Texts().size(), 2u);
    const std::string q = prompter_.Texts()[1];
    EXPECT_NE(q.find("利用する"), std::string::npos) << q;
    GrabBox("menu-saved-over-question", "メニュー利用", q);
  });
  EXPECT_EQ(ParamOf(Query("213"), "User_Menu"), "/02/21/");
  EXPECT_EQ(menus(), "011");
}

TEST_P(SameRowTest, TheMembershipPageKeepsAnotherAdministratorsChangeAndAPostItCannotShow) {
  Open();  // the chart has read its post table
  testsupport::Exec(conn_, "INSERT INTO T_POST_MST (POST_CD, POST_NAME, CLASS_CD) VALUES (?, ?, ?)",
                    {"070", "参事", "15"});
  struct Case {
    const char* name;
    std::string otherPost;  // the post another administrator gives meanwhile ("" none)
    std::string sentPost;
  } cases[] = {{"post the box does not know", "", "070"}, {"changed meanwhile", "02", "02"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(AsOther("ReqNo=208&DBFlg=0&Group_cd=0001&User_cd=u001&Primary=1&Post_cd=070"
                      "&ST_Ymd=20010401&ED_Ymd=99999999"),
              "OK");
    ClearLog();
    InUserDialog("Uu001", 2, [&](UserProp& u) {
      ClickMembership(u, "0001");
      EXPECT_EQ(u.ListView1->currentItem()->text(1), "070");
      EXPECT_EQ(u.Combo1->currentIndex(), -1);
      if (!c.otherPost.empty()) {
        ASSERT_EQ(AsOther("ReqNo=208&DBFlg=0&Group_cd=0001&User_cd=u001&Primary=1&Post_cd=" +
                          c.otherPost + "&ST_Ymd=20010401&ED_Ymd=99999999"),
                  "OK");
      }
      // Only the end date is changed here.
      Type(u.Text3[3], "2030");
      Type(u.Text3[4], "03");
      Type(u.Text3[5], "31");
      prompter_.Clear();
      QTest::mouseClick(u.Command2[0], Qt::LeftButton);  // 登録, OK (and OK to a question)
      if (!c.otherPost.empty()) {
        ASSERT_EQ(prompter_.Texts().size(), 2u);
        const std::string q = prompter_.Texts()[1];
        EXPECT_NE(q.find("役職：課長"), std::string::npos) << q;
        EXPECT_NE(q.find("所属終了日：2030/03/31"), std::string::npos) << q;
        GrabBox("membership-saved-over-question", "所属情報", q);
      }
      Grab("user-membership-kept-post", &u);
    });
    EXPECT_EQ(ParamOf(Query("208"), "Post_cd"), c.sentPost);
    EXPECT_EQ(Memberships("u001")[0], "0001 1 20010401 20300331 " + c.sentPost);
  }
}

TEST_P(SameRowTest, AMoveNeverOverwritesWhatAnotherAdministratorWroteMeanwhile) {
  // Between this chart's checks and its 207 another administrator writes the target or the
  // source membership. The move stops before it overwrites anything of theirs; when the
  // chart's own bare new membership is all it added, that is taken back.
  const std::string add = "ReqNo=207&DBFlg=0&Group_cd=0002&User_cd=u001";
  const std::string primaryPast =
      "ReqNo=208&DBFlg=0&Group_cd=0002&User_cd=u001&Primary=1&Post_cd=02&ST_Ymd=20000101&ED_Ymd=20001231";
  const std::string mayHaveReset = "区分がプライマリからプライマリ以外に変わった可能性があります";
  struct Case {
    const char* name;
    long cutMode;
    Strings other;  // the other administrator's requests, just before the chart's 207
    Strings reqNos;
    Strings memberships;
    Strings said;
    std::string from = "G0001";  // empty: an add from the user list
  };
  const Case cases[] = {
      // 207 on a membership that is there resets its flag; the chart cannot read the flag the
      // other administrator stored, so it never reports the reset flag as theirs.
      {"a primary membership of the target (move)", 1, {add, primaryPast},
       {"104", "104", "207", "108"},
       {"0001 1 20010401 99999999 01", "0002 0 20000101 20001231 02"},
       {"移動を中止しました。", mayHaveReset, "役職 02、所属期間 2000/01/01～2000/12/31"}},
      {"a primary membership of the target (add from the user list)", 0, {add, primaryPast},
       {"104", "207", "108"},
       {"0001 1 20010401 99999999 01", "0002 0 20000101 20001231 02"},
       {"所属の追加を中止しました。", mayHaveReset},
       ""},
      {"the same whole move first", 1,
       {add, "ReqNo=209&DBFlg=0&Group_cd=0001&User_cd=u001",
        "ReqNo=208&DBFlg=0&Group_cd=0002&User_cd=u001&Primary=1&Post_cd=&ST_Ymd=20010401&ED_Ymd=99999999"},
       {"104", "104", "207", "108"},
       // 207 on a membership that is there sets its flag to 0, as 207 does.
       {"0002 0 20010401 99999999 "},
       {"「市民部」には、この操作の間に他の管理者が登録した所属があります。移動を中止しました。",
        "「総務部」の所属はありません（他の管理者により削除されています）。",
        "ユーザー「u001」の現在の所属：市民部"}},
      {"a membership of the target with a post and period", 1,
       {add, "ReqNo=208&DBFlg=0&Group_cd=0002&User_cd=u001&Primary=0&Post_cd=02&ST_Ymd=20250101&ED_Ymd=20291231"},
       {"104", "104", "207", "108"},
       {"0001 1 20010401 99999999 01", "0002 0 20250101 20291231 02"},
       {"「市民部」には、この操作の間に他の管理者が登録した所属があります。移動を中止しました。",
        "「総務部」の所属はそのままです。"}},
      {"the source membership given another post (move)", 1,
       {"ReqNo=208&DBFlg=0&Group_cd=0001&User_cd=u001&Primary=1&Post_cd=02&ST_Ymd=20010401&ED_Ymd=99999999"},
       {"104", "104", "207", "108", "209", "108"},
       {"0001 1 20010401 99999999 02"},
       {"「総務部」の所属が、この操作の間に他の管理者によって変更または削除されています。移動を中止しました。",
        "移動は取り消しました。", "「市民部」に追加した所属を削除しました。"}},
      {"the source membership given another start (transfer)", 2,
       {"ReqNo=208&DBFlg=0&Group_cd=0001&User_cd=u001&Primary=1&Post_cd=01&ST_Ymd=20240101&ED_Ymd=99999999"},
       {"104", "104", "207", "108", "209", "108"},
       {"0001 1 20240101 99999999 01"},
       {"移動を中止しました。", "移動は取り消しました。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    otherSession_.reset();
    auto& doc = Open();
    ClickNode("G0001");
    doc.onRequest = [&](const std::string& q) {
      sent_.push_back(q);
      if (q.compare(6, 3, "207") != 0) return;
      for (const std::string& o : c.other) ASSERT_EQ(AsOther(o), "OK") << o;
    };
    ClearLog();
    doc.pubFlgCutmode = c.cutMode;
    EXPECT_EQ(doc.ChangeMember("u001", "0002", c.from), -1);
    doc.onRequest = nullptr;
    EXPECT_EQ(ReqNos(), c.reqNos);
    EXPECT_EQ(Memberships("u001"), c.memberships);
    ASSERT_EQ(prompter_.Texts().size(), 1u);
    const std::string text = prompter_.Texts()[0];
    for (const std::string& s : c.said) EXPECT_NE(text.find(s), std::string::npos) << text;
    EXPECT_EQ(text.find("プライマリの所属ではありません"), std::string::npos) << text;
    GrabBox(std::string("move-raced-") + std::to_string(&c - cases), "所属情報", text);
  }
}

TEST_P(SameRowTest, ARenamedLabelGoesBackToTheStoredName) {
  auto& doc = Open();
  ClickNode("G0002");
  doc.TreeView1_GotFocus();
  struct Case {
    const char* name;
    bool list;
    std::string key, stored, said;
  } cases[] = {
      {"tree", false, "G0002", "市民部", "グループ名は「編集」のグループ情報で変更してください。"},
      {"list", true, "Uu005", "青木 一", "氏名は「編集」のユーザー情報で変更してください。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.list) {
      doc.ListView1_GotFocus();
      SelectItem(c.key);
    }
    prompter_.Clear();
    ClearLog();
    doc.PUM_Rename_Click();
    QWidget* pane = c.list ? doc.ListView1->ReportView()->viewport() : doc.TreeView1->viewport();
    auto* editor = pane->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("新しい名前"));  // (typed through an input method)
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();
    const std::string shown = c.list ? doc.ListView1->Text(doc.ListView1->FindKey(c.key))
                                     : controls::TreeView::Text(Node(c.key));
    EXPECT_EQ(shown, c.stored);
    ASSERT_EQ(prompter_.Texts().size(), 1u);
    EXPECT_NE(prompter_.Texts()[0].find(c.said), std::string::npos) << prompter_.Texts()[0];
    EXPECT_TRUE(Sent().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Db, SameRowTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
}  // namespace charttest
