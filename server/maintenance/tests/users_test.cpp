// Users (204-206): rows, duplicate checks, passwords, the delete cascade and the mail steps.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "db/admin.h"
#include "server/maintenance/tests/fixture.h"
#include "server/request/shiftsrv.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace mainttest {
namespace {

namespace fs = std::filesystem;

const std::string kCrLf = "\r\n";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UserTest : public OrgTest {
 protected:
  std::string AddUserReq(const std::string& id, const std::string& pw, const std::string& mail,
                         const std::string& aliasFlg, const std::string& mailUse,
                         const char* flg = "0") {
    return Get(Query({{"ReqNo", "204"}, {"DBFlg", flg}, {"User_cd", id}, {"User_KJ", "山田 太郎"},
                      {"User_KN", "ヤマダ タロウ"}, {"User_PS", pw}, {"Mail_AD", mail},
                      {"Mail_FL", aliasFlg}, {"Ext_TEL", "1234"}, {"Post_NM", "係長"},
                      {"Disp_NM", "やまだ"}, {"Mail_UFL", mailUse}, {"Mail_NM", "Taro"}}));
  }
  std::string ChangeUserReq(const std::string& id, const std::string& pw,
                            const std::string& mail, const std::string& aliasFlg,
                            const std::string& mailUse, const std::string& oldMailUse,
                            const char* flg = "0") {
    return Get(Query({{"ReqNo", "205"}, {"DBFlg", flg}, {"User_cd", id}, {"User_KJ", "変更"},
                      {"User_KN", "ヘンコウ"}, {"User_PS", pw}, {"Mail_AD", mail},
                      {"Mail_FL", aliasFlg}, {"Ext_TEL", "9"}, {"Post_NM", ""}, {"Disp_NM", ""},
                      {"Mail_UFL", mailUse}, {"Mail_NM", ""}, {"OldMail_UFL", oldMailUse},
                      {"OldAlias", ""}, {"OldAlias_FL", "0"}}));
  }
  std::string DeleteUserReq(const std::string& id, const char* flg = "0") {
    return Get(Query({{"ReqNo", "206"}, {"DBFlg", flg}, {"User_cd", id}}));
  }
  void CopyToWork() {
    for (const char* t : {"T_USER", "T_SECTION", "T_SECMEMBER", "MENU_USER", "T_PASSGEN",
                          "T_SCHOPEN"}) {
      X(std::string("INSERT INTO ") + t + "_WORK SELECT * FROM " + t);
    }
  }
};

std::string Msg(const char* l1, const char* l2, const char* l3) {
  return kCrLf + l1 + kCrLf + l2 + kCrLf + l3;
}

// Cases run end to end: through orgshift_s, over HTTP.
using UserHttpTest = EndToEnd<UserTest>;

TEST_P(UserHttpTest, AddedUserHasItsRowsAndCanLogIn) {
  const std::string since = orgtest::Today();
  ASSERT_EQ(AddUserReq("u10", "secret1", "u10@example.jp", "0", "1"), "OK");
  Rows u = Q("SELECT NAME_KJ, NAME_KN, PASSWORD, PASSWORD_YMD, MAIL, IMAIL_FLG, MAIL_USE_FLG,"
             " MAIL_NM, EXT_TEL, POST_NM, DSP_NM, UPD_KBN, UPD_USR FROM T_USER"
             " WHERE USER_ID = 'u10'");
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0][0], "山田 太郎");
  EXPECT_EQ(u[0][1], "ヤマダ タロウ");
  EXPECT_NE(u[0][2], "secret1");
  EXPECT_EQ(u[0][2].rfind("$argon2", 0), 0u) << "stored as a libsodium hash";
  EXPECT_PRED2(testsupport::IsTodaySince, u[0][3], since);
  EXPECT_EQ((std::vector<std::string>(u[0].begin() + 4, u[0].end())),
            (std::vector<std::string>{"u10@example.jp", "0", "1", "Taro", "1234", "係長",
                                      "やまだ", "3", "admin"}));
  Rows g = Q("SELECT GEN01_PASS, GEN01_YMD, GEN01_USR, GEN02_PASS, GEN10_USR FROM T_PASSGEN"
             " WHERE USER_ID = 'u10'");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0][0], u[0][2]);
  EXPECT_PRED2(testsupport::IsTodaySince, g[0][1], since);
  EXPECT_EQ(g[0][2], "admin");
  EXPECT_EQ(g[0][3], "");
  EXPECT_EQ(g[0][4], "");
  EXPECT_EQ(Q("SELECT KEY_CD, OPEN_KBN, OPEN_ID, SHORI_LVL, UPD_KBN FROM T_SCHOPEN"),
            (Rows{{"u10", "2", "u10", "Z", "3"}}));
  // Menus shown by default: 01, 20 (gives 02) and 23; 07 needs mail mode "2" or ML_ADDUSEFLG.
  Rows m = Q("SELECT MENU01, MENU02, MENU03, MENU07, MENU23, MENU50, MENU79, UPD_KBN FROM"
             " MENU_USER WHERE USER_ID = 'u10'");
  EXPECT_EQ(m, (Rows{{"01", "02", "ZZ", "ZZ", "23", "ZZ", "ZZ", "3"}}));

  Client c = NewClient();
  EXPECT_TRUE(c.Login("u10", "secret1"));
  EXPECT_FALSE(NewClient().Login("u10", "wrong"));
}

TEST_P(UserTest, DefaultMenusFollowTheSettings) {
  struct Case {
    std::string mode, addUse, mailUse, dairi, m07, m23;
  } cases[] = {
      {"1", "1", "0", "0", "07", "ZZ"},  // ML_ADDUSEFLG "1": 07 follows the listing alone
      {"1", "0", "1", "1", "ZZ", "23"},  // mail mode "1": 07 off even when listed
  };
  int n = 0;
  for (const auto& c : cases) {
    SetIni("ML_MODE", c.mode);
    SetIni("ML_ADDUSEFLG", c.addUse);
    SetIni("DAIRI_ONESELFFLG", c.dairi);
    std::string id = "m" + std::to_string(n++);
    ASSERT_EQ(AddUserReq(id, "p", "", "0", c.mailUse), "OK");
    EXPECT_EQ(Q("SELECT MENU07, MENU23 FROM MENU_USER WHERE USER_ID = ?", {id}),
              (Rows{{c.m07, c.m23}}));
    EXPECT_EQ(V("SELECT COUNT(*) FROM T_SCHOPEN WHERE KEY_CD = ?", {id}), c.dairi);
  }
}

TEST_P(UserTest, DuplicateIdsAndAliasesAreRefusedWithTheirMessages) {
  X("UPDATE T_USER SET MAIL = 'al2', IMAIL_FLG = '1' WHERE USER_ID = 'u02'");
  X("UPDATE T_USER SET MAIL = 'plain@example.jp', IMAIL_FLG = '0' WHERE USER_ID = 'u03'");
  const std::string m1 = Msg("入力された【ユーザーID】は",
                             "すでに別のユーザーが「ユーザーID」または、「エイリアス」として使用しています。",
                             "違う【ユーザーID】または、【エイリアス】を設定してください。");
  const std::string m2 = Msg("入力された【エイリアス】は",
                             "すでに別のユーザーが「ユーザーID」として使用しています。",
                             "違う【エイリアス】を設定してください。");
  const std::string m3 = Msg("入力された【エイリアス】は",
                             "すでに別のユーザーが「同じエイリアス」で使用しています。",
                             "違う【エイリアス】を設定してください。");
  struct Case {
    std::string id, mail, flg, reply;
  } cases[] = {
      {"U01", "", "0", "ERROR:" + m1},                 // another user's id, other letter case
      {"al2", "", "0", "ERROR:" + m1},                 // another user's alias
      {"n1", "u03", "1", "ERROR:" + m2},               // alias = another user's id
      {"n2", "AL2", "1", "ERROR:" + m3},               // alias = another user's alias
      {"n3", "al2", " 1 ", "ERROR:" + m3},             // the flag is trimmed
      {"n4", "al2", "0", "OK"},                        // not an alias: not checked
      {"n5", "plain@example.jp", "1", "OK"},           // a plain address does not block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    long before = std::stol(V("SELECT COUNT(*) FROM T_USER"));
    EXPECT_EQ(AddUserReq(c.id, "p", c.mail, c.flg, "0"), c.reply);
    EXPECT_EQ(std::stol(V("SELECT COUNT(*) FROM T_USER")), before + (c.reply == "OK" ? 1 : 0));
  }
  // A change is checked the same way, passing over the user's own row.
  EXPECT_EQ(ChangeUserReq("u01", "********", "u03", "1", "0", "0"), "ERROR:" + m2);
  EXPECT_EQ(ChangeUserReq("u02", "********", "al2", "1", "0", "0"), "OK");
}

TEST_P(UserTest, AnAliasTakenWhileTheAdditionWaitsIsSeen) {
  // Another writer gives u03 the alias "al9" and has not committed yet when a new user asks for
  // the same alias: the addition must wait for it and then refuse the alias.
  std::string reply;
  ASSERT_NO_FATAL_FAILURE(RequestBehindUncommitted(
      "UPDATE T_USER SET MAIL = 'al9', IMAIL_FLG = '1' WHERE USER_ID = 'u03'",
      [&] { return AddUserReq("n9", "p", "al9", "1", "0"); }, reply));
  EXPECT_EQ(reply, "ERROR:" + Msg("入力された【エイリアス】は",
                                  "すでに別のユーザーが「同じエイリアス」で使用しています。",
                                  "違う【エイリアス】を設定してください。"));
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE UPPER(MAIL) = 'AL9'"), "1");
}

TEST_P(UserTest, MaskedPasswordKeepsTheStoredOne) {
  const Rows before = Q("SELECT PASSWORD, PASSWORD_YMD FROM T_USER WHERE USER_ID = 'u01'");
  ASSERT_EQ(ChangeUserReq("u01", "********", "", "0", "0", "0"), "OK");
  EXPECT_EQ(Q("SELECT PASSWORD, PASSWORD_YMD FROM T_USER WHERE USER_ID = 'u01'"), before);
  EXPECT_EQ(V("SELECT NAME_KJ FROM T_USER WHERE USER_ID = 'u01'"), "変更");
  EXPECT_TRUE(NewClient().Login("u01", "pw"));

  const std::string since = orgtest::Today();
  ASSERT_EQ(ChangeUserReq("u01", "newpass", "", "0", "0", "0"), "OK");
  Rows after = Q("SELECT PASSWORD, PASSWORD_YMD, UPD_KBN FROM T_USER WHERE USER_ID = 'u01'");
  EXPECT_NE(after[0][0], before[0][0]);
  EXPECT_NE(after[0][0], "newpass");
  EXPECT_PRED2(testsupport::IsTodaySince, after[0][1], since);
  EXPECT_EQ(after[0][2], "2");
  EXPECT_TRUE(NewClient().Login("u01", "newpass"));
  EXPECT_FALSE(NewClient().Login("u01", "pw"));
}

// A user added or changed without a password has no hash stored and logs in with no password,
// the empty one included, until one is set.
TEST_P(UserTest, AnEmptyPasswordStoresNoHashAndCannotLogIn) {
  struct Case {
    const char* name;
    const char* reqNo;
    bool withPassword;  // User_PS sent (empty) or left out
  } cases[] = {
      {"added without User_PS", "204", false},
      {"added with User_PS=", "204", true},
      {"changed to User_PS=", "205", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "np" + std::to_string(++n);
    if (std::string(c.reqNo) == "205") {
      ASSERT_EQ(AddUserReq(id, "before1", "", "0", "0"), "OK");
    }
    orgtest::QueryParams q = {{"ReqNo", c.reqNo}, {"DBFlg", "0"}, {"User_cd", id},
                              {"User_KJ", "名前"}, {"User_KN", "ナマエ"}, {"Mail_AD", ""},
                              {"Mail_FL", "0"}, {"Ext_TEL", ""}, {"Post_NM", ""},
                              {"Disp_NM", ""}, {"Mail_UFL", "0"}, {"Mail_NM", ""},
                              {"OldMail_UFL", "0"}, {"OldAlias", ""}, {"OldAlias_FL", "0"}};
    if (c.withPassword) q.emplace_back("User_PS", "");
    ASSERT_EQ(Get(Query(q)), "OK");
    EXPECT_EQ(V("SELECT PASSWORD FROM T_USER WHERE USER_ID = '" + id + "'"), "");
    if (std::string(c.reqNo) == "204") {
      EXPECT_EQ(V("SELECT GEN01_PASS FROM T_PASSGEN WHERE USER_ID = '" + id + "'"), "");
    }
    EXPECT_FALSE(NewClient().Login(id, ""));
    EXPECT_FALSE(NewClient().Login(id, "before1"));
    // Once a password is set, it logs in.
    ASSERT_EQ(ChangeUserReq(id, "later1", "", "0", "0", "0"), "OK");
    EXPECT_TRUE(NewClient().Login(id, "later1"));
  }
}

TEST_P(UserTest, ChangeOrDeleteOfAMissingUserIsAnError) {
  std::string reply = ChangeUserReq("nobody", "x", "", "0", "0", "0");
  EXPECT_EQ(reply.rfind("ERROR:UPDATEUSER", 0), 0u) << reply;
  reply = DeleteUserReq("nobody");
  EXPECT_EQ(reply.rfind("ERROR:DELETEUSER", 0), 0u) << reply;
}

TEST_P(UserTest, SwitchingMailUseSetsTheMailMenus) {
  // Staging tables keep the mail server out of it; the menu rules are the same.
  CopyToWork();
  SetIni("ML_MODE", "2");
  SetIni("ML_ADDUSEFLG", "1");
  X("UPDATE MENU_USER_WORK SET MENU07 = '07', MENU23 = '23' WHERE USER_ID = 'u01'");
  X("UPDATE T_USER_WORK SET MAIL_USE_FLG = '1' WHERE USER_ID = 'u01'");
  ASSERT_EQ(ChangeUserReq("u01", "********", "", "0", "0", "1", "1"), "OK");
  EXPECT_EQ(Q("SELECT MENU07, MENU23, UPD_KBN FROM MENU_USER_WORK WHERE USER_ID = 'u01'"),
            (Rows{{"07", "ZZ", "2"}}));
  // Switched on again with ML_ADDUSEFLG "0": both menus come back in one update.
  SetIni("ML_ADDUSEFLG", "0");
  X("UPDATE MENU_USER_WORK SET MENU07 = 'ZZ' WHERE USER_ID = 'u01'");
  ASSERT_EQ(ChangeUserReq("u01", "********", "", "0", "1", "0", "1"), "OK");
  EXPECT_EQ(Q("SELECT MENU07, MENU23 FROM MENU_USER_WORK WHERE USER_ID = 'u01'"),
            (Rows{{"07", "23"}}));
  // The staging user row keeps its kind; the live rows are untouched.
  EXPECT_EQ(V("SELECT UPD_KBN FROM T_USER_WORK WHERE USER_ID = 'u01'"), "3");
  EXPECT_EQ(V("SELECT NAME_KJ FROM T_USER WHERE USER_ID = 'u01'"), "名前u01");
}

// Every table the deletion of a user touches, with the column that names the user.
const std::vector<std::pair<std::string, std::string>> kUserRows = {
    {"custom_info", "USER_ID"},        {"custom_master", "USER_ID"},
    {"RSV_APPROVE_STATUS", "USER_ID"}, {"top_setting", "USER_ID"},
    {"user_setting", "USER_ID"},       {"mail_setting", "USER_ID"},
    {"MYLINK_INFO", "USER_ID"},        {"TODO_INFO", "USER_ID"},
    {"PSADGP_INFO", "USER_ID"},        {"ZAISEKI_INFO", "USER_ID"},
    {"MESSAGE_MAIL", "USER_ID"},       {"MESSAGE_INFO", "USER_ID"},
    {"ACCESS_INFO", "USER_ID"},        {"ACCESS_TIME_BAT", "ACC_BH_USER_ID"},
    {"ACCESS_PAGE_BAT", "ACC_BP_USER_ID"}, {"LOG_GET", "USER_ID"},
    {"LOG_GET_BAT", "USER_ID"},        {"LOG_BBS_GET", "USER_ID"},
    {"LOG_BBS_BAT", "USER_ID"},        {"WF_NENKYU", "USER_ID"},
    {"WF_SYUKKINBO", "USER_ID"},       {"WF_SYUKKINBO_RIREKI", "USER_ID"},
};

class DeleteUserTest : public UserTest {
 protected:
  // Rows of u02 and of u03 in every table; u03's must survive u02's deletion.
  void FillEverything() {
    for (const char* u : {"u02", "u03"}) {
      const std::string id = u;
      for (const auto& [table, col] : kUserRows) {
        if (table == "RSV_APPROVE_STATUS") {
          X("INSERT INTO RSV_APPROVE_STATUS (NENDO, REC_NO, USER_ID) VALUES ('2024', '1', ?)",
            {id});
        } else if (table == "ACCESS_TIME_BAT" || table == "ACCESS_PAGE_BAT") {
          X("INSERT INTO " + table + " (" + col.substr(0, 7) + "YMD, " + col + ", " +
                col.substr(0, 7) + "SEC_CD" +
                (table == "ACCESS_TIME_BAT" ? ", ACC_BH_PAGE_KBN) VALUES ('20240101', ?, '0001', '1')"
                                            : ") VALUES ('20240101', ?, '0001')"),
            {id});
        } else if (table == "LOG_BBS_BAT") {
          X("INSERT INTO LOG_BBS_BAT (USER_ID, LOG_BBS_NENDO, LOG_BBS_REC_NO, LOG_BBS_RESP_IDX)"
            " VALUES (?, '2024', '1', '1')",
            {id});
        } else if (table == "PSADGP_INFO") {
          for (const char* g : {"1", "2", "3"}) {
            X("INSERT INTO PSADGP_INFO (USER_ID, ADGP_CD) VALUES (?, ?)", {id, id + g});
            X("INSERT INTO PSADDR_INFO (ADGP_CD, REC_NO) VALUES (?, '1')", {id + g});
          }
        } else {
          X("INSERT INTO " + table + " (" + col + ") VALUES (?)", {id});
        }
      }
      X("INSERT INTO custom_info (USER_ID, MEMBER_ID) VALUES ('admin', ?)", {id});
      for (const char* t : {"t_bbsopen", "t_rsvopen", "t_linkopen", "t_cabopen", "t_adbkopen",
                            "T_TOPICOPEN", "WF_KENGEN", "T_SCHOPEN"}) {
        X(std::string("INSERT INTO ") + t + " (KEY_CD, OPEN_KBN, OPEN_ID) VALUES ('k', '2', ?)",
          {id});
        // A section that happens to carry the id is not the user.
        X(std::string("INSERT INTO ") + t + " (KEY_CD, OPEN_KBN, OPEN_ID) VALUES ('k', '1', ?)",
          {id});
      }
      X("INSERT INTO T_SCHOPEN (KEY_CD, OPEN_KBN, OPEN_ID) VALUES (?, '1', '0001')", {id});
      X("INSERT INTO rsv_approver_member (SHISETSU_CD, USER_ID) VALUES ('S1', ?)", {id});
      for (const char* a : {"read", "send", "save"}) {
        fs::create_directories(root_ + "/attach/" + a + "/" + id + "/sub");
        std::ofstream(root_ + "/attach/" + a + "/" + id + "/sub/f.txt") << "x";
      }
    }
  }
  // How many rows of the user are left, table by table.
  std::map<std::string, std::string> Left(const std::string& id, const std::string& skip = "") {
    std::map<std::string, std::string> out;
    for (const auto& [table, col] : kUserRows) {
      if (table == skip) continue;
      out[table] = V("SELECT COUNT(*) FROM " + table + " WHERE " + col + " = ?", {id});
    }
    out["PSADDR_INFO"] =
        V("SELECT COUNT(*) FROM PSADDR_INFO WHERE ADGP_CD IN (?, ?, ?)", {id + "1", id + "2", id + "3"});
    for (const char* t : {"t_bbsopen", "t_rsvopen", "t_linkopen", "t_cabopen", "t_adbkopen",
                          "T_TOPICOPEN", "WF_KENGEN"}) {
      out[std::string(t) + " user"] =
          V(std::string("SELECT COUNT(*) FROM ") + t + " WHERE OPEN_ID = ? AND OPEN_KBN = '2'", {id});
      out[std::string(t) + " section"] =
          V(std::string("SELECT COUNT(*) FROM ") + t + " WHERE OPEN_ID = ? AND OPEN_KBN = '1'", {id});
    }
    out["T_SCHOPEN"] =
        V("SELECT COUNT(*) FROM T_SCHOPEN WHERE KEY_CD = ? OR (OPEN_ID = ? AND OPEN_KBN = '2')",
          {id, id});
    out["custom_info member"] = V("SELECT COUNT(*) FROM custom_info WHERE MEMBER_ID = ?", {id});
    for (const char* t : {"T_USER", "MENU_USER", "T_PASSGEN", "T_SECMEMBER", "rsv_approver_member"}) {
      out[t] = V(std::string("SELECT COUNT(*) FROM ") + t + " WHERE USER_ID = ?", {id});
    }
    for (const char* a : {"read", "send", "save"}) {
      out[std::string("folder ") + a] = fs::exists(root_ + "/attach/" + a + "/" + id) ? "1" : "0";
    }
    return out;
  }
};

// Cases run end to end: through orgshift_s, over HTTP.
using DeleteUserHttpTest = EndToEnd<DeleteUserTest>;

TEST_P(DeleteUserHttpTest, LiveDeletionRemovesEveryRowAndTheAttachmentFolders) {
  FillEverything();
  const auto others = Left("u03");
  ASSERT_EQ(DeleteUserReq("u02"), "OK");
  for (const auto& [what, count] : Left("u02")) {
    const bool sectionRow = what.find(" section") != std::string::npos;
    EXPECT_EQ(count, sectionRow ? "1" : "0") << what;
  }
  EXPECT_EQ(Left("u03"), others);
  for (const char* a : {"read", "send", "save"}) {
    EXPECT_TRUE(fs::is_directory(root_ + "/attach/" + a)) << "the configured folder stays";
  }
}

TEST_P(DeleteUserTest, AnIdInOtherLetterCaseRemovesTheStoredUsersFolders) {
  FillEverything();
  const auto others = Left("u03");
  ASSERT_EQ(DeleteUserReq("U02"), "OK");
  for (const char* a : {"read", "send", "save"}) {
    EXPECT_FALSE(fs::exists(root_ + "/attach/" + a + "/u02")) << a;
  }
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'u02'"), "0");
  EXPECT_EQ(Left("u03"), others);
}

TEST_P(DeleteUserTest, AFailingStatementLeavesEverythingInPlace) {
  FillEverything();
  const auto before = Left("u02", "WF_SYUKKINBO_RIREKI");
  // The last table of the cascade is gone: the deletion fails after every other statement ran.
  X("DROP TABLE WF_SYUKKINBO_RIREKI");
  const std::string reply = DeleteUserReq("u02");
  EXPECT_EQ(reply.rfind("ERROR:DELETEUSER\r\nfunDelUser\r\n", 0), 0u) << reply;
  EXPECT_EQ(Left("u02", "WF_SYUKKINBO_RIREKI"), before);
}

TEST_P(DeleteUserTest, StagingDeletionTouchesOnlyTheStagingTables) {
  FillEverything();
  CopyToWork();
  for (const char* t : {"t_bbsopen", "rsv_approver_member"}) {
    X(std::string("INSERT INTO ") + t + "_WORK SELECT * FROM " + t);
  }
  const auto live = Left("u02");
  ASSERT_EQ(DeleteUserReq("u02", "1"), "OK");
  EXPECT_EQ(Left("u02"), live);
  for (const char* t : {"T_USER_WORK", "MENU_USER_WORK", "T_PASSGEN_WORK", "T_SECMEMBER_WORK",
                        "rsv_approver_member_WORK"}) {
    EXPECT_EQ(V(std::string("SELECT COUNT(*) FROM ") + t + " WHERE USER_ID = 'u02'"), "0") << t;
  }
  EXPECT_EQ(V("SELECT COUNT(*) FROM t_bbsopen_WORK WHERE OPEN_ID = 'u02' AND OPEN_KBN = '2'"), "0");
  EXPECT_EQ(V("SELECT COUNT(*) FROM t_bbsopen_WORK WHERE OPEN_ID = 'u02' AND OPEN_KBN = '1'"), "1");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SCHOPEN_WORK WHERE KEY_CD = 'u02'"), "0");
}

TEST_P(DeleteUserTest, AnIdThatLeavesItsFolderRemovesNoFolder) {
  // A stored id with a parent-folder step names a folder beside the attachment folders.
  AddUser("../x");
  fs::create_directories(root_ + "/attach/x/keep");
  ASSERT_EQ(DeleteUserReq("../x"), "OK");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = '../x'"), "0");
  EXPECT_TRUE(fs::exists(root_ + "/attach/x/keep"));
  for (const char* a : {"read", "send", "save"}) EXPECT_TRUE(fs::is_directory(root_ + "/attach/" + a));
}

TEST_P(UserHttpTest, SessionsEndWithTheirUser) {
  auto alive = [&](Client& c) { return GetAs(c, Query({{"ReqNo", "101"}})) != "ERROR:SESSIONCHECK"; };
  // A new password ends the user's sessions; the administrator's own change of his own
  // password ends only his other sessions.
  Client first = LoggedIn("u01", "pw"), second = LoggedIn("u01", "pw");
  Client otherAdmin = LoggedIn("admin", "adminpw");
  Client u03 = LoggedIn("u03", "pw");
  ASSERT_TRUE(alive(first) && alive(second) && alive(otherAdmin));
  ASSERT_EQ(ChangeUserReq("u01", "********", "", "0", "0", "0"), "OK");  // password kept
  EXPECT_TRUE(alive(first));
  ASSERT_EQ(ChangeUserReq("U01", "new1", "", "0", "0", "0"), "OK");
  EXPECT_FALSE(alive(first));
  EXPECT_FALSE(alive(second));
  EXPECT_TRUE(alive(u03));
  ASSERT_EQ(ChangeUserReq("admin", "adminpw2", "", "0", "0", "0"), "OK");
  EXPECT_FALSE(alive(otherAdmin));
  EXPECT_TRUE(alive(*admin_));
  // A change on the staging copies is only a plan: nobody is logged out.
  CopyToWork();
  Client third = LoggedIn("u01", "new1");
  ASSERT_EQ(ChangeUserReq("u01", "plan", "", "0", "0", "0", "1"), "OK");
  ASSERT_EQ(DeleteUserReq("u01", "1"), "OK");
  EXPECT_TRUE(alive(third));

  // A new password stored outside the service (orgdb make-admin while the service runs, or any
  // other writer of the row) ends the user's sessions all the same.
  Client beforeReset = LoggedIn("u03", "pw");
  ASSERT_TRUE(alive(beforeReset));
  std::string err;
  ASSERT_TRUE(orgdb::MakeAdmin(conn_, {"U03", "reset1", ""}, err)) << err;
  EXPECT_FALSE(alive(beforeReset));
  EXPECT_FALSE(alive(u03));
  EXPECT_FALSE(NewClient().Login("u03", "pw"));
  Client afterReset = LoggedIn("u03", "reset1");
  EXPECT_TRUE(alive(afterReset));

  // A deleted user's session ends and does not come back with a new user of the same id.
  Client old = LoggedIn("u02", "pw");
  ASSERT_TRUE(alive(old));
  ASSERT_EQ(DeleteUserReq("u02"), "OK");
  ASSERT_EQ(AddUserReq("u02", "pw", "", "0", "0"), "OK");
  EXPECT_FALSE(alive(old));
  EXPECT_TRUE(alive(afterReset));
}

TEST_P(UserTest, ASessionEndsWithItsUserRowUnderEverySpellingOfItsIdAndNoOther) {
  // Ids equal but for the case of the ASCII letters are one user; full-width and Greek letters
  // in another case are other users, on both databases alike: the check for an id in use, the
  // login, and the end of sessions on a new password or a deletion all go by that.
  auto alive = [&](Client& c) { return GetAs(c, Query({{"ReqNo", "101"}})) != "ERROR:SESSIONCHECK"; };
  std::map<std::string, std::string> pw;
  for (const char* id : {"taro", "ＴＡＲＯ", "ｔａｒｏ", "α1", "Α1"}) {
    pw[id] = std::string("pw-") + id;
    ASSERT_EQ(AddUserReq(id, pw[id], "", "0", "0"), "OK") << id;
  }
  const std::string users = V("SELECT COUNT(*) FROM T_USER");
  EXPECT_NE(AddUserReq("Taro", "x", "", "0", "0"), "OK");  // in use
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER"), users);
  EXPECT_TRUE(NewClient().Login("TARO", pw["taro"]));
  EXPECT_FALSE(NewClient().Login("ｔａｒｏ", pw["ＴＡＲＯ"]));
  EXPECT_FALSE(NewClient().Login("Α1", pw["α1"]));

  struct Case {
    const char* user;  // the stored id whose session is watched
    const char* sent;  // the id as a change request spells it
    bool same;         // the same user
  };
  const Case cases[] = {
      {"taro", "Taro", true},          {"taro", "TARO", true},
      {"ＴＡＲＯ", "ＴＡＲＯ", true},  {"ＴＡＲＯ", "ｔａｒｏ", false},
      {"ｔａｒｏ", "ＴＡＲＯ", false}, {"α1", "Α1", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.sent);
    const std::string target = c.same ? c.user : c.sent;
    // A new password sent under the spelling.
    Client mine = LoggedIn(c.user, pw[c.user]);
    ASSERT_TRUE(alive(mine));
    pw[target] = "new-" + std::to_string(++round);
    ASSERT_EQ(ChangeUserReq(c.sent, pw[target], "", "0", "0", "0"), "OK");
    EXPECT_EQ(alive(mine), !c.same);
    // A deletion under the spelling, and a new user of the deleted id: nobody inherits the
    // session.
    Client again = LoggedIn(c.user, pw[c.user]);
    ASSERT_TRUE(alive(again));
    ASSERT_EQ(DeleteUserReq(c.sent), "OK");
    ASSERT_EQ(AddUserReq(target, pw[target], "", "0", "0"), "OK");
    EXPECT_EQ(alive(again), !c.same);
    EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER"), users);
  }
}

TEST_P(UserHttpTest, HeadRunsNoChangeRequest) {
  const std::string add = Query({{"ReqNo", "204"}, {"DBFlg", "0"}, {"User_cd", "h1"},
                                 {"User_KJ", "頭"}, {"User_KN", "アタマ"}, {"User_PS", "pw"}});
  EXPECT_EQ(admin_->HeadStatus(add), 405);
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'h1'"), "0");
  const std::string del = Query({{"ReqNo", "206"}, {"DBFlg", "0"}, {"User_cd", "u03"}});
  EXPECT_EQ(admin_->HeadStatus(del), 405);
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'u03'"), "1");
  // A read still answers a HEAD, and the same change as a GET runs.
  EXPECT_EQ(admin_->HeadStatus("ReqNo=101&DBFlg=0"), 200);
  EXPECT_EQ(Get(add), "OK");
}

class MailUserTest : public UserTest {
 protected:
  void SetUp() override {
    UserTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char* tool : {"adduser.exe", "addalias.exe"}) {
      fs::create_symlink(testsupport::BinDir() + "/" + tool, mailDir_ + "/" + tool);
    }
    SetIni("ML_MODE", "2");
  }
  std::string Accounts() { return Slurp(mailDir_ + "/accounts.txt"); }
  std::string Aliases() { return Slurp(mailDir_ + "/aliases.txt"); }
  // The account line of an id ("" when there is none).
  std::string AccountLine(const std::string& id) {
    std::istringstream in(Accounts());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(id + "\t", 0) == 0) return line;
    }
    return "";
  }
  // Runs a tool as the mail server's administrator would (or as a run cut short left it).
  void Tool(const std::string& shellArgs) {
    ASSERT_EQ(std::system(("cd '" + mailDir_ + "' && ./" + shellArgs + " >/dev/null").c_str()), 0)
        << shellArgs;
  }
  // Sends the mail tools' commands through the execution proxy, started here on a free port
  // (the caller's `proxy` stops it). The mail server's folder is another host's: the service
  // names it by a folder of its own disk (webMailDir_, left empty), which the proxy reads as
  // its folder mailDir_, so whatever the service would look at or change on its own disk in
  // place of the mail server's shows.
  void UseProxyRoute(testsupport::Process& proxy) {
    webMailDir_ = tmp_.path() + "/web-server-mail";
    fs::create_directories(webMailDir_);
    const int port =
        testsupport::StartMailProxy(proxy, mailDir_, {"--client_folder", webMailDir_});
    ASSERT_GT(port, 0);
    SetIni("ML_FOLDER", webMailDir_);
    SetIni("ML_ISLOCAL", "False");
    SetIni("ML_SERVERIP", "127.0.0.1");
    SetIni("ML_EXEPROXY_PORT", std::to_string(port));
  }
  // Puts a script in front of a tool: it runs `failWhen` (a shell test on the arguments "$*")
  // and answers like a full disk when it holds, otherwise runs the tool.
  void FailTool(const std::string& tool, const std::string& failWhen) {
    const std::string path = mailDir_ + "/" + tool;
    fs::rename(path, mailDir_ + "/real-" + tool);
    std::ofstream(path) << "#!/bin/bash\nif " << failWhen
                        << "; then echo 'ERROR: No space left on device'; exit 3; fi\n"
                           "exec -a \"$0\" \"$(dirname \"$0\")/real-"
                        << tool << "\" \"$@\"\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // Puts a script in front of the account tool. An addition first runs what another party
  // does to the mailbox folder right before the tool (the program "other-party" of the mail
  // folder, given the id, when it is there). With the file "takeover" there the script stands
  // for a mail server's tool that takes a folder already there over: the folder is moved aside
  // while the real tool makes the account, then its content put back, and the script notes
  // that it took it over ("took-<id>") and leaves it to a marked removal with -mailbox (until
  // the account is marked for a removal of its own). With the file "hold" there it then writes
  // "held.started" and waits for "held.go".
  void PutAccountToolInFront() {
    fs::rename(mailDir_ + "/adduser.exe", mailDir_ + "/real-adduser.exe");
    std::ofstream(mailDir_ + "/adduser.exe")
        << "#!/bin/bash\nd=$(dirname \"$0\")\n"
           "case \"$1\" in\n"
           "-u) id=$2\n"
           "  if [ -x \"$d/other-party\" ]; then \"$d/other-party\" \"$id\"; fi\n"
           "  if [ -e \"$d/takeover\" ] && [ -e \"$d/users/$id\" ]; then\n"
           "    mv \"$d/users/$id\" \"$d/aside-$id\"\n"
           "    \"$d/real-adduser.exe\" \"$@\"; status=$?\n"
           "    mkdir -p \"$d/users/$id\" && cp -a \"$d/aside-$id/.\" \"$d/users/$id/\" &&\n"
           "      rm -r \"$d/aside-$id\"\n"
           "    if [ $status = 0 ]; then : > \"$d/took-$id\"; fi\n"
           "    if [ -e \"$d/hold\" ]; then : > \"$d/held.started\"\n"
           "      while [ ! -e \"$d/held.go\" ]; do sleep 0.05; done; fi\n"
           "    exit $status\n"
           "  fi;;\n"
           "-mark) id=$2; [ \"$id\" = -u ] && id=$3; rm -f \"$d/took-$id\";;\n"
           "-kill) id=$2; [ \"$id\" = -u ] && id=$3\n"
           "  if [ -e \"$d/took-$id\" ] && [ \"${@: -1}\" = -mailbox ]; then\n"
           "    set -- \"${@:1:$#-1}\"; fi;;\n"
           "esac\n"
           "exec -a \"$0\" \"$d/real-adduser.exe\" \"$@\"\n";
    fs::permissions(mailDir_ + "/adduser.exe", fs::perms::owner_all);
  }
  std::string webMailDir_;  // the service's name of the mail folder on the proxy route
};

// Cases run end to end: through orgshift_s, over HTTP.
using MailUserHttpTest = EndToEnd<MailUserTest>;

// A step cut off by a killed service is settled by the next mail request as the database says,
// for every value of mail use that is on, not only "1".
TEST_P(MailUserHttpTest, ACutOffAliasStepComesBackForEveryMailUseThatIsOn) {
  for (const char* use : {"1", "2", "3"}) {
    SCOPED_TRACE(std::string("mail use ") + use);
    const std::string id = std::string("u5") + use, alias = std::string("al5") + use;
    ASSERT_EQ(AddUserReq(id, "pw", alias, "1", "1"), "OK");
    X("UPDATE T_USER SET MAIL_USE_FLG = ? WHERE USER_ID = ?", {std::string(use), id});
    // The service was killed once it had noted the step and the tool had taken the alias off.
    std::ofstream(mailDir_ + "/aliases.txt", std::ios::binary | std::ios::trunc);
    std::ofstream(root_ + "/asp/orgshift/Server/mailsteps.txt", std::ios::binary)
        << "0123456789abcdef\talias\t" << alias << "\t" << id << "\n";
    ASSERT_EQ(AddUserReq(std::string("v5") + use, "pw", "", "0", "0"), "OK");
    EXPECT_EQ(Aliases(), alias + "\t" + id + "@example.jp\n");
  }
}

// A tool still at work when its service is killed never changes the mail server after that:
// on the web server's own route it ends with the service, through the execution proxy the
// proxy ends it when its client goes away. Otherwise the alias it adds would land after the
// next request settled the cut-off change, naming the user while the database does not.
TEST_P(MailUserHttpTest, AToolOfAKilledServiceNeverChangesTheMailServerLater) {
  // The alias tool, held before it adds an alias "held..": the wrapper (and the tool it
  // becomes) holds a shared lock for its life, so the test sees when it has ended.
  const std::string lock = mailDir_ + "/tool.lock", started = mailDir_ + "/held.started",
                    go = mailDir_ + "/held.go";
  std::ofstream(lock).close();
  fs::rename(mailDir_ + "/addalias.exe", mailDir_ + "/real-addalias.exe");
  std::ofstream(mailDir_ + "/addalias.exe")
      << "#!/bin/bash\nd=$(dirname \"$0\")\nexec 9<\"$d/tool.lock\"\nflock -s 9\n"
         // The wait and the real tool run in a child of the wrapper (a site's wrapper script
         // around the mail server's command): the child must end with the caller as well.
         "(case \"$*\" in *'-a held'*) : > \"$d/held.started\"\n"
         "  while [ ! -e \"$d/held.go\" ]; do sleep 0.05; done;; esac\n"
         "exec -a \"$0\" \"$d/real-addalias.exe\" \"$@\")\nstatus=$?\nexit $status\n";
  fs::permissions(mailDir_ + "/addalias.exe", fs::perms::owner_all);
  auto toolsEnded = [&] {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  };
  testsupport::Process proxy;
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "proxy");
    if (!local) {
      ASSERT_NO_FATAL_FAILURE(UseProxyRoute(proxy));
    }
    const std::string id = local ? "j1" : "j2";
    ASSERT_EQ(AddUserReq(id, "pw", "first" + id, "1", "1"), "OK");
    const std::string before = Aliases();
    // The alias change is cut off while the new alias's tool runs.
    Client other = LoggedIn("admin", "adminpw");
    const std::string change = Query({{"ReqNo", "205"}, {"DBFlg", "0"}, {"User_cd", id},
                                      {"User_KJ", "変更"}, {"User_KN", "ヘンコウ"},
                                      {"User_PS", "********"}, {"Mail_AD", "held" + id},
                                      {"Mail_FL", "1"}, {"Mail_UFL", "1"}});
    std::thread cut([&] { GetAs(other, change); });
    const bool held = testsupport::WaitUntil([&] { return fs::exists(started); },
                                             std::chrono::minutes(5));
    ASSERT_EQ(::kill(server_.Pid(), SIGKILL), 0);
    cut.join();
    ASSERT_TRUE(held) << "the alias tool was never started";
    std::string err;
    ASSERT_TRUE(server_.Restart(err)) << err;
    admin_ = std::make_unique<Client>(LoggedIn("admin", "adminpw"));
    // The next mail-changing request settles what the cut-off change left: the old alias.
    ASSERT_EQ(AddUserReq("k" + id, "pw", "", "0", "0"), "OK");
    EXPECT_EQ(Aliases(), before);
    // A tool that lived on would go on now; once none runs, the mail server still agrees.
    std::ofstream(go).close();
    ASSERT_TRUE(testsupport::WaitUntil(toolsEnded, std::chrono::minutes(5)));
    EXPECT_EQ(Aliases(), before);
    EXPECT_EQ(V("SELECT MAIL FROM T_USER WHERE USER_ID = ?", {id}), "first" + id);
    fs::remove(go);
    fs::remove(started);
  }
  proxy.Stop();
}

// An addition of an id the mail server already has (its own account) cut off by a killed
// service, before or after the account tool answered that the account exists, or refused while
// its written-down step cannot be struck out: the next request of anybody leaves that account
// and its mailbox alone. A strike-out that cannot be written is logged.
TEST_P(MailUserHttpTest, AnAccountTheMailServerHadOutlivesACutOffAddition) {
  Tool("adduser.exe -u mailadm -p secret1");
  std::ofstream(mailDir_ + "/users/mailadm/msg1.eml") << "mail";
  const std::string account = AccountLine("mailadm");
  const std::string steps = server_.PageFolder() + "/mailsteps.txt";
  const std::string started = mailDir_ + "/held.started", go = mailDir_ + "/held.go";
  // The account tool, held before or after the real tool runs on "-u mailadm" (an addition).
  fs::rename(mailDir_ + "/adduser.exe", mailDir_ + "/real-adduser.exe");
  auto hold = [&](const std::string& when) {
    std::ofstream(mailDir_ + "/adduser.exe", std::ios::trunc)
        << "#!/bin/bash\nd=$(dirname \"$0\")\nhold() { : > \"$d/held.started\"; "
           "while [ ! -e \"$d/held.go\" ]; do sleep 0.05; done; }\n"
           "case \"$*\" in *-kill*) exec -a \"$0\" \"$d/real-adduser.exe\" \"$@\";; esac\n"
           "case \"$*\" in *'-u mailadm '*) held=1;; esac\n"
        << (when == "before" ? "[ -n \"$held\" ] && hold\n" : "")
        << "\"$d/real-adduser.exe\" \"$@\"; status=$?\n"
        << (when == "after" ? "[ -n \"$held\" ] && hold\n" : "") << "exit $status\n";
    fs::permissions(mailDir_ + "/adduser.exe", fs::perms::owner_all);
  };
  const std::string add = Query({{"ReqNo", "204"}, {"DBFlg", "0"}, {"User_cd", "mailadm"},
                                 {"User_KJ", "M"}, {"User_KN", "M"}, {"User_PS", "pwm"},
                                 {"Mail_AD", ""}, {"Mail_FL", "0"}, {"Mail_UFL", "1"}});
  int n = 0;
  for (const std::string when : {"before", "after"}) {
    SCOPED_TRACE(when);
    hold(when);
    Client other = LoggedIn("admin", "adminpw");
    std::thread cut([&] { GetAs(other, add); });
    const bool held = testsupport::WaitUntil([&] { return fs::exists(started); },
                                             std::chrono::minutes(5));
    ASSERT_EQ(::kill(server_.Pid(), SIGKILL), 0);
    cut.join();
    ASSERT_TRUE(held) << "the account tool was never started";
    fs::remove(started);
    std::string err;
    ASSERT_TRUE(server_.Restart(err)) << err;
    admin_ = std::make_unique<Client>(LoggedIn("admin", "adminpw"));
    ASSERT_EQ(AddUserReq("z" + std::to_string(++n), "pw", "", "0", "0"), "OK");
    EXPECT_EQ(AccountLine("mailadm"), account);
    EXPECT_TRUE(fs::exists(mailDir_ + "/users/mailadm/msg1.eml"));
    EXPECT_EQ(Slurp(steps).find("mailadm"), std::string::npos) << Slurp(steps);
  }
  // Refused ("exists") while the folder of the written-down steps cannot be changed: the line
  // stays, and is logged. Needs a file system and the right to make a folder unchangeable.
  hold("after");
  const std::string page = server_.PageFolder();
  if (std::system(("chattr -i '" + page + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no folder can be made unchangeable here";
  }
  Client other = LoggedIn("admin", "adminpw");
  std::string reply;
  std::thread refused([&] { reply = GetAs(other, add); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(started); },
                                     std::chrono::minutes(5)));
  const bool frozen = std::system(("chattr +i '" + page + "'").c_str()) == 0;
  std::ofstream(go).close();
  refused.join();
  if (frozen) {
    ASSERT_EQ(std::system(("chattr -i '" + page + "'").c_str()), 0);
  }
  fs::remove(go);
  fs::remove(started);
  EXPECT_NE(reply.find("exists"), std::string::npos) << reply;
  if (frozen) {
    EXPECT_NE(Slurp(steps).find("mailadm"), std::string::npos) << "the strike-out went through";
    EXPECT_NE(server_.Log().find("could not be struck out"), std::string::npos) << server_.Log();
  }
  ASSERT_EQ(AddUserReq("z" + std::to_string(++n), "pw", "", "0", "0"), "OK");
  EXPECT_EQ(AccountLine("mailadm"), account);
  EXPECT_TRUE(fs::exists(mailDir_ + "/users/mailadm/msg1.eml"));
  EXPECT_EQ(Slurp(steps).find("mailadm"), std::string::npos) << Slurp(steps);
}

// A mailbox folder the mail server kept without an account (its own removal leaves it, with
// the mail) is never handed to a new user of the id: the account tool refuses a marked addition
// over it. Where a tool takes such a folder over, an addition that is refused later or cut off
// leaves the folder as it found it, mail included.
TEST_P(MailUserHttpTest, AMailboxFolderKeptWithoutAnAccountOutlivesEveryAddition) {
  const std::string mail = mailDir_ + "/users/s5/msg.eml";
  fs::create_directories(mailDir_ + "/users/s5");
  std::ofstream(mail) << "former account's mail";
  std::ofstream(mailDir_ + "/aliases.txt", std::ios::app) << "taken5\tclerk@example.org\n";
  const std::string steps = server_.PageFolder() + "/mailsteps.txt";
  for (const std::string alias : {"", "taken5", "free5"}) {
    SCOPED_TRACE("alias " + alias);
    const std::string reply = AddUserReq("s5", "pw", alias, alias.empty() ? "0" : "1", "1");
    EXPECT_EQ(reply.rfind("ERROR:ADDMAILUSER", 0), 0u) << reply;
    EXPECT_NE(reply.find("users/s5 exists without an account"), std::string::npos) << reply;
    EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 's5'"), "0");
    EXPECT_EQ(AccountLine("s5"), "");
    EXPECT_TRUE(fs::exists(mail));
    EXPECT_EQ(Slurp(steps), "");
  }
  // A tool that takes the folder over and knows it did, optionally held after the addition.
  const std::string started = mailDir_ + "/held.started", go = mailDir_ + "/held.go",
                    holdFlag = mailDir_ + "/hold";
  PutAccountToolInFront();
  std::ofstream(mailDir_ + "/takeover").close();
  // Refused at the alias step: the account goes, the folder stays.
  std::string reply = AddUserReq("s5", "pw", "taken5", "1", "1");
  EXPECT_EQ(reply.rfind("ERROR:ADDMAILALIAS", 0), 0u) << reply;
  EXPECT_EQ(AccountLine("s5"), "");
  EXPECT_TRUE(fs::exists(mail));
  ASSERT_EQ(AddUserReq("t5", "pw", "", "0", "0"), "OK");
  EXPECT_EQ(AccountLine("s5"), "");
  EXPECT_TRUE(fs::exists(mail));
  // Cut off after the addition (the service killed), settled by the next request of anybody.
  std::ofstream(holdFlag).close();
  Client other = LoggedIn("admin", "adminpw");
  const std::string add = Query({{"ReqNo", "204"}, {"DBFlg", "0"}, {"User_cd", "s5"},
                                 {"User_KJ", "S"}, {"User_KN", "S"}, {"User_PS", "pws5"},
                                 {"Mail_AD", ""}, {"Mail_FL", "0"}, {"Mail_UFL", "1"}});
  std::thread cut([&] { GetAs(other, add); });
  const bool held = testsupport::WaitUntil([&] { return fs::exists(started); },
                                           std::chrono::minutes(5));
  ASSERT_EQ(::kill(server_.Pid(), SIGKILL), 0);
  cut.join();
  ASSERT_TRUE(held) << "the account tool was never started";
  fs::remove(holdFlag);
  std::ofstream(go).close();
  ASSERT_NE(AccountLine("s5"), "");
  std::string err;
  ASSERT_TRUE(server_.Restart(err)) << err;
  admin_ = std::make_unique<Client>(LoggedIn("admin", "adminpw"));
  ASSERT_EQ(AddUserReq("t6", "pw", "", "0", "0"), "OK");
  EXPECT_EQ(AccountLine("s5"), "");
  EXPECT_TRUE(fs::exists(mail));
  EXPECT_EQ(Slurp(steps), "");
}

// Whose a mailbox folder is, the account tool tells under its lock, never the service by what
// it saw before the tool ran: a folder another party moves away or makes right before the tool
// runs is neither left behind by nor removed with an addition whose alias step then fails (as
// on a full disk), and the same request sent again succeeds where the folder is free.
TEST_P(MailUserHttpTest, AnAdditionTakesAwayOnlyTheMailboxFolderItsToolMade) {
  struct Case {
    const char* id;
    const char* before;       // the folder users/<id> before the request: "" none, else a file
    const char* otherParty;   // shell: what another party does right before the tool ($1 the id)
    bool takeover;            // the tool takes a folder already there over
    const char* failed;       // the reply begins so, the alias tool failing
    const char* keptFile;     // the other party's file that outlives the failed addition
    bool boxAfterFailure;     // users/<id> is there after the failed addition
    const char* again;        // the reply begins so, sent again with the alias tool working
  };
  const Case cases[] = {
      // A folder kept with a former account's mail, which the administrator moves away: the
      // tool makes a new one, and the failed addition takes that one away.
      {"f1", "former.eml", "mv \"$d/users/$1\" \"$d/moved-$1\"", false, "ERROR:ADDMAILALIAS",
       "moved-f1/former.eml", false, "OK"},
      // A folder made right then: the tool refuses the addition and leaves it, and again.
      {"f2", "", "mkdir \"$d/users/$1\"; echo mail > \"$d/users/$1/other.eml\"", false,
       "ERROR:ADDMAILUSER", "users/f2/other.eml", true, "ERROR:ADDMAILUSER"},
      // Taken over by a tool that does: the failed addition leaves it, mail included.
      {"f3", "", "mkdir \"$d/users/$1\"; echo mail > \"$d/users/$1/other.eml\"", true,
       "ERROR:ADDMAILALIAS", "users/f3/other.eml", true, "OK"},
  };
  const std::string steps = server_.PageFolder() + "/mailsteps.txt";
  PutAccountToolInFront();
  FailTool("addalias.exe", "[ -e \"$(dirname \"$0\")/full\" ]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id, box = mailDir_ + "/users/" + id;
    if (*c.before) {
      fs::create_directories(box);
      std::ofstream(box + "/" + c.before) << "former account's mail";
    }
    std::ofstream(mailDir_ + "/other-party")
        << "#!/bin/bash\nd=$(dirname \"$0\")\n" << c.otherParty << "\n";
    fs::permissions(mailDir_ + "/other-party", fs::perms::owner_all);
    if (c.takeover) std::ofstream(mailDir_ + "/takeover").close();
    std::ofstream(mailDir_ + "/full").close();
    const std::string failed = AddUserReq(id, "pw", "al" + id, "1", "1");
    EXPECT_EQ(failed.rfind(c.failed, 0), 0u) << failed;
    EXPECT_EQ(AccountLine(id), "");
    EXPECT_EQ(fs::exists(box), c.boxAfterFailure);
    EXPECT_TRUE(fs::exists(mailDir_ + "/" + c.keptFile));
    fs::remove(mailDir_ + "/other-party");
    fs::remove(mailDir_ + "/full");
    const std::string again = AddUserReq(id, "pw", "al" + id, "1", "1");
    EXPECT_EQ(again.rfind(c.again, 0), 0u) << again;
    EXPECT_EQ(AccountLine(id) != "", std::string(c.again) == "OK");
    EXPECT_TRUE(fs::exists(mailDir_ + "/" + c.keptFile));
    if (std::string(c.again) == "OK" && !c.takeover) {
      EXPECT_TRUE(fs::is_empty(box)) << "the new user's mailbox starts empty";
    }
    EXPECT_EQ(Slurp(steps), "");
    fs::remove(mailDir_ + "/takeover");
  }
}

// A deletion cut off after its commit is finished by the next request of anybody; if the mail
// server made an account of the id of its own meanwhile (the id is free in the database), that
// account and its mailbox stay: only the account the deletion read is removed.
TEST_P(MailUserHttpTest, ACutOffDeletionNeverRemovesAnAccountTheMailServerMadeAgain) {
  ASSERT_EQ(AddUserReq("k7", "pwk7", "", "0", "1"), "OK");
  const std::string started = mailDir_ + "/held.started", holdFlag = mailDir_ + "/hold";
  fs::rename(mailDir_ + "/adduser.exe", mailDir_ + "/real-adduser.exe");
  std::ofstream(mailDir_ + "/adduser.exe")
      << "#!/bin/bash\nd=$(dirname \"$0\")\n"
         "case \"$*\" in '-kill -u k7'*) if [ -e \"$d/hold\" ]; then : > \"$d/held.started\"\n"
         "  while [ -e \"$d/hold\" ]; do sleep 0.05; done; exit 3; fi;; esac\n"
         "exec -a \"$0\" \"$d/real-adduser.exe\" \"$@\"\n";
  fs::permissions(mailDir_ + "/adduser.exe", fs::perms::owner_all);
  std::ofstream(holdFlag).close();
  Client other = LoggedIn("admin", "adminpw");
  std::thread cut([&] { GetAs(other, Query({{"ReqNo", "206"}, {"DBFlg", "0"}, {"User_cd", "k7"}})); });
  const bool held = testsupport::WaitUntil([&] { return fs::exists(started); },
                                           std::chrono::minutes(5));
  ASSERT_EQ(::kill(server_.Pid(), SIGKILL), 0);
  cut.join();
  ASSERT_TRUE(held) << "the account tool was never started";
  fs::remove(holdFlag);
  ASSERT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'k7'"), "0");
  // The mail server's administrator clears what was left and makes an account k7 of its own.
  Tool("adduser.exe -kill -u k7");
  fs::remove_all(mailDir_ + "/users/k7");
  Tool("adduser.exe -u k7 -p mailsrv7");
  std::ofstream(mailDir_ + "/users/k7/msg1.eml") << "mail";
  const std::string account = AccountLine("k7");
  std::string err;
  ASSERT_TRUE(server_.Restart(err)) << err;
  admin_ = std::make_unique<Client>(LoggedIn("admin", "adminpw"));
  ASSERT_EQ(AddUserReq("z7", "pw", "", "0", "0"), "OK");
  EXPECT_EQ(AccountLine("k7"), account);
  EXPECT_TRUE(fs::exists(mailDir_ + "/users/k7/msg1.eml"));
  EXPECT_EQ(Slurp(server_.PageFolder() + "/mailsteps.txt"), "");
}

// The account tool removes a marked account's mailbox folder itself, on the mail server's
// host, and only with the account it removes: on either route a deletion and a refused
// addition leave no mailbox of theirs, while a folder of the id without that account (made by
// the mail server's administrator) stays, whatever was written down for the id. A removal
// takes only the account it marked: one made again without that mark is left and logged.
TEST_P(MailUserHttpTest, AMailboxGoesOnlyWithItsMarkedAccountOnEitherRoute) {
  const std::string steps = server_.PageFolder() + "/mailsteps.txt";
  std::ofstream(mailDir_ + "/aliases.txt", std::ios::app) << "taken\tclerk@example.org\n";
  testsupport::Process proxy;
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "proxy");
    if (!local) {
      ASSERT_NO_FATAL_FAILURE(UseProxyRoute(proxy));
    }
    const std::string r = local ? "l" : "p", d = "d" + r, a = "a" + r, c = "c" + r, v = "v" + r;
    // A deletion takes the account and its mailbox.
    ASSERT_EQ(AddUserReq(d, "pw", "", "0", "1"), "OK");
    ASSERT_TRUE(fs::exists(mailDir_ + "/users/" + d));
    std::ofstream(mailDir_ + "/users/" + d + "/msg.eml") << "mail";
    ASSERT_EQ(DeleteUserReq(d), "OK");
    EXPECT_EQ(AccountLine(d), "");
    EXPECT_FALSE(fs::exists(mailDir_ + "/users/" + d));
    // An addition refused at its alias step takes away the account and the mailbox it made.
    const std::string refused = AddUserReq(a, "pw", "taken", "1", "1");
    EXPECT_EQ(refused.rfind("ERROR:ADDMAILALIAS", 0), 0u) << refused;
    EXPECT_EQ(AccountLine(a), "");
    EXPECT_FALSE(fs::exists(mailDir_ + "/users/" + a));
    // An addition cut off before its account tool ran; meanwhile the administrator made a
    // folder of the id. No account carries the line's mark: the settling leaves the folder.
    fs::create_directories(mailDir_ + "/users/" + c);
    std::ofstream(mailDir_ + "/users/" + c + "/kept.eml") << "the administrator's";
    std::ofstream(steps, std::ios::binary) << "0123456789abcdef\tmade\t" << c << "\t" << c << "\n";
    ASSERT_EQ(AddUserReq("n" + r, "pw", "", "0", "0"), "OK");
    EXPECT_TRUE(fs::exists(mailDir_ + "/users/" + c + "/kept.eml"));
    EXPECT_EQ(Slurp(steps), "");
    // An account made again without a mark (a password change that found it gone) is deleted,
    // and the removal after the commit fails; the administrator then makes an account of the
    // id of its own. The next request leaves that account and names it in the log.
    ASSERT_EQ(AddUserReq(v, "pw", "", "0", "1"), "OK");
    Tool("adduser.exe -kill -u " + v);
    ASSERT_EQ(ChangeUserReq(v, "pw2", "", "0", "1", "1"), "OK");
    ASSERT_NE(AccountLine(v), "");
    FailTool("adduser.exe", "echo \"$*\" | grep -q -- '-kill'");
    const std::string deleted = DeleteUserReq(v);
    EXPECT_NE(deleted.find("could not be removed yet"), std::string::npos) << deleted;
    fs::remove(mailDir_ + "/adduser.exe");
    fs::rename(mailDir_ + "/real-adduser.exe", mailDir_ + "/adduser.exe");
    Tool("adduser.exe -kill -u " + v);
    fs::remove_all(mailDir_ + "/users/" + v);
    Tool("adduser.exe -u " + v + " -p mailsrv");
    std::ofstream(mailDir_ + "/users/" + v + "/msg1.eml") << "mail";
    const std::string account = AccountLine(v);
    ASSERT_EQ(AddUserReq("w" + r, "pw", "", "0", "0"), "OK");
    EXPECT_EQ(AccountLine(v), account);
    EXPECT_TRUE(fs::exists(mailDir_ + "/users/" + v + "/msg1.eml"));
    EXPECT_EQ(Slurp(steps), "");
    EXPECT_NE(server_.Log().find("the account " + v + " is left as it is"), std::string::npos)
        << server_.Log();
    // Through the proxy nothing of the mail server is looked for on the web server's disk.
    if (!local) {
      EXPECT_TRUE(fs::is_empty(webMailDir_));
    }
  }
  proxy.Stop();
}

TEST_P(MailUserHttpTest, AccountAliasMailboxAndListFollowTheUser) {
  ASSERT_EQ(AddUserReq("u20", "pw20", "taro", "1", "1"), "OK");
  EXPECT_NE(Accounts().find("u20\t"), std::string::npos) << Accounts();
  EXPECT_EQ(Accounts().find("pw20"), std::string::npos) << "the tool keeps no clear password";
  EXPECT_NE(Aliases().find("taro\tu20@example.jp"), std::string::npos) << Aliases();

  // The user is on the list of a section he belongs to, and has a mailbox folder.
  X("UPDATE T_SECTION SET IMAIL_LIST = 'list4' WHERE SEC_CD = '0004'");
  AddMember("0004", "u20", "001");
  fs::create_directories(mailDir_ + "/Lists/list4");
  for (const char* f : {"users.lst", "users.txt"}) {
    std::ofstream(mailDir_ + "/Lists/list4/" + f, std::ios::binary)
        << "u20@example.jp\r\nother@example.jp\r\n";
  }
  fs::create_directories(mailDir_ + "/users/u20");

  ASSERT_EQ(DeleteUserReq("u20"), "OK");
  EXPECT_EQ(Accounts().find("u20\t"), std::string::npos) << Accounts();
  EXPECT_EQ(Aliases().find("taro"), std::string::npos) << Aliases();
  EXPECT_FALSE(fs::exists(mailDir_ + "/users/u20"));
  EXPECT_EQ(Slurp(mailDir_ + "/Lists/list4/users.lst"), "other@example.jp\r\n");
  EXPECT_EQ(Slurp(mailDir_ + "/Lists/list4/users.txt"), "other@example.jp\r\n");
}

// A list that cannot be rewritten keeps the deleted user's address: the deletion still
// answers OK, and the service's log names the list and the address for the operator.
TEST_P(MailUserHttpTest, AListThatCannotBeChangedIsLogged) {
  AddUser("u45", "pw", "", "0", "1");
  X("UPDATE T_SECTION SET IMAIL_LIST = 'list45' WHERE SEC_CD = '0004'");
  AddMember("0004", "u45", "001");
  fs::create_directories(mailDir_ + "/Lists/list45/users.txt");  // no file can replace it
  std::ofstream(mailDir_ + "/Lists/list45/users.lst", std::ios::binary) << "u45@example.jp\r\n";
  ASSERT_EQ(DeleteUserReq("u45"), "OK");
  EXPECT_NE(server_.Log().find("mailing list \"list45\": the address \"u45@example.jp\" could "
                               "not be removed"),
            std::string::npos)
      << server_.Log();
}

TEST_P(MailUserTest, AnAliasTakenOnTheMailServerRollsTheUserBack) {
  std::ofstream(mailDir_ + "/aliases.txt", std::ios::app) << "taro\tsomeone@example.jp\n";
  const std::string reply = AddUserReq("u21", "pw21", "taro", "1", "1");
  EXPECT_EQ(reply.rfind("ERROR:ADDMAILALIAS", 0), 0u) << reply;
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'u21'"), "0");
  EXPECT_EQ(V("SELECT COUNT(*) FROM MENU_USER WHERE USER_ID = 'u21'"), "0");
  // The account made before the alias failed is taken away again.
  EXPECT_EQ(Accounts().find("u21\t"), std::string::npos) << Accounts();
}

// The alias to take away is the stored one, not the one a dialog opened earlier sends.
TEST_P(MailUserTest, AChangeRemovesTheStoredAliasNotTheOneTheClientSends) {
  ASSERT_EQ(AddUserReq("u40", "pw40", "first40", "1", "1"), "OK");
  // Both changes send the alias values the dialogs read before any change ("" and "0").
  ASSERT_EQ(ChangeUserReq("u40", "********", "second40", "1", "1", "1"), "OK");
  ASSERT_EQ(ChangeUserReq("u40", "********", "third40", "1", "1", "1"), "OK");
  EXPECT_EQ(Aliases(), "third40\tu40@example.jp\n");
  EXPECT_EQ(V("SELECT MAIL FROM T_USER WHERE USER_ID = 'u40'"), "third40");
  // Mail use switched off with a stale "off" sent as the old state: the account goes.
  ASSERT_EQ(ChangeUserReq("u40", "********", "third40", "1", "0", "0"), "OK");
  EXPECT_EQ(Aliases(), "");
  EXPECT_EQ(AccountLine("u40"), "");
}

// The mail server knows the id as stored: a change sent with the id in another letter case
// names the stored account, alias target and mailbox, and a later user of the id starts empty.
TEST_P(MailUserTest, AChangeNamesTheMailServerByTheStoredId) {
  ASSERT_EQ(AddUserReq("Taro46", "pw46", "", "0", "1"), "OK");
  ASSERT_EQ(ChangeUserReq("taro46", "********", "al46", "1", "1", "1"), "OK");
  EXPECT_EQ(Aliases(), "al46\tTaro46@example.jp\n");
  fs::create_directories(mailDir_ + "/users/Taro46");
  std::ofstream(mailDir_ + "/users/Taro46/msg1.eml") << "private";
  ASSERT_EQ(ChangeUserReq("taro46", "********", "al46", "1", "0", "1"), "OK");
  EXPECT_EQ(AccountLine("Taro46"), "");
  EXPECT_FALSE(fs::exists(mailDir_ + "/users/Taro46"));
}

// A request cut short between the mail tools and the commit (the service killed) left the mail
// server ahead of the database; the same request sent again finishes it.
TEST_P(MailUserTest, ARequestSentAgainAfterAnInterruptionFinishes) {
  // An addition: the account, its mailbox and the alias are there, the user row is not; the
  // account was written down before its tool ran.
  Tool("adduser.exe -u u41 -p earlier -t 0123456789abcdef");
  std::ofstream(mailDir_ + "/users/u41/left.eml") << "x";
  Tool("addalias.exe -a al41=u41@example.jp");
  std::ofstream(server_.PageFolder() + "/mailsteps.txt", std::ios::binary)
      << "0123456789abcdef\tmade\tu41\tu41\n0123456789abcdef\talias\tal41\tu41\n";
  ASSERT_EQ(AddUserReq("u41", "pw41", "al41", "1", "1"), "OK");
  EXPECT_NE(AccountLine("u41"), "");
  EXPECT_EQ(Aliases(), "al41\tu41@example.jp\n");
  EXPECT_FALSE(fs::exists(mailDir_ + "/users/u41/left.eml"));
  // The account is the one made with the password sent: a changed password replaces it.
  const std::string taken = AccountLine("u41");
  ASSERT_EQ(ChangeUserReq("u41", "pw41b", "al41", "1", "1", "1"), "OK");
  EXPECT_NE(AccountLine("u41"), taken);

  // A change of alias: the new alias is there, the old one gone, the row still has the old.
  X("UPDATE T_USER SET MAIL = 'old41' WHERE USER_ID = 'u41'");
  ASSERT_EQ(ChangeUserReq("u41", "********", "al41", "1", "1", "1"), "OK");
  EXPECT_EQ(Aliases(), "al41\tu41@example.jp\n");

  // A deletion: account and alias gone, the row still there.
  Tool("addalias.exe -d al41");
  Tool("adduser.exe -kill -u u41");
  fs::remove_all(mailDir_ + "/users/u41");  // a folder without the account is nobody's to take
  ASSERT_EQ(DeleteUserReq("u41"), "OK");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'u41'"), "0");
  EXPECT_EQ(Accounts(), "");
  EXPECT_EQ(Aliases(), "");

  // An addition refused by the mail server takes away what it made, mailbox included: the
  // next user of the id starts empty.
  std::ofstream(mailDir_ + "/aliases.txt", std::ios::app) << "taken41\tsomeone@example.jp\n";
  EXPECT_EQ(AddUserReq("u41", "pw41", "taken41", "1", "1").rfind("ERROR:ADDMAILALIAS", 0), 0u);
  EXPECT_EQ(AccountLine("u41"), "");
  EXPECT_FALSE(fs::exists(mailDir_ + "/users/u41"));
}

// A commit whose answer comes after the statement limit may have been stored (a deferred
// trigger keeps PostgreSQL busy after it decided the commit, as a synchronous standby or a slow
// disk does). The mail server is not put back as for a rollback: it follows what the database
// holds once the commit has ended, for an addition, an alias change and a deletion.
TEST_P(MailUserTest, TheMailServerFollowsACommitOfUnknownOutcome) {
  if (GetParam() != testsupport::DbKind::Postgres) GTEST_SKIP() << "PostgreSQL only";
  ASSERT_EQ(AddUserReq("c8", "pw", "old8", "1", "1"), "OK");
  ASSERT_EQ(AddUserReq("d8", "pw", "dal8", "1", "1"), "OK");
  X("CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS "
    "'BEGIN PERFORM pg_sleep(3); RETURN NULL; END'");
  X("CREATE CONSTRAINT TRIGGER slow AFTER INSERT OR UPDATE OR DELETE ON T_USER DEFERRABLE "
    "INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION slow_commit()");
  struct Restored {
    ~Restored() { odbc::LimitStatements(0); }
  } restored;
  struct Case {
    const char* what;
    std::function<std::string()> send;
    const char* stored;  // a query that counts 1 once the change is stored
  };
  const Case cases[] = {
      {"addition", [&] { return AddUserReq("e8", "pw", "al8", "1", "1"); },
       "SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'e8'"},
      {"alias change", [&] { return ChangeUserReq("c8", "********", "new8", "1", "1", "1"); },
       "SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'c8' AND MAIL = 'new8'"},
      {"deletion", [&] { return DeleteUserReq("d8"); },
       "SELECT 1 - COUNT(*) FROM T_USER WHERE USER_ID = 'd8'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The limit holds for sessions connected from now on: the kept ones go first.
    odbc::LimitStatements(1);
    odbc::KeepConnections(0);
    odbc::KeepConnections(4);
    const std::string reply = c.send();
    odbc::LimitStatements(0);
    EXPECT_EQ(reply.rfind("ERROR:DBCOMMITUNKNOWN", 0), 0u) << reply;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return V(c.stored) == "1"; },
                                       std::chrono::seconds(60), std::chrono::milliseconds(100)));
  }
  X("DROP TRIGGER slow ON T_USER");
  odbc::KeepConnections(0);
  odbc::KeepConnections(4);
  // What the next request of anybody leaves: the mail server as the database holds it.
  ASSERT_EQ(AddUserReq("f8", "pw", "", "0", "0"), "OK");
  EXPECT_NE(AccountLine("e8"), "");
  EXPECT_NE(AccountLine("c8"), "");
  EXPECT_EQ(AccountLine("d8"), "");
  const std::string aliases = Aliases();
  EXPECT_NE(aliases.find("al8\te8@example.jp\n"), std::string::npos) << aliases;
  EXPECT_NE(aliases.find("new8\tc8@example.jp\n"), std::string::npos) << aliases;
  EXPECT_EQ(aliases.find("old8"), std::string::npos) << aliases;
  EXPECT_EQ(aliases.find("dal8"), std::string::npos) << aliases;
  EXPECT_EQ(Slurp(server_.PageFolder() + "/mailsteps.txt"), "");
}

// A step that fails half way (a full disk) leaves the mail server as the database keeps it:
// the old alias back, the old password kept.
TEST_P(MailUserTest, AFailedAliasChangeKeepsTheOldAliasAndPassword) {
  ASSERT_EQ(AddUserReq("u44", "pw44", "old44", "1", "1"), "OK");
  const std::string account = AccountLine("u44");
  ASSERT_NE(account, "");
  FailTool("addalias.exe", "echo \"$*\" | grep -q 'new44='");
  for (const std::string pw : {"********", "pw44new"}) {
    SCOPED_TRACE(pw);
    const std::string reply = ChangeUserReq("u44", pw, "new44", "1", "1", "1");
    EXPECT_EQ(reply.rfind("ERROR:ADDMAILALIAS", 0), 0u) << reply;
    EXPECT_EQ(V("SELECT MAIL FROM T_USER WHERE USER_ID = 'u44'"), "old44");
    EXPECT_EQ(Aliases(), "old44\tu44@example.jp\n");
    EXPECT_EQ(AccountLine("u44"), account);
  }
  // A password change that fails after the alias step puts the alias back.
  FailTool("adduser.exe", "echo \"$*\" | grep -q -- '-m'");
  const std::string reply = ChangeUserReq("u44", "pw44new", "other44", "1", "1", "1");
  EXPECT_EQ(reply.rfind("ERROR:ADDMAILUSER", 0), 0u) << reply;
  EXPECT_EQ(Aliases(), "old44\tu44@example.jp\n");
  EXPECT_EQ(AccountLine("u44"), account);
}

// The written-down steps of earlier requests cannot be read: the request stops with an error
// and leaves them as they are, never settling nothing and writing only its own.
TEST_P(MailUserTest, WrittenDownStepsThatCannotBeReadStopTheRequest) {
  const std::string file = server_.PageFolder() + "/mailsteps.txt";
  fs::create_symlink("mailsteps.txt", file);  // a link to itself: it can never be read
  const std::string reply = AddUserReq("u47", "pw47", "al47", "1", "1");
  EXPECT_EQ(reply, "ERROR:INSERTUSER\r\nthe written-down mail steps cannot be read");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'u47'"), "0");
  EXPECT_EQ(Accounts(), "");
  // Readable again, the requests go on.
  fs::remove(file);
  EXPECT_EQ(AddUserReq("u47", "pw47", "al47", "1", "1"), "OK");
}

TEST_P(MailUserTest, StagingNeverTouchesTheMailServer) {
  ASSERT_EQ(AddUserReq("u22", "pw22", "hanako", "1", "1", "1"), "OK");
  EXPECT_EQ(Accounts().find("u22"), std::string::npos);
  EXPECT_EQ(Aliases().find("hanako"), std::string::npos);
  EXPECT_EQ(V("SELECT UPD_KBN FROM T_USER_WORK WHERE USER_ID = 'u22'"), "4");
  EXPECT_EQ(V("SELECT UPD_KBN FROM MENU_USER_WORK WHERE USER_ID = 'u22'"), "3");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'u22'"), "0");
}

TEST_P(MailUserTest, IdsThatCannotReachTheMailServerAreRefused) {
  // Path characters and blanks no id may hold; a quote and others only the mail server
  // refuses. Nothing is written down for them (a line no tool takes could never be settled).
  for (const std::string id : {"../evil", "a b", "x\"y", "t+5", "t5~"}) {
    SCOPED_TRACE(id);
    const std::string reply = AddUserReq(id, "pw", "info" + std::to_string(id.size()), "1", "1");
    EXPECT_EQ(reply.rfind("ERROR:INVALIDPARAMETER:User_cd\r\n", 0), 0u) << reply;
    EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = ?", {id}), "0");
    EXPECT_EQ(Slurp(server_.PageFolder() + "/mailsteps.txt"), "");
  }
  EXPECT_FALSE(fs::exists(tmp_.path() + "/evil"));
  EXPECT_EQ(Accounts(), "");
}

TEST_P(MailUserTest, ARefusedAliasLeavesNoAccountOnEitherRoute) {
  // The alias tool would refuse "-x" (it reads as a switch) and "a b" after the account tool
  // had made the account: both are refused before the first tool runs, on the web server's own
  // route and through the execution proxy.
  testsupport::Process proxy;
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "proxy");
    if (!local) {
      ASSERT_NO_FATAL_FAILURE(UseProxyRoute(proxy));
    }
    for (const std::string alias : {"-x", "a b"}) {
      const std::string reply = AddUserReq("u30", "pw30", alias, "1", "1");
      EXPECT_EQ(reply.rfind("ERROR:INVALIDPARAMETER:Mail_AD\r\n", 0), 0u) << reply;
      EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'u30'"), "0");
      EXPECT_EQ(Accounts().find("u30"), std::string::npos) << Accounts();
    }
    // The same user with a good alias is made on this route, then removed again.
    ASSERT_EQ(AddUserReq("u30", "pw30", "good30", "1", "1"), "OK");
    EXPECT_NE(Accounts().find("u30\t"), std::string::npos) << Accounts();
    ASSERT_EQ(DeleteUserReq("u30"), "OK");
    EXPECT_EQ(Accounts().find("u30\t"), std::string::npos) << Accounts();
  }
  proxy.Stop();
}

// An alias the mail server already gives another address is refused, and the refusal leaves
// no trace that a later request could settle: the alias stays the mail server's, whoever's
// request comes next, on the web server's own route and through the execution proxy.
TEST_P(MailUserTest, AnAliasTheMailServerGivesElsewhereOutlivesItsRefusal) {
  std::ofstream(mailDir_ + "/aliases.txt", std::ios::app) << "info\tclerk@example.org\n";
  testsupport::Process proxy;
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "proxy");
    if (!local) {
      ASSERT_NO_FATAL_FAILURE(UseProxyRoute(proxy));
    }
    const std::string id = local ? "q3" : "q4", other = local ? "p9" : "p8";
    std::string reply = AddUserReq(id, "pw", "info", "1", "1");
    EXPECT_EQ(reply.rfind("ERROR:ADDMAILALIAS", 0), 0u) << reply;
    EXPECT_NE(reply.find("alias exists"), std::string::npos) << reply;
    ASSERT_EQ(AddUserReq(other, "pw", "pa" + other, "1", "1"), "OK");
    reply = ChangeUserReq(other, "********", "info", "1", "1", "1");
    EXPECT_EQ(reply.rfind("ERROR:ADDMAILALIAS", 0), 0u) << reply;
    // The next mail-changing requests, of anybody.
    ASSERT_EQ(AddUserReq(id, "pw", "", "0", "1"), "OK");
    ASSERT_EQ(DeleteUserReq(id), "OK");
    EXPECT_EQ(Aliases(), "info\tclerk@example.org\npa" + other + "\t" + other + "@example.jp\n");
    ASSERT_EQ(DeleteUserReq(other), "OK");
  }
  EXPECT_EQ(Aliases(), "info\tclerk@example.org\n");
  proxy.Stop();
}

// A password change cut off after the mail server took the new password cannot be undone (the
// plain password is not kept): until the password is set again, a change that keeps it is
// refused and asks for it, so the database and the mail server never keep two passwords.
TEST_P(MailUserTest, APasswordTheMailServerMayHoldAloneIsAskedForAgain) {
  ASSERT_EQ(AddUserReq("u49", "pw49", "", "0", "1"), "OK");
  // The password step changes the mail server's password, then its answer is lost.
  fs::rename(mailDir_ + "/adduser.exe", mailDir_ + "/real-adduser.exe");
  std::ofstream(mailDir_ + "/adduser.exe")
      << "#!/bin/bash\nd=$(dirname \"$0\")\n\"$d/real-adduser.exe\" \"$@\" >/dev/null\n"
         "case \"$*\" in *-m*) echo 'ERROR: connection lost'; exit 3;; esac\n";
  fs::permissions(mailDir_ + "/adduser.exe", fs::perms::owner_all);
  const std::string before = AccountLine("u49");
  std::string reply = ChangeUserReq("u49", "pw49new", "", "0", "1", "1");
  EXPECT_EQ(reply.rfind("ERROR:ADDMAILUSER", 0), 0u) << reply;
  ASSERT_NE(AccountLine("u49"), before);  // the mail server holds the new password alone
  fs::remove(mailDir_ + "/adduser.exe");
  fs::rename(mailDir_ + "/real-adduser.exe", mailDir_ + "/adduser.exe");
  // Another user's request and this user's change keeping the password.
  ASSERT_EQ(AddUserReq("v49", "pw", "", "0", "1"), "OK");
  EXPECT_EQ(ChangeUserReq("u49", "********", "", "0", "1", "1"),
            "ERROR:ADDMAILUSERパスワードを入力してください。");
  EXPECT_EQ(ChangeUserReq("v49", "********", "", "0", "1", "1"), "OK");
  // A change that sets the password settles it; keeping it is then fine again.
  ASSERT_EQ(ChangeUserReq("u49", "pw49c", "", "0", "1", "1"), "OK");
  const std::string set = AccountLine("u49");
  EXPECT_EQ(ChangeUserReq("u49", "********", "", "0", "1", "1"), "OK");
  EXPECT_EQ(AccountLine("u49"), set);
}

// The settling never takes away an alias the mail server gives another address, whatever left
// a line naming it: a service killed during or after a refused addition (the line stays), a
// value refused before any tool ran, an account step that failed before the alias step.
TEST_P(MailUserTest, AnAliasGivenElsewhereIsNeverRemovedBySettling) {
  const std::string steps = server_.PageFolder() + "/mailsteps.txt";
  testsupport::Process proxy;
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "proxy");
    const std::string id = local ? "n1" : "n2";
    std::ofstream(mailDir_ + "/aliases.txt", std::ios::binary | std::ios::trunc)
        << "info\tclerk@example.org\ninfo2\tclerk@example.org\n";
    if (!local) {
      ASSERT_NO_FATAL_FAILURE(UseProxyRoute(proxy));
    }
    // The line of an addition cut off by a kill: it cannot tell a refusal from a success.
    std::ofstream(steps, std::ios::binary) << "0123456789abcdef\talias\tinfo\t" << id << "\n";
    ASSERT_EQ(AddUserReq("k" + id, "pw", "", "0", "0"), "OK");
    EXPECT_EQ(Slurp(steps), "");
    // Values refused before any tool runs, and an account step that fails.
    std::string reply = AddUserReq(id, "pw", "info2 ", "1", "1");
    EXPECT_EQ(reply.rfind("ERROR:INVALIDPARAMETER:Mail_AD", 0), 0u) << reply;
    EXPECT_EQ(Slurp(steps), "");
    FailTool("adduser.exe", "echo \"$*\" | grep -q -- '-u " + id + "'");
    reply = AddUserReq(id, "pw", "info2", "1", "1");
    EXPECT_EQ(reply.rfind("ERROR:ADDMAILUSER", 0), 0u) << reply;
    EXPECT_EQ(Slurp(steps).find("\talias\t"), std::string::npos) << Slurp(steps);
    fs::remove(mailDir_ + "/adduser.exe");
    fs::rename(mailDir_ + "/real-adduser.exe", mailDir_ + "/adduser.exe");
    ASSERT_EQ(AddUserReq("m" + id, "pw", "", "0", "0"), "OK");
    EXPECT_EQ(Slurp(steps), "");
    EXPECT_EQ(Aliases(), "info\tclerk@example.org\ninfo2\tclerk@example.org\n");
  }
  proxy.Stop();
}

// An account the mail server holds of its own (never written down by this system) is never
// taken over by an addition of its id, nor removed with its mailbox when the addition fails.
TEST_P(MailUserTest, AnAccountTheMailServerHadBeforeIsNeitherTakenNorRemoved) {
  Tool("adduser.exe -u mailadm -p secret1");
  std::ofstream(mailDir_ + "/users/mailadm/msg1.eml") << "mail";
  std::ofstream(mailDir_ + "/aliases.txt", std::ios::app) << "info\tclerk@example.org\n";
  const std::string account = AccountLine("mailadm");
  for (const std::string alias : {"", "info", "adm1"}) {
    SCOPED_TRACE(alias);
    const std::string reply = AddUserReq("mailadm", "pwm", alias, alias.empty() ? "0" : "1", "1");
    EXPECT_EQ(reply.rfind("ERROR:ADDMAILUSER", 0), 0u) << reply;
    EXPECT_NE(reply.find("exists"), std::string::npos) << reply;
    EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'mailadm'"), "0");
    // The next request settles whatever is written down.
    ASSERT_EQ(AddUserReq("v" + alias, "pw", "", "0", "0"), "OK");
    EXPECT_EQ(AccountLine("mailadm"), account);
    EXPECT_TRUE(fs::exists(mailDir_ + "/users/mailadm/msg1.eml"));
    EXPECT_EQ(Aliases(), "info\tclerk@example.org\n");
  }
}

// A deleted user's mailbox that could not be removed yet is never handed to a new user of the
// same id: the addition is refused with clear words until the settling has removed it.
TEST_P(MailUserTest, AMailboxNotYetRemovedIsNotHandedToTheNextUserOfItsId) {
  ASSERT_EQ(AddUserReq("x1", "pwx1", "", "0", "1"), "OK");
  std::ofstream(mailDir_ + "/users/x1/old.eml") << "old x1 private mail";
  FailTool("adduser.exe", "echo \"$*\" | grep -q -- '-kill'");
  std::string reply = DeleteUserReq("x1");
  EXPECT_NE(reply.find("could not be removed yet"), std::string::npos) << reply;
  reply = AddUserReq("x1", "newx1", "", "0", "1");
  EXPECT_EQ(reply, "ERROR:ADDMAILUSERthe mailbox of an earlier user x1 is not removed yet; the id "
                   "can be given again once it is");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'x1'"), "0");
  EXPECT_TRUE(fs::exists(mailDir_ + "/users/x1/old.eml"));
  // Removable again: the next addition settles it first and starts empty.
  fs::remove(mailDir_ + "/adduser.exe");
  fs::rename(mailDir_ + "/real-adduser.exe", mailDir_ + "/adduser.exe");
  ASSERT_EQ(AddUserReq("x1", "newx1", "", "0", "1"), "OK");
  EXPECT_NE(AccountLine("x1"), "");
  EXPECT_FALSE(fs::exists(mailDir_ + "/users/x1/old.eml"));
}

// A committed password change strikes out only its own password line and those it found
// before its change: a line another request writes meanwhile stays, and that user is asked for
// the password again.
TEST_P(MailUserTest, APasswordChangeStrikesOutOnlyTheLinesItFound) {
  ASSERT_EQ(AddUserReq("u50", "pw50", "", "0", "1"), "OK");
  const std::string steps = server_.PageFolder() + "/mailsteps.txt";
  // An older cut-off change's line, and one written while this change's tool runs.
  std::ofstream(steps, std::ios::binary) << "0123456789abcdef\tpassword\tu50\tu50\n";
  fs::rename(mailDir_ + "/adduser.exe", mailDir_ + "/real-adduser.exe");
  std::ofstream(mailDir_ + "/adduser.exe")
      << "#!/bin/bash\nd=$(dirname \"$0\")\n"
         "case \"$*\" in *-m*) printf 'fedcba9876543210\\tpassword\\tu50\\tu50\\n' >> '"
      << steps << "';; esac\nexec -a \"$0\" \"$d/real-adduser.exe\" \"$@\"\n";
  fs::permissions(mailDir_ + "/adduser.exe", fs::perms::owner_all);
  ASSERT_EQ(ChangeUserReq("u50", "pw50b", "", "0", "1", "1"), "OK");
  EXPECT_EQ(Slurp(steps), "fedcba9876543210\tpassword\tu50\tu50\n");
  EXPECT_EQ(ChangeUserReq("u50", "********", "", "0", "1", "1"),
            "ERROR:ADDMAILUSERパスワードを入力してください。");
}


INSTANTIATE_TEST_SUITE_P(Db, UserTest, testsupport::BothDatabases(), testsupport::DbParamName);
INSTANTIATE_TEST_SUITE_P(Db, UserHttpTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);
INSTANTIATE_TEST_SUITE_P(Db, DeleteUserTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);
INSTANTIATE_TEST_SUITE_P(Db, DeleteUserHttpTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);
INSTANTIATE_TEST_SUITE_P(Db, MailUserTest, testsupport::BothDatabases(), testsupport::DbParamName);
INSTANTIATE_TEST_SUITE_P(Db, MailUserHttpTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

}  // namespace
}  // namespace mainttest

