// Lines, fields, trimming, ASCII case and small numbers.
#include "platform/text/strings.h"

namespace text {
namespace {

// The two cases lie 32 apart in ASCII. Bytes of multi-byte UTF-8 characters fall outside both
// ranges and pass unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      // CRLF counts as one terminator; otherwise its LF would end an extra empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  // Text after the last terminator is a line of its own, so "a\nb" gives two lines and "a\n" only
  // one.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string> fields;
  // An empty sep would be found at start each time without moving it on, and the loop below would
  // not end.
  if (sep.empty()) {
    fields.emplace_back(text);
    return fields;
  }
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(sep, start);
    if (p == std::string_view::npos) {
      fields.emplace_back(text.substr(start));
      return fields;
    }
    fields.emplace_back(text.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string JoinCrlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

std::string SanitizeForLog(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

size_t ControlCharacterAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  // U+0080 to U+009F are the bytes C2 80 to C2 9F; C2 A0, the no-break space, is not one of them.
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return 2;
  }
  return 0;
}

bool HoldsControlCharacter(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    if (ControlCharacterAt(value, i)) return true;
  }
  return false;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

namespace {

std::string TrimOf(std::string_view s, std::string_view chars) {
  const auto b = s.find_first_not_of(chars);
  // Past this check some character is kept, so find_last_not_of cannot give npos.
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string TrimSpaces(std::string_view s) { return TrimOf(s, " "); }
std::string TrimBlanks(std::string_view s) { return TrimOf(s, " \t"); }

bool ParseInt16(std::string_view textIn, std::int16_t& out) {
  const std::string t = TrimSpaces(textIn);
  std::size_t i = 0;
  bool negative = false;
  // Steps over either sign, but only "-" sets negative.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // Catches empty text and a sign without digits.
  if (i == t.size()) return false;
  long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
    // Lets 32768 through because "-32768" needs it before the sign is applied. Stopping here also
    // keeps v from overflowing on long digit strings.
    if (v > 32768) return false;
  }
  if (negative) v = -v;
  // "32768" without a minus gets this far and is refused here.
  if (v < -32768 || v > 32767) return false;
  out = static_cast<std::int16_t>(v);
  return true;
}

}  // namespace text
