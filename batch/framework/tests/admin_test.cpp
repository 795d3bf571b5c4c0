// The administrators' recipient list on SQLite and PostgreSQL.
#include <gmock/gmock.h>

#include "batch/framework/tests/fixture.h"

namespace battest {
namespace {

using namespace bat;

// Rows are seeded through conn_, a connection of the test's own; the framework under test opens
// its separate one in Connect, so a case seeds first and connects after.
class AdminListTest : public DbFrameworkTest {
 protected:
  void SetUp() override {
    DbFrameworkTest::SetUp();
    if (HasFatalFailure()) return;
    conn_ = db_.Connect();
  }
  void Connect(const KeyTable& keys) {
    ASSERT_EQ(Configure(keys), 0);
    ASSERT_EQ(Bat_funConnect(), 0);
  }
  std::vector<LogLine> Log() const { return ReadLogFile(path("fw_20261214.log")); }
  odbc::Connection conn_;
};

TEST_P(AdminListTest, MembersValidTodayInUserIdOrder) {
  // Inserted ahead of adm1, so the expected order can come only from sorting by user id.
  AddAdmin(conn_, "adm2", "20200101", "99999999");
  // Valid for the run date alone: both ends of the period count, while "gone" ended a day before
  // and "later" starts a day after.
  AddAdmin(conn_, "adm1", "20261214", "20261214");
  AddAdmin(conn_, "gone", "20200101", "20261213");
  AddAdmin(conn_, "later", "20261215", "99999999");
  // Valid by date but in section S001, so only the section keeps this user out.
  testsupport::Exec(conn_,
                    "INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, ST_YMD, ED_YMD) VALUES ('S001', 'plain', '20200101', '99999999')");
  Connect(Keys());
  ASSERT_EQ(Bat_funGetAdminAddress(), 0);
  EXPECT_EQ(gstrMailTo, "bcc\tadm1@example.jp\tadm2@example.jp");
  EXPECT_TRUE(Log().empty());
}

TEST_P(AdminListTest, EmptyDomainGivesBareUserIds) {
  AddAdmin(conn_, "adm1", "20200101", "99999999");
  AddAdmin(conn_, "adm2", "20200101", "99999999");
  Connect(Keys());
  // A configured value is never empty; a blank domain is the settings' own edge.
  gSettings.domainName = "  ";
  ASSERT_EQ(Bat_funGetAdminAddress(), 0);
  EXPECT_EQ(gstrMailTo, "bcc\tadm1\tadm2");
}

TEST_P(AdminListTest, UnsafeAndBlankIdsAreLeftOut) {
  AddAdmin(conn_, " ", "20200101", "99999999");
  AddAdmin(conn_, "evil\r\nRCPT TO:<x@y>", "20200101", "99999999");
  AddAdmin(conn_, "ok", "20200101", "99999999");
  Connect(Keys());
  ASSERT_EQ(Bat_funGetAdminAddress(), 0);
  EXPECT_EQ(gstrMailTo, "bcc\tok@example.jp");
  auto lines = Log();
  // One line for two dropped ids: the blank one is skipped without a log entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, "9");
  // CR and LF each become a space, which keeps the entry on one log line.
  EXPECT_THAT(lines[0].message, ::testing::HasSubstr("evil  RCPT TO"));
}

TEST_P(AdminListTest, NoAdministratorOrNoTable) {
  AddAdmin(conn_, "gone", "20200101", "20261213");
  Connect(Keys());
  // The query succeeds here but finds no valid row; after the DROP it fails. Both give -1, and
  // only the logged message tells them apart.
  EXPECT_EQ(Bat_funGetAdminAddress(), -1);
  testsupport::Exec(conn_, "DROP TABLE T_SECMEMBER");
  EXPECT_EQ(Bat_funGetAdminAddress(), -1);
  auto lines = Log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "送信先のアドレスを取得できません。");
  // The query's own error text is not logged.
  EXPECT_EQ(lines[1].message, "ＤＢからデータの取得に失敗しました。");
}

INSTANTIATE_TEST_SUITE_P(Db, AdminListTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
}  // namespace battest
