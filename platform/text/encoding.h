// Text at the edges of the system: CP932 bytes <-> UTF-8, file text, percent-encoding.
// Inside the program every text is UTF-8; CP932 appears only in HTTP bytes and files.
#pragma once

#include <string>
#include <string_view>

namespace text {

// CP932 bytes to UTF-8. A byte sequence that is not valid CP932 becomes "?" (one per bad byte).
std::string Cp932ToUtf8(std::string_view cp932);

// True when every byte sequence is a CP932 character, so that Cp932ToUtf8 replaces nothing
// (control characters, NUL included, are characters here).
[[nodiscard]] bool IsValidCp932(std::string_view bytes);

// True when bytes sent where CP932 text is expected are, in practice, UTF-8 text: they are
// well-formed UTF-8 with a multi-byte character, and either are not CP932 text at all, or their
// CP932 reading sets half-width katakana beside a two-byte character, an ASCII letter or a digit
// (UTF-8 "IT課" reads "IT隱ｲ", "Müller" "Mﾃｼller"), or their UTF-8 reading is kana, kanji or
// full-width forms (three bytes each, with a CP932 form outside the user-defined area) and the
// CP932 reading is not one of common characters that take an ASCII byte as their trail byte,
// as real names may (CP932 "邨山莉子" is UTF-8 "絎R从q"). bin/cp932_utf8_measure counts both
// ways on real names.
[[nodiscard]] bool SentAsUtf8(std::string_view bytes);

// UTF-8 to CP932 bytes. A character with no CP932 form, or an invalid UTF-8 byte, becomes "?"
// one character at a time; the rest of the text is kept.
std::string Utf8ToCp932(std::string_view utf8);

// True when the bytes are well-formed UTF-8 (used to accept UTF-8 files where CP932 is expected).
bool IsValidUtf8(std::string_view bytes);

// The characters of UTF-8 text, which is what the system's length limits count: every byte but
// the continuation bytes (10xxxxxx).
[[nodiscard]] size_t Utf8Chars(std::string_view utf8);

// The first n characters of UTF-8 text (all of it when it has no more), cut between characters.
[[nodiscard]] std::string_view Utf8Head(std::string_view utf8, size_t n);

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

}  // namespace text
