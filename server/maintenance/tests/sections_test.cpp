// Sections (201-203), moves (212), display order (210, 211) and menu flags (213).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "db/admin.h"
#include "server/mailadmin/mailrules.h"
#include "server/maintenance/tests/fixture.h"
#include "tests/support/wait.h"

namespace mainttest {
namespace {

namespace fs = std::filesystem;

class SectionTest : public OrgTest {
 protected:
  std::string Add(const std::string& parent, const std::string& name,
                  const std::string& busho = "", const char* flg = "0") {
    return Get(Query({{"ReqNo", "201"}, {"DBFlg", flg}, {"Group_cd", parent}, {"Group_nm", name},
                      {"Disp_NM", "表示" + name}, {"M_LIST", ""}, {"BUSHO_CD", busho}}));
  }
  std::string Change(const std::string& code, const std::string& name,
                     const std::string& list = "", const std::string& busho = "",
                     const char* flg = "0") {
    return Get(Query({{"ReqNo", "202"}, {"DBFlg", flg}, {"Group_cd", code}, {"Group_nm", name},
                      {"Disp_NM", ""}, {"M_LIST", list}, {"BUSHO_CD", busho}}));
  }
  std::string Delete(const std::string& code, const char* flg = "0") {
    return Get(Query({{"ReqNo", "203"}, {"DBFlg", flg}, {"Group_cd", code}}));
  }
  std::string Move(const std::string& code, const std::string& parent, const char* flg = "0") {
    return Get(Query({{"ReqNo", "212"}, {"DBFlg", flg}, {"Group_cd1", code},
                      {"Group_cd2", parent}}));
  }
  Rows Paths() { return Q("SELECT SEC_CD, JOI_SEC, SEC_TREE, TREE_NM FROM T_SECTION ORDER BY SEC_CD"); }
  Rows All() { return Q("SELECT * FROM T_SECTION ORDER BY SEC_CD"); }
  void CopyToWork() {
    for (const char* t : {"T_USER", "T_SECTION", "T_SECMEMBER", "MENU_USER"}) {
      X(std::string("INSERT INTO ") + t + "_WORK SELECT * FROM " + t);
    }
  }
  // The staging tables replaced by the live ones, as orgdb copy-to-work does.
  void CopyLiveToWork() {
    std::string err;
    ASSERT_TRUE(orgdb::CopyToWork(conn_, err)) << err;
  }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

TEST_P(SectionTest, AddTakesTheNextCodePositionAndPaths) {
  ASSERT_EQ(Add("0000", "E"), "OK");
  EXPECT_EQ(Q("SELECT SEC_CD, SEC_NM, DSP_NM, JOI_SEC, SEC_SEQ, SEC_TREE, TREE_NM, UPD_KBN,"
              " UPD_USR FROM T_SECTION WHERE SEC_NM = 'E'"),
            (Rows{{"0005", "E", "表示E", "0000", "003", "0000/0005", "/ E", "3", "admin"}}));
  // A name holding "/ " is written into the path without blanks.
  ASSERT_EQ(Add("0002", "X / Y"), "OK");
  EXPECT_EQ(Q("SELECT SEC_CD, SEC_NM, SEC_SEQ, SEC_TREE, TREE_NM FROM T_SECTION"
              " WHERE JOI_SEC = '0002' AND SEC_CD <> '0003'"),
            (Rows{{"0006", "X / Y", "002", "0000/0001/0002/0006", "/ A / B / X/Y"}}));
}

TEST_P(SectionTest, AddRefusesAnUnknownParentAndCodesPastTheLast) {
  const Rows before = All();
  EXPECT_TRUE(StartsWith(Add("7777", "Z"), "ERROR:RECINSERT")) << "unknown parent";
  EXPECT_EQ(All(), before);
  AddSection("9998", "Last", "0000", "003", "0000/9998", "/ Last");
  const Rows withLast = All();
  const std::string reply = Add("0000", "Z");
  EXPECT_TRUE(StartsWith(reply, "ERROR:RECINSERTfunGetRespidx")) << reply;
  EXPECT_EQ(All(), withLast);
}

TEST_P(SectionTest, ACodeOnceGivenIsNeverGivenAgain) {
  // Live: the highest code deleted, the next section still gets a new code.
  ASSERT_EQ(Add("0000", "E"), "OK");
  EXPECT_EQ(V("SELECT SEC_CD FROM T_SECTION WHERE SEC_NM = 'E'"), "0005");
  ASSERT_EQ(Delete("0005"), "OK");
  ASSERT_EQ(Add("0000", "F"), "OK");
  EXPECT_EQ(V("SELECT SEC_CD FROM T_SECTION WHERE SEC_NM = 'F'"), "0006");

  // Staging and live number as one: a code either gave is given to no other section on the
  // other, so the copy of the live tables into the staging ones (orgdb copy-to-work) never
  // puts another section under a code a staging chart still shows.
  CopyLiveToWork();
  ASSERT_EQ(Add("0000", "G", "", "1"), "OK");
  EXPECT_EQ(V("SELECT SEC_CD FROM T_SECTION_WORK WHERE SEC_NM = 'G'"), "0007");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECTION WHERE SEC_NM = 'G'"), "0");
  ASSERT_EQ(Add("0000", "I"), "OK");
  EXPECT_EQ(V("SELECT SEC_CD FROM T_SECTION WHERE SEC_NM = 'I'"), "0008");
  CopyLiveToWork();
  // A staging chart that still shows G acts on nothing: no section holds its code.
  const Rows staged = Q("SELECT * FROM T_SECTION_WORK ORDER BY SEC_CD");
  EXPECT_NE(Change("0007", "G2", "", "", "1"), "OK");
  EXPECT_NE(Delete("0007", "1"), "OK");
  EXPECT_EQ(Q("SELECT * FROM T_SECTION_WORK ORDER BY SEC_CD"), staged);
  // Neither numbering takes back a code the copy dropped, or one the other gave.
  ASSERT_EQ(Add("0000", "H", "", "1"), "OK");
  EXPECT_EQ(V("SELECT SEC_CD FROM T_SECTION_WORK WHERE SEC_NM = 'H'"), "0009");
  ASSERT_EQ(Add("0000", "J"), "OK");
  EXPECT_EQ(V("SELECT SEC_CD FROM T_SECTION WHERE SEC_NM = 'J'"), "0010");

  // A record behind the tables (rows loaded by hand) never lowers the numbering.
  X("UPDATE T_SECCD_LAST SET LAST_CD = '0002'");
  ASSERT_EQ(Add("0000", "K"), "OK");
  EXPECT_EQ(V("SELECT SEC_CD FROM T_SECTION WHERE SEC_NM = 'K'"), "0011");
}

// Cases run end to end: through orgshift_s, over HTTP.
using SectionHttpTest = EndToEnd<SectionTest>;

TEST_P(SectionHttpTest, ConcurrentAddsGetDistinctCodesAndPositions) {
  // Half of them on the staging tables: the two numberings are one, under concurrency too.
  CopyLiveToWork();
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(LoggedIn("admin", "adminpw")));
  }
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      replies[i] = GetAs(*clients[i], Query({{"ReqNo", "201"}, {"DBFlg", i % 2 ? "1" : "0"},
                                              {"Group_cd", "0004"},
                                              {"Group_nm", "N" + std::to_string(i)}}));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_EQ(r, "OK");
  std::set<std::string> codes;
  for (const char* table : {"T_SECTION", "T_SECTION_WORK"}) {
    SCOPED_TRACE(table);
    Rows rows = Q(std::string("SELECT SEC_CD, SEC_SEQ FROM ") + table + " WHERE JOI_SEC = '0004'");
    std::set<std::string> seqs;
    for (const auto& r : rows) {
      codes.insert(r[0]);
      seqs.insert(r[1]);
    }
    EXPECT_EQ(rows.size(), static_cast<size_t>(kClients / 2));
    EXPECT_EQ(seqs.size(), static_cast<size_t>(kClients / 2));
  }
  EXPECT_EQ(codes.size(), static_cast<size_t>(kClients));
}

TEST_P(SectionTest, DepartmentCodes) {
  EXPECT_EQ(Add("0000", "E", "12345678"), "ERROR:ALREADYBUSHO");   // 8 characters
  EXPECT_EQ(Add("0000", "E", "1234567890"), "ERROR:ALREADYBUSHO"); // 10 characters
  ASSERT_EQ(Add("0000", "E", "123456789"), "OK");
  EXPECT_EQ(V("SELECT BUSHO_CD FROM T_SECTION WHERE SEC_CD = '0005'"), "123456789");
  EXPECT_EQ(Add("0000", "F", "123456789"), "ERROR:ALREADYBUSHO");
  EXPECT_EQ(Change("0004", "D", "", "123456789"), "ERROR:ALREADYBUSHO");
  EXPECT_EQ(Change("0005", "E2", "", "123456789"), "OK");  // its own code
  // JNJI_MODE "2": the code is neither checked nor written.
  SetIni("JNJI_MODE", "2");
  ASSERT_EQ(Change("0004", "D", "", "123456789"), "OK");
  EXPECT_EQ(V("SELECT BUSHO_CD FROM T_SECTION WHERE SEC_CD = '0004'"), "");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECTION WHERE SEC_NM = 'E2'"), "1");
}

TEST_P(SectionHttpTest, RenameRewritesTheNamePathsOfTheSubtree) {
  ASSERT_EQ(Change("0001", "Planning"), "OK");
  EXPECT_EQ(Paths(), (Rows{{"0000", "9999", "0000", "R"},
                           {"0001", "0000", "0000/0001", "/ Planning"},
                           {"0002", "0001", "0000/0001/0002", "/ Planning / B"},
                           {"0003", "0002", "0000/0001/0002/0003", "/ Planning / B / C"},
                           {"0004", "0000", "0000/0004", "/ D"},
                           {"ADMN", "9999", "ADMN", "管理者"}}));
  EXPECT_EQ(Q("SELECT UPD_KBN, UPD_USR FROM T_SECTION WHERE SEC_CD = '0003'"),
            (Rows{{"2", "admin"}}));
  // A deeper section: only its own subtree.
  ASSERT_EQ(Change("0002", "Sales"), "OK");
  EXPECT_EQ(V("SELECT TREE_NM FROM T_SECTION WHERE SEC_CD = '0003'"), "/ Planning / Sales / C");
  // Only the letter case: the name changes, the paths do not.
  ASSERT_EQ(Change("0002", "SALES"), "OK");
  EXPECT_EQ(Q("SELECT SEC_NM, TREE_NM FROM T_SECTION WHERE SEC_CD = '0002'"),
            (Rows{{"SALES", "/ Planning / Sales"}}));
  // The root holds its own name; nothing below it changes.
  ASSERT_EQ(Change("0000", "Root"), "OK");
  EXPECT_EQ(V("SELECT TREE_NM FROM T_SECTION WHERE SEC_CD = '0000'"), "Root");
  EXPECT_EQ(V("SELECT TREE_NM FROM T_SECTION WHERE SEC_CD = '0001'"), "/ Planning");
  // An unknown section.
  const Rows before = All();
  EXPECT_TRUE(StartsWith(Change("7777", "Q"), "ERROR:RECUPDATE"));
  EXPECT_EQ(All(), before);
}

TEST_P(SectionTest, AGivenUpMailingListIsEmptiedAfterTheChange) {
  X("UPDATE T_SECTION SET IMAIL_LIST = 'old4' WHERE SEC_CD = '0004'");
  for (const char* l : {"old4", "new4"}) {
    fs::create_directories(mailDir_ + "/Lists/" + l);
    for (const char* f : {"users.lst", "users.txt"}) {
      std::ofstream(mailDir_ + "/Lists/" + l + "/" + f, std::ios::binary) << "a@example.jp\r\n";
    }
  }
  ASSERT_EQ(Change("0004", "D", "new4"), "OK");
  EXPECT_EQ(V("SELECT IMAIL_LIST FROM T_SECTION WHERE SEC_CD = '0004'"), "new4");
  EXPECT_EQ(fs::file_size(mailDir_ + "/Lists/old4/users.lst"), 0u);
  EXPECT_EQ(fs::file_size(mailDir_ + "/Lists/old4/users.txt"), 0u);
  EXPECT_EQ(fs::file_size(mailDir_ + "/Lists/new4/users.lst"), 14u);
  // Staging plans leave the mail server alone.
  CopyToWork();
  ASSERT_EQ(Change("0004", "D", "", "", "1"), "OK");
  EXPECT_EQ(fs::file_size(mailDir_ + "/Lists/new4/users.lst"), 14u);
}

// A list loses its members only when no section names it any more: a change that does not
// send the list at all is refused, and so is a list another section holds.
TEST_P(SectionTest, AListIsEmptiedOnlyWhenNoSectionWantsIt) {
  auto members = [&](const std::string& l) {
    return fs::file_size(mailDir_ + "/Lists/" + l + "/users.lst");
  };
  for (const char* l : {"list3", "list4"}) {
    fs::create_directories(mailDir_ + "/Lists/" + l);
    for (const char* f : {"users.lst", "users.txt"}) {
      std::ofstream(mailDir_ + "/Lists/" + l + "/" + f, std::ios::binary) << "a@example.jp\r\n";
    }
  }
  X("UPDATE T_SECTION SET IMAIL_LIST = 'list4' WHERE SEC_CD = '0004'");
  // 202 without M_LIST, as a hand-written request sends it: refused, the list kept.
  const std::string noList = Get(Query({{"ReqNo", "202"}, {"DBFlg", "0"}, {"Group_cd", "0004"},
                                        {"Group_nm", "D"}, {"Disp_NM", "x"}}));
  EXPECT_TRUE(StartsWith(noList, "ERROR:INVALIDPARAMETER:M_LIST\r\n")) << noList;
  EXPECT_EQ(V("SELECT IMAIL_LIST FROM T_SECTION WHERE SEC_CD = '0004'"), "list4");
  EXPECT_EQ(members("list4"), 14u);
  // Another section's list, also in another letter case, on a change and on an addition.
  for (const std::string l : {"list4", "LIST4"}) {
    std::string r = Change("0003", "C", l);
    EXPECT_TRUE(StartsWith(r, "ERROR:INVALIDPARAMETER:M_LIST\r\n")) << r;
    r = Get(Query({{"ReqNo", "201"}, {"DBFlg", "0"}, {"Group_cd", "0000"}, {"Group_nm", "N"},
                   {"M_LIST", l}}));
    EXPECT_TRUE(StartsWith(r, "ERROR:INVALIDPARAMETER:M_LIST\r\n")) << r;
  }
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECTION WHERE IMAIL_LIST = 'list4'"), "1");
  // Keeping its own list, a section changes; giving it up empties it.
  ASSERT_EQ(Change("0004", "D2", "list4"), "OK");
  EXPECT_EQ(members("list4"), 14u);
  // Two sections naming one list (stored before the rule): the one moving off leaves it full.
  X("UPDATE T_SECTION SET IMAIL_LIST = 'list4' WHERE SEC_CD = '0003'");
  ASSERT_EQ(Change("0003", "C", ""), "OK");
  EXPECT_EQ(members("list4"), 14u);
  X("UPDATE T_SECTION SET IMAIL_LIST = 'list4' WHERE SEC_CD = '0003'");
  ASSERT_EQ(Delete("0003"), "OK");
  EXPECT_EQ(members("list4"), 14u);
  // The last one moving off empties it.
  ASSERT_EQ(Change("0004", "D2", "list3"), "OK");
  EXPECT_EQ(members("list4"), 0u);
  EXPECT_EQ(members("list3"), 14u);
  // A deletion gives its list up, whatever list the request carries.
  ASSERT_EQ(Get(Query({{"ReqNo", "203"}, {"DBFlg", "0"}, {"Group_cd", "0004"},
                       {"M_LIST", "list3"}})),
            "OK");
  EXPECT_EQ(members("list3"), 0u);
}

// A list emptied by a change that was cut off before its commit gets back every address the
// emptying took off while a section still names it: members, a user of the domain the mail
// administrator put there, and an address of another domain.
TEST_P(SectionTest, AListACutOffChangeEmptiedGetsBackEveryAddress) {
  SetIni("ML_MODE", "2");
  X("UPDATE T_SECTION SET IMAIL_LIST = 'q4' WHERE SEC_CD = '0004'");
  AddUser("mem9", "pw", "", "0", "1");
  AddMember("0004", "mem9", "009");
  AddUser("kim9", "pw", "", "0", "1");  // no member of 0004
  fs::create_directories(mailDir_ + "/Lists/q4");
  for (const char* f : {"users.lst", "users.txt"}) {
    std::ofstream(mailDir_ + "/Lists/q4/" + f, std::ios::binary).close();
  }
  const std::vector<std::string> taken{"mem9@example.jp", "kim9@example.jp", "other@example.org"};
  {
    std::ofstream steps(server_.PageFolder() + "/mailsteps.txt", std::ios::binary);
    for (const auto& a : taken) steps << "0123456789abcdef\tlisted\tq4\t" << a << "\n";
  }
  ASSERT_EQ(Change("0003", "C", ""), "OK");
  for (const char* f : {"users.lst", "users.txt"}) {
    const std::string now = Slurp(mailDir_ + "/Lists/q4/" + f);
    for (const auto& a : taken) EXPECT_NE(now.find(a + "\r\n"), std::string::npos) << f << now;
  }
  EXPECT_EQ(Slurp(server_.PageFolder() + "/mailsteps.txt"), "");
}

// Two administrators: one gives a list up while the other's section takes it. The list is
// emptied before the second change can read the sections, so the members the second section's
// list gets afterwards stay. On PostgreSQL, where the second request can be seen waiting for
// the first one's table lock (SQLite gives a waiting writer up after its busy time).
TEST_P(SectionHttpTest, AListGivenUpIsEmptiedBeforeAnotherSectionTakesIt) {
  if (GetParam() != testsupport::DbKind::Postgres) GTEST_SKIP() << "PostgreSQL only";
  const std::string folder = mailDir_ + "/Lists/shared";
  fs::create_directories(folder);
  auto write = [&](const std::string& content) {
    for (const char* f : {"users.lst", "users.txt"}) {
      std::ofstream(folder + "/" + f, std::ios::binary | std::ios::trunc) << content;
    }
  };
  write("s-old@example.jp\r\n");
  X("UPDATE T_SECTION SET IMAIL_LIST = 'shared' WHERE SEC_CD = '0004'");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The list's folder lock held, so that the first change stops at the emptying.
  mailadmin::FolderLock hold;
  std::string err;
  ASSERT_TRUE(hold.Lock(folder, err)) << err;
  Client first = LoggedIn("admin", "adminpw"), second = LoggedIn("admin", "adminpw");
  std::string firstReply, secondReply;
  std::atomic<bool> secondDone{false};
  std::thread giveUp([&] {
    firstReply = GetAs(first, Query({{"ReqNo", "202"}, {"DBFlg", "0"}, {"Group_cd", "0004"},
                                     {"Group_nm", "D"}, {"Disp_NM", ""}, {"M_LIST", ""}}));
  });
  if (!testsupport::WaitUntil([&] { return SomeoneWaitsOn(st.st_ino); })) {
    hold.Unlock();
    giveUp.join();
    FAIL() << "the first change never waited for the list's lock: " << firstReply;
  }
  std::thread take([&] {
    secondReply = GetAs(second, Query({{"ReqNo", "202"}, {"DBFlg", "0"}, {"Group_cd", "0003"},
                                       {"Group_nm", "C"}, {"Disp_NM", ""}, {"M_LIST", "shared"}}));
    secondDone = true;
  });
  // The second change waits for the first one's locks, or (the fault) is done already.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return secondDone || V("SELECT COUNT(*) FROM pg_locks WHERE NOT granted") != "0";
  }));
  const bool doneWhileFirstHeld = secondDone;
  // The second section's members are put on its list once its change is done.
  if (doneWhileFirstHeld) write("t-new@example.jp\r\n");
  hold.Unlock();
  giveUp.join();
  take.join();
  if (!doneWhileFirstHeld) write("t-new@example.jp\r\n");
  EXPECT_FALSE(doneWhileFirstHeld) << "the second change did not wait for the first";
  EXPECT_EQ(firstReply, "OK");
  EXPECT_EQ(secondReply, "OK");
  EXPECT_EQ(V("SELECT SEC_CD FROM T_SECTION WHERE IMAIL_LIST = 'shared'"), "0003");
  std::ifstream in(folder + "/users.lst", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "t-new@example.jp\r\n");
}

// A stored change that gave a list up, whose written-down addresses stayed (a strike-out that
// could not be written, as the log tells): once another section has taken the free list up,
// the next settling must not put the first section's former members on it.
TEST_P(SectionHttpTest, AnEmptiedListsOldMembersNeverReachTheNextSectionThatTakesIt) {
  SetIni("ML_MODE", "2");
  const std::string folder = mailDir_ + "/Lists/w3";
  fs::create_directories(folder);
  auto write = [&](const std::string& content) {
    for (const char* f : {"users.lst", "users.txt"}) {
      std::ofstream(folder + "/" + f, std::ios::binary | std::ios::trunc) << content;
    }
  };
  AddUser("ito3", "pw", "", "0", "1");
  AddMember("0003", "ito3", "001");
  write("ito3@example.jp\r\nother@example.org\r\n");
  X("UPDATE T_SECTION SET IMAIL_LIST = 'w3' WHERE SEC_CD = '0003'");
  const std::string steps = server_.PageFolder() + "/mailsteps.txt";
  ASSERT_EQ(Change("0003", "C", ""), "OK");
  EXPECT_EQ(Slurp(folder + "/users.lst"), "");
  EXPECT_EQ(Slurp(folder + "/users.txt"), "");
  // The lines such a change writes down under the list's lock before it empties the files.
  std::string written;
  for (const char* kind : {"listed-lst", "listed-txt"}) {
    for (const char* a : {"ito3@example.jp", "other@example.org"}) {
      written += std::string("0123456789abcdef\t") + kind + "\tw3\t" + a + "\t0003\n";
    }
  }
  // Another section takes the free list up and gets members of its own.
  ASSERT_EQ(Change("0004", "D", "w3"), "OK");
  write("kim4@example.jp\r\n");
  // The lines of the stored change had stayed; the next request settles them.
  std::ofstream(steps, std::ios::binary | std::ios::trunc) << written;
  ASSERT_EQ(Change("0003", "C", ""), "OK");
  EXPECT_EQ(Slurp(folder + "/users.lst"), "kim4@example.jp\r\n");
  EXPECT_EQ(Slurp(folder + "/users.txt"), "kim4@example.jp\r\n");
  EXPECT_EQ(Slurp(steps), "");
}

TEST_P(SectionHttpTest, DeleteRemovesTheSectionAndItsRows) {
  AddMember("0003", "u02", "001");
  for (const char* t : {"t_bbsopen", "t_rsvopen", "t_cabopen", "t_linkopen", "t_adbkopen",
                        "T_TOPICOPEN", "WF_KENGEN", "T_SCHOPEN"}) {
    X(std::string("INSERT INTO ") + t + " (KEY_CD, OPEN_KBN, OPEN_ID) VALUES ('k', '1', '0003')");
    X(std::string("INSERT INTO ") + t + " (KEY_CD, OPEN_KBN, OPEN_ID) VALUES ('k', '2', '0003')");
  }
  X("INSERT INTO T_SCHOPEN (KEY_CD, OPEN_KBN, OPEN_ID) VALUES ('$0003', '2', 'u01')");
  X("INSERT INTO EVENT_GPINFO (REC_NO, SEC_CD) VALUES ('1', '0003')");
  X("INSERT INTO SCHEDULE_INFO (REC_NO, SYOKUIN_CD) VALUES ('1', '$0003')");
  X("INSERT INTO SCHEDULE_INFO (REC_NO, SYOKUIN_CD) VALUES ('2', '$0002')");
  X("UPDATE T_SECTION SET IMAIL_LIST = 'list3' WHERE SEC_CD = '0003'");
  fs::create_directories(mailDir_ + "/Lists/list3");
  std::ofstream(mailDir_ + "/Lists/list3/users.lst", std::ios::binary) << "a@example.jp\r\n";
  ASSERT_EQ(Delete("0003"), "OK");
  // The section's list is emptied once the deletion is stored.
  EXPECT_EQ(fs::file_size(mailDir_ + "/Lists/list3/users.lst"), 0u);
  EXPECT_TRUE(fs::exists(mailDir_ + "/Lists/list3/users.txt"));
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECTION WHERE SEC_CD = '0003'"), "0");
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECMEMBER WHERE SEC_CD = '0003'"), "0");
  for (const char* t : {"t_bbsopen", "t_rsvopen", "t_cabopen", "t_linkopen", "t_adbkopen",
                        "T_TOPICOPEN", "WF_KENGEN", "T_SCHOPEN"}) {
    EXPECT_EQ(Q(std::string("SELECT OPEN_KBN FROM ") + t + " WHERE OPEN_ID = '0003'"),
              (Rows{{"2"}}))
        << t;
  }
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SCHOPEN WHERE KEY_CD = '$0003'"), "0");
  EXPECT_EQ(V("SELECT COUNT(*) FROM EVENT_GPINFO"), "0");
  EXPECT_EQ(Q("SELECT SYOKUIN_CD FROM SCHEDULE_INFO"), (Rows{{"$0002"}}));
}

TEST_P(SectionTest, DeleteIsRefusedForParentsUnknownAndFixedSections) {
  X("UPDATE T_SECTION SET IMAIL_LIST = 'list2' WHERE SEC_CD = '0002'");
  fs::create_directories(mailDir_ + "/Lists/list2");
  std::ofstream(mailDir_ + "/Lists/list2/users.lst", std::ios::binary) << "a@example.jp\r\n";
  const Rows before = All();
  const Rows members = Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID");
  for (const char* code : {"0002", "7777"}) {
    const std::string reply = Delete(code);
    EXPECT_TRUE(StartsWith(reply, "ERROR:RECDELETE")) << code << ": " << reply;
  }
  EXPECT_EQ(Delete("ADMN"), "ERROR:LASTADMIN");
  EXPECT_EQ(All(), before);
  EXPECT_EQ(Q("SELECT * FROM T_SECMEMBER ORDER BY SEC_CD, USER_ID"), members);
  EXPECT_EQ(fs::file_size(mailDir_ + "/Lists/list2/users.lst"), 14u);
}

TEST_P(SectionTest, AFailingStatementInTheDeleteCascadeLeavesEverythingInPlace) {
  AddMember("0003", "u02", "001");
  X("INSERT INTO t_bbsopen (KEY_CD, OPEN_KBN, OPEN_ID) VALUES ('k', '1', '0003')");
  X("DROP TABLE WF_KENGEN");  // the last statement of the cascade
  const Rows before = All();
  const std::string reply = Delete("0003");
  EXPECT_TRUE(StartsWith(reply, "ERROR:RECDELETEfunDelGroup\r\nfunDelGroup\r\n")) << reply;
  EXPECT_EQ(All(), before);
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECMEMBER WHERE SEC_CD = '0003'"), "1");
  EXPECT_EQ(V("SELECT COUNT(*) FROM t_bbsopen"), "1");
}

// A change whose commit the database answers only after the statement limit may have been
// stored: the reply says so with its own code instead of the plain failure that invites a
// second, duplicating, send. (A deferred trigger keeps the commit busy after PostgreSQL has
// decided it, as a synchronous standby or a slow disk does.)
TEST_P(SectionTest, AChangeWhoseCommitIsNotAnsweredInTimeMayBeStored) {
  if (GetParam() != testsupport::DbKind::Postgres) GTEST_SKIP() << "PostgreSQL only";
  X("CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS "
    "'BEGIN PERFORM pg_sleep(3); RETURN NULL; END'");
  X("CREATE CONSTRAINT TRIGGER slow AFTER INSERT ON T_SECTION DEFERRABLE INITIALLY DEFERRED "
    "FOR EACH ROW EXECUTE FUNCTION slow_commit()");
  odbc::LimitStatements(1);
  struct Restored {
    ~Restored() { odbc::LimitStatements(0); }
  } restored;
  // The limit holds for sessions connected from now on: the kept ones go first.
  odbc::KeepConnections(0);
  odbc::KeepConnections(4);
  const std::string reply = Add("0001", "SyncTest");
  EXPECT_TRUE(StartsWith(reply, "ERROR:DBCOMMITUNKNOWN[Com_funCommitTrans]")) << reply;
  EXPECT_NE(reply.find(odbc::kCommitUnknownText), std::string::npos) << reply;
  odbc::LimitStatements(0);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return V("SELECT COUNT(*) FROM T_SECTION WHERE SEC_NM = 'SyncTest'") == "1"; },
      std::chrono::seconds(60), std::chrono::milliseconds(100)));
}

TEST_P(SectionTest, StagingDeleteMarksTheRow) {
  CopyToWork();
  AddMember("0003", "u02", "001");
  X("INSERT INTO T_SECMEMBER_WORK SELECT * FROM T_SECMEMBER WHERE SEC_CD = '0003'");
  X("INSERT INTO SCHEDULE_INFO (REC_NO, SYOKUIN_CD) VALUES ('1', '$0003')");
  const Rows live = All();
  ASSERT_EQ(Delete("0003", "1"), "OK");
  EXPECT_EQ(Q("SELECT UPD_KBN, UPD_YMD, UPD_USR FROM T_SECTION_WORK WHERE SEC_CD = '0003'"),
            (Rows{{"1", "20200101", "seed"}}));
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECMEMBER_WORK WHERE SEC_CD = '0003'"), "0");
  EXPECT_EQ(All(), live);
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECMEMBER WHERE SEC_CD = '0003'"), "1");
  EXPECT_EQ(V("SELECT COUNT(*) FROM SCHEDULE_INFO"), "1");
  // The marked child no longer holds its parent back in the staging copy.
  ASSERT_EQ(Delete("0002", "1"), "OK");
  EXPECT_EQ(V("SELECT UPD_KBN FROM T_SECTION_WORK WHERE SEC_CD = '0002'"), "1");
}

TEST_P(SectionTest, StagingAddCountsMarkedRowsAndLeavesTheLiveTable) {
  CopyToWork();
  X("UPDATE T_SECTION_WORK SET UPD_KBN = '1' WHERE SEC_CD = '0004'");
  AddSection("0009", "Gone", "0000", "009", "0000/0009", "/ Gone");
  X("INSERT INTO T_SECTION_WORK SELECT * FROM T_SECTION WHERE SEC_CD = '0009'");
  X("UPDATE T_SECTION_WORK SET UPD_KBN = '1' WHERE SEC_CD = '0009'");
  X("DELETE FROM T_SECTION WHERE SEC_CD = '0009'");
  const Rows live = All();
  ASSERT_EQ(Add("0000", "E", "", "1"), "OK");
  EXPECT_EQ(All(), live);
  // Codes and positions taken by rows marked deleted are not handed out again.
  EXPECT_EQ(Q("SELECT SEC_CD, SEC_SEQ, SEC_TREE, TREE_NM, UPD_KBN FROM T_SECTION_WORK"
              " WHERE SEC_NM = 'E'"),
            (Rows{{"0010", "010", "0000/0010", "/ E", "3"}}));
}

// A section another administrator deleted in the staging copy is no target for another one's
// stale chart: nothing is added or moved under it, and it is neither changed (which would bring
// it back without its members), moved nor deleted again. Nothing changes, as on the live tables.
TEST_P(SectionTest, StagingChangesNamingAMarkedSectionAreRefused) {
  CopyToWork();
  ASSERT_EQ(Delete("0004", "1"), "OK");
  const Rows work = Q("SELECT * FROM T_SECTION_WORK ORDER BY SEC_CD");
  const Rows live = All();
  struct Case {
    const char* name;
    std::function<std::string()> send;
  };
  const std::vector<Case> cases = {
      {"add under it", [&] { return Add("0004", "E", "", "1"); }},
      {"move a section under it", [&] { return Move("0001", "0004", "1"); }},
      {"change it", [&] { return Change("0004", "D2", "", "", "1"); }},
      {"move it", [&] { return Move("0004", "0001", "1"); }},
      {"delete it again", [&] { return Delete("0004", "1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(StartsWith(c.send(), "ERROR:"));
    EXPECT_EQ(Q("SELECT * FROM T_SECTION_WORK ORDER BY SEC_CD"), work);
  }
  EXPECT_EQ(All(), live);
}

TEST_P(SectionHttpTest, MoveRewritesTheSubtree) {
  // B (0002, with C below it) moves under D (0004), then under the root.
  ASSERT_EQ(Move("0002", "0004"), "OK");
  EXPECT_EQ(Paths(), (Rows{{"0000", "9999", "0000", "R"},
                           {"0001", "0000", "0000/0001", "/ A"},
                           {"0002", "0004", "0000/0004/0002", "/ D / B"},
                           {"0003", "0002", "0000/0004/0002/0003", "/ D / B / C"},
                           {"0004", "0000", "0000/0004", "/ D"},
                           {"ADMN", "9999", "ADMN", "管理者"}}));
  EXPECT_EQ(V("SELECT SEC_SEQ FROM T_SECTION WHERE SEC_CD = '0002'"), "001");
  EXPECT_EQ(Q("SELECT SEC_SEQ, UPD_KBN FROM T_SECTION WHERE SEC_CD = '0003'"),
            (Rows{{"001", "2"}}));
  ASSERT_EQ(Move("0002", "0000"), "OK");
  EXPECT_EQ(Q("SELECT SEC_CD, JOI_SEC, SEC_SEQ, SEC_TREE, TREE_NM FROM T_SECTION"
              " WHERE SEC_CD IN ('0002', '0003') ORDER BY SEC_CD"),
            (Rows{{"0002", "0000", "003", "0000/0002", "/ B"},
                  {"0003", "0002", "001", "0000/0002/0003", "/ B / C"}}));
}

TEST_P(SectionTest, MovesThatWouldBreakTheTreeChangeNothing) {
  const Rows before = All();
  for (const auto& [code, parent] : std::vector<std::pair<std::string, std::string>>{
           {"0001", "0003"},  // into its own subtree
           {"0001", "0001"},  // onto itself
           {"7777", "0004"},  // unknown section
           {"0002", "7777"},  // unknown parent
           {"0000", "ADMN"},  // the root
       }) {
    const std::string reply = Move(code, parent);
    EXPECT_TRUE(StartsWith(reply, "ERROR:")) << code << " -> " << parent << ": " << reply;
  }
  EXPECT_EQ(All(), before);
}

TEST_P(SectionTest, StagingMoveTouchesOnlyTheStagingCopy) {
  CopyToWork();
  const Rows live = All();
  ASSERT_EQ(Move("0002", "0004", "1"), "OK");
  EXPECT_EQ(All(), live);
  EXPECT_EQ(V("SELECT TREE_NM FROM T_SECTION_WORK WHERE SEC_CD = '0003'"), "/ D / B / C");
}

TEST_P(SectionTest, MoveWritesAMovedNameWithoutBlanksAndSkipsMarkedRows) {
  // B is named "X / Y": its own path piece loses the blanks, the one below it is only trimmed.
  X("UPDATE T_SECTION SET SEC_NM = 'X / Y', TREE_NM = '/ A / X/Y' WHERE SEC_CD = '0002'");
  X("UPDATE T_SECTION SET TREE_NM = '/ A / X/Y / C' WHERE SEC_CD = '0003'");
  CopyToWork();
  ASSERT_EQ(Move("0002", "0004"), "OK");
  EXPECT_EQ(Q("SELECT SEC_CD, SEC_NM, TREE_NM FROM T_SECTION WHERE SEC_CD IN ('0002', '0003')"
              " ORDER BY SEC_CD"),
            (Rows{{"0002", "X / Y", "/ D / X/Y"}, {"0003", "C", "/ D / X/Y / C"}}));
  // Staging: a child marked deleted is neither read nor rewritten, and a marked section
  // cannot be moved.
  X("UPDATE T_SECTION_WORK SET UPD_KBN = '1' WHERE SEC_CD = '0003'");
  const Rows marked = Q("SELECT * FROM T_SECTION_WORK WHERE SEC_CD = '0003'");
  ASSERT_EQ(Move("0002", "0004", "1"), "OK");
  EXPECT_EQ(V("SELECT TREE_NM FROM T_SECTION_WORK WHERE SEC_CD = '0002'"), "/ D / X/Y");
  EXPECT_EQ(Q("SELECT * FROM T_SECTION_WORK WHERE SEC_CD = '0003'"), marked);
  const Rows work = Q("SELECT * FROM T_SECTION_WORK ORDER BY SEC_CD");
  EXPECT_TRUE(StartsWith(Move("0003", "0001", "1"), "ERROR:"));
  EXPECT_EQ(Q("SELECT * FROM T_SECTION_WORK ORDER BY SEC_CD"), work);
}

TEST_P(SectionHttpTest, SectionOrderPutsTheMovedOneBeforeTheTarget) {
  // Siblings A..D under 0004 and under 0003 at positions 001 to 004.
  const char* names[] = {"A", "B", "C", "D"};
  for (int i = 0; i < 4; ++i) {
    AddSection("001" + std::to_string(i), names[i], "0004", "00" + std::to_string(i + 1),
               "0000/0004/001" + std::to_string(i), std::string("/ D / ") + names[i]);
    AddSection("002" + std::to_string(i), names[i], "0003", "00" + std::to_string(i + 1),
               "0000/0001/0002/0003/002" + std::to_string(i), names[i]);
  }
  auto order = [&](const std::string& parent) {
    std::string out;
    for (const auto& r : Q("SELECT SEC_NM FROM T_SECTION WHERE JOI_SEC = ? ORDER BY SEC_SEQ",
                           {parent})) {
      out += r[0];
    }
    return out;
  };
  auto move = [&](const std::string& a, const std::string& b, const std::string& parent) {
    return Get(Query({{"ReqNo", "210"}, {"DBFlg", "0"}, {"Group_cd1", a}, {"Group_cd2", b},
                      {"Group_cd3", parent}}));
  };
  ASSERT_EQ(move("0010", "0013", "0004"), "OK");  // A onto D: down
  EXPECT_EQ(order("0004"), "BCAD");
  ASSERT_EQ(move("0023", "0020", "0003"), "OK");  // D onto A: up
  EXPECT_EQ(order("0003"), "DABC");
  EXPECT_EQ(Q("SELECT SEC_SEQ FROM T_SECTION WHERE JOI_SEC = '0003' ORDER BY SEC_SEQ"),
            (Rows{{"001"}, {"002"}, {"003"}, {"004"}}));
  // Onto the next one: no change in effect; onto itself: nothing at all.
  ASSERT_EQ(move("0011", "0012", "0004"), "OK");
  EXPECT_EQ(order("0004"), "BCAD");
  ASSERT_EQ(move("0011", "0011", "0004"), "OK");
  EXPECT_EQ(order("0004"), "BCAD");
  // A section that is not a child of the parent.
  const Rows before = All();
  EXPECT_EQ(move("0020", "0011", "0004"), "ERROR:DBFETCH");
  EXPECT_EQ(All(), before);
}

TEST_P(SectionHttpTest, MemberOrderPutsTheMovedOneBeforeTheTarget) {
  auto order = [&] {
    std::string out;
    for (const auto& r :
         Q("SELECT USER_ID FROM T_SECMEMBER WHERE SEC_CD = '0001' ORDER BY USER_SEQ")) {
      out += r[0] + " ";
    }
    return out;
  };
  auto move = [&](const std::string& a, const std::string& b) {
    return Get(Query({{"ReqNo", "211"}, {"DBFlg", "0"}, {"Group_cd", "0001"}, {"User_cd", a},
                      {"User_cd2", b}}));
  };
  ASSERT_EQ(move("u01", "u03"), "OK");
  EXPECT_EQ(order(), "u02 u01 u03 ");
  ASSERT_EQ(move("u03", "u02"), "OK");
  EXPECT_EQ(order(), "u03 u02 u01 ");
  EXPECT_EQ(Q("SELECT USER_SEQ, UPD_KBN FROM T_SECMEMBER WHERE USER_ID = 'u01'"),
            (Rows{{"003", "2"}}));
  EXPECT_EQ(move("nobody", "u02"), "ERROR:DBFETCH USER1");
  EXPECT_EQ(move("u02", "admin"), "ERROR:DBFETCH USER2");
  EXPECT_EQ(order(), "u03 u02 u01 ");
}

// A large section is renumbered in few statements with the result of one update per member:
// the positions between the two (gaps included) handed round, every rewritten row stamped,
// the rows outside the range and other sections untouched; ids in any case.
TEST_P(SectionTest, MemberOrderOfALargeSection) {
  AddSection("0900", "L", "0000", "090", "0000/0900", "/ L");
  odbc::Error err;
  ASSERT_TRUE(conn_.BeginTrans(err));
  std::vector<std::string> ids, seqs;
  char buf[16];
  for (int i = 0; i < 700; ++i) {
    std::snprintf(buf, sizeof buf, "m%03d", i);
    ids.push_back(buf);
    std::snprintf(buf, sizeof buf, "%03d", i + 1 + i / 100);  // a gap every hundred
    seqs.push_back(buf);
    AddMember("0900", ids.back(), seqs.back());
  }
  ASSERT_TRUE(conn_.CommitTrans(err));
  auto stored = [&] {
    return Q("SELECT USER_ID, USER_SEQ, UPD_KBN, UPD_USR FROM T_SECMEMBER WHERE SEC_CD = '0900' "
             "ORDER BY USER_SEQ");
  };
  auto move = [&](const std::string& a, const std::string& b) {
    return Get(Query({{"ReqNo", "211"}, {"DBFlg", "0"}, {"Group_cd", "0900"}, {"User_cd", a},
                      {"User_cd2", b}}));
  };
  const Rows otherBefore = Q("SELECT * FROM T_SECMEMBER WHERE SEC_CD <> '0900' ORDER BY "
                             "SEC_CD, USER_ID");
  // Up across 650 members: m660 takes m010's place, m010..m659 one place later.
  ASSERT_EQ(move("M660", "m010"), "OK");
  std::vector<std::string> order = ids;
  order.erase(order.begin() + 660);
  order.insert(order.begin() + 10, "m660");
  Rows want;
  for (size_t i = 0; i < order.size(); ++i) {
    const bool moved = i >= 10 && i <= 660;
    want.push_back({order[i], seqs[i], moved ? "2" : "3", moved ? "admin" : "seed"});
  }
  EXPECT_EQ(stored(), want);
  // Down: m005 lands just before m690, which keeps its place (and is written too).
  ASSERT_EQ(move("m005", "M690"), "OK");
  order.erase(order.begin() + 5);
  order.insert(order.begin() + 689, "m005");
  for (size_t i = 0; i < order.size(); ++i) {
    want[i][0] = order[i];
    if (i >= 5 && i <= 690) want[i] = {order[i], want[i][1], "2", "admin"};
  }
  EXPECT_EQ(stored(), want);
  EXPECT_EQ(Q("SELECT * FROM T_SECMEMBER WHERE SEC_CD <> '0900' ORDER BY SEC_CD, USER_ID"),
            otherBefore);
}

TEST_P(SectionHttpTest, MenuFlags) {
  auto menu = [&](const std::string& user, const std::string& codes, const char* flg = "0") {
    return Get(Query({{"ReqNo", "213"}, {"DBFlg", flg}, {"User_cd", user}, {"User_Menu", codes}}));
  };
  ASSERT_EQ(menu("u01", "/01/23/52/20/"), "");
  Rows r = Q("SELECT * FROM MENU_USER WHERE USER_ID = 'u01'");
  ASSERT_EQ(r.size(), 1u);
  std::string flags;
  for (size_t i = 1; i <= 26; ++i) flags += r[0][i] + " ";
  EXPECT_EQ(flags, "01 ZZ ZZ ZZ ZZ ZZ ZZ ZZ ZZ 23 ZZ ZZ ZZ ZZ ZZ ZZ ZZ ZZ ZZ ZZ ZZ ZZ ZZ ZZ ZZ ZZ ");
  EXPECT_EQ(Q("SELECT UPD_KBN, UPD_USR FROM MENU_USER WHERE USER_ID = 'u01'"),
            (Rows{{"2", "admin"}}));
  // Codes without the slashes around them count for nothing.
  ASSERT_EQ(menu("u01", "01,23"), "");
  EXPECT_EQ(V("SELECT MENU01 FROM MENU_USER WHERE USER_ID = 'u01'"), "ZZ");
  // A user without a menu row.
  const std::string reply = menu("nobody", "/01/");
  EXPECT_TRUE(StartsWith(reply, "ERROR:SQLEXEC")) << reply;
  // Staging: only the staging copy.
  CopyToWork();
  ASSERT_EQ(menu("u02", "/07/", "1"), "");
  EXPECT_EQ(Q("SELECT MENU07, UPD_KBN FROM MENU_USER_WORK WHERE USER_ID = 'u02'"),
            (Rows{{"07", "2"}}));
  EXPECT_EQ(V("SELECT MENU07 FROM MENU_USER WHERE USER_ID = 'u02'"), "ZZ");
}

TEST_P(SectionTest, HostileNamesAreStoredAsSent) {
  const std::string name = "'; DROP TABLE T_SECTION; -- \"<x>\"";
  ASSERT_EQ(Add("0000", name), "OK");
  EXPECT_EQ(V("SELECT SEC_NM FROM T_SECTION WHERE SEC_CD = '0005'"), name);
  // Longer than the column: refused before anything is stored.
  const std::string longName(3000, 'n');
  const std::string reply = Add("0000", longName);
  EXPECT_TRUE(StartsWith(reply, "ERROR:INVALIDPARAMETER:Group_nm")) << reply;
  EXPECT_EQ(V("SELECT COUNT(*) FROM T_SECTION WHERE SEC_CD = '0006'"), "0");
}

INSTANTIATE_TEST_SUITE_P(Db, SectionTest, testsupport::BothDatabases(), testsupport::DbParamName);
INSTANTIATE_TEST_SUITE_P(Db, SectionHttpTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

}  // namespace
}  // namespace mainttest
