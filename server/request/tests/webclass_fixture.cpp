#include "server/request/tests/webclass_fixture.h"

#include <filesystem>
#include <fstream>

namespace orgtest {

void WebClassTest::SetUp() {
  testsupport::DbTest::SetUp();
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
