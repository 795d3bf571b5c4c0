// The change requests' parameter rules: a table of bad values per request, each refused with
// one reply naming the parameter and with every organisation table unchanged; stored values
// that the replies cannot carry as they are.
#include <algorithm>
#include <tuple>

#include "platform/text/encoding.h"
#include "server/maintenance/tests/fixture.h"

namespace mainttest {
namespace {

using Params = orgtest::QueryParams;

class CheckTest : public OrgTest {
 protected:
  // Every row of the organisation tables and their staging copies.
  Rows Everything() {
    Rows all;
    for (const char* t : {"T_USER", "T_SECTION", "T_SECMEMBER", "MENU_USER", "T_PASSGEN",
                          "T_SCHOPEN"}) {
      for (const std::string suffix : {"", "_WORK"}) {
        for (auto& r : Q(std::string("SELECT * FROM ") + t + suffix)) {
          r.insert(r.begin(), t + suffix);
          all.push_back(std::move(r));
        }
      }
    }
    std::sort(all.begin(), all.end());
    return all;
  }
  std::string Ask(const std::string& reqNo, Params params, const std::string& flg = "0") {
    params.insert(params.begin(), {{"ReqNo", reqNo}, {"DBFlg", flg}});
    return Get(Query(params));
  }
  // Sends each request (its number, and its parameters with one value marked "@") with each
  // value in the mark's place, as the raw bytes a client sends, on the live tables and on the
  // staging copies: every one is refused naming the marked parameter, for the value's reason.
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  void ExpectEachRefused(const Pairs& requests, const Pairs& values) {
    for (const auto& [reqNo, params] : requests) {
      const size_t at = params.find('@');
      const size_t amp = params.rfind('&', at);
      const size_t nameStart = amp == std::string::npos ? 0 : amp + 1;
      const std::string field = params.substr(nameStart, at - 1 - nameStart);
      for (const auto& [value, why] : values) {
        for (const char* flg : {"0", "1"}) {
          const std::string raw = "ReqNo=" + reqNo + "&DBFlg=" + flg + "&" +
                                  params.substr(0, at) + value + params.substr(at + 1);
          SCOPED_TRACE(raw);
          EXPECT_EQ(Get(raw), "ERROR:INVALIDPARAMETER:" + field + "\r\n" + why);
        }
      }
    }
  }
};

const std::string kLong(4000, 'x');
constexpr const char* kSentAsUtf8 = "sent as UTF-8, CP932 text is needed";

struct BadCase {
  std::string reqNo;
  Params params;
  std::string refused;   // the parameter the reply names
  bool staging = true;   // also tried on the (empty) staging copies
};

TEST_P(CheckTest, BadValuesAreRefusedAndChangeNothing) {
  const Params user = {{"User_cd", "n1"}, {"User_KJ", "名前"}, {"User_KN", "ナマエ"},
                       {"User_PS", "pw"}};
  auto without = [](Params p, const std::string& k) {
    p.erase(std::remove_if(p.begin(), p.end(), [&](const auto& kv) { return kv.first == k; }),
            p.end());
    return p;
  };
  auto with = [](Params p, const std::string& k, const std::string& v) {
    for (auto& kv : p) {
      if (kv.first == k) {
        kv.second = v;
        return p;
      }
    }
    p.emplace_back(k, v);
    return p;
  };
  const Params member = {{"Group_cd", "0001"}, {"User_cd", "u02"}, {"Primary", "0"},
                         {"ST_Ymd", "20200101"}, {"ED_Ymd", "99999999"}};
  const BadCase cases[] = {
      // Sections.
      {"201", {}, "Group_cd"},
      {"201", {{"Group_cd", "0000"}}, "Group_nm"},
      {"201", {{"Group_cd", "0000"}, {"Group_nm", "偽課,9999,FAKE-ROOT"}}, "Group_nm"},
      {"201", {{"Group_cd", "0000"}, {"Group_nm", std::string(201, 'n')}}, "Group_nm"},
      {"201", {{"Group_cd", "0000"}, {"Group_nm", "N"}, {"Disp_NM", "a\r\nb"}}, "Disp_NM"},
      {"201", {{"Group_cd", "0000"}, {"Group_nm", "N"}, {"BUSHO_CD", "B 1"}}, "BUSHO_CD"},
      {"201", {{"Group_cd", "0000"}, {"Group_nm", "N"}, {"M_LIST", "../x"}}, "M_LIST"},
      {"201", {{"Group_cd", "../0000"}, {"Group_nm", "N"}}, "Group_cd"},
      {"202", {{"Group_cd", "0001"}, {"Group_nm", "A\x01"}}, "Group_nm"},
      {"203", {{"Group_cd", ""}}, "Group_cd"},
      {"203", {{"Group_cd", "00\\01"}}, "Group_cd"},
      // Users: the hostile ids and free texts.
      {"204", {}, "User_cd"},
      {"204", with(user, "User_cd", ""), "User_cd"},
      {"204", with(user, "User_cd", "../../etc/passwd"), "User_cd"},
      {"204", with(user, "User_cd", "a/b"), "User_cd"},
      {"204", with(user, "User_cd", "a\\b"), "User_cd"},
      {"204", with(user, "User_cd", "a\r\nERROR:INJECTED"), "User_cd"},
      {"204", with(user, "User_cd", "a\tb"), "User_cd"},
      {"204", with(user, "User_cd", "a b"), "User_cd"},
      {"204", with(user, "User_cd", "a,b"), "User_cd"},
      {"204", with(user, "User_cd", kLong), "User_cd"},
      // A value that would begin a reply as a failure does.
      {"204", with(user, "User_cd", "ERROR:1"), "User_cd"},
      {"204", with(user, "User_KJ", "ERROR:山田"), "User_KJ"},
      {"201", {{"Group_cd", "0000"}, {"Group_nm", "ERROR:対策室"}}, "Group_nm"},
      {"204", {{"User_cd", "n1"}}, "User_KJ"},  // no name at all
      {"204", without(user, "User_KJ"), "User_KJ"},
      {"204", with(user, "User_KJ", ""), "User_KJ"},
      {"204", without(user, "User_KN"), "User_KN"},
      {"204", with(user, "User_KN", ""), "User_KN"},
      {"204", with(user, "User_KJ", "山田,太郎"), "User_KJ"},
      {"204", with(user, "User_KN", "ヤマダ\nタロウ"), "User_KN"},
      {"204", with(user, "User_PS", "p\rw"), "User_PS"},
      {"204", with(user, "Mail_AD", "a,b@example.jp"), "Mail_AD"},
      {"204", with(user, "Mail_FL", "2"), "Mail_FL"},
      {"204", with(user, "Ext_TEL", std::string(51, '1')), "Ext_TEL"},
      {"204", with(user, "Post_NM", "係長,課長"), "Post_NM"},
      {"204", with(user, "Disp_NM", "\x7f"), "Disp_NM"},
      {"204", with(user, "Mail_UFL", "yes"), "Mail_UFL"},
      {"204", with(user, "Mail_UFL", "4"), "Mail_UFL"},
      {"205", with(with(user, "User_cd", "u01"), "OldMail_UFL", "10"), "OldMail_UFL"},
      {"204", with(user, "Mail_NM", "a,b"), "Mail_NM"},
      {"205", with(user, "User_cd", ""), "User_cd"},
      {"205", {{"User_cd", "u01"}}, "User_KJ"},
      {"205", with(with(user, "User_cd", "u01"), "User_KJ", ""), "User_KJ"},
      {"205", without(with(user, "User_cd", "u01"), "User_KN"), "User_KN"},
      {"205", with(with(user, "User_cd", "u01"), "User_KN", ""), "User_KN"},
      {"205", with(with(user, "User_cd", "u01"), "User_KJ", "a,b"), "User_KJ"},
      {"205", with(with(user, "User_cd", "u01"), "OldAlias_FL", "x"), "OldAlias_FL"},
      {"206", {}, "User_cd"},
      {"206", {{"User_cd", "u01\r\n"}}, "User_cd"},
      // Memberships.
      {"207", {}, "Group_cd"},
      {"207", {{"Group_cd", "0004"}}, "User_cd"},
      {"207", {{"Group_cd", "0004"}, {"User_cd", "../../etc/passwd"}}, "User_cd"},
      {"207", {{"Group_cd", "0004"}, {"User_cd", ""}}, "User_cd"},
      {"207", {{"Group_cd", "7777"}, {"User_cd", "u01"}}, "Group_cd", false},  // no such section
      {"207", {{"Group_cd", "0004"}, {"User_cd", "nobody"}}, "User_cd", false},  // no such user
      {"208", with(member, "Primary", "'"), "Primary"},
      {"208", with(member, "Primary", ""), "Primary"},
      {"208", with(member, "ST_Ymd", "../../etc/passwd"), "ST_Ymd"},
      {"208", with(member, "ST_Ymd", "20230229"), "ST_Ymd"},  // no such day
      {"208", with(member, "ED_Ymd", "2030-01-01"), "ED_Ymd"},
      {"208", with(member, "ED_Ymd", "20301301"), "ED_Ymd"},
      {"208", with(with(member, "ST_Ymd", "20250101"), "ED_Ymd", "20241231"), "ST_Ymd"},
      {"208", with(member, "Post_cd", "P/1"), "Post_cd"},
      {"209", {{"Group_cd", "0001"}}, "User_cd"},
      // Order, moves and menus.
      {"210", {{"Group_cd1", "0001"}, {"Group_cd3", "0000"}}, "Group_cd2"},
      {"210", {{"Group_cd1", "0001"}, {"Group_cd2", "0004"}}, "Group_cd3"},
      {"211", {{"Group_cd", "0001"}, {"User_cd", "u01"}}, "User_cd2"},
      {"212", {{"Group_cd1", "0002"}}, "Group_cd2"},
      {"212", {{"Group_cd1", "0002"}, {"Group_cd2", ".."}}, "Group_cd2"},
      {"213", {{"User_Menu", "/01/"}}, "User_cd"},
      {"213", {{"User_cd", "u01"}, {"User_Menu", "/01/\r\n"}}, "User_Menu"},
  };
  const Rows before = Everything();
  for (const auto& c : cases) {
    for (const char* flg : {"0", "1"}) {
      SCOPED_TRACE(c.reqNo + " " + Query(c.params) + " DBFlg=" + flg);
      if (std::string(flg) == "1" && !c.staging) continue;  // staging rows: see below
      const std::string reply = Ask(c.reqNo, c.params, flg);
      const std::string head = "ERROR:INVALIDPARAMETER:" + c.refused + "\r\n";
      EXPECT_EQ(reply.substr(0, head.size()), head) << reply;
      EXPECT_EQ(reply.find("ERROR:", 1), std::string::npos) << "one error: " << reply;
    }
  }
  EXPECT_EQ(Everything(), before);
}

TEST_P(CheckTest, BytesThatAreNotCp932TextAreRefusedAndChangeNothing) {
  // Each request with one of its values (marked "@") in raw bytes, as a client could send it.
  const Pairs requests = {
      {"201", "Group_cd=0000&Group_nm=@"},
      {"202", "Group_cd=0001&Group_nm=@"},
      {"203", "Group_cd=@"},
      {"204", "User_cd=n1&User_KJ=@&User_KN=k"},
      {"205", "User_cd=u01&User_KJ=k&User_KN=@"},
      {"206", "User_cd=@"},
      {"207", "Group_cd=0004&User_cd=@"},
      {"208", "Group_cd=0001&User_cd=u02&Primary=0&Post_cd=@"},
      {"209", "Group_cd=@&User_cd=u02"},
      {"210", "Group_cd1=0001&Group_cd2=@&Group_cd3=0000"},
      {"211", "Group_cd=0001&User_cd=u01&User_cd2=@"},
      {"212", "Group_cd1=0002&Group_cd2=@"},
      {"213", "User_cd=u01&User_Menu=@"},
      // A value the request does not read is no way round it.
      {"201", "Group_cd=0000&Group_nm=N&Note=@"},
  };
  const Pairs values = {
      {"%82", "not CP932 text"},                // a lead byte alone
      {"a%82+", "not CP932 text"},              // a lead byte before a blank
      {"%E4%BC%81", kSentAsUtf8},               // UTF-8 pasted from a terminal
      {"%A0", "not CP932 text"},                // a byte CP932 does not define
      {"ab%00cd", "holds a control character"},
      {"a%0D%0Ab", "holds a control character"},
      {"a%09", "holds a control character"},
  };
  const Rows before = Everything();
  ExpectEachRefused(requests, values);
  EXPECT_EQ(Everything(), before);
}

// Cases run end to end: through orgshift_s, over HTTP, as a client in a UTF-8 shell sends.
using CheckHttpTest = EndToEnd<CheckTest>;

TEST_P(CheckHttpTest, Utf8NamesAreRefusedAndTheirCp932FormsAreStored) {
  // UTF-8 names that are valid CP932 as well ("企画課" reads as "莨∫判隱ｲ", "IT課" as
  // "IT隱ｲ", "Müller" as "Mﾃｼller"), each sent as the value (marked "@") of a request in
  // several fields.
  const char* const names[] = {"企画課", "総務課", "市民課", "財政課", "鈴木", "IT課", "1課",
                               "IT室",   "第1",    "α課",   "×印",   "Müller", "𠮷田", "ICT室"};
  const Pairs requests = {
      {"201", "Group_cd=0000&Group_nm=@"},
      {"202", "Group_cd=0001&Group_nm=N&Disp_NM=@"},
      {"203", "Group_cd=@"},
      {"204", "User_cd=n1&User_KJ=@&User_KN=k"},
      {"204", "User_cd=@&User_KJ=k&User_KN=k"},
      {"205", "User_cd=u01&User_KJ=k&User_KN=k&Post_NM=@"},
      {"207", "Group_cd=0004&User_cd=@"},
      {"201", "Group_cd=0000&Group_nm=N&Note=@"},  // a value the request does not read
  };
  Pairs values;
  for (const char* name : names) {
    ASSERT_TRUE(text::IsValidCp932(name)) << name;
    values.emplace_back(text::PercentEncode(name, text::kAsciiAlnum), kSentAsUtf8);
  }
  const Rows before = Everything();
  ExpectEachRefused(requests, values);
  EXPECT_EQ(Everything(), before);

  // The same names in CP932 are stored as they are (those that have a CP932 form), and so are
  // real names whose CP932 bytes are well-formed UTF-8 too ("邨山莉子" reads as "絎R从q").
  std::vector<std::string> stored;
  for (const char* name : names) {
    if (text::Utf8ToCp932(name).find('?') == std::string::npos) stored.emplace_back(name);
  }
  for (const char* name : {"邨山莉子", "莉絵"}) {
    ASSERT_TRUE(text::IsValidUtf8(text::Utf8ToCp932(name))) << name;
    stored.emplace_back(name);
  }
  for (const std::string& name : stored) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Ask("202", {{"Group_cd", "0001"}, {"Group_nm", name}, {"Disp_NM", name},
                          {"M_LIST", ""}}),
              "OK");
    EXPECT_EQ(Q("SELECT SEC_NM, DSP_NM FROM T_SECTION WHERE SEC_CD = '0001'"),
              (Rows{{name, name}}));
    ASSERT_EQ(Ask("205", {{"User_cd", "u01"}, {"User_KJ", name}, {"User_KN", "カナ"},
                          {"Post_NM", name}}),
              "OK");
    EXPECT_EQ(Q("SELECT NAME_KJ, POST_NM FROM T_USER WHERE USER_ID = 'u01'"),
              (Rows{{name, name}}));
  }
}

TEST_P(CheckTest, ANameOfBlanksAloneIsMissing) {
  const Rows before = Everything();
  const std::pair<const char*, const char*> cases[] = {
      {"ReqNo=201&DBFlg=0&Group_cd=0000&Group_nm=+", "Group_nm"},
      {"ReqNo=201&DBFlg=0&Group_cd=0000&Group_nm=%81%40+", "Group_nm"},  // full-width blank
      {"ReqNo=202&DBFlg=0&Group_cd=0001&Group_nm=+++", "Group_nm"},
      {"ReqNo=204&DBFlg=0&User_cd=n1&User_KJ=+&User_KN=k", "User_KJ"},
      {"ReqNo=205&DBFlg=0&User_cd=u01&User_KJ=k&User_KN=%81%40", "User_KN"},
      {"ReqNo=206&DBFlg=0&User_cd=+", "User_cd"},
      {"ReqNo=209&DBFlg=0&Group_cd=0001&User_cd=++", "User_cd"},
      {"ReqNo=213&DBFlg=0&User_cd=+&User_Menu=/01/", "User_cd"},
  };
  for (const auto& [query, field] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(Get(query), std::string("ERROR:INVALIDPARAMETER:") + field + "\r\nmissing");
  }
  EXPECT_EQ(Everything(), before);
  // Where a value may be empty, blanks are stored as they were sent.
  EXPECT_EQ(Get("ReqNo=202&DBFlg=0&Group_cd=0001&Group_nm=A&Disp_NM=+&M_LIST="), "OK");
  EXPECT_EQ(V("SELECT DSP_NM FROM T_SECTION WHERE SEC_CD = '0001'"), " ");
}

TEST_P(CheckTest, TrailBytesThatLookLikeAsciiAreStoredAsSent) {
  // "ソ表" and "∥": trail bytes "\\" and "a"; "ｱ" a single half-width byte.
  EXPECT_EQ(Get("ReqNo=202&DBFlg=0&Group_cd=0001&Group_nm=%83%5C%95%5C%81a%B1&M_LIST="), "OK");
  EXPECT_EQ(V("SELECT SEC_NM FROM T_SECTION WHERE SEC_CD = '0001'"), "ソ表∥ｱ");
}

TEST_P(CheckTest, ANewMembershipNeedsItsSectionAndUserInTheTablesOfTheRequest) {
  // In the staging copy: u01 exists there, section 0004 is marked deleted, 0001 is not there.
  X("INSERT INTO T_USER_WORK SELECT * FROM T_USER WHERE USER_ID = 'u01'");
  X("INSERT INTO T_SECTION_WORK SELECT * FROM T_SECTION WHERE SEC_CD IN ('0000', '0004')");
  X("UPDATE T_SECTION_WORK SET UPD_KBN = '1' WHERE SEC_CD = '0004'");
  const Rows before = Everything();
  for (const auto& [sec, user, refused] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"0004", "u01", "Group_cd"}, {"0001", "u01", "Group_cd"}, {"0000", "u02", "User_cd"}}) {
    SCOPED_TRACE(sec + "/" + user);
    const std::string reply = Ask("207", {{"Group_cd", sec}, {"User_cd", user}}, "1");
    EXPECT_EQ(reply.rfind("ERROR:INVALIDPARAMETER:" + refused + "\r\n", 0), 0u) << reply;
  }
  EXPECT_EQ(Everything(), before);
  EXPECT_EQ(Ask("207", {{"Group_cd", "0000"}, {"User_cd", "U01"}}, "1"), "OK");
}

TEST_P(CheckTest, ValidValuesAtTheLimitsAreTaken) {
  const std::string name(200, 'n');
  EXPECT_EQ(Ask("201", {{"Group_cd", "0000"}, {"Group_nm", name}, {"Disp_NM", "表示、名"}}), "OK");
  EXPECT_EQ(V("SELECT SEC_NM FROM T_SECTION WHERE SEC_CD = '0005'"), name);
  EXPECT_EQ(Ask("204", {{"User_cd", std::string(50, 'u')}, {"User_KJ", "山田 太郎"},
                        {"User_KN", "ヤ"}, {"User_PS", "p w,\"x"}, {"Mail_FL", " 0 "}}),
            "OK");
  EXPECT_EQ(Ask("208", {{"Group_cd", "0001"}, {"User_cd", "u02"}, {"Primary", "0"},
                        {"ST_Ymd", "20240229"}, {"ED_Ymd", "20240229"}}),
            "OK");
}

TEST_P(CheckTest, StoredCommasAndControlCharactersAreReplacedInReplies) {
  X("UPDATE T_SECTION SET SEC_NM = ?, DSP_NM = ? WHERE SEC_CD = '0004'",
    {"偽課,9999,FAKE-ROOT", "D\r\nX"});
  X("UPDATE T_USER SET NAME_KJ = ?, POST_NM = ? WHERE USER_ID = 'u01'", {"山田,太郎", "係長\t"});
  const std::string section = Ask("105", {{"Group_cd", "0004"}});
  EXPECT_NE(section.find("偽課，9999，FAKE-ROOT,D  X,"), std::string::npos) << section;
  const std::string children = Ask("103", {{"Group_cd", "0000"}});
  EXPECT_NE(children.find("偽課，9999，FAKE-ROOT"), std::string::npos) << children;
  EXPECT_EQ(children.find("偽課,"), std::string::npos) << children;
  const std::string user = Ask("106", {{"User_cd", "u01"}});
  EXPECT_NE(user.find("山田，太郎"), std::string::npos) << user;
  EXPECT_NE(user.find("係長 "), std::string::npos) << user;
  EXPECT_EQ(user.find_first_of("\r\n\t"), std::string::npos) << user;
}

INSTANTIATE_TEST_SUITE_P(Db, CheckTest, testsupport::BothDatabases(), testsupport::DbParamName);
INSTANTIATE_TEST_SUITE_P(Db, CheckHttpTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

}  // namespace
}  // namespace mainttest
