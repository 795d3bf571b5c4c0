// The settings file reader shared by both builds of the web class.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/text/text.h"
#include "server/request/shiftsrv.h"

namespace orgshift {

namespace {

constexpr size_t kMaxEntries = 32767;

// Strips only the space character at both ends; tabs stay, so callers pair it with StripTabs.
std::string TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

std::string StripTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t') out += c;
  }
  return out;
}

// Keeps empty pieces, so n separators give n + 1 parts: "A=" gives "A" and "", and text without a
// separator comes back as one part.
std::vector<std::string> SplitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    if (next == std::string::npos) {
      parts.push_back(s.substr(pos));
      break;
    }
    parts.push_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

std::string FileErrorText(int number, const std::string& description) {
  return "エラー番号 " + std::to_string(number) + " " + description;
}

}  // namespace

// The first call parses the file into entries_ and later calls search that list. sValue is written
// only on success.
int16_t SettingsFile::Lookup(const std::string& sKey, std::string& sValue, std::string& sErrMsg) {
  if (!loaded_) {
    // Drops entries left by an earlier read that stopped at an invalid line.
    entries_.clear();
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      const int e = errno != 0 ? errno : ENOENT;
      sErrMsg = FileErrorText(e, std::strerror(e));
      // Later lookups do not retry the file; they find no entries and report the key as missing.
      loaded_ = true;
      return -1;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
      const int e = errno != 0 ? errno : EIO;
      sErrMsg = FileErrorText(e, std::strerror(e));
      loaded_ = true;
      return -1;
    }
    const std::string content = text::DecodeFileText(buf.str());
    for (const std::string& line : text::SplitLines(content)) {
      if (TrimBlanks(StripTabs(line)).empty()) continue;
      std::string rest;
      const size_t hash = line.find('#');
      // A '#' anywhere starts a comment, even inside a value: "A=b#c" is read as "A=b".
      rest = hash != std::string::npos ? line.substr(0, hash) : TrimBlanks(line);
      if (TrimBlanks(rest).empty()) continue;
      const std::vector<std::string> parts = SplitAll(rest, '=');
      if (parts.size() == 1) continue;
      // A value cannot contain '=': "A=b=c" splits into three parts and is refused.
      if (parts.size() > 2 || TrimBlanks(parts[0]).empty() || TrimBlanks(parts[1]).empty()) {
        sErrMsg = "環境ファイル(" + path_ + ")の\"" + line + "\"は無効な設定です";
        return -1;  // not loaded: the next lookup reads the file again
      }
      // Duplicate keys count too; the 32768th setting fails, while the earlier ones stay
      // searchable.
      if (entries_.size() >= kMaxEntries) {
        sErrMsg = FileErrorText(EOVERFLOW, "too many settings (more than 32767)");
        loaded_ = true;
        return -1;
      }
      entries_.emplace_back(text::ToUpperAscii(StripTabs(TrimBlanks(parts[0]))),
                            StripTabs(TrimBlanks(parts[1])));
    }
    loaded_ = true;
  }
  const std::string wanted = text::ToUpperAscii(sKey);
  const std::string* found = nullptr;
  for (const auto& entry : entries_) {
    // No break here, so the last of several duplicate keys wins.
    if (entry.first == wanted) found = &entry.second;
  }
  // A value of only tabs passes the parser but is stored empty, and so counts as missing.
  if (!found || found->empty()) {
    sErrMsg = "環境ファイル(" + path_ + ")に『" + sKey + "』が存在しません。";
    return -1;
  }
  sValue = *found;
  return 0;
}

}  // namespace orgshift
