/*
 * Checks a proposed value and answers with the reason it is refused, as a phrase to follow the
 * value's name, or "" when it passes. Each check stops at the first rule broken, so the order of
 * the tests decides which reason is given. The CP932 check walks the text one character at a time,
 * converts each there and back, and words its findings through the helpers above it.
 */
#include "db/rules.h"

#include <cstdio>

#include "platform/text/encoding.h"
#include "platform/text/strings.h"

namespace orgdb {
namespace {

constexpr std::string_view kFullWidthBlank = "\xE3\x80\x80";  // U+3000

// The length of the UTF-8 character that starts with byte b (1 for a stray byte).
size_t CharBytes(unsigned char b) {
  return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

// "ä (U+00E4)"; a control character, or any when it is not to be shown, by its number alone.
std::string Named(std::string_view ch, bool show = true) {
  unsigned long cp = static_cast<unsigned char>(ch[0]);
  if (ch.size() > 1) {
    // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For E3 80
    // 80 that leaves 3, and two shifts by 6 give 0x3000.
    cp &= 0x3F >> (ch.size() - 1);
    for (size_t i = 1; i < ch.size(); ++i) cp = (cp << 6) | (ch[i] & 0x3F);
  }
  char code[16];
  std::snprintf(code, sizeof code, "U+%04lX", cp);
  return !show || text::HoldsControlCharacter(ch) ? std::string(code)
                                          : std::string(ch) + " (" + code + ")";
}

}  // namespace

std::string WhyNotNewId(std::string_view id, size_t maxChars) {
  if (id.empty()) return "missing";
  if (text::HoldsControlCharacter(id)) return "holds a control character";
  if (text::Utf8Chars(id) > maxChars) {
    return "longer than " + std::to_string(maxChars) + " characters";
  }
  // A single dot passes, so "a.b" is accepted and "a..b" is not.
  if (id.find_first_of(" /\\,") != std::string_view::npos ||
      id.find(kFullWidthBlank) != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return "holds a blank, \"/\", \"\\\", \"..\" or \",\"";
  }
  return "";
}

std::string WhyNotCp932Text(std::string_view s, bool showCharacters) {
  // Must come first: the loop trusts each lead byte for the character's length.
  if (!text::IsValidUtf8(s)) return "is not UTF-8 text";
  for (size_t i = 0; i < s.size();) {
    const std::string_view ch = s.substr(i, CharBytes(static_cast<unsigned char>(s[i])));
    i += ch.size();
    if (text::HoldsControlCharacter(ch)) {
      return "holds the control character " + Named(ch) +
             (ch == "\r" ? " (a CR: the end of a line from a file with CRLF lines)" : "");
    }
    const std::string cp932 = text::Utf8ToCp932(ch);
    // A lone "?" is taken as the converter's substitute, unless the text itself has a question
    // mark there.
    if (cp932 == "?" && ch != "?") return "holds " + Named(ch, showCharacters) + ", which has no CP932 form";
    const std::string back = text::Cp932ToUtf8(cp932);
    if (back != ch) {
      return "holds " + Named(ch, showCharacters) + ", which a CP932 client sends as " +
             Named(back, showCharacters);
    }
  }
  return "";
}

std::string WhyNotAdminPassword(std::string_view password) {
  // Counts bytes, which equal characters here because the loop rejects everything outside ASCII.
  bool plain = password.size() >= 4 && password.size() <= 8;
  for (char c : password) {
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  }
  return plain ? "" : "is not 4 to 8 letters and digits (A-Z, a-z, 0-9), the rule of the user "
                      "dialog where an administrator types it again";
}

}  // namespace orgdb
