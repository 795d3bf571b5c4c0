// Text at the edges of the system: CP932 bytes <-> UTF-8, percent decoding, lines.
// Inside the program every text is UTF-8; CP932 appears only in HTTP bytes and files.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// CP932 bytes to UTF-8. A byte sequence that is not valid CP932 becomes "?" (one per bad byte).
std::string Cp932ToUtf8(std::string_view cp932);

// UTF-8 to CP932 bytes. A character with no CP932 form, or an invalid UTF-8 byte, becomes "?"
// one character at a time; the rest of the text is kept.
std::string Utf8ToCp932(std::string_view utf8);

// True when the bytes are well-formed UTF-8 (used to accept UTF-8 files where CP932 is expected).
bool IsValidUtf8(std::string_view bytes);

// Decodes a file's bytes to UTF-8: a leading UTF-8 BOM or valid UTF-8 that is not plain ASCII
// is taken as UTF-8, anything else as CP932.
std::string DecodeFileText(std::string_view bytes);

// Percent-decoding of a query component into raw bytes ("+" is a space when plusIsSpace).
// A "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view in, bool plusIsSpace = true);

// Percent-encoding of raw bytes: the bytes listed in `keep` stay as they are, every other byte
// becomes "%XX" with upper-case hex digits. What is safe differs between a URL path, a form
// value and a header parameter, so each caller names its whole safe set; most start from
// kAsciiAlnum.
inline constexpr std::string_view kAsciiAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
std::string PercentEncode(std::string_view bytes, std::string_view keep);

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

// The permission bits WriteFileAtomic gives the file it writes.
struct FileMode {
  // Always `bits`, whatever the replaced file had.
  static constexpr FileMode Given(unsigned bits) { return {false, bits}; }
  // The replaced file's own bits; a file that does not exist yet gets `newFileBits`.
  static constexpr FileMode KeepOr(unsigned newFileBits) { return {true, newFileBits}; }
  // The replaced file's own bits; a file that does not exist yet gets what creating it would
  // give (0666 less the process umask).
  static constexpr FileMode KeepOrCreateDefault() { return {true, kCreateDefault}; }

  static constexpr unsigned kCreateDefault = ~0u;
  bool keep;
  unsigned bits;
};

// Whole-file helpers. ReadFile returns false and leaves an error text ("<path>: <reason>") when
// the file cannot be read.
// WriteFileAtomic replaces a file's content so that a reader, or the file after a crash, holds
// either the old content or the new one in full: the bytes go to a hidden temporary file beside
// the target (opened close-on-exec, so a program started meanwhile does not inherit it), which
// gets `mode`'s bits and is synced, then renamed over the target, and the folder is synced.
// On failure it returns false with the error text (and, when errNumber is given, the errno
// value), the target is untouched and no temporary file is left.
bool ReadFile(const std::string& path, std::string& bytes, std::string& errText);
bool WriteFileAtomic(const std::string& path, std::string_view bytes, FileMode mode,
                     std::string& errText, int* errNumber = nullptr);

// The local date and time of t as "YYYYMMDD" and "HHMMSS" (the form stored in the UPD_YMD and
// UPD_HMS columns); LocalNow() for the current time.
struct LocalStamp {
  std::string ymd;
  std::string hms;
};
LocalStamp LocalStampOf(std::time_t t);
LocalStamp LocalNow();

// A calendar date "YYYYMMDD" (proleptic Gregorian, four-digit years) moved by a number of days,
// negative for earlier. False, out untouched, when ymd is not eight digits of a real date or
// the result leaves the four-digit years. Pure calendar arithmetic: no time zone, no clock.
bool AddDaysYmd(std::string_view ymd, long long days, std::string& out);

}  // namespace text
