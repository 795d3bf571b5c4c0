// The read requests of SHIFTSRV over HTTP against the real orgshift_s, on SQLite and PostgreSQL.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "server/request/shiftsrv.h"
#include "server/request/tests/webclass_fixture.h"
#include "tests/support/httpkit.h"

namespace {

using orgtest::HttpClient;
using orgtest::HttpReply;
using orgtest::InsertMember;
using orgtest::InsertSection;
using orgtest::InsertUser;
using testsupport::Exec;

const std::string kAdminPw = "Adm1n-パス";
const std::string kUserPw = "user pw";

std::string MenuColumns() {
  std::string cols;
  for (const char* c : {"01", "02", "03", "04", "05", "06", "07", "21", "22", "23", "24", "25",
                        "26", "27", "50", "51", "70", "71", "72", "73", "74", "75", "76", "77",
                        "78", "79"}) {
    cols += std::string(cols.empty() ? "" : ", ") + "MENU" + c;
  }
  return cols;
}

// A small organisation with Japanese names:
//   0000 本庁 (top, order 001)            0009 出張所 (top, order 002)     ADMN (top, order 900)
//     0002 市民部 (order 001)                0010 分室
//     0001 総務部 (order 002)
//       0003 総務課
// Users: admin (administrator), u001-u005, plain (no administrator).
class RequestHttpTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    testsupport::DbTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    conn_ = db_.Connect();
    today_ = orgtest::Today();
    yesterday_ = orgtest::AddDays(today_, -1);
    Populate();
    std::string err;
    ASSERT_TRUE(server_.Start(db_, err, ServerOptions())) << err;
    http_ = std::make_unique<HttpClient>(server_.BaseUrl());
    ASSERT_TRUE(http_->Login("admin", kAdminPw)) << server_.Log();
  }

  virtual orgtest::ServerSetup ServerOptions() { return {}; }

  void Populate() {
    for (const char* table : {"T_SECTION", "T_SECTION_WORK"}) {
      InsertSection(conn_, {"0000", "本庁", "9999", "001", "0000", "", "3"}, table);
      InsertSection(conn_, {"0002", "市民部", "0000", "001", "0000/0002", "", "3"}, table);
      InsertSection(conn_, {"0001", "総務部", "0000", "002", "0000/0001", "", "3"}, table);
      InsertSection(conn_, {"0009", "出張所", "9999", "002", "0009", "", "3"}, table);
      InsertSection(conn_, {"0010", "分室", "0009", "001", "0009/0010", "", "3"}, table);
    }
    InsertSection(conn_, {"0003", "総務課", "0001", "001", "0000/0001/0003", "", "3"});
    // Staging: 0003 is marked deleted, 0004 is new.
    InsertSection(conn_, {"0003", "総務課", "0001", "001", "0000/0001/0003", "", "1"},
                  "T_SECTION_WORK");
    InsertSection(conn_, {"0004", "新設課", "0001", "002", "0000/0001/0004", "", "4"},
                  "T_SECTION_WORK");

    orgtest::InsertAdmin(conn_, "admin", kAdminPw);
    const orgtest::UserRow users[] = {
        {"u001", "山田 太郎", "ヤマダ タロウ", "pw1", "yamada@example.jp", "部長", "やまだ"},
        {"u002", "伊藤 花子", "イトウ ハナコ", "", "u002@example.jp", "課長", ""},
        {"u003", "佐藤 次郎", "サトウ ジロウ", "pw3", "sato@example.jp", "主事", ""},
        {"u004", "渡辺 三郎", "ワタナベ サブロウ", "pw4", "w@example.jp", "主事", ""},
        {"u005", "青木 😀", "あおき", "pw5", "aoki@example.jp", "", ""},
        {"plain", "一般 利用者", "イッパン リヨウシャ", kUserPw, "plain@example.jp", "", ""},
    };
    for (const auto& u : users) {
      InsertUser(conn_, u);
      InsertUser(conn_, u, "T_USER_WORK");
    }
    Exec(conn_, "UPDATE T_USER_WORK SET NAME_KJ = ? WHERE USER_ID = ?", {"山田 太郎（仮）", "u001"});

    InsertMember(conn_, {"0001", "u001", "1", "002", "010", "20000101", "99999999"});
    InsertMember(conn_, {"0001", "u002", "0", "001", "020", today_, "99999999"});
    InsertMember(conn_, {"0001", "u003", "0", "003", "005", "20200101", yesterday_});
    InsertMember(conn_, {"0003", "u002", "1", "001", "020", "20100401", "99999999"});
    InsertMember(conn_, {"0003", "u002", "1", "001", "020", "20100401", "99999999"},
                 "T_SECMEMBER_WORK");
    InsertMember(conn_, {"0001", "u002", "0", "001", "020", today_, "99999999"},
                 "T_SECMEMBER_WORK");

    Exec(conn_, "INSERT INTO T_POST_MST (POST_CD, POST_NAME, CLASS_CD) VALUES (?, ?, ?)",
         {"010", "部長", "1"});
    Exec(conn_, "INSERT INTO T_POST_MST (POST_CD, POST_NAME, CLASS_CD) VALUES (?, ?, ?)",
         {"020", "課長", "2"});
    Exec(conn_, "INSERT INTO T_POST_MST (POST_CD, POST_NAME, CLASS_CD) VALUES (?, ?, ?)",
         {"005", "理事", "2"});

    // Menus of u001: 01, 02 and 21 usable, everything else not.
    odbc::Params values = {"u001"};
    std::string marks = "?";
    for (const char* c : {"01", "02", "03", "04", "05", "06", "07", "21", "22", "23", "24", "25",
                          "26", "27", "50", "51", "70", "71", "72", "73", "74", "75", "76", "77",
                          "78", "79"}) {
      const std::string code = c;
      values.emplace_back(code == "01" || code == "02" || code == "21" ? code : "ZZ");
      marks += ", ?";
    }
    Exec(conn_, "INSERT INTO MENU_USER (USER_ID, " + MenuColumns() + ") VALUES (" + marks + ")",
         values);
  }

  std::string Ask(const std::string& reqNo, const orgtest::QueryParams& params = {},
                  const std::string& dbFlg = "0") {
    return http_->Ask(reqNo, params, dbFlg);
  }

  odbc::Connection conn_;
  std::string today_, yesterday_;
  orgtest::OrgServer server_;
  std::unique_ptr<HttpClient> http_;
};

// ---------------------------------------------------------------------------------------------
// Session check

TEST_P(RequestHttpTest, SessionCheckBeforeAnyRead) {
  HttpClient anonymous = server_.Client();
  EXPECT_EQ(anonymous.Ask("101"), "ERROR:SESSIONCHECK");
  EXPECT_EQ(anonymous.Ask("001"), "ERROR:SESSIONCHECK");
  EXPECT_EQ(anonymous.Ask("201"), "ERROR:SESSIONCHECK");
  EXPECT_FALSE(anonymous.Login("admin", "wrong"));
  EXPECT_FALSE(anonymous.Login("nobody", kAdminPw));
  EXPECT_FALSE(anonymous.Login("u002", ""));  // no password stored: no login
  EXPECT_EQ(anonymous.Ask("101"), "ERROR:SESSIONCHECK");
  EXPECT_EQ(anonymous.Post("/login", {{"USER_ID", "admin"}, {"PASSWORD", "x"}}).status, 403);

  // The login compares the user id without regard to case and keeps the stored id.
  ASSERT_TRUE(anonymous.Login("ADMIN", kAdminPw));
  EXPECT_EQ(anonymous.Ask("105", {{"Group_cd", "0002"}}), "0002,市民部,,B0002,001,,20260101,090000");
  ASSERT_TRUE(anonymous.Logout());
  EXPECT_EQ(anonymous.Ask("105", {{"Group_cd", "0002"}}), "ERROR:SESSIONCHECK");
}

TEST_P(RequestHttpTest, ChangeRequestsNeedAnAdministratorValidToday) {
  HttpClient user = server_.Client();
  ASSERT_TRUE(user.Login("plain", kUserPw));
  EXPECT_EQ(user.Ask("105", {{"Group_cd", "0002"}}).substr(0, 4), "0002");  // reads are open
  for (const char* req : {"201", "205", "206", "209", "213"}) {
    EXPECT_EQ(user.Ask(req, {{"User_cd", "u001"}, {"Group_cd", "0001"}}), "ERROR:SESSIONCHECK")
        << req;
  }
  // A membership of ADMN that has ended does not count.
  InsertMember(conn_, {"ADMN", "plain", "0", "901", "", "20200101", yesterday_});
  EXPECT_EQ(user.Ask("213", {{"User_cd", "u001"}}), "ERROR:SESSIONCHECK");
  // The administrator passes the check (what the member then answers is not this test's).
  EXPECT_NE(Ask("213", {{"User_cd", "nobody"}}), "ERROR:SESSIONCHECK");
}

TEST_P(RequestHttpTest, SessionOfAUserWhoNoLongerExists) {
  HttpClient user = server_.Client();
  ASSERT_TRUE(user.Login("plain", kUserPw));
  Exec(conn_, "DELETE FROM T_USER WHERE USER_ID = ?", {"plain"});
  EXPECT_EQ(user.Ask("101"), "ERROR:SESSIONCHECK");
  EXPECT_EQ(user.Ask("106", {{"User_cd", "u001"}}), "ERROR:SESSIONCHECK");
}

// The check holds on every request, also on connections that have run it before: what ends a
// session's access in the tables (an ended or removed administrator membership, a deleted
// user), made by any writer, refuses the very next request.
TEST_P(RequestHttpTest, SessionCheckSeesEveryChangeAtOnce) {
  InsertMember(conn_, {"ADMN", "plain", "0", "902", "", "20200101", "99999999"});
  std::vector<HttpClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(server_.Client());
    ASSERT_TRUE(clients.back().Login("plain", kUserPw));
  }
  auto changeAllowed = [&](HttpClient& c) {
    return c.Ask("213", {{"User_cd", "nobody"}}) != "ERROR:SESSIONCHECK";
  };
  auto readAllowed = [&](HttpClient& c) { return c.Ask("109") != "ERROR:SESSIONCHECK"; };
  for (int round = 0; round < 3; ++round) {
    for (auto& c : clients) ASSERT_TRUE(changeAllowed(c) && readAllowed(c));
  }
  // The membership ends yesterday: reads go on, changes stop.
  Exec(conn_, "UPDATE T_SECMEMBER SET ED_YMD = ? WHERE SEC_CD = 'ADMN' AND USER_ID = 'plain'",
       {yesterday_});
  for (auto& c : clients) {
    EXPECT_FALSE(changeAllowed(c));
    EXPECT_TRUE(readAllowed(c));
  }
  // Open again, then removed.
  Exec(conn_, "UPDATE T_SECMEMBER SET ED_YMD = '99999999' WHERE SEC_CD = 'ADMN' AND "
              "USER_ID = 'plain'");
  for (auto& c : clients) EXPECT_TRUE(changeAllowed(c));
  Exec(conn_, "DELETE FROM T_SECMEMBER WHERE SEC_CD = 'ADMN' AND USER_ID = 'plain'");
  for (auto& c : clients) EXPECT_FALSE(changeAllowed(c));
  // The user deleted: nothing at all.
  Exec(conn_, "DELETE FROM T_USER WHERE USER_ID = 'plain'");
  for (auto& c : clients) EXPECT_FALSE(readAllowed(c));
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

TEST_P(RequestHttpTest, RefusedLoginsWithLongIdsCostTheLogLittle) {
  HttpClient client = server_.Client();
  const std::string id(8000, 'x');
  const size_t before = server_.Log().size();
  for (int i = 0; i < 1000; ++i) {
    const orgtest::HttpReply r = client.Post("/login", {{"USER_ID", id}, {"PASSWORD", "x"}});
    ASSERT_EQ(r.status, 403) << i;
    ASSERT_EQ(r.body, "ERROR:LOGIN") << i;
  }
  // The line is written before the reply is sent.
  const std::string log = server_.Log().substr(before);
  EXPECT_LT(log.size(), 1000u * 1024) << log.substr(0, 2000);
  EXPECT_EQ(log.find(std::string(51, 'x')), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("login refused for user \"" + std::string(50, 'x') + "...\""),
            std::string::npos)
      << log.substr(0, 2000);
}

TEST_P(RequestHttpTest, RequestNumbersAreWholeTexts) {
  for (const char* req : {"1", "01", "214", " 001", "001 ", "", "abc"}) {
    EXPECT_EQ(Ask(req), "ERROR:NOREQUESTCODE") << "'" << req << "'";
  }
  HttpReply missing = http_->Get(std::string(orgshift::kShiftSrvPagePath) + "?DBFlg=0");
  EXPECT_EQ(missing.body, "ERROR:NOREQUESTCODE");
  HttpClient anonymous = server_.Client();
  EXPECT_EQ(anonymous.Ask("999"), "ERROR:NOREQUESTCODE");
}

TEST_P(RequestHttpTest, StagingSwitchOnlyForDBFlgOne) {
  // Live for "0", empty, "2" and a missing flag; staging for "1".
  for (const char* flag : {"0", "", "2"}) {
    EXPECT_EQ(Ask("106", {{"User_cd", "u001"}}, flag).rfind("u001,山田 太郎,", 0), 0u) << flag;
  }
  EXPECT_EQ(http_->Get(std::string(orgshift::kShiftSrvPagePath) + "?ReqNo=106&User_cd=u001")
                .body.rfind("u001,山田 太郎,", 0),
            0u);
  EXPECT_EQ(Ask("106", {{"User_cd", "u001"}}, "1").rfind("u001,山田 太郎（仮）,", 0), 0u);
  // The post master is never switched.
  EXPECT_EQ(Ask("109", {}, "1"), Ask("109"));
}

TEST_P(RequestHttpTest, RegisteredMembersAndTheOnesMissing) {
  // The dispatcher in the process: a registered member is called with the instance, a request
  // of the protocol without a member answers an error, never "OK".
  testsupport::TempDir root;
  const std::string page = root.path() + "/asp/orgshift/Server";
  std::filesystem::create_directories(page);
  std::ofstream(page + "/SHIFTSRV.ini", std::ios::binary)
      << orgtest::SettingsText(orgtest::DefaultSettings(db_.dsn));
  pageengine::ApplicationObject app;
  pageengine::SessionStore sessions(std::chrono::seconds(60));
  orgshift::MemberTable members;
  std::string seen;
  members.Register("212", [&seen](orgshift::SHIFTSRV& web) {
    seen = web.ReqNo() + "/" + web.SEC_MST + "/" + web.Request.QueryString("Group_cd1");
    web.Response.Write("OK");
  });
  orgshift::ShiftSrvOptions options;
  options.dbUser = db_.user;
  options.dbPassword = db_.password;
  options.members = &members;
  auto run = [&](const std::string& query) {
    pageengine::PageContext ctx;
    ctx.request = pageengine::RequestObject("GET", orgshift::kShiftSrvPagePath, query, {}, "");
    ctx.server = pageengine::ServerObject(root.path(), "asp/orgshift/Server");
    const std::string id = sessions.Create();
    orgtest::SignIn(conn_, sessions, id, "admin");
    ctx.session = pageengine::SessionObject(&sessions, id);
    ctx.application = &app;
    orgshift::SHIFTSRV web(ctx, options);
    web.WebClass_Start();
    return ctx.response.Buffer();
  };
  EXPECT_EQ(run("ReqNo=212&DBFlg=1&Group_cd1=0003"), "OK");
  EXPECT_EQ(seen, "212/T_SECTION_WORK/0003");
  for (const char* req : {"107", "201", "204", "206", "208", "211", "213"}) {
    EXPECT_EQ(run(std::string("ReqNo=") + req), "ERROR:NOTIMPLEMENTED") << req;
  }
}

// ---------------------------------------------------------------------------------------------
// 001

TEST_P(RequestHttpTest, ServerInformation) {
  // Menus of the test menu file: 00 01 02 07 11 21 23 52 -> 23 at index 6, 07 at index 3.
  EXPECT_EQ(Ask("001"), "C0FFC0,1,1,0,1,Webメール,6,1,メール,3");
}

class ServerInfoSettingsTest : public RequestHttpTest {
 protected:
  orgtest::ServerSetup ServerOptions() override {
    orgtest::ServerSetup s;
    s.settings = {{"MAINFORM_BACK_COLOR", "1234567"}};
    s.menuFile = "01,予定\n";
    return s;
  }
};

TEST_P(ServerInfoSettingsTest, ColourDefaultAndMissingMenus) {
  EXPECT_EQ(Ask("001"), "FFFFFF,1,1,0,0,,0,0,,0");
  // Every one of the eleven keys is required, also those that are not sent.
  for (const char* key : {"JNJI_MODE", "ML_SERVERIP", "MAINFORM_BACK_COLOR"}) {
    std::string ini;
    for (const auto& kv : orgtest::DefaultSettings(db_.dsn)) {
      if (kv.first != key) ini += kv.first + "=" + kv.second + "\r\n";
    }
    server_.WriteShiftSrvIni(ini);
    EXPECT_EQ(Ask("001"), "ERROR:READINFOFILE_SV_FOLDER") << key;
  }
}

// ---------------------------------------------------------------------------------------------
// 101, 103, 105

TEST_P(RequestHttpTest, SectionListInTreeOrder) {
  // Only the first top-level section; then by depth, parent and order.
  EXPECT_EQ(Ask("101"),
            "0000,9999,本庁,0002,0000,市民部,0001,0000,総務部,0010,0009,分室,0003,0001,総務課");
  // Staging skips the section marked deleted and shows the new one.
  EXPECT_EQ(Ask("101", {}, "1"),
            "0000,9999,本庁,0002,0000,市民部,0001,0000,総務部,0010,0009,分室,0004,0001,新設課");
}

TEST_P(RequestHttpTest, ChildSectionsAndSorting) {
  EXPECT_EQ(Ask("103", {{"Group_cd", "0000"}}), "0002,0000,市民部,0001,0000,総務部");
  EXPECT_EQ(Ask("103", {{"Group_cd", "0000"}, {"S_Col", "NAME"}, {"S_Type", "1"}}),
            "0001,0000,総務部,0002,0000,市民部");
  EXPECT_EQ(Ask("103", {{"Group_cd", "0003"}}), "");
  EXPECT_EQ(Ask("103"), "");
  EXPECT_EQ(Ask("103", {{"Group_cd", "0001"}}), "0003,0001,総務課");
  EXPECT_EQ(Ask("103", {{"Group_cd", "0001"}}, "1"), "0004,0001,新設課");
}

TEST_P(RequestHttpTest, SectionProperty) {
  EXPECT_EQ(Ask("105", {{"Group_cd", "0001"}}), "0001,総務部,,B0001,002,,20260101,090000");
  EXPECT_EQ(Ask("105", {{"Group_cd", "9876"}}), ",,,,,,,");
  EXPECT_EQ(Ask("105"), ",,,,,,,");
  // A section marked deleted in the staging copy is still returned there.
  EXPECT_EQ(Ask("105", {{"Group_cd", "0003"}}, "1"), "0003,総務課,,B0003,001,,20260101,090000");
}

// ---------------------------------------------------------------------------------------------
// 002, 102, 104

TEST_P(RequestHttpTest, UserCountsByKanaRow) {
  // Readings: カンリシャ(admin) ヤマダ イトウ サトウ ワタナベ あおき(no row) イッパン.
  struct Case {
    const char* kbn;
    const char* opt;
    const char* reply;
  } cases[] = {
      {"U", "", "7"},  {"u", "10", "7"}, {"U", "A", "7"}, {"U", "0", "2"},
      {"U", "1", "1"}, {"U", "2", "1"},  {"U", "3", "0"}, {"U", "7", "1"},
      {"U", "9", "1"}, {"G", "", "ERROR:DBSELECT"}, {"M", "", "ERROR:DBSELECT"},
      {"", "", "ERROR:DBSELECT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ask("002", {{"S_Kbn", c.kbn}, {"S_OPT", c.opt}}), c.reply)
        << c.kbn << "/" << c.opt;
  }
}

std::string UserRecord(const std::string& id) {
  static const std::map<std::string, std::string> records = {
      {"admin", "管理者,admin,,,admin@example.jp,3"},
      {"plain", "一般 利用者,plain,,,plain@example.jp,3"},
      {"u001", "山田 太郎,u001,部長,やまだ,yamada@example.jp,3"},
      {"u002", "伊藤 花子,u002,課長,,u002@example.jp,3"},
      {"u003", "佐藤 次郎,u003,主事,,sato@example.jp,3"},
      {"u004", "渡辺 三郎,u004,主事,,w@example.jp,3"},
      {"u005", "青木 ?,u005,,,aoki@example.jp,3"},
  };
  return records.at(id);
}

std::string Records(std::initializer_list<const char*> ids) {
  std::string out;
  for (const char* id : ids) out += (out.empty() ? "" : ",") + UserRecord(id);
  return out;
}

TEST_P(RequestHttpTest, UserListPagesAndOrders) {
  struct Case {
    orgtest::QueryParams params;
    std::string reply;
  } cases[] = {
      {{{"S_Col", "id"}, {"S_pos", "1"}, {"B_pos", "200"}},
       Records({"admin", "plain", "u001", "u002", "u003", "u004", "u005"})},
      {{{"S_Col", "id"}, {"S_pos", "2"}, {"B_pos", "3"}}, Records({"plain", "u001", "u002"})},
      {{{"S_Col", "ID"}, {"S_Type", "1"}, {"S_pos", "1"}, {"B_pos", "2"}},
       Records({"u005", "u004"})},
      {{{"S_Col", "id"}, {"S_pos", "7"}, {"B_pos", "0"}}, Records({"u005"})},  // at least one
      {{{"S_Col", "id"}, {"S_pos", "6"}, {"B_pos", "-3"}}, Records({"u004"})},
      {{{"S_Col", "id"}, {"S_OPT", "0"}, {"S_pos", "1"}, {"B_pos", "200"}},
       Records({"plain", "u002"})},
      {{{"S_Col", "mail"}, {"S_OPT", "7"}, {"S_pos", "1"}, {"B_pos", "5"}}, Records({"u001"})},
      {{{"S_Col", "term"}, {"S_pos", "1"}, {"B_pos", "2"}}, Records({"admin", "u005"})},
      {{{"S_Col", "post"}, {"S_Type", "1"}, {"S_pos", "1"}, {"B_pos", "1"}}, Records({"u001"})},
      {{{"S_OPT", "3"}, {"S_pos", "1"}, {"B_pos", "200"}}, ""},  // empty row: any S_pos
      {{{"S_OPT", "3"}, {"S_pos", "99"}, {"B_pos", "200"}}, ""},
      {{{"S_Col", "id"}, {"S_pos", "0"}, {"B_pos", "5"}}, "ERROR:ABSOLUTEPOS"},
      {{{"S_Col", "id"}, {"S_pos", "8"}, {"B_pos", "5"}}, "ERROR:ABSOLUTEPOS"},
      {{{"S_Col", "id"}}, "ERROR:ABSOLUTEPOS"},  // missing S_pos is 0
  };
  for (const auto& c : cases) {
    orgtest::QueryParams params = c.params;
    std::string label;
    for (const auto& p : params) label += p.first + "=" + p.second + " ";
    EXPECT_EQ(Ask("102", params), c.reply) << label;
  }
}

TEST_P(RequestHttpTest, UserListNamesSortByTheDatabase) {
  // Descending by name: code points 青(9752) 渡(6E21) 管(7BA1) 山(5C71) 佐(4F50) 伊(4F0A) 一(4E00).
  EXPECT_EQ(Ask("102", {{"S_Col", "name"}, {"S_Type", "1"}, {"S_pos", "1"}, {"B_pos", "3"}}),
            Records({"u005", "admin", "u004"}));
}

TEST_P(RequestHttpTest, UserListBlocksHoldEveryUserOnceWhenSortKeysTie) {
  // Hundreds of users with the same name, post and display name, stored in an order unlike
  // their ids: reading the list block by block, as the chart document does, must give every
  // user exactly once whatever the sort key and direction.
  const int extra = 400;
  odbc::Error err;
  ASSERT_TRUE(conn_.BeginTrans(err)) << err.StandardText();
  for (int i = 0; i < extra; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "t%03d", (i * 7) % extra);
    InsertUser(conn_, {id, "同名 職員", "ドウメイ", "", std::string(id) + "@example.jp", "主事",
                       "同名"});
  }
  ASSERT_TRUE(conn_.CommitTrans(err)) << err.StandardText();
  const int total = 7 + extra;
  const int block = 40;
  for (const char* col : {"post", "name", "mail"}) {
    for (const char* type : {"0", "1"}) {
      std::map<std::string, int> seen;
      for (int start = 1; start <= total; start += block) {
        const std::string reply = Ask("102", {{"S_Col", col}, {"S_Type", type},
                                              {"S_pos", std::to_string(start)},
                                              {"B_pos", std::to_string(block)}});
        const std::vector<std::string> tokens = text::Split(reply, ",");
        ASSERT_EQ(tokens.size() % 6, 0u) << col << "/" << type << " from " << start << ": "
                                         << reply.substr(0, 200);
        for (size_t t = 1; t < tokens.size(); t += 6) ++seen[tokens[t]];
      }
      EXPECT_EQ(static_cast<int>(seen.size()), total) << col << "/" << type;
      int repeated = 0;
      std::string example;
      for (const auto& [id, times] : seen) {
        if (times != 1 && repeated++ == 0) example = id;
      }
      EXPECT_EQ(repeated, 0) << col << "/" << type << ", e.g. " << example;
    }
  }
}

TEST_P(RequestHttpTest, PagingNumbersOutsideSixteenBitsAreErrors) {
  for (const char* bad : {"abc", "40000", "", "1.5", "-32769"}) {
    HttpReply r = http_->Page({{"ReqNo", "102"}, {"DBFlg", "0"}, {"S_pos", bad}, {"B_pos", "5"}});
    EXPECT_EQ(r.status, 500) << bad;
    EXPECT_EQ(r.body.rfind("ERROR:", 0), 0u) << bad << ": " << r.body;
    r = http_->Page({{"ReqNo", "102"}, {"DBFlg", "0"}, {"S_pos", "1"}, {"B_pos", bad}});
    EXPECT_EQ(r.status, 500) << bad;
    EXPECT_EQ(r.body.rfind("ERROR:", 0), 0u) << bad << ": " << r.body;
  }
}

TEST_P(RequestHttpTest, MembersOfASection) {
  const std::string u001 = "山田 太郎,u001,1,010,yamada@example.jp,20000101,99999999";
  const std::string u002 = "伊藤 花子,u002,0,020,u002@example.jp," + today_ + ",99999999";
  const std::string u003 = "佐藤 次郎,u003,0,005,sato@example.jp,20200101," + yesterday_;
  EXPECT_EQ(Ask("104", {{"Group_cd", "0001"}}), u002 + "," + u001 + "," + u003);
  // Valid today: the one that starts today stays, the one that ended yesterday goes.
  EXPECT_EQ(Ask("104", {{"Group_cd", "0001"}, {"S_OPT", "1"}}), u002 + "," + u001);
  EXPECT_EQ(Ask("104", {{"Group_cd", "0001"}, {"S_Col", "name"}, {"S_Type", "1"}}),
            u001 + "," + u003 + "," + u002);
  EXPECT_EQ(Ask("104", {{"Group_cd", "0001"}, {"S_Col", "post"}}), u003 + "," + u001 + "," + u002);
  EXPECT_EQ(Ask("104", {{"Group_cd", "0001"}, {"S_Col", "term"}, {"S_Type", "1"}}),
            u002 + "," + u003 + "," + u001);
  // An unknown key orders by member order, and S_Type is then ignored.
  EXPECT_EQ(Ask("104", {{"Group_cd", "0001"}, {"S_Col", "zzz"}, {"S_Type", "1"}}),
            u002 + "," + u001 + "," + u003);
  EXPECT_EQ(Ask("104", {{"Group_cd", "0002"}}), "");
}

// ---------------------------------------------------------------------------------------------
// 106, 108

TEST_P(RequestHttpTest, UserPropertyHidesThePassword) {
  EXPECT_EQ(Ask("106", {{"User_cd", "u001"}}),
            "u001,山田 太郎,ヤマダ タロウ,********,yamada@example.jp,0,1234,部長,やまだ,1,3,山田 太郎");
  EXPECT_EQ(Ask("106", {{"User_cd", "U001"}}).substr(0, 5), "u001,");  // ids without case
  EXPECT_EQ(Ask("106", {{"User_cd", "u002"}}),
            "u002,伊藤 花子,イトウ ハナコ,,u002@example.jp,0,1234,課長,,1,3,伊藤 花子");
  EXPECT_EQ(Ask("106", {{"User_cd", "nobody"}}), ",,,,,,,,,,,");
  // The stored hash never appears in any reply.
  EXPECT_EQ(Ask("106", {{"User_cd", "admin"}}).find("$argon2"), std::string::npos);
}

TEST_P(RequestHttpTest, SectionsOfAUser) {
  // The primary membership first, although the other one starts later... and in staging the
  // section marked deleted is left out.
  EXPECT_EQ(Ask("108", {{"User_cd", "u002"}}),
            "u002,1,001,020,0003,総務課,20100401,99999999,u002,0,001,020,0001,総務部," + today_ +
                ",99999999");
  EXPECT_EQ(Ask("108", {{"User_cd", "u002"}}, "1"),
            "u002,0,001,020,0001,総務部," + today_ + ",99999999");
  EXPECT_EQ(Ask("108", {{"User_cd", "u004"}}), "");
}

// ---------------------------------------------------------------------------------------------
// 109, 110

TEST_P(RequestHttpTest, PostsInClassOrder) {
  EXPECT_EQ(Ask("109"), "010,部長,005,理事,020,課長");
  Exec(conn_, "DELETE FROM T_POST_MST");
  EXPECT_EQ(Ask("109"), "");
}

TEST_P(RequestHttpTest, MenusOfAUser) {
  // Menu file: 00(skipped) 01 02(facility) 07 11(facility, folded into 02) 21 23 52(skipped).
  const std::string names = "/スケジュール/施設予約/メール/掲示板/Webメール/";
  const std::string codes = "/01/02/07/21/23/";
  EXPECT_EQ(Ask("110", {{"User_cd", "u001"}}), "u001,/01/02/ZZ/21/ZZ/," + names + "," + codes);
  EXPECT_EQ(Ask("110", {{"User_cd", "u004"}}), ",/ZZ/ZZ/ZZ/ZZ/ZZ/," + names + "," + codes);
  // One null menu column makes the whole menu text null: nothing is usable.
  Exec(conn_, "UPDATE MENU_USER SET MENU79 = NULL WHERE USER_ID = ?", {"u001"});
  EXPECT_EQ(Ask("110", {{"User_cd", "u001"}}), "u001,/ZZ/ZZ/ZZ/ZZ/ZZ/," + names + "," + codes);
}

// ---------------------------------------------------------------------------------------------
// Settings file and database failures

TEST_P(RequestHttpTest, SettingsFileErrors) {
  const std::string ini = orgtest::SettingsText(orgtest::DefaultSettings(db_.dsn));
  // Missing key.
  server_.WriteShiftSrvIni("MAINFORM_BACK_COLOR=FFFFFF\r\n");
  EXPECT_EQ(Ask("101"), "ERROR:READINFOFILE_SV_FOLDER");
  // An invalid line anywhere fails every lookup.
  server_.WriteShiftSrvIni(ini + "BROKEN=\r\n");
  EXPECT_EQ(Ask("104", {{"Group_cd", "0001"}}), "ERROR:READINFOFILE_SV_FOLDER");
  server_.WriteShiftSrvIni(ini + "A=B=C\r\n");
  EXPECT_EQ(Ask("001"), "ERROR:READINFOFILE_SV_FOLDER");
  // Missing file.
  std::remove((server_.PageFolder() + "/SHIFTSRV.ini").c_str());
  EXPECT_EQ(Ask("109"), "ERROR:READINFOFILE_SV_FOLDER");
  // Fixed again: the next request reads the new file.
  server_.WriteShiftSrvIni(ini);
  EXPECT_EQ(Ask("109"), "010,部長,005,理事,020,課長");
}

TEST_P(RequestHttpTest, DatabaseThatIsDown) {
  // A second DSN on the same driver whose database cannot be reached.
  std::ofstream odbcIni(db_.odbcIni, std::ios::app);
  if (GetParam() == testsupport::DbKind::Postgres) {
    odbcIni << "\n[down]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort="
            << testsupport::FreePort() << "\nDatabase=orgshift\n";
  } else {
    odbcIni << "\n[down]\nDriver=SQLite3\nDatabase=/nonexistent-folder/none/x.db\n";
  }
  odbcIni.close();
  auto settings = orgtest::DefaultSettings("down");
  server_.WriteShiftSrvIni(orgtest::SettingsText(settings));
  for (const char* req : {"101", "102", "104", "106", "109", "110", "201"}) {
    EXPECT_EQ(Ask(req, {{"S_pos", "1"}, {"B_pos", "1"}}), "ERROR:DBOPEN") << req;
  }
  HttpClient other = server_.Client();
  HttpReply login = other.Post("/login", {{"USER_ID", "admin"}, {"PASSWORD", kAdminPw}});
  // A database that does not answer is no refused login.
  EXPECT_EQ(login.status, 503);
  EXPECT_EQ(login.body, "ERROR:DBOPEN");
  // The database login never shows in the log. The test cluster's password may also begin a
  // name the log rightly shows (the data source's), so only the password standing alone counts.
  if (!db_.password.empty()) {
    const std::string log = server_.Log();
    auto partOfName = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    };
    for (size_t at = log.find(db_.password); at != std::string::npos;
         at = log.find(db_.password, at + 1)) {
      const size_t end = at + db_.password.size();
      const bool alone = (at == 0 || !partOfName(log[at - 1])) &&
                         (end == log.size() || !partOfName(log[end]));
      EXPECT_FALSE(alone) << "the database password in the log: " << log;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile parameters and the reply's encoding

TEST_P(RequestHttpTest, HostileParametersAreOnlyValues) {
  // Quotes and SQL in a value are compared as text, never executed.
  EXPECT_EQ(Ask("105", {{"Group_cd", "0001' OR '1'='1"}}), ",,,,,,,");
  EXPECT_EQ(Ask("104", {{"Group_cd", "x'); DELETE FROM T_USER; --"}}), "");
  EXPECT_EQ(Ask("106", {{"User_cd", "u001\" OR \"\"=\""}}), ",,,,,,,,,,,");
  EXPECT_EQ(Ask("102", {{"S_Col", "NAME_KJ; DROP TABLE T_USER"}, {"S_pos", "1"}, {"B_pos", "1"}}),
            Records({"admin"}));
  // A NUL byte, bytes that are not CP932, a long value.
  HttpReply nul = http_->Get(std::string(orgshift::kShiftSrvPagePath) +
                             "?ReqNo=106&DBFlg=0&User_cd=u001%00x");
  EXPECT_EQ(nul.status, 200);
  EXPECT_EQ(nul.body, ",,,,,,,,,,,");
  HttpReply bad = http_->Get(std::string(orgshift::kShiftSrvPagePath) +
                             "?ReqNo=105&DBFlg=0&Group_cd=%FF%FE%80%A0");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, ",,,,,,,");
  EXPECT_EQ(Ask("106", {{"User_cd", std::string(3000, 'x')}}), ",,,,,,,,,,,");
  EXPECT_EQ(Ask("106", {{"User_cd", std::string(1500, 'x') + "あ"}}), ",,,,,,,,,,,");
  // A request line beyond the server's limit is refused with an "ERROR:" body.
  HttpReply huge = http_->Get(std::string(orgshift::kShiftSrvPagePath) +
                              "?ReqNo=106&DBFlg=0&User_cd=" + std::string(40000, 'x'));
  EXPECT_GE(huge.status, 400);
  EXPECT_NE(huge.body.find("ERROR:"), std::string::npos);
  // The tables are all still there.
  EXPECT_EQ(Ask("002", {{"S_Kbn", "U"}}), "7");
}

TEST_P(RequestHttpTest, RepliesAreCp932Bytes) {
  HttpReply r = http_->Page({{"ReqNo", "101"}, {"DBFlg", "0"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=Shift_JIS");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  const std::string expected =
      "0000,9999,本庁,0002,0000,市民部,0001,0000,総務部,0010,0009,分室,0003,0001,総務課";
  EXPECT_EQ(r.bytes, text::Utf8ToCp932(expected));
  EXPECT_NE(r.bytes, expected);  // not UTF-8
  // A character without a CP932 form arrives as "?".
  HttpReply u005 = http_->Page({{"ReqNo", "106"}, {"DBFlg", "0"}, {"User_cd", "u005"}});
  EXPECT_EQ(u005.bytes.rfind(text::Utf8ToCp932("u005,青木 ?,"), 0), 0u);
  // Japanese parameters are read from CP932 percent escapes.
  Exec(conn_, "UPDATE T_SECTION SET SEC_CD = ? WHERE SEC_CD = ?", {"ﾃｽﾄ", "0010"});
  EXPECT_EQ(Ask("105", {{"Group_cd", "ﾃｽﾄ"}}).rfind("ﾃｽﾄ,分室,", 0), 0u);
}

TEST_P(RequestHttpTest, ReadsWhoseStatementFailsAnswerOneCode) {
  // The staging copies and the post master gone: the statement of every read fails, and each
  // answers its code alone (the connection's close succeeds, so nothing follows it).
  for (const char* table :
       {"T_USER_WORK", "T_SECTION_WORK", "T_SECMEMBER_WORK", "MENU_USER_WORK", "T_POST_MST"}) {
    Exec(conn_, std::string("ALTER TABLE ") + table + " RENAME TO " + table + "_GONE");
  }
  const std::pair<const char*, orgtest::QueryParams> cases[] = {
      {"002", {{"S_Kbn", "U"}}},
      {"101", {}},
      {"102", {{"S_Col", "id"}, {"S_pos", "1"}, {"B_pos", "5"}}},
      {"102", {{"S_Col", "id"}, {"S_pos", "0"}, {"B_pos", "5"}}},  // only the position probe
      {"103", {{"Group_cd", "0000"}}},
      {"104", {{"Group_cd", "0001"}}},
      {"105", {{"Group_cd", "0001"}}},
      {"106", {{"User_cd", "u001"}}},
      {"107", {}},
      {"108", {{"User_cd", "u002"}}},
      {"109", {}},
      {"110", {{"User_cd", "u001"}}},
  };
  for (const auto& [req, params] : cases) {
    EXPECT_EQ(Ask(req, params, "1"), "ERROR:DBSELECT") << req;
  }
  // The live tables still answer.
  EXPECT_EQ(Ask("105", {{"Group_cd", "0002"}}), "0002,市民部,,B0002,001,,20260101,090000");
  // The reduced build's section list (after its session check) the same way.
  Exec(conn_, "ALTER TABLE T_SECTION RENAME TO T_SECTION_GONE");
  EXPECT_EQ(Ask("101"), "ERROR:DBSELECT");
  EXPECT_EQ(http_->Page({{"ReqNo", "101"}}, "/asp/orgshift/Server/DROPSRV.ASP").body,
            "ERROR:DBSELECT");
}

// ---------------------------------------------------------------------------------------------
// Reduced build

TEST_P(RequestHttpTest, ReducedBuild) {
  const std::string page = "/asp/orgshift/Server/DROPSRV.ASP";
  // Grouped by parent code, so 0003 (parent 0001) comes before 0010 (parent 0009), where the
  // full build goes by depth.
  EXPECT_EQ(http_->Page({{"ReqNo", "101"}}, page).body,
            "0000,9999,本庁,0002,0000,市民部,0001,0000,総務部,0003,0001,総務課,0010,0009,分室");
  EXPECT_EQ(http_->Page({{"ReqNo", "105"}}, page).body, "");
  EXPECT_EQ(http_->Page({{"ReqNo", "001"}}, page).body, "");
  EXPECT_EQ(http_->Page({{"ReqNo", "108"}}, page).body, "ERROR:NOREQUESTCODE");
  EXPECT_EQ(http_->Page({{"ReqNo", ""}}, page).body, "ERROR:NOREQUESTCODE");
  // A stored comma or line end cannot add a field or a line to the list.
  Exec(conn_, "UPDATE T_SECTION SET SEC_NM = ? WHERE SEC_CD = ?", {"A,B\r\nC", "0010"});
  EXPECT_EQ(http_->Page({{"ReqNo", "101"}}, page).body,
            "0000,9999,本庁,0002,0000,市民部,0001,0000,総務部,0003,0001,総務課,0010,0009,A，B  C");
  HttpClient anonymous = server_.Client();
  EXPECT_EQ(anonymous.Page({{"ReqNo", "101"}}, page).body, "ERROR:SESSIONCHECK");
  // A session check that cannot read the user table answers one code.
  Exec(conn_, "ALTER TABLE T_USER RENAME TO T_USER_GONE");
  EXPECT_EQ(http_->Page({{"ReqNo", "101"}}, page).body, "ERROR:DBSELECT");
  Exec(conn_, "ALTER TABLE T_USER_GONE RENAME TO T_USER");
  server_.WriteFile("asp/orgshift/Server/DROPSRV.ini", "SV_FOLDER=/x\r\n");
  EXPECT_EQ(http_->Page({{"ReqNo", "101"}}, page).body, "ERROR:READINFOFILE_LOCAL_DB_DSN");
}

// ---------------------------------------------------------------------------------------------
// Section hierarchy from the database

TEST_P(RequestHttpTest, SectionHierarchyFromTheLiveTable) {
  orgshift::Table2D result;
  std::string err;
  ASSERT_EQ(orgshift::BuildSecHierarchical(db_.dsn, db_.user, db_.password, result, err), 0)
      << err;
  ASSERT_EQ(result.size(), 12u);
  // 0000 (children 0002, 0001 -> 0003), then 0009 (-> 0010), then ADMN.
  EXPECT_EQ(result[0], (std::vector<std::string>{"0000", "0002", "0001", "0003", "0009", "0010",
                                                 "ADMN"}));
  EXPECT_EQ(result[10], (std::vector<std::string>{"1", "0", "1", "0", "1", "0", "0"}));
  const std::string S = "\x1c";
  auto prefix = [&](std::vector<std::string> marks) {
    marks.resize(21);
    std::string out;
    for (size_t i = 0; i < marks.size(); ++i) out += (i ? S : "") + marks[i];
    return out;
  };
  EXPECT_EQ(result[11][1], prefix({"", "├"}));
  EXPECT_EQ(result[11][3], prefix({"", "　", "└"}));
  EXPECT_EQ(result[1][3], "総務課");
}

INSTANTIATE_TEST_SUITE_P(Db, RequestHttpTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);
INSTANTIATE_TEST_SUITE_P(Db, ServerInfoSettingsTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

}  // namespace
