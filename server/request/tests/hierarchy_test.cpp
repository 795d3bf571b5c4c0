// The section hierarchy builder (App_A_strSec_hierarchical) on section lists given directly.
#include <algorithm>
#include <array>
#include <cstdio>

#include <gtest/gtest.h>

#include "server/request/shiftsrv.h"

namespace {

using orgshift::SHIFTSRV;
using orgshift::Table2D;

// Section list rows in the order of the query (JOI_SEC, then SEC_SEQ): code, parent, order,
// tree. The other six columns carry recognisable values.
Table2D SectionList(const std::vector<std::array<std::string, 4>>& rows) {
  // The table is stored by column, t[column][row], so each list row adds one value to all ten
  // columns; columns of unequal length would shift the rows against each other.
  Table2D t(10);
  for (const auto& r : rows) {
    t[0].push_back(r[0]);
    t[1].push_back("名" + r[0]);
    t[2].push_back("");
    t[3].push_back(r[1]);
    t[4].push_back(r[2]);
    t[5].push_back(r[3]);
    for (int c = 6; c < 10; ++c) t[c].push_back("c" + std::to_string(c));
  }
  return t;
}

// Pads the marks to 21 fields, so a test names only the leading ones: {"", "├"} becomes an empty
// field, the mark, then 19 empty fields, with 20 separators in all. A field's index is the level
// in the tree, and a top section has no mark.
std::string Prefix(std::vector<std::string> marks) {
  marks.resize(21);
  std::string out;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (i) out += '\x1c';
    out += marks[i];
  }
  return out;
}

Table2D Build(const Table2D& sections, const std::vector<std::string>& parents) {
  // Twelve columns: the ten of the section list, then the parent flag (10) and the branch marks
  // (11). Every row exists beforehand as empty strings, so a section that is not reached shows up
  // as an empty row at the end.
  Table2D result(12, std::vector<std::string>(sections[0].size()));
  int next = 0;
  std::string err;
  // "9999" is the parent code of the top section, where the walk starts. EXPECT rather than
  // ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(SHIFTSRV::Com_funGet_sec_hierarchical(sections, Table2D{parents}, "9999",
                                                  std::vector<std::string>(21), next, result, err),
            0)
      << err;
  return result;
}

TEST(SecHierarchyTest, PreOrderWithBranchMarks) {
  const Table2D sections = SectionList({{"0002", "0001", "001", "0001/0002"},
                                        {"0003", "0001", "002", "0001/0003"},
                                        {"0004", "0002", "001", "0001/0002/0004"},
                                        {"0001", "9999", "001", "0001"}});
  const Table2D r = Build(sections, {"0001", "0002"});
  EXPECT_EQ(r[0], (std::vector<std::string>{"0001", "0002", "0004", "0003"}));
  EXPECT_EQ(r[10], (std::vector<std::string>{"1", "1", "0", "0"}));
  EXPECT_EQ(r[11][0], Prefix({}));
  EXPECT_EQ(r[11][1], Prefix({"", "├"}));
  // 0004 sits on level 2: level 1 carries the line on because 0002 still has the sibling 0003
  // below it, and 0004 is itself a last child.
  EXPECT_EQ(r[11][2], Prefix({"", "｜", "└"}));
  EXPECT_EQ(r[11][3], Prefix({"", "└"}));
  EXPECT_EQ(r[1][2], "名0004");  // the section's own columns come along
  EXPECT_EQ(r[9][3], "c9");
  // Always 20 separators.
  for (const auto& p : r[11]) EXPECT_EQ(std::count(p.begin(), p.end(), '\x1c'), 20);
}

TEST(SecHierarchyTest, LastChildAndAncestorsWithoutFollowingSiblings) {
  // 0001 has one child 0002, which has one child 0003: every branch is the last one, and the
  // ancestors show the full-width blank.
  const Table2D sections = SectionList({{"0002", "0001", "001", "0001/0002"},
                                        {"0003", "0002", "001", "0001/0002/0003"},
                                        {"0001", "9999", "001", "0001"}});
  const Table2D r = Build(sections, {"0001", "0002"});
  EXPECT_EQ(r[11][1], Prefix({"", "└"}));
  EXPECT_EQ(r[11][2], Prefix({"", "　", "└"}));
}

TEST(SecHierarchyTest, UnreachableSectionsLeaveEmptyRowsAndCyclesEnd) {
  // 0005's parent does not exist; 0007 and 0008 are each other's parent.
  const Table2D sections = SectionList({{"0002", "0001", "001", "0001/0002"},
                                        {"0005", "0404", "001", "0404/0005"},
                                        {"0008", "0007", "001", "0007/0008"},
                                        {"0007", "0008", "001", "0008/0007"},
                                        {"0001", "9999", "001", "0001"}});
  const Table2D r = Build(sections, {"0001", "0404", "0007", "0008"});
  // Being listed as a parent is not enough: 0005, 0007 and 0008 have no path up to "9999", so
  // three of the five rows stay empty.
  EXPECT_EQ(r[0], (std::vector<std::string>{"0001", "0002", "", "", ""}));
}

TEST(SecHierarchyTest, DeeperThanTwentyLevelsDoesNotBreak) {
  std::vector<std::array<std::string, 4>> rows;
  std::string tree = "0000";
  std::vector<std::string> parents = {"0000"};
  // A single chain of 26 sections, 0000 to 0025; levels 21 to 25 lie beyond the last of the 21
  // mark fields (index 20).
  for (int d = 1; d <= 25; ++d) {
    char code[8];
    std::snprintf(code, sizeof code, "%04d", d);
    char parent[8];
    std::snprintf(parent, sizeof parent, "%04d", d - 1);
    tree += std::string("/") + code;
    rows.push_back({code, parent, "001", tree});
    parents.push_back(code);
  }
  // The top section goes last, as its parent "9999" sorts after the others.
  rows.push_back({"0000", "9999", "001", "0000"});
  const Table2D r = Build(SectionList(rows), parents);
  // With one child per section, pre-order equals code order, so the deepest section must fill the
  // last row.
  EXPECT_EQ(r[0].back(), "0025");
  EXPECT_EQ(r[0].front(), "0000");
}

}  // namespace
