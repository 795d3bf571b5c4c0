// Request 107 over HTTP through the real host program, on both routes and both databases.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/mailadmin/tests/routecases.h"
#include "tests/support/httpkit.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"

namespace fs = std::filesystem;

namespace {

using mailtest::Route;
using mailtest::RouteAndDb;
using mailtest::RouteAndDbName;
using mailtest::RoutesAndDbs;

class Request107Test : public ::testing::TestWithParam<RouteAndDb> {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(testsupport::CreateTestDb(std::get<1>(GetParam()), db, err)) << err;
    mail = tmp.path() + "/mail";
    for (const char* name : {"A", "#hidden", "B more", "営業", "Sales"}) fs::create_directories(mail + "/Lists/" + name);
    const bool local = std::get<0>(GetParam()) == Route::Local;
    std::string port = "1";
    if (!local) {
      const int p = testsupport::StartMailProxy(proxy, mail);
      ASSERT_GT(p, 0);
      port = std::to_string(p);
    }
    orgtest::ServerSetup setup;
    setup.settings = {{"ML_FOLDER", mail},       {"ML_MODE", "2"},
                      {"ML_ISLOCAL", local ? "true" : "false"},
                      {"ML_SERVERIP", "127.0.0.1"}, {"ML_EXEPROXY_PORT", port},
                      {"ML_SERVER", "example.jp"}};
    ASSERT_TRUE(server.Start(db, err, setup)) << err;
    conn = db.Connect();
    orgtest::InsertAdmin(conn, "admin", "pw");
  }

  void SectionWithList(const std::string& code, const std::string& list, const std::string& table = "T_SECTION") {
    orgtest::SectionRow row;
    row.cd = code;
    row.nm = "課" + code;
    orgtest::InsertSection(conn, row, table);
    testsupport::Exec(conn, "UPDATE " + table + " SET IMAIL_LIST = ? WHERE SEC_CD = ?", {list, code});
  }

  std::string Ask(const std::string& mList, const std::string& dbFlg = "0") {
    auto http = server.Client();
    EXPECT_TRUE(http.Login("admin", "pw"));
    return http.Ask("107", {{"M_List", mList}}, dbFlg);
  }

  testsupport::TempDir tmp;
  testsupport::TestDb db;
  testsupport::Process proxy;
  orgtest::OrgServer server;
  odbc::Connection conn;
  std::string mail;
};

TEST_P(Request107Test, FreeListsForASection) {
  // Sorted names: "#hidden" (offered as an empty name), "A", "B more" (cut at the blank),
  // "Sales", "営業".
  EXPECT_EQ(Ask(""), ",A,B,Sales,営業");
  SectionWithList("0001", "A");
  SectionWithList("0002", "営業");
  // Taken by other sections: gone; the asking section's own list stays (any letter case).
  EXPECT_EQ(Ask(""), ",B,Sales");
  EXPECT_EQ(Ask("営業"), "B,Sales,営業");
  EXPECT_EQ(Ask("a"), "A,B,Sales");
  // The staging tables have their own sections.
  SectionWithList("0003", "SALES", "T_SECTION_WORK");
  EXPECT_EQ(Ask("", "1"), ",A,B,営業");
}

TEST_P(Request107Test, NamesThatCannotBeRead) {
  fs::remove_all(mail + "/Lists");
  EXPECT_EQ(Ask(""), "ERROR:GETMAILINGLIST");
  if (std::get<0>(GetParam()) == Route::Proxy) {
    fs::create_directories(mail + "/Lists/A");
    EXPECT_EQ(Ask(""), "A");  // no empty last candidate on this route
    proxy.Stop();
    EXPECT_EQ(Ask(""), "ERROR:GETMAILINGLIST");
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, Request107Test,
                         RoutesAndDbs(), RouteAndDbName);

}  // namespace
