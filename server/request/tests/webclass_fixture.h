// The web class in this process on a fresh test database (SQLite and PostgreSQL): the settings
// file beside its page, the database login, and the Application and session stores that the
// instances of a test share.
#pragma once

#include <chrono>

#include "platform/odbc/odbc.h"
#include "platform/pageengine/pageengine.h"
#include "server/request/shiftsrv.h"
#include "tests/support/httpkit.h"
#include "tests/support/testdb.h"

namespace orgtest {

// Makes session `id` one that `user` logged in to, as the login does: the user's id and the
// stamp of the password the row holds now (none when there is no such row).
void SignIn(odbc::Connection& conn, pageengine::SessionStore& sessions, const std::string& id,
            const std::string& user);

class WebClassTest : public testsupport::DbTest {
 protected:
  // A subclass calls it first and returns when it has failed or skipped.
  void SetUp() override;
  // The lines of the settings file: DefaultSettings of the test database.
  virtual QueryParams Settings() const;

  odbc::Connection conn_;  // for the test's own rows
  testsupport::TempDir root_;  // the document root
  orgshift::ShiftSrvOptions options_;
  pageengine::ApplicationObject app_;
  pageengine::SessionStore sessions_{std::chrono::seconds(600)};
};

}  // namespace orgtest
