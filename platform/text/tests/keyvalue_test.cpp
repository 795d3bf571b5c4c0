/*
 * Checks the two layers of settings-file reading. The KeyValueLines tests feed raw bytes and
 * compare the untrimmed split, and one of them goes through a real file in a temporary folder. The
 * EnvironmentLine test runs each text through KeyValueLines first, so the strict rule sees records
 * shaped as in real use.
 */
#include "platform/text/keyvalue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "tests/support/testdb.h"

namespace {

// A line as "key|value" ("key" alone when it has no separator).
std::vector<std::string> Shown(const std::vector<text::KeyValueLine>& lines) {
  std::vector<std::string> out;
  // The bar appears only when a separator was found, so "k=" shows as "k|" and differs from a
  // plain "k".
  for (const auto& l : lines) out.push_back(l.separated ? l.key + "|" + l.value : l.key);
  return out;
}

// A "#" inside a value starts a comment too: "B=FF#00" is cut to "B=FF" before the split. "\t#
// tabbed" leaves a single tab and is dropped.
TEST(KeyValueLinesTest, CutsCommentsDropsEmptyLinesSplitsAtTheFirstSeparator) {
  struct Case {
    const char* name;
    std::string bytes;
    char separator;
    std::vector<std::string> lines;
  } cases[] = {
      {"key and value kept untrimmed", " Key = v a l \r\n", '=', {" Key | v a l "}},
      {"comment cut, in a value too", "A=1 # one\r\nB=FF#00\r\n", '=', {"A|1 ", "B|FF"}},
      {"comment, blank and tab-only lines dropped",
       "# c=1\r\n   # indented\r\n\r\n \t \r\n\t# tabbed\r\nA=1\r\n", '=', {"A|1"}},
      {"line without separator kept", "[DB]\r\nplain words\r\n", '=', {"[DB]", "plain words"}},
      {"later separators stay in the value", "A=B=C\r\n", '=', {"A|B=C"}},
      {"empty key and empty value", "=v\r\nk=\r\n", '=', {"|v", "k|"}},
      {"tabs kept", "\tK\t=\tv\t\r\n", '=', {"\tK\t|\tv\t"}},
      {"LF and no final line end", "A=1\nB=2", '=', {"A|1", "B|2"}},
      {"CP932 decoded", text::Utf8ToCp932("名前=日本語\r\n"), '=', {"名前|日本語"}},
      {"UTF-8 accepted", "名前=日本語\n", '=', {"名前|日本語"}},
      {"other separator", "01, 予定, 0\r\n02\r\n", ',', {"01| 予定, 0", "02"}},
      {"empty file", "", '=', {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(text::KeyValueLines(c.bytes, c.separator)), c.lines);
  }
}

TEST(KeyValueLinesTest, KeepsTheWholeLineForMessages) {
  // Relies on the default separator "=".
  const auto lines = text::KeyValueLines("  A=B=C   # two\r\n");
  ASSERT_EQ(lines.size(), 1u);
  // The comment and the leading blanks stay in line, though the comment is in neither key nor
  // value.
  EXPECT_EQ(lines[0].line, "  A=B=C   # two");
}

TEST(KeyValueLinesTest, ReadsAFileOrSaysWhyNot) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/settings.ini";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path, std::ios::binary) << "A=1\r\n";
  std::vector<text::KeyValueLine> lines;
  std::string err;
  ASSERT_TRUE(text::ReadKeyValueFile(path, lines, err)) << err;
  EXPECT_EQ(Shown(lines), std::vector<std::string>{"A|1"});
  EXPECT_FALSE(text::ReadKeyValueFile(dir.path() + "/missing.ini", lines, err));
  // Looks only for the file name, as the reason after it is the system's wording.
  EXPECT_NE(err.find("missing.ini"), std::string::npos) << err;
}

TEST(EnvironmentLineTest, StrictRuleOfTheSystemsOwnFiles) {
  using K = text::EnvironmentLine;
  struct Case {
    const char* line;
    K kind;
    const char* key;
    const char* value;
  } cases[] = {
      {"  local_db_dsn = orgdb  ", K::Setting, "LOCAL_DB_DSN", "orgdb"},
      {"V=a\tb c", K::Setting, "V", "ab c"},                   // inner tab removed, blank kept
      {"K\t=\t/srv/im\tail\t", K::Setting, "K", "/srv/imail"},
      {"K=\t x", K::Setting, "K", " x"},                       // blanks trimmed before tabs go
      {"ONLY_TABS=\t\t", K::Setting, "ONLY_TABS", ""},         // valid, but holds nothing
      {"\t=value", K::Setting, "", "value"},                   // a tab is not an empty key
      {"WIDE=\u3000値\u3000", K::Setting, "WIDE", "\u3000値\u3000"},
      {"名前=Mixed", K::Setting, "名前", "Mixed"},
      {"KEY=  # no value", K::Invalid, "KEY", ""},
      {"KEY=", K::Invalid, "KEY", ""},
      {" = value", K::Invalid, "", "value"},
      {"A=B=C", K::Invalid, "A", "B=C"},
      {"local_db_password = se=cret", K::Invalid, "LOCAL_DB_PASSWORD", "se=cret"},
      {"NO_EQUALS_HERE", K::Skipped, "(untouched)", "(untouched)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto lines = text::KeyValueLines(std::string(c.line) + "\r\n");
    // Stops this test on a wrong count, since lines[0] below needs an element.
    ASSERT_EQ(lines.size(), 1u);
    // Marker texts that no case produces, so a Skipped line shows that neither output was written.
    std::string key = "(untouched)", value = "(untouched)";
    EXPECT_EQ(text::ParseEnvironmentLine(lines[0], key, value), c.kind);
    // Compared for Invalid lines as well: "A=B=C" is refused, yet still gives "A" and "B=C".
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
