/*
 * Turns the bytes of a settings file into key and value parts, one record for each line that holds
 * something. ReadKeyValueFile loads the bytes and passes them to KeyValueLines, which only cuts
 * and splits. ParseEnvironmentLine then applies the strict trimming and validity rule to one such
 * record. No state is kept between calls.
 */
#include "platform/text/keyvalue.h"

#include "platform/text/encoding.h"
#include "platform/text/files.h"
#include "platform/text/strings.h"

namespace text {

namespace {

bool BlanksAndTabsOnly(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

std::string WithoutTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t') out += c;
  }
  return out;
}

}  // namespace

std::vector<KeyValueLine> KeyValueLines(std::string_view bytes, char separator) {
  std::vector<KeyValueLine> out;
  for (std::string& line : SplitLines(DecodeFileText(bytes))) {
    // Without a "#", find gives npos and substr keeps the whole line.
    const std::string_view content = std::string_view(line).substr(0, line.find('#'));
    if (BlanksAndTabsOnly(content)) continue;
    KeyValueLine kv;
    const size_t sep = content.find(separator);
    kv.separated = sep != std::string_view::npos;
    kv.key = std::string(content.substr(0, sep));
    if (kv.separated) kv.value = std::string(content.substr(sep + 1));
    // Moved last, because content is a view into line: key and value must be copied out first.
    kv.line = std::move(line);
    out.push_back(std::move(kv));
  }
  return out;
}

bool ReadKeyValueFile(const std::string& path, std::vector<KeyValueLine>& lines,
                      std::string& errText, char separator) {
  std::string bytes;
  if (!ReadFile(path, bytes, errText)) return false;
  lines = KeyValueLines(bytes, separator);
  return true;
}

EnvironmentLine ParseEnvironmentLine(const KeyValueLine& line, std::string& key,
                                     std::string& value) {
  if (!line.separated) return EnvironmentLine::Skipped;
  const std::string keyPart = TrimSpaces(line.key);
  const std::string valuePart = TrimSpaces(line.value);
  // Set before the validity check, so an Invalid line hands out its parts too.
  key = ToUpperAscii(WithoutTabs(keyPart));
  value = WithoutTabs(valuePart);
  if (line.value.find('=') != std::string::npos || keyPart.empty() || valuePart.empty()) {
    return EnvironmentLine::Invalid;
  }
  return EnvironmentLine::Setting;
}

}  // namespace text
