// Cut, copy, paste and delete, and the list's interactions: clicks, keys, drops.
#include <QMessageBox>

#include <cstdlib>

#include "documents/orgchart/tests/chartkit.h"

namespace charttest {
namespace {

using host::MsgAnswer;
using Strings = std::vector<std::string>;

class EditTest : public ChartTest {
 protected:
  // Focus on the list and a press on the item (which selects it), as a click does.
  void PressItem(const std::string& key, Qt::MouseButton button = Qt::LeftButton) {
    doc_->ListView1_GotFocus();
    const int row = key.empty() ? -1 : SelectItem(key);
    if (!key.empty()) {
      ASSERT_GE(row, 0) << key;
    }
    doc_->ListView1_MouseDown(button, button, row);
    doc_->ListView1_MouseUp(button);
  }
  void FocusTree(const std::string& key) {
    ClickNode(key);
    doc_->TreeView1_GotFocus();
  }
  // A drag from the focused pane dropped on a list row.
  void DropOnItem(const std::string& key) { DragOntoItem(key); }
};

TEST_P(EditTest, CutAUserOfTheUserListAndPasteIntoASection) {
  auto& doc = Open();
  ClickNode("ALLUSER");
  PressItem("Uu005");
  doc.PUM_Cut_Click();
  EXPECT_EQ(doc.pubCutItemKey, "Uu005");
  EXPECT_EQ(doc.pubCutItemName, "青木 一");
  EXPECT_EQ(doc.pubCutItemMember, "");
  EXPECT_EQ(doc.pubFlgCutmode, 1);
  EXPECT_TRUE(doc.ListView1->Ghosted(doc.ListView1->FindKey("Uu005")));
  EXPECT_TRUE(doc.PUM_Paste->isEnabled());
  EXPECT_TRUE(doc.ToolbarButton(11)->isEnabled());
  EXPECT_FALSE(doc.PasteButtonMixed());

  FocusTree("G0003");
  ClearLog();
  prompter_.Then(MsgAnswer::Cancel);
  doc.PUM_Paste_Click();
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(doc.PUM_Paste->isEnabled());  // a cancelled paste keeps the clipboard usable
  ASSERT_EQ(prompter_.Shown().size(), 1u);
  EXPECT_EQ(prompter_.Shown()[0].text, "ユーザー 「青木 一」 を 「総務課」 に異動します。よろしいですか？");
  EXPECT_EQ(prompter_.Shown()[0].title, "ユーザーのグループ変更");
  EXPECT_EQ(prompter_.Shown()[0].icon, host::MsgIcon::Question);

  ClearLog();
  doc.PUM_Paste_Click();
  EXPECT_EQ(ReqNos(), (Strings{"106", "104", "207", "108", "103", "104"}));
  EXPECT_EQ(Memberships("u005").size(), 2u);
  EXPECT_NE(doc.ListView1->FindKey("Uu005"), -1);
  EXPECT_FALSE(doc.PUM_Paste->isEnabled());
  EXPECT_TRUE(doc.PasteButtonMixed());

  // Pasting again needs a new cut or copy; with the list focused and the user already listed,
  // nothing happens and nothing is asked.
  doc.PUM_Copy_Click();  // (list not focused: takes the tree's node)
  ClickNode("ALLUSER");
  PressItem("Uu005");
  doc.PUM_Copy_Click();
  FocusTree("G0003");
  doc.ListView1_GotFocus();
  ClearLog();
  doc.PUM_Paste_Click();
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(prompter_.Shown().empty());
}

TEST_P(EditTest, CutAndCopySections) {
  auto& doc = Open();
  // Cutting two sections leaves both pale until the tree is rebuilt.
  FocusTree("G0003");
  doc.PUM_Cut_Click();
  FocusTree("G0002");
  doc.PUM_Cut_Click();
  EXPECT_EQ(doc.TreeView1->Image(Node("G0003")), 8);
  EXPECT_EQ(doc.TreeView1->Image(Node("G0002")), 8);
  // Pasting onto the section that already holds it: nothing.
  FocusTree("G0000");
  ClearLog();
  doc.PUM_Paste_Click();
  EXPECT_TRUE(prompter_.Shown().empty());
  // Onto its own sub-section: refused before any request.
  FocusTree("G0003");
  doc.TreeView1->Select(Node("G0001"));
  doc.pubCutItemKey = "G0000";
  doc.pubCutItemName = "本庁";
  ClearLog();
  doc.PUM_Paste_Click();
  EXPECT_TRUE(Sent().empty());
  ASSERT_EQ(prompter_.Shown().size(), 2u);
  EXPECT_EQ(prompter_.Shown()[0].title, "グループの移動");
  EXPECT_EQ(prompter_.Shown()[0].text,
            "グループ 「本庁」 を グループ「総務部」 内に移動します。よろしいですか？\r\n\r\n"
            "※　グループ 「本庁」 内にあるグループ、及び所属しているユーザー全てが対象となります。");
  EXPECT_EQ(prompter_.Shown()[1].icon, host::MsgIcon::Exclamation);

  // Copy 0003 onto 0002 from the tree: the copy question, then 105 and 201.
  FocusTree("G0003");
  doc.PUM_Copy_Click();
  // A copy marks nothing, and clears no mark of an earlier cut.
  EXPECT_EQ(doc.TreeView1->Image(Node("G0003")), 8);
  FocusTree("G0002");
  ClearLog();
  doc.PUM_Paste_Click();
  ASSERT_FALSE(prompter_.Shown().empty());
  EXPECT_EQ(prompter_.Shown()[0].title, "グループのコピー");
  EXPECT_EQ(prompter_.Shown()[0].text,
            "グループ 「総務課」 の情報を元に グループ「市民部」 の内にグループを作成します。\r\n\r\n"
            "※　グループ 「総務課」 内のグループ階層は反映されません。");
  // 総務課 read again as it was shown (under 総務部, with the members its list showed) first.
  EXPECT_EQ(ReqNos(), (Strings{"103", "104", "105", "201", "101", "103", "104"}));
  EXPECT_EQ(Rows("SELECT SEC_CD FROM T_SECTION WHERE JOI_SEC = ? AND SEC_NM = ?", {"0002", "総務課"})
                .size(),
            1u);
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0002");

  // Cut 0003 and paste it with the list focused onto a section item: move wording A.
  FocusTree("G0003");
  doc.PUM_Cut_Click();
  FocusTree("G0000");
  PressItem("G0002");
  ClearLog();
  doc.PUM_Paste_Click();
  ASSERT_FALSE(prompter_.Shown().empty());
  EXPECT_EQ(prompter_.Shown()[0].text,
            "グループ 「総務課」 を グループ「市民部」 内に移動します。よろしいですか？\r\n\r\n"
            "※　グループ 「総務課」  内にあるグループ、及び所属しているユーザー全てが対象となります。");
  EXPECT_EQ(ReqNos()[2], "212");
  EXPECT_EQ(doc.TreeView1->ParentKey(Node("G0003")), "G0002");
}

TEST_P(EditTest, DeleteRules) {
  orgtest::InsertSection(conn_, {"VIPS", "来賓", "0000", "003", "0000/VIPS", "", "3"});
  auto& doc = Open();
  struct Case {
    std::string node;  // tree node selected (tree focused when item is empty)
    std::string item;  // list item selected
    std::string message;
  } refusals[] = {
      {"ALLUSER", "", "ユーザー一覧は削除できません。"},
      {"KA", "", "ユーザー一覧は削除できません。"},
      {"G0000", "", "このグループは削除できません。"},
      {"G0001", "", "このグループは削除できません。\r\n選択グループ内に別グループが登録されています。"},
      {"G0000", "GVIPS", "このグループは削除できません。"},
      {"G0000", "G0001",
       "このグループは削除できません。\r\n選択グループ内に別グループが登録されています。"},
  };
  for (const auto& c : refusals) {
    FocusTree(c.node);
    if (!c.item.empty()) PressItem(c.item);
    ClearLog();
    doc.PUM_Delete_Click();
    ASSERT_EQ(prompter_.Shown().size(), 1u) << c.node << c.item;
    EXPECT_EQ(prompter_.Shown()[0].text, c.message) << c.node << c.item;
    EXPECT_EQ(prompter_.Shown()[0].title, "グループの削除");
    EXPECT_EQ(prompter_.Shown()[0].icon, host::MsgIcon::Exclamation);
    EXPECT_TRUE(Sent().empty());
  }
  // Two items selected, or none: nothing. (The click on the kana row "カ行" left its digit "1"
  // as the list option, which a section click keeps; all memberships are wanted here.)
  doc.flgDispinvalidUser = "0";
  FocusTree("G0001");
  PressItem("Uu001");
  doc.ListView1->Select(doc.ListView1->FindKey("Uu002"), false);
  ASSERT_EQ(doc.ListView1->SelectedRows().size(), 2u);
  ClearLog();
  doc.PUM_Delete_Click();
  doc.ListView1->ClearSelection();
  doc.PUM_Delete_Click();
  EXPECT_TRUE(prompter_.Shown().empty());

  // A user in a section's level: only the membership goes (209).
  PressItem("Uu002");
  ClearLog();
  doc.PUM_Delete_Click();
  EXPECT_EQ(prompter_.Shown()[0].text, "ユーザー 「伊藤 花子」 を削除します。　よろしいですか？\r\n");
  // Still the user the row shows (106), still in the membership it shows (108): then 209, and
  // the tree and the level read again.
  EXPECT_EQ(ReqNos(), (Strings{"106", "108", "209", "103", "104"}));
  EXPECT_EQ(ParamOf(Query("108"), "User_cd"), "u002");
  EXPECT_EQ(Query("209"), "ReqNo=209&DBFlg=0&Group_cd=0001&User_cd=u002");
  EXPECT_TRUE(Memberships("u002").empty());
  EXPECT_EQ(Rows("SELECT USER_ID FROM T_USER WHERE USER_ID = ?", {"u002"}).size(), 1u);
  // A user of a kana row: the user goes (206), after the question.
  FocusTree("A");
  PressItem("Uu005");
  ClearLog();
  doc.PUM_Delete_Click();
  EXPECT_EQ(ReqNos()[0], "106");
  EXPECT_EQ(ReqNos()[1], "206");
  EXPECT_TRUE(Rows("SELECT USER_ID FROM T_USER WHERE USER_ID = ?", {"u005"}).empty());
  // A section without sub-sections from the tree: the parent is shown afterwards.
  FocusTree("G0003");
  ClearLog();
  prompter_.Then(MsgAnswer::Cancel);
  doc.PUM_Delete_Click();
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(prompter_.Shown()[0].text, "グループ　「総務課」を削除します。　よろしいですか？\r\n");
  doc.PUM_Delete_Click();
  EXPECT_EQ(ReqNos()[2], "203");  // after 103 and 104: the section still as shown
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0001");
  EXPECT_EQ(Node("G0003"), nullptr);
}

TEST_P(EditTest, StagingDeletesOnlyUsersInsertedInStaging) {
  orgtest::InsertUser(conn_, {"n001", "新人 一", "アラタ ハジメ", "", "n@example.jp", "", "", "4"},
                      "T_USER_WORK");
  auto& doc = Open("docmain_pre.vbd");
  FocusTree("A");
  PressItem("Uu005");
  ClearLog();
  doc.PUM_Delete_Click();
  ASSERT_EQ(prompter_.Shown().size(), 1u);
  EXPECT_EQ(prompter_.Shown()[0].text, "事前処理では【既存ユーザー】の削除はできません。");
  EXPECT_EQ(prompter_.Shown()[0].title, "ユーザーの削除");
  EXPECT_TRUE(Sent().empty());
  PressItem("Un001");
  ClearLog();
  doc.PUM_Delete_Click();
  EXPECT_EQ(Query("206"), "ReqNo=206&DBFlg=1&User_cd=n001");
  // Removing a membership is never refused in staging.
  FocusTree("G0001");
  PressItem("Uu001");
  ClearLog();
  doc.PUM_Delete_Click();
  EXPECT_EQ(Query("209"), "ReqNo=209&DBFlg=1&Group_cd=0001&User_cd=u001");
  EXPECT_TRUE(Memberships("u001", "T_SECMEMBER_WORK").empty());
  EXPECT_EQ(Memberships("u001").size(), 1u);  // the live tables are untouched
}

TEST_P(EditTest, MouseUpEnablesTheItemCommandsAndShowsThePopup) {
  auto& doc = Open();
  FocusTree("G0001");
  PressItem("", Qt::RightButton);  // empty space
  for (QAction* a : {doc.PUM_Property, doc.PUM_Cut, doc.PUM_Copy, doc.PUM_Delete}) {
    EXPECT_FALSE(a->isEnabled());
  }
  EXPECT_FALSE(doc.ToolbarButton(4)->isEnabled());
  EXPECT_EQ(doc.popupShownCount(), 1);
  PressItem("Uu001", Qt::RightButton);  // a user in a section's level: no cut or copy
  EXPECT_TRUE(doc.PUM_Property->isEnabled());
  EXPECT_TRUE(doc.PUM_Delete->isEnabled());
  EXPECT_FALSE(doc.PUM_Cut->isEnabled());
  EXPECT_FALSE(doc.ToolbarButton(10)->isEnabled());
  EXPECT_EQ(doc.popupShownCount(), 2);
  ClickNode("ALLUSER");
  PressItem("Uu001");  // left button: no popup, all four enabled
  EXPECT_TRUE(doc.PUM_Cut->isEnabled());
  EXPECT_TRUE(doc.ToolbarButton(9)->isEnabled());
  EXPECT_EQ(doc.popupShownCount(), 2);
  // Both buttons together do not arm the popup.
  doc.ListView1_MouseDown(Qt::RightButton, Qt::LeftButton | Qt::RightButton, 0);
  doc.ListView1_MouseUp(Qt::RightButton);
  EXPECT_EQ(doc.popupShownCount(), 2);
  // The context-menu key shows it with the states of the last release.
  doc.ListView1_KeyDown(93);
  EXPECT_EQ(doc.popupShownCount(), 3);
  // Tree: right button on empty space disables, on any node enables.
  doc.TreeView1_MouseDown(Qt::RightButton, nullptr);
  doc.TreeView1_MouseUp(Qt::RightButton);
  EXPECT_FALSE(doc.PUM_Delete->isEnabled());
  doc.TreeView1_MouseDown(Qt::RightButton, Node("KA"));
  doc.TreeView1_MouseUp(Qt::RightButton);
  EXPECT_TRUE(doc.PUM_Delete->isEnabled());
  EXPECT_EQ(doc.popupShownCount(), 5);
}

TEST_P(EditTest, DoubleClickAndEnterOpenSections) {
  auto& doc = Open();
  PressItem("G0001");
  doc.ListView1_DblClick();
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0001");
  EXPECT_EQ(ListKeys()[0], "G0003");
  // A section created meanwhile by someone else: the tree is rebuilt to find it.
  orgtest::InsertSection(conn_, {"0005", "新設課", "0001", "009", "0000/0001/0005", "", "3"});
  ClickNode("G0001");
  ClearLog();
  PressItem("G0005");
  doc.ListView1_KeyPress(13);
  EXPECT_EQ(ReqNos(), (Strings{"101", "103", "104"}));
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0005");
  EXPECT_FALSE(doc.flgItemSelect);
  // A double click on a user opens its dialog only after an item click.
  int opened = 0;
  doc.openDialog = [&](orgchart::DocMain&, const std::string& kind) {
    if (kind == "property") ++opened;
  };
  ClickNode("G0001");
  PressItem("Uu001");
  doc.ListView1_DblClick();
  EXPECT_EQ(opened, 0);
  doc.ListView1_ItemClick(doc.ListView1->FindKey("Uu001"));
  doc.ListView1_DblClick();
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(doc.flgItemSelect);
  doc.ListView1_KeyPress(13);  // Enter on a user opens it without the click
  EXPECT_EQ(opened, 2);
}

TEST_P(EditTest, ListDrops) {
  auto& doc = Open();
  // A section onto a section of the same level: display order (210).
  ClickNode("G0000");
  PressItem("G0002");
  ClearLog();
  DropOnItem("G0001");
  EXPECT_EQ(prompter_.Shown()[0].text,
            "グループ 「市民部」 を　グループ 「総務部」の前に表示変更します。よろしいですか？");
  EXPECT_EQ(prompter_.Shown()[0].title, "グループの表示順変更");
  EXPECT_EQ(Query("210"), "ReqNo=210&DBFlg=0&Group_cd1=0002&Group_cd2=0001&Group_cd3=0000");
  EXPECT_EQ(ListKeys(), (Strings{"G0002", "G0001"}));
  EXPECT_FALSE(doc.flgDragging);
  EXPECT_EQ(doc.ListView1->DropHighlight(), -1);

  // A member onto a member: member order (211); onto a child section: a move.
  ClickNode("G0001");
  PressItem("Uu004");
  ClearLog();
  DropOnItem("Uu001");
  EXPECT_EQ(prompter_.Shown()[0].title, "ユーザーの表示順変更");
  EXPECT_EQ(Query("211"), "ReqNo=211&DBFlg=0&User_cd=u004&User_cd2=u001&Group_cd=0001");
  PressItem("Uu001");
  ClearLog();
  DropOnItem("G0003");
  EXPECT_EQ(prompter_.Shown()[0].text, "ユーザー 「山田 太郎」 を 「総務課」に異動します。よろしいですか？");
  // The row is read again (the user, then the membership it showed) before the move.
  EXPECT_EQ(ReqNos(), (Strings{"106", "108", "104", "104", "207", "108", "209", "208", "103", "104"}));
  EXPECT_EQ(Memberships("u001"), (Strings{"0003 1 20010401 99999999 "}));
  EXPECT_EQ(doc.pubFlgCutmode, 1);

  // In the user list a user onto a user does nothing; a foreign drop is ignored.
  ClickNode("ALLUSER");
  PressItem("Uu002");
  ClearLog();
  DropOnItem("Uu003");
  QMimeData foreign;
  foreign.setUrls({QUrl("file:///tmp/x")});
  doc.flgDragging = true;
  doc.ListView1_DragOver(0);
  doc.ListView1_DragDrop(&foreign);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(prompter_.Shown().empty());

  // A section from the tree onto a section item of the list: a move under it.
  ClickNode("G0000");
  doc.TreeView1_GotFocus();
  doc.TreeView1_MouseDown(Qt::LeftButton, Node("G0003"));
  // (the press selects the dragged node; the list still shows 0000's level)
  ClearLog();
  DropOnItem("G0002");
  EXPECT_EQ(prompter_.Shown()[0].title, "グループの移動");
  EXPECT_EQ(ReqNos()[1], "212");  // after 103: the section still as shown
  EXPECT_EQ(doc.TreeView1->ParentKey(Node("G0003")), "G0002");
}

TEST_P(EditTest, ViewModesRenameAndSearch) {
  auto& doc = Open();
  using V = controls::ListView;
  const V::View expected[] = {V::LargeIcons, V::SmallIcons, V::List, V::Report, V::LargeIcons};
  for (V::View v : expected) {
    doc.Toolbar1_ButtonClick("view");
    EXPECT_EQ(doc.ListView1->CurrentView(), v);
  }
  EXPECT_TRUE(doc.PUM_ViewLarge->isChecked());
  EXPECT_FALSE(doc.PUM_ViewDetail->isChecked());
  Grab("view-large");
  doc.Toolbar1_ButtonMenuClick(4);
  EXPECT_EQ(doc.ListView1->CurrentView(), V::Report);
  EXPECT_TRUE(doc.PUM_ViewDetail->isChecked());
  // Label editing of "ALLUSER" is refused; a section may be edited (nothing is sent).
  FocusTree("ALLUSER");
  ClearLog();
  doc.PUM_Rename_Click();
  EXPECT_FALSE(doc.TreeView1->Editing());
  FocusTree("G0001");
  ClearLog();
  doc.PUM_Rename_Click();
  EXPECT_TRUE(doc.TreeView1->Editing());
  doc.PUM_Search_Click();
  EXPECT_TRUE(Sent().empty());
}

TEST_P(EditTest, EveryRefusalToLoseTheLastAdministratorSaysWhyInWords) {
  auto& doc = Open();
  const std::string why =
      "最後の管理者は削除できません。この変更で、ログインできる ADMN（システム管理者）の所属"
      "ユーザーがいない日ができる（または早まる）ため、変更しませんでした。\r\nERROR:LASTADMIN";
  const auto before = Memberships("admin");
  // Deleting the only administrator from the user list, as a user does: the question, then
  // the refusal in words.
  FocusTree("KA");
  PressItem("Uadmin");
  ClearLog();
  doc.PUM_Delete_Click();
  EXPECT_EQ(ReqNos()[0], "106");  // still the user the row shows
  EXPECT_EQ(ReqNos()[1], "206");
  EXPECT_EQ(ReqNos()[2], "002");  // then the list as stored
  ASSERT_EQ(prompter_.Shown().size(), 2u);
  EXPECT_EQ(prompter_.Texts()[0], "ユーザー 「管理者」 を削除します。　よろしいですか？\r\n");
  EXPECT_EQ(prompter_.Texts()[1], "ユーザーの削除でエラーが発生しました\r\n" + why);
  // Removing the ADMN membership (from the chart, from the user dialog) and ending it before
  // today in the user dialog.
  ClearLog();
  EXPECT_EQ(doc.DeleteMember("admin", "ADMN"), -1);
  orgchart::UserProp& u = doc.frmUserProp();
  u.Prepare(doc.strConnectServer, doc.pubRequestASP, nullptr);
  EXPECT_EQ(u.DeleteMember("admin", "ADMN"), -1);
  std::string end = yesterday_;
  EXPECT_EQ(u.ChangeMember("admin", "ADMN", "0", "", yesterday_, end), -1);
  EXPECT_EQ(prompter_.Texts(), (Strings{"メンバーの削除でエラーが発生しました\r\n" + why,
                                        "メンバーの削除でエラーが発生しました\r\n" + why,
                                        "所属情報の更新でエラーが発生しました\r\n" + why}));
  EXPECT_EQ(Memberships("admin"), before);
  EXPECT_EQ(Rows("SELECT USER_ID FROM T_USER WHERE USER_ID = ?", {"admin"}).size(), 1u);
  if (const char* dir = std::getenv("ORGTEST_GRAB_DIR")) {
    QMessageBox box(QMessageBox::NoIcon, "ユーザー情報",
                    QString::fromStdString("ユーザーの削除でエラーが発生しました\n" + why)
                        .replace("\r\n", "\n"),
                    QMessageBox::Ok);
    box.show();
    box.grab().save(QString(dir) + "/last-admin-box.png");
  }
}

INSTANTIATE_TEST_SUITE_P(Db, EditTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
}  // namespace charttest
