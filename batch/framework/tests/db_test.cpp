// Database access of the framework on SQLite and PostgreSQL.
#include <cstdlib>
#include <functional>

#include <gmock/gmock.h>

#include "batch/framework/tests/fixture.h"

namespace battest {
namespace {

using namespace bat;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two sessions share one test database: the framework's global connection does the work under
// test, while observer_ sees just what that work has committed.
class DbAccessTest : public DbFrameworkTest {
 protected:
  void SetUp() override {
    DbFrameworkTest::SetUp();
    // An ASSERT that fails inside the base SetUp returns from that function only, so without this
    // check the setup would go on without a database or a working folder.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Configure(Keys()), 0);
    // Bat_funConnect returns a bare status and writes its reason to the daily log, so the log's
    // bytes serve as the failure text.
    ASSERT_EQ(Bat_funConnect(), 0) << ReadBytes(path("fw_20261214.log"));
    observer_ = db_.Connect();
  }
  Statement InsertPost(const std::string& code, const std::string& name = "n") {
    Statement s;
    Bat_funMakeInsertSql("T_POST_MST", {"POST_CD", "POST_NAME"}, {"C", "C"}, {code, name}, s);
    return s;
  }
  // Rows committed so far, as a second connection sees them.
  long Committed() {
    return std::stol(testsupport::Rows(observer_, "SELECT COUNT(*) FROM T_POST_MST")[0][0]);
  }
  // The name joins the configured head "fw_" and the run date, which the fixture's clock fixes at
  // 2026-12-14.
  std::vector<LogLine> Log() const { return ReadLogFile(path("fw_20261214.log")); }

  odbc::Connection observer_;
};

TEST_P(DbAccessTest, BatchesOfLimitPlusOneWithAFailureInTheMiddle) {
  // The counter is passed by reference and carries the batch's state from call to call. With limit
  // 2, P1 and P2 stay pending, and P3 arrives with the counter at the limit and commits all three.
  std::int16_t counter = 0;
  const std::int16_t limit = gSettings.commitLimit;  // 2: three statements per transaction
  ASSERT_EQ(limit, 2);
  std::vector<long> seen;
  for (int i = 1; i <= 5; ++i) {
    // P4 opens a second batch that would still be pending after P5. Passing the counter's own
    // value as the limit makes the two equal at once, so P5 commits both rows and the count goes
    // from 3 to 5.
    std::int16_t l = i == 5 ? counter : limit;  // the last statement closes the batch
    ASSERT_EQ(Bat_funExecCommit(InsertPost("P" + std::to_string(i)), gobjConnection, counter, l), 0)
        << ReadBytes(path("fw_20261214.log"));
    seen.push_back(Committed());
  }
  EXPECT_EQ(seen, (std::vector<long>{0, 0, 3, 3, 5}));
  EXPECT_EQ(counter, 0);

  // The next batch fails at its third statement: its first two go with it, earlier batches stay.
  ASSERT_EQ(Bat_funExecCommit(InsertPost("P6"), gobjConnection, counter, limit), 0);
  ASSERT_EQ(Bat_funExecCommit(InsertPost("P7"), gobjConnection, counter, limit), 0);
  // P1 was committed by the first batch, so inserting it again fails as a duplicate.
  EXPECT_EQ(Bat_funExecCommit(InsertPost("P1"), gobjConnection, counter, limit), -1);
  // A failure must reset the counter as a commit does, or the next batch would start part-way and
  // commit too early.
  EXPECT_EQ(counter, 0);
  EXPECT_FALSE(gobjConnection.InTransaction());
  EXPECT_EQ(Committed(), 5);
  auto lines = Log();
  ASSERT_EQ(lines.size(), 1u);  // the statement's error; the rollback worked, so no fatal line
  EXPECT_THAT(lines[0].message, StartsWith("エラー番号 "));
  EXPECT_THAT(lines[0].message, HasSubstr(" SQL:INSERT INTO "));
  EXPECT_EQ(lines[0].code, "9");
}

TEST_P(DbAccessTest, LimitZeroCommitsEveryStatementAlone) {
  std::int16_t counter = 0;
  ASSERT_EQ(Bat_funExecCommit(InsertPost("A"), gobjConnection, counter, 0), 0);
  EXPECT_EQ(Committed(), 1);
  ASSERT_EQ(Bat_funExecCommit(InsertPost("B"), gobjConnection, counter, 0), 0);
  // The duplicate fails in a transaction of its own, so A and B stay committed and the count
  // remains 2.
  EXPECT_EQ(Bat_funExecCommit(InsertPost("A"), gobjConnection, counter, 0), -1);
  EXPECT_EQ(Committed(), 2);
  // A limit the counter can never meet is refused before anything runs.
  EXPECT_EQ(Bat_funExecCommit(InsertPost("C"), gobjConnection, counter, -1), -1);
  EXPECT_EQ(Committed(), 2);
  EXPECT_FALSE(gobjConnection.InTransaction());
}

TEST_P(DbAccessTest, FetchReadsNullsAsEmptyAndEndsCleanly) {
  // Rows written through observer_ outside a transaction are committed at once, so the framework's
  // connection can read them.
  testsupport::Exec(observer_, "INSERT INTO T_POST_MST (POST_CD, POST_NAME) VALUES ('X1', NULL)");
  testsupport::Exec(observer_, "INSERT INTO T_POST_MST (POST_CD, POST_NAME) VALUES ('X2', 'two')");
  odbc::Recordset rs;
  std::string err;
  ASSERT_EQ(Bat_funRsOpen(Statement("SELECT POST_CD, POST_NAME FROM T_POST_MST ORDER BY POST_CD"),
                          gobjConnection, rs, err), 0) << err;
  std::vector<std::string> values;
  std::int16_t end = 0;
  // Field names match whatever their case: "post_cd" finds POST_CD. The values come back in the
  // order of the requested names.
  ASSERT_EQ(Bat_funRsFetch(rs, {"post_cd", "POST_NAME"}, values, end, err), 0) << err;
  EXPECT_EQ(end, 0);
  EXPECT_EQ(values, (std::vector<std::string>{"X1", ""}));
  // An unknown field fails the fetch but the row is still consumed.
  EXPECT_EQ(Bat_funRsFetch(rs, {"NO_SUCH"}, values, end, err), -1);
  EXPECT_THAT(err, StartsWith("エラー番号 "));
  // The table has two rows: X1 was read and X2 was used up by the failed fetch, so this call meets
  // the end. It still returns 0, because the end is reported through the flag and not as an error.
  ASSERT_EQ(Bat_funRsFetch(rs, {"POST_CD"}, values, end, err), 0);
  EXPECT_EQ(end, 1);
  EXPECT_EQ(Bat_funRsClose(rs, err), 0);

  ASSERT_EQ(Bat_funRsOpen(Statement("SELECT POST_CD FROM T_POST_MST WHERE POST_CD = ?", {"none"}),
                          gobjConnection, rs, err), 0);
  // The marker shows that a fetch at the end leaves the caller's values alone, so callers must
  // test the end flag before using them.
  values = {"untouched"};
  ASSERT_EQ(Bat_funRsFetch(rs, {"POST_CD"}, values, end, err), 0);
  EXPECT_EQ(end, 1);
  EXPECT_EQ(values[0], "untouched");
}

TEST_P(DbAccessTest, ErrorTextsNameTheSourceAndTheStatementButNoPassword) {
  odbc::Connection other;
  std::string err;
  EXPECT_EQ(Bat_funDbOpen("no_such_dsn", "user", "secretpw", other, err), -1);
  EXPECT_THAT(err, StartsWith("エラー番号 "));
  EXPECT_THAT(err, EndsWith(" DataBaseName:[no_such_dsn]"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("secretpw")));

  EXPECT_EQ(Bat_funExecSql(Statement("UPDATE NO_SUCH_TABLE SET A = 1"), gobjConnection, err), -1);
  EXPECT_THAT(err, EndsWith(" SQL:UPDATE NO_SUCH_TABLE SET A = 1"));
  odbc::Recordset rs;
  EXPECT_EQ(Bat_funRsOpen(Statement("SELECT X FROM NO_SUCH_TABLE"), gobjConnection, rs, err), -1);
  EXPECT_THAT(err, EndsWith(" SQL:SELECT X FROM NO_SUCH_TABLE"));
}

TEST_P(DbAccessTest, LoggedConnectFailureAndDisconnectRollsBack) {
  std::string err;
  ASSERT_EQ(Bat_funBeginTrans(gobjConnection, err), 0) << err;
  // The insert succeeds inside an open transaction, so the zero count after the disconnect can
  // only come from a rollback.
  ASSERT_EQ(Bat_funExecSql(InsertPost("OPEN"), gobjConnection, err), 0) << err;
  EXPECT_EQ(Bat_funDisconnect(), 0);
  EXPECT_FALSE(gobjConnection.IsOpen());
  EXPECT_EQ(Committed(), 0);

  // The setting is changed in memory after the configuration was read; the next connect picks it
  // up from there.
  gSettings.localDbDsn = "no_such_dsn";
  EXPECT_EQ(Bat_funConnect(), -1);
  auto lines = Log();
  // The first line gives the cause with the data source, the second the general message. The
  // disconnect with an open transaction added no line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0].message, EndsWith("DataBaseName:[no_such_dsn]"));
  EXPECT_EQ(lines[1].message, "ＤＢ接続に失敗しました。");
}

TEST_P(DbAccessTest, BuiltStatementsRunAndBindTheirValues) {
  std::string err;
  std::int16_t counter = 0;
  // If this value were pasted into the SQL text, its quote would end the literal early. Bound as a
  // parameter, it comes back unchanged below.
  ASSERT_EQ(Bat_funExecCommit(InsertPost("Q1", "O'Reilly; DROP TABLE T_POST_MST"), gobjConnection,
                              counter, 0), 0);
  ASSERT_EQ(Bat_funExecCommit(InsertPost("Q2", "two"), gobjConnection, counter, 0), 0);
  Condition cond;
  Bat_funMakeCondition("POST_CD", "C", "Q1", cond);
  Statement select;
  Bat_funMakeSelectSql("T_POST_MST", {"POST_NAME"}, {cond}, select);
  odbc::Recordset rs;
  ASSERT_EQ(Bat_funRsOpen(select, gobjConnection, rs, err), 0) << err;
  std::vector<std::string> values;
  std::int16_t end = 0;
  ASSERT_EQ(Bat_funRsFetch(rs, {"POST_NAME"}, values, end, err), 0);
  EXPECT_EQ(values[0], "O'Reilly; DROP TABLE T_POST_MST");
  // One row was fetched and the end was not reached, so the cursor is closed before the same
  // connection deletes from the table.
  rs.Close();

  Statement del;
  ASSERT_EQ(Bat_funMakeDeleteSql("T_POST_MST", {cond}, del), 0);
  ASSERT_EQ(Bat_funExecSql(del, gobjConnection, err), 0) << err;
  // Bat_funExecSql outside a transaction takes effect at once: Q1 is gone for the observer and Q2
  // remains.
  EXPECT_EQ(Committed(), 1);

  // SQLite accepts square brackets around identifiers and PostgreSQL does not, so this part runs
  // on SQLite alone.
  if (GetParam() == testsupport::DbKind::SQLite) {
    // Brackets (DB_TYPE other than 0) on the database that reads them.
    gSettings.dbType = 1;
    ASSERT_EQ(Bat_funExecSql(InsertPost("Q3"), gobjConnection, err), 0) << err;
    EXPECT_EQ(Committed(), 2);
  }
}

// On PostgreSQL every statement of a batch session waits for a lock up to a limit, not only
// those of a held transaction: a plain read behind a session that keeps the table locked, or a
// delete behind one that keeps the row locked, waited for ever. A statement that gives up says
// so in words before the server's text. A limit the session was given already stands.
TEST_P(DbAccessTest, EveryStatementWaitsForALockUpToALimit) {
  if (GetParam() != testsupport::DbKind::Postgres) GTEST_SKIP() << "lock waits of PostgreSQL";
  auto setting = [](odbc::Connection& conn) {
    return testsupport::Rows(conn, "SELECT current_setting('lock_timeout')")[0][0];
  };
  // PostgreSQL shows a time setting in the largest unit that fits it evenly, so 60000 ms reads as
  // "1min".
  EXPECT_EQ(setting(gobjConnection), "1min");
  {
    const char* old = std::getenv("PGOPTIONS");
    // The text is copied because setenv may invalidate the pointer from getenv. Afterwards old
    // only tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("PGOPTIONS", "-c lock_timeout=250ms", 1);
    odbc::Connection own;
    std::string err;
    const std::int16_t rc =
        Bat_funDbOpen(gSettings.localDbDsn, gSettings.localDbUser, gSettings.localDbPassword, own, err);
    // The environment is restored before the assertion, since a failing ASSERT leaves the test and
    // would pass the short limit on to later connections in this process.
    if (old) ::setenv("PGOPTIONS", saved.c_str(), 1); else ::unsetenv("PGOPTIONS");
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(setting(own), "250ms");
  }
  // The test's own short limit keeps the waits below short.
  testsupport::Exec(gobjConnection, "SET lock_timeout = '250ms'");
  std::string err;
  std::int16_t counter = 0;
  // The committed row L1 is what the row-lock cases lock and try to delete.
  ASSERT_EQ(Bat_funExecCommit(InsertPost("L1"), gobjConnection, counter, 0), 0);
  const std::string words =
      "表のロックが待ち時間の上限までに取れませんでした。他の接続がこの表への書き込みを終えていません。";
  odbc::Error oerr;
  struct Case {
    const char* name;
    const char* lock;  // what the other session holds
    std::function<std::int16_t()> statement;
  };
  const Case cases[] = {
      {"read behind a table lock", "LOCK TABLE T_POST_MST IN ACCESS EXCLUSIVE MODE",
       [&] {
         odbc::Recordset rs;
         return Bat_funRsOpen(Statement("SELECT POST_CD FROM T_POST_MST"), gobjConnection, rs, err);
       }},
      {"delete behind a row lock", "SELECT POST_CD FROM T_POST_MST WHERE POST_CD = 'L1' FOR UPDATE",
       [&] {
         return Bat_funExecSql(Statement("DELETE FROM T_POST_MST WHERE POST_CD = 'L1'"),
                               gobjConnection, err);
       }},
      {"held transaction's delete behind a row lock",
       "SELECT POST_CD FROM T_POST_MST WHERE POST_CD = 'L1' FOR UPDATE",
       [&] {
         return Bat_funBeginHeldTrans(
             "T_POST_MST", Statement("DELETE FROM T_POST_MST WHERE POST_CD = 'L1'"), err);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PostgreSQL keeps these locks until the transaction ends. Without an open one, the lock would
    // be gone before the tested statement ran.
    ASSERT_TRUE(observer_.BeginTrans(oerr)) << oerr.message;
    testsupport::Exec(observer_, c.lock);
    err.clear();
    EXPECT_EQ(c.statement(), -1);
    EXPECT_THAT(err, StartsWith(words + "エラー番号 "));
    // 55P03 is PostgreSQL's lock_not_available state, which tells a lock timeout from other
    // failures.
    EXPECT_THAT(err, HasSubstr("55P03"));
    // The held-transaction case is asked to begin a transaction, so its failure must also end it.
    EXPECT_FALSE(gobjConnection.InTransaction());
    // Ending the transaction releases the lock, so the next case starts with the table free.
    ASSERT_TRUE(observer_.RollbackTrans(oerr)) << oerr.message;
  }
  // Both deletes gave up, so L1 is still there.
  EXPECT_EQ(Committed(), 1);
}

INSTANTIATE_TEST_SUITE_P(Db, DbAccessTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
}  // namespace battest
