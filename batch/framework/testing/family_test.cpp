/*
 * Prepares a mail server, a database and a family folder for each test, then runs the family's
 * programs and checks their exit codes. Log lines are flattened to text for comparing. Failing
 * statements are provoked inside the database by triggers, so the programs run unchanged.
 */
#include "batch/framework/testing/family_test.h"

namespace battest {

void FamilyTest::SetUp() {
  ASSERT_TRUE(smtp_.Launch());  // it starts while the database is made
  DbTest::SetUp();
  // The base class may skip or fail the test, and returning here ends only this function. A
  // derived SetUp has to make the same test before it uses fam_ or keys_.
  if (IsSkipped() || HasFatalFailure()) return;
  conn_ = db_.Connect();
  fam_ = std::make_unique<BatchFamily>(family_, db_);
  ASSERT_TRUE(smtp_.Ready());
  keys_ = fam_->CommonKeys(smtp_.address());
}

void FamilyTest::RunExpecting(int exitCode, const std::string& program, const std::string& at) {
  auto r = fam_->Run(program, at);
  EXPECT_EQ(r.exitCode, exitCode) << program << ": " << r.output;
}

void FamilyTest::RunAtExpecting(int exitCode, const std::string& program, const std::string& at) {
  fam_->WriteConfig(keys_);
  RunExpecting(exitCode, program, at);
}

std::vector<std::string> FamilyTest::LogOf(const std::string& ymd) {
  std::vector<std::string> out;
  for (const auto& l : fam_->Log(ymd)) out.push_back(l.program + "|" + l.code + "|" + l.message);
  return out;
}

// The condition is pasted into the trigger's SQL, so it must be valid on the database in use.
// SQLite takes it in the trigger itself; PostgreSQL needs a function of the same name. That
// function returns COALESCE(NEW, OLD) because NEW is null on DELETE, and a BEFORE trigger
// returning null would silently skip the row.
void FamilyTest::RefuseRows(const std::string& name, const std::string& event,
                            const std::string& table, const std::string& when) {
  if (db_.kind == testsupport::DbKind::SQLite) {
    testsupport::Exec(conn_, "CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table +
                                 " WHEN " + when + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    return;
  }
  // Unquoted names are folded to lower case by the server itself.
  testsupport::Exec(conn_, "CREATE OR REPLACE FUNCTION " + name +
                               "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " + when +
                               " THEN RAISE EXCEPTION 'refused'; END IF; "
                               "RETURN COALESCE(NEW, OLD); END $$");
  testsupport::Exec(conn_, "CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table +
                               " FOR EACH ROW EXECUTE FUNCTION " + name + "()");
}

// PostgreSQL names a trigger together with its table, SQLite by its name alone. The PostgreSQL
// function stays behind, and CREATE OR REPLACE lets the name be used again.
void FamilyTest::AllowRows(const std::string& name, const std::string& table) {
  testsupport::Exec(conn_, db_.kind == testsupport::DbKind::SQLite
                               ? "DROP TRIGGER " + name
                               : "DROP TRIGGER " + name + " ON " + table);
}

void FamilyTest::RefuseBadInserts(const std::string& table, const std::string& column, bool on) {
  if (on) {
    RefuseRows("refuse_bad", "INSERT", table, "NEW." + column + " = 'BAD'");
  } else {
    AllowRows("refuse_bad", table);
  }
}

}  // namespace battest
