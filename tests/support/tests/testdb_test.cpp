/*
 * Checks the database helpers from the outside: that a database made for a test is gone once its
 * process ends, that two databases in one process stay apart, and that a fresh one is of the
 * requested kind. The cleanup check needs a process that really ends, so the test binary starts
 * itself again and the two runs talk through a small text file. The parameterized suites take
 * their database from the DbTest fixture as db_, one asking for it empty and the other with the
 * schema.
 */
#include "tests/support/testdb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/schema.h"
#include "db/tables.h"
#include "tests/support/process.h"

namespace {

using testsupport::DbKind;

// Run in a child process by ResourcesGoAtProcessEnd: makes one database of each kind and
// names them in the file given by ORGTEST_HELPER_OUT.
TEST(TestDbHelper, DISABLED_CreateAndExit) {
  const char* out = std::getenv("ORGTEST_HELPER_OUT");
  // Run by hand without the variable, the test stops here, before a null pointer could reach the
  // ofstream.
  ASSERT_NE(out, nullptr);
  testsupport::TestDb lite, pg;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::SQLite, lite, errText, false)) << errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::Postgres, pg, errText, false)) << errText;
  auto c = pg.Connect();
  testsupport::Exec(c, "CREATE TABLE t (id INTEGER)");
  // The unnamed stream closes at the end of this statement, so the names are on disk before the
  // child exits. The parent reads the three lines in this same order.
  std::ofstream(out) << pg.pgDatabase << "\n" << lite.sqlitePath << "\n" << lite.odbcSysIni << "\n";
}

TEST(TestDbSupport, ResourcesGoAtProcessEnd) {
  testsupport::TempDir dir;
  std::string outFile = dir.path() + "/names.txt";
  std::string output;
  // /proc/self/exe is this same test binary. The helper is disabled so that normal runs skip it,
  // hence the extra flag, and the filter keeps the child from running this test again.
  int status = testsupport::Run({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=TestDbHelper.DISABLED_CreateAndExit"},
                                "", {"ORGTEST_HELPER_OUT=" + outFile}, &output);
  ASSERT_EQ(status, 0) << output;
  std::ifstream in(outFile);
  std::string pgName, sqlitePath, folder;
  std::getline(in, pgName);
  std::getline(in, sqlitePath);
  std::getline(in, folder);
  // An empty name would match no row in pg_database, and the count of 0 below would then prove
  // nothing.
  ASSERT_FALSE(pgName.empty());
  EXPECT_FALSE(std::filesystem::exists(sqlitePath));
  EXPECT_FALSE(std::filesystem::exists(folder));

  testsupport::TestDb mine;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::Postgres, mine, errText, false)) << errText;
  auto c = mine.Connect();
  // pg_database lists the databases of the whole cluster, so a connection to one database can tell
  // that another is gone.
  auto rows = testsupport::Rows(c, "SELECT COUNT(*) FROM pg_database WHERE datname = ?", {pgName});
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST(TestDbSupport, EachDatabaseHasItsOwnDsnAndFiles) {
  testsupport::TestDb a, b;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::SQLite, a, errText, false)) << errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::SQLite, b, errText, false)) << errText;
  EXPECT_NE(a.dsn, b.dsn);
  EXPECT_NE(a.sqlitePath, b.sqlitePath);
  EXPECT_TRUE(a.user.empty());
  auto env = a.Environment();
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0], "ODBCSYSINI=" + a.odbcSysIni);
  EXPECT_EQ(env[1], "ODBCINI=" + a.odbcIni);
  EXPECT_TRUE(std::filesystem::exists(a.odbcSysIni + "/odbcinst.ini"));
  EXPECT_TRUE(std::filesystem::exists(a.odbcIni));
  // Checked after b was created: a second database must leave ODBCINI at the file that defines a's
  // DSN.
  EXPECT_STREQ(std::getenv("ODBCINI"), a.odbcIni.c_str());
  auto c = a.Connect();
  EXPECT_TRUE(c.IsOpen());
}

// A test written once runs on both databases.
class BothKinds : public testsupport::DbTest {
 protected:
  bool WithSchema() const override { return false; }
};

TEST_P(BothKinds, GivesAnEmptyDatabaseOfTheKind) {
  EXPECT_EQ(db_.kind, GetParam());
  auto c = db_.Connect();
  ASSERT_TRUE(c.IsOpen());
  EXPECT_EQ(c.IsPostgres(), GetParam() == DbKind::Postgres);
  if (GetParam() == DbKind::Postgres) {
    EXPECT_FALSE(db_.pgDatabase.empty());
    // Ids compare without regard to case through citext, present in every test database.
    testsupport::Exec(c, "CREATE TABLE t (id CITEXT)");
    testsupport::Exec(c, "INSERT INTO t (id) VALUES (?)", {"AdMn"});
    // "AdMn" was stored and "admn" is asked for: a case-sensitive column would count 0 here.
    EXPECT_EQ(testsupport::Rows(c, "SELECT COUNT(*) FROM t WHERE id = ?", {"admn"}),
              (std::vector<std::vector<std::string>>{{"1"}}));
  } else {
    EXPECT_TRUE(std::filesystem::exists(db_.sqlitePath));
  }
}

// TEST_P only declares the pattern; this line supplies the kinds to run it with and the names
// shown for them.
INSTANTIATE_TEST_SUITE_P(Db, BothKinds, testsupport::BothDatabases(), testsupport::DbParamName);

// Databases with the schema (on PostgreSQL copies of one template): every table of the system,
// and each database its own, so what one test writes no other test sees.
class WithSchema : public testsupport::DbTest {};

TEST_P(WithSchema, EveryTableInADatabaseOfItsOwn) {
  testsupport::TestDb other;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(GetParam(), other, errText)) << errText;
  auto mine = db_.Connect();
  auto theirs = other.Connect();
  for (auto* conn : {&mine, &theirs}) {
    long tables = 0;
    ASSERT_TRUE(orgdb::CountTables(*conn, tables, errText)) << errText;
    EXPECT_EQ(tables, static_cast<long>(orgdb::AllTables().size()));
  }
  // One row goes into mine alone, so the counts must be 1 and 0; equal counts would mean that both
  // connections reach the same data.
  testsupport::Exec(mine, "INSERT INTO T_PASSGEN (USER_ID) VALUES (?)", {"u1"});
  EXPECT_EQ(testsupport::Rows(mine, "SELECT COUNT(*) FROM T_PASSGEN"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(testsupport::Rows(theirs, "SELECT COUNT(*) FROM T_PASSGEN"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

INSTANTIATE_TEST_SUITE_P(Db, WithSchema, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
