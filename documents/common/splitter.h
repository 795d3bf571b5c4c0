// Layout arithmetic of the documents' two panes and the vertical splitter bar between them.
// Pure functions on pixel values, so every rule can be checked without a window; the
// documents' widgets apply the results. No value that a rule produces is below 0.
#pragma once

namespace docs {

struct PaneWidths {
  int splitterLeft = 0;
  int treeWidth = 0;  // the left pane
  int listLeft = 0;   // the right pane
  int listWidth = 0;
};

// Start-up: the splitter at a quarter of the inner width (0 when the width is not positive).
PaneWidths InitialPanes(int innerWidth, int splitterWidth);

struct ResizeLayout {
  int backLinkLeft = 0;  // the link kept at the top right, 6 pixels from the edge
  int headerWidth = 0;   // toolbar and rule: the whole inner width
  int listWidth = 0;
  int paneHeight = 0;    // tree, list and splitter
};

// A change of the document's size; the splitter and the tree keep their place.
// paneTop is how far below the top edge the panes begin.
ResizeLayout Resize(int innerWidth, int innerHeight, int treeWidth, int splitterWidth,
                    int backLinkWidth, int paneTop = 68);

// The drag bar shown while the splitter is dragged: twice as wide, 10 pixels further left.
struct DragBar {
  int left = 0;
  int width = 0;
};
DragBar DragBarOnPress(int splitterLeft, int splitterWidth);
// While moving: x is the pointer's position within the splitter bar.
int DragBarLeft(int splitterLeft, int x);

// Releasing the splitter at x (within the bar): it stays 4 pixels inside the right edge and
// not left of 0; the right pane is never narrower than 10 pixels.
PaneWidths DropSplitter(int splitterLeft, int x, int innerWidth, int splitterWidth);

}  // namespace docs
