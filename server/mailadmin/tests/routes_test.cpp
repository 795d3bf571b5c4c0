// Accounts, aliases and the execution proxy client, on both routes.
#include <gtest/gtest.h>

#include "mailfixture.h"

namespace mailtest {
namespace {

using orgshift::funAdmMailAlias1;
using orgshift::funAdmMailMember;

// The account selector always comes down to true or false, and an empty setting means the proxy
// route. ReadTruthValue also reports whether the text could be read at all: "-2.5" is true as a
// number other than zero, while "yes" is unreadable.
TEST(RouteRules, SelectorReadings) {
  EXPECT_TRUE(orgshift::IsLocalRouteForAccounts("TRUE"));
  EXPECT_TRUE(orgshift::IsLocalRouteForAccounts("true"));
  EXPECT_TRUE(orgshift::IsLocalRouteForAccounts("1"));
  EXPECT_FALSE(orgshift::IsLocalRouteForAccounts("0"));
  EXPECT_FALSE(orgshift::IsLocalRouteForAccounts("False"));
  EXPECT_FALSE(orgshift::IsLocalRouteForAccounts(""));
  struct Case {
    const char* text;
    bool readable;
    bool value;
  } cases[] = {{"True", true, true}, {"FALSE", true, false}, {"1", true, true},   {"0", true, false},
               {"-2.5", true, true}, {"0.0", true, false},  {"yes", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    // Starting from the opposite of the expected value exposes a reader that returns true without
    // setting v. For "0.0", v starts as true and has to come back false. For unreadable texts only
    // the return value is checked.
    bool v = !c.value;
    EXPECT_EQ(orgshift::ReadTruthValue(c.text, v), c.readable) << c.text;
    if (c.readable) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// The marker is matched without regard to letter case, and an empty marker accepts any answer,
// even an empty one. "no alias x" passes for "deleted" but not for "added", since a missing alias
// only satisfies a removal. In "OK: user deleted deleted with its mailbox" the first "deleted" is
// the user's name and the second is the outcome, so the answer counts; "OK: user deleted stays"
// has only the name and does not.
TEST(RouteRules, MarkerTest) {
  struct Case {
    const char* answer;
    const char* marker;
    bool ok;
  } cases[] = {
      {"ok: user added", "user", true},       {"OK:x", "USER", true},
      {" OK: late", "user", false},           {"ERROR: user exists", "user", false},
      {"no alias x", "deleted", true},        {"alias DELETED", "deleted", true},
      {"ERROR: alias exists", "added", false}, {"Alias Added", "added", true},
      {"anything", "", true},                 {"", "", true},
      {"no alias x", "added", false},
      // A name that holds the marker is no answer of success.
      {"OK: user deleted1 stays: it does not carry the mark m1", "deleted", false},
      {"OK: user deleted stays: it does not carry the mark m1", "deleted", false},
      {"ERROR: cannot remove the mailbox folder users/deleted1: busy", "deleted", false},
      {"ERROR: alias exists: added", "added", false},
      {"OK: user deleted deleted with its mailbox", "deleted", true},
      {"OK: alias added added", "added", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orgshift::ProxyAnswerMatches(c.answer, c.marker), c.ok) << c.answer << " / " << c.marker;
  }
}

// One account is taken through its whole life, so the steps depend on their order. Kind "3" adds,
// "2" changes the password and "1" removes; the result is 0 on success and -1 on failure.
TEST_P(RouteTest, AccountAddChangeRemove) {
  std::string err;
  // The temporary WebCall lives until the end of the full expression, so the reference taken from
  // it is valid for the whole call. Keeping that reference in a variable would leave it dangling.
  ASSERT_EQ(funAdmMailMember(*world.Web()->web, "3", world.imailPath(), UserData("taro", "pw1"), err), 0) << err;
  EXPECT_TRUE(AccountHasPassword(world, "taro", "pw1"));
  EXPECT_TRUE(world.FileExists(world.mail() + "/users/taro"));
  // The password must not stand in the table as plain text. A missing file would pass this line
  // too, but the check of the stored hash above has already shown that the file has taro's row.
  EXPECT_EQ(world.ReadFile(world.mail() + "/accounts.txt").find("pw1"), std::string::npos);
  if (GetParam() == Route::Local) {
    EXPECT_EQ(err.substr(0, 3), "OK:");  // the output is kept also on success
  } else {
    EXPECT_EQ(err, "");
  }

  // The same id again: the account there is never taken over (its password stays).
  err.clear();
  EXPECT_EQ(funAdmMailMember(*world.Web()->web, "3", world.imailPath(), UserData("taro", "x"), err), -1) << err;
  EXPECT_NE(err.find("exists"), std::string::npos) << err;
  EXPECT_TRUE(AccountHasPassword(world, "taro", "pw1"));

  err.clear();
  ASSERT_EQ(funAdmMailMember(*world.Web()->web, "2", world.imailPath(), UserData("taro", "pw2"), err), 0) << err;
  EXPECT_TRUE(AccountHasPassword(world, "taro", "pw2"));

  err.clear();
  ASSERT_EQ(funAdmMailMember(*world.Web()->web, "1", world.imailPath(), UserData("taro", ""), err), 0) << err;
  EXPECT_FALSE(HasAccount(world, "taro"));
  // Removed again (a deletion sent again after its commit failed): gone is what it wants.
  err.clear();
  EXPECT_EQ(funAdmMailMember(*world.Web()->web, "1", world.imailPath(), UserData("taro", ""), err), 0) << err;
  EXPECT_FALSE(HasAccount(world, "taro"));
  // A password change of an account that is not there (a removal cut short before its commit
  // took it while the user keeps mail use) makes it again with that password.
  err.clear();
  EXPECT_EQ(funAdmMailMember(*world.Web()->web, "2", world.imailPath(), UserData("taro", "pw3"), err), 0) << err;
  EXPECT_TRUE(AccountHasPassword(world, "taro", "pw3"));

  err.clear();
  EXPECT_EQ(funAdmMailMember(*world.Web()->web, "5", world.imailPath(), UserData("taro", "p"), err), -1);
  EXPECT_EQ(err, "funAdmMailMember\r\nInvalid Case");
  // Marking wants a mark to give.
  err.clear();
  // UserData leaves the last field of the record empty, so this call carries no mark.
  EXPECT_EQ(funAdmMailMember(*world.Web()->web, "4", world.imailPath(), UserData("taro", "p"), err), -1);
  EXPECT_EQ(err, "funAdmMailMember\r\nInvalid Value");
}

TEST_P(RouteTest, PasswordWithBlanksAndQuotesIsOneArgument) {
  // The value mixes blanks, a quote and a backslash with text that looks like another switch. If
  // quoting broke on the way to the tool, "-u x" could be read as a second user id, which is why
  // account "x" is looked for below.
  const std::string pw = "a b\"c\\ -u x";
  std::string err;
  ASSERT_EQ(funAdmMailMember(*world.Web()->web, "3", world.imailPath(), UserData("jiro", pw), err), 0) << err;
  EXPECT_TRUE(AccountHasPassword(world, "jiro", pw));
  EXPECT_FALSE(HasAccount(world, "x"));
}

TEST_P(RouteTest, HostileIdsAndPasswordsRunNothing) {
  // The list covers a path step, a leading dash, a blank, a line break, an empty id, a shell
  // separator and full-width letters that only look like "taro". Each is tried for removal,
  // password change and addition.
  const char* ids[] = {"../x", "-rf", "a b", "x\r\ny", "", "taro;id", "ｔａｒｏ"};
  for (const char* id : ids) {
    for (const char* kind : {"1", "2", "3"}) {
      std::string err;
      EXPECT_EQ(funAdmMailMember(*world.Web()->web, kind, world.imailPath(), UserData(id, "pw"), err), -1) << id;
      // The same exact text is expected on both routes, so the refusal does not depend on what a
      // tool or the proxy would answer.
      EXPECT_EQ(err, "funAdmMailMember\r\nInvalid Value") << id;
    }
  }
  std::string err;
  EXPECT_EQ(funAdmMailMember(*world.Web()->web, "3", world.imailPath(), UserData("taro", "a\r\nQUIT"), err), -1);
  // No call in this test may succeed, so the account table must not even have been created. The
  // path "users/../x" would end up as "x" directly in the mail folder, hence the second check.
  EXPECT_FALSE(world.FileExists(world.mail() + "/accounts.txt"));
  EXPECT_FALSE(world.FileExists(world.mail() + "/x"));
}

// Aliases are checked against the user table: every route on both databases.
class AliasTest : public ::testing::TestWithParam<RouteAndDb> {
 protected:
  // The connection can be opened only after the world has created its database. The row for taro
  // starts without an alias and with flag "0", so it holds nothing that could conflict with the
  // aliases tried later.
  void SetUp() override {
    world.SetUp(std::get<0>(GetParam()), std::get<1>(GetParam()));
    conn = world.db().Connect();
    AddUserRow("taro", "", "0");
  }
  void AddUserRow(const std::string& id, const std::string& mail, const std::string& flag) {
    testsupport::Exec(conn, "INSERT INTO T_USER (USER_ID, NAME_KJ, NAME_KN, MAIL, IMAIL_FLG) VALUES (?, ?, ?, ?, ?)",
                      {id, "名前", "ナマエ", mail, flag});
  }
  // The call is held in a variable because the page reply has to be read from the same instance
  // after the function returns. err is passed through without being cleared, which lets a test put
  // a text in it and see whether it was touched.
  int Alias(const std::string& kind, const orgshift::MailUser& data, const std::string& oldAlias,
            const std::string& oldFlag, std::string& err, std::string* reply = nullptr) {
    auto call = world.Web();
    int r = funAdmMailAlias1(*call->web, conn, kind, world.imailPath(), data, oldAlias, oldFlag, err);
    if (reply) *reply = call->Reply();
    return r;
  }
  void TearDown() override { world.TearDown(); }
  MailWorld world;
  // Declared after world, so it is destroyed first and does not outlive the database object it was
  // opened from.
  odbc::Connection conn;
};

TEST_P(AliasTest, AddChangeAndRemoveAlias) {
  std::string err;
  ASSERT_EQ(Alias("3", UserData("taro", "pw", "t.yamada", "1"), "", "", err), 0) << err;
  EXPECT_EQ(AliasTarget(world, "t.yamada"), "taro@example.jp");

  // From one alias to another: the old one goes, the new one comes.
  err.clear();
  ASSERT_EQ(Alias("2", UserData("taro", "pw", "taro.y", "1"), "t.yamada", "1", err), 0) << err;
  EXPECT_EQ(AliasTarget(world, "t.yamada"), "");
  EXPECT_EQ(AliasTarget(world, "taro.y"), "taro@example.jp");

  // The same alias in another letter case: nothing runs.
  err = "untouched";
  // The preset text in err would be replaced if a tool's output or an error were stored, so its
  // survival shows that the function returned early.
  ASSERT_EQ(Alias("2", UserData("taro", "pw", "TARO.Y", "1"), "taro.y", "1", err), 0);
  EXPECT_EQ(err, "untouched");

  // Removal of an alias that the mail server does not know counts as done ("no alias").
  err.clear();
  EXPECT_EQ(Alias("1", UserData("taro", "", "", "0"), "nobody.here", "1", err), 0) << err;
  err.clear();
  ASSERT_EQ(Alias("1", UserData("taro", "", "", "0"), "taro.y", "1", err), 0) << err;
  EXPECT_EQ(AliasTarget(world, "taro.y"), "");

  // Alias flag "0" on an addition: nothing checked, nothing run.
  err = "untouched";
  EXPECT_EQ(Alias("3", UserData("taro", "pw", "x", "0"), "", "", err), 0);
  EXPECT_EQ(err, "untouched");
}

// Both aliases are made with the tool directly and have no row in the user table. The database
// check therefore finds no conflict, and the clash on "taken" shows up only when the tool tries to
// add it. By then the old alias has already been removed, so it has to be added again or taro
// would be left with none.
TEST_P(AliasTest, ConflictOnTheMailServerRestoresTheOldAlias) {
  world.RunTool({"addalias.exe", "-a", "taken=hanako@example.jp"});
  world.RunTool({"addalias.exe", "-a", "old.one=taro@example.jp"});
  std::string err;
  EXPECT_EQ(Alias("2", UserData("taro", "pw", "taken", "1"), "old.one", "1", err), -1);
  EXPECT_NE(err.find("alias exists"), std::string::npos) << err;
  EXPECT_EQ(AliasTarget(world, "old.one"), "taro@example.jp");  // added back
  EXPECT_EQ(AliasTarget(world, "taken"), "hanako@example.jp");
}

// Registering a user takes two steps, the account and then the alias. When the second fails, the
// alias function itself takes back the account made by the first, so a failed registration leaves
// no account behind.
TEST_P(AliasTest, ConflictOnAdditionRemovesTheNewAccount) {
  world.RunTool({"addalias.exe", "-a", "taken=hanako@example.jp"});
  std::string err;
  ASSERT_EQ(funAdmMailMember(*world.Web()->web, "3", world.imailPath(), UserData("taro", "pw"), err), 0) << err;
  // Without this check the final one would also pass if the account had never existed.
  ASSERT_TRUE(HasAccount(world, "taro"));
  err.clear();
  EXPECT_EQ(Alias("3", UserData("taro", "pw", "taken", "1"), "", "", err), -1);
  EXPECT_NE(err.find("alias exists"), std::string::npos) << err;
  EXPECT_FALSE(HasAccount(world, "taro"));
}

// An alias may clash with another user's id or with another user's alias, and each case has its
// own message. Both comparisons ignore letter case: "HANAKO" meets the id "hanako", and "Hana"
// meets the alias "hana". This has to hold on both databases.
TEST_P(AliasTest, AliasHeldInTheDatabaseByAnotherUser) {
  AddUserRow("hanako", "hana", "1");
  struct Case {
    const char* alias;
    const char* reason;
  } cases[] = {{"HANAKO", "すでに別のユーザーが「ユーザーID」として使用しています。"},
               {"Hana", "すでに別のユーザーが「同じエイリアス」で使用しています。"}};
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(Alias("3", UserData("taro", "pw", c.alias, "1"), "", "", err), -1);
    EXPECT_EQ(err, std::string("funAdmMailAlias1\r\n\r\n入力された【エイリアス】は\r\n") + c.reason +
                       "\r\n違う【エイリアス】を設定してください。");
  }
  EXPECT_FALSE(world.FileExists(world.mail() + "/aliases.txt"));  // nothing ran
  // The user's own row carrying the alias is no conflict.
  testsupport::Exec(conn, "UPDATE T_USER SET MAIL = ?, IMAIL_FLG = ? WHERE USER_ID = ?", {"mine", "1", "taro"});
  std::string err;
  EXPECT_EQ(Alias("3", UserData("taro", "pw", "mine", "1"), "", "", err), 0) << err;
}

TEST_P(AliasTest, HostileAliasesRunNothing) {
  for (const char* alias : {"-rf", "a b", "x=y", "a\r\nb", "<x>", "back\\slash"}) {
    std::string err;
    EXPECT_EQ(Alias("3", UserData("taro", "pw", alias, "1"), "", "", err), -1) << alias;
    EXPECT_EQ(err, "funAdmMailAlias1\r\nInvalid Value") << alias;
    err.clear();
    // A removal takes its alias from the old-alias argument rather than from the user data, so
    // that argument has to be checked as well.
    EXPECT_EQ(Alias("1", UserData("taro", "", "", "0"), alias, "1", err), -1) << alias;
  }
  EXPECT_FALSE(world.FileExists(world.mail() + "/aliases.txt"));
}

TEST_P(AliasTest, MissingMailDomainSetting) {
  // An empty value deletes the key from the ini file, so there is no domain from which to build
  // the alias's address. The failure is reported twice: as a code in the page reply and as a text
  // naming the key in err.
  world.SetSetting("ML_SERVER", "");
  std::string err, reply;
  EXPECT_EQ(Alias("3", UserData("taro", "pw", "t", "1"), "", "", err, &reply), -1);
  EXPECT_EQ(reply, "ERROR:READINFOFILE_SV_FOLDER");
  EXPECT_NE(err.find("ML_SERVER"), std::string::npos) << err;
}

TEST_P(RouteTest, FailingToolIsAFailure) {
  // The proxy is started on this same mail folder, so the replacement script takes effect on both
  // routes.
  world.ReplaceTool("adduser.exe", "echo 'tool crashed'; exit 1");
  std::string err;
  EXPECT_EQ(funAdmMailMember(*world.Web()->web, "3", world.imailPath(), UserData("taro", "pw"), err), -1);
  EXPECT_NE(err.find("tool crashed"), std::string::npos) << err;
}

TEST(LocalRoute, ToolThatSaysOkButFailsIsAFailure) {
  MailWorld world;
  world.SetUp(Route::Local);
  // The text claims success while the exit status says otherwise. On the local route the status
  // decides, and the printed text is still handed back in err.
  world.ReplaceTool("adduser.exe", "echo 'OK: pretending'; exit 3");
  std::string err;
  EXPECT_EQ(funAdmMailMember(*world.Web()->web, "3", world.imailPath(), UserData("taro", "pw"), err), -1);
  EXPECT_EQ(err.substr(0, 3), "OK:");
  // A missing tool is a failure too.
  std::remove((world.mail() + "/adduser.exe").c_str());
  EXPECT_EQ(funAdmMailMember(*world.Web()->web, "3", world.imailPath(), UserData("taro", "pw"), err), -1);
  world.TearDown();
}

// Three refusals in turn: a program the proxy does not run, a client address it does not accept,
// and no proxy listening at all.
TEST(ProxyRoute, ProxyDownAndRefusedClient) {
  MailWorld world;
  world.SetUp(Route::Proxy);
  std::string err;
  // A command line is handed over as it is: refused by the proxy, whose answer is the text.
  auto call = world.Web();
  call->web->MailC_defult_imap_server_ip = "127.0.0.1";
  call->web->MailC_ExeProxy_port = std::to_string(world.port());
  // The return value says only whether the answer matched the marker, not whether the command ran.
  // The same refusal thus gives 0 with an empty marker and -1 with "user".
  EXPECT_EQ(orgshift::funExeProxyCommand(*call->web, "/bin/sh -c id", "", err), 0);  // empty marker
  EXPECT_EQ(orgshift::funExeProxyCommand(*call->web, "/bin/sh -c id", "user", err), -1);
  EXPECT_NE(err.find("ERROR: program not allowed"), std::string::npos) << err;

  // This client's address is not among the allowed ones.
  world.StartProxy({"--allow", "10.1.2.3"});
  err.clear();
  EXPECT_EQ(funAdmMailMember(*world.Web()->web, "3", world.imailPath(), UserData("taro", "pw"), err), -1);
  EXPECT_NE(err.find("ERROR: client not allowed"), std::string::npos) << err;
  EXPECT_FALSE(HasAccount(world, "taro"));

  world.StopProxy();
  err.clear();
  EXPECT_EQ(funAdmMailMember(*world.Web()->web, "3", world.imailPath(), UserData("taro", "pw"), err), -1);
  // The ini file still names the port, but nothing listens there any more. On Linux 111 is
  // ECONNREFUSED, so this expectation is tied to that platform.
  EXPECT_EQ(err, "Connect Error(-111)");
  world.TearDown();
}

INSTANTIATE_TEST_SUITE_P(Routes, RouteTest, ::testing::Values(Route::Local, Route::Proxy), RouteName);
// Two routes and two databases give four runs of each alias test, while the route tests above run
// twice.
INSTANTIATE_TEST_SUITE_P(Routes, AliasTest,
                         RoutesAndDbs(), RouteAndDbName);

}  // namespace
}  // namespace mailtest
