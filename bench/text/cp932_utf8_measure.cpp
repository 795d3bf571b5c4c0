// How much CP932 text the change requests would refuse as UTF-8 (text::SentAsUtf8): every
// string of two JIS X 0208 characters, random strings of three and four, every string of one to
// four half-width katakana, every pair of a JIS X 0208 character and a half-width katakana, and
// every name the demo organisation stores. Beside each figure stands what the plain form of
// the rule (well-formed UTF-8 holding a multi-byte character) would refuse.
// Where the IPA dictionary of the mecab-ipadic package is installed, it also measures on real
// names and on values made from them, both ways: correct CP932 wrongly refused, and UTF-8 forms
// let through.
//   bin/cp932_utf8_measure [--names] [dictionary folder]     (--names: the dictionary alone)
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/admin.h"
#include "platform/text/encoding.h"
#include "tests/support/testdb.h"

namespace {

bool PlainRule(std::string_view bytes) {
  bool multi = false;
  for (char c : bytes) multi = multi || static_cast<unsigned char>(c) >= 0x80;
  return multi && text::IsValidUtf8(bytes);
}

struct Count {
  uint64_t all = 0, refused = 0, plain = 0;
  void Add(std::string_view bytes) {
    ++all;
    refused += text::SentAsUtf8(bytes);
    plain += PlainRule(bytes);
  }
  void Print(const char* what) const {
    std::printf("%s: %llu strings, refused %llu (%.6f%%), plain form %llu (%.4f%%)\n", what,
                static_cast<unsigned long long>(all), static_cast<unsigned long long>(refused),
                all ? 100.0 * static_cast<double>(refused) / static_cast<double>(all) : 0.0,
                static_cast<unsigned long long>(plain),
                all ? 100.0 * static_cast<double>(plain) / static_cast<double>(all) : 0.0);
  }
};

// The characters of JIS X 0208 (rows 1-8 and 16-84) in their CP932 form: each two-byte code of
// those rows that is a CP932 character.
std::vector<std::string> Jis0208() {
  std::vector<std::string> chars;
  for (int lead = 0x81; lead <= 0xEF; ++lead) {
    if (lead > 0x9F && lead < 0xE0) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      if (trail == 0x7F) continue;
      const int row = (lead <= 0x9F ? lead - 0x81 : lead - 0xC1) * 2 + 1 + (trail >= 0x9F);
      if (row > 84 || (row > 8 && row < 16)) continue;
      const std::string c = {static_cast<char>(lead), static_cast<char>(trail)};
      if (text::IsValidCp932(c)) chars.push_back(c);
    }
  }
  return chars;
}

std::vector<std::string> HalfWidthKatakana() {
  std::vector<std::string> chars;
  for (int b = 0xA1; b <= 0xDF; ++b) chars.emplace_back(1, static_cast<char>(b));
  return chars;
}

void Sample(const std::vector<std::string>& chars, int length, uint64_t samples, Count& count) {
  std::mt19937_64 random(20240601 + length);
  std::uniform_int_distribution<size_t> pick(0, chars.size() - 1);
  std::string s;
  for (uint64_t i = 0; i < samples; ++i) {
    s.clear();
    for (int k = 0; k < length; ++k) s += chars[pick(random)];
    count.Add(s);
  }
}

// Every string of `length` characters of `chars`, each passed to `each`.
void EveryString(const std::vector<std::string>& chars, int length, std::string& prefix,
                 const std::function<void(const std::string&)>& each) {
  if (length == 0) {
    each(prefix);
    return;
  }
  for (const std::string& c : chars) {
    prefix += c;
    EveryString(chars, length - 1, prefix, each);
    prefix.resize(prefix.size() - c.size());
  }
}

// The demo organisation's texts that hold a character beyond ASCII (its names), in CP932.
bool DemoNames(std::set<std::string>& names) {
  testsupport::TestDb db;
  std::string err;
  if (!testsupport::CreateTestDb(testsupport::DbKind::SQLite, db, err)) {
    std::fprintf(stderr, "test database: %s\n", err.c_str());
    return false;
  }
  odbc::Connection conn = db.Connect();
  if (!orgdb::LoadDemo(conn, {"Measure-Pa55", ""}, err)) {
    std::fprintf(stderr, "demo: %s\n", err.c_str());
    return false;
  }
  for (const char* table : {"T_SECTION", "T_USER", "T_POST_MST", "T_SECMEMBER"}) {
    odbc::Recordset rs;
    odbc::Error qerr;
    if (!conn.Query(std::string("SELECT * FROM ") + table, {}, rs, qerr)) {
      std::fprintf(stderr, "%s: %s\n", table, qerr.StandardText().c_str());
      return false;
    }
    for (; !rs.Eof();) {
      for (int i = 0; i < rs.FieldCount(); ++i) {
        const std::string v = rs.Get(i);
        if (!PlainRule(v)) continue;  // ASCII alone
        names.insert(text::Utf8ToCp932(v));
      }
      if (!rs.MoveNext(qerr)) {
        std::fprintf(stderr, "%s: %s\n", table, qerr.StandardText().c_str());
        return false;
      }
    }
  }
  return true;
}

// Real names: the IPA dictionary's CSV files (EUC-JP), one entry a line, the surface form first.
struct Dictionary {
  std::vector<std::string> surnames, givenNames, places, organisations, readings;  // UTF-8
};

std::string EucJpToUtf8(const std::string& line) {
  static iconv_t cd = iconv_open("UTF-8", "EUC-JP");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out(line.size() * 3 + 8, '\0');
  char* src = const_cast<char*>(line.data());
  char* dst = out.data();
  size_t left = line.size(), room = out.size();
  if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1)) return {};
  out.resize(out.size() - room);
  return out;
}

std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ',') {
      fields.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

// Each line's fields; false when the file cannot be read.
bool ReadCsv(const std::string& path, const std::function<void(const std::vector<std::string>&)>& each) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string utf8 = EucJpToUtf8(line);
    if (!utf8.empty()) each(SplitCsv(utf8));
  }
  return true;
}

// Full-width katakana to half-width (ｶﾞ for ガ); empty when a character has no half-width form.
std::string HalfWidth(const std::string& katakana) {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    const char* plain = "。「」、・ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワン";
    const char* voiced = "ガギグゲゴザジズゼゾダヂヅデドバビブベボ";
    const char* voicedBase = "カキクケコサシスセソタチツテトハヒフヘホ";
    std::string p = plain;
    for (size_t i = 0, b = 0xA1; i < p.size(); i += 3, ++b) {
      t[p.substr(i, 3)] = "\xEF" + std::string(1, static_cast<char>(b < 0xC0 ? 0xBD : 0xBE)) +
                          std::string(1, static_cast<char>(b < 0xC0 ? b : b - 0x40));
    }
    const std::string v = voiced, vb = voicedBase;
    for (size_t i = 0; i < v.size(); i += 3) t[v.substr(i, 3)] = t[vb.substr(i, 3)] + "ﾞ";
    const std::string semi = "パピプペポ", hb = "ハヒフヘホ";
    for (size_t i = 0; i < semi.size(); i += 3) t[semi.substr(i, 3)] = t[hb.substr(i, 3)] + "ﾟ";
    t["ヴ"] = t["ウ"] + "ﾞ";
    t["ヰ"] = t["イ"];
    t["ヱ"] = t["エ"];
    t["ヮ"] = t["ワ"];
    t["ヵ"] = t["カ"];
    t["ヶ"] = t["ケ"];
    return t;
  }();
  std::string out;
  for (size_t i = 0; i < katakana.size(); i += 3) {
    const auto it = table.find(katakana.substr(i, 3));
    if (it == table.end()) return {};
    out += it->second;
  }
  return out;
}

bool ReadDictionary(const std::string& dir, Dictionary& d) {
  std::set<std::string> sur, given, places, orgs, readings;
  const auto reading = [&](const std::vector<std::string>& f) {
    if (f.size() > 11) {
      const std::string h = HalfWidth(f[11]);
      if (!h.empty()) readings.insert(h);
    }
  };
  if (!ReadCsv(dir + "/Noun.name.csv", [&](const std::vector<std::string>& f) {
        if (f.size() < 8) return;
        if (f[7] == "姓") sur.insert(f[0]);
        if (f[7] == "名") given.insert(f[0]);
        reading(f);
      })) {
    return false;
  }
  ReadCsv(dir + "/Noun.place.csv", [&](const std::vector<std::string>& f) {
    places.insert(f[0]);
    reading(f);
  });
  ReadCsv(dir + "/Noun.org.csv", [&](const std::vector<std::string>& f) { orgs.insert(f[0]); });
  d.surnames.assign(sur.begin(), sur.end());
  d.givenNames.assign(given.begin(), given.end());
  d.places.assign(places.begin(), places.end());
  d.organisations.assign(orgs.begin(), orgs.end());
  d.readings.assign(readings.begin(), readings.end());
  return true;
}

// The CP932 form of UTF-8 text; empty when a character has none.
std::string Cp932Form(const std::string& utf8) {
  const std::string c = text::Utf8ToCp932(utf8);
  return text::Cp932ToUtf8(c) == utf8 ? c : std::string();
}

// Both ways over a set of values (UTF-8): the CP932 form wrongly refused, the UTF-8 form (when it
// holds a character beyond ASCII) let through.
struct TwoWays {
  uint64_t values = 0, refused = 0, utf8Forms = 0, letThrough = 0;
  std::vector<std::string> refusedSamples, letThroughSamples;
  void Add(const std::string& utf8) {
    const std::string cp = Cp932Form(utf8);
    if (cp.empty()) return;
    ++values;
    if (text::SentAsUtf8(cp)) {
      ++refused;
      if (refusedSamples.size() < 5) refusedSamples.push_back(utf8);
    }
    AddUtf8(utf8);
  }
  void AddUtf8(const std::string& utf8) {
    if (!PlainRule(utf8)) return;
    ++utf8Forms;
    if (!text::SentAsUtf8(utf8)) {
      ++letThrough;
      if (letThroughSamples.size() < 5) letThroughSamples.push_back(utf8);
    }
  }
  void Print(const char* what) const {
    const auto rate = [](uint64_t n, uint64_t of) { return of ? static_cast<double>(n) / of : 0.0; };
    std::printf("%s: %llu values, CP932 wrongly refused %llu (%.2e); %llu UTF-8 forms, let through "
                "%llu (%.2e)\n",
                what, static_cast<unsigned long long>(values), static_cast<unsigned long long>(refused),
                rate(refused, values), static_cast<unsigned long long>(utf8Forms),
                static_cast<unsigned long long>(letThrough), rate(letThrough, utf8Forms));
    for (const auto& s : refusedSamples) std::printf("  refused: %s\n", s.c_str());
    for (const auto& s : letThroughSamples) std::printf("  let through: %s\n", s.c_str());
  }
};

// Well-formed UTF-8 whose characters beyond ASCII are all of two bytes ("é", "αβγ"). Those with
// both bytes from 0xA1 read as CP932 pairs of half-width katakana ("ﾃｩ"), the shape the rule
// lets through: a rule refusing it would refuse the real readings of that shape.
bool TwoByteUtf8Only(std::string_view b) {
  if (!text::IsValidUtf8(b)) return false;
  bool multi = false;
  for (size_t i = 0; i < b.size(); ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) continue;
    if (c < 0xC2 || c > 0xDF) return false;
    multi = true;
    ++i;
  }
  return multi;
}

// Continuation bytes a UTF-8 decoder still waits for at the end of the bytes (0 to 3), or -1
// when the bytes are not well-formed UTF-8 up to there.
int PendingUtf8(std::string_view b) {
  size_t i = 0;
  while (i < b.size()) {
    const auto c = static_cast<unsigned char>(b[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0) return -1;
    for (size_t k = 1; k < len; ++k) {
      if (i + k == b.size()) return static_cast<int>(len - k);
      const auto t = static_cast<unsigned char>(b[i + k]);
      if (t < 0x80 || t > 0xBF) return -1;
    }
    i += len;
  }
  return 0;
}

// Every surname x given-name pair with `sep` between them, the CP932 forms checked exhaustively.
// The rule refuses only well-formed UTF-8, so a pair can be refused only where the surname's
// bytes are UTF-8 up to a sequence that the first bytes of separator and given name complete:
// the names are grouped by the continuation bytes that boundary needs and only pairs whose
// groups meet are tried (exactly, with the rule itself). The UTF-8 forms are sampled.
void Pairs(const Dictionary& d, const std::string& sep, const char* what) {
  std::map<int, std::vector<std::string>> sur, given;  // by continuation bytes at the boundary
  uint64_t surCount = 0, givenCount = 0;
  for (const auto& s : d.surnames) {
    const std::string c = Cp932Form(s);
    if (c.empty()) continue;
    ++surCount;
    const int p = PendingUtf8(c);
    if (p >= 0) sur[p].push_back(c);
  }
  const std::string sepCp = Cp932Form(sep);
  for (const auto& g : d.givenNames) {
    const std::string c = Cp932Form(g);
    if (c.empty()) continue;
    ++givenCount;
    const std::string tail = sepCp + c;
    for (int p = 0; p <= 3 && p <= static_cast<int>(tail.size()); ++p) {
      bool cont = true;
      for (int k = 0; k < p; ++k) cont = cont && (static_cast<unsigned char>(tail[k]) & 0xC0) == 0x80;
      if (cont && PendingUtf8(tail.substr(p)) == 0) given[p].push_back(tail);
    }
  }
  uint64_t tried = 0, refused = 0;
  std::vector<std::string> samples;
  for (const auto& [p, ss] : sur) {
    for (const auto& s : ss) {
      for (const auto& g : given[p]) {
        ++tried;
        if (text::SentAsUtf8(s + g)) {
          ++refused;
          if (samples.size() < 5) samples.push_back(text::Cp932ToUtf8(s + g));
        }
      }
    }
  }
  const uint64_t all = surCount * givenCount;
  std::printf("%s: %llu pairs, %llu with a UTF-8 reading, CP932 wrongly refused %llu (%.2e)\n", what,
              static_cast<unsigned long long>(all), static_cast<unsigned long long>(tried),
              static_cast<unsigned long long>(refused),
              all ? static_cast<double>(refused) / static_cast<double>(all) : 0.0);
  for (const auto& s : samples) std::printf("  refused: %s\n", s.c_str());
  TwoWays utf8;
  std::mt19937_64 random(7);
  std::uniform_int_distribution<size_t> ps(0, d.surnames.size() - 1), pg(0, d.givenNames.size() - 1);
  for (int i = 0; i < 1000000; ++i) utf8.AddUtf8(d.surnames[ps(random)] + sep + d.givenNames[pg(random)]);
  std::printf("  UTF-8 forms of 1,000,000 random pairs: let through %llu (%.2e)\n",
              static_cast<unsigned long long>(utf8.letThrough),
              static_cast<double>(utf8.letThrough) / static_cast<double>(utf8.utf8Forms));
  for (const auto& s : utf8.letThroughSamples) std::printf("  let through: %s\n", s.c_str());
}

void MeasureDictionary(const Dictionary& d) {
  std::printf("IPA dictionary: %zu surnames, %zu given names, %zu places, %zu organisations, %zu "
              "readings\n",
              d.surnames.size(), d.givenNames.size(), d.places.size(), d.organisations.size(),
              d.readings.size());
  TwoWays names;
  for (const auto& s : d.surnames) names.Add(s);
  for (const auto& s : d.givenNames) names.Add(s);
  names.Print("surnames and given names alone");
  Pairs(d, "", "surname + given name");
  Pairs(d, " ", "surname + blank + given name");
  Pairs(d, "　", "surname + full-width blank + given name");
  TwoWays sections;
  for (const auto& p : d.places) {
    for (const char* suffix : {"課", "係", "室", "部", "局", "センター"}) sections.Add(p + suffix);
  }
  sections.Print("place + 課/係/室/部/局/センター");
  TwoWays orgs;
  for (const auto& o : d.organisations) orgs.Add(o);
  orgs.Print("organisations");
  TwoWays readings;
  for (const auto& r : d.readings) readings.Add(r);
  readings.Print("half-width katakana readings");
  uint64_t twoByteShape = 0;
  std::vector<std::string> twoByteSamples;
  for (const auto& r : d.readings) {
    if (!TwoByteUtf8Only(Cp932Form(r))) continue;
    ++twoByteShape;
    if (twoByteSamples.size() < 8) twoByteSamples.push_back(r);
  }
  std::printf("  readings that are also UTF-8 of two-byte characters alone (a rule refusing that shape "
              "would refuse them): %llu of %zu (%.2e)",
              static_cast<unsigned long long>(twoByteShape), d.readings.size(),
              d.readings.empty() ? 0.0 : static_cast<double>(twoByteShape) / d.readings.size());
  for (const auto& r : twoByteSamples) std::printf(" %s", r.c_str());
  std::printf("\n");
  // ASCII letters or digits beside every kanji the names use, and beside whole place names.
  std::set<std::string> kanji;
  for (const auto* list : {&d.surnames, &d.givenNames, &d.places, &d.organisations}) {
    for (const auto& s : *list) {
      for (size_t i = 0; i + 3 <= s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0xE4 && c <= 0xE9) kanji.insert(s.substr(i, 3));
      }
    }
  }
  const char* ascii[] = {"A", "B", "Z", "a", "x", "IT", "ICT", "OA", "1", "2", "10", "A1", "1F"};
  TwoWays oneKanji;
  for (const auto& k : kanji) {
    for (const char* a : ascii) {
      oneKanji.Add(a + k);
      oneKanji.Add(k + a);
    }
  }
  const std::string what = "ASCII letters or digits beside one kanji (" + std::to_string(kanji.size()) + " kanji)";
  oneKanji.Print(what.c_str());
  // How far any rule on the bytes alone can go: UTF-8 forms that are, byte for byte, the CP932
  // form of a name or place of the dictionary (UTF-8 "今G" is CP932 "莉絵").
  std::set<std::string> real;
  for (const auto* list : {&d.surnames, &d.givenNames, &d.places, &d.organisations}) {
    for (const auto& s : *list) real.insert(Cp932Form(s));
  }
  uint64_t same = 0, tried = 0;
  for (const auto& k : kanji) {
    for (char a = '0'; a <= 'z'; ++a) {
      if (!std::isalnum(static_cast<unsigned char>(a))) continue;
      for (const std::string& v : {std::string(1, a) + k, k + a}) {
        ++tried;
        if (real.count(v)) {
          ++same;
          std::printf("  UTF-8 %s is CP932 %s\n", v.c_str(), text::Cp932ToUtf8(v).c_str());
        }
      }
    }
  }
  std::printf("  one kanji beside one ASCII letter or digit: %llu values, of which %llu are byte for "
              "byte a dictionary name in CP932\n",
              static_cast<unsigned long long>(tried), static_cast<unsigned long long>(same));
  TwoWays asciiPlace;
  for (size_t i = 0; i < d.places.size(); i += 7) {
    for (const char* a : ascii) {
      asciiPlace.Add(a + d.places[i]);
      asciiPlace.Add(d.places[i] + a);
    }
  }
  asciiPlace.Print("ASCII letters or digits beside a place name (every 7th)");
  const TwoWays* all[] = {&names, &sections, &orgs, &readings, &oneKanji, &asciiPlace};
  uint64_t forms = 0, through = 0, values = 0, refused = 0;
  for (const TwoWays* t : all) {
    forms += t->utf8Forms;
    through += t->letThrough;
    values += t->values;
    refused += t->refused;
  }
  std::printf("all the above but the pairs: CP932 wrongly refused %llu of %llu, UTF-8 let through "
              "%llu of %llu (%.2e)\n",
              static_cast<unsigned long long>(refused), static_cast<unsigned long long>(values),
              static_cast<unsigned long long>(through), static_cast<unsigned long long>(forms),
              forms ? static_cast<double>(through) / static_cast<double>(forms) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  bool namesOnly = false;
  std::string dictionary = "/usr/share/mecab/dic/ipadic";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--names") {
      namesOnly = true;
    } else {
      dictionary = argv[i];
    }
  }
  Dictionary dict;
  if (ReadDictionary(dictionary, dict)) {
    MeasureDictionary(dict);
  } else {
    std::printf("no IPA dictionary in %s (Debian package mecab-ipadic): real names not measured\n",
                dictionary.c_str());
  }
  // The exception of the rule: UTF-8 values of two-byte characters alone (Latin letters and
  // signs, Greek, Cyrillic) that read as CP932 half-width katakana pairs pass.
  {
    uint64_t points = 0, through = 0;
    std::string samples;
    for (uint32_t cp = 0xA0; cp <= 0x7FF; ++cp) {
      const std::string c = {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
      ++points;
      if (!text::SentAsUtf8(c)) {
        ++through;
        if (through <= 12) samples += " " + c;
      }
    }
    std::printf("one UTF-8 character of U+00A0 to U+07FF: %llu code points, let through %llu (%.2e):%s ...\n",
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(through),
                static_cast<double>(through) / static_cast<double>(points), samples.c_str());
    TwoWays words;
    for (const char* w : {"é", "ü", "°", "αβγ", "Ωμέγα", "café", "Müller", "Jürgen", "Ñandú", "Øst",
                          "Иван", "ß"}) {
      words.AddUtf8(w);
    }
    words.Print("UTF-8 words of Latin, Greek and Cyrillic letters");
  }
  if (namesOnly) return 0;

  const std::vector<std::string> jis = Jis0208();
  const std::vector<std::string> half = HalfWidthKatakana();
  std::printf("JIS X 0208 characters in CP932: %zu\n", jis.size());

  Count two;
  std::string prefix;
  EveryString(jis, 2, prefix, [&](const std::string& s) { two.Add(s); });
  two.Print("every two JIS X 0208 characters");

  for (int length : {3, 4}) {
    Count c;
    Sample(jis, length, 20000000, c);
    const std::string what = "random " + std::to_string(length) + " JIS X 0208 characters";
    c.Print(what.c_str());
  }

  Count halfWidth;
  for (int length = 1; length <= 4; ++length) {
    EveryString(half, length, prefix, [&](const std::string& s) { halfWidth.Add(s); });
  }
  halfWidth.Print("every one to four half-width katakana");

  Count mixed;
  for (const std::string& j : jis) {
    for (const std::string& h : half) {
      mixed.Add(j + h);
      mixed.Add(h + j);
    }
  }
  mixed.Print("a JIS X 0208 character and a half-width katakana");

  std::set<std::string> names;
  if (!DemoNames(names)) return 1;
  Count demo;
  for (const std::string& n : names) {
    demo.Add(n);
    if (text::SentAsUtf8(n)) std::printf("  refused demo name: %s\n", text::Cp932ToUtf8(n).c_str());
  }
  demo.Print("the demo's names");
  return 0;
}
