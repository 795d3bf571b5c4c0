// What the folder tool's window shows, without any widget: the list formats (sizes, dates, type
// names), the internet error messages and the layout arithmetic of the two panes and the
// splitter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace filedrop {

// ---------------------------------------------------------------------------------------------
// List formats

// Kilobytes, a remainder counting as one more ("0", "1", ..., "1,024"): the number part.
std::string KbNumber(int64_t bytes);
// Pads size texts to width + 3 characters, right-aligned; an empty text becomes width spaces.
std::string PadSize(const std::string& sizeText, size_t width);
// "YYYY/MM/DD HH:MM".
std::string FormatDate(int year, int month, int day, int hour, int minute);
// The type name column for a file name: EXE, LNK and ICO by their fixed names, else the
// registered type name, else the upper-case extension and " ファイル".
std::string TypeNameFor(const std::string& fileName,
                        const std::function<std::string(const std::string&)>& registered);
// The upper-case extension of a file name ("" when it has none).
std::string UpperExtension(const std::string& fileName);

// The size line of the properties dialog: "1 KB (1,023 バイト)", "4.77 MB (5,000,000 バイト)".
std::string PropertySizeText(int64_t bytes);
// Digit grouping with "," ("1,234,567").
std::string Grouped(int64_t n);

// ---------------------------------------------------------------------------------------------
// Internet error messages

// The sentence for an error number; 12003 gives the server's reply (up to its first NUL).
std::string InetErrorText(int32_t number, const std::string& serverResponse);

// ---------------------------------------------------------------------------------------------
// Layout (pixels)

struct PaneGeometry {
  double listView1Width = 0;
  double listView2Left = 0, listView2Width = 0;
  double imageCombo1Width = 0;
  double hostUpLeft = 0;
  double imageCombo2Left = 0, imageCombo2Width = 0;
  double localUpLeft = 0;
};
struct PaneConstants {
  double width = 0;               // W, the document's inner width
  double splitterWidth = 2;
  double imageCombo1Left = 2;
  double upButtonWidth = 39;
};
// The pane layout from the splitter's left x. floor: 10 for the toggle, 0 for a drop;
// hiddenResize uses min(W - 4, x - 4) for the server list without a floor.
PaneGeometry PaneLayout(double x, const PaneConstants& c, double floor, bool hiddenResize = false);

// The splitter positions of one toggle (show when `show`), from the current state.
// Show: from W - 4 down to round(min(W - 4, splitPos)) in steps of 20.
// Hide: splitPos := round(splitterLeft); from there up to W - 4 in steps of 20, then W - 4
// itself when the steps stopped short of it.
std::vector<double> ToggleSteps(bool show, double width, double splitterLeft, long& splitPos);
// Round half to even, as the document's whole-number conversions do.
long RoundEven(double v);

struct SplitterDrop {
  double splitterLeft = 0;
  bool localVisible = true;
  long splitPos = 0;
};
SplitterDrop DropSplitterAt(double splitterLeft, double x, double width);

}  // namespace filedrop
