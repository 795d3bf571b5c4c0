// The fixture of the tests that run a batch family's programs as real processes: the family
// folder on a fresh test database (SQLite or PostgreSQL), an SMTP server, and the common keys
// (mail going to that server) in keys_, nothing written yet.
//
//   class QeltaTest : public battest::FamilyTest {
//    protected:
//     QeltaTest() : FamilyTest("qelta") {}
//     void SetUp() override {
//       FamilyTest::SetUp();
//       if (IsSkipped() || HasFatalFailure()) return;
//       battest::SetKey(keys_, "INPUT_FILE_PATH", fam_->dir());   // the family's own keys
//     }
//   };
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/framework/testing/harness.h"
#include "tests/support/testdb.h"

namespace battest {

class FamilyTest : public testsupport::DbTest {
 protected:
  explicit FamilyTest(std::string family) : family_(std::move(family)) {}
  void SetUp() override;

  // Runs a program at a fixed time with the configuration as written; the run must end with
  // exitCode (0 a run that succeeded, 1 one that failed; see the batch framework's statuses).
  void RunExpecting(int exitCode, const std::string& program, const std::string& at);
  void Run(const std::string& program, const std::string& at) { RunExpecting(0, program, at); }
  // Writes the configuration from keys_, then runs as RunExpecting does.
  void RunAtExpecting(int exitCode, const std::string& program, const std::string& at);
  void RunAt(const std::string& program, const std::string& at) {
    RunAtExpecting(0, program, at);
  }

  // The day's log lines as "program|code|message".
  std::vector<std::string> LogOf(const std::string& ymd);
  // "program:message" of the day's log lines with the code.
  std::vector<std::string> Messages(const std::string& code, const std::string& ymd) {
    return fam_->Messages(ymd, code);
  }
  // The flag file's first line, "" without one; as "program,date,status" or "(none)".
  std::string Flag() { return fam_->Flag() ? fam_->Flag()->raw : ""; }
  std::string FlagText() { return fam_->FlagText(); }

  // Makes the database refuse `event` ("INSERT", "UPDATE", "DELETE") on table for the rows
  // where `when` holds (a condition on NEW or OLD), until AllowRows with the same name.
  void RefuseRows(const std::string& name, const std::string& event, const std::string& table,
                  const std::string& when);
  void AllowRows(const std::string& name, const std::string& table);
  // Inserts into table of a row whose column holds "BAD" fail (on) or succeed again (off).
  void RefuseBadInserts(const std::string& table, const std::string& column, bool on);

  odbc::Connection conn_;
  std::unique_ptr<BatchFamily> fam_;
  SmtpServer smtp_;
  KeyTable keys_;

 private:
  std::string family_;
};

}  // namespace battest
