// The chain's file formats, group readers, days and queries, without a database.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/statistics/stat_core.h"
#include "tests/support/testdb.h"

namespace statbatch {
namespace {

std::string WriteFile(const testsupport::TempDir& dir, const std::string& name,
                      const std::string& content) {
  std::string path = dir.path() + "/" + name;
  // Binary mode keeps "\r\n" and "\n" exactly as a test spells them. The stream is a temporary, so
  // it is flushed and closed at the end of this statement, before a reader opens the path. An
  // existing file of the same name is replaced, which the loops that reuse "s.txt" and "f.txt"
  // depend on.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Reads every group of a file the way the import step does.
struct Groups {
  // Holds only groups that ended with status 0. After a failure it still has the groups completed
  // before it.
  std::vector<std::vector<std::string>> rows;
  std::string error;
  int status = 0;
};
// The line in current is a look-ahead shared with the group readers: each call starts from it and
// has to leave the first line of the next group there, or an empty string at the end. The two
// fixed stamps come back as the last two values of a row.
Groups ReadAll(const std::string& path, bool hourly) {
  Groups g;
  LineReader r;
  std::string err;
  EXPECT_TRUE(r.Open(path, err)) << err;
  std::string current;
  // Primes the look-ahead. If it stays empty, the loop is skipped and the result is no rows with
  // status 0.
  r.Next(current);
  while (!current.empty()) {
    std::vector<std::string> values;
    g.status = hourly ? Stat_funReadTimeGroup(r, current, "20261214", "010203", values, g.error)
                      : Stat_funReadPageGroup(r, current, "20261214", "010203", values, g.error);
    // Leaves before the push, so the values collected for a failing group never reach rows.
    if (g.status != 0) break;
    g.rows.push_back(values);
  }
  return g;
}

TEST(StatItemDef, GeneratedColumnsAndUntouchedLists) {
  ItemLists it;
  Stat_funSetItemDef(3, it);
  // 4 key columns, 24 hours and 2 stamps make 30, so hour h sits at index 4 + h: H00 at 4, H23 at
  // 27, and the first stamp at 28.
  ASSERT_EQ(it.columns.size(), 30u);
  EXPECT_EQ(it.columns[4], "ACC_BH_H00");
  EXPECT_EQ(it.columns[27], "ACC_BH_H23");
  EXPECT_EQ(it.types[4], "N");
  EXPECT_EQ(it.types[28], "C");
  Stat_funSetItemDef(5, it);
  // 3 key columns, 30 pages and 2 stamps make 35, so page n sits at index 2 + n: page 1 at 3, page
  // 30 at 32.
  ASSERT_EQ(it.columns.size(), 35u);
  EXPECT_EQ(it.columns[3], "ACC_BP_PAGE01");
  EXPECT_EQ(it.columns[32], "ACC_BP_PAGE30");

  ItemLists before;
  Stat_funSetItemDef(8, before);
  // A marker value: it has to survive the later calls, which may replace the columns but not the
  // values.
  before.values = {"kept"};
  ItemLists after = before;
  // 0 and 11 select no item list, so the columns set for 8 stay. The call with 9 then replaces
  // them instead of appending.
  Stat_funSetItemDef(0, after);
  Stat_funSetItemDef(11, after);
  EXPECT_EQ(after.columns, before.columns);
  Stat_funSetItemDef(9, after);
  EXPECT_EQ(after.columns, std::vector<std::string>{"ACC_BP_YMD"});
  EXPECT_EQ(after.values, std::vector<std::string>{"kept"});
}

TEST(StatDays, RangeRollsOverMonthsAndYears) {
  std::vector<std::string> days;
  std::string err;
  // The first day is included and the end day is not. The same vector serves each call, so earlier
  // days must be dropped: the next call expects two entries, not five.
  ASSERT_TRUE(DaysOfRange("20261230", "20270102", days, err));
  EXPECT_EQ(days, (std::vector<std::string>{"20261230", "20261231", "20270101"}));
  // 2024 is a leap year, so the 29th lies between the two dates.
  ASSERT_TRUE(DaysOfRange("20240228", "20240301", days, err));
  EXPECT_EQ(days, (std::vector<std::string>{"20240228", "20240229"}));
  // An empty range is a success with no days, unlike the invalid date below, which returns false
  // and fills err.
  ASSERT_TRUE(DaysOfRange("20261214", "20261214", days, err));
  EXPECT_TRUE(days.empty());
  ASSERT_TRUE(DaysOfRange("20261220", "20261214", days, err));  // first after the end
  EXPECT_TRUE(days.empty());
  EXPECT_FALSE(DaysOfRange("20261332", "20261400", days, err));  // not a date
  EXPECT_NE(err.find("エラー番号 "), std::string::npos);
}

TEST(StatSyoriDate, WriteReadAndInvalidLines) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/SyoriDate.txt";
  ASSERT_EQ(Stat_funPutSyoriDate(path, "20061001", "20061005"), 0);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "20061001,20061005\r\n");
  // A blank date is refused, and the read that follows must still find the pair from the first
  // write.
  EXPECT_EQ(Stat_funPutSyoriDate(path, "20061001", "  "), -1);  // file unchanged
  std::string first, end;
  ASSERT_EQ(Stat_funGetSyoriDate(path, first, end), 0);
  EXPECT_EQ(first, "20061001");
  EXPECT_EQ(end, "20061005");

  // Only the first line counts and its line ending is optional, but it needs exactly two fields
  // and a first field that is not empty.
  struct Case { const char* content; int status; };
  const Case cases[] = {
      {"20061001,20061001\r\n", 0},
      {"20061001,20061005\r\nrest,of,file\r\n", 0},
      {"20061001,20061005", 0},
      {"20061001\r\n", -1},
      {"20061001,20061005,20061009\r\n", -1},
      {",20061005\r\n", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    // Markers that show a failed read leaves the caller's variable alone.
    std::string f = "unchanged", e = "unchanged";
    EXPECT_EQ(Stat_funGetSyoriDate(WriteFile(dir, "s.txt", c.content), f, e), c.status) << c.content;
    if (c.status != 0) {
      EXPECT_EQ(f, "unchanged");
    }
  }
  std::string f, e;
  EXPECT_EQ(Stat_funGetSyoriDate(dir.path() + "/missing.txt", f, e), -1);
}

// The chain's own files are always written new at their names, so only a plain file there is
// read: a named pipe is refused at once (a wait would hold the family's lock for good), and a
// link is not read through (its file is none of the chain's).
TEST(StatChainFiles, OnlyAPlainFileAtTheNameIsRead) {
  testsupport::TempDir dir;
  // The target holds a valid pair of dates, so the link case can fail only because the name is a
  // link, not because of what it leads to.
  const std::string target = WriteFile(dir, "elsewhere.txt", "20061001,20061005\r\n");
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "a named pipe" : "a link");
    const std::string path = dir.path() + (pipe ? "/pipe.txt" : "/link.txt");
    // Nothing ever opens the pipe for writing, so a plain blocking open for reading would hang the
    // test here instead of failing it.
    ASSERT_EQ(pipe ? ::mkfifo(path.c_str(), 0600) : ::symlink(target.c_str(), path.c_str()), 0);
    std::string f, e, err;
    EXPECT_EQ(Stat_funGetSyoriDate(path, f, e), -1);
    LineReader r;
    EXPECT_FALSE(r.Open(path, err));
    EXPECT_NE(err.find(pipe ? "通常のファイルではありません" : "シンボリックリンクです"), std::string::npos)
        << err;
  }
}

TEST(StatTimeGroup, HoursFilledAndRepeatsAdded) {
  testsupport::TempDir dir;
  const std::string path = WriteFile(dir, "h.txt",
                                     "20261210,U1,S001,1,08,3\r\n"
                                     "20261210,U1,S001,1,13,40000\r\n"
                                     "20261210,U1,S001,2,00,5\r\n"
                                     "20261210,U1,S001,2,00,2\r\n");  // repeated hour adds
  // The fourth field separates the groups: value 1 has hours 08 and 13, value 2 has hour 00 twice.
  Groups g = ReadAll(path, true);
  ASSERT_EQ(g.status, 0) << g.error;
  ASSERT_EQ(g.rows.size(), 2u);
  const auto& a = g.rows[0];
  ASSERT_EQ(a.size(), 30u);
  EXPECT_EQ((std::vector<std::string>{a[0], a[1], a[2], a[3]}),
            (std::vector<std::string>{"20261210", "U1", "S001", "1"}));
  EXPECT_EQ(a[4 + 8], "3");
  EXPECT_EQ(a[4 + 13], "40000");  // stored as it is, not capped
  // An hour without a line stays an empty string, where the page groups put "0".
  EXPECT_EQ(a[4 + 0], "");
  EXPECT_EQ(a[28], "20261214");
  EXPECT_EQ(a[29], "010203");
  // Hour 00 is index 4, and its two lines add up to 5 + 2 = 7. The sum is compared as a number,
  // not as text.
  EXPECT_EQ(LeadingNumber(g.rows[1][4]), 7);
}

TEST(StatTimeGroup, WholeFieldsSeparateGroups) {
  testsupport::TempDir dir;
  // Ids that agree in their first eight characters are different users.
  const std::string path = WriteFile(dir, "h.txt",
                                     "20261210,ABCDEFGH1,S001,1,08,3\r\n"
                                     "20261210,ABCDEFGH2,S001,1,08,4\r\n"
                                     "20261210,ABCDEFGH2,S0011,1,08,1\r\n");
  Groups g = ReadAll(path, true);
  ASSERT_EQ(g.status, 0) << g.error;
  // The ninth character of the user splits the first two lines and the longer section splits the
  // third. Comparing prefixes would merge them, and hour 08 of the first row would no longer be 3.
  ASSERT_EQ(g.rows.size(), 3u);
  EXPECT_EQ(g.rows[0][1], "ABCDEFGH1");
  EXPECT_EQ(g.rows[0][12], "3");
  EXPECT_EQ(g.rows[1][12], "4");
  EXPECT_EQ(g.rows[2][2], "S0011");
}

TEST(StatGroupReaders, KeysDifferingOnlyInCaseAreOneGroup) {
  testsupport::TempDir dir;
  Groups h = ReadAll(WriteFile(dir, "h.txt",
                               "20261210,u1,s001,1,08,3\r\n"
                               "20261210,U1,S001,1,09,4\r\n"),
                     true);
  ASSERT_EQ(h.status, 0) << h.error;
  ASSERT_EQ(h.rows.size(), 1u);
  EXPECT_EQ(h.rows[0][1], "u1");  // the first line's fields as read
  EXPECT_EQ(h.rows[0][4 + 8], "3");
  EXPECT_EQ(h.rows[0][4 + 9], "4");
  // The page reader follows the same rule. User and section change case in opposite directions
  // here, so both fields have to be compared without regard to case.
  Groups p = ReadAll(WriteFile(dir, "p.txt",
                               "20261210,u1,S001,1,2\r\n"
                               "20261210,U1,s001,2,5\r\n"),
                     false);
  ASSERT_EQ(p.status, 0) << p.error;
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0][3], "2");
  EXPECT_EQ(p.rows[0][4], "5");
}

TEST(StatGroupReaders, BadLinesFail) {
  testsupport::TempDir dir;
  struct Case { bool hourly; std::string content; std::string message; };
  const std::string bad = kBadInputMessage;
  // 24 and 31 are the first values past the last hour and the last page. Two cases put a good line
  // before the bad one in the same group, and the whole group must fail. "008" is refused although
  // its value would be a valid hour.
  const std::vector<Case> cases = {
      {true, "20261210,U1,S1,1,24,1\r\n", bad},
      {true, "20261210,U1,S1,1,-1,1\r\n", bad},
      {true, "20261210,U1,S1,1,08,1\r\n20261210,U1,S1,1,24,1\r\n", bad},
      {true, "20261210,U1,S1,1,08\r\n", "エラー番号 9"},
      // Nothing is read as another hour: a blank (a null time), letters, a number with more.
      {true, "20261210,U1,S1,1,,0\r\n", bad},
      {true, "20261210,U1,S1,1,xx,1\r\n", bad},
      {true, "20261210,U1,S1,1,8x,1\r\n", bad},
      {true, "20261210,U1,S1,1,008,1\r\n", bad},
      {false, "20261210,U1,S1,,1\r\n", bad},
      {false, "20261210,U1,S1,1a,1\r\n", bad},
      {false, "20261210,U1,S1,0,1\r\n", bad},
      {false, "20261210,U1,S1,31,1\r\n", bad},
      {false, "20261210,U1,S1,1,1\r\n20261210,U1,S1,31,1\r\n", bad},
      {false, "20261210,U1,S1,1\r\n", "エラー番号 9"},
  };
  for (const Case& c : cases) {
    Groups g = ReadAll(WriteFile(dir, "f.txt", c.content), c.hourly);
    EXPECT_EQ(g.status, -1) << c.content;
    // rfind at position 0 is a starts-with test, so text after the expected message is allowed.
    EXPECT_EQ(g.error.rfind(c.message, 0), 0u) << c.content << " -> " << g.error;
    EXPECT_TRUE(g.rows.empty());
  }
}

TEST(StatPageGroup, KindsZeroFilledSectionsSplitAndEmptyLineEnds) {
  testsupport::TempDir dir;
  const std::string path = WriteFile(dir, "p.txt",
                                     "20261210,U1,S001,1,2\n"
                                     "20261210,U1,S001,30,5\n"
                                     "20261210,U1,S001,1,1\n"
                                     "20261210,U1,S002,abc,1\n"  // not a number: kind 0, bad
                                     );
  // The lines end in a bare "\n", which the reader accepts as well as "\r\n".
  Groups g = ReadAll(path, false);
  EXPECT_EQ(g.status, -1);
  // The failure in section S002 does not take back the finished group of S001.
  ASSERT_EQ(g.rows.size(), 1u);
  const auto& r = g.rows[0];
  ASSERT_EQ(r.size(), 35u);
  // Page 1 occurs on two lines that are not adjacent, 2 + 1 = 3. Page 2 has no line and is "0" at
  // index 4.
  EXPECT_EQ(r[3], "3");
  EXPECT_EQ(r[32], "5");
  EXPECT_EQ(r[4], "0");
  EXPECT_EQ(r[33], "20261214");

  const std::string two = WriteFile(dir, "p2.txt",
                                    "20261210,U1,S001,1,2\r\n"
                                    "20261210,U1,S002,1,1\r\n"
                                    "\r\n"
                                    "20261210,U9,S009,1,1\r\n");
  Groups h = ReadAll(two, false);
  // Stopping at the empty line is a normal end, not an error, and the U9 line after it is never
  // read.
  ASSERT_EQ(h.status, 0);
  ASSERT_EQ(h.rows.size(), 2u);  // the empty line ends the file
  EXPECT_EQ(h.rows[1][2], "S002");
}

TEST(StatExport, ValuesThatBreakTheLineAreRefused) {
  EXPECT_TRUE(IsExportableValue("田中 太郎"));
  EXPECT_FALSE(IsExportableValue("a,b"));
  EXPECT_FALSE(IsExportableValue("a\nb"));
  EXPECT_FALSE(IsExportableValue("a\rb"));
  // A character that would not read back as itself from the CP932 file.
  EXPECT_TRUE(IsExportableValue("wave\xEF\xBD\x9E" "dash minus\xEF\xBC\x8D" "sign"));  // U+FF5E, U+FF0D
  EXPECT_FALSE(IsExportableValue("emoji\xF0\x9F\x98\x80"));
  // CP932 has one code for this sign, and it reads back as U+FF5E, so the value would return
  // changed. U+2212 below has the same problem with U+FF0D.
  EXPECT_FALSE(IsExportableValue("wave\xE3\x80\x9C" "dash"));  // U+301C
  EXPECT_FALSE(IsExportableValue("minus\xE2\x88\x92" "sign"));  // U+2212
  // The offending value contains a line break, but the message must not.
  const std::string m = BadFieldMessage("USER_ID", "x,\ny");
  EXPECT_NE(m.find("USER_ID"), std::string::npos);
  EXPECT_EQ(m.find('\n'), std::string::npos);
  // The fraction of a second is cut off, and text that is not a date and time passes through
  // unchanged.
  EXPECT_EQ(FormatDateTime("2026-12-14 08:05:09.123"), "2026/12/14 08:05:09");
  EXPECT_EQ(FormatDateTime("U1"), "U1");
}

TEST(StatQueries, QuotingPortableAndBound) {
  ItemLists it;
  Stat_funSetItemDef(4, it);
  // This quoter gives square brackets. The others below give double quotes, and the one with true
  // also lowers the names. The day is a "?" to be bound, never part of the text.
  const std::string br = Stat_funMakePageCountSql(Quoter{1, false}, "ACCESS_INFO", it.columns);
  EXPECT_EQ(br,
            "SELECT [ACC_YMD],[USER_ID],[ACC_SEC_CD],[ACC_PAGE_KBN],COUNT(SUBSTR([ACC_HMS],1,2)) AS "
            "[ACC_TOTAL] FROM [ACCESS_INFO] WHERE [ACC_YMD]=? GROUP BY [ACC_YMD],[USER_ID],"
            "[ACC_SEC_CD],[ACC_PAGE_KBN] ORDER BY [ACC_YMD],[USER_ID],[ACC_SEC_CD],[ACC_PAGE_KBN]");
  const std::string pg = Stat_funMakePageCountSql(Quoter{0, true}, "ACCESS_INFO", it.columns);
  EXPECT_NE(pg.find("AS \"acc_total\" FROM \"access_info\""), std::string::npos);
  Stat_funSetItemDef(2, it);
  const std::string h = Stat_funMakeTimeCountSql(Quoter{0, false}, "ACCESS_INFO", it.columns);
  EXPECT_NE(h.find("SUBSTR(\"ACC_HMS\",1,2) AS \"ACC_TIME\",COUNT(SUBSTR(\"ACC_HMS\",1,2)) AS "
                   "\"ACC_TOTAL\""),
            std::string::npos);
  // SQLite has no LEFT function, so the hour has to be cut out with SUBSTR to run on both
  // databases.
  EXPECT_EQ(h.find("LEFT"), std::string::npos);
  Stat_funSetItemDef(7, it);
  EXPECT_EQ(Stat_funMakeMinDateSql(Quoter{0, false}, "ACCESS_INFO", it.columns),
            "SELECT MIN(\"ACC_YMD\") AS \"MIN_ACC_YMD\" FROM \"ACCESS_INFO\"");
}

}  // namespace
}  // namespace statbatch
