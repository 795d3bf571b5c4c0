// The control adapters driven as a user drives them: clicks and keys through Qt Test, drops by
// the event a drag delivers (drags cannot be driven offscreen).
#include "platform/controls/controls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include "tests/support/qtapp.h"

namespace {

// The one drag type both fixtures hand to their views. The drop tests use it for data that must be
// taken and use other types for data that must be refused.
const QString kMime = "application/x-orgtest-item";

// Makes a square of one colour. It needs the application object to exist first, because a QPixmap
// cannot be made without one.
QPixmap Filled(int size, Qt::GlobalColor color) {
  QPixmap p(size, size);
  p.fill(color);
  return p;
}

// Handles what the views posted to themselves (a delayed layout, an edit's commit).
void Settle() { QCoreApplication::processEvents(); }

// Types text as an input method commits it (Japanese cannot be typed key by key).
void Commit(QWidget* editor, const QString& text) {
  // Carries no preedit text, so the committed string goes in at once and replaces whatever is
  // selected in the editor.
  QInputMethodEvent ime;
  ime.setCommitString(text);
  QApplication::sendEvent(editor, &ime);
}

// Delivers a drop of data at a point of the viewport, as the end of a drag would; true when
// the view accepted it.
bool Drop(QWidget* viewport, QMimeData* data, QPoint at = QPoint(5, 5)) {
  // The enter has to come first: Qt passes a drop on to the widget that accepted the enter. Both
  // events only point at data, which stays the caller's. Since sendEvent returns after handling, a
  // QMimeData on the caller's stack lives long enough.
  QDragEnterEvent enter(at, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport, &enter);
  QDropEvent drop(QPointF(at), Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport, &drop);
  // A new drop event starts out ignored, so true means that a handler accepted it.
  return drop.isAccepted();
}

// Starts each test with a shown tree of three nodes: R at the root, with A and B below it. Added
// in that order, they have the positions 1, 2 and 3.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the pictures and the widget, which both need the application.
    testsupport::QtApp();
    images_.Add(Filled(16, Qt::red), Filled(32, Qt::red));
    tree_ = std::make_unique<controls::TreeView>(&images_, kMime);
    tree_->resize(300, 300);
    ASSERT_TRUE(tree_->AddNode("R", "root", 1));
    ASSERT_TRUE(tree_->AddNode("A", "a", 1, "R"));
    ASSERT_TRUE(tree_->AddNode("B", "b", 1, "R"));
    // A and B need an open parent to have a row on screen; without one, Center would have no
    // rectangle to work from.
    tree_->expandAll();
    tree_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tree_.get()));
  }
  // The point is in viewport coordinates, so it suits clicks and drops sent to the viewport, not
  // to the tree itself. The node must exist and be visible.
  QPoint Center(const std::string& key) {
    return tree_->visualItemRect(tree_->Node(key)).center();
  }

  // Declared before tree_ and so destroyed after it, because the tree is given this object's
  // address.
  controls::ImageList images_;
  std::unique_ptr<controls::TreeView> tree_;
};

TEST_F(Tree, KeysAreUniqueAndAChildNeedsItsParent) {
  EXPECT_FALSE(tree_->AddNode("A", "again", 1, "R")) << "a key already present";
  EXPECT_FALSE(tree_->AddNode("C", "c", 1, "nowhere")) << "a parent that does not exist";
  // Neither refused node may leave a trace: the count is still the three nodes from SetUp, and
  // position 3 is still B.
  EXPECT_EQ(tree_->NodeCount(), 3);
  EXPECT_EQ(tree_->Key(tree_->NodeAt(3)), "B");
  EXPECT_EQ(tree_->NodeAt(4), nullptr);
  EXPECT_EQ(tree_->ParentKey(tree_->Node("B")), "R");
  EXPECT_EQ(tree_->ParentKey(tree_->Node("R")), "");
  EXPECT_EQ(tree_->Image(tree_->Node("A")), 1);
  // Highlights a node just before the clear, to check that no pointer to the deleted node is left
  // behind.
  tree_->SetDropHighlight(tree_->Node("A"));
  tree_->ClearNodes();
  EXPECT_EQ(tree_->NodeCount(), 0);
  EXPECT_EQ(tree_->Node("A"), nullptr);
  EXPECT_EQ(tree_->DropHighlight(), nullptr);
  EXPECT_TRUE(tree_->AddNode("A", "a", 1)) << "a cleared key can be used again";
}

TEST_F(Tree, AClickSelectsAndIsReportedWhereItHappened) {
  QSignalSpy down(tree_->events(), &controls::PaneEvents::mouseDown);
  QSignalSpy up(tree_->events(), &controls::PaneEvents::mouseUp);
  const QPoint at = Center("B");
  QTest::mouseClick(tree_->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(tree_->SelectedKey(), "B");
  ASSERT_EQ(down.count(), 1);
  // The spy keeps the arguments of each signal in order: 0 is the button, 2 the point in viewport
  // coordinates.
  EXPECT_EQ(down[0][0].value<Qt::MouseButton>(), Qt::LeftButton);
  EXPECT_EQ(down[0][2].toPoint(), at);
  EXPECT_EQ(tree_->NodeAtPoint(at), tree_->Node("B"));
  EXPECT_EQ(up.count(), 1);
}

TEST_F(Tree, TheExpanderOpensTheNodeButIsNotTheNode) {
  tree_->Select(tree_->Node("B"));
  tree_->Node("R")->setExpanded(false);
  const QRect row = tree_->visualItemRect(tree_->Node("R"));
  // A row's rectangle starts to the right of its expander, so half an indentation to the left of
  // it hits the middle. With a left edge and an indentation of 20 each, x would be 10.
  const QPoint expander(row.left() - tree_->indentation() / 2, row.center().y());
  EXPECT_EQ(tree_->NodeAtPoint(expander), nullptr);
  EXPECT_EQ(tree_->NodeAtPoint(QPoint(row.left() + 2, row.center().y())), tree_->Node("R"));
  QTest::mouseClick(tree_->viewport(), Qt::LeftButton, Qt::NoModifier, expander);
  // The node was closed above, so being open now proves that the click reached the expander. B
  // must stay selected although its row was hidden meanwhile.
  EXPECT_TRUE(tree_->Node("R")->isExpanded());
  EXPECT_EQ(tree_->SelectedKey(), "B");
}

TEST_F(Tree, KeysAndFocusAreReported) {
  QSignalSpy keyDown(tree_->events(), &controls::PaneEvents::keyDown);
  QSignalSpy keyPress(tree_->events(), &controls::PaneEvents::keyPress);
  tree_->setFocus();
  QTest::keyClick(tree_.get(), Qt::Key_A);
  QTest::keyClick(tree_.get(), Qt::Key_Return);
  QTest::keyClick(tree_.get(), Qt::Key_Menu);
  ASSERT_EQ(keyDown.count(), 3);
  // keyDown gives the key's code and keyPress the typed character: the same stroke is Qt::Key_A
  // (65) in the first and 'a' (97) in the second. Return types the character 13.
  EXPECT_EQ(keyDown[0][0].toInt(), Qt::Key_A);
  EXPECT_EQ(keyDown[2][0].toInt(), 93) << "the context-menu key";
  ASSERT_EQ(keyPress.count(), 2) << "the menu key types nothing";
  EXPECT_EQ(keyPress[0][0].toInt(), 'a');
  EXPECT_EQ(keyPress[1][0].toInt(), 13);
}

TEST_F(Tree, TheBeforeEditHookMayRefuseALabelEdit) {
  std::string asked;
  bool refuse = true;
  // True from the hook refuses the edit. It reads refuse by reference, so changing the variable
  // below changes its answer without setting a new hook.
  tree_->cancelLabelEdit = [&](QTreeWidgetItem* node) {
    asked = controls::TreeView::Key(node);
    return refuse;
  };
  tree_->StartLabelEdit(tree_->Node("A"));
  EXPECT_EQ(asked, "A");
  EXPECT_FALSE(tree_->Editing());
  refuse = false;
  tree_->StartLabelEdit(tree_->Node("A"));
  ASSERT_TRUE(tree_->Editing());
  // The editor is a child widget of the tree that can be looked up only while an edit is open.
  auto* editor = tree_->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  // With the old text selected, typing replaces "a" instead of adding to it.
  editor->selectAll();
  QTest::keyClicks(editor, "renamed");
  QTest::keyClick(editor, Qt::Key_Return);
  Settle();
  EXPECT_EQ(controls::TreeView::Text(tree_->Node("A")), "renamed");
}

TEST_F(Tree, OnlyDropsOfItsOwnTypeAreTaken) {
  QSignalSpy dropped(tree_->events(), &controls::PaneEvents::dropped);
  QSignalSpy over(tree_->events(), &controls::PaneEvents::dragOver);
  QMimeData own;
  own.setData(kMime, "R");
  // The drop offers a move of R onto its own child A. The view must accept it and report it once,
  // yet leave the tree's structure to whoever listens.
  EXPECT_TRUE(Drop(tree_->viewport(), &own, Center("A")));
  ASSERT_EQ(dropped.count(), 1);
  EXPECT_EQ(over.count(), 1);
  EXPECT_EQ(tree_->NodeCount(), 3) << "the view's own drop handling never moves items";
  EXPECT_EQ(tree_->ParentKey(tree_->Node("A")), "R");
  for (const char* other : {"text/plain", "text/uri-list"}) {
    QMimeData foreign;
    foreign.setData(other, "file:///etc/passwd");
    EXPECT_FALSE(Drop(tree_->viewport(), &foreign, Center("A"))) << other;
  }
  EXPECT_EQ(dropped.count(), 1);
}

// Starts each test with three rows that carry less and less: k1 has a tag and both sub-items, k2 a
// tag and one sub-item, k3 neither. This lets the tests read missing values as well as present
// ones.
class List : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::QtApp();
    images_.Add(Filled(16, Qt::red), Filled(32, Qt::red));
    list_ = std::make_unique<controls::ListView>(&images_, kMime);
    list_->resize(400, 300);
    list_->SetColumns({{"name", "名前", 120}, {"size", "サイズ", 80}, {"date", "日付", 80}});
    list_->AddItem("k1", "一", 1, "t1", {"10", "2026/12/01"});
    list_->AddItem("k2", "二", 1, "t2", {"20"});
    list_->AddItem("k3", "三", 1);
    list_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list_.get()));
  }
  // Asks the view now showing, since the same row lies elsewhere in each view. A point must be
  // fetched again after SetView.
  QPoint RowCenter(int row) {
    auto* view = list_->ActiveView();
    return view->visualRect(view->model()->index(row, 0)).center();
  }

  controls::ImageList images_;
  std::unique_ptr<controls::ListView> list_;
};

TEST_F(List, ItemsKeepTheirKeysTagsAndColumnsInTheOrderAdded) {
  EXPECT_EQ(list_->Count(), 3);
  EXPECT_EQ(list_->ColumnCount(), 3);
  EXPECT_EQ(list_->ColumnKey(2), "size");
  EXPECT_EQ(list_->ColumnCaption(3), "日付");
  EXPECT_EQ(list_->ColumnKey(4), "");
  list_->SetColumnCaption(3, "更新日");
  // The list counts columns from 1 and the Qt model from 0, so column 3 is section 2 here.
  EXPECT_EQ(list_->ReportView()->model()->headerData(2, Qt::Horizontal).toString(), "更新日");
  EXPECT_EQ(list_->FindKey("k2"), 1);
  EXPECT_EQ(list_->FindKey("none"), -1);
  EXPECT_EQ(list_->Tag(0), "t1");
  // Column 1 is the item's own text, so the sub-items start at column 2: "10" is in column 2 and
  // the date in column 3.
  EXPECT_EQ(list_->SubItem(0, 3), "2026/12/01");
  EXPECT_EQ(list_->SubItem(1, 3), "") << "a missing sub-item is empty";
  EXPECT_EQ(list_->Text(2), "三");
  EXPECT_EQ(list_->Key(3), "") << "a row past the end";
  EXPECT_EQ(list_->Icon(0), 1);
  list_->SetGhosted(1, true);
  EXPECT_TRUE(list_->Ghosted(1));
  EXPECT_FALSE(list_->Ghosted(0));
  list_->Clear();
  EXPECT_EQ(list_->Count(), 0);
  EXPECT_EQ(list_->DropHighlight(), -1);
}

TEST_F(List, ClicksSelectInEveryViewAndHeadersReportTheirColumn) {
  QSignalSpy clicked(list_.get(), &controls::ListView::itemClicked);
  QSignalSpy column(list_.get(), &controls::ListView::columnClicked);
  for (auto view : {controls::ListView::Report, controls::ListView::LargeIcons,
                    controls::ListView::SmallIcons, controls::ListView::List}) {
    SCOPED_TRACE(view);
    list_->SetView(view);
    // Lets the newly shown view finish its layout before rows are located in it.
    Settle();
    EXPECT_EQ(list_->CurrentView(), view);
    EXPECT_TRUE(list_->ActiveView()->isVisible());
    QTest::mouseClick(list_->ActiveView()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      RowCenter(2));
    EXPECT_EQ(list_->SelectedRow(), 2);
    EXPECT_EQ(list_->SelectedRows(), std::vector<int>{2});
    EXPECT_EQ(list_->RowAtPoint(RowCenter(1)), 1);
    // Empties the selection so that the next view has to select the row by its own click.
    list_->ClearSelection();
  }
  EXPECT_EQ(clicked.count(), 4);
  list_->SetView(controls::ListView::Report);
  QHeaderView* header = list_->ReportView()->header();
  // Aims 10 pixels inside section 1, which the list reports as column 2.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                    QPoint(header->sectionViewportPosition(1) + 10, header->height() / 2));
  ASSERT_EQ(column.count(), 1);
  EXPECT_EQ(column[0][0].toInt(), 2) << "columns count from 1";
  EXPECT_EQ(list_->Key(0), "k1") << "a header click never sorts the items";
}

TEST_F(List, SelectionAddsOrReplacesAndOneRowIsDropHighlighted) {
  list_->Select(0);
  // False adds to the selection, while the default replaces it: row 0, then 2, gives {0, 2}, and
  // selecting 1 afterwards leaves only 1.
  list_->Select(2, false);
  EXPECT_EQ(list_->SelectedRows(), (std::vector<int>{0, 2}));
  list_->Select(1);
  EXPECT_EQ(list_->SelectedRows(), std::vector<int>{1});
  list_->Select(7);
  EXPECT_EQ(list_->SelectedRows(), std::vector<int>{1}) << "a row past the end changes nothing";
  list_->SetDropHighlight(0);
  list_->SetDropHighlight(2);
  EXPECT_EQ(list_->DropHighlight(), 2);
  auto* model = list_->ReportView()->model();
  // Row 0 must have lost its brush when row 2 took the highlight. Row 2 is checked in its second
  // column, because the highlight is not limited to the first.
  EXPECT_EQ(model->index(0, 0).data(Qt::BackgroundRole).value<QBrush>().style(), Qt::NoBrush);
  EXPECT_NE(model->index(2, 1).data(Qt::BackgroundRole).value<QBrush>().style(), Qt::NoBrush);
  // Unlike Select, which ignores a row past the end, this takes the highlight away.
  list_->SetDropHighlight(9);
  EXPECT_EQ(list_->DropHighlight(), -1);
}

TEST_F(List, OnlyDropsOfItsOwnTypeAreTakenInEveryView) {
  QSignalSpy dropped(list_->events(), &controls::PaneEvents::dropped);
  for (auto view : {controls::ListView::Report, controls::ListView::LargeIcons,
                    controls::ListView::SmallIcons, controls::ListView::List}) {
    list_->SetView(view);
    Settle();
    QMimeData own, foreign;
    own.setData(kMime, "k1");
    // The same text as the accepted data but as plain text, so the refusal can only come from the
    // type.
    foreign.setText("k1");
    EXPECT_TRUE(Drop(list_->ActiveView()->viewport(), &own, RowCenter(1)));
    EXPECT_FALSE(Drop(list_->ActiveView()->viewport(), &foreign, RowCenter(1)));
  }
  // One accepted drop in each of the four views; the refused ones report nothing.
  EXPECT_EQ(dropped.count(), 4);
  EXPECT_EQ(list_->Count(), 3);
  EXPECT_EQ(list_->Key(0), "k1");
}

TEST_F(List, ALabelEditStoresTheTypedText) {
  list_->StartLabelEdit(1);
  auto* editor = list_->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  Commit(editor, "改名");
  QTest::keyClick(editor, Qt::Key_Return);
  // The view may store the text through a posted event, so the row is read only after those are
  // handled.
  Settle();
  EXPECT_EQ(list_->Text(1), "改名");
  EXPECT_EQ(list_->Key(1), "k2") << "the key stays";
}

}  // namespace
