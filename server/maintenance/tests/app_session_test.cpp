// What a change request leaves behind beside its reply, in the process on a real database: the
// section hierarchy held by the Application and the values of the caller's session.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/pageengine/pageengine.h"
#include "server/maintenance/shiftsrv_host.h"
#include "server/request/shiftsrv.h"
#include "server/request/tests/webclass_fixture.h"
#include "tests/support/httpkit.h"

namespace {

using orgshift::SHIFTSRV;
using testsupport::Exec;

constexpr const char* kHierarchy = "App_A_strSec_hierarchical";

class AppSessionTest : public orgtest::WebClassTest {
 protected:
  orgtest::QueryParams Settings() const override {
    orgtest::QueryParams ini = WebClassTest::Settings();
    ini.emplace_back("ML_FOLDER", root_.path() + "/mail");
    ini.emplace_back("ML_ISLOCAL", "True");
    return ini;
  }
  void SetUp() override {
    WebClassTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    std::filesystem::create_directories(root_.path() + "/mail/users");
    orgshift::RegisterMaintenanceMembers(members_);
    options_.members = &members_;

    orgtest::InsertAdmin(conn_, "adm", "adminpw");
    orgtest::InsertUser(conn_, {"u1", "U", "U", "pw", "u1@example.jp", "", ""});
    orgtest::InsertSection(conn_, {"0001", "A", "9999", "001", "0001", "", "3"});
    orgtest::InsertSection(conn_, {"0002", "B", "0001", "001", "0001/0002", "", "3"});
    orgtest::InsertSection(conn_, {"0003", "C", "0001", "002", "0001/0003", "", "3"});
    orgtest::InsertSection(conn_, {"0004", "D", "9999", "002", "0004", "", "3"});
    session_ = sessions_.Create();
    orgtest::SignIn(conn_, sessions_, session_, "adm");
    // As orgshift_s runs the requests: their database sessions stay open between them.
    odbc::KeepConnections(pageengine::EngineConfig().threads);
  }
  void TearDown() override { odbc::KeepConnections(0); }

  // Runs one request through the dispatcher in the administrator's session; returns the reply.
  std::string Run(const orgtest::QueryParams& params) {
    pageengine::PageContext ctx;
    ctx.request = pageengine::RequestObject("GET", orgshift::kShiftSrvPagePath,
                                            orgtest::BuildQuery(params), {}, "");
    ctx.server = pageengine::ServerObject(root_.path(), "asp/orgshift/Server");
    ctx.session = pageengine::SessionObject(&sessions_, session_);
    ctx.application = &app_;
    SHIFTSRV web(ctx, options_);
    web.WebClass_Start();
    return ctx.response.Buffer();
  }

  // The hierarchy as the Application holds it; a marker table stands for "not rebuilt".
  pageengine::Table2D Held() {
    pageengine::Table2D t;
    app_.GetTable(kHierarchy, t);
    return t;
  }
  pageengine::Table2D Fresh() {
    pageengine::Table2D t;
    std::string err;
    EXPECT_EQ(orgshift::BuildSecHierarchical(db_.dsn, db_.user, db_.password, t, err), 0) << err;
    return t;
  }
  std::string SessionValue(const char* name) {
    std::string v = "<absent>";
    sessions_.Get(session_, name, v);
    return v;
  }

  orgshift::MemberTable members_;
  std::string session_;
};

const pageengine::Table2D kStale = {{"stale"}};

// Committed live section changes store the hierarchy of the live table again; the same changes
// on the staging copy leave it alone; a hierarchy that cannot be built is reported after the
// change is stored, and the old one stays.
TEST_P(AppSessionTest, SectionChangesRebuildTheHeldHierarchyOnlyWhenLive) {
  struct Case {
    const char* what;
    orgtest::QueryParams params;
  };
  const Case cases[] = {
      {"add", {{"ReqNo", "201"}, {"Group_cd", "0001"}, {"Group_nm", "N"}, {"Disp_NM", ""},
               {"M_LIST", ""}, {"BUSHO_CD", ""}}},
      {"rename", {{"ReqNo", "202"}, {"Group_cd", "0002"}, {"Group_nm", "B2"}, {"Disp_NM", ""},
                  {"M_LIST", ""}, {"BUSHO_CD", ""}}},
      {"order", {{"ReqNo", "210"}, {"Group_cd1", "0002"}, {"Group_cd2", "0003"},
                 {"Group_cd3", "0001"}}},
      {"move", {{"ReqNo", "212"}, {"Group_cd1", "0003"}, {"Group_cd2", "0004"}}},
      {"delete", {{"ReqNo", "203"}, {"Group_cd", "0002"}}},
  };
  for (const char* t : {"T_USER", "T_SECTION", "T_SECMEMBER", "MENU_USER"}) {
    Exec(conn_, std::string("INSERT INTO ") + t + "_WORK SELECT * FROM " + t);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto staging = c.params;
    staging.emplace_back("DBFlg", "1");
    app_.Set(kHierarchy, kStale);
    const pageengine::Table2D before = Fresh();
    ASSERT_EQ(Run(staging), "OK");
    EXPECT_EQ(Held(), kStale);
    EXPECT_EQ(Fresh(), before);  // the live table is untouched

    auto live = c.params;
    live.emplace_back("DBFlg", "0");
    ASSERT_EQ(Run(live), "OK");
    const pageengine::Table2D after = Fresh();
    EXPECT_NE(after, before);
    EXPECT_EQ(Held(), after);
  }

  // The builder reads a column the order change does not touch.
  app_.Set(kHierarchy, kStale);
  Exec(conn_, "ALTER TABLE T_SECTION RENAME COLUMN DSP_NM TO DSP_NM_GONE");
  const std::string reply = Run({{"ReqNo", "210"}, {"DBFlg", "0"}, {"Group_cd1", "0004"},
                                 {"Group_cd2", "0001"}, {"Group_cd3", "9999"}});
  EXPECT_EQ(reply.rfind("ERROR:SETAPPLICATIONVALUE", 0), 0u) << reply;
  EXPECT_EQ(reply.find("OK"), std::string::npos) << reply;
  EXPECT_EQ(Held(), kStale);
  const auto seq = testsupport::Rows(
      conn_, "SELECT SEC_CD FROM T_SECTION WHERE JOI_SEC = '9999' AND SEC_CD IN ('0001', '0004') "
             "ORDER BY SEC_SEQ");
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq[0][0], "0004");  // the change itself was stored
}

// After a stored user change the caller's own session follows it: the mail address is the new
// one, a new password empties the password values (the session never holds one), and deleting
// oneself ends the session. Changes of other users and failed changes leave it alone.
TEST_P(AppSessionTest, TheCallersSessionFollowsChangesOfItsOwnUser) {
  auto user = [](const char* req, const char* flg, const char* id, const char* pw,
                 const char* mail) {
    return orgtest::QueryParams{
        {"ReqNo", req},       {"DBFlg", flg},      {"User_cd", id},       {"User_KJ", "K"},
        {"User_KN", "K"},     {"User_PS", pw},     {"Mail_AD", mail},     {"Mail_FL", "0"},
        {"Ext_TEL", ""},      {"Post_NM", ""},     {"Disp_NM", ""},       {"Mail_UFL", "0"},
        {"Mail_NM", ""},      {"OldMail_UFL", "0"}, {"OldAlias", ""},     {"OldAlias_FL", "0"}};
  };
  Exec(conn_, "INSERT INTO T_USER_WORK SELECT * FROM T_USER WHERE USER_ID = 'u1'");
  struct Case {
    const char* what;
    orgtest::QueryParams params;
    const char* reply;
    const char* mail;  // PUB_MAIL afterwards
    const char* pw;    // PUB_USR_PW and PUB_MAIL_USR_PW afterwards
  } cases[] = {
      {"own change keeping the password", user("205", "0", "adm", "********", "a1@example.jp"),
       "OK", "a1@example.jp", "old-pw"},
      {"own change with a new password", user("205", "0", "adm", "newpw", "a2@example.jp"), "OK",
       "a2@example.jp", ""},
      {"another user's change", user("205", "0", "u1", "newpw", "x@example.jp"), "OK",
       "old@example.jp", "old-pw"},
      {"another user's staging deletion", user("206", "1", "u1", "", ""), "OK", "old@example.jp",
       "old-pw"},
      {"a failed add of oneself", user("204", "0", "adm", "pw", "b@example.jp"), nullptr,
       "old@example.jp", "old-pw"},
      {"own staging add", user("204", "1", "adm", "pw2", "s@example.jp"), "OK", "s@example.jp",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sessions_.Set(session_, "PUB_MAIL", "old@example.jp");
    sessions_.Set(session_, "PUB_USR_PW", "old-pw");
    sessions_.Set(session_, "PUB_MAIL_USR_PW", "old-pw");
    const std::string reply = Run(c.params);
    if (c.reply) {
      EXPECT_EQ(reply, c.reply);
    } else {
      EXPECT_NE(reply, "OK");
    }
    EXPECT_EQ(SessionValue("PUB_MAIL"), c.mail);
    EXPECT_EQ(SessionValue("PUB_USR_PW"), c.pw);
    EXPECT_EQ(SessionValue("PUB_MAIL_USR_PW"), c.pw);
    EXPECT_EQ(SessionValue("PUB_USR_ID"), "adm");
  }
  // Deleting oneself ends one's own session (another administrator stays).
  orgtest::InsertAdmin(conn_, "adm2", "adminpw2");
  EXPECT_EQ(Run(user("206", "0", "adm", "", "")), "OK");
  EXPECT_EQ(SessionValue("PUB_USR_ID"), "<absent>");
}

INSTANTIATE_TEST_SUITE_P(Db, AppSessionTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

}  // namespace
