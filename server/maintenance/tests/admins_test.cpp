// The organisation keeps an administrator who can log in, today and on every later day: every
// change that brings nearer the first day without one is refused in its own transaction, and the
// orgdb tool brings an administrator back.

#include <algorithm>
#include <thread>

#include "db/access.h"
#include "server/maintenance/tests/fixture.h"
#include "tests/support/process.h"

namespace mainttest {
namespace {

using orgtest::Today;

class AdminsTest : public OrgTest {
 protected:
  Rows Organisation() {
    Rows all;
    for (const char* t : {"T_USER", "T_SECTION", "T_SECMEMBER", "MENU_USER", "T_PASSGEN"}) {
      for (const std::string suffix : {"", "_WORK"}) {
        for (auto& r : Q(std::string("SELECT * FROM ") + t + suffix + " ORDER BY 1, 2")) {
          r.insert(r.begin(), t + suffix);
          all.push_back(std::move(r));
        }
      }
    }
    return all;
  }
  // 205 with a password ("" clears it, "********" keeps it).
  static std::string ChangeUser(const std::string& id, const std::string& password,
                                const std::string& flg = "0") {
    return Query({{"ReqNo", "205"}, {"DBFlg", flg}, {"User_cd", id}, {"User_KJ", "管理"},
                  {"User_KN", "カンリ"}, {"User_PS", password}, {"Mail_UFL", "0"},
                  {"OldMail_UFL", "0"}});
  }
  // 208 on a membership of "ADMN".
  static std::string ChangeAdmin(const std::string& id, const std::string& st,
                                 const std::string& ed, const std::string& flg = "0") {
    return Query({{"ReqNo", "208"}, {"DBFlg", flg}, {"Group_cd", "ADMN"}, {"User_cd", id},
                  {"Primary", "0"}, {"ST_Ymd", st}, {"ED_Ymd", ed}});
  }
  // The first day from today on without an administrator in the live tables.
  std::string FirstDayWithout() {
    std::string day, err;
    EXPECT_TRUE(orgdb::FirstDayWithoutAdministrator(conn_, "", Today(), day, err)) << err;
    return day;
  }
  // The changes that would each take the only administrator.
  std::vector<std::string> LastAdminChanges(const std::string& flg) {
    const std::string yesterday = orgtest::AddDays(Today(), -1);
    const std::string tomorrow = orgtest::AddDays(Today(), 1);
    return {
        ChangeUser("admin", "", flg),
        ChangeAdmin("admin", "20000101", Today(), flg),
        Query({{"ReqNo", "206"}, {"DBFlg", flg}, {"User_cd", "admin"}}),
        Query({{"ReqNo", "206"}, {"DBFlg", flg}, {"User_cd", "ADMIN"}}),
        Query({{"ReqNo", "209"}, {"DBFlg", flg}, {"Group_cd", "ADMN"}, {"User_cd", "admin"}}),
        Query({{"ReqNo", "209"}, {"DBFlg", flg}, {"Group_cd", "admn"}, {"User_cd", "Admin"}}),
        Query({{"ReqNo", "208"}, {"DBFlg", flg}, {"Group_cd", "ADMN"}, {"User_cd", "admin"},
               {"Primary", "1"}, {"ST_Ymd", "20000101"}, {"ED_Ymd", yesterday}}),
        Query({{"ReqNo", "208"}, {"DBFlg", flg}, {"Group_cd", "ADMN"}, {"User_cd", "admin"},
               {"Primary", "1"}, {"ST_Ymd", tomorrow}, {"ED_Ymd", "99999999"}}),
        Query({{"ReqNo", "203"}, {"DBFlg", flg}, {"Group_cd", "ADMN"}}),
    };
  }
  // Every one of those changes is refused and leaves the organisation as it was.
  void ExpectEveryLastAdminChangeRefused(const std::string& flg) {
    const Rows before = Organisation();
    for (const auto& q : LastAdminChanges(flg)) {
      SCOPED_TRACE(q);
      EXPECT_EQ(Get(q), "ERROR:LASTADMIN");
    }
    EXPECT_EQ(Organisation(), before);
  }
  int Orgdb(const std::vector<std::string>& args, const std::string& password,
            std::string& output) {
    std::vector<std::string> argv{testsupport::BinDir() + "/orgdb"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--dsn", db_.dsn});
    if (!db_.user.empty()) argv.insert(argv.end(), {"--user", db_.user});
    std::vector<std::string> env = db_.Environment();
    env.push_back("ORGDB_PASSWORD=" + db_.password);
    env.push_back("ORG_ADMIN_PASSWORD=" + password);
    return testsupport::Run(argv, "", env, &output);
  }
};

TEST_P(AdminsTest, NoChangeTakesTheLastAdministrator) {
  ExpectEveryLastAdminChangeRefused("0");

  // An administrator whose membership has ended, or one without a user row, is no other one.
  AddUser("old");
  AddMember("ADMN", "old", "002", "0", "20000101", "20010101");
  AddMember("ADMN", "ghost", "003");
  ExpectEveryLastAdminChangeRefused("0");

  // With a second administrator each of these changes may go; the section itself stays.
  AddUser("admin2", "pw2");
  AddMember("ADMN", "admin2", "004");
  Client other = LoggedIn("admin2", "pw2");
  EXPECT_EQ(GetAs(other, Query({{"ReqNo", "209"}, {"DBFlg", "0"}, {"Group_cd", "ADMN"},
                                {"User_cd", "admin"}})),
            "OK");
  EXPECT_EQ(GetAs(other, Query({{"ReqNo", "203"}, {"DBFlg", "0"}, {"Group_cd", "ADMN"}})),
            "ERROR:LASTADMIN");
  EXPECT_EQ(GetAs(other, Query({{"ReqNo", "206"}, {"DBFlg", "0"}, {"User_cd", "admin2"}})),
            "ERROR:LASTADMIN");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'admin2'"), "1");
}

TEST_P(AdminsTest, TheStagingCopyKeepsItsAdministratorToo) {
  for (const char* t : {"T_USER", "T_SECTION", "T_SECMEMBER", "MENU_USER", "T_PASSGEN"}) {
    X(std::string("INSERT INTO ") + t + "_WORK SELECT * FROM " + t);
  }
  ExpectEveryLastAdminChangeRefused("1");
  // A staging copy that holds no administrator (not filled yet) loses none.
  X("DELETE FROM T_SECMEMBER_WORK WHERE SEC_CD = 'ADMN'");
  EXPECT_EQ(Get(Query({{"ReqNo", "206"}, {"DBFlg", "1"}, {"User_cd", "admin"}})), "OK");
}

TEST_P(AdminsTest, AConcurrentRemovalIsSeenBeforeTheCheck) {
  // Another writer has removed the second administrator and not committed yet when the first
  // one leaves "ADMN". The removal must wait for it and then count without it; counting what
  // was committed when it began would leave nobody.
  AddUser("admin2", "pw2");
  AddMember("ADMN", "admin2", "002");
  std::string reply;
  ASSERT_NO_FATAL_FAILURE(RequestBehindUncommitted(
      "DELETE FROM T_SECMEMBER WHERE SEC_CD = 'ADMN' AND USER_ID = 'admin2'",
      [&] {
        return Get(Query({{"ReqNo", "209"}, {"DBFlg", "0"}, {"Group_cd", "ADMN"},
                          {"User_cd", "admin"}}));
      },
      reply));
  EXPECT_EQ(reply, "ERROR:LASTADMIN");
  EXPECT_EQ(V("SELECT USER_ID FROM T_SECMEMBER WHERE SEC_CD = 'ADMN'"), "admin");
}

TEST_P(AdminsTest, OrgdbMakesAnAdministratorAgain) {
  // The state the service no longer allows, made by SQL: the only administrator's membership
  // ended, and another user's password unknown.
  X("UPDATE T_SECMEMBER SET ED_YMD = '20010101' WHERE SEC_CD = 'ADMN'");
  std::string out;
  ASSERT_EQ(Orgdb({"make-admin", "--id", "U01"}, "Back1", out), 0) << out;
  EXPECT_EQ(out.find("Back1"), std::string::npos) << out;
  Client u01 = LoggedIn("u01", "Back1");
  EXPECT_EQ(GetAs(u01, Query({{"ReqNo", "207"}, {"DBFlg", "0"}, {"Group_cd", "0004"},
                              {"User_cd", "u02"}})),
            "OK");
  EXPECT_EQ(Q("SELECT ST_YMD, ED_YMD, SEC_KBN FROM T_SECMEMBER WHERE SEC_CD = 'ADMN' AND "
              "USER_ID = 'u01'"),
            (Rows{{Today(), "99999999", "0"}}));
  // Again, for the ended membership: it is opened, not doubled.
  ASSERT_EQ(Orgdb({"make-admin", "--id", "admin"}, "Back2", out), 0) << out;
  EXPECT_EQ(Q("SELECT USER_ID, ST_YMD, ED_YMD FROM T_SECMEMBER WHERE SEC_CD = 'ADMN' "
              "ORDER BY USER_ID"),
            (Rows{{"admin", "20000101", "99999999"}, {"u01", Today(), "99999999"}}));
  LoggedIn("admin", "Back2");

  // Nothing left at all: no administrator's user, no section. The user and section come back.
  X("DELETE FROM T_SECMEMBER WHERE SEC_CD = 'ADMN'");
  X("DELETE FROM T_SECTION WHERE SEC_CD = 'ADMN'");
  ASSERT_EQ(Orgdb({"make-admin", "--id", "boss"}, "Back3", out), 0) << out;
  Client boss = LoggedIn("boss", "Back3");
  EXPECT_EQ(GetAs(boss, Query({{"ReqNo", "201"}, {"DBFlg", "0"}, {"Group_cd", "0000"},
                               {"Group_nm", "N"}})),
            "OK");
  EXPECT_EQ(Q("SELECT JOI_SEC, SEC_SEQ, SEC_TREE FROM T_SECTION WHERE SEC_CD = 'ADMN'"),
            (Rows{{"9999", "002", "ADMN"}}));
  EXPECT_EQ(V("SELECT COUNT(*) FROM MENU_USER WHERE USER_ID = 'boss'"), "1");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_PASSGEN WHERE USER_ID = 'boss'"), "1");

  // Without a password, or for a new id the service would refuse, it changes nothing.
  const Rows before = Organisation();
  EXPECT_EQ(Orgdb({"make-admin", "--id", "u02"}, "", out), 1);
  EXPECT_NE(out.find("ORG_ADMIN_PASSWORD"), std::string::npos) << out;
  EXPECT_EQ(Orgdb({"make-admin", "--id", "../boss"}, "Back4", out), 1);
  EXPECT_NE(out.find("the service takes no such new user id"), std::string::npos) << out;
  EXPECT_EQ(Organisation(), before);
}

// make-admin stores only what the login can be given again, and says why in words; what it
// stores, the login (a CP932 client, as the groupware's) accepts, and the session lets change.
TEST_P(AdminsTest, OrgdbStoresOnlyWhatTheLoginTakes) {
  struct Refused {
    const char* what;
    std::string id;
    std::string password;
    const char* says;
  };
  const Refused refused[] = {
      {"a CR left from a file with CRLF lines", "admin", "Back1\r",
       "the password holds the control character U+000D (a CR"},
      {"a character without a CP932 form", "admin", "P\xC3\xA4ssw0rd",
       "the password holds U+00E4, which has no CP932 form"},
      {"an id a CP932 client sends as another character", "kanri\xE3\x80\x9C", "Back1",
       "holds \xE3\x80\x9C (U+301C), which a CP932 client sends as \xEF\xBD\x9E (U+FF5E)"},
      {"an id with a control character", "kan\tri", "Back1", "control character U+0009"},
      {"a password too short", "admin", "abc", "not 4 to 8 letters and digits"},
      {"a password too long", "admin", "abcdefghi", "not 4 to 8 letters and digits"},
      {"a password with a sign", "admin", "Back-1", "not 4 to 8 letters and digits"},
      {"a new id with a blank", "kan ri", "Back1", "holds a blank"},
      {"a new id with a full-width blank", "kan\xE3\x80\x80ri", "Back1", "holds a blank"},
      {"a new id too long", std::string(51, 'k'), "Back1", "longer than 50 characters"},
  };
  const Rows before = Organisation();
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    std::string out;
    EXPECT_EQ(Orgdb({"make-admin", "--id", r.id}, r.password, out), 1) << out;
    EXPECT_NE(out.find(r.says), std::string::npos) << out;
    EXPECT_EQ(out.find(r.password), std::string::npos) << out;
  }
  EXPECT_EQ(Organisation(), before);

  // A new id in Japanese with U+FF5E, the character CP932 sends: the login takes what was
  // stored, and the session may make changes.
  const std::string id = "\xE7\xAE\xA1\xE7\x90\x86\xEF\xBD\x9E";  // 管理～
  std::string out;
  ASSERT_EQ(Orgdb({"make-admin", "--id", id}, "Kanri1", out), 0) << out;
  EXPECT_NE(out.find("checked as the login checks: " + id + " logs in"), std::string::npos)
      << out;
  Client kanri = LoggedIn(id, "Kanri1");
  EXPECT_EQ(GetAs(kanri, Query({{"ReqNo", "207"}, {"DBFlg", "0"}, {"Group_cd", "0004"},
                                {"User_cd", "admin"}})),
            "OK");
}

TEST_P(AdminsTest, NoChangeBringsTheFirstDayWithoutAnAdministratorNearer) {
  const std::string today = Today();
  auto day = [&](int n) { return orgtest::AddDays(today, n); };
  const std::string adminHash = V("SELECT PASSWORD FROM T_USER WHERE USER_ID = 'admin'");
  // Each case starts from the organisation of the fixture: "admin" the only administrator,
  // from 2000 to the open end.
  auto reset = [&] {
    X("DELETE FROM T_SECMEMBER WHERE SEC_CD = 'ADMN'");
    AddMember("ADMN", "admin", "001", "1");
    for (const char* t : {"T_USER", "MENU_USER", "T_PASSGEN"}) {
      X(std::string("DELETE FROM ") + t + " WHERE USER_ID NOT IN ('admin', 'u01', 'u02', 'u03')");
    }
    X("DELETE FROM T_SCHOPEN WHERE KEY_CD NOT IN ('admin', 'u01', 'u02', 'u03')");
    X("UPDATE T_USER SET PASSWORD = ? WHERE USER_ID = 'admin'", {adminHash});
    // A case that changed admin's own password ended the session's claim to the stored one.
    admin_ = std::make_unique<Client>(LoggedIn("admin", "adminpw"));
  };
  // A second administrator from st to ed (its password "pw2").
  auto admin2 = [&](const std::string& st, const std::string& ed) {
    return [=, this] {
      AddUser("admin2", "pw2");
      AddMember("ADMN", "admin2", "002", "0", st, ed);
    };
  };
  auto sql = [&](const std::string& statement) { return [=, this] { X(statement); }; };
  const std::string endAdmin = "UPDATE T_SECMEMBER SET ED_YMD = '" + day(30) +
                               "' WHERE SEC_CD = 'ADMN' AND USER_ID = 'admin'";
  const std::string addNoPassword =
      Query({{"ReqNo", "204"}, {"DBFlg", "0"}, {"User_cd", "nopw"}, {"User_KJ", "無"},
             {"User_KN", "ム"}, {"User_PS", ""}, {"Mail_UFL", "0"}});
  struct Case {
    const char* what;
    std::vector<std::function<void()>> state;  // made by SQL
    std::vector<std::string> before;           // changes that pass first
    std::string change;
    const char* reply;
  };
  const std::vector<Case> cases = {
      // Refused: the database stays as it was.
      {"the only administrator's password cleared", {}, {}, ChangeUser("admin", ""),
       "ERROR:LASTADMIN"},
      {"a user without a password left as the only member of ADMN",
       {},
       {addNoPassword, Query({{"ReqNo", "207"}, {"DBFlg", "0"}, {"Group_cd", "ADMN"},
                              {"User_cd", "nopw"}})},
       Query({{"ReqNo", "206"}, {"DBFlg", "0"}, {"User_cd", "admin"}}),
       "ERROR:LASTADMIN"},
      {"the only administrator ending today", {}, {}, ChangeAdmin("admin", "20000101", today),
       "ERROR:LASTADMIN"},
      {"the only administrator ending next year: a day made where there was none",
       {},
       {},
       ChangeAdmin("admin", "20000101", day(365)),
       "ERROR:LASTADMIN"},
      {"two administrators given the same end date, one at a time",
       {admin2("20000101", "99999999")},
       {ChangeAdmin("admin", "20000101", day(30))},
       ChangeAdmin("admin2", "20000101", day(30)),
       "ERROR:LASTADMIN"},
      {"the other member of ADMN has a damaged hash",
       {admin2("20000101", "99999999"),
        sql("UPDATE T_USER SET PASSWORD = 'pw2' WHERE USER_ID = 'admin2'")},
       {},
       Query({{"ReqNo", "209"}, {"DBFlg", "0"}, {"Group_cd", "ADMN"}, {"User_cd", "admin"}}),
       "ERROR:LASTADMIN"},
      {"the other administrator starts only tomorrow",
       {admin2(day(1), "99999999")},
       {},
       Query({{"ReqNo", "209"}, {"DBFlg", "0"}, {"Group_cd", "ADMN"}, {"User_cd", "admin"}}),
       "ERROR:LASTADMIN"},
      {"the leaving administrator leaving sooner", {sql(endAdmin)}, {},
       ChangeAdmin("admin", "20000101", day(10)), "ERROR:LASTADMIN"},
      {"a gap opened between an administrator and its successor",
       {sql(endAdmin), admin2(day(31), "99999999")},
       {},
       ChangeAdmin("admin", "20000101", day(20)),
       "ERROR:LASTADMIN"},
      {"the successor's password cleared",
       {sql(endAdmin), admin2(day(31), "99999999")},
       {},
       ChangeUser("admin2", ""),
       "ERROR:LASTADMIN"},
      {"the successor deleted",
       {sql(endAdmin), admin2(day(31), "99999999")},
       {},
       Query({{"ReqNo", "206"}, {"DBFlg", "0"}, {"User_cd", "admin2"}}),
       "ERROR:LASTADMIN"},
      // Passing: the first day without an administrator stays where it was, or moves later.
      {"other work while the last administrator leaves next month",
       {sql(endAdmin)},
       {},
       Query({{"ReqNo", "207"}, {"DBFlg", "0"}, {"Group_cd", "0004"}, {"User_cd", "u01"}}),
       "OK"},
      {"another user's password while the last administrator leaves", {sql(endAdmin)}, {},
       ChangeUser("u01", "new1"), "OK"},
      {"another user deleted while the last administrator leaves", {sql(endAdmin)}, {},
       Query({{"ReqNo", "206"}, {"DBFlg", "0"}, {"User_cd", "u02"}}), "OK"},
      {"the leaving administrator staying longer", {sql(endAdmin)}, {},
       ChangeAdmin("admin", "20000101", day(60)), "OK"},
      {"a password cleared while another administrator stays",
       {admin2("20000101", "99999999")},
       {},
       ChangeUser("admin", ""),
       "OK"},
      {"the password kept", {}, {}, ChangeUser("admin", "********"), "OK"},
      {"a user without a password added to ADMN and removed again",
       {},
       {addNoPassword, Query({{"ReqNo", "207"}, {"DBFlg", "0"}, {"Group_cd", "ADMN"},
                              {"User_cd", "nopw"}})},
       Query({{"ReqNo", "209"}, {"DBFlg", "0"}, {"Group_cd", "ADMN"}, {"User_cd", "nopw"}}),
       "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    for (const auto& make : c.state) make();
    for (const auto& q : c.before) ASSERT_EQ(Get(q), "OK") << q;
    const std::string dayBefore = FirstDayWithout();
    const Rows before = Organisation();
    EXPECT_EQ(Get(c.change), c.reply);
    if (std::string(c.reply) == "OK") {
      EXPECT_GE(FirstDayWithout(), dayBefore);
    } else {
      EXPECT_EQ(Organisation(), before);
    }
  }
}

TEST_P(AdminsTest, TheLoginTheSessionCheckAndTheRuleAgree) {
  // An administrator whose password hash is gone or damaged, or whose id no client can send,
  // cannot log in; it does not pass the change requests' session check; and the rule does not
  // count it.
  AddUser("admin2", "pw2");
  AddMember("ADMN", "admin2", "002");
  AddUser("kanri\xE3\x80\x9C", "pw3");  // U+301C: a CP932 client sends U+FF5E for it
  AddMember("ADMN", "kanri\xE3\x80\x9C", "003");
  Client second = LoggedIn("admin2", "pw2");
  EXPECT_FALSE(NewClient().Login("kanri\xE3\x80\x9C", "pw3"));
  const std::string change =
      Query({{"ReqNo", "207"}, {"DBFlg", "0"}, {"Group_cd", "0004"}, {"User_cd", "u01"}});
  for (const char* hash : {"", "pw2", "$argon2id$v=19$m=8,t=1,p=1$broken"}) {
    SCOPED_TRACE(hash);
    X("UPDATE T_USER SET PASSWORD = ? WHERE USER_ID = 'admin2'", {std::string(hash)});
    EXPECT_FALSE(NewClient().Login("admin2", "pw2"));
    EXPECT_EQ(GetAs(second, change), "ERROR:SESSIONCHECK");
    EXPECT_EQ(Get(Query({{"ReqNo", "209"}, {"DBFlg", "0"}, {"Group_cd", "ADMN"},
                         {"User_cd", "admin"}})),
              "ERROR:LASTADMIN");
  }
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECMEMBER WHERE SEC_CD = '0004'"), "0");
}

TEST_P(AdminsTest, APasswordClearedMeanwhileIsSeenBeforeTheCheck) {
  // Another writer has cleared the second administrator's password and not committed yet when
  // the first one leaves "ADMN": the membership change must wait for the user table too.
  AddUser("admin2", "pw2");
  AddMember("ADMN", "admin2", "002");
  std::string reply;
  ASSERT_NO_FATAL_FAILURE(RequestBehindUncommitted(
      "UPDATE T_USER SET PASSWORD = '' WHERE USER_ID = 'admin2'",
      [&] {
        return Get(Query({{"ReqNo", "209"}, {"DBFlg", "0"}, {"Group_cd", "ADMN"},
                          {"User_cd", "admin"}}));
      },
      reply));
  EXPECT_EQ(reply, "ERROR:LASTADMIN");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECMEMBER WHERE SEC_CD = 'ADMN' AND USER_ID = 'admin'"),
            "1");
}

TEST_P(AdminsTest, AMembershipEndedMeanwhileIsSeenBeforeThePasswordCheck) {
  // Another writer has ended the second administrator's membership and not committed yet when
  // the first one's password is cleared: the user change must wait for the membership table.
  AddUser("admin2", "pw2");
  AddMember("ADMN", "admin2", "002");
  const std::string hash = V("SELECT PASSWORD FROM T_USER WHERE USER_ID = 'admin'");
  std::string reply;
  ASSERT_NO_FATAL_FAILURE(RequestBehindUncommitted(
      "UPDATE T_SECMEMBER SET ED_YMD = '" + orgtest::AddDays(Today(), -1) +
          "' WHERE SEC_CD = 'ADMN' AND USER_ID = 'admin2'",
      [&] { return Get(ChangeUser("admin", "")); }, reply));
  EXPECT_EQ(reply, "ERROR:LASTADMIN");
  EXPECT_EQ(V("SELECT PASSWORD FROM T_USER WHERE USER_ID = 'admin'"), hash);
}

// A change that passed the session check and then waited behind another writer's removal of
// its own administrator (from "ADMN", by deletion, or by a new password) is not carried out as
// the administrator that user no longer is: the check is asked again under the change's locks.
TEST_P(AdminsTest, AChangeThatWaitedBehindItsAdministratorsRemovalIsRefused) {
  struct Case {
    const char* name;
    const char* meanwhile;  // the other writer's uncommitted change of the user "who"
    std::string request;
    const char* check;      // what the request would have changed
  } cases[] = {
      {"removed from ADMN, then adds itself back",
       "DELETE FROM T_SECMEMBER WHERE SEC_CD = 'ADMN' AND USER_ID = 'who'",
       Query({{"ReqNo", "207"}, {"DBFlg", "0"}, {"Group_cd", "ADMN"}, {"User_cd", "who"}}),
       "SELECT COUNT(*) FROM T_SECMEMBER WHERE SEC_CD = 'ADMN' AND USER_ID = 'who'"},
      {"a new password, then a section", "UPDATE T_USER SET PASSWORD = 'x' WHERE USER_ID = 'who'",
       Query({{"ReqNo", "201"}, {"DBFlg", "0"}, {"Group_cd", "0001"}, {"Group_nm", "N"},
              {"Disp_NM", ""}, {"M_LIST", ""}, {"BUSHO_CD", ""}}),
       "SELECT COUNT(*) FROM T_SECTION WHERE SEC_NM = 'N'"},
      {"deleted, then sets the other administrator's password",
       "DELETE FROM T_USER WHERE USER_ID = 'who'", ChangeUser("admin", "mine1234"),
       "SELECT PASSWORD FROM T_USER WHERE USER_ID = 'admin'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X("DELETE FROM T_SECMEMBER WHERE USER_ID = 'who'");
    X("DELETE FROM MENU_USER WHERE USER_ID = 'who'");
    X("DELETE FROM T_PASSGEN WHERE USER_ID = 'who'");
    X("DELETE FROM T_USER WHERE USER_ID = 'who'");
    AddUser("who", "whopw");
    AddMember("ADMN", "who", "002");
    Client session = LoggedIn("who", "whopw");
    std::string before = V(c.check);
    if (std::string(c.meanwhile).rfind("DELETE FROM T_SECMEMBER", 0) == 0 &&
        std::string(c.check).find("T_SECMEMBER") != std::string::npos) {
      before = "0";  // the removal itself stays
    }
    std::string reply;
    ASSERT_NO_FATAL_FAILURE(
        RequestBehindUncommitted(c.meanwhile, [&] { return GetAs(session, c.request); }, reply));
    EXPECT_EQ(reply, "ERROR:SESSIONCHECK");
    EXPECT_EQ(V(c.check), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Db, AdminsTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
}  // namespace mainttest

namespace mainttest {
namespace {

// Cases run end to end: through orgshift_s, over HTTP.
using AdminsHttpTest = EndToEnd<AdminsTest>;

TEST_P(AdminsHttpTest, TwoAdministratorsEndedAtOnceLeaveOne) {
  AddUser("admin2", "pw2");
  AddMember("ADMN", "admin2", "002");
  Client second = LoggedIn("admin2", "pw2");
  const std::string today = Today();
  std::string replies[2];
  std::thread other([&] { replies[1] = GetAs(second, ChangeAdmin("admin2", "20000101", today)); });
  replies[0] = Get(ChangeAdmin("admin", "20000101", today));
  other.join();
  std::sort(std::begin(replies), std::end(replies));
  EXPECT_EQ(replies[0], "ERROR:LASTADMIN");
  EXPECT_EQ(replies[1], "OK");
  EXPECT_EQ(FirstDayWithout(), orgdb::kOpenEnd);
}

TEST_P(AdminsHttpTest, ALapsedAdministratorIsToldSessionCheckAndTheLogSaysWhy) {
  X("UPDATE T_SECMEMBER SET ED_YMD = ? WHERE SEC_CD = 'ADMN'", {orgtest::AddDays(Today(), -1)});
  EXPECT_EQ(Get(Query({{"ReqNo", "207"}, {"DBFlg", "0"}, {"Group_cd", "0004"},
                       {"User_cd", "u01"}})),
            "ERROR:SESSIONCHECK");
  EXPECT_NE(server_.Log().find("change request 207 refused for user \"admin\": not an "
                               "administrator on " + Today()),
            std::string::npos)
      << server_.Log();
  // Reading still works: only the change requests need an administrator.
  EXPECT_EQ(Get(Query({{"ReqNo", "105"}, {"Group_cd", "0001"}})).find("ERROR"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Db, AdminsHttpTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

}  // namespace
}  // namespace mainttest
