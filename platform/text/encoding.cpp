// CP932 <-> UTF-8 by table, UTF-8 checks, file text decoding and percent-encoding.
#include "platform/text/encoding.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace text {
namespace {

// One converter per direction and thread: an iconv descriptor keeps state and must not be
// shared between threads. The descriptor is reset before each use.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when it is not one.
size_t Utf8SequenceLength(const unsigned char* s, size_t n) {
  if (n == 0) return 0;
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;        // no overlong forms
    if (c == 0xED) hi = 0x9F;        // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;        // no overlong forms
    if (c == 0xF4) hi = 0x8F;        // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (n < len) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return len;
}

// CP932 by table. The tables are built once from iconv's CP932, one character at a time, so
// the mapping is exactly iconv's; converting then costs a lookup a character.
struct Cp932Table {
  bool ok = false;  // iconv knows CP932
  // Bytes to UTF-8: the UTF-8 form of a one-byte character, or of a lead byte and a trail byte
  // (len 0: not a character).
  struct Utf8 {
    char bytes[3];
    unsigned char len;
  };
  Utf8 single[256] = {};
  bool lead[256] = {};
  std::vector<Utf8> pairs = std::vector<Utf8>(256 * 256);  // lead * 256 + trail
  // Code point (U+0000 to U+FFFF) to CP932: a byte (below 0x100) or lead << 8 | trail; 0 when
  // there is none (U+0000 itself is `nulByte`), kWritesNothing when iconv writes nothing for
  // it. Characters above U+FFFF (none of them has a CP932 form, some are left out) go to iconv
  // one by one.
  static constexpr uint16_t kWritesNothing = 0xFFFF;  // FF is no CP932 lead byte
  std::vector<uint16_t> encode = std::vector<uint16_t>(0x10000);
  bool nulByte = false;
  bool asciiSame = true;  // every ASCII character is its own byte both ways
};

// The UTF-8 bytes of a code point below U+10000 (surrogates excluded by the caller).
size_t EncodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (cp >> 12));
  out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp & 0x3F));
  return 3;
}

// One iconv conversion of a whole input: true with the output when all of it converted.
bool ConvertWhole(iconv_t cd, const char* in, size_t n, char* out, size_t cap, size_t& len) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(in);
  char* dst = out;
  size_t left = n, room = cap;
  if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1) || left != 0) return false;
  len = cap - room;
  return true;
}

Cp932Table BuildCp932Table() {
  Cp932Table t;
  Converter decode("UTF-8", "CP932");
  Converter encode("CP932", "UTF-8");
  if (!decode.ok() || !encode.ok()) return t;
  t.ok = true;
  char out[16];
  size_t len = 0;
  auto keep = [&](Cp932Table::Utf8& e) {
    if (len == 0 || len > 3) return;
    std::memcpy(e.bytes, out, len);
    e.len = static_cast<unsigned char>(len);
  };
  for (int b = 0; b < 256; ++b) {
    const char in[1] = {static_cast<char>(b)};
    iconv(decode.get(), nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    char* dst = out;
    size_t left = 1, room = sizeof(out);
    if (iconv(decode.get(), &src, &left, &dst, &room) != static_cast<size_t>(-1)) {
      len = sizeof(out) - room;
      keep(t.single[b]);
    } else if (errno == EINVAL) {
      t.lead[b] = true;  // the start of a two-byte character
    }
  }
  for (int l = 0; l < 256; ++l) {
    if (!t.lead[l]) continue;
    for (int r = 0; r < 256; ++r) {
      const char in[2] = {static_cast<char>(l), static_cast<char>(r)};
      if (ConvertWhole(decode.get(), in, 2, out, sizeof(out), len)) keep(t.pairs[l * 256 + r]);
    }
  }
  for (uint32_t cp = 0; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char in[3];
    const size_t n = EncodeUtf8(cp, in);
    if (!ConvertWhole(encode.get(), in, n, out, sizeof(out), len)) continue;
    const auto b0 = static_cast<unsigned char>(out[0]);
    if (len == 0) {
      t.encode[cp] = Cp932Table::kWritesNothing;
    } else if (len == 1) {
      if (cp == 0) t.nulByte = b0 == 0;
      t.encode[cp] = b0;
    } else if (len == 2) {
      t.encode[cp] = static_cast<uint16_t>(b0 << 8 | static_cast<unsigned char>(out[1]));
    }
  }
  for (int c = 0; c < 0x80; ++c) {
    const auto& s = t.single[c];
    if (s.len != 1 || static_cast<unsigned char>(s.bytes[0]) != c ||
        (c == 0 ? !t.nulByte : t.encode[c] != c)) {
      t.asciiSame = false;
    }
  }
  return t;
}

const Cp932Table& Cp932() {
  static const Cp932Table table = BuildCp932Table();
  return table;
}

// Appends the run of ASCII bytes that starts at i (the same in CP932 and UTF-8); its end.
size_t AppendAsciiRun(std::string_view in, size_t i, std::string& out) {
  size_t j = i + 1;
  while (j < in.size() && static_cast<unsigned char>(in[j]) < 0x80) ++j;
  out.append(in.data() + i, j - i);
  return j;
}

// Without a CP932 converter: ASCII stays, every other byte becomes "?".
std::string AsciiOnly(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The CP932 character that starts at byte i of s (n bytes): its UTF-8 form, with the bytes it
// takes in `used`; nullptr when the bytes there are not a character.
const Cp932Table::Utf8* Cp932CharAt(const Cp932Table& t, const unsigned char* s, size_t n,
                                    size_t i, size_t& used) {
  const Cp932Table::Utf8* e = &t.single[s[i]];
  used = 1;
  if (t.lead[s[i]]) {
    e = i + 1 < n ? &t.pairs[s[i] * 256 + s[i + 1]] : nullptr;
    used = 2;
  }
  return e && e->len ? e : nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string Cp932ToUtf8(std::string_view cp932) {
  const Cp932Table& t = Cp932();
  if (!t.ok) return AsciiOnly(cp932);
  std::string out;
  out.reserve(cp932.size() + cp932.size() / 2);
  const auto* s = reinterpret_cast<const unsigned char*>(cp932.data());
  const size_t n = cp932.size();
  for (size_t i = 0; i < n;) {
    if (t.asciiSame && s[i] < 0x80) {
      i = AppendAsciiRun(cp932, i, out);
      continue;
    }
    size_t used = 0;
    const Cp932Table::Utf8* e = Cp932CharAt(t, s, n, i, used);
    if (e) {
      out.append(e->bytes, e->len);
      i += used;
    } else {
      // One "?" per bad byte: the byte after a bad lead byte is tried again on its own.
      out.push_back('?');
      ++i;
    }
  }
  return out;
}

bool IsValidCp932(std::string_view bytes) {
  const Cp932Table& t = Cp932();
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80 && (t.asciiSame || !t.ok)) {
      ++i;
      continue;
    }
    size_t used = 0;
    if (!t.ok || !Cp932CharAt(t, s, n, i, used)) return false;
    i += used;
  }
  return true;
}

std::string Utf8ToCp932(std::string_view utf8) {
  const Cp932Table& t = Cp932();
  if (!t.ok) return AsciiOnly(utf8);
  std::string out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  for (size_t i = 0; i < n;) {
    if (t.asciiSame && s[i] < 0x80) {
      i = AppendAsciiRun(utf8, i, out);
      continue;
    }
    // A well-formed character without a CP932 form becomes one "?"; a stray byte, one each.
    const size_t len = Utf8SequenceLength(s + i, n - i);
    if (len == 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    uint32_t cp = len == 1 ? s[i] : s[i] & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (s[i + k] & 0x3F);
    if (cp >= 0x10000) {
      thread_local Converter conv("CP932", "UTF-8");
      char buf[16];
      size_t written = 0;
      if (conv.ok() && ConvertWhole(conv.get(), utf8.data() + i, len, buf, sizeof buf, written)) {
        out.append(buf, written);
      } else {
        out.push_back('?');
      }
      i += len;
      continue;
    }
    i += len;
    const uint16_t b = t.encode[cp];
    if (b == Cp932Table::kWritesNothing) continue;
    if (b == 0 && !(cp == 0 && t.nulByte)) {
      out.push_back('?');
    } else if (b < 0x100) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(b >> 8));
      out.push_back(static_cast<char>(b & 0xFF));
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    size_t len = Utf8SequenceLength(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool SentAsUtf8(std::string_view bytes) {
  const Cp932Table& t = Cp932();
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t multi = 0;       // multi-byte characters of the UTF-8 reading
  bool japanese = true;   // each is of three bytes with a CP932 form outside the user area
  for (size_t i = 0; i < n;) {
    const size_t len = Utf8SequenceLength(s + i, n - i);
    if (len == 0) return false;
    if (len > 1) {
      ++multi;
      if (len != 3) {
        japanese = false;
      } else {
        const uint32_t cp = (s[i] & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
        const bool userArea = cp >= 0xE000 && cp <= 0xF8FF;
        const bool cp932Form =
            t.ok && t.encode[cp] != 0 && t.encode[cp] != Cp932Table::kWritesNothing;
        if (userArea || !cp932Form) japanese = false;
      }
    }
    i += len;
  }
  if (multi == 0) return false;
  if (!t.ok || !IsValidCp932(bytes)) return true;

  // Both readings are possible: look at the CP932 one. Its characters: 'a' ASCII, 'k' a
  // half-width katakana (or half-width punctuation), 'd' a two-byte character.
  struct Char {
    char kind;
    unsigned char lead, trail;
  };
  std::vector<Char> chars;
  chars.reserve(n);
  for (size_t i = 0; i < n;) {
    if (t.lead[s[i]] && i + 1 < n) {
      chars.push_back({'d', s[i], s[i + 1]});
      i += 2;
    } else {
      chars.push_back({s[i] >= 0xA1 && s[i] <= 0xDF ? 'k' : 'a', s[i], 0});
      ++i;
    }
  }
  // UTF-8 read as CP932 leaves half-width katakana next to two-byte characters, ASCII letters
  // or digits (UTF-8 "IT課" reads "IT隱ｲ", "Müller" "Mﾃｼller"); CP932 text writes
  // half-width katakana in runs of its own, beside blanks and punctuation at most.
  const auto alnum = [](const Char& c) { return c.kind == 'a' && std::isalnum(c.lead); };
  for (size_t i = 0; i + 1 < chars.size(); ++i) {
    const Char& a = chars[i];
    const Char& b = chars[i + 1];
    if ((a.kind == 'k' && (b.kind == 'd' || alnum(b))) ||
        (b.kind == 'k' && (a.kind == 'd' || alnum(a)))) {
      return true;
    }
  }
  if (!japanese) return false;
  // The UTF-8 reading is kana, kanji or full-width forms. Where no ASCII byte of it serves the
  // CP932 reading as a trail byte, that reading is all two-byte characters made of UTF-8's
  // own bytes: UTF-8. Where one does, the two readings share the bytes exactly as a real name
  // and a UTF-8 value may (CP932 "邨山莉子" reads as UTF-8 "絎R从q", UTF-8 "会A" as CP932
  // "莨哂"): the CP932 reading is taken when every character so made is a common one (JIS
  // X 0208 non-kanji or level 1 kanji, as most of a name's are), UTF-8 otherwise.
  bool took = false, common = true;
  for (const Char& c : chars) {
    if (c.kind != 'd' || c.trail >= 0x80) continue;
    took = true;
    const unsigned code = c.lead << 8 | c.trail;
    if (code < 0x8140 || code > 0x9872) common = false;
  }
  return !took || !common;
}

size_t Utf8Chars(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) {
    if (!IsContinuationByte(c)) ++n;
  }
  return n;
}

std::string_view Utf8Head(std::string_view utf8, size_t n) {
  if (utf8.size() <= n) return utf8;  // no more characters than bytes
  size_t chars = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (!IsContinuationByte(utf8[i]) && ++chars > n) return utf8.substr(0, i);
  }
  return utf8;
}

std::string DecodeFileText(std::string_view bytes) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    std::string_view rest = bytes.substr(3);
    if (IsValidUtf8(rest)) return std::string(rest);
    // Declared UTF-8 but damaged: keep what is valid, one "?" per bad byte.
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(rest.data());
    size_t i = 0;
    while (i < rest.size()) {
      size_t len = Utf8SequenceLength(s + i, rest.size() - i);
      if (len == 0) {
        out.push_back('?');
        ++i;
      } else {
        out.append(rest.substr(i, len));
        i += len;
      }
    }
    return out;
  }
  bool ascii = true;
  for (unsigned char c : bytes) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(bytes);
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return Cp932ToUtf8(bytes);
}

std::string PercentDecode(std::string_view in, bool plusIsSpace) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size()) {
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      out.push_back(c);
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view bytes, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace text
