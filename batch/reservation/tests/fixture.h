// A family folder with its configuration, the test database and an SMTP server, for the tests
// that run the reservation and presence programs as real processes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/framework/testing/harness.h"
#include "platform/text/text.h"
#include "tests/support/testdb.h"

namespace rsvtest {

class FamilyTest : public testsupport::DbTest {
 protected:
  // Call from SetUp after DbTest::SetUp: the family's folder, the common keys (SMTP server
  // included) in keys_, nothing written yet.
  void StartFamily(const std::string& family) {
    conn_ = db_.Connect();
    fam_ = std::make_unique<battest::BatchFamily>(family, db_);
    ASSERT_TRUE(smtp_.Start());
    keys_ = fam_->CommonKeys(smtp_.address());
  }

  std::vector<std::string> Messages(const std::string& code, const std::string& ymd) {
    return fam_->Messages(ymd, code);
  }
  std::string FlagText() { return fam_->FlagText(); }
  // Runs a program at a fixed time; every run must end with exit status 0.
  void Run(const std::string& program, const std::string& at) {
    auto r = fam_->Run(program, at);
    EXPECT_EQ(r.exitCode, 0) << program << ": " << r.output;
  }

  // Run for a run that must end with the given exit status (1: the run failed).
  void RunExpecting(int exitCode, const std::string& program, const std::string& at) {
    auto r = fam_->Run(program, at);
    EXPECT_EQ(r.exitCode, exitCode) << program << ": " << r.output;
  }

  // Makes the database refuse `event` ("INSERT", "UPDATE", "DELETE") on table for the rows
  // where `when` holds (a condition on NEW or OLD, written in upper case).
  void RefuseRows(const std::string& name, const std::string& event, const std::string& table,
                  const std::string& when) {
    if (db_.kind == testsupport::DbKind::SQLite) {
      testsupport::Exec(conn_, "CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table +
                                   " WHEN " + when + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
      return;
    }
    const std::string lower = text::ToLowerAscii(when);
    testsupport::Exec(conn_, "CREATE FUNCTION " + name +
                                 "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " + lower +
                                 " THEN RAISE EXCEPTION 'refused'; END IF; "
                                 "RETURN COALESCE(NEW, OLD); END $$");
    testsupport::Exec(conn_, "CREATE TRIGGER " + name + " BEFORE " + event + " ON " +
                                 text::ToLowerAscii(table) + " FOR EACH ROW EXECUTE FUNCTION " +
                                 name + "()");
  }

  odbc::Connection conn_;
  std::unique_ptr<battest::BatchFamily> fam_;
  battest::SmtpServer smtp_;
  battest::KeyTable keys_;
};

}  // namespace rsvtest
