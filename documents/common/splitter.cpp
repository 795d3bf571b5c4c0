/*
 * Each function works from its arguments alone, so the caller must carry splitterLeft and
 * treeWidth from one result into the next call.
 */
#include "documents/common/splitter.h"

#include <algorithm>

namespace docs {

namespace {
int NotBelowZero(int v) { return std::max(0, v); }
}  // namespace

PaneWidths InitialPanes(int innerWidth, int splitterWidth) {
  PaneWidths p;
  p.splitterLeft = innerWidth > 0 ? innerWidth / 4 : 0;
  p.treeWidth = p.splitterLeft;
  p.listLeft = NotBelowZero(p.splitterLeft + splitterWidth);
  p.listWidth = NotBelowZero(innerWidth - p.treeWidth - splitterWidth);
  return p;
}

ResizeLayout Resize(int innerWidth, int innerHeight, int treeWidth, int splitterWidth,
                    int backLinkWidth, int paneTop) {
  ResizeLayout r;
  r.backLinkLeft = NotBelowZero(innerWidth - backLinkWidth - 6);
  r.headerWidth = NotBelowZero(innerWidth);
  // The tree is not shrunk to fit: at inner width 100 with a tree of 200, the list gets 0.
  r.listWidth = NotBelowZero(innerWidth - treeWidth - splitterWidth);
  r.paneHeight = NotBelowZero(innerHeight - paneTop);
  return r;
}

DragBar DragBarOnPress(int splitterLeft, int splitterWidth) {
  return {splitterLeft - 10, 2 * splitterWidth};
}

// x is negative once the pointer is left of the splitter: 200 and -30 give 170.
int DragBarLeft(int splitterLeft, int x) { return splitterLeft + x; }

PaneWidths DropSplitter(int splitterLeft, int x, int innerWidth, int splitterWidth) {
  const int p = splitterLeft + x;
  PaneWidths r;
  // Tested first, so an inner width below 4 ends at 0 through the clamp.
  if (p >= innerWidth - 4) {
    r.splitterLeft = NotBelowZero(innerWidth - 4);
  } else if (p <= 0) {
    r.splitterLeft = 0;
  } else {
    r.splitterLeft = p;
  }
  r.treeWidth = NotBelowZero(r.splitterLeft);
  r.listLeft = NotBelowZero(r.splitterLeft + splitterWidth);
  // Holds back 2 pixels beyond the splitter: 800 - (250 + 2 + 2) = 546.
  r.listWidth = std::max(10, innerWidth - (r.splitterLeft + splitterWidth + 2));
  return r;
}

}  // namespace docs
