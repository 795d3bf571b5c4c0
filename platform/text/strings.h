// Lines, fields, trimming, ASCII case and small numbers of UTF-8 (or ASCII) text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Splits text into lines, accepting CRLF, LF and a lone CR at the end of a line; the line
// terminators are removed. A final terminator does not produce an empty last line.
std::vector<std::string> SplitLines(std::string_view text);

// Splits text at every occurrence of sep (one or more characters), left to right, and keeps
// every field, empty ones included: n separators give n + 1 fields, so an empty text gives one
// empty field and a separator at either end gives an empty field there. An empty sep gives the
// whole text as one field. Fields are not trimmed.
std::vector<std::string> Split(std::string_view text, std::string_view sep);

// Joins lines, each followed by CRLF.
std::string JoinCrlf(const std::vector<std::string>& lines);

// Replaces CR, LF and other control characters (below 0x20 and 0x7F; tab too) by a space,
// so a value written into one log line cannot start another.
std::string SanitizeForLog(std::string_view value);

// Control characters of UTF-8 text: below U+0020, U+007F, and U+0080 to U+009F (the C1 range,
// two bytes). ControlCharacterAt gives the length in bytes of the one that starts at byte i of
// s (i < s.size()), 0 when none does.
std::size_t ControlCharacterAt(std::string_view s, std::size_t i);
bool HoldsControlCharacter(std::string_view value);

// Trimming at both ends, with the meaning in the name: TrimSpaces removes blanks (' ') only,
// TrimBlanks removes blanks and tabs. Other characters (line ends, full-width spaces) stay.
std::string TrimSpaces(std::string_view s);
std::string TrimBlanks(std::string_view s);

// A whole number in the 16-bit range: blanks (' ') around it, an optional sign, digits only.
// False (out untouched) for anything else, an empty text included.
bool ParseInt16(std::string_view text, std::int16_t& out);

// ASCII-only case helpers (ids and codes compare without regard to case).
std::string ToUpperAscii(std::string_view s);
std::string ToLowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace text
