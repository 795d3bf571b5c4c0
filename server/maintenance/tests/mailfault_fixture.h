// The fixture of the mail failure driver (mailfaults_test.cpp) and of the tests that cut a
// request off at one step of its own choosing: a service with the failure library preloaded
// (see mailfault.cpp), the baseline users, sections and mail server files every run starts
// from, the invariant the mail server and the database keep, and the execution proxy.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/crypto/crypto.h"
#include "server/maintenance/tests/fixture.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace mainttest {

namespace fs = std::filesystem;

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "key<TAB>value" lines of a tool's table, keys in lower case.
inline std::map<std::string, std::string> Table(const std::string& bytes) {
  std::map<std::string, std::string> out;
  std::istringstream in(bytes);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) out[Lower(line.substr(0, tab))] = Lower(line.substr(tab + 1));
  }
  return out;
}

inline std::set<std::string> Members(const std::string& bytes) {
  std::set<std::string> out;
  std::istringstream in(bytes);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.insert(Lower(line));
  }
  return out;
}

// One request of the driver: its query and what the database holds once it is done.
struct Request {
  const char* name;
  orgtest::QueryParams params;
  std::function<bool()> done;
  // A different request on the same user or section, and what the database holds once it is
  // done.
  std::optional<orgtest::QueryParams> other = std::nullopt;
  std::function<bool()> otherDone = nullptr;
  // The different request cannot apply once the cut-off one's change is stored (a change of a
  // user that is deleted): then only the invariant is checked after it.
  bool otherNeedsUndone = false;
};

class MailFaultTest : public OrgTest {
 protected:
  bool OverHttp() const override { return true; }
  void Configure(orgtest::ServerSetup& setup) override {
    control_ = tmp_.path() + "/fault";
    fs::create_directories(control_);
    environment_ = {std::string("LD_PRELOAD=") + ORGTEST_MAILFAULT_LIB,
                    "ORGTEST_MAILFAULT_DIR=" + control_, "ORGTEST_MAILFAULT_MAIL=" + mailDir_};
    setup.environment = environment_;
  }
  void SetUp() override {
    OrgTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char* tool : {"adduser.exe", "addalias.exe"}) {
      fs::create_symlink(testsupport::BinDir() + "/" + tool, mailDir_ + "/" + tool);
    }
    SetIni("ML_MODE", "2");
    WritePid();
    if (!Postgres()) {
      BuildBaseline();
      return;
    }
    // A commit that fails: a deferred check that raises at the commit while the flag is set.
    X("CREATE TABLE fault_commit (on_flag INTEGER)");
    X("CREATE FUNCTION fault_commit_check() RETURNS trigger AS $$ BEGIN IF EXISTS (SELECT 1 FROM"
      " fault_commit) THEN RAISE EXCEPTION 'commit refused on purpose'; END IF; RETURN NULL; END"
      " $$ LANGUAGE plpgsql");
    for (const char* t : {"T_USER", "T_SECTION", "T_SECMEMBER"}) {
      X(std::string("CREATE CONSTRAINT TRIGGER fault_commit AFTER INSERT OR UPDATE OR DELETE ON ") +
        t + " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION fault_commit_check()");
    }
    BuildBaseline();
  }

  // Waits until no mail tool runs any more (a tool of a killed service may go on for a while):
  // each holds the tools lock shared for its life, so the exclusive lock is free only then.
  void WaitForTools() {
    const int fd = ::open((control_ + "/tools").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const bool ended = testsupport::WaitUntil(
        [fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, std::chrono::minutes(10));
    ::close(fd);
    ASSERT_TRUE(ended) << "a mail tool still runs";
  }
  void WritePid() { std::ofstream(control_ + "/pid", std::ios::trunc) << server_.Pid(); }
  void SetFault(const std::string& spec) {
    std::ofstream(control_ + "/fault", std::ios::trunc) << spec;
  }
  int Steps() {
    const std::string s = Slurp(control_ + "/steps");
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  // Whether step k (1 for the first) of the run wrote a list's member file.
  bool ListStep(int k) {
    std::istringstream in(Slurp(control_ + "/steps"));
    std::string line;
    for (int i = 1; std::getline(in, line); ++i) {
      if (i != k) continue;
      const auto slash = line.rfind('/');
      const std::string base = slash == std::string::npos ? line : line.substr(slash + 1);
      return base == "users.lst" || base == "users.txt";
    }
    return false;
  }

  // The users, memberships and lists every run starts from, and the mail server's files for
  // them as the tools write them.
  void BuildBaseline() {
    ResetDatabase();
    std::string hash;
    ASSERT_TRUE(crypto::HashPassword("pw", hash, crypto::Cost::Minimal));
    accounts_.clear();
    for (const char* id : {"m60", "m61", "m63", "m64", "m65"}) {
      accounts_ += std::string(id) + "\t" + hash + "\n";
    }
    // The mail server's own account and an alias it gives elsewhere: no request or settling
    // of this system may take them.
    accounts_ += "mailadm\t" + hash + "\n";
    aliases_ = "al60\tm60@example.jp\nal61\tm61@example.jp\nal63\tm63@example.jp\n"
               "info\tclerk@example.org\n";
    // m65 is on lst4 without being a member (put there by the mail administrator).
    lists_ = {{"lst3", "x@example.jp\r\n"},
              {"lst4", "m63@example.jp\r\nm64@example.jp\r\nout@example.jp\r\nm65@example.jp\r\n"},
              {"lst5", "y@example.jp\r\n"}};
  }
  bool Postgres() const { return GetParam() == testsupport::DbKind::Postgres; }
  void ResetDatabase() {
    if (Postgres()) X("DELETE FROM fault_commit");
    for (const char* t : {"T_USER", "MENU_USER", "T_PASSGEN", "T_SECMEMBER"}) {
      X(std::string("DELETE FROM ") + t + " WHERE USER_ID LIKE 'm%'");
    }
    X("DELETE FROM T_SCHOPEN WHERE KEY_CD LIKE 'm%' OR OPEN_ID LIKE 'm%'");
    X("DELETE FROM T_SECTION WHERE SEC_CD NOT IN ('0000', 'ADMN', '0001', '0002', '0003', "
      "'0004')");
    X("UPDATE T_SECTION SET IMAIL_LIST = NULL, SEC_NM = SEC_CD");
    X("UPDATE T_SECTION SET IMAIL_LIST = 'lst3' WHERE SEC_CD = '0003'");
    X("UPDATE T_SECTION SET IMAIL_LIST = 'lst4' WHERE SEC_CD = '0004'");
    AddUser("m60", "pw", "al60", "1", "1");
    AddUser("m61", "pw", "al61", "1", "1");
    AddUser("m62", "pw", "", "0", "0");
    AddUser("m63", "pw", "al63", "1", "1");
    AddUser("m64", "pw", "", "0", "1");
    AddUser("m65", "pw", "", "0", "1");
    AddMember("0004", "m63", "101");
    AddMember("0004", "m64", "102");
  }
  void Reset() {
    WaitForTools();
    ResetDatabase();
    std::ofstream(mailDir_ + "/accounts.txt", std::ios::binary | std::ios::trunc) << accounts_;
    std::ofstream(mailDir_ + "/aliases.txt", std::ios::binary | std::ios::trunc) << aliases_;
    for (const auto& [list, content] : lists_) {
      fs::create_directories(mailDir_ + "/Lists/" + list);
      for (const char* f : {"users.lst", "users.txt"}) {
        std::ofstream(mailDir_ + "/Lists/" + list + "/" + f, std::ios::binary | std::ios::trunc)
            << content;
      }
    }
    fs::remove_all(mailDir_ + "/users");
    fs::create_directories(mailDir_ + "/users/mailadm");
    std::ofstream(mailDir_ + "/users/mailadm/msg1.eml") << "mail";
    fs::remove(control_ + "/steps");
    SetFault("");
    baseNamed_ = Named();
  }
  // The (list, address) pairs the database puts on lists: members, with mail use on, of a
  // section that names a list.
  std::set<std::pair<std::string, std::string>> Named() {
    std::set<std::pair<std::string, std::string>> named;
    for (const auto& row : Q("SELECT S.IMAIL_LIST, M.USER_ID FROM T_SECTION S, T_SECMEMBER M, "
                             "T_USER U WHERE S.SEC_CD = M.SEC_CD AND U.USER_ID = M.USER_ID AND "
                             "U.MAIL_USE_FLG = '1' AND S.IMAIL_LIST <> ''")) {
      named.insert({row[0], Lower(row[1]) + "@example.jp"});
    }
    return named;
  }
  // Sends the request; a service killed on the way is started again (StartAgainIfKilled).
  std::string Send(const Request& r) {
    std::string reply = Get(Query(r.params));
    StartAgainIfKilled(reply);
    return reply;
  }
  // After a reply that never came, the service killed on the way is started again (its
  // sessions end with it, so the administrator logs in again). Call it on the test's main
  // thread: the service ends with the thread that started it.
  void StartAgainIfKilled(const std::string& reply) {
    if (reply.rfind("TRANSPORT:", 0) != 0) return;
    std::string err;
    EXPECT_TRUE(server_.Restart(err)) << err;
    WritePid();
    admin_ = std::make_unique<Client>(LoggedIn("admin", "adminpw"));
  }

  // Sends the request with the fault set (see mailfault.cpp), starts the service again when
  // the fault killed it, and clears the fault. With `meanwhile` the request runs on a thread of
  // its own while `meanwhile` runs here (the service is started again on this thread).
  std::string SendWithFault(const std::string& fault, const orgtest::QueryParams& params,
                            const std::function<void()>& meanwhile = nullptr) {
    SetFault(fault);
    std::string reply;
    if (meanwhile) {
      std::thread request([&] { reply = Get(Query(params)); });
      meanwhile();
      request.join();
    } else {
      reply = Get(Query(params));
    }
    StartAgainIfKilled(reply);
    SetFault("");
    return reply;
  }

  // The invariant; `what` names the run.
  // A list step that fails is logged for the operator and not undone (`listFailedOk`): the
  // list may then hold more than the database says, never less. Whether the reply says so
  // depends on the steps after it, so the driver asks which step failed, not what was answered.
  void ExpectAgreement(const std::string& what, bool listFailedOk = false) {
    WaitForTools();
    std::map<std::string, std::string> wantAccounts, wantAliases;
    for (const auto& u : Q("SELECT USER_ID, MAIL, IMAIL_FLG, MAIL_USE_FLG FROM T_USER")) {
      if (u[3] != "1") continue;
      wantAccounts[Lower(u[0])] = "";
      if (u[2] == "1") wantAliases[Lower(u[1])] = Lower(u[0]) + "@example.jp";
    }
    wantAccounts["mailadm"] = "";
    wantAliases["info"] = "clerk@example.org";
    EXPECT_TRUE(fs::exists(mailDir_ + "/users/mailadm/msg1.eml")) << what << ": mailadm's mail";
    std::map<std::string, std::string> accounts = Table(Slurp(mailDir_ + "/accounts.txt"));
    for (auto& [id, hash] : accounts) hash.clear();
    EXPECT_EQ(accounts, wantAccounts) << what << ": accounts";
    // A mailbox only for an account: a later user of the id must not find another's mail.
    std::error_code ec;
    for (const auto& box : fs::directory_iterator(mailDir_ + "/users", ec)) {
      EXPECT_TRUE(wantAccounts.count(Lower(box.path().filename().string())))
          << what << ": mailbox " << box.path().filename().string() << " without an account";
    }
    EXPECT_EQ(Table(Slurp(mailDir_ + "/aliases.txt")), wantAliases) << what << ": aliases";
    const Rows named = Q(
        "SELECT S.IMAIL_LIST, M.USER_ID FROM T_SECTION S, T_SECMEMBER M WHERE S.SEC_CD = "
        "M.SEC_CD AND S.IMAIL_LIST IS NOT NULL AND S.IMAIL_LIST <> ''");
    for (const auto& row : named) {
      auto base = lists_.find(row[0]);
      if (base == lists_.end()) continue;
      const std::string address = Lower(row[1]) + "@example.jp";
      if (!Members(base->second).count(address)) continue;
      for (const char* f : {"users.lst", "users.txt"}) {
        EXPECT_TRUE(Members(Slurp(mailDir_ + "/Lists/" + row[0] + "/" + f)).count(address))
            << what << ": " << address << " left list " << row[0] << " (" << f << ")";
      }
    }
    // An address that is no member's (an outside one, a user put there by hand) stays on a
    // list while a section names it.
    for (const auto& [list, content] : lists_) {
      if (V("SELECT COUNT(*) FROM T_SECTION WHERE IMAIL_LIST = '" + list + "'") == "0") continue;
      for (const auto& address : Members(content)) {
        if (baseNamed_.count({list, Lower(address)})) continue;
        for (const char* f : {"users.lst", "users.txt"}) {
          EXPECT_TRUE(Members(Slurp(mailDir_ + "/Lists/" + list + "/" + f)).count(address))
              << what << ": " << address << " left list " << list << " (" << f << ")";
        }
      }
    }
    // Nor more: an address the database no longer puts on a list is gone from it, and a list
    // no section names any more is empty (a request sent again finishes what a service that
    // died left undone).
    if (listFailedOk) return;
    const auto now = Named();
    std::set<std::string> namedLists;
    for (const auto& row : Q("SELECT IMAIL_LIST FROM T_SECTION WHERE IMAIL_LIST <> ''")) {
      namedLists.insert(row[0]);
    }
    for (const auto& [list, address] : baseNamed_) {
      for (const char* f : {"users.lst", "users.txt"}) {
        const std::string content = Slurp(mailDir_ + "/Lists/" + list + "/" + f);
        if (!now.count({list, address})) {
          EXPECT_FALSE(Members(content).count(address))
              << what << ": " << address << " still on list " << list << " (" << f << ")";
        }
        if (!namedLists.count(list)) {
          EXPECT_EQ(content, "") << what << ": list " << list << " named by no section (" << f << ")";
        }
      }
    }
  }

  std::vector<Request> Requests() {
    auto user = [](const char* reqNo, const char* id, const char* pw, const char* alias,
                   const char* aliasFlg, const char* use) {
      return orgtest::QueryParams{{"ReqNo", reqNo},   {"DBFlg", "0"},     {"User_cd", id},
                                  {"User_KJ", "名前"}, {"User_KN", "ナマエ"}, {"User_PS", pw},
                                  {"Mail_AD", alias}, {"Mail_FL", aliasFlg}, {"Ext_TEL", ""},
                                  {"Post_NM", ""},    {"Disp_NM", ""},    {"Mail_UFL", use},
                                  {"Mail_NM", ""},    {"OldMail_UFL", use}, {"OldAlias", ""},
                                  {"OldAlias_FL", "0"}};
    };
    auto has = [this](const std::string& sql) { return V(sql) == "1"; };
    const orgtest::QueryParams keep4 = {{"ReqNo", "202"}, {"DBFlg", "0"},     {"Group_cd", "0004"},
                                        {"Group_nm", "改"}, {"Disp_NM", ""}, {"BUSHO_CD", ""},
                                        {"M_LIST", "lst4"}};
    return {
        {"204 without alias", user("204", "m50", "pw50", "", "0", "1"),
         [=] { return has("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'm50'"); }},
        {"204 with alias", user("204", "m51", "pw51", "al51", "1", "1"),
         [=] { return has("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'm51' AND MAIL = 'al51'"); },
         user("204", "m51", "pw51", "", "0", "0"),
         [=] { return has("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'm51' AND MAIL_USE_FLG = '0'"); }},
        {"205 alias and password", user("205", "m60", "pw60b", "al60b", "1", "1"),
         [=] { return has("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'm60' AND MAIL = 'al60b'"); },
         // A cut-off password change leaves the mail server's password unknown: the next
         // change of the user sets one (one keeping it is refused, see the user tests).
         user("205", "m60", "pw60c", "al60c", "1", "1"),
         [=] { return has("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'm60' AND MAIL = 'al60c'"); }},
        {"205 mail use off", user("205", "m61", "********", "al61", "1", "0"),
         [=] { return has("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'm61' AND MAIL_USE_FLG = '0'"); },
         user("205", "m61", "pw61x", "al61x", "1", "1"),
         [=] { return has("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'm61' AND MAIL = 'al61x'"); }},
        {"205 mail use on with alias", user("205", "m62", "pw62", "al62", "1", "1"),
         [=] { return has("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'm62' AND MAIL_USE_FLG = '1'"); },
         user("205", "m62", "pw62", "al62x", "1", "1"),
         [=] { return has("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'm62' AND MAIL = 'al62x'"); }},
        {"206 with alias and list", {{"ReqNo", "206"}, {"DBFlg", "0"}, {"User_cd", "m63"}},
         [=] { return has("SELECT COUNT(*) + 1 FROM T_USER WHERE USER_ID = 'm63'"); },
         user("205", "m63", "********", "al63x", "1", "1"),
         [=] { return has("SELECT COUNT(*) FROM T_USER WHERE USER_ID = 'm63' AND MAIL = 'al63x'"); },
         true},
        {"207 into a section with a list",
         {{"ReqNo", "207"}, {"DBFlg", "0"}, {"Group_cd", "0003"}, {"User_cd", "m65"}},
         [=] { return has("SELECT COUNT(*) FROM T_SECMEMBER WHERE USER_ID = 'm65'"); }},
        {"209 out of a section with a list",
         {{"ReqNo", "209"}, {"DBFlg", "0"}, {"Group_cd", "0004"}, {"User_cd", "m64"}},
         [=] { return has("SELECT COUNT(*) + 1 FROM T_SECMEMBER WHERE USER_ID = 'm64'"); },
         keep4, [=] { return has("SELECT COUNT(*) FROM T_SECTION WHERE SEC_CD = '0004' AND SEC_NM = '改'"); }},
        {"201 with a free list",
         {{"ReqNo", "201"}, {"DBFlg", "0"}, {"Group_cd", "0000"}, {"Group_nm", "新"},
          {"Disp_NM", ""}, {"BUSHO_CD", ""}, {"M_LIST", "lst5"}},
         [=] { return has("SELECT COUNT(*) FROM T_SECTION WHERE IMAIL_LIST = 'lst5'"); }},
        {"202 to another list",
         {{"ReqNo", "202"}, {"DBFlg", "0"}, {"Group_cd", "0004"}, {"Group_nm", "0004"},
          {"Disp_NM", ""}, {"BUSHO_CD", ""}, {"M_LIST", "lst5"}},
         [=] { return has("SELECT COUNT(*) FROM T_SECTION WHERE SEC_CD = '0004' AND IMAIL_LIST = 'lst5'"); },
         keep4, [=] { return has("SELECT COUNT(*) FROM T_SECTION WHERE SEC_CD = '0004' AND IMAIL_LIST = 'lst4' AND SEC_NM = '改'"); }},
        {"202 keeping its list", keep4,
         [=] { return has("SELECT COUNT(*) FROM T_SECTION WHERE SEC_CD = '0004' AND IMAIL_LIST = 'lst4'"); }},
    };
  }

  // The request with every fault at every step, on the route set now. A kill just before a
  // step leaves what a kill just after the step before it leaves, so only the first step is
  // also killed before it is made; a kill at the commit is one just after the last step
  // before it (or just before the first one after it).
  void Drive(const std::string& route, const Request& r) {
    const std::string name = route + ", " + r.name;
    Reset();
    ExpectAgreement(name + ", before");
    ASSERT_EQ(Send(r), "OK") << name;
    const int steps = Steps();
    EXPECT_TRUE(r.done()) << name;
    ExpectAgreement(name);
    std::vector<std::string> faults;
    if (Postgres()) faults.push_back("commit");
    if (steps > 0) faults.push_back("1 killbefore");
    for (int k = 1; k <= steps; ++k) {
      for (const char* mode : {"fail", "killafter"}) {
        faults.push_back(std::to_string(k) + " " + mode);
      }
    }
    int runs = 0;
    // What a failing run leaves to read: the steps the fault library counted, the written-down
    // mail steps and what the service logged.
    auto explain = [&](const std::string& what, const std::string& first) {
      std::cout << "--- " << what << ": first reply " << first << "\n--- steps:\n"
                << Slurp(control_ + "/steps") << "--- mailsteps.txt:\n"
                << Slurp(server_.PageFolder() + "/mailsteps.txt") << "--- service log:\n"
                << server_.Log() << std::endl;
    };
    for (const std::string& fault : faults) {
      const bool failed = fault.find(" fail") != std::string::npos;
      for (const bool different : {false, true}) {
        if (different && (failed || !r.other)) continue;
        // SQLite: the cut-off request followed by another one; the rest is the same mail logic
        // as on PostgreSQL, and its password hashing is what costs.
        if (!Postgres() && (!different || fault.find("kill") == std::string::npos)) continue;
        const std::string what = name + ", " + fault + (different ? ", then another request" : "");
        ++runs;
        Reset();
        const bool atCommit = fault == "commit";
        if (atCommit) X("INSERT INTO fault_commit VALUES (1)");
        const bool failedBefore = HasFailure();
        const std::string first = SendWithFault(atCommit ? "" : fault, r.params);
        if (Postgres()) X("DELETE FROM fault_commit");
        if (different) {
          const bool applies = !r.otherNeedsUndone || !r.done();
          const std::string next = Send({r.name, *r.other, r.otherDone});
          if (applies) {
            EXPECT_EQ(next, "OK") << what << " (first " << first << ")";
            EXPECT_TRUE(r.otherDone()) << what << ": first " << first;
          }
          ExpectAgreement(what);
          if (!failedBefore && HasFailure()) explain(what, first);
          continue;
        }
        if (first != "OK") {
          const std::string again = Send(r);
          EXPECT_TRUE(again == "OK" || r.done()) << what << ": sent again: " << again;
        }
        EXPECT_TRUE(r.done()) << what << ": first " << first;
        ExpectAgreement(what, failed && ListStep(std::stoi(fault)));
        if (!failedBefore && HasFailure()) explain(what, first);
      }
    }
    std::cout << name << ": " << steps << " steps, " << runs << " runs" << std::endl;
  }

  // Drives the request on the web server's own route, or through the execution proxy (with
  // the same library: its list writes and its tools are steps too). Through the proxy the mail
  // server's folder is another host's: the service names it by an empty folder of its own,
  // which the proxy reads as mailDir_.
  void DriveRoute(size_t index, bool throughProxy) {
    const Request r = Requests().at(index);
    if (!throughProxy) {
      ASSERT_NO_FATAL_FAILURE(Drive("local", r));
      return;
    }
    testsupport::Process proxy;
    ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
    ASSERT_NO_FATAL_FAILURE(Drive("proxy", r));
    proxy.Stop();
    EXPECT_TRUE(fs::is_empty(WebMailDir())) << "the service changed its own disk for the mail server";
  }

  // Through the proxy the mail server's folder is another host's: the service names it by an
  // empty folder of its own, which the proxy reads as mailDir_. The proxy logs to ProxyLog().
  std::string WebMailDir() const { return tmp_.path() + "/web-server-mail"; }
  std::string ProxyLog() const { return tmp_.path() + "/mailproxy.log"; }
  void StartProxy(testsupport::Process& proxy) {
    fs::create_directories(WebMailDir());
    const int port = testsupport::StartListening(
        proxy,
        [&](int p) {
          return std::vector<std::string>{testsupport::BinDir() + "/mailproxy", "--folder",
                                          mailDir_, "--client_folder", WebMailDir(),
                                          "--port", std::to_string(p), "--log", ProxyLog()};
        },
        "", environment_);
    ASSERT_GT(port, 0);
    SetIni("ML_FOLDER", WebMailDir());
    SetIni("ML_ISLOCAL", "0");
    SetIni("ML_SERVERIP", "127.0.0.1");
    SetIni("ML_EXEPROXY_PORT", std::to_string(port));
  }


  std::string control_;
  std::vector<std::string> environment_;
  std::string accounts_, aliases_;
  std::map<std::string, std::string> lists_;
  std::set<std::pair<std::string, std::string>> baseNamed_;
};

}  // namespace mainttest
