/*
 * Checks the text and bound parameters that the SQL builders produce, without a database
 * connection. Values travel as ? placeholders, so each test compares the SQL string and then,
 * through Describe, the parameters in placeholder order. Conditions are built first and handed to
 * the select or delete builder, which joins them with AND. One Statement is reused across calls,
 * so the expectations also prove that a builder replaces the previous SQL and parameters instead
 * of appending to them.
 */
#include <gtest/gtest.h>

#include "batch/framework/sql.h"

namespace {

using namespace bat;

const QuoteStyle kDouble{0, false};
const QuoteStyle kBrackets{1, false};
const QuoteStyle kPostgres{0, true};

// Prefixes each value with its kind, so a number and a text with the same digits stay distinct: 7
// gives N:7 as an integer and C:7 as text.
std::vector<std::string> Describe(const odbc::Params& params) {
  std::vector<std::string> out;
  for (const auto& p : params) {
    if (p.kind() == odbc::Param::Kind::Int)
      out.push_back("N:" + std::to_string(p.integer()));
    else if (p.kind() == odbc::Param::Kind::Text)
      out.push_back("C:" + p.text());
    else
      out.push_back("NULL");
  }
  return out;
}

TEST(SqlBuilderTest, InsertQuotingPerDbType) {
  Statement s;
  // The apostrophe in o'brien arrives undoubled because the value is bound, not spliced into the
  // SQL.
  Bat_funMakeInsertSql("ACCESS_TIME_BAT", {"ACC_BH_YMD", "ACC_BH_USER_ID"}, {"C", "C"},
                       {"20261214", "o'brien"}, s, kBrackets);
  EXPECT_EQ(s.sql, "INSERT INTO [ACCESS_TIME_BAT]([ACC_BH_YMD],[ACC_BH_USER_ID]) VALUES(?,?)");
  EXPECT_EQ(Describe(s.params), (std::vector<std::string>{"C:20261214", "C:o'brien"}));

  Bat_funMakeInsertSql("ACCESS_TIME_BAT", {"ACC_BH_YMD", "ACC_BH_USER_ID"}, {"C", "C"},
                       {"20261214", "u1"}, s, kDouble);
  EXPECT_EQ(s.sql,
            "INSERT INTO \"ACCESS_TIME_BAT\"(\"ACC_BH_YMD\",\"ACC_BH_USER_ID\") VALUES(?,?)");

  // With the second flag set, table and column names are lowercased inside the quotes; PostgreSQL
  // matches quoted names case-sensitively.
  Bat_funMakeInsertSql("ACCESS_TIME_BAT", {"ACC_BH_YMD"}, {"C"}, {"x"}, s, kPostgres);
  EXPECT_EQ(s.sql, "INSERT INTO \"access_time_bat\"(\"acc_bh_ymd\") VALUES(?)");
}

TEST(SqlBuilderTest, MultiRowInserts) {
  const std::string one = "INSERT INTO [T]([A],[B]) VALUES(?,?)";
  EXPECT_EQ(Bat_strMultiRowInsert(one, 3), "INSERT INTO [T]([A],[B]) VALUES(?,?),(?,?),(?,?)");
  // The rows move into a CTE and the insert selects from it; a single row takes the same form.
  EXPECT_EQ(Bat_strMultiRowInsertWith(one, 3),
            "WITH r AS (VALUES(?,?),(?,?),(?,?)) INSERT INTO [T]([A],[B]) SELECT * FROM r");
  EXPECT_EQ(Bat_strMultiRowInsertWith(one, 1),
            "WITH r AS (VALUES(?,?)) INSERT INTO [T]([A],[B]) SELECT * FROM r");
  EXPECT_EQ(Bat_strMultiRowShown(one, 3), one + " (3行)");
}

TEST(SqlBuilderTest, InsertValueTypes) {
  Statement s;
  // Type N binds an integer: 29999 passes, while 30000, 123456 and abc become 0. The type letter
  // may be lowercase, an unknown type such as X binds as text, and text keeps its outer blanks.
  Bat_funMakeInsertSql("T", {"A", "B", "C", "D", "E", "F", "G"},
                       {"N", "N", "N", "N", "n", "X", "C"},
                       {"29999", "30000", "123456", "abc", "-5", "42", " keep "}, s, kDouble);
  EXPECT_EQ(Describe(s.params),
            (std::vector<std::string>{"N:29999", "N:0", "N:0", "N:0", "N:-5", "C:42", "C: keep "}));
  // Lists that do not match build nothing.
  Bat_funMakeInsertSql("T", {"A", "B"}, {"C"}, {"1", "2"}, s, kDouble);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.params.empty());
}

TEST(SqlBuilderTest, ConditionsAndSelect) {
  Condition a, b, empty;
  Bat_funMakeCondition("ACC_YMD", " c ", "20261214", a, kDouble);
  Bat_funMakeCondition("ACC_HOUR", "N", "7", b, kDouble);
  // A value of blanks only yields an empty condition, whereas the type " c " above is trimmed and
  // accepted in lowercase.
  Bat_funMakeCondition("ACC_USER", "C", "   ", empty, kDouble);
  EXPECT_EQ(a.sql, "\"ACC_YMD\"=?");
  EXPECT_EQ(Describe({a.value, b.value}), (std::vector<std::string>{"C:20261214", "N:7"}));
  EXPECT_TRUE(empty.empty());

  Statement s;
  Bat_funMakeSelectSql("ACCESS_INFO", {"ACC_YMD", "ACC_HOUR"}, {a, b}, s, kDouble);
  EXPECT_EQ(s.sql,
            "SELECT \"ACC_YMD\",\"ACC_HOUR\" FROM \"ACCESS_INFO\" WHERE \"ACC_YMD\"=? AND "
            "\"ACC_HOUR\"=?");
  EXPECT_EQ(Describe(s.params), (std::vector<std::string>{"C:20261214", "N:7"}));

  // An empty condition in first place drops the WHERE clause, so the select reads the whole table.
  Bat_funMakeSelectSql("ACCESS_INFO", {"ACC_YMD"}, {empty}, s, kDouble);
  EXPECT_EQ(s.sql, "SELECT \"ACC_YMD\" FROM \"ACCESS_INFO\"");
  EXPECT_TRUE(s.params.empty());
  Bat_funMakeSelectSql("ACCESS_INFO", {"ACC_YMD"}, {}, s, kDouble);
  EXPECT_EQ(s.sql, "SELECT \"ACC_YMD\" FROM \"ACCESS_INFO\"");

  // An empty condition after the first would widen the selection: nothing is built.
  Bat_funMakeSelectSql("ACCESS_INFO", {"ACC_YMD"}, {a, empty}, s, kDouble);
  EXPECT_TRUE(s.empty());
  Bat_funMakeSelectSql("  ", {"ACC_YMD"}, {a}, s, kDouble);
  EXPECT_TRUE(s.empty());
}

TEST(SqlBuilderTest, DeleteNeedsEveryCondition) {
  Condition a, b, empty;
  Bat_funMakeCondition("LOG_YMD", "C", "20261214", a, kBrackets);
  Bat_funMakeCondition("LOG_KBN", "N", "2", b, kBrackets);
  Statement s;
  EXPECT_EQ(Bat_funMakeDeleteSql("LOG_GET", {a, b}, s, kBrackets), 0);
  EXPECT_EQ(s.sql, "DELETE FROM [LOG_GET] WHERE [LOG_YMD]=? AND [LOG_KBN]=?");
  EXPECT_EQ(Describe(s.params), (std::vector<std::string>{"C:20261214", "N:2"}));

  // A comma-separated table list is split and trimmed, and each name is quoted separately.
  EXPECT_EQ(Bat_funMakeDeleteSql("A_TBL, B_TBL", {a}, s, kBrackets), 0);
  EXPECT_EQ(s.sql, "DELETE FROM [A_TBL],[B_TBL] WHERE [LOG_YMD]=?");

  // Unlike the select, a delete is refused even when the only condition is empty, since it would
  // otherwise clear the whole table.
  for (const auto& conds : std::vector<std::vector<Condition>>{{}, {empty}, {a, empty}}) {
    // Starts with SQL in place to show that a refusal also wipes the statement, leaving nothing
    // stale to execute.
    Statement refused("DELETE FROM X");
    EXPECT_EQ(Bat_funMakeDeleteSql("LOG_GET", conds, refused, kDouble), -1);
    EXPECT_TRUE(refused.empty());
  }
}

}  // namespace
