// The schema on both databases: every table with every column, applied twice, and ids and
// codes that compare without regard to case through bound parameters.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "db/schema.h"
#include "db/tables.h"
#include "tests/support/testdb.h"

namespace {

using testsupport::DbTest;
using testsupport::Exec;
using testsupport::Rows;
using Table = std::vector<std::vector<std::string>>;

// Adds nothing to DbTest. The tests that use db_ expect it to hold the whole schema already; those
// that need an empty or older database create their own by passing false as the last argument of
// CreateTestDb.
class SchemaTest : public DbTest {};

// The table count is taken before and after a second ApplySchema and must match AllTables both
// times. The same table list then drives the column check, so a table added there is covered
// without touching this test.
TEST_P(SchemaTest, EveryTableHasEveryColumnAndApplyingAgainChangesNothing) {
  odbc::Connection conn = db_.Connect();
  const long expected = static_cast<long>(orgdb::AllTables().size());
  long count = -1;
  std::string err;
  ASSERT_TRUE(orgdb::CountTables(conn, count, err)) << err;
  EXPECT_EQ(count, expected);

  // Stored before the second ApplySchema on purpose: a table that was dropped and made again would
  // lose this row, while the count of tables would look the same.
  Exec(conn, "INSERT INTO T_POST_MST (POST_CD, POST_NAME, CLASS_CD) VALUES ('010', '部長', '10')");
  ASSERT_TRUE(orgdb::ApplySchema(conn, err)) << err;
  ASSERT_TRUE(orgdb::CountTables(conn, count, err)) << err;
  EXPECT_EQ(count, expected);
  EXPECT_EQ(Rows(conn, "SELECT POST_NAME FROM T_POST_MST"), (Table{{"部長"}}));

  for (const orgdb::Table& t : orgdb::AllTables()) {
    std::string cols;
    for (const orgdb::Column& c : t.columns) cols += (cols.empty() ? "" : ", ") + c.name;
    odbc::Recordset rs;
    odbc::Error e;
    // WHERE 1 = 0 fetches no rows, but the database still has to resolve every name in the list,
    // so one missing column fails the query for its table.
    EXPECT_TRUE(conn.Query("SELECT " + cols + " FROM " + t.name + " WHERE 1 = 0", {}, rs, e))
        << t.name << ": " << e.StandardText();
  }
}

// Builds the older state by hand, lets ApplySchema fill the record from the rows it finds, then
// checks that later inserts and deletes move it only upwards.
TEST_P(SchemaTest, EverySectionCodeEverHeldIsRecordedAlsoInAnOlderDatabase) {
  testsupport::TestDb older;
  std::string err;
  ASSERT_TRUE(testsupport::CreateTestDb(GetParam(), older, err, false)) << err;
  odbc::Connection conn = older.Connect();
  // A database of the schema before the record: sections, no record, no triggers.
  Exec(conn, "CREATE TABLE T_SECTION (SEC_CD VARCHAR(20) NOT NULL PRIMARY KEY, SEC_NM VARCHAR(200))");
  // ADMN sorts after the digits as text, yet the record is expected to read 0007: codes made of
  // letters must not take part in the maximum.
  for (const char* code : {"0000", "0001", "0007", "ADMN"}) {
    Exec(conn, "INSERT INTO T_SECTION (SEC_CD, SEC_NM) VALUES (?, ?)", {code, code});
  }
  ASSERT_TRUE(orgdb::ApplySchema(conn, err)) << err;
  const std::string record = "SELECT SEC_MST, LAST_CD FROM T_SECCD_LAST ORDER BY SEC_MST";
  // One row only: T_SECTION_WORK has held no section yet, so it has no entry in the record.
  EXPECT_EQ(Rows(conn, record), (Table{{"T_SECTION", "0007"}}));
  // From now on every insert raises it, in both tables and by any program; a delete never
  // lowers it, and applying again changes nothing.
  Exec(conn, "INSERT INTO T_SECTION (SEC_CD, SEC_NM) VALUES ('0012', 'x')");
  // Lower than the 0012 just stored, so a trigger that simply wrote down the newest code would
  // show up here as 0009.
  Exec(conn, "INSERT INTO T_SECTION (SEC_CD, SEC_NM) VALUES ('0009', 'y')");
  Exec(conn, "INSERT INTO T_SECTION (SEC_CD, SEC_NM) VALUES ('VIPS', 'z')");
  // One statement that inserts many rows, with 0012 followed by lower and lettered codes in the
  // source table. The record of the staging table must still come out as 0012.
  Exec(conn, "INSERT INTO T_SECTION_WORK (SEC_CD, SEC_NM) SELECT SEC_CD, SEC_NM FROM T_SECTION");
  // Leaves 0009 as the highest numeric code in T_SECTION, and the next delete empties the staging
  // table. If the ApplySchema that follows worked the record out again from the rows present, it
  // would fall below 0012.
  Exec(conn, "DELETE FROM T_SECTION WHERE SEC_CD = '0012'");
  Exec(conn, "DELETE FROM T_SECTION_WORK");
  ASSERT_TRUE(orgdb::ApplySchema(conn, err)) << err;
  EXPECT_EQ(Rows(conn, record), (Table{{"T_SECTION", "0012"}, {"T_SECTION_WORK", "0012"}}));
}

// Takes one database from no tables, through a partial T_USER, to the full schema, then checks
// that the indexes exist and, on SQLite, that the planner uses them.
TEST_P(SchemaTest, EmptyOrOlderDatabaseGetsEveryTableAndColumn) {
  testsupport::TestDb empty;
  std::string err;
  ASSERT_TRUE(testsupport::CreateTestDb(GetParam(), empty, err, false)) << err;
  odbc::Connection conn = empty.Connect();
  long count = -1;
  ASSERT_TRUE(orgdb::CountTables(conn, count, err)) << err;
  EXPECT_EQ(count, 0);
  // Tables of other systems do not count; a table of an older schema keeps its rows and gets
  // the columns it lacks.
  Exec(conn, "CREATE TABLE SOMETHING_ELSE (A VARCHAR(1))");
  Exec(conn, "CREATE TABLE T_USER (USER_ID VARCHAR(50) NOT NULL PRIMARY KEY, NAME_KJ VARCHAR(200))");
  Exec(conn, "INSERT INTO T_USER (USER_ID, NAME_KJ) VALUES ('old', '古い')");
  ASSERT_TRUE(orgdb::CountTables(conn, count, err)) << err;
  // T_USER counts although it has only two of its columns, so this number tells which tables exist
  // and not whether they are complete.
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(orgdb::ApplySchema(conn, err)) << err;
  ASSERT_TRUE(orgdb::CountTables(conn, count, err)) << err;
  EXPECT_EQ(count, static_cast<long>(orgdb::AllTables().size()));
  // The row from before the upgrade reads back empty text in the columns that were added to it.
  EXPECT_EQ(Rows(conn, "SELECT USER_ID, NAME_KJ, PASSWORD, UPD_USR FROM T_USER"),
            (Table{{"old", "古い", "", ""}}));
  ASSERT_TRUE(orgdb::ApplySchema(conn, err)) << err;
  // The indexes of the request orders, on the older table too.
  const bool pg = GetParam() == testsupport::DbKind::Postgres;
  for (const orgdb::Index& ix : orgdb::Indexes()) {
    std::string name = ix.name;
    // PostgreSQL folds unquoted names to lower case and its catalogue lists them that way, while
    // SQLite keeps the spelling of the CREATE statement. The lookup compares exact text, so the
    // name has to be folded for PostgreSQL only.
    for (char& ch : name) ch = pg ? static_cast<char>(std::tolower(ch)) : ch;
    EXPECT_EQ(Rows(conn,
                   pg ? "SELECT COUNT(*) FROM pg_indexes WHERE indexname = ?"
                      : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?",
                   {name}),
              (Table{{"1"}}))
        << ix.name;
  }
  // EXPLAIN QUERY PLAN and the wording searched for below belong to SQLite.
  if (!pg) {
    // The user list in either direction reads the index in order instead of sorting.
    for (const char* order : {"NAME_KJ, USER_ID", "NAME_KJ DESC, USER_ID DESC"}) {
      std::string plan;
      for (const auto& row : Rows(conn, std::string("EXPLAIN QUERY PLAN SELECT USER_ID FROM "
                                                    "T_USER ORDER BY ") + order)) {
        // The last column of each plan row is the readable description of that step.
        plan += row.back() + "\n";
      }
      // SQLite reports a separate sort step as a temporary B-tree, so its absence means the rows
      // already arrive in order.
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << order << ": " << plan;
    }
    // The reservation and presence batches find a day's rows by index, not by a full scan.
    const std::pair<const char*, const char*> daily[] = {
        {"SELECT NENDO FROM RESERVE_INFO WHERE ST_YMD >= '20261215' AND ST_YMD <= '20261220'",
         "IX_RESERVE_ST_YMD"},
        {"SELECT NENDO FROM RESERVE_INFO WHERE ED_YMD = '20261214'", "IX_RESERVE_ED_YMD"},
        {"SELECT REC_NO FROM SCHEDULE_INFO WHERE ST_YMD <= '20261214' AND ED_YMD >= '20261214'",
         "IX_SCHEDULE_YMD"},
    };
    for (const auto& [query, index] : daily) {
      std::string plan;
      for (const auto& row : Rows(conn, std::string("EXPLAIN QUERY PLAN ") + query))
        plan += row.back() + "\n";
      EXPECT_NE(plan.find(index), std::string::npos) << query << ": " << plan;
    }
  }
}

TEST_P(SchemaTest, KeysAndCountsAsDeclared) {
  odbc::Connection conn = db_.Connect();
  Exec(conn, "INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, SEC_KBN) VALUES ('0001', 'u1', '1')");
  Exec(conn, "INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, SEC_KBN) VALUES ('0002', 'u1', '0')");
  odbc::Error e;
  // The same section and user with another SEC_KBN is refused, while the same user in section 0002
  // was accepted above: the key is the pair SEC_CD and USER_ID.
  EXPECT_FALSE(conn.Execute(
      "INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, SEC_KBN) VALUES ('0001', 'u1', '0')", {}, e));
  // The staging copy has its own key.
  Exec(conn, "INSERT INTO T_SECMEMBER_WORK (SEC_CD, USER_ID, SEC_KBN) VALUES ('0001', 'u1', '1')");
  EXPECT_FALSE(conn.Execute(
      "INSERT INTO T_SECMEMBER_WORK (SEC_CD, USER_ID, SEC_KBN) VALUES ('0001', 'u1', '0')", {}, e));

  // The read-history key is the named one; a second read of the same posting is refused.
  const std::string bbs =
      "INSERT INTO LOG_BBS_BAT (USER_ID, LOG_BBS_YMD, LOG_BBS_HMS, LOG_BBS_NENDO, LOG_BBS_REC_NO, "
      "LOG_BBS_RESP_IDX, LOG_BBS_ADDRESS) VALUES ('u1', ?, '120000', '2024', '7', '0', '')";
  Exec(conn, bbs, {"20240101"});
  // Only the date differs from the row before, so the refusal shows that LOG_BBS_YMD is not part
  // of the key. LOG_GET, by contrast, takes the same row twice.
  EXPECT_FALSE(conn.Execute(bbs, {"20240102"}, e));
  EXPECT_TRUE(conn.Execute("INSERT INTO LOG_GET (USER_ID) VALUES ('u1')", {}, e));
  EXPECT_TRUE(conn.Execute("INSERT INTO LOG_GET (USER_ID) VALUES ('u1')", {}, e));

  // Hour counts are numbers: they add up as numbers.
  Exec(conn,
       "INSERT INTO ACCESS_TIME_BAT (ACC_BH_YMD, ACC_BH_USER_ID, ACC_BH_SEC_CD, ACC_BH_PAGE_KBN, "
       "ACC_BH_H09, ACC_BH_H23) VALUES ('20240101', 'u1', '0001', '1', ?, ?)",
       {9, 29999});
  Exec(conn,
       "INSERT INTO ACCESS_TIME_BAT (ACC_BH_YMD, ACC_BH_USER_ID, ACC_BH_SEC_CD, ACC_BH_PAGE_KBN, "
       "ACC_BH_H09, ACC_BH_H23) VALUES ('20240101', 'u1', '0001', '2', ?, ?)",
       {10, 1});
  // 9 + 10 gives 19 and 29999 + 1 gives 30000.
  EXPECT_EQ(Rows(conn, "SELECT SUM(ACC_BH_H09), SUM(ACC_BH_H23) FROM ACCESS_TIME_BAT"),
            (Table{{"19", "30000"}}));
}

// One bound value in a differently-cased form must find the stored id, whatever the SQL form.
TEST_P(SchemaTest, IdsAndCodesIgnoreCaseWithBoundValues) {
  odbc::Connection conn = db_.Connect();
  // The stored ids mix upper and lower case, and the queries below must return them in the stored
  // spelling, not in that of the bound value.
  for (const char* id : {"admin", "Bob", "carol"}) {
    Exec(conn, "INSERT INTO T_USER (USER_ID, NAME_KJ, PASSWORD, MAIL, IMAIL_FLG) VALUES (?, ?, ?, ?, '1')",
         {id, std::string("名") + id, std::string("Pw-") + id, std::string(id) + "@Example.jp"});
  }
  Exec(conn, "INSERT INTO T_SECTION (SEC_CD, SEC_NM, JOI_SEC, SEC_TREE) VALUES ('ADMN', 'a', '0000', '0000/ADMN')");
  // Spelled ADMIN here but admin in T_USER, so the join case has to match two columns without
  // regard to case, not just a column and a parameter.
  Exec(conn, "INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, SEC_KBN) VALUES ('ADMN', 'ADMIN', '1')");
  Exec(conn, "INSERT INTO T_SCHOPEN (KEY_CD, OPEN_KBN, OPEN_ID) VALUES ('$ADMN', '1', 'ADMN')");
  // Three spellings of one id and a single bob: grouping must give counts of 3 and 1, and DISTINCT
  // must find 2 users.
  for (const char* id : {"Ito", "ito", "ITO", "bob"}) {
    Exec(conn, "INSERT INTO ACCESS_INFO (USER_ID, ACC_YMD, ACC_SEC_CD) VALUES (?, '20240101', 'admn')", {id});
  }

  struct Case {
    const char* what;
    std::string sql;
    odbc::Params params;
    Table expected;
  };
  // Each case binds a value whose case differs from the stored one, or relies on ordering and
  // grouping. In the descending order Bob stands between carol and admin; a comparison by bytes
  // would put it last, since capitals come before small letters. The PASSWORD cases are the
  // counter-check: pw-admin finds nothing, Pw-admin finds its row.
  const std::vector<Case> cases = {
      {"equality", "SELECT USER_ID FROM T_USER WHERE USER_ID = ?", {"ADMIN"}, {{"admin"}}},
      {"parameter on the left", "SELECT USER_ID FROM T_USER WHERE ? = USER_ID", {"bOB"}, {{"Bob"}}},
      {"not equal", "SELECT USER_ID FROM T_USER WHERE USER_ID <> ? ORDER BY USER_ID",
       {"BOB"}, {{"admin"}, {"carol"}}},
      {"in", "SELECT USER_ID FROM T_USER WHERE USER_ID IN (?, ?) ORDER BY USER_ID",
       {"CAROL", "ADMIN"}, {{"admin"}, {"carol"}}},
      {"like", "SELECT USER_ID FROM T_USER WHERE USER_ID LIKE ?", {"CAR%"}, {{"carol"}}},
      {"join and code", "SELECT U.USER_ID FROM T_SECMEMBER M INNER JOIN T_USER U ON "
       "M.USER_ID = U.USER_ID WHERE M.SEC_CD = ?", {"admn"}, {{"admin"}}},
      {"code against a joined text", "SELECT OPEN_ID FROM T_SCHOPEN WHERE KEY_CD = '$' || ?",
       {"admn"}, {{"ADMN"}}},
      {"joined text against a code", "SELECT OPEN_ID FROM T_SCHOPEN WHERE '$' || ? = KEY_CD",
       {"Admn"}, {{"ADMN"}}},
      {"alias against an id", "SELECT USER_ID FROM T_USER WHERE MAIL = ?", {"CAROL@EXAMPLE.JP"},
       {{"carol"}}},
      {"order by", "SELECT USER_ID FROM T_USER ORDER BY USER_ID DESC", {},
       {{"carol"}, {"Bob"}, {"admin"}}},
      {"group by", "SELECT COUNT(*) FROM ACCESS_INFO WHERE ACC_SEC_CD = ? GROUP BY USER_ID "
       "ORDER BY COUNT(*)", {"ADMN"}, {{"1"}, {"3"}}},
      {"distinct", "SELECT COUNT(DISTINCT USER_ID) FROM ACCESS_INFO", {}, {{"2"}}},
      // Names and passwords are ordinary text: case counts there.
      {"text keeps case", "SELECT USER_ID FROM T_USER WHERE PASSWORD = ?", {"pw-admin"}, {}},
      {"text equal", "SELECT USER_ID FROM T_USER WHERE PASSWORD = ?", {"Pw-admin"}, {{"admin"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rows(conn, c.sql, c.params), c.expected) << c.what << ": " << c.sql;
  }

  // A key that differs only in case is the same key.
  odbc::Error e;
  // The table holds admin, so the primary key itself must ignore case, not only the comparisons in
  // queries.
  EXPECT_FALSE(conn.Execute("INSERT INTO T_USER (USER_ID) VALUES (?)", {"ADMIN"}, e));
  EXPECT_FALSE(conn.Execute("INSERT INTO T_SECTION (SEC_CD) VALUES (?)", {"admn"}, e));
}

// Runs every test above once for each database kind that BothDatabases supplies; GetParam tells a
// test which one it is on.
INSTANTIATE_TEST_SUITE_P(Db, SchemaTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
