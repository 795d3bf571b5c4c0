// Section changes that give a mailing list up, cut off right after they emptied the list's
// member files (the service killed before the commit), on the web server's own route and
// through the execution proxy: the next request gives each member file back exactly what it
// held, byte for byte, also an address another client added while the change waited for the
// list's lock, or one added again after the emptying; a file the change never emptied is left
// as it is then. An emptying that fails half way never leaves the list half emptied.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "server/mailadmin/mailrules.h"
#include "server/maintenance/tests/mailfault_fixture.h"
#include "tests/support/wait.h"

namespace mainttest {
namespace {

class ListCutTest : public MailFaultTest {
 protected:
  // A change that gives list lst4 up (202 to lst5) is cut off right after it emptied both of
  // the list's member files (the service killed before its commit); the next request settles
  // what it left, and lst4, still its section's list, gets each file's addresses back exactly.
  // The two files differ, as the mail server may keep them. With `addMeanwhile` the test holds
  // the list's lock once the change waits for it and adds an address under it, as another
  // client would: the change must read the files after that, under the lock that empties them,
  // so the address is among those given back.
  void CutOffGiveUp(bool throughProxy, bool addMeanwhile) {
    testsupport::Process proxy;
    if (throughProxy) {
      ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
    }
    Reset();
    const std::string folder = mailDir_ + "/Lists/lst4";
    const std::string lst = "m63@example.jp\r\nm64@example.jp\r\nout@example.jp\r\n";
    // Byte for byte: LF line ends, a blank line, blanks before an address, one address twice, a
    // character in its NEC-selected code (EEE0), a byte that is no CP932 (Latin-1), a last line
    // without its line end. Through the execution proxy as well: it carries the file's bytes.
    const std::string txt =
        "m64@example.jp\n\n  only-txt@example.org\nx@other.jp\nx@other.jp\n"
        "\xEE\xE0\x8B\xB4 <taka@other.jp>\nM\xFCller <mueller@other.jp>\r\nm63@example.jp";
    auto write = [&](const std::string& lstContent, const std::string& txtContent) {
      std::ofstream(folder + "/users.lst", std::ios::binary | std::ios::trunc) << lstContent;
      std::ofstream(folder + "/users.txt", std::ios::binary | std::ios::trunc) << txtContent;
    };
    write(lst, txt);
    const std::string late = addMeanwhile ? "late@example.org\r\n" : "";
    const Request giveUp = Requests().at(9);
    ASSERT_TRUE(giveUp.other);
    mailadmin::FolderLock hold;
    std::string err;
    struct stat st {};
    if (addMeanwhile) {
      ASSERT_TRUE(hold.Lock(folder, err)) << err;
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    }
    bool waited = true;
    auto addWhileItWaits = [&] {
      waited = testsupport::WaitUntil([&] {
        return throughProxy ? Slurp(ProxyLog()).find("waiting for the list lock") != std::string::npos
                            : SomeoneWaitsOn(st.st_ino);
      });
      // Another client's addition, made while it holds the list's lock.
      if (waited) write(late + lst, late + txt);
      hold.Unlock();
    };
    // The fault library counts the emptying's two writes (users.lst, then users.txt).
    const std::string first = SendWithFault("2 killafter", giveUp.params,
                                            addMeanwhile ? std::function<void()>(addWhileItWaits)
                                                         : nullptr);
    ASSERT_TRUE(waited) << "the change never waited for the list's lock: " << first;
    EXPECT_EQ(first.rfind("TRANSPORT:", 0), 0u) << "not cut off: " << first;
    EXPECT_EQ(Slurp(folder + "/users.lst"), "") << "cut off before the emptying";
    EXPECT_EQ(Slurp(folder + "/users.txt"), "") << "cut off before the emptying";
    // The next request settles first; the section still names lst4.
    ASSERT_EQ(Send({giveUp.name, *giveUp.other, giveUp.otherDone}), "OK");
    EXPECT_TRUE(giveUp.otherDone());
    for (const char* f : {"/users.lst", "/users.txt"}) {
      EXPECT_NE(Slurp(folder + f).find(late), std::string::npos)
          << f << ": the address added while the change waited was lost";
    }
    EXPECT_EQ(Slurp(folder + "/users.lst"), late + lst);
    EXPECT_EQ(Slurp(folder + "/users.txt"), late + txt);
    EXPECT_EQ(Slurp(server_.PageFolder() + "/mailsteps.txt"), "");
    if (throughProxy) proxy.Stop();
  }

  // A change that gives list lst4 up is cut off before it emptied a file (`fault`: the service
  // killed once the members are written down, or after users.lst alone was emptied); then an
  // administrator adds an address in front of the files that are intact. The next request puts
  // back only what the change took: a file it never emptied stays as the administrator left it.
  void CutOffBeforeEmptying(bool throughProxy, const std::string& fault, bool lstEmptied) {
    testsupport::Process proxy;
    if (throughProxy) {
      ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
    }
    Reset();
    const std::string folder = mailDir_ + "/Lists/lst4";
    const std::string all = "a1@example.jp\r\nb1@example.jp\r\nc1@example.org\r\n";
    const std::string byHand = "hand@example.org\r\n" + all;
    for (const char* f : {"/users.lst", "/users.txt"}) {
      std::ofstream(folder + f, std::ios::binary | std::ios::trunc) << all;
    }
    const Request giveUp = Requests().at(9);
    ASSERT_TRUE(giveUp.other);
    const std::string first = SendWithFault(fault, giveUp.params);
    EXPECT_EQ(first.rfind("TRANSPORT:", 0), 0u) << "not cut off: " << first;
    EXPECT_EQ(Slurp(folder + "/users.lst"), lstEmptied ? "" : all);
    EXPECT_EQ(Slurp(folder + "/users.txt"), all);
    // The administrator adds an address in front of the files the change left intact.
    {
      mailadmin::FolderLock hold;
      std::string err;
      ASSERT_TRUE(hold.Lock(folder, err)) << err;
      if (!lstEmptied) std::ofstream(folder + "/users.lst", std::ios::binary | std::ios::trunc) << byHand;
      std::ofstream(folder + "/users.txt", std::ios::binary | std::ios::trunc) << byHand;
    }
    ASSERT_EQ(Send({giveUp.name, *giveUp.other, giveUp.otherDone}), "OK");
    EXPECT_EQ(Slurp(folder + "/users.lst"), lstEmptied ? all : byHand);
    EXPECT_EQ(Slurp(folder + "/users.txt"), byHand) << "put back on a file never emptied";
    EXPECT_EQ(Slurp(server_.PageFolder() + "/mailsteps.txt"), "");
    if (throughProxy) proxy.Stop();
  }

  // A change that gives list lst4 up is cut off after it emptied both files and before it
  // wrote that down; then someone adds a former member again (in other letters) and a new
  // address to users.lst. The next request cannot take the file for one never emptied: the
  // other former members are missing. It gets its bytes back, followed by the new address once.
  void CutOffThenFormerMemberAddedAgain(bool throughProxy) {
    testsupport::Process proxy;
    if (throughProxy) {
      ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
    }
    Reset();
    const std::string folder = mailDir_ + "/Lists/lst4";
    const std::string lst = "m63@example.jp\nm64@example.jp\nout@example.jp\n";
    const std::string txt = "m63@example.jp\r\nonly-txt@example.org\r\n";
    std::ofstream(folder + "/users.lst", std::ios::binary | std::ios::trunc) << lst;
    std::ofstream(folder + "/users.txt", std::ios::binary | std::ios::trunc) << txt;
    const Request giveUp = Requests().at(9);
    ASSERT_TRUE(giveUp.other);
    const std::string first = SendWithFault("2 killafter", giveUp.params);
    EXPECT_EQ(first.rfind("TRANSPORT:", 0), 0u) << "not cut off: " << first;
    ASSERT_EQ(Slurp(folder + "/users.lst"), "");
    ASSERT_EQ(Slurp(folder + "/users.txt"), "");
    std::ofstream(folder + "/users.lst", std::ios::binary | std::ios::trunc)
        << "M64@EXAMPLE.JP\r\nnew@example.org\r\n";
    ASSERT_EQ(Send({giveUp.name, *giveUp.other, giveUp.otherDone}), "OK");
    EXPECT_EQ(Slurp(folder + "/users.lst"), lst + "new@example.org\r\n");
    EXPECT_EQ(Slurp(folder + "/users.txt"), txt);
    EXPECT_EQ(Slurp(server_.PageFolder() + "/mailsteps.txt"), "");
    if (throughProxy) proxy.Stop();
  }

  // The emptying of list lst4 fails after users.lst was emptied: users.txt cannot be written
  // (`proxyDies`: the execution proxy dies before it writes it). The change is stored and
  // answered OK, and the list is not left half emptied: the emptying gives back what it took
  // at once, or, when it cannot reach the files any more, the next request does.
  void EmptyingFailsHalfWay(bool throughProxy, bool proxyDies) {
    testsupport::Process proxy;
    if (throughProxy) {
      ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
    }
    Reset();
    const std::string folder = mailDir_ + "/Lists/lst4";
    const std::string lst = "a@example.jp\r\nb@example.jp\r\n";
    const std::string txt = "a@example.jp\r\nb@example.jp\r\ntxt@example.org\r\n";
    std::ofstream(folder + "/users.lst", std::ios::binary | std::ios::trunc) << lst;
    std::ofstream(folder + "/users.txt", std::ios::binary | std::ios::trunc) << txt;
    const Request giveUp = Requests().at(9);
    // The failure library kills the process named in its pid file: here the proxy.
    if (proxyDies) std::ofstream(control_ + "/pid", std::ios::trunc) << proxy.pid();
    const std::string reply = SendWithFault(proxyDies ? "2 killbefore" : "2 fail", giveUp.params);
    WritePid();
    EXPECT_EQ(reply, "OK");
    EXPECT_TRUE(giveUp.done());
    EXPECT_NE(server_.Log().find("mailing list \"lst4\" could not be emptied"), std::string::npos)
        << server_.Log();
    if (proxyDies) {
      EXPECT_EQ(Slurp(folder + "/users.lst"), "");
      EXPECT_EQ(Slurp(folder + "/users.txt"), txt);
      proxy.Stop();
      testsupport::Process again;
      ASSERT_NO_FATAL_FAILURE(StartProxy(again));
      // The next request, on another section, settles first.
      const orgtest::QueryParams other = {{"ReqNo", "202"},   {"DBFlg", "0"},
                                          {"Group_cd", "0003"}, {"Group_nm", "0003"},
                                          {"Disp_NM", ""},      {"BUSHO_CD", ""},
                                          {"M_LIST", "lst3"}};
      ASSERT_EQ(Get(Query(other)), "OK");
      again.Stop();
    }
    EXPECT_EQ(Slurp(folder + "/users.lst"), lst);
    EXPECT_EQ(Slurp(folder + "/users.txt"), txt);
    EXPECT_EQ(Slurp(server_.PageFolder() + "/mailsteps.txt"), "");
    if (throughProxy) proxy.Stop();
  }
};

TEST_P(ListCutTest, Section202CutOffAfterEmptyingGivesBothFilesBack) {
  for (const bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "proxy" : "local");
    ASSERT_NO_FATAL_FAILURE(CutOffGiveUp(proxy, false));
  }
}
TEST_P(ListCutTest, Section202ReadsTheListUnderTheLockThatEmptiesIt) {
  for (const bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "proxy" : "local");
    ASSERT_NO_FATAL_FAILURE(CutOffGiveUp(proxy, true));
  }
}

TEST_P(ListCutTest, Section202CutOffBeforeEmptyingPutsBackOnlyWhatItTook) {
  const struct {
    const char* fault;
    bool lstEmptied;
  } cases[] = {{"1 killbefore", false}, {"1 killafter", true}};
  for (const bool proxy : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(proxy ? "proxy, " : "local, ") + c.fault);
      ASSERT_NO_FATAL_FAILURE(CutOffBeforeEmptying(proxy, c.fault, c.lstEmptied));
    }
  }
}

TEST_P(ListCutTest, Section202CutOffThenAFormerMemberAddedAgainGetsTheFileBack) {
  for (const bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "proxy" : "local");
    ASSERT_NO_FATAL_FAILURE(CutOffThenFormerMemberAddedAgain(proxy));
  }
}

TEST_P(ListCutTest, Section202EmptyingThatFailsHalfWayIsUndone) {
  const struct {
    bool proxy, proxyDies;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(!c.proxy ? "local" : c.proxyDies ? "proxy dies" : "proxy");
    ASSERT_NO_FATAL_FAILURE(EmptyingFailsHalfWay(c.proxy, c.proxyDies));
  }
}

// The commit fails through a deferred check of PostgreSQL's; SQLite runs the other faults.
INSTANTIATE_TEST_SUITE_P(Db, ListCutTest,
                         ::testing::Values(testsupport::DbKind::Postgres,
                                           testsupport::DbKind::SQLite),
                         testsupport::DbParamName);

}  // namespace
}  // namespace mainttest
