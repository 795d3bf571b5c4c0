// The member list of a section's level and the user list by kana rows and pages.
#include <QTest>

#include "documents/common/failures.h"
#include "documents/orgchart/tests/chartkit.h"

namespace charttest {
namespace {

using Strings = std::vector<std::string>;
class ListsTest : public ChartTest {};

TEST_P(ListsTest, SectionLevelShowsChildSectionsThenMembersWithIconsAndTerms) {
  auto& doc = Open();
  ClickNode("G0001");
  Grab("level-0001");
  const auto& list = *doc.ListView1;
  ASSERT_EQ(ListKeys(), (Strings{"G0003", "Uu001", "Uu002", "Uu003", "Uu004"}));
  EXPECT_EQ(list.Icon(0), 2);
  EXPECT_EQ(list.Tag(0), "");
  const auto shown = [&](const std::string& ymd) {
    return ymd.substr(0, 4) + "/" + ymd.substr(4, 2) + "/" + ymd.substr(6, 2);
  };
  struct Row {
    std::string key;
    int icon;
    std::string post, term;
  } rows[] = {
      {"Uu001", 4, "部長", "2001/04/01～"},                             // primary, valid
      {"Uu002", 6, "", "2020/01/01～" + shown(yesterday_)},            // ended yesterday
      {"Uu003", 7, "課長", shown(tomorrow_) + "～"},                    // primary, from tomorrow
      {"Uu004", 3, "", shown(today_) + "～" + shown(today_)},          // today only: valid
  };
  for (const auto& r : rows) {
    const int row = list.FindKey(r.key);
    EXPECT_EQ(list.Icon(row), r.icon) << r.key;
    EXPECT_EQ(list.SubItem(row, 3), r.post) << r.key;
    EXPECT_EQ(list.SubItem(row, 5), r.term) << r.key;
    EXPECT_EQ(list.Tag(row), "0001") << r.key;
  }
  EXPECT_EQ(list.Text(1), "山田 太郎");
  EXPECT_EQ(list.SubItem(1, 2), "u001");
  EXPECT_EQ(list.SubItem(1, 4), "yamada@example.jp");
  EXPECT_EQ(list.ColumnCaption(4), "mail");
  EXPECT_EQ(list.ColumnCaption(5), "有効期間");

  // The toolbar's valid-today option hides the memberships not valid today.
  ClearLog();
  doc.SetHideButton(true);
  doc.Toolbar1_ButtonClick("hide");
  EXPECT_EQ(ParamOf(Query("104"), "S_OPT"), "1");
  EXPECT_EQ(ListKeys(), (Strings{"G0003", "Uu001", "Uu004"}));
  doc.SetHideButton(false);
  doc.Toolbar1_ButtonClick("hide");
  EXPECT_EQ(doc.flgDispinvalidUser, "0");
  EXPECT_EQ(ListKeys().size(), 5u);
}

TEST_P(ListsTest, EmptyLevelAndFailures) {
  auto& doc = Open();
  ClickNode("G0003");
  EXPECT_EQ(ListKeys(), (Strings{"Uu003"}));
  // A section code the server does not know: an empty list and no message.
  ClearLog();
  doc.ListView1->Clear();
  doc.GetCurrentLevel("9876");
  EXPECT_TRUE(ListKeys().empty());
  EXPECT_TRUE(prompter_.Shown().empty());
  // Both reads failing (no session): both messages, nothing listed.
  LoginAs("", "");
  doc.GetCurrentLevel("0001");
  ASSERT_EQ(prompter_.Shown().size(), 2u);
  EXPECT_EQ(prompter_.Texts()[0],
            docs::FailureText("グループ情報取得でエラーが発生しました", "ERROR:SESSIONCHECK", doc.strConnectServer));
  EXPECT_EQ(prompter_.Shown()[0].title, "グループ情報");
  EXPECT_EQ(prompter_.Texts()[1],
            docs::FailureText("メンバー情報取得でエラーが発生しました", "ERROR:SESSIONCHECK", doc.strConnectServer));
  EXPECT_EQ(prompter_.Shown()[1].title, "所属情報");
  EXPECT_TRUE(ListKeys().empty());
}

TEST_P(ListsTest, UserListByKanaRowAndInPagesOf200) {
  // 450 more users, 430 of them in the row "サ行".
  odbc::Error err;
  ASSERT_TRUE(conn_.BeginTrans(err));
  for (int i = 0; i < 450; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "x%03d", i);
    orgtest::InsertUser(conn_, {id, std::string("利用者") + id,
                                (i < 430 ? "サトウ " : "ナカタ ") + std::string(id), "",
                                std::string(id) + "@example.jp", "", ""});
  }
  ASSERT_TRUE(conn_.CommitTrans(err));
  auto& doc = Open();
  ClearLog();
  ClickNode("ALLUSER");
  EXPECT_EQ(Query("002"), "ReqNo=002&DBFlg=0&S_Kbn=U&S_OPT=");
  EXPECT_EQ(ReqNos(), (Strings{"002", "102", "102", "102"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ParamOf(Query("102", i), "S_pos"), std::to_string(1 + 200 * i));
    EXPECT_EQ(ParamOf(Query("102", i), "B_pos"), "200");
  }
  EXPECT_EQ(Query("102"), "ReqNo=102&DBFlg=0&S_Col=&S_Type=0&S_OPT=&S_pos=1&B_pos=200");
  EXPECT_EQ(doc.ListView1->Count(), 457);  // 450 + u001..u005 + admin + plain
  EXPECT_EQ(doc.ListView1->ColumnCaption(4), "表示用名称");
  EXPECT_EQ(doc.ListView1->ColumnCaption(5), "mail");
  const int u001 = doc.ListView1->FindKey("Uu001");
  EXPECT_EQ(doc.ListView1->Tag(u001), "3");  // the update kind
  EXPECT_EQ(doc.ListView1->SubItem(u001, 4), "やまだ");
  EXPECT_EQ(doc.ListView1->Icon(u001), 3);

  ClearLog();
  ClickNode("SA");
  EXPECT_EQ(doc.flgDispinvalidUser, "2");
  EXPECT_EQ(ReqNos(), (Strings{"002", "102", "102", "102"}));
  EXPECT_EQ(doc.ListView1->Count(), 431);  // 430 + u003 (サトウ)
  ClearLog();
  ClickNode("MA");  // nobody: the count 0 asks for no page
  EXPECT_EQ(ReqNos(), (Strings{"002"}));
  EXPECT_EQ(doc.ListView1->Count(), 0);
  // "up" from a kana row lists all users again.
  ClearLog();
  ClickNode("SA");
  ClearLog();
  doc.Toolbar1_ButtonClick("up");
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "ALLUSER");
  EXPECT_EQ(ParamOf(Query("002"), "S_OPT"), "");
  // A section click keeps the option of the last kana row (the option is the list's).
  ClearLog();
  ClickNode("KA");
  ClickNode("G0001");
  EXPECT_EQ(ParamOf(Query("104"), "S_OPT"), "1");
}

TEST_P(ListsTest, ColumnSortAlternatesAndThePostColumnIsIgnored) {
  auto& doc = Open();
  ClickNode("G0001");
  ClearLog();
  doc.ListView1_ColumnClick(3);
  EXPECT_TRUE(Sent().empty());
  doc.ListView1_ColumnClick(1);
  EXPECT_EQ(Query("104"), "ReqNo=104&DBFlg=0&Group_cd=0001&S_Col=name&S_Type=1&S_OPT=0");
  // Child sections keep the display order whatever the sort.
  EXPECT_EQ(Query("103"), "ReqNo=103&DBFlg=0&Group_cd=0001&S_Col=&S_Type=0");
  doc.ListView1_ColumnClick(2);
  EXPECT_EQ(ParamOf(Query("104", 1), "S_Col"), "id");
  EXPECT_EQ(ParamOf(Query("104", 1), "S_Type"), "0");
  EXPECT_EQ(ListKeys()[0], "G0003");
  // Descending by name lists u004 (渡辺) before u001 (山田)? The server orders: check the
  // direction reached it by comparing with the ascending order.
  doc.ListView1_ColumnClick(1);
  const auto desc = ListKeys();
  doc.ListView1_ColumnClick(1);
  const auto asc = ListKeys();
  EXPECT_EQ(std::vector<std::string>(desc.begin() + 1, desc.end()),
            std::vector<std::string>(asc.rbegin(), asc.rend() - 1));
  // A node click resets the sort.
  ClearLog();
  ClickNode("G0001");
  EXPECT_EQ(ParamOf(Query("104"), "S_Col"), "");
  EXPECT_EQ(ParamOf(Query("104"), "S_Type"), "0");
}

TEST_P(ListsTest, KeyboardNavigationInTheTreeShowsTheNodeReached) {
  auto& doc = Open();
  ClickNode("G0000");
  doc.TreeView1->setFocus();
  ClearLog();
  QTest::keyClick(doc.TreeView1, Qt::Key_Down);
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0001");
  EXPECT_EQ(Query("103"), "ReqNo=103&DBFlg=0&Group_cd=0001&S_Col=&S_Type=0");
  EXPECT_EQ(ListKeys()[0], "G0003");
  // A programmatic selection afterwards is no click.
  QCoreApplication::processEvents();
  ClearLog();
  doc.TreeView1->Select(Node("G0002"));
  EXPECT_TRUE(Sent().empty());
}

TEST_P(ListsTest, RealMouseClicksReachTheHandlers) {
  auto& doc = Open();
  ClearLog();
  const QRect node = doc.TreeView1->visualItemRect(Node("G0002"));
  QTest::mouseClick(doc.TreeView1->viewport(), Qt::LeftButton, {}, node.center());
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0002");
  EXPECT_EQ(doc.MouseNodeKey(), "G0002");
  EXPECT_EQ(Query("104"), "ReqNo=104&DBFlg=0&Group_cd=0002&S_Col=&S_Type=0&S_OPT=0");
  EXPECT_TRUE(doc.PUM_Delete->isEnabled());
  // A right click on a member of the level: the popup, with cut and copy disabled.
  const QRect row = doc.ListView1->ReportView()->visualRect(
      doc.ListView1->ReportView()->model()->index(doc.ListView1->FindKey("Uu005"), 0));
  QTest::mouseClick(doc.ListView1->ReportView()->viewport(), Qt::RightButton, {}, row.center());
  EXPECT_EQ(doc.MouseItemKey().value_or(""), "Uu005");
  EXPECT_EQ(doc.popupShownCount(), 1);
  EXPECT_FALSE(doc.PUM_Cut->isEnabled());
  EXPECT_TRUE(doc.PUM_Property->isEnabled());
  doc.PUM_MENU1->hide();
}

INSTANTIATE_TEST_SUITE_P(Db, ListsTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
}  // namespace charttest
