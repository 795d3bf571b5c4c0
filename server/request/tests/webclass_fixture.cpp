/*
 * Prepares a web class test: SetUp connects to the fresh database and writes the settings file
 * beside the page, and SignIn fills a session from the user's login row.
 */
#include "server/request/tests/webclass_fixture.h"

#include <filesystem>
#include <fstream>

#include "db/access.h"

namespace orgtest {

void SignIn(odbc::Connection& conn, pageengine::SessionStore& sessions, const std::string& id,
            const std::string& user) {
  sessions.Set(id, "PUB_USR_ID", user);
  orgdb::LoginRow row;
  bool found = false;
  std::string err;
  if (orgdb::FindLoginRow(conn, user, row, found, err) && found) {
    sessions.Set(id, pageengine::kSessionStampName, orgdb::PasswordStamp(row.passwordHash));
  }
}

void WebClassTest::SetUp() {
  testsupport::DbTest::SetUp();
  // A fatal failure in the base SetUp only returns from that function, so without this check the
  // code below would run without a database.
  if (HasFatalFailure() || IsSkipped()) return;
  conn_ = db_.Connect();
  const std::string page = root_.path() + "/asp/orgshift/Server";
  std::filesystem::create_directories(page);
  std::ofstream(page + "/SHIFTSRV.ini", std::ios::binary) << SettingsText(Settings());
  options_.dbUser = db_.user;
  options_.dbPassword = db_.password;
}

QueryParams WebClassTest::Settings() const { return DefaultSettings(db_.dsn); }

}  // namespace orgtest
