// The groupware's menu file.
#include "platform/pageengine/pageengine.h"

#include <algorithm>
#include <cstdio>

#include "platform/text/keyvalue.h"
#include "platform/text/text.h"

namespace pageengine {

// ---------------------------------------------------------------------------------------------
// Menu file

bool LoadMenuFile(const std::string& path, Table2D& menuInfo, std::string& dispMenu,
                  std::string& errText) {
  std::vector<text::KeyValueLine> lines;
  if (!text::ReadKeyValueFile(path, lines, errText, ',')) return false;
  // Built in locals and moved out only at the end, so an invalid line leaves the caller's menuInfo
  // and dispMenu as they were.
  Table2D info(2);
  std::string disp;
  // "code, title[, shown]": a menu is shown unless its third field is "0".
  for (const text::KeyValueLine& line : lines) {
    const std::string code = text::TrimBlanks(line.key);
    if (!line.separated || code.empty()) {
      errText = "menu file " + path + ": invalid line \"" + line.line + "\"";
      return false;
    }
    const std::vector<std::string> rest = text::Split(line.value, ",");
    // Both columns grow together, so one index names a menu's code and title; hidden menus are
    // listed here too.
    info[0].push_back(code);
    info[1].push_back(text::TrimBlanks(rest[0]));
    const bool shown = rest.size() < 2 || text::TrimBlanks(rest[1]) != "0";
    if (shown) disp += "/" + code;
  }
  // Closes the list so that each code has a slash on both sides: shown codes 10 and 20 give
  // "/10/20/", while no shown menu leaves it empty.
  if (!disp.empty()) disp += "/";
  menuInfo = std::move(info);
  dispMenu = std::move(disp);
  return true;
}

}  // namespace pageengine
