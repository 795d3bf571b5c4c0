// The tree and list adapters: nodes by key in the order added, and the pane's events as a user
// makes them.
#include <gtest/gtest.h>

#include <QTest>

#include "app.h"
#include "platform/controls/controls.h"

namespace {

constexpr char kMime[] = "application/x-test-item";

TEST(TreeView, NodesByKeyInTheOrderAdded) {
  App();
  // Built without an image list. Nodes can still be given picture numbers.
  controls::TreeView tree(nullptr, kMime);
  EXPECT_TRUE(tree.AddNode("R", "root", 1));
  EXPECT_TRUE(tree.AddNode("A", "child a", 2, "R"));
  EXPECT_TRUE(tree.AddNode("B", "child b", 2, "R"));
  EXPECT_FALSE(tree.AddNode("A", "again", 2, "R")) << "a key already present";
  EXPECT_FALSE(tree.AddNode("C", "orphan", 2, "missing")) << "a parent that does not exist";
  ASSERT_EQ(tree.NodeCount(), 3);
  // Positions count from 1 in the order added: R is 1, A is 2 and B is 3. That makes 0 and 4 the
  // nearest positions outside, and both give null.
  EXPECT_EQ(controls::TreeView::Key(tree.NodeAt(2)), "A");
  EXPECT_EQ(controls::TreeView::Text(tree.Node("B")), "child b");
  EXPECT_EQ(tree.ParentKey(tree.Node("B")), "R");
  EXPECT_EQ(tree.ParentKey(tree.Node("R")), "");
  EXPECT_EQ(tree.NodeAt(0), nullptr);
  EXPECT_EQ(tree.NodeAt(4), nullptr);
  tree.ClearNodes();
  EXPECT_EQ(tree.NodeCount(), 0);
  EXPECT_EQ(tree.Node("R"), nullptr);
}

TEST(TreeView, ClicksAndKeysReachThePaneEvents) {
  App();
  controls::TreeView tree(nullptr, kMime);
  tree.resize(200, 200);
  tree.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
  tree.AddNode("R", "root", 1);
  // Both handlers write to one list, so the comparison at the end checks the order of the events
  // as well as their content, and that nothing else was reported.
  std::vector<std::string> seen;
  auto* events = tree.events();
  QObject::connect(events, &controls::PaneEvents::mouseDown, &tree, [&](Qt::MouseButton b, Qt::MouseButtons, QPoint) {
    seen.push_back(b == Qt::RightButton ? "down right" : "down");
  });
  QObject::connect(events, &controls::PaneEvents::keyDown, &tree,
                   [&](int key) { seen.push_back("key " + std::to_string(key)); });
  // The rectangle is in viewport coordinates, so the click goes to the viewport, while the key
  // goes to the tree itself.
  const QPoint onRoot = tree.visualItemRect(tree.Node("R")).center();
  QTest::mouseClick(tree.viewport(), Qt::RightButton, {}, onRoot);
  QTest::keyClick(&tree, Qt::Key_Delete);

  const std::vector<std::string> expected = {"down right", "key " + std::to_string(Qt::Key_Delete)};
  EXPECT_EQ(seen, expected);
}

TEST(ListView, ItemsKeepTheirOrderAndColumnsInEveryView) {
  App();
  controls::ImageList images;
  controls::ListView list(&images, kMime);
  list.SetColumns({{"name", "名前", 100}, {"size", "サイズ", 60}});
  // The rows are added against the order of their keys, texts and sizes, so sorting by any of
  // these would show as a swap. Rows count from 0 and columns from 1, so "20" is found in column
  // 2.
  EXPECT_EQ(list.AddItem("k2", "b", 1, "t2", {"20"}), 0);
  EXPECT_EQ(list.AddItem("k1", "a", 1, "t1", {"10"}), 1);
  EXPECT_EQ(list.FindKey("k1"), 1);
  EXPECT_EQ(list.FindKey("K1"), -1);
  EXPECT_EQ(list.SubItem(0, 2), "20");
  EXPECT_EQ(list.Tag(1), "t1");
  EXPECT_EQ(list.ColumnKey(2), "size");
  EXPECT_EQ(list.ColumnCaption(3), "");
  // Selected once, before the loop: each change of view has to carry the selection over.
  list.Select(1);
  for (auto view : {controls::ListView::LargeIcons, controls::ListView::SmallIcons,
                    controls::ListView::List, controls::ListView::Report}) {
    list.SetView(view);
    EXPECT_EQ(list.CurrentView(), view);
    EXPECT_EQ(list.Text(0), "b") << "never sorts itself";
    EXPECT_EQ(list.SelectedRow(), 1);
  }
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.FindKey("k1"), -1);
}

}  // namespace
