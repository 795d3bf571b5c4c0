// The pane and splitter rules as tables.
#include <gtest/gtest.h>

#include "documents/common/splitter.h"

namespace {

TEST(Splitter, InitialPanes) {
  struct Case {
    int inner, splitter;
    docs::PaneWidths want;
  } cases[] = {
      {800, 2, {200, 200, 202, 598}},
      {0, 2, {0, 0, 2, 0}},
      {-5, 2, {0, 0, 2, 0}},
      {3, 2, {0, 0, 2, 1}},
  };
  for (const auto& c : cases) {
    const auto p = docs::InitialPanes(c.inner, c.splitter);
    EXPECT_EQ(p.splitterLeft, c.want.splitterLeft) << c.inner;
    EXPECT_EQ(p.treeWidth, c.want.treeWidth) << c.inner;
    EXPECT_EQ(p.listLeft, c.want.listLeft) << c.inner;
    EXPECT_EQ(p.listWidth, c.want.listWidth) << c.inner;
  }
}

TEST(Splitter, Resize) {
  struct Case {
    int w, h, tree, backLink;
    docs::ResizeLayout want;
  } cases[] = {
      {800, 600, 200, 60, {734, 800, 598, 532}},
      {800, 40, 200, 60, {734, 800, 598, 0}},  // a few pixels high: height 0, never negative
      {100, 600, 200, 60, {34, 100, 0, 532}},  // the tree wider than the document
      {30, 600, 10, 60, {0, 30, 18, 532}},
  };
  for (const auto& c : cases) {
    const auto r = docs::Resize(c.w, c.h, c.tree, 2, c.backLink);
    EXPECT_EQ(r.backLinkLeft, c.want.backLinkLeft) << c.w << "x" << c.h;
    EXPECT_EQ(r.headerWidth, c.want.headerWidth) << c.w << "x" << c.h;
    EXPECT_EQ(r.listWidth, c.want.listWidth) << c.w << "x" << c.h;
    EXPECT_EQ(r.paneHeight, c.want.paneHeight) << c.w << "x" << c.h;
  }
}

TEST(Splitter, DragAndDrop) {
  const auto bar = docs::DragBarOnPress(200, 2);
  EXPECT_EQ(bar.left, 190);
  EXPECT_EQ(bar.width, 4);
  EXPECT_EQ(docs::DragBarLeft(200, -30), 170);

  struct Case {
    int left, x, inner;
    docs::PaneWidths want;
  } cases[] = {
      {200, 50, 800, {250, 250, 252, 546}},
      {200, 700, 800, {796, 796, 798, 10}},  // beyond the right edge: 4 pixels inside it
      {200, 596, 800, {796, 796, 798, 10}},  // exactly at inner - 4
      {200, -300, 800, {0, 0, 2, 796}},      // beyond the left edge: 0, tree width 0
      {200, -200, 800, {0, 0, 2, 796}},
      {200, 590, 800, {790, 790, 792, 10}},  // the list never narrower than 10
      {1, 1, 2, {0, 0, 2, 10}},              // a tiny document: nothing below 0
  };
  for (const auto& c : cases) {
    const auto p = docs::DropSplitter(c.left, c.x, c.inner, 2);
    EXPECT_EQ(p.splitterLeft, c.want.splitterLeft) << c.left << "+" << c.x;
    EXPECT_EQ(p.treeWidth, c.want.treeWidth) << c.left << "+" << c.x;
    EXPECT_EQ(p.listLeft, c.want.listLeft) << c.left << "+" << c.x;
    EXPECT_EQ(p.listWidth, c.want.listWidth) << c.left << "+" << c.x;
  }
}

}  // namespace
