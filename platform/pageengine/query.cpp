// Query strings and cookie headers.
#include "platform/pageengine/pageengine.h"

#include <algorithm>
#include <cstdio>

#include "platform/text/text.h"

namespace pageengine {

namespace {

// Decodes one query component: percent escapes to CP932 bytes, then UTF-8; NUL becomes "?".
std::string DecodeComponent(std::string_view part) {
  std::string bytes = text::PercentDecode(part, true);
  // This must follow the percent decoding, because a NUL arrives as "%00" and only then becomes a
  // byte.
  std::replace(bytes.begin(), bytes.end(), '\0', '?');
  return text::Cp932ToUtf8(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<QueryParam> ParseQueryString(std::string_view raw) {
  std::vector<QueryParam> out;
  size_t pos = 0;
  // With "<=" the loop also visits the end of the text, where the part is empty and gets skipped.
  // For "a=1&&b" the parts start at 0, 4 and 5; the middle one is empty, and `pos` ends at 7, past
  // the size of 6.
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view part = raw.substr(pos, amp - pos);
    if (!part.empty()) {
      // The split comes before the decoding, so an escaped "&" or "=" stays data: "a=b%3Dc=d"
      // gives the name "a" and the value "b=c=d".
      size_t eq = part.find('=');
      QueryParam p;
      if (eq == std::string_view::npos) {
        p.name = DecodeComponent(part);
      } else {
        p.name = DecodeComponent(part.substr(0, eq));
        p.value = DecodeComponent(part.substr(eq + 1));
      }
      out.push_back(std::move(p));
    }
    pos = amp + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    if (semi == std::string_view::npos) semi = header.size();
    std::string_view part = header.substr(pos, semi - pos);
    size_t eq = part.find('=');
    // A part without "=" or with an empty name is dropped. Trimming removes the blank after each
    // ";", and only the first "=" splits, so a value may hold more of them. Nothing is
    // percent-decoded.
    if (eq != std::string_view::npos) {
      std::string name = text::TrimBlanks(part.substr(0, eq));
      std::string value = text::TrimBlanks(part.substr(eq + 1));
      if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
    }
    pos = semi + 1;
  }
  return out;
}

}  // namespace pageengine
