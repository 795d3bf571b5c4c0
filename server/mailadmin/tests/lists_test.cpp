// Mailing-list member files and list names, on both routes.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "mailfixture.h"

namespace mailtest {
namespace {

using orgshift::funAddMailListUser;
using orgshift::funDelMailListUser;
using orgshift::funMailListUserGet;

// "山田" in CP932, so the files' encoding is exercised.
const std::string kYamada = "\x8e\x52\x93\x63";

class ListTest : public RouteTest {
 protected:
  std::string Lst(const std::string& name) { return world.ReadFile(world.lists() + "/" + name + "/users.lst"); }
  std::string Txt(const std::string& name) { return world.ReadFile(world.lists() + "/" + name + "/users.txt"); }
  int Add(const std::string& name, const std::string& list, const std::string& flg, std::string* reply = nullptr) {
    auto call = world.Web();
    std::string ret;
    int r = funAddMailListUser(*call->web, name, list, flg, ret);
    if (reply) *reply = call->Reply();
    return r;
  }
  int Del(const std::string& name, const std::string& list, std::string* ret = nullptr) {
    std::string r;
    int result = funDelMailListUser(*world.Web()->web, name, list, r);
    if (ret) *ret = r;
    return result;
  }
};

TEST_P(ListTest, ReadAddRemoveReplace) {
  world.MakeList("sales", "a@x\r\nB@x\r\nc@x \r\n" + kYamada + "@x\r\n");
  std::vector<std::string> members;
  ASSERT_EQ(funMailListUserGet(*world.Web()->web, "sales", members), 0);
  EXPECT_EQ(members, (std::vector<std::string>{"a@x", "B@x", "c@x ", "山田@x", ""}));

  // Removal ignores letter case but not blanks.
  ASSERT_EQ(Del("sales", "b@x,c@x"), 0);
  const std::string afterDel = "a@x\r\nc@x \r\n" + kYamada + "@x\r\n";
  EXPECT_EQ(Lst("sales"), afterDel);
  EXPECT_EQ(Txt("sales"), afterDel);

  // Additions come first; an address already there stands once, among the new ones.
  ASSERT_EQ(Add("sales", "n1@x,A@X", ""), 0);
  const std::string afterAdd = "n1@x\r\nA@X\r\nc@x \r\n" + kYamada + "@x\r\n";
  EXPECT_EQ(Lst("sales"), afterAdd);
  EXPECT_EQ(Txt("sales"), afterAdd);

  ASSERT_EQ(Add("sales", "z@x, ,y@x", "1"), 0);
  EXPECT_EQ(Lst("sales"), "z@x\r\ny@x\r\n");
  EXPECT_EQ(Txt("sales"), "z@x\r\ny@x\r\n");

  // Removing a non-member rewrites the same members, blank lines dropped.
  world.MakeList("dev", "p@x\r\n\r\n  \r\nq@x");
  ASSERT_EQ(Del("dev", "nobody@x"), 0);
  EXPECT_EQ(Lst("dev"), "p@x\r\nq@x\r\n");
  EXPECT_EQ(Txt("dev"), "p@x\r\nq@x\r\n");
}

// The mail server keeps the two member files apart: each is read under the list's lock and
// changed on its own, emptied with what it held handed over first, and given that back.
TEST_P(ListTest, EachMemberFileIsChangedOnItsOwn) {
  world.MakeList("two", "a@x\r\nb@x\r\n");
  world.WriteFile(world.lists() + "/two/users.txt", "b@x\r\nt@x\r\n");
  ASSERT_EQ(Del("two", "B@x"), 0);
  ASSERT_EQ(Add("two", "n@x", ""), 0);
  EXPECT_EQ(Lst("two"), "n@x\r\na@x\r\n");
  EXPECT_EQ(Txt("two"), "n@x\r\nt@x\r\n");

  const orgshift::MailListMembers held{{"n@x", "a@x"}, {"n@x", "t@x"}, "", "", false, false};
  auto take = [&](bool kept) {
    orgshift::MailListMembers seen;
    std::string ret;
    const int r = orgshift::funTakeMailListMembers(
        *world.Web()->web, "two",
        [&](const orgshift::MailListMembers& m) {
          seen = m;
          return kept;
        },
        ret);
    EXPECT_EQ(seen.lst, held.lst);
    EXPECT_EQ(seen.txt, held.txt);
    return r;
  };
  // Not written down: nothing is emptied.
  EXPECT_EQ(take(false), -1);
  EXPECT_EQ(Lst("two"), "n@x\r\na@x\r\n");
  ASSERT_EQ(take(true), 0);
  EXPECT_EQ(Lst("two"), "");
  EXPECT_EQ(Txt("two"), "");

  // Given back in front of what came meanwhile; a second time changes nothing.
  ASSERT_EQ(Add("two", "late@x,A@x", ""), 0);
  for (int i = 0; i < 2; ++i) {
    std::string ret;
    ASSERT_EQ(orgshift::funRestoreMailListMembers(*world.Web()->web, "two", held, ret), 0) << ret;
    EXPECT_EQ(Lst("two"), "n@x\r\na@x\r\nlate@x\r\n");
    EXPECT_EQ(Txt("two"), "n@x\r\nt@x\r\nlate@x\r\nA@x\r\n");
  }

  // In a mail mode other than "2" the lists are not the mail server's: a removal leaves them.
  world.SetSetting("ML_MODE", "1");
  ASSERT_EQ(Del("two", "n@x"), 0);
  EXPECT_EQ(Lst("two"), "n@x\r\na@x\r\nlate@x\r\n");
}

TEST_P(ListTest, EmptyingAListCreatesMissingFiles) {
  world.MakeList("team", "a@x\r\n");
  std::remove((world.lists() + "/team/users.txt").c_str());
  ASSERT_EQ(Add("team", "", "1"), 0);
  EXPECT_TRUE(world.FileExists(world.lists() + "/team/users.txt"));
  EXPECT_EQ(Lst("team"), "");
  EXPECT_EQ(Txt("team"), "");
}

TEST_P(ListTest, EdgeCasesOfTheMemberRead) {
  // A name that is only part of an existing list's name counts as present; its file does not
  // exist, so there are no members.
  world.MakeList("abcd", "a@x\r\n");
  std::vector<std::string> members{"stale"};
  EXPECT_EQ(funMailListUserGet(*world.Web()->web, "abc", members), 0);
  EXPECT_TRUE(members.empty());
  // A list that does not exist at all.
  EXPECT_EQ(funMailListUserGet(*world.Web()->web, "zzz", members), 0);
  EXPECT_TRUE(members.empty());
  // An empty member file: the removal writes nothing.
  world.MakeList("empty", "");
  std::remove((world.lists() + "/empty/users.txt").c_str());
  EXPECT_EQ(Del("empty", "a@x"), 0);
  EXPECT_FALSE(world.FileExists(world.lists() + "/empty/users.txt"));
}

TEST_P(ListTest, MessagesForEmptyInput) {
  std::string ret;
  EXPECT_EQ(Del("  ", "a@x", &ret), -1);
  EXPECT_EQ(ret, "メーリングリスト名が空です。");
  EXPECT_EQ(Del("sales", " ", &ret), -1);
  EXPECT_EQ(ret, "削除者がいません");
  auto call = world.Web();
  ret.clear();
  EXPECT_EQ(funAddMailListUser(*call->web, "", "a@x", "", ret), -1);
  EXPECT_EQ(ret, "メーリングリスト名が空です。");
}

TEST_P(ListTest, MissingListFolder) {
  // Nothing changes either way; only the proxy route reports it.
  int expected = GetParam() == Route::Local ? 0 : -1;
  EXPECT_EQ(Add("ghost", "a@x", ""), expected);
  EXPECT_EQ(Del("ghost", "a@x"), expected);
  EXPECT_FALSE(world.FileExists(world.lists() + "/ghost"));
}

TEST_P(ListTest, HostileListNamesAreRefused) {
  // A folder beside "Lists" that a parent reference would reach.
  std::filesystem::create_directories(world.mail() + "/x");
  world.WriteFile(world.mail() + "/x/users.lst", "keep@x\r\n");
  world.MakeList("a b", "keep@x\r\n");
  for (const char* name : {"../x", "..", "a/b", "a\\b", "a b", "x\r\ny", "/etc", "-rf/.."}) {
    EXPECT_EQ(Add(name, "evil@x", "1"), -1) << name;
    EXPECT_EQ(Del(name, "keep@x"), -1) << name;
    std::vector<std::string> members;
    EXPECT_EQ(funMailListUserGet(*world.Web()->web, name, members), -1) << name;
  }
  EXPECT_EQ(world.ReadFile(world.mail() + "/x/users.lst"), "keep@x\r\n");
  EXPECT_EQ(Lst("a b"), "keep@x\r\n");
  EXPECT_FALSE(world.FileExists(world.mail() + "/x/users.txt"));
}

TEST_P(ListTest, ConcurrentAdditionsLoseNothing) {
  world.MakeList("all", "base@x\r\n");
  constexpr int kClients = 8;
  std::vector<std::thread> threads;
  std::vector<int> results(kClients, -2);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { results[i] = Add("all", "u" + std::to_string(i) + "@x", ""); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(results[i], 0) << i;
  std::vector<std::string> members;
  ASSERT_EQ(funMailListUserGet(*world.Web()->web, "all", members), 0);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_NE(std::find(members.begin(), members.end(), "u" + std::to_string(i) + "@x"), members.end()) << i;
  }
  EXPECT_NE(std::find(members.begin(), members.end(), "base@x"), members.end());
  EXPECT_EQ(members.size(), kClients + 2u);  // and the empty element after the last CRLF
  EXPECT_EQ(Lst("all"), Txt("all"));
}

TEST_P(ListTest, MissingSettingsWriteTheirTokens) {
  world.SetSetting("ML_FOLDER", "");
  struct Case {
    std::function<int(orgshift::SHIFTSRV&)> call;
    const char* token;
  } cases[] = {
      {[](orgshift::SHIFTSRV& w) { std::vector<std::string> m; return funMailListUserGet(w, "a", m); },
       "ERROR:READINFOFILE_MAILLISTUSER_FOLDER"},
      {[](orgshift::SHIFTSRV& w) { std::string r; return funDelMailListUser(w, "a", "b", r); },
       "ERROR:READINFOFILE_DELMAILLIST_FOLDER"},
      {[](orgshift::SHIFTSRV& w) { std::string r; return funAddMailListUser(w, "a", "b", "", r); },
       "ERROR:READINFOFILE_ADDMAILLIST_FOLDER"},
      {[](orgshift::SHIFTSRV& w) { std::string r; return orgshift::funMailListGet(w, r); },
       "ERROR:READINFOFILE_MAILLIST_FOLDER"},
  };
  for (const auto& c : cases) {
    auto call = world.Web();
    EXPECT_EQ(c.call(*call->web), -1);
    EXPECT_EQ(call->Reply(), c.token);
  }
  world.SetSetting("ML_FOLDER", world.mail());
  world.SetSetting("ML_SERVER", "");
  auto call = world.Web();
  std::string r;
  EXPECT_EQ(funDelMailListUser(*call->web, "a", "b", r), -1);
  EXPECT_EQ(call->Reply(), "ERROR:READINFOFILE_DELMAILLIST_SERVER");
}

TEST_P(ListTest, UnreadableRouteSelectorFails) {
  world.SetSetting("ML_ISLOCAL", "maybe");
  world.MakeList("sales", "a@x\r\n");
  EXPECT_EQ(Add("sales", "b@x", ""), -1);
  EXPECT_EQ(Lst("sales"), "a@x\r\n");
}

// Taking a user off the list that a section names, and request 107, read the section table.
class SectionListTest : public ::testing::TestWithParam<RouteAndDb> {
 protected:
  void SetUp() override {
    world.SetUp(std::get<0>(GetParam()), std::get<1>(GetParam()));
    conn = world.db().Connect();
  }
  void TearDown() override { world.TearDown(); }
  void AddSection(const std::string& code, const std::optional<std::string>& list) {
    testsupport::Exec(conn, "INSERT INTO T_SECTION (SEC_CD, SEC_NM, IMAIL_LIST) VALUES (?, ?, ?)",
                      {code, "課", list ? odbc::Param(*list) : odbc::Param::Null()});
  }
  std::string Combo(const std::string& mList) {
    auto call = world.Web();
    orgshift::Create_IMailList_Combo(*call->web, mList);
    return call->Reply();
  }
  MailWorld world;
  odbc::Connection conn;
};

TEST_P(SectionListTest, DelMailListTakesTheUserOffTheSectionsList) {
  world.MakeList("sales", "taro@example.jp\r\nhanako@example.jp\r\n");
  AddSection("0001", " sales ");
  AddSection("0002", "  ");
  AddSection("0003", std::nullopt);
  auto call = world.Web();
  EXPECT_EQ(orgshift::funDelMailList(*call->web, conn, "0001", " TARO "), 0);
  EXPECT_EQ(world.ReadFile(world.lists() + "/sales/users.lst"), "hanako@example.jp\r\n");
  EXPECT_EQ(world.ReadFile(world.lists() + "/sales/users.txt"), "hanako@example.jp\r\n");
  for (const char* code : {"0002", "0003", "9999"}) {
    EXPECT_EQ(orgshift::funDelMailList(*world.Web()->web, conn, code, "hanako"), 0) << code;
  }
  EXPECT_EQ(world.ReadFile(world.lists() + "/sales/users.lst"), "hanako@example.jp\r\n");
}

TEST_P(SectionListTest, Request107OffersTheFreeLists) {
  std::filesystem::create_directories(world.lists() + "/A");
  std::filesystem::create_directories(world.lists() + "/#hidden");
  std::filesystem::create_directories(world.lists() + "/B more");
  world.WriteFile(world.lists() + "/not-a-folder", "");
  // Candidates: "" (from "#hidden"), "A", "B" (cut at the blank) and, on the local route, a last
  // empty one.
  EXPECT_EQ(Combo(""), ",A,B");
  AddSection("0001", "A");
  EXPECT_EQ(Combo(""), ",B");
  EXPECT_EQ(Combo("a"), "A,B");
  AddSection("0002", "B");
  EXPECT_EQ(Combo("A"), "A");
  world.SetSetting("ML_MODE", "1");
  EXPECT_EQ(Combo(""), "");
}

TEST_P(SectionListTest, Request107ReportsUnreadableNames) {
  std::filesystem::remove_all(world.lists());
  EXPECT_EQ(Combo(""), "ERROR:GETMAILINGLIST");
  world.SetSetting("ML_ISLOCAL", "");
  EXPECT_EQ(Combo(""), "ERROR:READINFOFILE_MAILLIST_ISLOCAL");
  world.SetSetting("LOCAL_DB_DSN", "");
  EXPECT_EQ(Combo(""), "ERROR:READINFOFILE_SV_FOLDER");
  world.SetSetting("LOCAL_DB_DSN", "no_such_dsn");
  EXPECT_EQ(Combo(""), "ERROR:DBOPEN");
}

TEST(ProxyLists, ProxyDown) {
  MailWorld world;
  world.SetUp(Route::Proxy);
  world.MakeList("sales", "a@x\r\n");
  world.StopProxy();
  auto call = world.Web();
  EXPECT_EQ(orgshift::Create_IMailList_Combo(*call->web, ""), -1);
  EXPECT_EQ(call->Reply(), "ERROR:GETMAILINGLIST");
  std::string ret;
  EXPECT_EQ(funAddMailListUser(*world.Web()->web, "sales", "b@x", "", ret), -1);
  std::vector<std::string> members;
  EXPECT_EQ(funMailListUserGet(*world.Web()->web, "sales", members), -1);
  world.TearDown();
}

INSTANTIATE_TEST_SUITE_P(Routes, ListTest, ::testing::Values(Route::Local, Route::Proxy), RouteName);
INSTANTIATE_TEST_SUITE_P(Routes, SectionListTest,
                         RoutesAndDbs(), RouteAndDbName);

}  // namespace
}  // namespace mailtest
