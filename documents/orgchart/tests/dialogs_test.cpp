// The property dialogs opened from the chart: loaders, checks, saves and the chart's refresh.
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QTest>

#include <filesystem>

#include "documents/orgchart/checks.h"
#include "platform/text/text.h"
#include "documents/orgchart/dialogs.h"
#include "documents/common/failures.h"
#include "documents/orgchart/tests/chartkit.h"

namespace charttest {
namespace {

using host::MsgAnswer;
using orgchart::GroupProp;
using orgchart::UserProp;
using Strings = std::vector<std::string>;

class DialogsTest : public ChartTest {
 protected:
  void PressItem(const std::string& key) {
    doc_->ListView1_GotFocus();
    const int row = SelectItem(key);
    ASSERT_GE(row, 0) << key;
    doc_->ListView1_MouseDown(Qt::LeftButton, Qt::LeftButton, row);
  }
  void FocusTree(const std::string& key) {
    ClickNode(key);
    doc_->TreeView1_GotFocus();
  }
  // Runs `drive` on the dialog when the chart shows it.
  void WhenShown(std::function<void(QDialog&)> drive) {
    doc_->showModal = [this, drive](QDialog& d) {
      ++shown_;
      drive(d);
    };
  }
  // Saves a picture of the dialog at the size it takes of itself when shown.
  void GrabDialog(QWidget& w, const std::string& name) {
    const char* dir = std::getenv("ORGTEST_GRAB_DIR");
    if (!dir) return;
    QDir().mkpath(dir);
    const bool wasVisible = w.isVisible();
    w.show();
    QApplication::processEvents();
    w.grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
    if (!wasVisible) w.hide();
  }
  // Every column of the membership list lies whole within the list's viewport and is as wide
  // as its caption and its widest text.
  static void ExpectColumnsWhole(UserProp& u, const std::string& where) {
    QTreeWidget* list = u.ListView1;
    ASSERT_TRUE(list->isVisible()) << where;
    QHeaderView* header = list->header();
    const int viewport = list->viewport()->width();
    for (int c = 0; c < list->columnCount(); ++c) {
      const int left = header->sectionViewportPosition(c);
      const int width = header->sectionSize(c);
      EXPECT_GE(left, 0) << where << ", column " << c;
      EXPECT_LE(left + width, viewport) << where << ", column " << c;
      EXPECT_GE(width, header->sectionSizeHint(c)) << where << ", caption of column " << c;
      // Text, with the icon and the cell margins in the first column, fits without eliding.
      const int icon = c == 0 ? list->iconSize().width() + 4 : 0;
      for (int r = 0; r < list->topLevelItemCount(); ++r) {
        const QString text = list->topLevelItem(r)->text(c);
        EXPECT_LE(list->fontMetrics().horizontalAdvance(text) + icon + 6, width)
            << where << ", column " << c << ": " << text.toStdString();
      }
    }
  }
  int shown_ = 0;
};

TEST_P(DialogsTest, NewSectionWithDepartmentCodeAndItsRefusals) {
  auto& doc = Open();
  FocusTree("A");
  doc.PUM_CreateGroup_Click();
  EXPECT_EQ(prompter_.Texts(), (Strings{"グループを作成する場所を指定してください。"}));
  EXPECT_EQ(shown_, 0);

  testsupport::Exec(conn_, "UPDATE T_SECTION SET BUSHO_CD = ? WHERE SEC_CD = ?", {"009009009", "0002"});
  FocusTree("G0001");
  ClearLog();
  WhenShown([&](QDialog& d) {
    auto& g = static_cast<GroupProp&>(d);
    GrabDialog(g, "group-new");
    EXPECT_EQ(g.windowTitle(), "グループ情報 - 新規作成");
    EXPECT_EQ(g.Command1[1]->text(), "クリア");
    EXPECT_EQ(g.Combo1->itemText(0), "(設定なし)");
    EXPECT_EQ(g.Combo1->currentIndex(), 0);
    EXPECT_FALSE(g.Combo1->isEnabled());  // mail mode "1": the list is locked
    EXPECT_TRUE(doc.flgNewMode);
    // Refusals before anything is sent.
    g.Command1_Click(0);
    g.Text1[0]->setText("新設 ");
    g.Command1_Click(0);
    EXPECT_EQ(prompter_.Texts(),
              (Strings{"グループ名を入力してください。",
                       "以下の文字は入力できません。\r\n\r\n\"　　<　　>　　'　　`　　末尾の半角スペース"}));
    // The department code another section holds: the server's refusal, the dialog stays open.
    g.Text1[0]->setText("新設　課");
    g.Text1[1]->setText("<新設>");
    g.Text1[2]->setText("9");
    g.Text1[3]->setText("9");
    g.Text1[4]->setText("9");
    prompter_.Clear();
    g.Command1_Click(0);
    EXPECT_EQ(prompter_.Texts(),
              (Strings{"グループ情報を登録します。よろしいですか？",
                       "指定の部署コードは既に使われています。\r\n違う部署コードを指定してください。"}));
    EXPECT_FALSE(g.closed);
    EXPECT_EQ(g.Text1[0]->text(), "新設　課");
    // Parts padded with "0": 1, 22 and nothing.
    g.Text1[2]->setText("1");
    g.Text1[3]->setText("22");
    g.Text1[4]->setText("");
    g.Command1_Click(0);
    EXPECT_TRUE(g.closed);
  });
  doc.PUM_CreateGroup_Click();
  EXPECT_EQ(shown_, 1);
  EXPECT_FALSE(doc.flgNewMode);
  EXPECT_EQ(Query("107"), "ReqNo=107&DBFlg=0&M_List=");
  EXPECT_EQ(Query("201", 1),
            "ReqNo=201&DBFlg=0&Group_cd=0001&Group_nm=%90%56%90%DD%81%40%89%DB&Disp_NM=%3C%90%56%90%DD%3E"
            "&M_LIST=&BUSHO_CD=001022000");
  const auto created = Rows("SELECT SEC_CD, DSP_NM, BUSHO_CD FROM T_SECTION WHERE SEC_NM = ?", {"新設　課"});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0][1], "<新設>");
  EXPECT_EQ(created[0][2], "001022000");
  // The chart shows the parent again, with the new section.
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0001");
  EXPECT_NE(doc.ListView1->FindKey("G" + created[0][0]), -1);
}

TEST_P(DialogsTest, EditASectionFromTheTreeAndFromTheList) {
  testsupport::Exec(conn_, "UPDATE T_SECTION SET BUSHO_CD = ?, DSP_NM = ? WHERE SEC_CD = ?",
                    {"123456789", "総務", "0003"});
  auto& doc = Open();
  FocusTree("G0003");
  ClearLog();
  WhenShown([&](QDialog& d) {
    auto& g = static_cast<GroupProp&>(d);
    GrabDialog(g, "group-edit");
    EXPECT_FALSE(g.flgNewMode);
    EXPECT_EQ(g.strGroupCD, "0003");
    EXPECT_EQ(g.Text1[0]->text(), "総務課");
    EXPECT_EQ(g.Text1[1]->text(), "総務");
    EXPECT_EQ(g.Text1[2]->text() + g.Text1[3]->text() + g.Text1[4]->text(), "123456789");
    g.Text1[1]->setText("変更");
    g.Command1_Click(1);  // revert: the stored values return
    EXPECT_EQ(g.Text1[1]->text(), "総務");
    g.Text1[0]->setText("総務第一課");
    g.Command1_Click(0);
    EXPECT_TRUE(g.closed);
  });
  doc.PUM_Property_Click();
  EXPECT_EQ(Query("105"), "ReqNo=105&DBFlg=0&Group_cd=0003");
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(ParamOf(Query("202"), "BUSHO_CD"), "123456789");
  EXPECT_EQ(Rows("SELECT SEC_NM FROM T_SECTION WHERE SEC_CD = ?", {"0003"})[0][0], "総務第一課");
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0003");
  EXPECT_EQ(controls::TreeView::Text(Node("G0003")), "総務第一課");

  // From the list: the level is redrawn afterwards.
  FocusTree("G0000");
  PressItem("G0002");
  ClearLog();
  WhenShown([&](QDialog& d) {
    auto& g = static_cast<GroupProp&>(d);
    EXPECT_EQ(g.Text1[0]->text(), "市民部");
    g.Command1_Click(2);  // close without saving
  });
  doc.PUM_Property_Click();
  EXPECT_EQ(Query("202"), "");
  EXPECT_EQ(ReqNos().back(), "104");
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0000");
  // "編集" on "ALLUSER" in the tree opens nothing.
  FocusTree("ALLUSER");
  ClearLog();
  doc.PUM_Property_Click();
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(shown_, 2);
}

// 登録 sends the stored department code unless the user typed another: a code of another
// length shows as empty boxes, and sending what they make would erase it.
TEST_P(DialogsTest, RegisterKeepsTheStoredDepartmentCodeUnlessANewOneIsTyped) {
  struct Case {
    const char* stored;
    Strings typed;       // typed into the three boxes; none: the boxes are left alone
    const char* shown;   // the three boxes after loading, joined
    const char* sent;
    bool saved;          // the service took it (else the dialog stays open)
  };
  const Case cases[] = {
      {"123456789", {}, "123456789", "123456789", true},
      {"B110", {}, "", "B110", false},  // the service refuses the length; nothing is erased
      {"", {}, "", "", true},
      {"B110", {"1", "2", "3"}, "", "001002003", true},
      {"123456789", {"", "", ""}, "123456789", "", true},
  };
  auto& doc = Open();
  for (const Case& c : cases) {
    const std::string where = std::string(c.stored) + " typed " + std::to_string(c.typed.size());
    testsupport::Exec(conn_, "UPDATE T_SECTION SET BUSHO_CD = ? WHERE SEC_CD = ?",
                      {c.stored, "0003"});
    FocusTree("G0003");
    ClearLog();
    WhenShown([&](QDialog& d) {
      auto& g = static_cast<GroupProp&>(d);
      g.show();
      EXPECT_EQ(g.Text1[2]->text() + g.Text1[3]->text() + g.Text1[4]->text(), c.shown) << where;
      for (size_t i = 0; i < c.typed.size(); ++i) {
        g.Text1[2 + i]->selectAll();
        QTest::keyClick(g.Text1[2 + i], Qt::Key_Delete);
        QTest::keyClicks(g.Text1[2 + i], QString::fromStdString(c.typed[i]));
      }
      QTest::mouseClick(g.Command1[0], Qt::LeftButton);
      EXPECT_EQ(g.closed, c.saved) << where;
      if (!g.closed) QTest::mouseClick(g.Command1[2], Qt::LeftButton);
      g.hide();
    });
    doc.PUM_Property_Click();
    EXPECT_EQ(ParamOf(Query("202"), "BUSHO_CD"), c.sent) << where;
    const std::string stored = c.saved ? c.sent : c.stored;
    EXPECT_EQ(Rows("SELECT BUSHO_CD FROM T_SECTION WHERE SEC_CD = ?", {"0003"})[0][0], stored)
        << where;
  }
}

// Another administrator's save while the "changed since opened" question is open is not
// written over: the question comes again with the newest values, and what is sent is what
// the user agreed to last.
TEST_P(DialogsTest, ASaveWhileTheQuestionIsOpenIsAskedAboutAgain) {
  testsupport::Exec(conn_, "UPDATE T_SECTION SET DSP_NM = ?, BUSHO_CD = ? WHERE SEC_CD = ?",
                    {"", "001010020", "0003"});
  auto& doc = Open();
  FocusTree("G0003");
  ClearLog();
  int changedQuestions = 0;
  WhenShown([&](QDialog& d) {
    auto& g = static_cast<GroupProp&>(d);
    g.show();
    testsupport::Exec(conn_, "UPDATE T_SECTION SET DSP_NM = ? WHERE SEC_CD = ?", {"人事", "0003"});
    g.Text1[0]->selectAll();
    QTest::keyClicks(g.Text1[0], "kikaku");
    prompter_.whileShown = [&](const std::string& text) {
      if (text.find("登録内容が変更されています") == std::string::npos) return;
      if (++changedQuestions == 1) {
        testsupport::Exec(conn_, "UPDATE T_SECTION SET BUSHO_CD = ? WHERE SEC_CD = ?",
                          {"001010099", "0003"});
      }
    };
    QTest::mouseClick(g.Command1[0], Qt::LeftButton);  // 登録, OK to every question
    prompter_.whileShown = nullptr;
    EXPECT_TRUE(g.closed);
    g.hide();
  });
  doc.PUM_Property_Click();
  const Strings texts = prompter_.Texts();
  ASSERT_EQ(changedQuestions, 2) << testing::PrintToString(texts);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[1].find("部署コード"), std::string::npos) << texts[1];
  EXPECT_NE(texts[2].find("部署コード：001010099"), std::string::npos) << texts[2];
  EXPECT_EQ(Rows("SELECT SEC_NM, DSP_NM, BUSHO_CD FROM T_SECTION WHERE SEC_CD = ?", {"0003"})[0],
            (Strings{"kikaku", "人事", "001010099"}));
}

// A failure reply begins with its code: a stored name holding that text is data in every list
// that carries it, and the chart still shows and opens the row.
TEST_P(DialogsTest, ANameHoldingTheErrorCodeIsShown) {
  testsupport::Exec(conn_, "UPDATE T_SECTION SET SEC_NM = ? WHERE SEC_CD = ?", {"ERROR:対策室", "0003"});
  testsupport::Exec(conn_, "UPDATE T_USER SET DSP_NM = ? WHERE USER_ID = ?", {"ERROR:1", "u003"});
  Open();
  ASSERT_NE(Node("G0003"), nullptr);
  EXPECT_EQ(Node("G0003")->text(0).toStdString(), "ERROR:対策室");
  ClickNode("ALLUSER");
  EXPECT_GE(SelectItem("Uu003"), 0);
  EXPECT_EQ(prompter_.Texts(), Strings{});
}

TEST_P(DialogsTest, NewUserThenMenusAndLogin) {
  auto& doc = Open();
  ClickNode("ALLUSER");
  ClearLog();
  WhenShown([&](QDialog& d) {
    auto& u = static_cast<UserProp&>(d);
    GrabDialog(u, "user-new");
    EXPECT_EQ(u.TabStrip1->count(), 1);
    EXPECT_EQ(u.windowTitle(), "ユーザー情報 - 新規作成");
    EXPECT_EQ(u.Command1[1]->text(), "クリア");
    EXPECT_FALSE(u.Combo2->isEnabled());  // mail mode "1"
    EXPECT_FALSE(u.Check1->isEnabled());
    struct Step {
      std::string id, kj, kn, pw, pw2, message;
    } steps[] = {
        {"", "新規 太郎", "シンキ タロウ", "abcd1234", "abcd1234",
         "ユーザーIDは、３文字以上８文字以下で入力してください。"},
        {"a_b1", "新規 太郎", "シンキ タロウ", "abcd1234", "abcd1234",
         "ユーザーIDは、半角英数で入力してください。"},
        {"n100", "新規<太郎", "シンキ タロウ", "abcd1234", "abcd1234",
         "\" , < , > , ' の文字は入力できません。"},
        {"n100", "新規 太郎", "ッシンキ", "abcd1234", "abcd1234",
         "氏名(カナ)で一文字目に使用できない文字が使われています。"},
        {"n100", "新規 太郎", "しんき", "abcd1234", "abcd1234",
         "氏名(カナ)は、全角カナまたは半角カナで入力してください。"},
        {"n100", "新規 太郎", "シンキ タロウ", "abc", "abc",
         "パスワードは、４文字以上８文字以下で入力してください。"},
        {"n100", "新規 太郎", "シンキ タロウ", "abcd1234", "abcd9999",
         "パスワードの確認をもう一度行ってください。"},
    };
    for (const auto& s : steps) {
      prompter_.Clear();
      u.Text1[0]->setText(QString::fromStdString(s.id));
      u.Text1[1]->setText(QString::fromStdString(s.kj));
      u.Text1[2]->setText(QString::fromStdString(s.kn));
      u.Text1[4]->setText(QString::fromStdString(s.pw));
      u.Text1[5]->setText(QString::fromStdString(s.pw2));
      u.Command1_Click(0);
      ASSERT_EQ(prompter_.Shown().size(), 1u) << s.message;
      EXPECT_EQ(prompter_.Shown()[0].text, s.message);
      EXPECT_EQ(prompter_.Shown()[0].icon, host::MsgIcon::Exclamation);
    }
    EXPECT_TRUE(u.Text1[5]->text().isEmpty());  // the confirmation is emptied
    u.Text1[5]->setText("abcd1234");
    u.Text1[3]->setText("しんき");
    u.Text1[7]->setText("1234");
    prompter_.Clear();
    u.Command1_Click(0);
    ASSERT_FALSE(prompter_.Shown().empty());
    EXPECT_EQ(prompter_.Shown()[0].text,
              "ユーザー情報を登録します。\r\n\r\n続けて、メニュー利用の設定を行います。よろしいですか？");
    // Registered: two tabs, the menu page, existing-user mode.
    EXPECT_EQ(u.TabStrip1->count(), 2);
    EXPECT_EQ(u.TabStrip1->currentIndex(), 1);
    EXPECT_EQ(u.Text2->text(), "n100");
    EXPECT_EQ(u.Command1[1]->text(), "元に戻す");
    EXPECT_EQ(u.Text1[4]->text(), "********");  // the server never hands out the password
    ASSERT_GT(u.List1->count(), 0);
    for (int i = 0; i < u.List1->count(); ++i) u.List1->item(i)->setCheckState(Qt::Unchecked);
    u.List1->item(0)->setCheckState(Qt::Checked);
    u.Command3_Click(0);
    EXPECT_TRUE(u.closed);
  });
  doc.PUM_CreateUser_Click();
  EXPECT_EQ(shown_, 1);
  const std::string q204 = Query("204");
  EXPECT_EQ(q204.substr(0, q204.find("&User_KJ")), "ReqNo=204&DBFlg=0&User_cd=n100");
  EXPECT_EQ(ParamOf(q204, "User_PS"), "abcd1234");
  EXPECT_EQ(ParamOf(q204, "Mail_UFL"), "0");
  EXPECT_EQ(ParamOf(q204, "Disp_NM"), "%82%B5%82%F1%82%AB");
  const auto after204 = ReqNos();
  EXPECT_EQ(Strings(after204.end() - 3, after204.end() - 2), (Strings{"213"}));
  EXPECT_NE(std::find(after204.begin(), after204.end(), "106"), after204.end());
  EXPECT_NE(doc.ListView1->FindKey("Un100"), -1);  // the user list was refilled
  // The new user can log in with the password given.
  const auto stored = Rows("SELECT PASSWORD FROM T_USER WHERE USER_ID = ?", {"n100"});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0].find("abcd1234"), std::string::npos);
  LoginAs("n100", "abcd1234");
}

TEST_P(DialogsTest, ExistingUserKeepsThePasswordPlaceholder) {
  auto& doc = Open();
  const auto hashBefore = Rows("SELECT PASSWORD FROM T_USER WHERE USER_ID = ?", {"plain"})[0][0];
  ClickNode("ALLUSER");
  PressItem("Uplain");
  ClearLog();
  WhenShown([&](QDialog& d) {
    auto& u = static_cast<UserProp&>(d);
    GrabDialog(u, "user-edit");
    EXPECT_EQ(u.windowTitle(), "ユーザー情報 - 一般 利用者");
    EXPECT_EQ(u.TabStrip1->count(), 3);
    EXPECT_EQ(u.TabStrip1->currentIndex(), 0);  // from the user list: the user page
    EXPECT_TRUE(u.Text2->isVisibleTo(&u));
    EXPECT_FALSE(u.Text1[0]->isVisibleTo(&u));
    EXPECT_EQ(u.Text1[4]->text(), "********");
    EXPECT_EQ(u.Text1[5]->text(), "********");
    u.Text1[3]->setText("いっぱん");
    u.Command1_Click(0);
    EXPECT_TRUE(u.closed) << u.Text1[0]->text().toStdString() << "/" << u.Text2->text().toStdString();
  });
  doc.PUM_Property_Click();
  EXPECT_EQ(ReqNos()[0], "106");
  EXPECT_EQ(ReqNos()[1], "110");
  EXPECT_EQ(ReqNos()[2], "108");
  EXPECT_EQ(ParamOf(Query("205"), "User_PS"), "********");
  EXPECT_EQ(Rows("SELECT DSP_NM, PASSWORD FROM T_USER WHERE USER_ID = ?", {"plain"})[0],
            (Strings{"いっぱん", hashBefore}));
  EXPECT_EQ(doc.ListView1->SelectedRow(), doc.ListView1->FindKey("Uplain"));
  LoginAs("plain", "plain-pw");
}

TEST_P(DialogsTest, MembershipPage) {
  auto& doc = Open();
  FocusTree("G0001");
  PressItem("Uu003");
  ClearLog();
  WhenShown([&](QDialog& d) {
    auto& u = static_cast<UserProp&>(d);
    GrabDialog(u, "user-members");
    EXPECT_EQ(u.TabStrip1->currentIndex(), 2);  // from a section's level: the memberships
    ASSERT_EQ(u.ListView1->topLevelItemCount(), 2);
    QTreeWidgetItem* in0001 = u.ListView1->topLevelItem(0);  // primary first
    EXPECT_EQ(in0001->text(0), "総務部");
    EXPECT_EQ(in0001->text(1), "課長");
    EXPECT_EQ(in0001->text(2), "yes");
    EXPECT_EQ(in0001->data(0, Qt::UserRole + 1).toInt(), 3);  // starts tomorrow
    ASSERT_EQ(u.Combo1->count(), 2);
    EXPECT_EQ(u.Combo1->itemData(1).toString(), "02");
    // Date checks.
    u.ListView1->setCurrentItem(u.ListView1->topLevelItem(1));
    u.ListView1_ItemClick();
    EXPECT_EQ(u.Text3[0]->text(), "2020");
    EXPECT_TRUE(u.Text3[3]->text().isEmpty());
    struct Case {
      std::array<const char*, 6> boxes;
      std::string message;
    } cases[] = {
        {{"", "4", "1", "", "", ""}, "所属開始日を正しく入力してください。"},
        {{"2024", "2", "30", "", "", ""}, "所属開始日を正しく入力してください。"},
        {{"2024", "4", "1", "", "5", "1"}, "所属終了日を正しく入力してください。"},
        {{"2024", "4", "1", "2024", "4", "1"}, "所属有効期間を正しく入力してください。"},
    };
    for (const auto& c : cases) {
      prompter_.Clear();
      for (int i = 0; i < 6; ++i) u.Text3[i]->setText(c.boxes[i]);
      u.Command2_Click(0);
      EXPECT_EQ(prompter_.Texts(), (Strings{c.message}));
    }
    // 0003 primary as well, overlapping the primary membership of 0001: the server refuses,
    // the row and the input stay.
    u.Text3[0]->setText("2024");
    u.Text3[1]->setText("4");
    u.Text3[2]->setText("1");
    for (int i = 3; i < 6; ++i) u.Text3[i]->clear();
    u.Check2->setChecked(true);
    u.Combo1->setCurrentIndex(1);
    prompter_.Clear();
    u.Command2_Click(0);
    EXPECT_EQ(prompter_.Texts().back(), "プライマリ所属は既に存在しています。");
    EXPECT_EQ(u.ListView1->topLevelItem(1)->text(2), "");
    EXPECT_EQ(u.Text3[1]->text(), "4");
    // Not primary, with the post 課長 and an end yesterday: stored, the row updated in place.
    u.Check2->setChecked(false);
    const std::string y = yesterday_;
    u.Text3[3]->setText(QString::fromStdString(y.substr(0, 4)));
    u.Text3[4]->setText(QString::fromStdString(y.substr(4, 2)));
    u.Text3[5]->setText(QString::fromStdString(y.substr(6, 2)));
    u.Command2_Click(0);
    QTreeWidgetItem* in0003 = u.ListView1->topLevelItem(1);
    EXPECT_EQ(in0003->text(1), "課長");
    EXPECT_EQ(in0003->text(3), "2024/04/01");
    EXPECT_EQ(u.Text3[1]->text(), "04");
    EXPECT_EQ(in0003->data(0, Qt::UserRole + 1).toInt(), 3);
    // Delete the 0001 membership.
    u.ListView1->setCurrentItem(u.ListView1->topLevelItem(0));
    u.Command2_Click(1);
    EXPECT_EQ(u.ListView1->topLevelItemCount(), 1);
    u.Command2_Click(2);
  });
  doc.PUM_Property_Click();
  EXPECT_EQ(Query("208", 1),
            "ReqNo=208&DBFlg=0&Group_cd=0003&User_cd=u003&Primary=0&Post_cd=02&ST_Ymd=20240401&ED_Ymd=" +
                yesterday_);
  EXPECT_EQ(Memberships("u003"), (Strings{"0003 0 20240401 " + yesterday_ + " 02"}));
}

TEST_P(DialogsTest, MembershipPageShowsEveryColumnWhole) {
  // A long section name and a long post name, as real organisations have them.
  testsupport::Exec(conn_, "UPDATE T_SECTION SET SEC_NM = ? WHERE SEC_CD = ?",
                    {"市民生活部地域振興課まちづくり推進係", "0003"});
  testsupport::Exec(conn_, "UPDATE T_POST_MST SET POST_NAME = ? WHERE POST_CD = ?",
                    {"地域振興担当課長補佐", "02"});
  auto& doc = Open();
  // From a section's level the dialog opens on the membership page.
  FocusTree("G0001");
  PressItem("Uu003");
  WhenShown([&](QDialog& d) {
    auto& u = static_cast<UserProp&>(d);
    u.show();
    QApplication::processEvents();
    GrabDialog(u, "user-members-from-level");
    EXPECT_EQ(u.TabStrip1->currentIndex(), 2);
    ExpectColumnsWhole(u, "from the level");
    u.Command2_Click(2);
    u.hide();
  });
  doc.PUM_Property_Click();
  // From the user list it opens on the user page; the membership page is a click away.
  ClickNode("ALLUSER");
  PressItem("Uu003");
  WhenShown([&](QDialog& d) {
    auto& u = static_cast<UserProp&>(d);
    u.show();
    QApplication::processEvents();
    GrabDialog(u, "user-page-from-list");
    EXPECT_EQ(u.TabStrip1->currentIndex(), 0);
    QTest::mouseClick(u.TabStrip1, Qt::LeftButton, {}, u.TabStrip1->tabRect(2).center());
    QApplication::processEvents();
    EXPECT_EQ(u.TabStrip1->currentIndex(), 2);
    GrabDialog(u, "user-members-from-list");
    ExpectColumnsWhole(u, "from the user list");
    QTest::mouseClick(u.TabStrip1, Qt::LeftButton, {}, u.TabStrip1->tabRect(1).center());
    QApplication::processEvents();
    GrabDialog(u, "user-menus-from-list");
    u.Command2_Click(2);
    u.hide();
  });
  doc.PUM_Property_Click();
  EXPECT_EQ(shown_, 2);
}

TEST_P(DialogsTest, DeleteUserSendsTheUserPageValues) {
  auto& doc = Open();
  UserProp& u = doc.frmUserProp();
  u.Prepare(doc.strConnectServer, doc.pubRequestASP, [this](const std::string& q) { sent_.push_back(q); });
  ClearLog();
  orgchart::UserValues values;
  values.userId = "u002";
  values.nameKj = "伊藤 花子";
  values.nameKn = "イトウ ハナコ";
  values.password = "pw";
  values.mail = "ito@example.jp";
  values.mailFl = "0";
  values.extTel = "123";
  values.postName = "課長";
  values.mailUse = "0";
  values.mailName = "not sent with 206";
  EXPECT_EQ(u.DeleteUser(values), 0);
  EXPECT_EQ(Sent(), (Strings{"ReqNo=206&DBFlg=0&User_cd=u002&User_KJ=%88%C9%93%A1+%89%D4%8E%71"
                             "&User_KN=%83%43%83%67%83%45+%83%6E%83%69%83%52&User_PS=pw&Mail_AD=ito@example.jp"
                             "&Mail_FL=0&Ext_TEL=123&Post_NM=%89%DB%92%B7&Disp_NM=&Mail_UFL=0"}));
  EXPECT_TRUE(Rows("SELECT USER_ID FROM T_USER WHERE USER_ID = ?", {"u002"}).empty());
  EXPECT_TRUE(Memberships("u002").empty());
  EXPECT_TRUE(prompter_.Shown().empty());
  // A failure (the session is gone) is shown with the reply, and nothing else happens.
  LoginAs("", "");
  EXPECT_EQ(u.DeleteUser(values), -1);
  EXPECT_EQ(prompter_.Texts(), (Strings{docs::FailureText("ユーザーの削除でエラーが発生しました",
                                                           "ERROR:SESSIONCHECK", doc.strConnectServer)}));
  EXPECT_EQ(prompter_.Shown()[0].title, "ユーザー情報");
  EXPECT_EQ(prompter_.Shown()[0].icon, host::MsgIcon::None);
}

INSTANTIATE_TEST_SUITE_P(Db, DialogsTest, testsupport::BothDatabases(), testsupport::DbParamName);

// ---------------------------------------------------------------------------------------------
// Without a server: the menu page's text and the confirmation notes.

class DialogUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    host::SetPrompter(&prompter_);
  }
  void TearDown() override {
    host::SetPrompter(nullptr);
  }
  // A client that is answered `r` to every request.
  orgchart::ChartClient Reply(const std::string& r) {
    return {[r](const std::string&) { return r; }, settings_};
  }
  host::ScriptedPrompter prompter_;
  orgchart::InitialSetFlg settings_;
};

TEST_F(DialogUnitTest, MenusAndTheMenuText) {
  UserProp u;
  ASSERT_EQ(u.LoadMenus("u1", Reply("u1,/01/ZZ/71/,/A/B/C/,/01/02/71/")), 0);
  EXPECT_EQ(u.Text1[0]->text(), "u1");
  ASSERT_EQ(u.List1->count(), 2);
  ASSERT_EQ(u.List2->count(), 1);
  EXPECT_EQ(u.List1->item(1)->data(Qt::UserRole).toInt(), 2);
  EXPECT_EQ(u.List1->item(1)->checkState(), Qt::Unchecked);
  EXPECT_EQ(u.UserMenuText(false), "/01/71/");
  u.List1->item(0)->setCheckState(Qt::Unchecked);
  u.List2->item(0)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(u.UserMenuText(false), "/");
  ASSERT_EQ(u.LoadMenus("u1", Reply("u1,/,/,/")), 0);
  EXPECT_EQ(u.List1->count(), 0);

}

TEST_F(DialogUnitTest, ConfirmationNotes) {
  UserProp u;
  auto& s = u.Settings();
  s.gstrMailMode = "2";
  s.gstrMailAddUseFlg = "0";
  s.gstrMenu23Flg = "1";
  s.gstrMenu23Name = "Webメール";
  s.gstrMenu23Idx = "9";
  s.gstrMenu07Flg = "1";
  s.gstrMenu07Name = "メール";
  s.gstrMenu07Idx = "4";
  u.Combo2->setCurrentIndex(0);
  u.Text4 = "";
  EXPECT_EQ(u.MakeDspMsg("1"),
            "ユーザー情報を登録します。\r\n\r\n続けて、メニュー利用の設定を行います。よろしいですか？"
            "\r\n\r\n※  ｢ メール利用なし ｣ユーザーのため\r\n     ｢ メール ｣と｢ Webメール ｣のチェックをはずします。");
  // An existing user switched off, menu 23 ticked and 07 not.
  u.LoadMenus("u1", Reply("u1,/23/,/Webメール/メール/,/23/07/"));
  u.Text4 = "1";
  s.gstrMailAddUseFlg = "1";
  EXPECT_EQ(u.MakeDspMsg("2"),
            "ユーザー情報を登録します。よろしいですか？\r\n\r\n※ ｢ メール利用なし ｣ユーザーのため\r\n"
            "    メニュー利用 ｢ Webメール ｣のチェックをはずします。");
  // A new user with mail use gets no note.
  u.Text4 = "0";
  u.Combo2->setCurrentIndex(2);
  EXPECT_EQ(u.MakeDspMsg("1"),
            "ユーザー情報を登録します。\r\n\r\n続けて、メニュー利用の設定を行います。よろしいですか？");
}

TEST_F(DialogUnitTest, ToolbarButtonsByPosition) {
  orgchart::DocMain doc(nullptr);
  const char* keys[] = {"newg", "newu", "", "delete", "", "up", "property", "", "cut", "copy",
                        "paste", "search", "view", "hide"};
  for (int i = 0; i < 14; ++i) {
    QAction* a = doc.ToolbarButton(i + 1);
    if (std::string(keys[i]).empty()) {
      EXPECT_EQ(a, nullptr) << i + 1;
    } else {
      ASSERT_NE(a, nullptr) << i + 1;
      EXPECT_EQ(a->data().toString().toStdString(), keys[i]);
    }
  }
  EXPECT_TRUE(doc.ToolbarButton("hide")->isCheckable());
  EXPECT_NE(doc.ToolbarButton("view")->menu(), nullptr);
}

TEST(DepartmentCode, Padding) {
  EXPECT_EQ(orgchart::BushoCode("1", "22", ""), "001022000");
  EXPECT_EQ(orgchart::BushoCode("", "", ""), "");
  EXPECT_EQ(orgchart::BushoCode("123", "456", "789"), "123456789");
  EXPECT_EQ(orgchart::BushoCode("ab", "", "c"), "0ab00000c");
}

}  // namespace
}  // namespace charttest

namespace charttest {
namespace {

// The user page's mail checks in mail mode "2" (alias use and mail use), before anything is sent.
TEST_F(DialogUnitTest, MailChecksOfTheUserPage) {
  UserProp u;
  u.Settings().gstrMailMode = "2";
  u.Settings().DBFlg = "0";
  u.Prepare("127.0.0.1:1", "/asp/orgshift/Server/SHIFTSRV.ASP", nullptr);
  u.TabStrip1->removeTab(1);
  u.TabStrip1->removeTab(1);
  const std::string noSpace = "\r\n\r\nスペースは使用できません。";
  const std::string useChars =
      "メールアドレスには半角英数、_（アンダースコア）、-（ハイフン）を使用してください。";
  struct Case {
    bool alias;
    int use;
    std::string mail;
    std::string message;  // "" = all checks pass (the confirmation is cancelled)
  } cases[] = {
      {true, 1, "", "エイリアスを使用する場合はメールアドレスを入力してください。"},
      {true, 1, "n100", "ユーザーIDとメールアドレス(エイリアス)を同じにすることはできません。"},
      {true, 1, "taro@example.jp",
       useChars + noSpace + "\r\n\r\nまた、エイリアスとして使用する際は、アカウントのみ指定してください。" +
           "\r\n良い例）taro\r\n悪い例）taro@example.jp"},
      {true, 1, "ta ro", useChars + noSpace},
      {false, 1, "ta ro@example.jp", "メールアドレスに半角スペースが入っています。" + noSpace},
      {false, 1, "taro　@example.jp", "メールアドレスに全角スペースが入っています。" + noSpace},
      {false, 1, "taro<x>@example.jp", "メールアドレスは、半角英数で入力してください。"},
      {false, 0, "taro@example.jp",
       "｢ メール利用なし ｣の場合は\r\n\r\n｢ メールアドレスの入力 ｣と｢ エイリアスとして使用にチェック ｣はできません。"},
      {true, 1, "taro.y", ""},
      {false, 3, "taro@example.jp", ""},
  };
  for (const auto& c : cases) {
    prompter_.Clear();
    u.Text1[0]->setText("n100");
    u.Text1[1]->setText("新規 太郎");
    u.Text1[2]->setText("シンキ タロウ");
    u.Text1[4]->setText("abcd1234");
    u.Text1[5]->setText("abcd1234");
    u.Text1[6]->setText(QString::fromStdString(c.mail));
    u.Check1->setEnabled(true);
    u.Check1->setChecked(c.alias);
    u.Combo2->setEnabled(true);
    u.Combo2->setCurrentIndex(c.use);
    prompter_.Then(MsgAnswer::Cancel);
    u.Command1_Click(0);
    ASSERT_EQ(prompter_.Shown().size(), 1u) << c.mail;
    if (c.message.empty()) {
      EXPECT_EQ(prompter_.Shown()[0].icon, host::MsgIcon::Question) << c.mail;
    } else {
      EXPECT_EQ(prompter_.Shown()[0].text, c.message) << c.mail;
    }
  }
}

}  // namespace
}  // namespace charttest

namespace charttest {
namespace {

// A server in mail mode "2": the openers unlock or lock the mail fields by table mode.
class MailModeTest : public DialogsTest {
 protected:
  orgtest::ServerSetup ServerOptions() override {
    // Two mailing lists on the mail server: "kikaku" and "soumu".
    for (const char* list : {"kikaku", "soumu"}) {
      std::filesystem::create_directories(mailDir_.path() + "/Lists/" + list);
    }
    // The mail server's tools, run from the mail folder.
    for (const char* tool : {"adduser.exe", "addalias.exe"}) {
      std::filesystem::create_symlink(testsupport::BinDir() + "/" + tool,
                                      mailDir_.path() + "/" + tool);
    }
    orgtest::ServerSetup setup;
    setup.settings = {{"ML_MODE", "2"}, {"ML_USEFLG", "2"}, {"ML_ISLOCAL", "True"},
                      {"ML_FOLDER", mailDir_.path()}};
    return setup;
  }
  testsupport::TempDir mailDir_;
};

TEST_P(MailModeTest, NewUserWithMailAndAlias) {
  auto& doc = Open();
  ClickNode("ALLUSER");
  ClearLog();
  WhenShown([&](QDialog& d) {
    auto& u = static_cast<UserProp&>(d);
    EXPECT_TRUE(u.Check1->isEnabled());
    u.Text1[0]->setText("m200");
    u.Text1[1]->setText("メール 太郎");
    u.Text1[2]->setText("メール タロウ");
    u.Text1[4]->setText("mail2000");
    u.Text1[5]->setText("mail2000");
    u.Text1[6]->setText("taro.m");
    u.Text1[9]->setText("メール太郎");
    u.Check1->setChecked(true);
    // An alias that another user holds as its id is refused by the service: the dialog stays
    // as it was, with the service's message and the input kept.
    u.Text1[6]->setText("u001");
    u.Combo2->setCurrentIndex(3);
    u.Command1_Click(0);
    EXPECT_EQ(u.TabStrip1->count(), 1);
    ASSERT_EQ(prompter_.Shown().size(), 2u);
    EXPECT_NE(prompter_.Texts()[1].find("ERROR:"), std::string::npos);
    EXPECT_EQ(u.Text1[6]->text(), "u001");
    EXPECT_EQ(u.Combo2->currentIndex(), 3);
    // Every mail-use entry of the combo is a value the service stores.
    u.Text1[6]->setText("taro.m");
    u.Command1_Click(0);
    ASSERT_EQ(u.TabStrip1->count(), 2) << prompter_.Texts().back();
    EXPECT_TRUE(u.Check1->isChecked());  // reloaded from the stored user
    EXPECT_EQ(u.Combo2->currentIndex(), 3);
    u.Command3_Click(2);
  });
  doc.PUM_CreateUser_Click();
  const std::string q = Query("204", 1);
  EXPECT_EQ(ParamOf(q, "Mail_AD"), "taro.m");
  EXPECT_EQ(ParamOf(q, "Mail_FL"), "1");
  EXPECT_EQ(ParamOf(q, "Mail_UFL"), "3");
  EXPECT_EQ(Rows("SELECT MAIL, IMAIL_FLG, MAIL_USE_FLG FROM T_USER WHERE USER_ID = ?", {"m200"})[0],
            (Strings{"taro.m", "1", "3"}));
  std::string accounts, err;
  ASSERT_TRUE(text::ReadFile(mailDir_.path() + "/accounts.txt", accounts, err)) << err;
  EXPECT_NE(accounts.find("m200"), std::string::npos);
  EXPECT_EQ(accounts.find("mail2000"), std::string::npos);  // only a hash of the password
}

TEST_P(MailModeTest, SectionDialogOffersTheMailingLists) {
  testsupport::Exec(conn_, "UPDATE T_SECTION SET IMAIL_LIST = ? WHERE SEC_CD = ?", {"kikaku", "0003"});
  auto& doc = Open();
  FocusTree("G0003");
  ClearLog();
  WhenShown([&](QDialog& d) {
    auto& g = static_cast<GroupProp&>(d);
    ASSERT_EQ(g.Combo1->count(), 3);
    EXPECT_EQ(g.Combo1->itemText(0), "(設定なし)");
    EXPECT_EQ(g.Combo1->currentText(), "kikaku");
    EXPECT_TRUE(g.Combo1->isEnabled());
    g.Combo1->setCurrentIndex(g.Combo1->findText("soumu"));
    g.Command1_Click(0);
    EXPECT_TRUE(g.closed) << testing::PrintToString(prompter_.Texts());
  });
  doc.PUM_Property_Click();
  EXPECT_EQ(Query("107"), "ReqNo=107&DBFlg=0&M_List=kikaku");
  EXPECT_EQ(ParamOf(Query("202"), "M_LIST"), "soumu");
  EXPECT_EQ(Rows("SELECT IMAIL_LIST FROM T_SECTION WHERE SEC_CD = ?", {"0003"})[0][0], "soumu");
}

TEST_P(MailModeTest, ASaveOfOtherFieldsKeepsTheStoredListSpelledInAnotherCase) {
  // The service takes list names without case; the mail server spells the list "kikaku".
  testsupport::Exec(conn_, "UPDATE T_SECTION SET IMAIL_LIST = ? WHERE SEC_CD = ?", {"KIKAKU", "0003"});
  auto& doc = Open();
  FocusTree("G0003");
  ClearLog();
  WhenShown([&](QDialog& d) {
    auto& g = static_cast<GroupProp&>(d);
    EXPECT_TRUE(g.Combo1->isEnabled());
    EXPECT_EQ(g.Combo1->currentText(), "kikaku");
    g.Text1[1]->selectAll();
    QTest::keyClicks(g.Text1[1], "kikaku");
    QTest::mouseClick(g.Command1[0], Qt::LeftButton);  // 登録, then OK
    EXPECT_TRUE(g.closed) << testing::PrintToString(prompter_.Texts());
  });
  doc.PUM_Property_Click();
  EXPECT_EQ(ParamOf(Query("202"), "M_LIST"), "KIKAKU");
  EXPECT_EQ(Rows("SELECT DSP_NM, IMAIL_LIST FROM T_SECTION WHERE SEC_CD = ?", {"0003"})[0],
            (Strings{"kikaku", "KIKAKU"}));
}

// Whether the mail menu (23) may be ticked follows mail use as stored at the save, not as the
// page loaded it: another administrator may change mail use and the menus meanwhile.
TEST_P(MailModeTest, TheMenuPageJudgesMailUseAsStoredAtTheSave) {
  auto menu = [&](const char* code) {
    return Rows(std::string("SELECT MENU") + code + " FROM MENU_USER WHERE USER_ID = ?", {"plain"})[0][0];
  };
  struct Case {
    const char* name;
    const char* useBefore;  // mail use when the page opens (menu 23 off)
    const char* useMeanwhile;
    bool menu23Meanwhile;  // the other administrator turns menu 23 on
    int tick;              // the menu this page ticks or unticks
    std::string said;      // the last message shown
    std::string sent;      // 213's menus ("" none sent)
  } cases[] = {
      {"mail use turned on and menu 23 given meanwhile", "0", "1", true, 1,
       "この画面で変更した次の項目だけを登録します。", "/02/23/"},
      {"mail use turned off meanwhile, this page ticks 23", "1", "0", false, 23,
       "｢ メール利用なし ｣ユーザーのため、｢ Webメールにチェック ｣はできません。", ""},
  };
  auto& doc = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Exec(conn_, "UPDATE T_USER SET MAIL_USE_FLG = ? WHERE USER_ID = ?", {c.useBefore, "plain"});
    testsupport::Exec(conn_, "UPDATE MENU_USER SET MENU01 = '01', MENU23 = 'ZZ' WHERE USER_ID = ?", {"plain"});
    ClickNode("ALLUSER");
    PressItem("Uplain");
    ClearLog();
    WhenShown([&](QDialog& d) {
      auto& u = static_cast<UserProp&>(d);
      u.show();
      QTest::mouseClick(u.TabStrip1, Qt::LeftButton, {}, u.TabStrip1->tabRect(1).center());
      ASSERT_TRUE(u.List1->isVisible());
      testsupport::Exec(conn_, "UPDATE T_USER SET MAIL_USE_FLG = ? WHERE USER_ID = ?",
                        {c.useMeanwhile, "plain"});
      if (c.menu23Meanwhile) {
        testsupport::Exec(conn_, "UPDATE MENU_USER SET MENU23 = '23' WHERE USER_ID = ?", {"plain"});
      }
      for (int i = 0; i < u.List1->count(); ++i) {
        if (u.List1->item(i)->data(Qt::UserRole).toInt() == c.tick) u.List1->setCurrentRow(i);
      }
      ASSERT_EQ(u.List1->currentItem()->data(Qt::UserRole).toInt(), c.tick);
      QTest::keyClick(u.List1, Qt::Key_Space);
      QTest::mouseClick(u.Command3[0], Qt::LeftButton);  // 登録, OK to every question
      const Strings texts = prompter_.Texts();
      ASSERT_GE(texts.size(), 2u);
      EXPECT_NE(texts[0].find(std::string("メール利用が「") +
                              (c.useMeanwhile == std::string("1") ? "メール利用あり" : "メール利用なし") +
                              "」に変更されています"),
                std::string::npos)
          << texts[0];
      EXPECT_NE(texts.back().find(c.said), std::string::npos) << texts.back();
      GrabDialog(u, std::string("menu-mail-use-") + c.useMeanwhile);
      if (!u.closed) u.hide();
    });
    doc.PUM_Property_Click();
    if (c.sent.empty()) {
      EXPECT_EQ(Query("213"), "");
    } else {
      EXPECT_EQ(ParamOf(Query("213"), "User_Menu"), c.sent);
    }
    EXPECT_EQ(menu("23"), c.sent.empty() ? "ZZ" : "23");
    EXPECT_EQ(menu("01"), c.sent.empty() ? "01" : "ZZ");
  }
}

TEST_P(MailModeTest, OpenersLockByTableMode) {
  orgtest::InsertUser(conn_, {"n001", "新人 一", "アラタ ハジメ", "", "n@example.jp", "", "", "4"},
                      "T_USER_WORK");
  auto& doc = Open();
  EXPECT_EQ(doc.Settings().gstrMailMode, "2");
  ClickNode("G0001");
  doc.TreeView1_GotFocus();
  bool listUsable = false;
  doc.showModal = [&](QDialog& d) { listUsable = static_cast<GroupProp&>(d).Combo1->isEnabled(); };
  doc.PUM_CreateGroup_Click();
  EXPECT_TRUE(listUsable);  // live tables: the mailing list may be chosen
  int use = -1;
  bool comboOn = false;
  doc.showModal = [&](QDialog& d) {
    auto& u = static_cast<UserProp&>(d);
    use = u.Combo2->currentIndex();
    comboOn = u.Combo2->isEnabled();
  };
  doc.PUM_CreateUser_Click();
  EXPECT_EQ(use, 2);  // the server's default mail use
  EXPECT_TRUE(comboOn);

  // Staging: the mailing list is locked; an existing user's mail fields too, a user inserted in
  // staging keeps them.
  Open("docmain_pre.vbd");
  ClickNode("G0001");
  doc_->TreeView1_GotFocus();
  doc_->showModal = [&](QDialog& d) { listUsable = static_cast<GroupProp&>(d).Combo1->isEnabled(); };
  doc_->PUM_CreateGroup_Click();
  EXPECT_FALSE(listUsable);
  bool mailOn = true;
  doc_->showModal = [&](QDialog& d) {
    auto& u = static_cast<UserProp&>(d);
    mailOn = u.Text1[6]->isEnabled() && u.Combo2->isEnabled() && u.Check1->isEnabled();
  };
  ClickNode("ALLUSER");
  for (const auto& [key, expected] : {std::pair<std::string, bool>{"Uu001", false}, {"Un001", true}}) {
    doc_->ListView1_GotFocus();
    ASSERT_GE(SelectItem(key), 0) << key;
    doc_->PUM_Property_Click();
    EXPECT_EQ(mailOn, expected) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Db, MailModeTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
}  // namespace charttest
