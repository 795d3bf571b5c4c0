// The chart's service client against replies as the organisation service writes them: what
// each call sends, how it names the fields of the reply, where the move sequences stop, and
// that every failure comes back as status -1 with the reply. No window and no server.
#include "documents/orgchart/chartclient.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using orgchart::ChartClient;
using orgchart::GroupStep;
using orgchart::MemberStep;
using Strings = std::vector<std::string>;

// A service that answers each query from a table (by request number, or by the whole query when
// that is listed) and records what was sent.
class RecordedService {
 public:
  std::map<std::string, std::string> replies;
  Strings sent;
  std::function<void(const std::string&)> onSend;  // before each reply
  ChartClient Client(const orgchart::InitialSetFlg& settings) {
    return {[this](const std::string& q) {
              sent.push_back(q);
              if (onSend) onSend(q);
              if (auto it = replies.find(q); it != replies.end()) return it->second;
              const std::string reqNo = q.substr(6, 3);  // "ReqNo=" and three digits
              if (auto it = replies.find(reqNo); it != replies.end()) return it->second;
              return std::string("ERROR:NOREQUESTCODE");
            },
            settings};
  }
  Strings ReqNos() const {
    Strings r;
    for (const auto& q : sent) r.push_back(q.substr(6, 3));
    return r;
  }
};

class ChartClientTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.DBFlg = "0"; }
  orgchart::InitialSetFlg settings_;
  RecordedService service_;
  ChartClient client_ = service_.Client(settings_);
};

// Replies of the test organisation: section 0001 holds 山田 (primary, post 01, since 2001) and
// 伊藤 (ended 2020); 0002 holds 佐藤 (primary, since 2020).
const char* const kMembers0001 =
    "山田 太郎,u001,1,01,yamada@example.jp,20010401,99999999,"
    "伊藤 花子,u002,0,,ito@example.jp,20150401,20200331";
const char* const kMembers0002 = "佐藤 次郎,u005,1,02,sato@example.jp,20200101,99999999";
const orgchart::ListOrder kOrder{"", "0", "0"};

TEST_F(ChartClientTest, ReadsNameTheFieldsOfEachRecord) {
  service_.replies = {
      {"001", "C0FFC0,2,1,0,1,Webメール,9,1,メール,4"},
      {"101", "0000,9999,本庁,0001,0000,総務部,0003,0001,総務課"},
      {"102", "山田 太郎,u001,部長,山田,yamada@example.jp,3,伊藤 花子,u002,,伊藤,ito@example.jp,4"},
      {"104", kMembers0001},
      {"105", "0003,総務課,総務,001002003,2,soumu,20240101,120000"},
      {"106", "u001,山田 太郎,ヤマダ タロウ,********,yamada,1,123,部長,山田,2,3,山田 太郎"},
      {"107", "soumu,,shimin"},
      {"108", "u001,1,1,01,0001,総務部,20010401,99999999,u001,0,2,,0003,総務課,20240401,20250331"},
      {"109", "01,部長,02,課長,03,"},
      {"110", "u001,/01/ZZ/71/,/スケジュール/施設予約/回覧/,/01/02/71/"},
  };
  const auto info = client_.GetServerInformation();
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.value.backColour, "C0FFC0");
  EXPECT_EQ(info.value.mailAddUseFlg, "0");
  EXPECT_EQ(info.value.menu23Name, "Webメール");
  EXPECT_EQ(info.value.menu07Idx, "4");

  const auto sections = client_.GetAllGroupList();
  ASSERT_EQ(sections.value.size(), 3u);
  EXPECT_EQ(sections.value[2].code, "0003");
  EXPECT_EQ(sections.value[2].parent, "0001");
  EXPECT_EQ(sections.value[2].name, "総務課");

  const auto users = client_.GetAllUserList({"name", "1", "3"}, 201, 200);
  EXPECT_EQ(service_.sent.back(),
            "ReqNo=102&DBFlg=0&S_Col=name&S_Type=1&S_OPT=3&S_pos=201&B_pos=200");
  ASSERT_EQ(users.value.size(), 2u);
  EXPECT_EQ(users.value[1].userId, "u002");
  EXPECT_EQ(users.value[1].postName, "");
  EXPECT_EQ(users.value[1].dspName, "伊藤");
  EXPECT_EQ(users.value[1].updKbn, "4");

  const auto members = client_.GetSpecificMember("0001", {"term", "1", "1"});
  EXPECT_EQ(service_.sent.back(), "ReqNo=104&DBFlg=0&Group_cd=0001&S_Col=term&S_Type=1&S_OPT=1");
  ASSERT_EQ(members.value.size(), 2u);
  const auto& ito = members.value[1];
  EXPECT_EQ(ito.name + "|" + ito.userId + "|" + ito.secKbn + "|" + ito.postCode + "|" + ito.mail +
                "|" + ito.start + "|" + ito.end,
            "伊藤 花子|u002|0||ito@example.jp|20150401|20200331");

  const auto group = client_.GetGroupProperty("0003");
  ASSERT_TRUE(group.value);
  EXPECT_EQ(group.value->dspName, "総務");
  EXPECT_EQ(group.value->bushoCd, "001002003");
  EXPECT_EQ(group.value->mailList, "soumu");

  const auto user = client_.GetUserProperty("u001");
  ASSERT_TRUE(user.value);
  EXPECT_EQ(user.value->nameKn, "ヤマダ タロウ");
  EXPECT_EQ(user.value->imailFlg, "1");
  EXPECT_EQ(user.value->dspName, "山田");
  EXPECT_EQ(user.value->mailUseFlg, "2");
  EXPECT_EQ(user.value->updKbn, "3");
  EXPECT_EQ(user.value->mailName, "山田 太郎");

  // The names of the mailing lists, an empty one included (the window leaves that out).
  EXPECT_EQ(client_.GetMailLists("総務").value, (Strings{"soumu", "", "shimin"}));
  EXPECT_EQ(service_.sent.back(), "ReqNo=107&DBFlg=0&M_List=%91%8D%96%B1");

  const auto held = client_.GetUsersGroup("u001");
  ASSERT_EQ(held.value.size(), 2u);
  EXPECT_EQ(held.value[1].secKbn, "0");
  EXPECT_EQ(held.value[1].userSeq, "2");
  EXPECT_EQ(held.value[1].sectionCode, "0003");
  EXPECT_EQ(held.value[1].sectionName, "総務課");
  EXPECT_EQ(held.value[1].end, "20250331");

  // A post without a name adds none.
  const auto posts = client_.GetPostMaster();
  ASSERT_TRUE(posts.value);
  ASSERT_EQ(posts.value->size(), 2u);
  EXPECT_EQ((*posts.value)[1].name, "課長");

  const auto menus = client_.GetMenuProperty("u001");
  ASSERT_TRUE(menus.value);
  EXPECT_EQ(menus.value->userId, "u001");
  Strings got;
  for (const auto& m : menus.value->menus) got.push_back(m.code + m.name + (m.enabled ? "+" : "-"));
  EXPECT_EQ(got, (Strings{"01スケジュール+", "02施設予約-", "71回覧+"}));
}

TEST_F(ChartClientTest, EmptyAndShortReplies) {
  service_.replies = {{"105", ",,,,,,,"},  {"106", ""},
                      {"108", ""},         {"109", ""},
                      {"110", "u1,/,/,/"},
                      {"104", "佐藤 花子,u002,0,02,sato@example.jp,20010401,99999999,"
                              "山田 太郎,u001,1,01,yamada@example.jp,2001"},
                      {"002", ""}};
  // A section code that names nothing: eight empty values, not the empty reply.
  const auto group = client_.GetGroupProperty("");
  ASSERT_TRUE(group.value);
  EXPECT_EQ(group.value->code, "");
  // A request answered with one record never comes back empty: an empty reply is another
  // program's.
  const auto user = client_.GetUserProperty("x");
  EXPECT_EQ(user.status, -1);
  EXPECT_EQ(user.error, "ERROR:-12152");
  EXPECT_TRUE(client_.GetUsersGroup("x").value.empty());
  EXPECT_FALSE(client_.GetPostMaster().value);
  // An empty menu table: the user and no menus.
  const auto menus = client_.GetMenuProperty("u1");
  ASSERT_TRUE(menus.value);
  EXPECT_TRUE(menus.value->menus.empty());
  // The service writes whole records only: one cut short is no reply of it.
  const auto members = client_.GetSpecificMember("0001", kOrder);
  EXPECT_EQ(members.status, -1);
  EXPECT_EQ(members.error, "ERROR:-12152");
  EXPECT_EQ(client_.GetAllCount("").value, 0);
}

TEST_F(ChartClientTest, UserCount) {
  struct Case {
    std::string reply;
    int status;
    long long count;
  };
  for (const Case& c : {Case{"450", 0, 450}, Case{"40000", 0, 40000}, Case{"12a", -1, 0},
                        Case{"99999999999999999999", -1, 0}, Case{"ERROR:DBSELECT", -1, 0}}) {
    service_.replies = {{"002", c.reply}};
    const auto count = client_.GetAllCount("5");
    EXPECT_EQ(count.status, c.status) << c.reply;
    EXPECT_EQ(count.value, c.count) << c.reply;
    // A count that is not a number is reported with the reply, like a failed one.
    EXPECT_EQ(count.error, c.status ? c.reply : "") << c.reply;
  }
  EXPECT_EQ(service_.sent.back(), "ReqNo=002&DBFlg=0&S_Kbn=U&S_OPT=5");
}

// Every call fails with the reply when it begins with "ERROR:". A reply with the code further
// on is data where a read's values are free text (a stored name may hold it), and no change's
// success: a change fails, as a reply of another program or a cut one.
TEST_F(ChartClientTest, EveryFailureIsStatusMinusOneWithTheReply) {
  for (const std::string failure : {"ERROR:DBOPEN", "ERROR:-12002", "OK ERROR:SQLEXEC"}) {
    service_.replies.clear();
    for (const char* r :
         {"001", "002", "101", "102", "103", "104", "105", "106", "107", "108", "109", "110", "201",
          "202", "203", "204", "205", "206", "207", "208", "209", "210", "211", "212", "213"}) {
      service_.replies[r] = failure;
    }
    const orgchart::UserValues user{};
    const orgchart::GroupValues group{};
    const std::vector<orgchart::Status> all = {
        client_.GetServerInformation(),
        client_.GetAllCount(""),
        client_.GetAllGroupList(),
        client_.GetAllUserList(kOrder, 1, 200),
        client_.GetSpecificGroup("0001"),
        client_.GetSpecificMember("0001", kOrder),
        client_.GetGroupProperty("0001"),
        client_.GetUserProperty("u1"),
        client_.GetMailLists(""),
        client_.GetUsersGroup("u1"),
        client_.GetPostMaster(),
        client_.GetMenuProperty("u1"),
        client_.InsertGroup(group),
        client_.UpdateGroup(group),
        client_.DeleteGroup("0001"),
        client_.InsertUser(user),
        client_.UpdateUser(user),
        client_.DeleteUser(user),
        client_.DeleteUser("u1"),
        client_.AddMember("0001", "u1"),
        client_.UpdateMember("0001", "u1", "0", "", "", ""),
        client_.DeleteMember("0001", "u1"),
        client_.SortGroup("1", "2", "3"),
        client_.SortMember("u1", "u2", "0001"),
        client_.ChangeGroupTree("0002", "0001"),
        client_.ChangeUserMenu("u1", "/"),
        client_.ChangeMember("u1", "0002", "G0001", 1, kOrder, "20240401", "20240331"),
        client_.ChangeGroup("0002", "0001", false),
        client_.ChangeGroup("0002", "0001", true)};
    const size_t firstChange = 12;
    for (size_t i = 0; i < all.size(); ++i) {
      if (failure.rfind("ERROR:", 0) != 0 && i < firstChange) continue;
      EXPECT_EQ(all[i].status, -1) << failure << " call " << i;
      if (failure.rfind("ERROR:", 0) == 0) {
        EXPECT_EQ(all[i].error, failure) << failure << " call " << i;
      } else {
        EXPECT_TRUE(all[i].error == "ERROR:-12152" || all[i].error == "ERROR:-12030")
            << failure << " call " << i << ": " << all[i].error;
      }
    }
  }
  // The settings reply is still taken apart: its text stands where the colour would.
  service_.replies = {{"001", "ERROR:READINFOFILE_SV_FOLDER"}};
  EXPECT_EQ(client_.GetServerInformation().value.backColour, "ERROR:READINFOFILE_SV_FOLDER");
}

TEST_F(ChartClientTest, ChangesSendTheirParametersEncodedWhereTheyCarryText) {
  service_.replies = {{"201", "OK"}, {"202", "OK"}, {"204", "OK"}, {"205", "OK"}, {"206", "OK"},
                      {"208", "OK"}, {"210", "OK"}, {"211", "OK"}, {"213", ""}};
  client_.InsertGroup({"0001", "総務 課", "総務", "soumu", "001002003"});
  client_.UpdateGroup({"0003", "A&B", "", "", ""});
  orgchart::UserValues u;
  u.userId = "u9";
  u.nameKj = "山田 一";
  u.nameKn = "ヤマダ";
  u.password = "pw1";
  u.mail = "a b";
  u.mailFl = "1";
  u.extTel = "1-2";
  u.postName = "部長";
  u.dspName = "山田";
  u.mailUse = "2";
  u.oldMailUse = "0";
  u.oldAliasFl = "0";
  u.oldAlias = "old a";
  u.mailName = "山";
  client_.InsertUser(u);
  client_.UpdateUser(u);
  client_.DeleteUser(u);
  client_.UpdateMember("0001", "u9", "1", "", "20240401", "99999999");
  client_.SortGroup("0002", "0001", "0000");
  client_.SortMember("u4", "u1", "0001");
  const auto menu = client_.ChangeUserMenu("u9", "/01/71/");
  EXPECT_EQ(menu.status, 0);  // the empty reply of 213 is its success
  const std::string user =
      "User_cd=u9&User_KJ=%8E%52%93%63+%88%EA&User_KN=%83%84%83%7D%83%5F&User_PS=pw1"
      "&Mail_AD=a+b&Mail_FL=1&Ext_TEL=1-2&Post_NM=%95%94%92%B7&Disp_NM=%8E%52%93%63&Mail_UFL=2";
  EXPECT_EQ(service_.sent,
            (Strings{
                "ReqNo=201&DBFlg=0&Group_cd=0001&Group_nm=%91%8D%96%B1+%89%DB&Disp_NM=%91%8D%96%B1"
                "&M_LIST=soumu&BUSHO_CD=001002003",
                "ReqNo=202&DBFlg=0&Group_cd=0003&Group_nm=A%26B&Disp_NM=&M_LIST=&BUSHO_CD=",
                "ReqNo=204&DBFlg=0&" + user + "&Mail_NM=%8E%52",
                "ReqNo=205&DBFlg=0&" + user +
                    "&OldMail_UFL=0&OldAlias_FL=0&OldAlias=old+a&Mail_NM=%8E%52",
                "ReqNo=206&DBFlg=0&" + user,
                "ReqNo=208&DBFlg=0&Group_cd=0001&User_cd=u9&Primary=1&Post_cd=&ST_Ymd=20240401"
                "&ED_Ymd=99999999",
                "ReqNo=210&DBFlg=0&Group_cd1=0002&Group_cd2=0001&Group_cd3=0000",
                "ReqNo=211&DBFlg=0&User_cd=u4&User_cd2=u1&Group_cd=0001",
                "ReqNo=213&DBFlg=0&User_cd=u9&User_Menu=/01/71/",
            }));
}

TEST_F(ChartClientTest, TheTableModeIsReadAtEachRequest) {
  service_.replies = {{"203", "OK"}};
  client_.DeleteGroup("0003");
  settings_.DBFlg = "1";
  client_.DeleteGroup("0003");
  EXPECT_EQ(service_.sent,
            (Strings{"ReqNo=203&DBFlg=0&Group_cd=0003", "ReqNo=203&DBFlg=1&Group_cd=0003"}));
}

// ---------------------------------------------------------------------------------------------
// Member moves

class ChangeMemberTest : public ChartClientTest {
 protected:
  void SetUp() override {
    ChartClientTest::SetUp();
    service_.replies = {{"ReqNo=104&DBFlg=0&Group_cd=0001&S_Col=&S_Type=0&S_OPT=0", kMembers0001},
                        {"ReqNo=104&DBFlg=0&Group_cd=0002&S_Col=&S_Type=0&S_OPT=0", kMembers0002},
                        {"207", "OK"},
                        {"208", "OK"},
                        {"209", "OK"},
                        // After 207: the source as listed and the bare membership 207
                        // makes (today on, no post).
                        {"ReqNo=108&DBFlg=0&User_cd=u001",
                         "u001,1,1,01,0001,総務部,20010401,99999999,"
                         "u001,0,2,,0002,市民部,20240401,99999999"},
                        {"ReqNo=108&DBFlg=0&User_cd=u002",
                         "u002,0,2,,0001,総務部,20150401,20200331,"
                         "u002,0,1,,0002,市民部,20240401,99999999"},
                        {"ReqNo=108&DBFlg=0&User_cd=u009",
                         "u009,0,1,,0001,総務部,20240401,99999999,"
                         "u009,0,2,,0002,市民部,20240401,99999999"},
                        {"ReqNo=108&DBFlg=0&User_cd=u005",
                         "u005,1,1,02,0002,市民部,20200101,99999999,"
                         "u005,0,2,,0001,総務部,20240401,99999999"}};
  }
  orgchart::MemberChange Change(const std::string& user, const std::string& to,
                                const std::string& fromKey, long mode) {
    return client_.ChangeMember(user, to, fromKey, mode, kOrder, "20240401", "20240331");
  }
};

TEST_F(ChangeMemberTest, MoveTransferAndAdd) {
  // A move carries the flag and both dates over and removes the old membership.
  auto c = Change("u001", "0002", "G0001", 1);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.step, MemberStep::Done);
  EXPECT_EQ(service_.ReqNos(), (Strings{"104", "104", "207", "108", "209", "208"}));
  EXPECT_EQ(service_.sent[2], "ReqNo=207&DBFlg=0&Group_cd=0002&User_cd=u001");
  EXPECT_EQ(service_.sent[4], "ReqNo=209&DBFlg=0&Group_cd=0001&User_cd=u001");
  EXPECT_EQ(service_.sent[5],
            "ReqNo=208&DBFlg=0&Group_cd=0002&User_cd=u001&Primary=1&Post_cd=&ST_Ymd=20010401"
            "&ED_Ymd=99999999");

  // A transfer ends the old membership yesterday and starts the new one today; the
  // membership kept as history keeps its post, the new one starts without a post.
  service_.sent.clear();
  c = Change("u001", "0002", "G0001", 2);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(service_.ReqNos(), (Strings{"104", "104", "207", "108", "208", "208"}));
  EXPECT_EQ(service_.sent[4],
            "ReqNo=208&DBFlg=0&Group_cd=0001&User_cd=u001&Primary=1&Post_cd=01&ST_Ymd=20010401"
            "&ED_Ymd=20240331");
  EXPECT_EQ(service_.sent[5],
            "ReqNo=208&DBFlg=0&Group_cd=0002&User_cd=u001&Primary=1&Post_cd=&ST_Ymd=20240401"
            "&ED_Ymd=99999999");

  // A transfer of a membership that begins today or later has no history to keep.
  service_.sent.clear();
  service_.replies["ReqNo=104&DBFlg=0&Group_cd=0001&S_Col=&S_Type=0&S_OPT=0"] =
      "新人,u009,0,,,20240401,99999999";
  c = Change("u009", "0002", "G0001", 2);
  EXPECT_EQ(service_.ReqNos(), (Strings{"104", "104", "207", "108", "209", "208"}));
  EXPECT_EQ(c.status, 0);

  // From the user list: the target's members, 207, and the read that shows the membership is
  // the bare one 207 made.
  service_.sent.clear();
  c = Change("u001", "0002", "", 0);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(service_.ReqNos(), (Strings{"104", "207", "108"}));

  // Another mode from a section leaves the old membership and sets the new one.
  service_.sent.clear();
  Change("u005", "0001", "G0002", 0);
  EXPECT_EQ(service_.ReqNos(), (Strings{"104", "104", "207", "108", "208"}));

  // An empty answer to 207 is no answer the service gives (it says OK): the move stops there,
  // and what the service holds is read back to settle it.
  service_.sent.clear();
  service_.replies["207"] = "";
  c = Change("u005", "0001", "G0002", 1);
  EXPECT_EQ(c.status, -1);
  EXPECT_EQ(c.step, MemberStep::AddFailed);
  EXPECT_EQ(service_.ReqNos(), (Strings{"104", "104", "207", "108"}));
}

TEST_F(ChangeMemberTest, RefusalsChangeNothing) {
  // Already in the target section: the name comes back for the message.
  auto c = Change("u002", "0001", "", 0);
  EXPECT_EQ(c.status, -1);
  EXPECT_EQ(c.step, MemberStep::AlreadyMember);
  EXPECT_EQ(c.name, "伊藤 花子");
  EXPECT_EQ(service_.ReqNos(), (Strings{"104"}));
  // The service takes ids without regard to the case of their letters: a membership another
  // client stored as "U005" is u005's, and 207 would reset its primary flag.
  service_.sent.clear();
  c = Change("U002", "0001", "", 0);
  EXPECT_EQ(c.step, MemberStep::AlreadyMember);
  service_.sent.clear();
  c = Change("U005", "0002", "", 0);
  EXPECT_EQ(c.step, MemberStep::AlreadyMember);
  EXPECT_EQ(c.name, "佐藤 次郎");
  EXPECT_EQ(service_.ReqNos(), (Strings{"104"}));

  // The source section does not list the user.
  service_.sent.clear();
  c = Change("u003", "0002", "G0001", 1);
  EXPECT_EQ(c.status, -1);
  EXPECT_EQ(c.step, MemberStep::SourceMissing);
  EXPECT_EQ(service_.ReqNos(), (Strings{"104", "104"}));

  // A membership that has ended (u002's ended 2020/03/31) is neither moved, transferred nor
  // copied: nothing is written, its end comes back for the message.
  for (long mode : {0L, 1L, 2L}) {
    service_.sent.clear();
    c = Change("u002", "0002", "G0001", mode);
    EXPECT_EQ(c.step, MemberStep::SourceEnded) << mode;
    EXPECT_EQ(c.sourceEnd, "20200331");
    EXPECT_EQ(service_.ReqNos(), (Strings{"104", "104"}));
  }

  // A record cut short is no reply of the service, in the target section or the source one:
  // the list fails as another program's, and nothing is written.
  service_.replies["ReqNo=104&DBFlg=0&Group_cd=0002&S_Col=&S_Type=0&S_OPT=0"] =
      std::string(kMembers0002) + ",山田 太郎,u001,1";
  service_.sent.clear();
  c = Change("u001", "0002", "G0001", 1);
  EXPECT_EQ(c.step, MemberStep::TargetListFailed);
  EXPECT_EQ(c.error, "ERROR:-12152");
  service_.replies["ReqNo=104&DBFlg=0&Group_cd=0001&S_Col=&S_Type=0&S_OPT=0"] =
      "佐藤 花子,u009,0,02,sato@example.jp,20010401,99999999,山田 太郎,u001,1,01";
  service_.replies["ReqNo=104&DBFlg=0&Group_cd=0002&S_Col=&S_Type=0&S_OPT=0"] = kMembers0002;
  service_.sent.clear();
  c = Change("u001", "0002", "G0001", 1);
  EXPECT_EQ(c.step, MemberStep::SourceListFailed);
  EXPECT_EQ(c.error, "ERROR:-12152");
  EXPECT_EQ(service_.ReqNos(), (Strings{"104", "104"}));
}

TEST_F(ChangeMemberTest, AFailedStepStopsTheMoveWithItsReply) {
  struct Case {
    std::string failing;  // the query (or request number) that fails
    MemberStep step;
    Strings sent;
  };
  const Case cases[] = {
      {"ReqNo=104&DBFlg=0&Group_cd=0002&S_Col=&S_Type=0&S_OPT=0",
       MemberStep::TargetListFailed,
       {"104"}},
      {"ReqNo=104&DBFlg=0&Group_cd=0001&S_Col=&S_Type=0&S_OPT=0",
       MemberStep::SourceListFailed,
       {"104", "104"}},
      // After a failed change the memberships are read for the message (a reply given up
      // on may have been carried out); a failure that is no refusal takes nothing back.
      {"207", MemberStep::AddFailed, {"104", "104", "207", "108"}},
      {"209", MemberStep::OldFailed, {"104", "104", "207", "108", "209", "108"}},
      {"208", MemberStep::UpdateFailed, {"104", "104", "207", "108", "209", "208", "108"}},
  };
  for (const Case& c : cases) {
    SetUp();
    service_.sent.clear();
    service_.replies[c.failing] = "ERROR:HTTP 502";
    const auto got = Change("u001", "0002", "G0001", 1);
    EXPECT_EQ(got.status, -1) << c.failing;
    EXPECT_EQ(got.step, c.step) << c.failing;
    EXPECT_EQ(got.error, "ERROR:HTTP 502") << c.failing;
    EXPECT_EQ(service_.ReqNos(), c.sent) << c.failing;
  }
  // After a failed removal of the old membership the chart never removes the new one: 207
  // answers OK also for a membership another administrator made, and a failed reply may
  // still have been carried out. It reports what the read-back shows.
  struct Held {
    const char* name;
    std::string reply108;
    std::optional<bool> inTarget, inSource;
    Strings held;
  };
  const Held held[] = {
      {"both, the new one bare as 207 makes it",
       "u001,1,1,01,0001,総務部,20010401,99999999,u001,0,2,,0002,市民部,20240401,99999999",
       true, true, {"総務部", "市民部"}},
      {"another's membership only", "u001,0,1,030,0003,総務課,20010401,99999999", false, false,
       {"総務課"}},
      {"unread", "ERROR:DBOPEN", std::nullopt, std::nullopt, {}},
  };
  for (const Held& h : held) {
    SCOPED_TRACE(h.name);
    SetUp();
    service_.sent.clear();
    service_.replies["209"] = "ERROR:-12002";
    // The check after 207 sees the bare new membership; the read after the failure `reply108`.
    int reads = 0;
    const std::string check = service_.replies["ReqNo=108&DBFlg=0&User_cd=u001"];
    service_.replies.erase("ReqNo=108&DBFlg=0&User_cd=u001");
    service_.replies["108"] = check;
    service_.onSend = [&](const std::string& q) {
      if (q.compare(6, 3, "108") == 0 && ++reads == 2) service_.replies["108"] = h.reply108;
    };
    const auto got = Change("u001", "0002", "G0001", 1);
    service_.onSend = nullptr;
    EXPECT_EQ(got.step, MemberStep::OldFailed);
    EXPECT_EQ(service_.ReqNos(), (Strings{"104", "104", "207", "108", "209", "108"}));
    EXPECT_EQ(got.inTarget, h.inTarget);
    EXPECT_EQ(got.inSource, h.inSource);
    EXPECT_EQ(got.heldAfter.has_value(), h.inTarget.has_value());
    if (got.heldAfter) {
      EXPECT_EQ(*got.heldAfter, h.held);
    } else {
      EXPECT_EQ(got.readError, "ERROR:DBOPEN");
    }
  }
}

// A removal of the old membership that failed, but whose membership is gone when read back
// (carried out after all, or repeated on its way and refused the second time as "no such
// row"), is done: the move goes on and the new membership gets the old one's values, never
// taken back (it is the user's only membership left).
TEST_F(ChangeMemberTest, ARemovalFoundDoneGoesOnWithTheNewMembership) {
  // An ended membership beside it is history, no place the user works in today.
  const std::string ended = ",u001,0,3,,0003,総務課,20150401,20200331";
  for (const auto& [reply, also] :
       std::vector<std::pair<std::string, std::string>>{
           {"ERROR:-12002", ""},
           {"ERROR:-12030", ended},
           {"ERROR:RECDELETEfunDelCirMember\r\n対象のデータが存在しません。", ""},
           {"ERROR:RECDELETEfunDelCirMember\r\n対象のデータが存在しません。", ended}}) {
    SCOPED_TRACE(reply + also);
    SetUp();
    service_.sent.clear();
    service_.replies["209"] = reply;
    const std::string check = service_.replies["ReqNo=108&DBFlg=0&User_cd=u001"];
    service_.replies.erase("ReqNo=108&DBFlg=0&User_cd=u001");
    service_.replies["108"] = check;
    int reads = 0;
    service_.onSend = [&](const std::string& q) {
      if (q.compare(6, 3, "108") == 0 && ++reads == 2)
        service_.replies["108"] = "u001,0,1,,0002,市民部,20240401,99999999" + also;
    };
    const auto got = Change("u001", "0002", "G0001", 1);
    service_.onSend = nullptr;
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(service_.ReqNos(), (Strings{"104", "104", "207", "108", "209", "108", "208"}));
    EXPECT_EQ(service_.sent.back(),
              "ReqNo=208&DBFlg=0&Group_cd=0002&User_cd=u001&Primary=1&Post_cd=&ST_Ymd=20010401"
              "&ED_Ymd=99999999");
  }
  // A refusal with the old membership still there changed nothing: the new one goes again.
  SetUp();
  service_.sent.clear();
  service_.replies["ReqNo=209&DBFlg=0&Group_cd=0001&User_cd=u001"] = "ERROR:TIMESTAMP";
  const auto refused = Change("u001", "0002", "G0001", 1);
  EXPECT_EQ(refused.step, MemberStep::OldFailed);
  EXPECT_TRUE(refused.targetRemoved);
  EXPECT_EQ(service_.ReqNos(), (Strings{"104", "104", "207", "108", "209", "108", "209", "108"}));
  EXPECT_EQ(service_.sent[6], "ReqNo=209&DBFlg=0&Group_cd=0002&User_cd=u001");
}

TEST(RefusedByServiceTest, OnlyTheServicesOwnRefusalsCount) {
  // A refusal did nothing and may be taken back around; a transport failure, or a failure at
  // or after the commit, leaves the outcome open.
  for (const char* refused : {"ERROR:LASTADMIN", "ERROR:ALREADYPRIMARY", "ERROR:RECUPDATEx",
                              "ERROR:TIMESTAMP", "ERROR:ALREADYPRIMARYERROR:DBCLOSE",
                              // The user refusals: a line break and the message after the head.
                              "ERROR:\r\n入力された【ユーザーID】は", "ERROR:\r\n入力された【エイリアス】は",
                              "ERROR:", "ERROR:DBROLLBACK"}) {
    EXPECT_TRUE(orgchart::RefusedByService(refused)) << refused;
  }
  for (const char* open : {"ERROR:-12002", "ERROR:HTTP 500", "ERROR:DBCOMMIT", "ERROR:DBCLOSE",
                           "ERROR:DBCLOSEERROR:RECUPDATE", "ERROR:DBCOMMITUNKNOWN", "ERROR:12030",
                           "OK", "", "x ERROR:LASTADMIN"}) {
    EXPECT_FALSE(orgchart::RefusedByService(open)) << open;
    EXPECT_FALSE(orgchart::WrittenAfterCommit(open)) << open;
  }
  // Written once the change is committed: the change was made, a step after it failed.
  for (const char* after :
       {"ERROR:DELETEFOLDERエラー番号 1 Operation not permitted", "ERROR:SETAPPLICATIONVALUEx",
        "ERROR:DELETEFOLDERxERROR:DBCLOSE",
        "ERROR:ADDMAILUSERthe account of u005 could not be removed yet; the next change removes "
        "it"}) {
    EXPECT_FALSE(orgchart::RefusedByService(after)) << after;
    EXPECT_TRUE(orgchart::WrittenAfterCommit(after)) << after;
  }
  // The same code before the commit is a refusal.
  for (const char* before : {"ERROR:ADDMAILUSERパスワードを入力してください。",
                             "ERROR:ADDMAILUSERthe mailbox of an earlier user u005 is still there",
                             "ERROR:ADDMAILUSERuser exists"}) {
    EXPECT_TRUE(orgchart::RefusedByService(before)) << before;
    EXPECT_FALSE(orgchart::WrittenAfterCommit(before)) << before;
  }
}

// ---------------------------------------------------------------------------------------------
// Section moves and copies

TEST_F(ChartClientTest, ChangeGroupMovesOrCopies) {
  service_.replies = {
      {"212", "OK"}, {"105", "0003,総務課,総務,001002003,2,soumu,20240101,120000"}, {"201", "OK"}};
  EXPECT_EQ(client_.ChangeGroup("0003", "0002", false).step, GroupStep::Done);
  EXPECT_EQ(service_.sent, (Strings{"ReqNo=212&DBFlg=0&Group_cd1=0003&Group_cd2=0002"}));

  // A copy carries the name and display name only.
  service_.sent.clear();
  EXPECT_EQ(client_.ChangeGroup("0003", "0002", true).status, 0);
  EXPECT_EQ(service_.sent, (Strings{"ReqNo=105&DBFlg=0&Group_cd=0003",
                                    "ReqNo=201&DBFlg=0&Group_cd=0002&Group_nm=%91%8D%96%B1%89%DB"
                                    "&Disp_NM=%91%8D%96%B1&M_LIST=&BUSHO_CD="}));

  struct Case {
    std::string reply105, reply201;
    GroupStep step;
    size_t sent;
  };
  for (const Case& c : {Case{",,,,,,,", "OK", GroupStep::SourceMissing, 1},
                        // Never the service's reply to a request of one record.
                        Case{"", "OK", GroupStep::ReadFailed, 1},
                        Case{"ERROR:DBSELECT", "OK", GroupStep::ReadFailed, 1},
                        Case{"0003,総務課,,,,,,", "ERROR:ALREADYBUSHO", GroupStep::BushoUsed, 2},
                        Case{"0003,総務課,,,,,,", "ERROR:SQLEXEC", GroupStep::CreateFailed, 2}}) {
    service_.replies["105"] = c.reply105;
    service_.replies["201"] = c.reply201;
    service_.sent.clear();
    const auto got = client_.ChangeGroup("0003", "0002", true);
    EXPECT_EQ(got.status, -1) << c.reply105 << c.reply201;
    EXPECT_EQ(got.step, c.step) << c.reply105 << c.reply201;
    EXPECT_EQ(service_.sent.size(), c.sent) << c.reply105 << c.reply201;
  }
}

}  // namespace
