// The chart on the demo organisation, as a new administrator first meets it: editing its
// sections, and opening a branch of the tree.
#include <QApplication>
#include <QTest>

#include <algorithm>
#include <map>
#include <set>

#include "db/admin.h"
#include "documents/orgchart/dialogs.h"
#include "documents/orgchart/tests/chartkit.h"

namespace charttest {
namespace {

using orgchart::GroupProp;
using Strings = std::vector<std::string>;

class DemoChartTest : public ChartTest {
 protected:
  void Populate() override {
    std::string err;
    ASSERT_TRUE(orgdb::LoadDemo(conn_, {kAdminPw, today_}, err)) << err;
  }
  // The sections' department codes by section code.
  std::map<std::string, std::string> DepartmentCodes() {
    std::map<std::string, std::string> codes;
    for (const auto& r : Rows("SELECT SEC_CD, BUSHO_CD FROM T_SECTION")) codes[r[0]] = r[1];
    return codes;
  }
};

TEST_P(DemoChartTest, EditingAnySectionAndRegisteringKeepsItsDepartmentCode) {
  const auto before = DepartmentCodes();
  ASSERT_GE(before.size(), 7u);
  std::set<std::string> distinct;
  for (const auto& [section, code] : before) {
    if (section == orgdb::kAdminSection) continue;
    EXPECT_EQ(code.size(), 9u) << section << ": the length the service accepts";
    EXPECT_TRUE(distinct.insert(code).second) << section << ": " << code << " taken twice";
  }

  auto& doc = Open();
  for (const auto& [section, code] : before) {
    ClickNode("G" + section);
    doc.TreeView1_GotFocus();
    ClearLog();
    int shown = 0;
    doc.showModal = [&](QDialog& d) {
      ++shown;
      auto& g = static_cast<GroupProp&>(d);
      g.show();
      if (section == "0001") Grab("demo-group-edit", &g);
      QTest::mouseClick(g.Command1[0], Qt::LeftButton);  // 登録, then OK
      EXPECT_TRUE(g.closed) << section;
      g.hide();
    };
    doc.PUM_Property_Click();
    EXPECT_EQ(shown, 1) << section;
    // The service took the section back as the dialog sent it, code and all.
    EXPECT_EQ(prompter_.Texts(), Strings{"グループ情報を登録します。よろしいですか？"}) << section;
    EXPECT_EQ(ParamOf(Query("202"), "BUSHO_CD"), code) << section;
  }
  EXPECT_EQ(DepartmentCodes(), before);
}

TEST_P(DemoChartTest, TheExpanderOpensABranchAndTheListKeepsShowingTheHighlightedNode) {
  auto& doc = Open();
  ASSERT_EQ(doc.TreeView1->SelectedKey(), "G0000");
  const Strings atStart = ListKeys();
  ASSERT_NE(std::find(atStart.begin(), atStart.end(), "G0001"), atStart.end());
  QTreeWidgetItem* soumu = Node("G0001");
  ASSERT_FALSE(soumu->isExpanded());

  ClearLog();
  const QRect row = doc.TreeView1->visualItemRect(soumu);
  const QPoint expander(row.left() - doc.TreeView1->indentation() / 2, row.center().y());
  QTest::mouseClick(doc.TreeView1->viewport(), Qt::LeftButton, {}, expander);
  Grab("demo-chart-after-expander");
  EXPECT_TRUE(soumu->isExpanded());
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0000") << "the expander is no click on the node";
  EXPECT_EQ(ListKeys(), atStart);
  EXPECT_TRUE(Sent().empty());
  // The press was on no node: 編集 and the other node commands wait for a click on one.
  EXPECT_FALSE(doc.PUM_Property->isEnabled());

  // A click on the node's label shows its level.
  QTest::mouseClick(doc.TreeView1->viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0001");
  const Strings level = ListKeys();
  EXPECT_EQ(Strings(level.begin(), level.begin() + 2), (Strings{"G0003", "G0004"}));
  EXPECT_NE(std::find(level.begin(), level.end(), "Usuzuki"), level.end());
  EXPECT_TRUE(doc.PUM_Property->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Db, DemoChartTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

}  // namespace
}  // namespace charttest
