// The database helpers, login lookups and time-stamp checks of the web class, in the process
// on a real database (SQLite and PostgreSQL).
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "server/request/dbsteps.h"
#include "server/request/shiftsrv.h"
#include "server/request/tests/webclass_fixture.h"
#include "tests/support/httpkit.h"

namespace {

using orgshift::SHIFTSRV;
using testsupport::Exec;

// Seeds rows through the fixture's connection, then drives the SHIFTSRV helpers directly and
// checks their return codes, output arguments and error texts. Most tests open a second connection
// with Com_funDbOpen and hand it to the helpers, so what they read is what the fixture's
// connection has stored. Instance builds the web object on a request context that the fixture
// owns, and Reply reads the response of that same context. Each Instance call replaces the
// context, so an earlier web object must not be used after a later call.
class HelpersTest : public orgtest::WebClassTest {
 protected:
  // A web class instance for a request with this query and session user.
  std::unique_ptr<SHIFTSRV> Instance(const std::string& query, const std::string& user = "") {
    // The old context is destroyed here, and with it the response text of the previous request.
    ctx_ = std::make_unique<pageengine::PageContext>();
    ctx_->request = pageengine::RequestObject("GET", orgshift::kShiftSrvPagePath, query, {}, "");
    ctx_->server = pageengine::ServerObject(root_.path(), "asp/orgshift/Server");
    std::string id;
    // Without a user no session is created and the id stays empty, which stands for a request that
    // is not signed in.
    if (!user.empty()) {
      id = sessions_.Create();
      orgtest::SignIn(conn_, sessions_, id, user);
    }
    ctx_->session = pageengine::SessionObject(&sessions_, id);
    ctx_->application = &app_;
    auto web = std::make_unique<SHIFTSRV>(*ctx_, options_);
    // The table names the dispatcher sets.
    const bool staging = query.find("DBFlg=1") != std::string::npos;
    // The tests call members without going through the dispatcher, so these fields must be filled
    // by hand before any helper builds SQL from them. With DBFlg=1 in the query, USR_MST becomes
    // T_USER_WORK; without it, plain T_USER. T_POST_MST has no staging form here.
    web->strPreFlg = staging ? "1" : "0";
    web->DBWork = staging ? "_WORK" : "";
    web->USR_MST = "T_USER" + web->DBWork;
    web->SEC_MST = "T_SECTION" + web->DBWork;
    web->SEC_MEM = "T_SECMEMBER" + web->DBWork;
    web->USR_MNU = "MENU_USER" + web->DBWork;
    web->PST_MST = "T_POST_MST";
    return web;
  }
  std::string Reply() const { return ctx_->response.Buffer(); }

  // Inserts a membership and then overwrites its time stamp, since the values given to
  // InsertMember hold no stamp. The table name is joined into the SQL because a placeholder can
  // stand only for a value.
  void Stamp(const std::string& sec, const std::string& user, const std::string& ymd,
             const std::string& hms, const std::string& table = "T_SECMEMBER") {
    orgtest::InsertMember(conn_, {sec, user, "0", "001", "", "20000101", "99999999"}, table);
    Exec(conn_, "UPDATE " + table + " SET UPD_YMD = ?, UPD_HMS = ? WHERE SEC_CD = ? AND USER_ID = ?",
         {ymd, hms, sec, user});
  }

  // Must outlive the web object built on it. The tests keep that object in a local variable, so it
  // goes before the fixture does.
  std::unique_ptr<pageengine::PageContext> ctx_;
};

TEST_P(HelpersTest, FetchPositionArrayAndErrorTexts) {
  orgtest::InsertSection(conn_, {"0001", "総務", "9999", "001", "0001", "", "3"});
  orgtest::InsertSection(conn_, {"0002", "市民", "0001", "001", "0001/0002", "", "3"});
  // Sets up the NULL that the fetch below must turn into an empty string.
  Exec(conn_, "UPDATE T_SECTION SET DSP_NM = NULL WHERE SEC_CD = ?", {"0002"});
  auto web = Instance("");
  odbc::Connection db;
  std::string err;
  ASSERT_EQ(web->Com_funDbOpen(db_.dsn, "", "", db, err), 0) << err;

  // Fetch by name fills the values in the order of the names, a NULL as "".
  odbc::Recordset rs;
  ASSERT_EQ(SHIFTSRV::Com_funSelect("SELECT SEC_CD, JOI_SEC, SEC_NM, DSP_NM FROM T_SECTION "
                                    "ORDER BY SEC_CD DESC",
                                    {}, db, rs, err),
            0);
  // There is one value more than there are names: the fourth slot must still hold "x" after the
  // fetch, so only as many slots as names are written.
  std::vector<std::string> values(4, "x"), names = {"SEC_NM", "DSP_NM", "SEC_CD"};
  std::string eof;
  ASSERT_EQ(SHIFTSRV::Com_funfetchData(rs, names, values, eof, err), 0);
  EXPECT_EQ(eof, "0");
  EXPECT_EQ(values, (std::vector<std::string>{"市民", "", "0002", "x"}));
  // This reads the second and last row, 0001. The next call finds no row, still returns 0, and
  // reports the end only through eof, so a loop has to test eof and not the return code.
  ASSERT_EQ(SHIFTSRV::Com_funfetchData(rs, names, values, eof, err), 0);
  ASSERT_EQ(SHIFTSRV::Com_funfetchData(rs, names, values, eof, err), 0);
  EXPECT_EQ(eof, "1");
  EXPECT_EQ(values[2], "0001");  // untouched at the end

  // A field that does not exist fails, and the row is passed all the same.
  ASSERT_EQ(SHIFTSRV::Com_funSelect("SELECT SEC_CD FROM T_SECTION ORDER BY SEC_CD", {}, db, rs,
                                    err),
            0);
  EXPECT_EQ(SHIFTSRV::Com_funfetchData(rs, {"NO_SUCH"}, values, eof, err), -1);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(err.rfind("[Com_funfetchData]エラー番号 ", 0), 0u) << err;
  // The failed fetch used up row 0001, so this one delivers 0002.
  ASSERT_EQ(SHIFTSRV::Com_funfetchData(rs, {"SEC_CD"}, values, eof, err), 0);
  EXPECT_EQ(values[0], "0002");

  // Static recordsets position from 1; an empty one is not moved.
  ASSERT_EQ(SHIFTSRV::Com_funSelectP("SELECT SEC_CD FROM T_SECTION ORDER BY SEC_CD", {}, db, rs,
                                     err),
            0);
  EXPECT_EQ(SHIFTSRV::Com_funSetAbsolutePos(rs, 2, err), 0);
  ASSERT_EQ(SHIFTSRV::Com_funfetchData(rs, {"SEC_CD"}, values, eof, err), 0);
  EXPECT_EQ(values[0], "0002");
  ASSERT_EQ(SHIFTSRV::Com_funSelectP("SELECT SEC_CD FROM T_SECTION ORDER BY SEC_CD", {}, db, rs,
                                     err),
            0);
  // The table holds two sections, so position 3 lies past the end and is an error, unlike any
  // position on an empty result.
  EXPECT_EQ(SHIFTSRV::Com_funSetAbsolutePos(rs, 3, err), -1);
  EXPECT_EQ(err.rfind("[Com_funSetAbsolutePos]", 0), 0u);
  ASSERT_EQ(SHIFTSRV::Com_funSelectP("SELECT SEC_CD FROM T_SECTION WHERE SEC_CD = ?", {"none"},
                                     db, rs, err),
            0);
  EXPECT_EQ(SHIFTSRV::Com_funSetAbsolutePos(rs, 5, err), 0);

  // All rows as [column][row]; an empty result leaves the target as it was.
  orgshift::Table2D table;
  ASSERT_EQ(SHIFTSRV::Com_funSelect("SELECT SEC_CD, SEC_NM FROM T_SECTION ORDER BY SEC_CD", {}, db,
                                    rs, err),
            0);
  ASSERT_EQ(SHIFTSRV::Com_funRecodsetToArray(rs, table, err), 0);
  EXPECT_EQ(table, (orgshift::Table2D{{"0001", "0002"}, {"総務", "市民"}}));
  ASSERT_EQ(SHIFTSRV::Com_funSelect("SELECT SEC_CD FROM T_SECTION WHERE SEC_CD = ?", {"none"}, db,
                                    rs, err),
            0);
  EXPECT_EQ(SHIFTSRV::Com_funRecodsetToArray(rs, table, err), 0);
  // Still the two columns of the earlier query; a one-column result written over it would give
  // size 1.
  EXPECT_EQ(table.size(), 2u);

  // A rejected statement: the helper's name, the standard text and the statement.
  const std::string bad = "UPDATE NO_SUCH_TABLE SET A = ?";
  EXPECT_EQ(SHIFTSRV::Com_funExecsql(bad, {"1"}, db, err), -1);
  EXPECT_EQ(err.rfind("[Com_funExecsql]エラー番号 ", 0), 0u) << err;
  EXPECT_NE(err.find("<BR><BR>SQL : " + bad), std::string::npos) << err;
  EXPECT_EQ(SHIFTSRV::Com_funDbClose(db, err), 0);
  EXPECT_FALSE(db.IsOpen());

  // Opening a data source that does not exist names it after the text.
  odbc::Connection none;
  EXPECT_EQ(web->Com_funDbOpen("no_such_dsn", "", "", none, err), -1);
  EXPECT_EQ(err.rfind("[Com_funDbOpen]エラー番号 ", 0), 0u) << err;
  EXPECT_NE(err.find("<BR><BR>SQL : no_such_dsn"), std::string::npos);
}

// Checks that each kind of select replaces the error text on failure and leaves it alone on
// success.
TEST_P(HelpersTest, RejectedQueriesNameTheirHelperAndStatement) {
  auto web = Instance("");
  odbc::Connection db;
  std::string err;
  ASSERT_EQ(web->Com_funDbOpen(db_.dsn, "", "", db, err), 0) << err;
  const std::string bad = "SELECT A FROM NO_SUCH_TABLE WHERE A = ?";
  std::vector<std::vector<std::string>> rows;
  odbc::Recordset rs;
  // The web class's forward-only and positionable selects, and the maintenance requests' reads.
  const struct {
    const char* helper;
    std::function<bool()> fails;
  } cases[] = {
      {"Com_funSelect", [&] { return SHIFTSRV::Com_funSelect(bad, {"1"}, db, rs, err) == -1; }},
      {"Com_funSelectP", [&] { return SHIFTSRV::Com_funSelectP(bad, {"1"}, db, rs, err) == -1; }},
      {"Com_funSelect", [&] { return !dbsteps::QueryRows(db, bad, {"1"}, rows, err); }},
  };
  for (const auto& c : cases) {
    err = "before";
    ASSERT_TRUE(c.fails()) << c.helper;
    EXPECT_EQ(err.rfind(std::string("[") + c.helper + "]エラー番号 ", 0), 0u) << err;
    const std::string tail = "<BR><BR>SQL : " + bad;
    // The statement has to be the very end of the text, with its ? as written and not the bound
    // value.
    EXPECT_EQ(err.compare(err.size() - tail.size(), tail.size(), tail), 0) << err;
  }
  // A step that succeeds leaves the error text as it was.
  err = "kept";
  ASSERT_EQ(SHIFTSRV::Com_funSelect("SELECT SEC_CD FROM T_SECTION", {}, db, rs, err), 0);
  EXPECT_EQ(err, "kept");
  ASSERT_TRUE(dbsteps::QueryRows(db, "SELECT SEC_CD FROM T_SECTION", {}, rows, err));
  EXPECT_EQ(err, "kept");
}

// Inserts the same row twice, first rolled back and then committed. The counts are read through
// the fixture's connection, not the one that wrote, so they show what was really stored.
TEST_P(HelpersTest, TransactionsRollBack) {
  auto web = Instance("");
  odbc::Connection db;
  std::string err;
  ASSERT_EQ(web->Com_funDbOpen(db_.dsn, "", "", db, err), 0) << err;
  ASSERT_EQ(SHIFTSRV::Com_funBeginTrans(db, err), 0);
  ASSERT_EQ(SHIFTSRV::Com_funExecsql("INSERT INTO T_POST_MST (POST_CD, POST_NAME, CLASS_CD) "
                                     "VALUES (?, ?, ?)",
                                     {"900", "臨時", "9"}, db, err),
            0);
  EXPECT_EQ(SHIFTSRV::Com_funRollbackTrans(db, err), 0);
  EXPECT_TRUE(testsupport::Rows(conn_, "SELECT POST_CD FROM T_POST_MST").empty());
  ASSERT_EQ(SHIFTSRV::Com_funBeginTrans(db, err), 0);
  ASSERT_EQ(SHIFTSRV::Com_funExecsql("INSERT INTO T_POST_MST (POST_CD, POST_NAME, CLASS_CD) "
                                     "VALUES (?, ?, ?)",
                                     {"900", "臨時", "9"}, db, err),
            0);
  EXPECT_EQ(SHIFTSRV::Com_funCommitTrans(db, err), 0);
  EXPECT_EQ(testsupport::Rows(conn_, "SELECT POST_CD FROM T_POST_MST").size(), 1u);
}

TEST_P(HelpersTest, DateAndTimeTexts) {
  std::string ymd, hms;
  // Taken before the call, because midnight may fall between the two readings and a plain
  // comparison for equality would then fail.
  const std::string since = orgtest::Today();
  SHIFTSRV::Com_subGetDate(ymd, hms);
  ASSERT_EQ(ymd.size(), 8u);
  ASSERT_EQ(hms.size(), 6u);
  EXPECT_PRED2(testsupport::IsTodaySince, ymd, since);
  EXPECT_EQ(ymd.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(hms.find_first_not_of("0123456789"), std::string::npos);
}

TEST_P(HelpersTest, MembershipTimeStampComparesDateThenTime) {
  // The check runs with the start 10:00:00 today.
  const std::string today = orgtest::Today();
  struct Case {
    std::string ymd, hms;
    const char* flag;
  } cases[] = {
      {today, "100001", "1"},                          // same day, later
      {today, "100000", "0"},                          // same moment
      {orgtest::AddDays(today, -1), "235959", "0"},    // earlier day, later time of day
      {orgtest::AddDays(today, 1), "090000", "1"},     // later day, earlier time of day
  };
  for (const auto& c : cases) {
    // Leaves one stamped row per case, so that a later stamp from the case before cannot set the
    // flag.
    Exec(conn_, "DELETE FROM T_SECMEMBER");
    Stamp("0009", "someone", c.ymd, c.hms);  // any section counts
    auto web = Instance("");
    // The "x" shows that the helper writes "0" itself when nothing is newer.
    std::string flag = "x", err;
    EXPECT_EQ(web->Com_funAdmUsrTimeStamp(today, "100000", flag, err), 0) << err;
    EXPECT_EQ(flag, c.flag) << c.ymd << " " << c.hms;
    EXPECT_EQ(Reply(), "");
  }
  // Staging counts the staging copy only.
  Exec(conn_, "DELETE FROM T_SECMEMBER");
  // Tomorrow's stamp is newer than the start, but it lies only in the staging table: the live
  // object must answer "0" and the staging object "1".
  Stamp("0009", "someone", orgtest::AddDays(today, 1), "000000", "T_SECMEMBER_WORK");
  auto live = Instance("DBFlg=0");
  std::string flag, err;
  ASSERT_EQ(live->Com_funAdmUsrTimeStamp(today, "100000", flag, err), 0);
  EXPECT_EQ(flag, "0");
  auto staging = Instance("DBFlg=1");
  ASSERT_EQ(staging->Com_funAdmUsrTimeStamp(today, "100000", flag, err), 0);
  EXPECT_EQ(flag, "1");
}

TEST_P(HelpersTest, SectionStampAndNoSuchSection) {
  orgtest::InsertSection(conn_, {"0001", "総務", "9999", "001", "0001", "", "3"});
  auto web = Instance("");
  odbc::Connection db;
  std::string err;
  ASSERT_EQ(web->Com_funDbOpen(db_.dsn, "", "", db, err), 0);
  // Marker values, so that an argument left unwritten shows up in the joined text below.
  std::string date = "d", time = "t", name = "n", parent = "p", list = "l";
  ASSERT_EQ(web->Com_funAdmGrpTimeStamp1(db, "0001", date, time, name, parent, list, err), 0);
  // Joined from date 20260101, time 090000, name 総務, parent 9999 and an empty list, whose marker
  // "l" must be gone.
  EXPECT_EQ(date + time + name + parent + list, "20260101090000総務9999");
  date = "d";
  // An unknown section returns -1 and leaves the date as it was.
  EXPECT_EQ(web->Com_funAdmGrpTimeStamp1(db, "0404", date, time, name, parent, list, err), -1);
  EXPECT_EQ(date, "d");
  // The empty members leave everything as it was.
  web->funSelTimeStamp(db, "0001", date, time, err);
  web->Com_funAdmGrpTimeStamp(db, "0001", date, time, name, parent, err);
  EXPECT_EQ(date, "d");
}

// One user in three sections: 000B carries "1" in its third value, 000C carries "0", and the
// membership in 000A ended on 20001231.
TEST_P(HelpersTest, LoginLookups) {
  orgtest::InsertSection(conn_, {"000A", "本部", "9999", "001", "000A", "", "3"});
  orgtest::InsertSection(conn_, {"000B", "課B", "000A", "001", "000A/000B", "", "3"});
  orgtest::InsertSection(conn_, {"000C", "課C", "000A", "002", "000A/000C", "", "3"});
  Exec(conn_, "UPDATE T_SECTION SET DSP_NM = ? WHERE SEC_CD = ?", {"B表示", "000B"});
  orgtest::InsertUser(conn_, {"u1", "山田", "ヤマダ", "secret", "u1@example.jp", "", ""});
  orgtest::InsertMember(conn_, {"000C", "u1", "0", "001", "", "20000101", "99999999"});
  orgtest::InsertMember(conn_, {"000B", "u1", "1", "001", "", "20000101", "99999999"});
  orgtest::InsertMember(conn_, {"000A", "u1", "0", "002", "", "20000101", "20001231"});
  auto web = Instance("");
  odbc::Connection db;
  std::string err;
  ASSERT_EQ(web->Com_funDbOpen(db_.dsn, "", "", db, err), 0);

  std::vector<std::string> all;
  // The user is stored as u1 and asked for as U1, so the lookup ignores case.
  ASSERT_EQ(web->Get_g_cd(db, "U1", all, err), 0) << err;
  // Sorted first, so the check does not depend on the order in which the rows arrive.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"000A", "000B", "000C"}));  // the expired one too

  std::string cd;
  std::vector<std::string> nm, tree;
  ASSERT_EQ(web->Com_funGetUserData(db, "u1", "20260101", cd, nm, tree, err), 0) << err;
  // 000B is chosen although 000C was inserted before it, so the "1" decides and not the order of
  // insertion.
  EXPECT_EQ(cd, "000B");
  EXPECT_EQ(nm, (std::vector<std::string>{"課B", "B表示"}));
  // 000A is listed although its membership has expired: it stands on both paths, 000A/000B and
  // 000A/000C, and appears only once.
  EXPECT_EQ(tree, (std::vector<std::string>{"000A", "000B", "000C"}));

  std::string kj, kn, ymd, mail;
  EXPECT_EQ(web->Com_funChkPasswd(db, "u1", "secret", kj, kn, ymd, mail, err), 0);
  EXPECT_EQ(kj + kn + mail, "山田ヤマダu1@example.jp");
  // Unlike the user id above, the password is compared with case. A wrong password and an unknown
  // user give the same -2, so the caller cannot tell them apart.
  EXPECT_EQ(web->Com_funChkPasswd(db, "u1", "Secret", kj, kn, ymd, mail, err), -2);
  EXPECT_EQ(web->Com_funChkPasswd(db, "nobody", "secret", kj, kn, ymd, mail, err), -2);
}

TEST_P(HelpersTest, SessionCheckAndTheAdministrators) {
  orgtest::InsertUser(conn_, {"u1", "一般", "イッパン", "x", "", "", ""});
  orgtest::InsertAdmin(conn_, "adm", "x");
  // An administrator is set up separately from the ordinary user u1. Request 101 accepts u1, while
  // 205 refuses u1 and accepts adm.
  struct Case {
    const char* query;
    const char* user;
    int result;
  } cases[] = {
      {"ReqNo=101", "", -1},    {"ReqNo=101", "nobody", -1}, {"ReqNo=101", "U1", 0},
      {"ReqNo=205", "u1", -1},  {"ReqNo=205", "adm", 0},     {"ReqNo=213", "ADM", 0},
  };
  for (const auto& c : cases) {
    auto web = Instance(c.query, c.user);
    web->WebClass_Start();
    // Turns the reply into 0 or -1, so the same expected value serves for the page and for the
    // direct call below.
    EXPECT_EQ(Reply().find("ERROR:SESSIONCHECK") == std::string::npos ? 0 : -1, c.result)
        << c.query << " " << c.user << ": " << Reply();
    // The check is made once per request; a member asking again gets the same answer.
    std::string err;
    EXPECT_EQ(web->Com_funChkSession(err), c.result);
    // Holds for refused requests too: the data source name is set whatever the check decides.
    EXPECT_EQ(web->comC_Com_DSName, db_.dsn);
  }
}

// The tests above are parameterized and run only through an instantiation; this one runs each of
// them for every database that BothDatabases supplies.
INSTANTIATE_TEST_SUITE_P(Db, HelpersTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
