// Fixture of the log-maintenance families' tests: a family folder on a fresh test database
// (SQLite or PostgreSQL), an SMTP server, and the family's programs run at a fixed time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/framework/testing/harness.h"
#include "tests/support/testdb.h"

namespace logtest {

class LogFamilyTest : public testsupport::DbTest {
 protected:
  // Opens the database, makes the family folder and starts the SMTP server; keys_ holds the
  // common keys (mail on, to that server). Call from SetUp after DbTest::SetUp.
  void SetUpFamily(const std::string& family) {
    conn_ = db_.Connect();
    fam_ = std::make_unique<battest::BatchFamily>(family, db_);
    ASSERT_TRUE(smtp_.Start());
    keys_ = fam_->CommonKeys(smtp_.address());
  }

  // Writes the configuration from keys_ and runs program at the fake time; the program always
  // ends with exit status 0.
  void RunAt(const std::string& program, const std::string& at) {
    fam_->WriteConfig(keys_);
    auto r = fam_->Run(program, at);
    EXPECT_EQ(r.exitCode, 0) << program << ": " << r.output;
  }

  // RunAt for a run that must end with the given exit status (1: the run failed).
  void RunAtExpecting(int exitCode, const std::string& program, const std::string& at) {
    fam_->WriteConfig(keys_);
    auto r = fam_->Run(program, at);
    EXPECT_EQ(r.exitCode, exitCode) << program << ": " << r.output;
  }

  // The day's log lines as "program|code|message".
  std::vector<std::string> LogOf(const std::string& ymd) {
    std::vector<std::string> out;
    for (const auto& l : fam_->Log(ymd)) out.push_back(l.program + "|" + l.code + "|" + l.message);
    return out;
  }
  std::string Flag() { return fam_->Flag() ? fam_->Flag()->raw : ""; }

  // Makes every insert into table of a row whose column holds "BAD" fail (a trigger).
  void RefuseBadInserts(const std::string& table, const std::string& column, bool on) {
    if (GetParam() == testsupport::DbKind::SQLite) {
      testsupport::Exec(conn_, on ? "CREATE TRIGGER refuse_bad BEFORE INSERT ON " + table +
                                        " WHEN NEW." + column +
                                        " = 'BAD' BEGIN SELECT RAISE(ABORT, 'refused'); END"
                                  : "DROP TRIGGER refuse_bad");
      return;
    }
    if (!on) {
      testsupport::Exec(conn_, "DROP TRIGGER refuse_bad ON " + table);
      return;
    }
    testsupport::Exec(conn_, "CREATE OR REPLACE FUNCTION refuse_bad() RETURNS trigger AS $$ "
                             "BEGIN IF NEW." + column + " = 'BAD' THEN RAISE EXCEPTION "
                             "'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    testsupport::Exec(conn_, "CREATE TRIGGER refuse_bad BEFORE INSERT ON " + table +
                                 " FOR EACH ROW EXECUTE FUNCTION refuse_bad()");
  }

  odbc::Connection conn_;
  std::unique_ptr<battest::BatchFamily> fam_;
  battest::SmtpServer smtp_;
  battest::KeyTable keys_;
};

}  // namespace logtest
