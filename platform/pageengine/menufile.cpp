// The groupware's menu file.
#include "platform/pageengine/pageengine.h"

#include <algorithm>
#include <cstdio>

#include "platform/text/text.h"

namespace pageengine {

// ---------------------------------------------------------------------------------------------
// Menu file

bool LoadMenuFile(const std::string& path, Table2D& menuInfo, std::string& dispMenu,
                  std::string& errText) {
  std::string bytes;
  if (!text::ReadFile(path, bytes, errText)) return false;
  Table2D info(2);
  std::string disp;
  for (const auto& raw : text::SplitLines(text::DecodeFileText(bytes))) {
    std::string line = raw;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = text::TrimBlanks(line);
    if (line.empty()) continue;
    std::vector<std::string> fields;
    size_t pos = 0;
    while (true) {
      size_t comma = line.find(',', pos);
      fields.push_back(text::TrimBlanks(line.substr(pos, comma == std::string::npos ? std::string::npos
                                                                              : comma - pos)));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    if (fields.size() < 2 || fields[0].empty()) {
      errText = "menu file " + path + ": invalid line \"" + raw + "\"";
      return false;
    }
    info[0].push_back(fields[0]);
    info[1].push_back(fields[1]);
    const bool shown = fields.size() < 3 || fields[2] != "0";
    if (shown) disp += "/" + fields[0];
  }
  if (!disp.empty()) disp += "/";
  menuInfo = std::move(info);
  dispMenu = std::move(disp);
  return true;
}

}  // namespace pageengine
