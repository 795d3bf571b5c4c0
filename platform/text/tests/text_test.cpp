#include "platform/text/text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/text/testhooks.h"
#include "tests/support/testdb.h"

namespace {

struct CodePageCase {
  const char* name;
  std::string utf8;       // the character as the program holds it
  std::string cp932;      // the bytes written for it
  std::string decodedBack;  // what those bytes read back as
};

// The characters whose CP932 form differs from other Japanese code pages, with the exact bytes.
const CodePageCase kCodePageCases[] = {
    {"wave_dash", "～", "\x81\x60", "～"},                // U+FF5E
    {"wave_dash_jis", "〜", "\x81\x60", "～"},            // U+301C reads back as U+FF5E
    {"minus", "−", "\x81\x7C", "－"},                     // U+2212 reads back as U+FF0D
    {"fullwidth_hyphen", "－", "\x81\x7C", "－"},
    {"not_sign", "¬", "\x81\xCA", "￢"},                  // U+00AC reads back as U+FFE2
    {"fullwidth_not", "￢", "\x81\xCA", "￢"},
    {"circled_one", "①", "\x87\x40", "①"},
    {"taka", "髙", "\xFB\xFC", "髙"},
    {"halfwidth_a", "ｱ", "\xB1", "ｱ"},
    {"backslash", "\\", "\\", "\\"},
    {"tilde", "~", "~", "~"},
    {"hiragana", "あ", "\x82\xA0", "あ"},
    {"kanji", "漢字", "\x8A\xBF\x8E\x9A", "漢字"},
};

void PrintTo(const CodePageCase& c, std::ostream* os) { *os << c.name; }

class CodePageTable : public ::testing::TestWithParam<CodePageCase> {};

TEST_P(CodePageTable, BothDirections) {
  const auto& c = GetParam();
  EXPECT_EQ(text::Utf8ToCp932(c.utf8), c.cp932);
  EXPECT_EQ(text::Cp932ToUtf8(c.cp932), c.decodedBack);
  // Inside a longer text nothing around the character is disturbed.
  EXPECT_EQ(text::Utf8ToCp932("a" + c.utf8 + "b"), "a" + c.cp932 + "b");
  EXPECT_EQ(text::Cp932ToUtf8("a" + c.cp932 + "b"), "a" + c.decodedBack + "b");
}

INSTANTIATE_TEST_SUITE_P(Chars, CodePageTable, ::testing::ValuesIn(kCodePageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cp932, NecSelectedIbmFormReadsAsTheSameCharacter) {
  EXPECT_EQ(text::Cp932ToUtf8("\xEE\xE0"), "髙");
}

// Length limits count characters, and a cut never splits one (2-, 3- and 4-byte forms).
TEST(Utf8Length, CharactersAreCountedAndCutWhole) {
  struct Case {
    std::string text;
    size_t n;
    size_t chars;
    std::string head;
  };
  const Case cases[] = {
      {"", 3, 0, ""},
      {"abc", 3, 3, "abc"},
      {"abcd", 3, 4, "abc"},
      {"漢字かな", 2, 4, "漢字"},
      {"é😀漢a", 2, 4, "é😀"},
      {"😀😀", 1, 2, "😀"},
      {"漢", 0, 1, ""},
      {"ab漢", 4, 3, "ab漢"},  // fewer characters than n, more bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.n));
    EXPECT_EQ(text::Utf8Chars(c.text), c.chars);
    EXPECT_EQ(text::Utf8Head(c.text, c.n), c.head);
  }
}

TEST(Utf8ToCp932, UnmappableCharactersBecomeOneQuestionMarkEach) {
  EXPECT_EQ(text::Utf8ToCp932("é"), "?");
  EXPECT_EQ(text::Utf8ToCp932("a😀b€c"), "a?b?c");
  EXPECT_EQ(text::Utf8ToCp932("😀😀"), "??");
  EXPECT_EQ(text::Utf8ToCp932("田中é太郎"), text::Utf8ToCp932("田中") + "?" + text::Utf8ToCp932("太郎"));
}

TEST(Utf8ToCp932, InvalidUtf8BytesBecomeQuestionMarks) {
  EXPECT_EQ(text::Utf8ToCp932("a\xFF" "b"), "a?b");
  EXPECT_EQ(text::Utf8ToCp932("a\xE3\x81"), "a??");         // truncated at the end
  EXPECT_EQ(text::Utf8ToCp932("\xC0\xAF"), "??");            // overlong "/"
  EXPECT_EQ(text::Utf8ToCp932("\xED\xA0\x80" "x"), "???x");  // surrogate
  EXPECT_EQ(text::Utf8ToCp932(""), "");
}

TEST(Cp932ToUtf8, InvalidBytesBecomeOneQuestionMarkPerByte) {
  EXPECT_EQ(text::Cp932ToUtf8("a\x81"), "a?");               // lead byte at the end
  EXPECT_EQ(text::Cp932ToUtf8("\x81 a"), "? a");             // lead byte before a non-trail byte
  EXPECT_EQ(text::Cp932ToUtf8("\x81" "a"), "∥");             // while this pair is a character
  EXPECT_EQ(text::Cp932ToUtf8("\xA0" "x"), "?x");            // undefined single byte
  EXPECT_EQ(text::Cp932ToUtf8("\x82\xA0\xFF\x82\xA0"), "あ?あ");
  EXPECT_EQ(text::Cp932ToUtf8(""), "");
}

TEST(IsValidCp932, TellsWhetherTheDecodingWouldReplaceAByte) {
  // Valid: ASCII and NUL, pairs whose trail byte is "\\" or "@", half-width kana, NEC and IBM
  // extensions.
  for (const std::string& ok : {std::string(""), std::string("a\0b", 3), std::string("\x83\x5C"),
                               std::string("\x81\x40"), std::string("\xB1"),
                               std::string("\x87\x40"), std::string("\xEE\xE0")}) {
    EXPECT_TRUE(text::IsValidCp932(ok)) << testing::PrintToString(ok);
    EXPECT_EQ(text::Cp932ToUtf8(ok).find('?'), std::string::npos);
  }
  // Invalid: a lead byte alone or before a non-trail byte, an undefined byte, UTF-8 text.
  for (const std::string_view bad : {"a\x82", "\x81 a", "\xA0x", "\x82\xA0\xFF", "\xE4\xBC\x81"}) {
    EXPECT_FALSE(text::IsValidCp932(bad)) << testing::PrintToString(bad);
  }
}

TEST(SentAsUtf8, Utf8JapaneseIsTakenForUtf8AndCp932TextIsNot) {
  // UTF-8 names, most of which are valid CP932 as well (UTF-8 "企画課" reads as "莨∫判隱ｲ"), a
  // name of one character (valid CP932 too: "隱ｲ") and one that is not valid CP932.
  for (const std::string_view utf8 :
       {"企画課", "総務課", "市民課", "財政課", "鈴木", "課", "林 直樹", "第2課", "ｶﾅ課長",
        "企画課😀", "IT課", "1課", "IT室", "ICT室", "第1", "α課", "×印", "Müller", "𠮷田", "会A"}) {
    SCOPED_TRACE(utf8);
    EXPECT_TRUE(text::SentAsUtf8(utf8));
    // Their CP932 forms are what the service needs.
    const std::string cp932 = text::Utf8ToCp932(utf8);
    if (cp932.find('?') == std::string::npos) {
      EXPECT_FALSE(text::SentAsUtf8(cp932));
    }
  }
  EXPECT_TRUE(text::IsValidCp932("企画課"));
  EXPECT_TRUE(text::IsValidCp932("鈴木"));
  // CP932 text that is well-formed UTF-8 too, in the shapes kana and kanji strings form:
  // "莨　" reads as UTF-8 "企@" (one character with a CP932 form, not alone); half-width
  // katakana "ﾐｶﾐｶ" reads as "ЖЖ" (characters of two bytes).
  // Real names too: "邨山莉子" reads as "絎R从q", "莉絵" as "今G" (ASCII letters that the CP932
  // reading takes as trail bytes of common kanji).
  for (const std::string_view cp932 : {"\xE4\xBC\x81\x40", "\xD0\xB6\xD0\xB6", "\xD0\xB6",
                                       "\xE7\xB5\x8E\x52\xE4\xBB\x8E\x71", "\xE4\xBB\x8A\x47"}) {
    SCOPED_TRACE(testing::PrintToString(cp932));
    ASSERT_TRUE(text::IsValidCp932(cp932));
    ASSERT_TRUE(text::IsValidUtf8(cp932));
    EXPECT_FALSE(text::SentAsUtf8(cp932));
  }
  // More real names and places whose CP932 form is well-formed UTF-8, alone and as full names
  // with a blank (the exhaustive count over a name dictionary finds such pairs).
  for (const std::string_view name :
       {"蜻浦", "邨山", "驛田", "迪子", "苳三", "邨山 莉子", "關谷 迪子", "驛田 茉由", "莖田皓雄"}) {
    SCOPED_TRACE(name);
    const std::string cp932 = text::Utf8ToCp932(name);
    ASSERT_TRUE(text::IsValidUtf8(cp932));
    EXPECT_FALSE(text::SentAsUtf8(cp932));
  }
  // Text without a multi-byte character, and bytes that are not UTF-8, are no UTF-8 text.
  for (const std::string_view other : {"", "Kikaku", "a b", "\x82\xA0", "\x82", "\xE6\x97"}) {
    EXPECT_FALSE(text::SentAsUtf8(other)) << testing::PrintToString(other);
  }
  // Characters of three bytes in the user-defined area are no Japanese: such a value is taken
  // for UTF-8 only when it is not CP932 text, or its CP932 reading could not be real text.
  for (const std::string_view other : {"\xEE\x80\x82\xEE\x81\x80"}) {  // U+E002 U+E040
    SCOPED_TRACE(testing::PrintToString(other));
    ASSERT_TRUE(text::IsValidCp932(other));
    EXPECT_FALSE(text::SentAsUtf8(other));
    EXPECT_TRUE(text::SentAsUtf8(std::string(other) + "林"));  // no longer CP932 text
  }
  // Hangul reads as CP932 "[kanji][kanji]ｰ｡": half-width katakana beside a kanji.
  EXPECT_TRUE(text::SentAsUtf8("\xED\x80\x82\xEA\xB0\xA1"));
}

TEST(Cp932, LongTextRoundTrips) {
  std::string utf8;
  for (int i = 0; i < 5000; ++i) utf8 += "髙橋①ｱ～";
  std::string cp = text::Utf8ToCp932(utf8);
  EXPECT_EQ(cp.size(), 5000u * 9);
  std::string back = text::Cp932ToUtf8(cp);
  EXPECT_EQ(back, utf8);
}

// iconv's CP932 applied the way the conversions promise: where iconv stops, one "?" stands for
// one byte (CP932) or for one well-formed character (UTF-8, else one byte), and the rest goes
// on. The tables must give exactly this for every input.
std::string ByIconv(const char* to, const char* from, std::string_view in) {
  static iconv_t toUtf8 = iconv_open("UTF-8", "CP932");
  static iconv_t toCp932 = iconv_open("CP932", "UTF-8");
  const bool fromUtf8 = std::string_view(from) == "UTF-8";
  iconv_t cd = fromUtf8 ? toCp932 : toUtf8;
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    char buf[256];
    char* dst = buf;
    size_t room = sizeof buf;
    const size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
    size_t skip = 1;
    if (fromUtf8) {
      const auto* u = reinterpret_cast<const unsigned char*>(src);
      const size_t len = u[0] < 0x80 ? 1 : u[0] >= 0xC2 && u[0] <= 0xDF ? 2
                       : u[0] >= 0xE0 && u[0] <= 0xEF ? 3 : u[0] >= 0xF0 && u[0] <= 0xF4 ? 4 : 0;
      // A well-formed character without a CP932 form is one "?".
      if (len > 1 && len <= left && text::IsValidUtf8(std::string_view(src, len))) skip = len;
    }
    out.push_back('?');
    src += skip;
    left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string Utf8Of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | cp >> 18);
    s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(Cp932Table, EveryByteSequenceReadsAsIconvReadsIt) {
  // Every byte and every pair of bytes (every CP932 character, every bad lead or trail byte),
  // between ASCII letters so that a bad lead byte meets a following byte.
  for (int a = 0; a < 256; ++a) {
    std::string one = "x";
    one += static_cast<char>(a);
    one += "y";
    ASSERT_EQ(text::Cp932ToUtf8(one), ByIconv("UTF-8", "CP932", one)) << "byte " << a;
    ASSERT_EQ(text::Cp932ToUtf8(one.substr(1, 1)), ByIconv("UTF-8", "CP932", one.substr(1, 1)));
    for (int b = 0; b < 256; ++b) {
      std::string two = "x";
      two += static_cast<char>(a);
      two += static_cast<char>(b);
      two += "y";
      ASSERT_EQ(text::Cp932ToUtf8(two), ByIconv("UTF-8", "CP932", two))
          << "bytes " << a << " " << b;
    }
  }
}

TEST(Cp932Table, EveryCharacterWritesAsIconvWritesIt) {
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string in = "a" + Utf8Of(cp) + "b";
    ASSERT_EQ(text::Utf8ToCp932(in), ByIconv("CP932", "UTF-8", in)) << "U+" << std::hex << cp;
  }
  // Every one- and two-byte input (stray, truncated and overlong bytes), and bytes that start a
  // three- or four-byte form followed by everything.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      std::string two{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(text::Utf8ToCp932(two), ByIconv("CP932", "UTF-8", two)) << a << " " << b;
      for (char c : {'\x80', '\xBF', 'z'}) {
        const std::string three = two + c;
        ASSERT_EQ(text::Utf8ToCp932(three), ByIconv("CP932", "UTF-8", three)) << a << " " << b;
      }
    }
  }
}

TEST(IsValidUtf8, AcceptsWellFormedRejectsTheRest) {
  EXPECT_TRUE(text::IsValidUtf8(""));
  EXPECT_TRUE(text::IsValidUtf8("abc"));
  EXPECT_TRUE(text::IsValidUtf8("日本語😀"));
  EXPECT_FALSE(text::IsValidUtf8("\x82\xA0"));          // CP932 "あ"
  EXPECT_FALSE(text::IsValidUtf8("\xE6\x97"));          // truncated
  EXPECT_FALSE(text::IsValidUtf8("\xC1\xBF"));          // overlong
  EXPECT_FALSE(text::IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(DecodeFileText, ChoosesTheEncoding) {
  EXPECT_EQ(text::DecodeFileText("plain"), "plain");
  EXPECT_EQ(text::DecodeFileText("\xEF\xBB\xBF" "日本"), "日本");     // BOM removed
  EXPECT_EQ(text::DecodeFileText("日本"), "日本");                     // UTF-8 without BOM
  EXPECT_EQ(text::DecodeFileText("\x93\xFA\x96\x7B"), "日本");         // CP932
  EXPECT_EQ(text::DecodeFileText("a\\b\r\n"), "a\\b\r\n");
  EXPECT_EQ(text::DecodeFileText(""), "");
  EXPECT_EQ(text::DecodeFileText("\xEF\xBB\xBF" "a\xFF"), "a?");      // damaged UTF-8
}

TEST(PercentEncode, KeepsExactlyTheCallersSet) {
  const std::string alnum(text::kAsciiAlnum);
  struct Case {
    std::string in;
    std::string keep;
    const char* out;
  } cases[] = {
      {"", "", ""},
      {"Az09", "", "%41%7A%30%39"},  // nothing is kept unless listed, letters included
      {"AZaz09", alnum, "AZaz09"},
      {"a b+c%d", alnum, "a%20b%2Bc%25d"},
      {"a b+c%d", alnum + "+%", "a%20b+c%d"},  // a set may keep what marks encoding elsewhere
      {"-_.*~/", alnum + "-_.*", "-_.*%7E%2F"},
      {"dir/日本.txt", alnum + "-._~/", "dir/%E6%97%A5%E6%9C%AC.txt"},
      {"\x93\xfa\x96\x7b", alnum, "%93%FA%96%7B"},  // upper-case hex
      {std::string("a\0b\r\n\x7f", 6), alnum, "a%00b%0D%0A%7F"},
      {"\xc0\xe9\xff", alnum, "%C0%E9%FF"},  // bytes above ASCII are never letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::PercentEncode(c.in, c.keep), c.out) << c.in << " keep " << c.keep;
    // Decoding gives the bytes back when the set keeps no "%" ("+" is then no space).
    if (c.keep.find('%') == std::string::npos) {
      EXPECT_EQ(text::PercentDecode(text::PercentEncode(c.in, c.keep), false), c.in) << c.in;
    }
  }
}

TEST(PercentDecode, EdgeCases) {
  struct Case {
    const char* in;
    bool plusIsSpace;
    std::string out;
  } cases[] = {
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%41%62", true, "Ab"},
      {"%e3%81%82", true, "\xE3\x81\x82"},
      {"%82%A0", true, "\x82\xA0"},   // CP932 bytes stay bytes
      {"%2B", true, "+"},             // an encoded plus is a plus
      {"%", true, "%"},
      {"%4", true, "%4"},
      {"%zz", true, "%zz"},
      {"%%41", true, "%A"},
      {"100%", true, "100%"},
      {"%00x", true, std::string("\0x", 2)},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::PercentDecode(c.in, c.plusIsSpace), c.out) << c.in;
  }
  EXPECT_EQ(text::Cp932ToUtf8(text::PercentDecode("%93%FA%96%7B+%8C%EA")), "日本 語");
}

TEST(SplitLines, AcceptsEveryTerminator) {
  using V = std::vector<std::string>;
  EXPECT_EQ(text::SplitLines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(text::SplitLines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(text::SplitLines("a\rb\r"), (V{"a", "b"}));
  EXPECT_EQ(text::SplitLines("a\r\nb\nc\rd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(text::SplitLines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(text::SplitLines("a\r\n\r\n"), (V{"a", ""}));
  EXPECT_EQ(text::SplitLines("\n"), (V{""}));
  EXPECT_EQ(text::SplitLines(""), V{});
  EXPECT_EQ(text::SplitLines("x"), (V{"x"}));
  EXPECT_EQ(text::JoinCrlf({"a", "", "b"}), "a\r\n\r\nb\r\n");
  EXPECT_EQ(text::SplitLines(text::JoinCrlf({"a", "", "b"})), (V{"a", "", "b"}));
  EXPECT_EQ(text::JoinCrlf({}), "");
}

TEST(SanitizeForLog, ReplacesControlCharacters) {
  EXPECT_EQ(text::SanitizeForLog("a\r\nb"), "a  b");
  EXPECT_EQ(text::SanitizeForLog("a\tb\x7F" "c\x01"), "a b c ");
  EXPECT_EQ(text::SanitizeForLog(std::string("x\0y", 3)), "x y");
  EXPECT_EQ(text::SanitizeForLog("日本語, ok"), "日本語, ok");
}

TEST(ControlCharacters, C0DelAndC1ButNoOtherCharacter) {
  struct Case {
    std::string text;
    bool holds;
  };
  const Case cases[] = {
      {"", false},
      {"plain, text", false},
      {"日本語　全角", false},                  // a full-width blank is no control character
      {"\xC2\xA0", false},                       // U+00A0 starts with the same byte as C1
      {"a\tb", true},
      {"a\r", true},
      {std::string("a\0b", 3), true},
      {"\x7F", true},
      {"x\xC2\x80", true},                       // U+0080
      {"x\xC2\x9F", true},                       // U+009F
      {"\xC2", false},                            // a lone lead byte at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::HoldsControlCharacter(c.text), c.holds) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(text::ControlCharacterAt("a\xC2\x85z", 1), 2u);
  EXPECT_EQ(text::ControlCharacterAt("a\nz", 1), 1u);
  EXPECT_EQ(text::ControlCharacterAt("a\nz", 0), 0u);
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(text::ToUpperAscii("abc-xyZ日本ａ"), "ABC-XYZ日本ａ");
  EXPECT_EQ(text::ToLowerAscii("ADMN_9"), "admn_9");
  EXPECT_TRUE(text::EqualsNoCase("Admn", "aDMN"));
  EXPECT_FALSE(text::EqualsNoCase("admn", "admn "));
  EXPECT_FALSE(text::EqualsNoCase("ａ", "Ａ"));  // full-width letters are not folded
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the temporary-file hook for one test and removes it again.
class TempFileHookScope {
 public:
  explicit TempFileHookScope(text::testhooks::TempFileHook hook) {
    text::testhooks::SetTempFileHook(hook);
  }
  ~TempFileHookScope() { text::testhooks::SetTempFileHook(nullptr); }
};

TEST(Files, WriteAtomicReplacesTheWholeContent) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/f.txt";
  std::string err, back;
  const std::string binary("a\0b\r\n日本", 9);
  for (const std::string& content : {std::string(100000, 'x'), binary, std::string("new"),
                                     std::string()}) {
    ASSERT_TRUE(text::WriteFileAtomic(path, content, text::FileMode::Given(0644), err)) << err;
    ASSERT_TRUE(text::ReadFile(path, back, err)) << err;
    EXPECT_EQ(back, content);  // a shorter content leaves nothing of the longer one before it
  }
  EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"f.txt"});
}

TEST(Files, WriteAtomicModeKeptOrGiven) {
  struct Case {
    const char* name;
    int oldBits;  // -1: no file before
    text::FileMode mode;
    mode_t umask;
    unsigned want;
  } cases[] = {
      {"given_over_old", 0600, text::FileMode::Given(0640), 022, 0640},
      {"given_new", -1, text::FileMode::Given(0600), 022, 0600},
      {"given_not_masked", -1, text::FileMode::Given(0666), 077, 0666},
      {"kept", 0604, text::FileMode::KeepOr(0644), 022, 0604},
      {"kept_over_default", 0600, text::FileMode::KeepOrCreateDefault(), 0, 0600},
      {"new_gets_bits", -1, text::FileMode::KeepOr(0640), 022, 0640},
      {"new_gets_umask_default", -1, text::FileMode::KeepOrCreateDefault(), 027, 0640},
      {"new_gets_umask_default_open", -1, text::FileMode::KeepOrCreateDefault(), 0, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/f";
    std::string err;
    if (c.oldBits >= 0) {
      ASSERT_TRUE(text::WriteFileAtomic(path, "old", text::FileMode::Given(c.oldBits), err));
    }
    const mode_t saved = ::umask(c.umask);
    const bool ok = text::WriteFileAtomic(path, "new", c.mode, err);
    ::umask(saved);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(ModeOf(path), c.want);
  }
}

// A replaced file keeps its owner and group with its bits (as root, the service's usual way to
// run): a member file the mail server's own user holds with 0600 stays readable to that user.
TEST(Files, WriteAtomicKeepsTheOwnerOfTheReplacedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/users.lst";
  std::string err;
  ASSERT_TRUE(text::WriteFileAtomic(path, "old", text::FileMode::Given(0600), err)) << err;
  ASSERT_EQ(::chown(path.c_str(), 12345, 12346), 0);
  ASSERT_TRUE(text::WriteFileAtomic(path, "new", text::FileMode::KeepOr(0644), err)) << err;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 12346u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string bytes;
  ASSERT_TRUE(text::ReadFile(path, bytes, err)) << err;
  EXPECT_EQ(bytes, "new");

  // A link at the name lends nothing of what it leads to: the new file is the writer's own,
  // with the bits of a new file (another user's file open to everyone stays as it was).
  const std::string other = dir.path() + "/theirs";
  ASSERT_TRUE(text::WriteFileAtomic(other, "theirs", text::FileMode::Given(0666), err)) << err;
  ASSERT_EQ(::chown(other.c_str(), 12345, 12346), 0);
  const std::string linked = dir.path() + "/backup";
  ASSERT_EQ(::symlink("theirs", linked.c_str()), 0);
  ASSERT_TRUE(text::WriteFileAtomic(linked, "mine", text::FileMode::KeepOr(0600), err)) << err;
  ASSERT_EQ(::lstat(linked.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(text::ReadFile(other, bytes, err)) << err;
  EXPECT_EQ(bytes, "theirs");
}

int gHookFlags = -1;
std::string gHookTemp;
void RecordTemp(int fd, const std::string& tempPath) {
  gHookFlags = fcntl(fd, F_GETFD);
  gHookTemp = tempPath;
}

// The temporary is hidden, beside the target, close-on-exec, and short: a target whose name
// takes all the 255 bytes a name may have is written as well.
TEST(Files, WriteAtomicTemporaryIsBesideShortAndCloseOnExec) {
  testsupport::TempDir dir;
  TempFileHookScope hook(RecordTemp);
  for (const std::string& name : {std::string("users.lst"), std::string(255, 'n')}) {
    SCOPED_TRACE(name.size());
    const std::string path = dir.path() + "/" + name;
    std::string err, back;
    gHookFlags = -1;
    ASSERT_TRUE(text::WriteFileAtomic(path, "x", text::FileMode::KeepOr(0644), err)) << err;
    ASSERT_TRUE(text::ReadFile(path, back, err)) << err;
    EXPECT_EQ(back, "x");
    ASSERT_GE(gHookFlags, 0);
    EXPECT_TRUE(gHookFlags & FD_CLOEXEC);
    const std::filesystem::path temp(gHookTemp);
    EXPECT_EQ(temp.parent_path().string(), dir.path());
    EXPECT_EQ(temp.filename().string()[0], '.') << gHookTemp;
    EXPECT_LE(temp.filename().string().size(), 16u) << gHookTemp;
    EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

// A folder sync that fails as on a failing disk.
std::string gSyncedFolder;
int FailFolderSync(const std::string& folder) {
  gSyncedFolder = folder;
  return EIO;
}

// A rename whose folder cannot be synced may not survive a crash: the write is reported as
// failed (the new content is in place by then), with the errno and the target's path.
TEST(Files, FailedFolderSyncIsAFailure) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/f";
  std::string err, back;
  ASSERT_TRUE(text::WriteFileAtomic(path, "old", text::FileMode::Given(0600), err)) << err;
  {
    text::testhooks::SetFolderSyncHook(FailFolderSync);
    int number = 0;
    const bool whole =
        text::WriteFileAtomic(path, "new", text::FileMode::Given(0600), err, &number);
    text::AtomicFileWriter writer;
    const bool pieces = writer.Open(path, text::FileMode::Given(0600), back, &number) &&
                        writer.Write("newer", back, &number) && writer.Commit(back, &number);
    text::testhooks::SetFolderSyncHook(nullptr);
    EXPECT_FALSE(whole);
    EXPECT_FALSE(pieces);
    EXPECT_EQ(number, EIO);
    EXPECT_EQ(err, path + ": " + std::strerror(EIO));
    EXPECT_EQ(back, err);
    EXPECT_EQ(gSyncedFolder, dir.path());
  }
  ASSERT_TRUE(text::ReadFile(path, back, err)) << err;
  EXPECT_EQ(back, "newer");
  EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"f"});

  EXPECT_TRUE(text::SyncFolder(dir.path(), err)) << err;
  int number = 0;
  EXPECT_FALSE(text::SyncFolder(dir.path() + "/gone", err, &number));
  EXPECT_EQ(number, ENOENT);
  EXPECT_EQ(err, dir.path() + "/gone: " + std::strerror(ENOENT));
}

// A file system that cannot sync a folder at all answers the folder's fsync with one of these:
// the write is done. Only a real failure of the sync fails it.
int gFolderSyncErrno = 0;
int FolderSyncAnswers(const std::string&) { return gFolderSyncErrno; }

TEST(Files, FolderThatCannotBeSyncedCountsAsSynced) {
  const struct {
    int number;
    bool done;
  } cases[] = {{EINVAL, true}, {ENOTSUP, true}, {EOPNOTSUPP, true}, {EBADF, true}, {EIO, false}};
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/f";
  text::testhooks::SetFolderSyncHook(FolderSyncAnswers);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.number));
    gFolderSyncErrno = c.number;
    std::string err;
    int number = 0;
    EXPECT_EQ(text::WriteFileAtomic(path, c.done ? "done" : "failed",
                                    text::FileMode::Given(0600), err, &number),
              c.done)
        << err;
    EXPECT_EQ(text::SyncFolder(dir.path(), err), c.done);
    if (!c.done) {
      EXPECT_EQ(number, c.number);
    }
  }
  text::testhooks::SetFolderSyncHook(nullptr);
  std::string back, err;
  ASSERT_TRUE(text::ReadFile(path, back, err)) << err;
  EXPECT_EQ(back, "failed");  // renamed into place before the sync, as ever
}

// Swaps the temporary's descriptor for a read-only one of a file of the test's own (the writer
// still changes that file's mode), so the write fails after the temporary exists.
std::string gReadOnlyFile;
void BreakWrites(int fd, const std::string&) {
  const int readOnly = open(gReadOnlyFile.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  dup3(readOnly, fd, O_CLOEXEC);
  close(readOnly);
}

TEST(Files, WriteAtomicFailureKeepsTargetAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/f";
  std::string err, back;
  ASSERT_TRUE(text::WriteFileAtomic(path, "old", text::FileMode::Given(0600), err)) << err;
  testsupport::TempDir other;
  gReadOnlyFile = other.path() + "/read-only";
  ASSERT_TRUE(text::WriteFileAtomic(gReadOnlyFile, "", text::FileMode::Given(0644), err)) << err;
  {
    TempFileHookScope hook(BreakWrites);
    int number = 0;
    EXPECT_FALSE(text::WriteFileAtomic(path, "new", text::FileMode::Given(0600), err, &number));
    EXPECT_EQ(number, EBADF);
    EXPECT_NE(err.find(path), std::string::npos) << err;
  }
  ASSERT_TRUE(text::ReadFile(path, back, err)) << err;
  EXPECT_EQ(back, "old");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"f"});

  // The rename fails: a folder (not empty) stands where the file should go.
  const std::string folder = dir.path() + "/sub";
  std::filesystem::create_directories(folder + "/inner");
  int number = 0;
  EXPECT_FALSE(text::WriteFileAtomic(folder, "x", text::FileMode::Given(0644), err, &number));
  EXPECT_NE(number, 0);
  EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{"f", "sub"}));
  EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"inner"});
}

// Content written in pieces: the target keeps its old content until Commit, and a writer
// given up (or destroyed) uncommitted leaves the target as it was and no temporary.
TEST(Files, AtomicWriterInPiecesReplacesOnlyOnCommit) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/f";
  std::string err, back;
  ASSERT_TRUE(text::WriteFileAtomic(path, "old", text::FileMode::Given(0600), err)) << err;
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    {
      text::AtomicFileWriter writer;
      ASSERT_TRUE(writer.Open(path, text::FileMode::KeepOr(0644), err)) << err;
      ASSERT_TRUE(writer.Write("new ", err)) << err;
      ASSERT_TRUE(writer.Write(std::string(200000, 'x'), err)) << err;
      ASSERT_TRUE(text::ReadFile(path, back, err)) << err;
      EXPECT_EQ(back, "old");
      EXPECT_EQ(FolderNames(dir.path()).size(), 2u);  // the target and the temporary
      if (commit) {
        ASSERT_TRUE(writer.Commit(err)) << err;
      }
    }
    ASSERT_TRUE(text::ReadFile(path, back, err)) << err;
    EXPECT_EQ(back, commit ? "new " + std::string(200000, 'x') : "old");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST(Files, ErrorsNameThePath) {
  std::string err, bytes = "keep";
  EXPECT_FALSE(text::ReadFile("/nonexistent-dir/x.txt", bytes, err));
  EXPECT_NE(err.find("/nonexistent-dir/x.txt"), std::string::npos);
  EXPECT_EQ(bytes, "keep");
  testsupport::TempDir dir;
  err.clear();
  EXPECT_FALSE(text::ReadFile(dir.path(), bytes, err));  // a folder is not a file
  EXPECT_FALSE(err.empty());
  err.clear();
  int number = 0;
  EXPECT_FALSE(text::WriteFileAtomic("/nonexistent-dir/x.txt", "x", text::FileMode::Given(0644),
                                     err, &number));
  EXPECT_NE(err.find("/nonexistent-dir/x.txt"), std::string::npos);
  EXPECT_EQ(number, ENOENT);
}

TEST(TextTrim, SpacesOrBlanks) {
  struct Case {
    const char* in;
    const char* spaces;
    const char* blanks;
  } cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\ta\t", "\ta\t", "a"},
      {" \t a \t ", "\t a \t", "a"},
      {"a\r\n", "a\r\n", "a\r\n"},
      {"\xE3\x80\x80" "a", "\xE3\x80\x80" "a", "\xE3\x80\x80" "a"},  // a full-width space stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::TrimSpaces(c.in), c.spaces);
    EXPECT_EQ(text::TrimBlanks(c.in), c.blanks);
  }
}

TEST(TextSplit, KeepsEveryField) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    const char* sep;
    V fields;
  } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"", ",", {""}},                       // an empty text is one empty field
      {",", ",", {"", ""}},                  // separators at both ends give empty fields
      {",a,,b,", ",", {"", "a", "", "b", ""}},
      {"abc", ",", {"abc"}},
      {" a , b ", ",", {" a ", " b "}},      // fields are not trimmed
      {"a\r\nb\r\n", "\r\n", {"a", "b", ""}},  // a separator of several characters
      {"a\nb", "\r\n", {"a\nb"}},           // only the whole separator splits
      {"aaa", "aa", {"", "a"}},              // matches do not overlap, left to right
      {"a/ b/ c", "/ ", {"a", "b", "c"}},
      {"a,b", "", {"a,b"}},                  // an empty separator does not split
      {"", "", {""}},
      {"\xE6\x9D\xB1,\xE4\xBA\xAC", ",", {"\xE6\x9D\xB1", "\xE4\xBA\xAC"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " | " + c.sep);
    EXPECT_EQ(text::Split(c.text, c.sep), c.fields);
  }
}

TEST(TextParseInt16, SixteenBitNumbersOnly) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"0", true, 0},          {" 201 ", true, 201},     {"-5", true, -5},
      {"+7", true, 7},         {"32767", true, 32767},   {"-32768", true, -32768},
      {"", false, 0},          {"  ", false, 0},         {"32768", false, 0},
      {"-32769", false, 0},    {"99999999999", false, 0}, {"1.5", false, 0},
      {"\t1", false, 0},       {"-", false, 0},          {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::int16_t v = 123;
    EXPECT_EQ(text::ParseInt16(c.text, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 123);
  }
}

}  // namespace

// The date and time of a given instant in a fixed zone: zero-padded fields, day and year
// boundaries, a leap day and a zone that moves the date.
TEST(LocalStamp, FieldsOfAGivenInstant) {
  struct Case {
    const char* zone;
    std::time_t t;
    const char* ymd;
    const char* hms;
  } cases[] = {
      {"UTC0", 0, "19700101", "000000"},
      {"UTC0", 951782399, "20000228", "235959"},
      {"UTC0", 951782400, "20000229", "000000"},
      {"UTC0", 1704067199, "20231231", "235959"},
      {"UTC0", 1704067200 + 3600 * 9 + 60 * 5 + 7, "20240101", "090507"},
      {"JST-9", 1704034800, "20240101", "000000"},  // 2023-12-31 15:00 UTC
  };
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    const text::LocalStamp s = text::LocalStampOf(c.t);
    EXPECT_EQ(s.ymd, c.ymd) << c.zone << " " << c.t;
    EXPECT_EQ(s.hms, c.hms) << c.zone << " " << c.t;
    std::string ymd = "untouched";
    EXPECT_TRUE(text::LocalYmdOf(c.t, ymd));
    EXPECT_EQ(ymd, c.ymd) << c.zone << " " << c.t;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The one calendar rule behind every date check: month ends, the leap-year rule's three
// steps (4, 100, 400) and what is no date at all. The year is left to each format (year 0 and
// negative years follow the same proleptic rule).
TEST(IsCalendarDate, MonthEndsAndLeapYears) {
  struct Case {
    long long y;
    int m, d;
    bool ok;
  } cases[] = {
      {2026, 1, 31, true},  {2026, 1, 32, false}, {2026, 4, 30, true},  {2026, 4, 31, false},
      {2026, 12, 31, true}, {2026, 13, 1, false}, {2026, 0, 1, false},  {2026, 6, 0, false},
      {2026, 6, -1, false}, {2024, 2, 29, true},  {2023, 2, 29, false}, {2023, 2, 28, true},
      {1900, 2, 29, false}, {2100, 2, 29, false}, {2000, 2, 29, true},  {1600, 2, 29, true},
      {2024, 2, 30, false}, {0, 2, 29, true},     {9999, 12, 31, true}, {1, 1, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::IsCalendarDate(c.y, c.m, c.d), c.ok) << c.y << "-" << c.m << "-" << c.d;
  }
}

// Calendar arithmetic on "YYYYMMDD": month, year and leap-day edges both ways, the ends of the
// four-digit years, and texts that are not a date.
TEST(AddDaysYmd, MovesACalendarDate) {
  struct Case {
    const char* ymd;
    long long days;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"20261214", 0, "20261214"},
      {"20261214", 1, "20261215"},
      {"20261231", 1, "20270101"},
      {"20270101", -1, "20261231"},
      {"20240228", 1, "20240229"},
      {"20230228", 1, "20230301"},
      {"21000228", 1, "21000301"},  // not a leap year
      {"20000228", 1, "20000229"},  // a leap year
      {"20240301", -1, "20240229"},
      {"20240101", 366, "20250101"},
      {"19700101", -1, "19691231"},
      {"99991231", 0, "99991231"},
      {"99991231", 1, nullptr},
      {"00000101", -1, nullptr},
      {"20261214", 4000001, nullptr},
      {"20261214", -4000001, nullptr},
      {"20230229", 0, nullptr},
      {"20261301", 0, nullptr},
      {"20261200", 0, nullptr},
      {"2026121", 0, nullptr},
      {"2026-12-1", 0, nullptr},
      {" 2026121", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    const bool ok = text::AddDaysYmd(c.ymd, c.days, out);
    if (c.want) {
      EXPECT_TRUE(ok) << c.ymd << " " << c.days;
      EXPECT_EQ(out, c.want) << c.ymd << " " << c.days;
    } else {
      EXPECT_FALSE(ok) << c.ymd << " " << c.days;
      EXPECT_EQ(out, "untouched") << c.ymd << " " << c.days;
    }
  }
}
