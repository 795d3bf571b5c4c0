// How much CP932 text the change requests would refuse as UTF-8 (text::SentAsUtf8): every
// string of two JIS X 0208 characters, random strings of three and four, every string of one to
// four half-width katakana, every pair of a JIS X 0208 character and a half-width katakana, and
// every name the demo organisation stores. Beside each figure stands what the plain form of
// the rule (well-formed UTF-8 holding a multi-byte character) would refuse.
//   bin/cp932_utf8_measure
#include <cstdint>
#include <cstdio>
#include <functional>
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

}  // namespace

int main() {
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
