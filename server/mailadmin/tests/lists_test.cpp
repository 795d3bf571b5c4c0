// Mailing-list member files and list names, on both routes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "mailfixture.h"
#include "platform/text/strings.h"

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
  // Empties the list, handing what it read to `seen` first.
  int Take(const std::string& name, orgshift::MailListMembers& seen) {
    std::string ret;
    return orgshift::funTakeMailListMembers(
        *world.Web()->web, name,
        [&](const orgshift::MailListMembers& m) {
          seen = m;
          return true;
        },
        ret);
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

// Taking a member off or putting one on rewrites the other members' lines as they were: a byte
// that is no CP932 and a character in its second (NEC-selected) code stay; only the line ends
// become CRLF and blank lines go.
TEST_P(ListTest, AChangeKeepsTheOtherMembersBytes) {
  const std::string others = "M\xfcller <mueller@x.jp>\r\n\xee\xe0\x8b\xb4 <taka@x.jp>\n";
  const std::string kept = "M\xfcller <mueller@x.jp>\r\n\xee\xe0\x8b\xb4 <taka@x.jp>\r\n"
                           "\xed\x40 <nec@x.jp>\r\n";
  world.MakeList("bytes", others + "u1@x.jp\r\n\r\n\xed\x40 <nec@x.jp>");
  ASSERT_EQ(Del("bytes", "U1@x.jp"), 0);
  EXPECT_EQ(Lst("bytes"), kept);
  EXPECT_EQ(Txt("bytes"), kept);
  world.MakeList("bytes", others + "\r\n\xed\x40 <nec@x.jp>");
  ASSERT_EQ(Add("bytes", "u1@x.jp", ""), 0);
  EXPECT_EQ(Lst("bytes"), "u1@x.jp\r\n" + kept);
  EXPECT_EQ(Txt("bytes"), "u1@x.jp\r\n" + kept);
}

// What the execution proxy's FREAD cannot carry: a line ending in the marker "[EOF]" would
// end the answer early, so the proxy refuses the file and the list is not emptied (the local
// route reads it). A first line starting with "ERROR:" is a member line on both routes: only
// the proxy's whole answer of one such line is its refusal.
TEST_P(ListTest, MemberLinesThatLookLikeTheProxysMarkers) {
  const bool proxy = GetParam() == Route::Proxy;
  const std::string eof = "a@x\r\nnote [eof]\r\nlost1@x\r\nlost2@x\r\n";
  world.MakeList("eof", eof);
  world.WriteFile(world.lists() + "/eof/users.txt", "a@x\r\ntxtonly@x\r\n");
  orgshift::MailListMembers seen;
  EXPECT_EQ(Take("eof", seen), proxy ? -1 : 0);
  EXPECT_EQ(Lst("eof"), proxy ? eof : "");
  EXPECT_EQ(Txt("eof"), proxy ? "a@x\r\ntxtonly@x\r\n" : "");
  if (!proxy) {
    EXPECT_EQ(seen.lstBytes, eof);
  }
  EXPECT_EQ(Del("eof", "a@x"), proxy ? -1 : 0);
  std::vector<std::string> members;
  EXPECT_EQ(funMailListUserGet(*world.Web()->web, "eof", members), proxy ? -1 : 0);
  if (proxy) {
    EXPECT_EQ(Lst("eof"), eof);
    // Every connection stayed in step: the proxy never took file text for a request.
    EXPECT_EQ(world.ReadFile(world.proxyLog()).find("unknown request"), std::string::npos);
  }

  const std::string error = "ERROR: not an address\r\nb@x\r\n";
  world.MakeList("error", error);
  seen = {};
  ASSERT_EQ(Take("error", seen), 0);
  EXPECT_EQ(seen.lstBytes, error);
  EXPECT_EQ(seen.txtBytes, error);
  EXPECT_EQ(Lst("error"), "");
  EXPECT_EQ(Txt("error"), "");
}

// A list folder named in CP932 is offered by its text and reached by every list step under
// that text; a folder name whose text does not come back to its bytes (a character in its
// second code) is not offered, since no step could reach it.
TEST_P(ListTest, ListFolderNamedInCp932) {
  const std::string meibo = "\x96\xbc\x95\xeb";  // "名簿" in CP932
  world.MakeList(meibo, "a@x\r\nb@x\r\n");
  world.MakeList("\xed\x40", "n@x\r\n");  // NEC-selected: its text's CP932 code is FA5C
  std::string names;
  ASSERT_EQ(orgshift::funMailListGet(*world.Web()->web, names), 0);
  const std::vector<std::string> offered = text::Split(names, "\r\n");
  EXPECT_NE(std::find(offered.begin(), offered.end(), "名簿"), offered.end()) << names;
  EXPECT_EQ(offered.size(), GetParam() == Route::Local ? 2u : 1u) << names;  // local: a last ""

  std::vector<std::string> members;
  ASSERT_EQ(funMailListUserGet(*world.Web()->web, "名簿", members), 0);
  EXPECT_EQ(members, (std::vector<std::string>{"a@x", "b@x", ""}));
  ASSERT_EQ(Del("名簿", "b@x"), 0);
  EXPECT_EQ(Txt(meibo), "a@x\r\n");
  orgshift::MailListMembers seen;
  ASSERT_EQ(Take("名簿", seen), 0);
  EXPECT_EQ(seen.lstBytes, "a@x\r\n");
  EXPECT_EQ(Lst(meibo), "");
  EXPECT_EQ(Txt(meibo), "");
  EXPECT_FALSE(world.FileExists(world.lists() + "/名簿"));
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

// A proxy that sends a member file's bytes unframed: a line ending in "[EOF]" ends its FREAD
// answer early and the rest of the file follows. The read must not pass for the file, nor the
// connection be used again: nothing is handed over, emptied or written.
TEST(ProxyLists, AnAnswerCutByTheMarkerIsNoContent) {
  MailWorld world;
  world.SetUp(Route::Proxy);
  world.StopProxy();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  world.SetSetting("ML_EXEPROXY_PORT", std::to_string(ntohs(addr.sin_port)));
  // One connection: each request arrives whole before its answer is sent (the client waits).
  std::vector<std::string> requests;
  std::thread peer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      const std::string request(buf, static_cast<size_t>(n));
      requests.push_back(request);
      std::string answer = "OK\r\n";
      if (request.rfind("FREAD ", 0) == 0) answer = "a@x\r\nnote [EOF]\r\nlost@x\r\n[EOF]\r\n";
      if (request == "QUIT") break;
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
  });
  bool handed = false;
  std::string ret;
  const int r = orgshift::funTakeMailListMembers(
      *world.Web()->web, "cut",
      [&](const orgshift::MailListMembers&) {
        handed = true;
        return true;
      },
      ret);
  peer.join();
  ::close(listener);
  EXPECT_EQ(r, -1);
  EXPECT_FALSE(handed);
  ASSERT_EQ(requests.size(), 2u);  // FOLIST, then the one FREAD; no second read, no write
  EXPECT_EQ(requests[1].rfind("FREAD ", 0), 0u);
  world.TearDown();
}

INSTANTIATE_TEST_SUITE_P(Routes, ListTest, ::testing::Values(Route::Local, Route::Proxy), RouteName);
INSTANTIATE_TEST_SUITE_P(Routes, SectionListTest,
                         RoutesAndDbs(), RouteAndDbName);

}  // namespace
}  // namespace mailtest
