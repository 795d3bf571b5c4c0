// The demo organisation and the staging copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/access.h"
#include "db/admin.h"
#include "db/tables.h"
#include "platform/crypto/crypto.h"
#include "tests/support/testdb.h"

namespace {

using testsupport::DbTest;
using testsupport::Exec;
using testsupport::Rows;
using Table = std::vector<std::vector<std::string>>;

constexpr const char* kPassword = "Demo-Pa55word";

class DemoTest : public DbTest {
 protected:
  void LoadDemo(odbc::Connection& conn, const std::string& today = "") {
    std::string err;
    ASSERT_TRUE(orgdb::LoadDemo(conn, {kPassword, today}, err)) << err;
  }
};

TEST(DemoDates, AddDaysCrossesMonthsYearsAndLeapDays) {
  EXPECT_EQ(orgdb::AddDays("20240228", 1), "20240229");
  EXPECT_EQ(orgdb::AddDays("20240301", -1), "20240229");
  EXPECT_EQ(orgdb::AddDays("20231231", 1), "20240101");
  EXPECT_EQ(orgdb::AddDays("20240115", -365), "20230115");
  EXPECT_EQ(orgdb::AddDays("20240230", 0), "");
  EXPECT_EQ(orgdb::AddDays("2024-01-01", 0), "");
  EXPECT_EQ(orgdb::Today().size(), 8u);
}

TEST_P(DemoTest, OnePrimaryMembershipValidTodayPerUser) {
  odbc::Connection conn = db_.Connect();
  // The day is given, so the check below uses the same day as the loader across midnight.
  const std::string today = orgdb::Today();
  LoadDemo(conn, today);
  const Table users = Rows(conn, "SELECT USER_ID FROM T_USER ORDER BY USER_ID");
  ASSERT_GE(users.size(), 8u);
  const Table primaries = Rows(conn,
      "SELECT U.USER_ID, COUNT(M.SEC_CD) FROM T_USER U LEFT JOIN T_SECMEMBER M ON "
      "M.USER_ID = U.USER_ID AND M.SEC_KBN = '1' AND M.ST_YMD <= ? AND M.ED_YMD >= ? "
      "GROUP BY U.USER_ID ORDER BY U.USER_ID",
      {today, today});
  ASSERT_EQ(primaries.size(), users.size());
  for (const auto& row : primaries) EXPECT_EQ(row[1], "1") << row[0];

  // At least one membership has ended; every membership names an existing user, section and post.
  EXPECT_FALSE(Rows(conn, "SELECT USER_ID FROM T_SECMEMBER WHERE ED_YMD < ?", {today}).empty());
  EXPECT_EQ(Rows(conn,
                 "SELECT COUNT(*) FROM T_SECMEMBER M WHERE NOT EXISTS (SELECT 1 FROM T_USER U "
                 "WHERE U.USER_ID = M.USER_ID) OR NOT EXISTS (SELECT 1 FROM T_SECTION S WHERE "
                 "S.SEC_CD = M.SEC_CD) OR NOT EXISTS (SELECT 1 FROM T_POST_MST P WHERE "
                 "P.POST_CD = M.POST_CD)"),
            (Table{{"0"}}));

  // The administrator is a member of "ADMN" valid today with an open end.
  EXPECT_EQ(Rows(conn,
                 "SELECT ED_YMD FROM T_SECMEMBER WHERE SEC_CD = 'ADMN' AND USER_ID = ? AND "
                 "ST_YMD <= ?",
                 {orgdb::kDemoAdminId, today}),
            (Table{{"99999999"}}));

  // One menu row, one password history and a member order per user.
  EXPECT_EQ(Rows(conn, "SELECT COUNT(*) FROM MENU_USER"),
            (Table{{std::to_string(users.size())}}));
  EXPECT_EQ(Rows(conn, "SELECT COUNT(*) FROM T_PASSGEN"),
            (Table{{std::to_string(users.size())}}));
  EXPECT_EQ(Rows(conn, "SELECT SEC_CD, USER_SEQ, COUNT(*) FROM T_SECMEMBER GROUP BY SEC_CD, "
                       "USER_SEQ HAVING COUNT(*) > 1"),
            Table{});
}

TEST_P(DemoTest, SectionTreeAndNamePathsFollowTheParents) {
  odbc::Connection conn = db_.Connect();
  LoadDemo(conn);
  const Table rows = Rows(conn,
      "SELECT SEC_CD, SEC_NM, JOI_SEC, SEC_SEQ, SEC_TREE, TREE_NM FROM T_SECTION ORDER BY SEC_TREE");
  std::map<std::string, std::vector<std::string>> byCode;
  for (const auto& r : rows) byCode[r[0]] = r;
  ASSERT_TRUE(byCode.count("0000"));
  ASSERT_TRUE(byCode.count("ADMN"));
  EXPECT_EQ(byCode["0000"][2], "9999");

  std::set<std::pair<std::string, std::string>> orders;
  int depthTwo = 0;
  for (const auto& r : rows) {
    const std::string& code = r[0];
    const std::string& name = r[1];
    const std::string& parent = r[2];
    EXPECT_EQ(r[3].size(), 3u) << code;
    EXPECT_TRUE(orders.insert({parent, r[3]}).second) << "order taken twice under " << parent;
    if (parent == "9999") {
      EXPECT_EQ(r[4], code);
      EXPECT_EQ(r[5], name);
      continue;
    }
    ASSERT_TRUE(byCode.count(parent)) << code;
    const auto& p = byCode[parent];
    EXPECT_EQ(r[4], p[4] + "/" + code);
    EXPECT_EQ(r[5], parent == "0000" ? "/ " + name : p[5] + " / " + name) << code;
    if (std::count(r[4].begin(), r[4].end(), '/') == 2) ++depthTwo;
  }
  EXPECT_GE(depthTwo, 2) << "sections in two levels below the root";
}

TEST_P(DemoTest, PasswordsAreHashesAndReadingsSpanTheKanaRows) {
  odbc::Connection conn = db_.Connect();
  std::string err;
  // The loader's mark comes with the data.
  ASSERT_TRUE(orgdb::LoadDemo(conn, {kPassword, ""}, "checkout-1", err)) << err;
  EXPECT_EQ(Rows(conn, "SELECT LOADED_BY FROM ORGDB_DEMO"), (Table{{"checkout-1"}}));
  const Table admin = Rows(conn,
      "SELECT U.PASSWORD, G.GEN01_PASS, G.GEN02_PASS FROM T_USER U INNER JOIN T_PASSGEN G ON "
      "G.USER_ID = U.USER_ID WHERE U.USER_ID = ?",
      {orgdb::kDemoAdminId});
  ASSERT_EQ(admin.size(), 1u);
  const std::string& hash = admin[0][0];
  EXPECT_TRUE(crypto::VerifyPassword(hash, kPassword));
  EXPECT_FALSE(crypto::VerifyPassword(hash, "demo-pa55word"));
  EXPECT_EQ(admin[0][1], hash);
  EXPECT_EQ(admin[0][2], "");
  // No column anywhere holds the password itself; nobody else has a password, and so no user
  // but the administrator can log in (or counts as one who can).
  for (const auto& row : Rows(conn, "SELECT U.USER_ID, U.PASSWORD, G.GEN01_PASS FROM T_USER U "
                                    "INNER JOIN T_PASSGEN G ON G.USER_ID = U.USER_ID")) {
    const bool isAdmin = row[0] == orgdb::kDemoAdminId;
    EXPECT_EQ(row[1].empty(), !isAdmin) << row[0];
    EXPECT_EQ(row[2], row[1]) << row[0];
    EXPECT_EQ(orgdb::CanLogIn({row[0], row[1]}), isAdmin) << row[0];
  }
  // So the rule counts none of them: with another demo user in the administrators' section in
  // place of the administrator, nobody is one from today on.
  Exec(conn, "UPDATE T_SECMEMBER SET USER_ID = 'hayashi' WHERE SEC_CD = 'ADMN'");
  const std::string today = orgdb::Today();
  std::string day;
  ASSERT_TRUE(orgdb::FirstDayWithoutAdministrator(conn, "", today, day, err)) << err;
  EXPECT_EQ(day, today);

  // Readings fall into every one of the ten kana rows (lower bounds of the rows).
  const std::vector<std::string> bounds = {"ア", "カ", "サ", "タ", "ナ", "ハ", "マ", "ヤ", "ラ", "ワ"};
  int rowsUsed = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    const std::string upper = i + 1 < bounds.size() ? bounds[i + 1] : "\xE3\x83\xBF";
    const Table n = Rows(conn, "SELECT COUNT(*) FROM T_USER WHERE NAME_KN >= ? AND NAME_KN < ?",
                         {bounds[i], upper});
    if (n.at(0).at(0) != "0") ++rowsUsed;
  }
  EXPECT_EQ(rowsUsed, 10);
}

TEST_P(DemoTest, RefusesAnOccupiedDatabaseAndAnEmptyPassword) {
  odbc::Connection conn = db_.Connect();
  std::string err;
  EXPECT_FALSE(orgdb::LoadDemo(conn, {"", ""}, err));
  EXPECT_NE(err.find("password"), std::string::npos) << err;
  EXPECT_EQ(Rows(conn, "SELECT COUNT(*) FROM T_USER"), (Table{{"0"}}));

  LoadDemo(conn);
  const Table before = Rows(conn, "SELECT COUNT(*) FROM T_SECMEMBER");
  err.clear();
  EXPECT_FALSE(orgdb::LoadDemo(conn, {kPassword, ""}, "second", err));
  EXPECT_NE(err.find("already"), std::string::npos) << err;
  EXPECT_EQ(Rows(conn, "SELECT COUNT(*) FROM ORGDB_DEMO"), (Table{{"0"}}));
  EXPECT_EQ(Rows(conn, "SELECT COUNT(*) FROM T_SECMEMBER"), before);
}

// Validity follows the given day: a membership ended yesterday is not valid today.
TEST_P(DemoTest, DatesFollowTheGivenDay) {
  odbc::Connection conn = db_.Connect();
  LoadDemo(conn, "20240301");
  const Table ended = Rows(conn, "SELECT ED_YMD FROM T_SECMEMBER WHERE ED_YMD <> '99999999'");
  ASSERT_FALSE(ended.empty());
  for (const auto& r : ended) EXPECT_LT(r[0], "20240301");
  EXPECT_EQ(Rows(conn, "SELECT COUNT(*) FROM T_SECMEMBER WHERE ST_YMD > '20240301'"),
            (Table{{"0"}}));
  EXPECT_EQ(Rows(conn, "SELECT DISTINCT UPD_YMD FROM T_USER"), (Table{{"20240301"}}));
}

// All rows of a table as sorted text, to compare a table with its staging copy.
Table Sorted(odbc::Connection& conn, const orgdb::Table& t, const std::string& name) {
  std::string cols;
  for (const orgdb::Column& c : t.columns) cols += (cols.empty() ? "" : ", ") + c.name;
  Table rows = Rows(conn, "SELECT " + cols + " FROM " + name);
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_P(DemoTest, CopyToWorkReplacesEveryStagingCopy) {
  odbc::Connection conn = db_.Connect();
  LoadDemo(conn);
  Exec(conn, "INSERT INTO t_bbsopen (KEY_CD, OPEN_KBN, OPEN_ID) VALUES ('admin', '2', 'ito')");
  // Staging rows that must go, and a live change that must arrive.
  Exec(conn, "INSERT INTO T_USER_WORK (USER_ID, UPD_KBN) VALUES ('stale', '4')");
  Exec(conn, "INSERT INTO T_SECTION_WORK (SEC_CD, SEC_NM) VALUES ('0099', 'stale')");
  std::string err;
  ASSERT_TRUE(orgdb::CopyToWork(conn, err)) << err;
  Exec(conn, "UPDATE T_SECTION SET SEC_NM = ? WHERE SEC_CD = '0003'", {"総務課（新）"});
  Exec(conn, "UPDATE T_SECTION_WORK SET UPD_KBN = '1' WHERE SEC_CD = '0004'");
  ASSERT_TRUE(orgdb::CopyToWork(conn, err)) << err;

  int copies = 0;
  for (const orgdb::Table& t : orgdb::BaseTables()) {
    if (!t.hasWork) continue;
    ++copies;
    EXPECT_EQ(Sorted(conn, t, t.name + "_WORK"), Sorted(conn, t, t.name)) << t.name;
  }
  EXPECT_EQ(copies, 14);
  EXPECT_EQ(Rows(conn, "SELECT COUNT(*) FROM T_USER_WORK WHERE USER_ID = 'stale'"), (Table{{"0"}}));
  EXPECT_EQ(Rows(conn, "SELECT COUNT(*) FROM t_bbsopen_WORK"), (Table{{"1"}}));
  EXPECT_EQ(Rows(conn, "SELECT SEC_NM FROM T_SECTION_WORK WHERE SEC_CD = '0003'"),
            (Table{{"総務課（新）"}}));
  EXPECT_EQ(Rows(conn, "SELECT COUNT(*) FROM T_POST_MST"), (Table{{"7"}}));
}

TEST_P(DemoTest, CopyToWorkIsOneTransaction) {
  odbc::Connection conn = db_.Connect();
  LoadDemo(conn);
  Exec(conn, "INSERT INTO T_USER_WORK (USER_ID, UPD_KBN) VALUES ('kept', '4')");
  // A staging copy late in the order is missing: the copy fails and nothing before it changes.
  Exec(conn, "DROP TABLE EVENT_GPINFO_WORK");
  std::string err;
  EXPECT_FALSE(orgdb::CopyToWork(conn, err));
  EXPECT_NE(err.find("EVENT_GPINFO_WORK"), std::string::npos) << err;
  EXPECT_FALSE(conn.InTransaction());
  EXPECT_EQ(Rows(conn, "SELECT USER_ID FROM T_USER_WORK"), (Table{{"kept"}}));
}

INSTANTIATE_TEST_SUITE_P(Db, DemoTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
