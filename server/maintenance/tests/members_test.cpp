// Memberships (207-209), the session check of every change request and the time-stamp check.
#include <chrono>
#include <ctime>

#include "server/maintenance/tests/fixture.h"

namespace mainttest {
namespace {

using orgtest::Today;

class SessionTest : public OrgTest {};

// Cases run end to end: through orgshift_s, over HTTP.
using SessionHttpTest = EndToEnd<SessionTest>;

TEST_P(SessionHttpTest, ChangeRequestsNeedAnAdministratorsSession) {
  const std::vector<std::string> queries = {
      Query({{"ReqNo", "201"}, {"DBFlg", "0"}, {"Group_cd", "0000"}, {"Group_nm", "X"}}),
      Query({{"ReqNo", "202"}, {"DBFlg", "0"}, {"Group_cd", "0001"}, {"Group_nm", "X"}}),
      Query({{"ReqNo", "203"}, {"DBFlg", "0"}, {"Group_cd", "0003"}}),
      Query({{"ReqNo", "204"}, {"DBFlg", "0"}, {"User_cd", "new1"}, {"User_PS", "p"}}),
      Query({{"ReqNo", "205"}, {"DBFlg", "0"}, {"User_cd", "u01"}, {"User_PS", "p"}}),
      Query({{"ReqNo", "206"}, {"DBFlg", "0"}, {"User_cd", "u01"}}),
      Query({{"ReqNo", "207"}, {"DBFlg", "0"}, {"Group_cd", "0004"}, {"User_cd", "u01"}}),
      Query({{"ReqNo", "208"}, {"DBFlg", "0"}, {"Group_cd", "0001"}, {"User_cd", "u02"},
             {"Primary", "0"}}),
      Query({{"ReqNo", "209"}, {"DBFlg", "0"}, {"Group_cd", "0001"}, {"User_cd", "u02"}}),
      Query({{"ReqNo", "210"}, {"DBFlg", "0"}, {"Group_cd1", "0004"}, {"Group_cd2", "0001"},
             {"Group_cd3", "0000"}}),
      Query({{"ReqNo", "211"}, {"DBFlg", "0"}, {"Group_cd", "0001"}, {"User_cd", "u03"},
             {"User_cd2", "u01"}}),
      Query({{"ReqNo", "212"}, {"DBFlg", "0"}, {"Group_cd1", "0002"}, {"Group_cd2", "0004"}}),
      Query({{"ReqNo", "213"}, {"DBFlg", "0"}, {"User_cd", "u01"}, {"User_Menu", "/01/"}}),
  };
  Client user = LoggedIn("u01", "pw");
  Client nobody = NewClient();
  const Rows sections = Q("SELECT * FROM T_SECTION ORDER BY SEC_CD");
  const Rows members = Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID");
  const Rows users = Q("SELECT * FROM T_USER ORDER BY USER_ID");
  const Rows menus = Q("SELECT * FROM MENU_USER ORDER BY USER_ID");
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    EXPECT_EQ(GetAs(nobody, q), "ERROR:SESSIONCHECK");  // nobody logged in
    EXPECT_EQ(GetAs(user, q), "ERROR:SESSIONCHECK");    // not an administrator
  }
  EXPECT_EQ(Q("SELECT * FROM T_SECTION ORDER BY SEC_CD"), sections);
  EXPECT_EQ(Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID"), members);
  EXPECT_EQ(Q("SELECT * FROM T_USER ORDER BY USER_ID"), users);
  EXPECT_EQ(Q("SELECT * FROM MENU_USER ORDER BY USER_ID"), menus);
}

TEST_P(SessionTest, AnExpiredAdministratorMembershipDoesNotCount) {
  X("UPDATE T_SECMEMBER SET ED_YMD = '20010101' WHERE SEC_CD = 'ADMN'");
  EXPECT_EQ(Get(Query({{"ReqNo", "207"}, {"DBFlg", "0"}, {"Group_cd", "0004"},
                       {"User_cd", "u01"}})),
            "ERROR:SESSIONCHECK");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECMEMBER WHERE SEC_CD = '0004'"), "0");
}

INSTANTIATE_TEST_SUITE_P(Db, SessionTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);
INSTANTIATE_TEST_SUITE_P(Db, SessionHttpTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

class MemberTest : public OrgTest {
 protected:
  std::string Add(const std::string& sec, const std::string& user, const char* flg = "0") {
    return Get(Query({{"ReqNo", "207"}, {"DBFlg", flg}, {"Group_cd", sec}, {"User_cd", user}}));
  }
  std::string Change(const std::string& sec, const std::string& user, const std::string& primary,
                     const std::string& st, const std::string& ed, const char* flg = "0") {
    return Get(Query({{"ReqNo", "208"}, {"DBFlg", flg}, {"Group_cd", sec}, {"User_cd", user},
                      {"Primary", primary}, {"Post_cd", "P1"}, {"ST_Ymd", st}, {"ED_Ymd", ed}}));
  }
  std::string Remove(const std::string& sec, const std::string& user, const char* flg = "0") {
    return Get(Query({{"ReqNo", "209"}, {"DBFlg", flg}, {"Group_cd", sec}, {"User_cd", user}}));
  }
};

// Cases run end to end: through orgshift_s, over HTTP.
using MemberHttpTest = EndToEnd<MemberTest>;

TEST_P(MemberHttpTest, AddGivesTheNextPositionAndAnOpenPeriod) {
  const std::string since = Today();
  ASSERT_EQ(Add("0004", "u01"), "OK");
  ASSERT_EQ(Add("0004", "u02"), "OK");
  Rows r = Q("SELECT USER_ID, SEC_KBN, USER_SEQ, ST_YMD, ED_YMD, UPD_KBN, UPD_YMD, UPD_USR,"
             " POST_CD FROM T_SECMEMBER WHERE SEC_CD = '0004' ORDER BY USER_SEQ");
  ASSERT_EQ(r.size(), 2u);
  // The period opens and the row is stamped on the day of the request.
  std::vector<std::string> first = r[0];
  EXPECT_PRED2(testsupport::IsTodaySince, first[3], since);
  EXPECT_PRED2(testsupport::IsTodaySince, first[6], since);
  first[3] = first[6] = "today";
  EXPECT_EQ(first, (std::vector<std::string>{"u01", "0", "001", "today", "99999999", "3", "today",
                                             "admin", ""}));
  EXPECT_EQ(r[1][0], "u02");
  EXPECT_EQ(r[1][2], "002");
  // Section 0001 already has three members: the next one is fourth.
  AddUser("u04");
  ASSERT_EQ(Add("0001", "u04"), "OK");
  EXPECT_EQ(V("SELECT USER_SEQ FROM T_SECMEMBER WHERE USER_ID = 'u04'"), "004");
}

TEST_P(MemberTest, AddingAnExistingMemberOnlyResetsThePrimaryFlag) {
  Rows before = Q("SELECT USER_SEQ, ST_YMD, ED_YMD, UPD_KBN, UPD_YMD, UPD_HMS FROM T_SECMEMBER"
                  " WHERE SEC_CD = '0001' AND USER_ID = 'u01'");
  ASSERT_EQ(Add("0001", "u01"), "OK");
  EXPECT_EQ(V("SELECT SEC_KBN FROM T_SECMEMBER WHERE SEC_CD = '0001' AND USER_ID = 'u01'"), "0");
  EXPECT_EQ(Q("SELECT USER_SEQ, ST_YMD, ED_YMD, UPD_KBN, UPD_YMD, UPD_HMS FROM T_SECMEMBER"
              " WHERE SEC_CD = '0001' AND USER_ID = 'u01'"),
            before);
}

TEST_P(MemberTest, PositionsNeverWrapPast999) {
  X("UPDATE T_SECMEMBER SET USER_SEQ = '999' WHERE USER_ID = 'u03'");
  std::string reply = Add("0001", "admin");
  EXPECT_EQ(reply.rfind("ERROR:RECINSERT", 0), 0u) << reply;
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECMEMBER WHERE SEC_CD = '0001'"), "3");
}

TEST_P(MemberTest, OnePrimaryMembershipPerDay) {
  // u01 is primary in 0001 from 20000101 on. u02 gets a primary membership in 0004 that ends on
  // 20301231; a primary one in 0001 for u02 may not share a day with it.
  ASSERT_EQ(Add("0004", "u02"), "OK");
  ASSERT_EQ(Change("0004", "u02", "1", "20250101", "20301231"), "OK");
  struct Case {
    std::string st, ed, primary, reply;
  } cases[] = {
      {"20301231", "", "1", "ERROR:ALREADYPRIMARY"},          // shares the last day
      {"20100101", "20250101", "1", "ERROR:ALREADYPRIMARY"},  // shares the first day
      {"", "20240101", "1", "OK"},        // an empty start is earlier than every date
      {"20310101", "", "1", "OK"},        // starts after the other ends
      {"20250101", "", "0", "OK"},        // not primary: never refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.st + "-" + c.ed + " " + c.primary);
    Rows before = Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID");
    EXPECT_EQ(Change("0001", "u02", c.primary, c.st, c.ed), c.reply);
    if (c.reply == "OK") {
      EXPECT_EQ(Q("SELECT SEC_KBN, ST_YMD, ED_YMD, POST_CD, UPD_KBN, UPD_USR FROM T_SECMEMBER"
                  " WHERE SEC_CD = '0001' AND USER_ID = 'u02'")[0],
                (std::vector<std::string>{c.primary, c.st, c.ed.empty() ? "99999999" : c.ed,
                                          "P1", "2", "admin"}));
    } else {
      EXPECT_EQ(Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID"), before);
    }
  }
}

TEST_P(MemberTest, ChangeOrRemovalOfAMissingMembershipIsAnError) {
  Rows before = Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID");
  std::string reply = Change("0004", "u01", "0", "20200101", "");
  EXPECT_EQ(reply.rfind("ERROR:RECUPDATE", 0), 0u) << reply;
  reply = Remove("0004", "u01");
  EXPECT_EQ(reply.rfind("ERROR:RECDELETE", 0), 0u) << reply;
  EXPECT_EQ(Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID"), before);
}

TEST_P(MemberHttpTest, RemoveDeletesTheRow) {
  ASSERT_EQ(Remove("0001", "U02"), "OK");  // ids compare without regard to case
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECMEMBER WHERE USER_ID = 'u02'"), "0");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECMEMBER WHERE SEC_CD = '0001'"), "2");
}

TEST_P(MemberTest, AChangeStoredAfterTheRequestBeganIsRefused) {
  // Another client's membership change carries a stamp later than this request's start (the
  // next day, so that it stays later when the test runs across midnight).
  X("UPDATE T_SECMEMBER SET UPD_YMD = ?, UPD_HMS = '235959' WHERE USER_ID = 'u03'",
    {orgtest::AddDays(Today(), 1)});
  Rows before = Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID");
  for (const std::string& reply :
       {Add("0004", "u01"), Change("0001", "u02", "0", "20200101", ""), Remove("0001", "u02")}) {
    EXPECT_EQ(reply.rfind("ERROR:TIMESTAMP", 0), 0u) << reply;
  }
  EXPECT_EQ(Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID"), before);
  // A stamp of an earlier day does not count, whatever its time of day.
  X("UPDATE T_SECMEMBER SET UPD_YMD = '20200101' WHERE USER_ID = 'u03'");
  EXPECT_EQ(Add("0004", "u01"), "OK");
}

TEST_P(MemberHttpTest, TwoClientsChangingTheSameMembership) {
  // The second administrator's change is stored after the first one's; each request sees only
  // what was committed before it began, so both succeed in turn and the later one wins.
  AddUser("admin2", "pw2");
  AddMember("ADMN", "admin2", "002");
  Client other = LoggedIn("admin2", "pw2");
  ASSERT_EQ(Change("0001", "u02", "0", "20200101", "20291231"), "OK");
  ASSERT_EQ(GetAs(other, Query({{"ReqNo", "208"}, {"DBFlg", "0"}, {"Group_cd", "0001"},
                                {"User_cd", "u02"}, {"Primary", "0"}, {"Post_cd", ""},
                                {"ST_Ymd", "20200101"}, {"ED_Ymd", "20281231"}})),
            "OK");
  EXPECT_EQ(Q("SELECT ED_YMD, UPD_USR FROM T_SECMEMBER WHERE SEC_CD = '0001' AND"
              " USER_ID = 'u02'")[0],
            (std::vector<std::string>{"20281231", "admin2"}));
}

TEST_P(MemberTest, APrimaryStoredWhileTheChangeWaitsIsSeen) {
  // Another writer makes u02 primary in 0004 and has not committed yet when this change asks
  // for a primary membership in 0001. The change must wait for it and then refuse; working
  // from what was committed when it started would leave u02 primary in both sections.
  AddMember("0004", "u02", "001");
  std::string reply;
  ASSERT_NO_FATAL_FAILURE(RequestBehindUncommitted(
      "UPDATE T_SECMEMBER SET SEC_KBN = '1' WHERE SEC_CD = '0004' AND USER_ID = 'u02'",
      [&] { return Change("0001", "u02", "1", "20200101", ""); }, reply));
  EXPECT_EQ(reply, "ERROR:ALREADYPRIMARY");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECMEMBER WHERE USER_ID = 'u02' AND SEC_KBN = '1'"), "1");
}

TEST_P(MemberTest, StagingTouchesOnlyTheStagingCopy) {
  X("INSERT INTO T_SECMEMBER_WORK SELECT * FROM T_SECMEMBER");
  X("INSERT INTO T_USER_WORK SELECT * FROM T_USER");
  X("INSERT INTO T_SECTION_WORK SELECT * FROM T_SECTION");
  Rows live = Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID");
  ASSERT_EQ(Add("0004", "u01", "1"), "OK");
  ASSERT_EQ(Change("0001", "u02", "0", "20200101", "", "1"), "OK");
  ASSERT_EQ(Remove("0001", "u03", "1"), "OK");
  EXPECT_EQ(Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID"), live);
  EXPECT_EQ(V("SELECT UPD_KBN FROM T_SECMEMBER_WORK WHERE SEC_CD = '0004'"), "3");
  EXPECT_EQ(V("SELECT POST_CD FROM T_SECMEMBER_WORK WHERE USER_ID = 'u02'"), "P1");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECMEMBER_WORK WHERE USER_ID = 'u03'"), "0");
}

TEST_P(MemberTest, HostileValuesAreBoundAndRefused) {
  // Bound as a value, the quote changes no statement; an existing user is only ever named,
  // so removing finds nothing; a new membership takes no such id.
  const std::string id = "x' OR '1'='1";
  Rows before = Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID");
  std::string reply = Remove("0001", id);
  EXPECT_EQ(reply.rfind("ERROR:RECDELETE", 0), 0u) << reply;
  reply = Add("0004", id);
  EXPECT_EQ(reply.rfind("ERROR:INVALIDPARAMETER:User_cd", 0), 0u) << reply;
  EXPECT_EQ(Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID"), before);
}

INSTANTIATE_TEST_SUITE_P(Db, MemberTest, testsupport::BothDatabases(), testsupport::DbParamName);
INSTANTIATE_TEST_SUITE_P(Db, MemberHttpTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

}  // namespace
}  // namespace mainttest
