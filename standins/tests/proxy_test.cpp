// The execution proxy stand-in spoken to directly: what it serves and what it refuses.
#include <signal.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/exec/exec.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mail = tmp.path() + "/mail";
    lists = mail + "/Lists";
    log = tmp.path() + "/proxy.log";
    fs::create_directories(lists + "/a");
    fs::create_directories(lists + "/b c");
    fs::create_directories(tmp.path() + "/outside");
    for (const char* tool : {"adduser.exe", "addalias.exe"}) {
      fs::create_symlink(testsupport::BinDir() + "/" + tool, mail + "/" + tool);
    }
    Put(lists + "/a/users.lst", "x@y\r\nz@y\r\n");
    Put(mail + "/accounts.txt", "secret\tdata\n");
  }
  void Start(const std::vector<std::string>& extra = {}, const std::string& host = "127.0.0.1") {
    std::vector<std::string> options{"--log", log};
    options.insert(options.end(), extra.begin(), extra.end());
    port = testsupport::StartMailProxy(proxy, mail, options);
    ASSERT_GT(port, 0);
    exec::LineClient probe;
    ASSERT_EQ(probe.Connect(host, std::to_string(port)), 0)
        << "the proxy does not listen on " << host;
  }
  std::unique_ptr<exec::LineClient> Client() {
    auto c = std::make_unique<exec::LineClient>();
    EXPECT_EQ(c->Connect("127.0.0.1", std::to_string(port)), 0);
    return c;
  }
  // One request on a new connection; the answer's first line.
  std::string Ask(const std::string& request) {
    auto c = Client();
    EXPECT_EQ(c->Write(request), 0);
    std::string line;
    c->ReadLine(line);
    c->Write("QUIT");
    return line;
  }

  testsupport::TempDir tmp;
  std::string mail, lists, log;
  testsupport::Process proxy;
  int port = 0;
};

TEST_F(ProxyTest, ServesListsAndMemberFiles) {
  Start();
  EXPECT_EQ(Ask("FOLIST " + lists + "/*"), "a|b c");
  EXPECT_EQ(Ask("FOLIST " + lists + "/a"), "OK");
  EXPECT_EQ(Ask("FOLIST " + lists + "/none"), "");

  auto c = Client();
  ASSERT_EQ(c->Write("FREAD " + lists + "/a/users.lst"), 0);
  std::string l1, l2, l3;
  ASSERT_EQ(c->ReadLine(l1), 0);
  ASSERT_EQ(c->ReadLine(l2), 0);
  ASSERT_EQ(c->ReadLine(l3), 0);
  EXPECT_EQ(l1 + "|" + l2 + "|" + l3, "x@y|z@y|[EOF]");
  // A file without a final line end: the marker follows its last text.
  ASSERT_EQ(c->Write("FWRITE " + lists + "/a/users.txt " + "p@q\r\n\x8e\x52@q"), 0);
  ASSERT_EQ(c->Write("[EOF]"), 0);
  std::string ok;
  ASSERT_EQ(c->ReadLine(ok), 0);
  EXPECT_EQ(ok, "OK");
  EXPECT_EQ(Slurp(lists + "/a/users.txt"), "p@q\r\n\x8e\x52@q");
  ASSERT_EQ(c->Write("FREAD " + lists + "/a/users.txt"), 0);
  ASSERT_EQ(c->ReadLine(l1), 0);
  ASSERT_EQ(c->ReadLine(l2), 0);
  EXPECT_EQ(l2, "\x8e\x52@q[EOF]");
  ASSERT_EQ(c->Write("QUIT"), 0);
  ASSERT_EQ(c->ReadLine(ok), 0);
  EXPECT_EQ(ok, "OK BYE");

  EXPECT_EQ(Ask("FREAD " + lists + "/a/missing.lst"), "[EOF]");
  EXPECT_EQ(Ask("FREAD " + lists + "/gone/users.lst"), "[EOF]");
  // Empty content empties the file.
  auto w = Client();
  w->Write("FWRITE " + lists + "/a/users.lst ");
  w->Write("[EOF]");
  w->ReadLine(ok);
  EXPECT_EQ(ok, "OK");
  EXPECT_EQ(Slurp(lists + "/a/users.lst"), "");
}


// A file whose FREAD answer would not read back as the file is refused as a whole, and the
// connection stays in step: a line ending in the marker, or one line that starts like a
// refusal. A first line starting with "ERROR:" followed by more, or the marker at the very
// end of the file, reads back as it is.
TEST_F(ProxyTest, FreadRefusesAFileTheMarkerCannotFrame) {
  Start();
  const struct {
    const char* content;
    const char* first;  // the answer's first line
  } cases[] = {
      {"a@x\r\nnote [eof]\r\nb@x\r\n", "ERROR: the file cannot be sent[EOF]"},
      {"note [EOF]\n", "ERROR: the file cannot be sent[EOF]"},
      {"ERROR: x", "ERROR: the file cannot be sent[EOF]"},
      {"ERROR: x\r\nb@x\r\n", "ERROR: x"},
      {"a@x [EOF]\r\r\n", "a@x [EOF]\r"},
      {"b@x[EOF]", "b@x[EOF][EOF]"},
  };
  auto c = Client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.content);
    Put(lists + "/a/users.txt", k.content);
    ASSERT_EQ(c->Write("FREAD " + lists + "/a/users.txt"), 0);
    std::string line;
    ASSERT_EQ(c->ReadLine(line), 0);
    EXPECT_EQ(line, k.first);
    // The rest of a served answer, up to the line with the marker.
    while (line.size() < 5 || line.substr(line.size() - 5) != "[EOF]") ASSERT_EQ(c->ReadLine(line), 0);
    EXPECT_FALSE(c->HasUnread());
  }
  EXPECT_EQ(Slurp(log).find("unknown request"), std::string::npos);
}
TEST_F(ProxyTest, RunsOnlyTheToolsOfItsFolder) {
  Start();
  auto c = Client();
  ASSERT_EQ(c->Write("SPEXE " + mail + "/adduser.exe -u \"taro\" -p \"p w\""), 0);
  std::string answer;
  ASSERT_EQ(c->Read(answer), 0);
  EXPECT_EQ(answer.substr(0, 3), "OK:") << answer;
  ASSERT_EQ(c->Write("QUIT"), 0);
  ASSERT_EQ(c->ReadLine(answer), 0);

  fs::copy_file(testsupport::BinDir() + "/adduser.exe", tmp.path() + "/outside/adduser.exe");
  const std::string refused[] = {
      "SPEXE /bin/sh -c \"touch " + tmp.path() + "/pwned\"",
      "SPEXE " + tmp.path() + "/outside/adduser.exe -u x -p y",
      "SPEXE " + mail + "/accounts.txt",
      "SPEXE adduser.exe -u x -p y",
      "SPEXE " + mail + "/adduser.exe -u \"x",
      // The alias tool takes only its own forms, each value within the mail server's rules.
      "SPEXE " + mail + "/addalias.exe -x info",
      "SPEXE " + mail + "/addalias.exe -a info",
      "SPEXE " + mail + "/addalias.exe -d info=../x@y",
      "SPEXE " + mail + "/addalias.exe -d info=a@b extra",
      "SPEXE " + mail + "/addalias.exe -d -info",
  };
  for (const auto& r : refused) {
    EXPECT_EQ(Ask(r).substr(0, 6), "ERROR:") << r;
  }
  EXPECT_FALSE(fs::exists(tmp.path() + "/pwned"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/outside/accounts.txt"));
  EXPECT_FALSE(fs::exists(mail + "/aliases.txt"));

  // The conditional removal: an alias that names another address stays.
  EXPECT_EQ(Ask("SPEXE " + mail + "/addalias.exe -a info=clerk@example.org").substr(0, 3), "OK:");
  EXPECT_EQ(Ask("SPEXE " + mail + "/addalias.exe -d info=taro@example.jp").substr(0, 8),
            "no alias");
  EXPECT_EQ(Slurp(mail + "/aliases.txt"), "info\tclerk@example.org\n");
  EXPECT_EQ(Ask("SPEXE " + mail + "/addalias.exe -d INFO=Clerk@example.org").substr(0, 3), "OK:");
  EXPECT_EQ(Slurp(mail + "/aliases.txt"), "");
}

// With client_folder the clients name the mail folder as the web server does: what they send
// inside it is served from the proxy's own folder, and everything else is checked as before.
// The account tool tests a mark and removes the marked account's mailbox there.
TEST_F(ProxyTest, AClientsNameOfTheFolderIsServedFromItsOwn) {
  const std::string web = tmp.path() + "/web";  // the web server's name of the folder
  fs::create_directories(web + "/Lists/a");
  fs::create_directories(tmp.path() + "/webx/Lists/a");
  Put(web + "/Lists/a/users.lst", "decoy\r\n");
  Put(tmp.path() + "/webx/Lists/a/users.lst", "decoy\r\n");
  Start({"--client_folder", web + "/"});
  EXPECT_EQ(Ask("FOLIST " + web + "/Lists/*"), "a|b c");
  EXPECT_EQ(Ask("FREAD " + web + "/Lists/a/users.lst"), "x@y");
  EXPECT_EQ(Ask("FREAD " + tmp.path() + "/webx/Lists/a/users.lst").substr(0, 6), "ERROR:");
  EXPECT_EQ(Ask("FREAD " + web + "/Lists/../accounts.txt").substr(0, 6), "ERROR:");
  EXPECT_EQ(Ask("SPEXE " + tmp.path() + "/webx/adduser.exe -u x -p y").substr(0, 6), "ERROR:");
  EXPECT_EQ(Ask("SPEXE " + web + "/adduser.exe -u taro -p pw -t m1").substr(0, 3), "OK:");
  EXPECT_TRUE(fs::exists(mail + "/users/taro"));
  std::ofstream(mail + "/users/taro/msg.eml") << "mail";
  // Another mark leaves the account and its mailbox; the mark given moves it on.
  EXPECT_NE(Ask("SPEXE " + web + "/adduser.exe -kill taro -t m2 -mailbox").find(" stays"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(mail + "/users/taro/msg.eml"));
  EXPECT_EQ(Ask("SPEXE " + web + "/adduser.exe -mark taro -t m2").substr(0, 3), "OK:");
  EXPECT_EQ(Ask("SPEXE " + web + "/adduser.exe -kill taro -t m2 -mailbox"),
            "OK: user taro deleted with its mailbox");
  EXPECT_FALSE(fs::exists(mail + "/users/taro"));
  // A folder of an id without its account is nobody's to remove.
  fs::create_directories(mail + "/users/jiro");
  EXPECT_EQ(Ask("SPEXE " + web + "/adduser.exe -kill jiro -t m2 -mailbox"), "ERROR: no user jiro");
  EXPECT_EQ(Ask("SPEXE " + web + "/adduser.exe -mark jiro -t m2"), "ERROR: no user jiro");
  EXPECT_TRUE(fs::exists(mail + "/users/jiro"));
  EXPECT_EQ(Slurp(web + "/Lists/a/users.lst"), "decoy\r\n");
  EXPECT_FALSE(fs::exists(web + "/users"));
}

// A tool the proxy started ends with the proxy: a client's next request settles against what
// the tools left, and a tool of a proxy that died must not change the mail server after that.
TEST_F(ProxyTest, AToolEndsWithAKilledProxy) {
  // The alias tool, held: the wrapper holds a shared lock for its life, so the test sees when
  // it has ended, and marks what it would have done.
  const std::string lock = mail + "/tool.lock";
  Put(lock, "");
  fs::remove(mail + "/addalias.exe");
  Put(mail + "/addalias.exe",
      "#!/bin/bash\nd=$(dirname \"$0\")\nexec 9<\"$d/tool.lock\"\nflock -s 9\n"
      ": > \"$d/started\"\nwhile [ ! -e \"$d/go\" ]; do sleep 0.05; done\n: > \"$d/ran\"\n");
  fs::permissions(mail + "/addalias.exe", fs::perms::owner_all);
  Start();
  auto c = Client();
  ASSERT_EQ(c->Write("SPEXE " + mail + "/addalias.exe -a held=taro@example.jp"), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(mail + "/started"); },
                                     std::chrono::minutes(5)));
  ASSERT_EQ(::kill(proxy.pid(), SIGKILL), 0);
  proxy.Wait();
  auto toolEnded = [&] {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  };
  const bool ended = testsupport::WaitUntil(toolEnded, std::chrono::minutes(2));
  Put(mail + "/go", "");  // a tool that lived on goes on now, and ends
  EXPECT_TRUE(ended) << "the tool outlived the proxy";
  ASSERT_TRUE(testsupport::WaitUntil(toolEnded, std::chrono::minutes(5)));
  EXPECT_EQ(fs::exists(mail + "/ran"), !ended);
  EXPECT_FALSE(fs::exists(mail + "/ran"));
}

TEST_F(ProxyTest, ReadsListsAndWritesOnlyBelowLists) {
  fs::create_directory_symlink(tmp.path() + "/outside", lists + "/link");
  Start();
  const std::string refused[] = {
      "FREAD " + mail + "/accounts.txt",
      "FREAD " + lists + "/../accounts.txt",
      "FREAD " + lists + "/a/../../accounts.txt",
      "FREAD Lists/a/users.lst",
      "FREAD " + lists + "/link/users.lst",
      "FOLIST /*",
      "FOLIST " + mail + "/*",
      "FOLIST " + lists + "/link",
      "FWRITE " + lists + "/../evil.txt data",
      "FWRITE " + lists + "/link/users.lst data",
      "FWRITE " + lists + "/nofolder/users.lst data",
      "RUN something",
  };
  for (const auto& r : refused) {
    std::string request = r.rfind("FWRITE", 0) == 0 ? r + "[EOF]" : r;
    EXPECT_EQ(Ask(request).substr(0, 6), "ERROR:") << r;
  }
  EXPECT_FALSE(fs::exists(mail + "/evil.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/outside/users.lst"));
  EXPECT_FALSE(fs::exists(lists + "/nofolder"));
  EXPECT_EQ(Slurp(mail + "/accounts.txt"), "secret\tdata\n");
  // Every refusal is logged.
  std::string logText = Slurp(log);
  std::size_t refusals = 0;
  for (std::size_t p = logText.find("refused"); p != std::string::npos; p = logText.find("refused", p + 1)) ++refusals;
  EXPECT_GE(refusals, std::size(refused));
}

TEST_F(ProxyTest, LogLinesCannotBeForgedAndHideThePassword) {
  Start();
  Ask("FREAD /etc/pa\x1b[31m\x01sswd");
  Ask("SPEXE /bin/false -u x -p TopSecret1");
  std::string logText = Slurp(log);
  EXPECT_EQ(logText.find('\x1b'), std::string::npos);
  EXPECT_EQ(logText.find('\x01'), std::string::npos);
  EXPECT_NE(logText.find("/etc/pa?[31m?sswd"), std::string::npos) << logText;
  EXPECT_EQ(logText.find("TopSecret1"), std::string::npos) << logText;
  EXPECT_NE(logText.find("-p ****"), std::string::npos) << logText;
}

// Every command line, refused or run, leaves exactly one log line, with its password masked;
// a '"' inside an unquoted value is refused as the web class's reader refuses it.
TEST_F(ProxyTest, EveryCommandLineIsLoggedOnceWithThePasswordMasked) {
  Start();
  const struct {
    std::string request;
    const char* answer;  // the answer's beginning
    const char* logged;  // what the line says after "client=127.0.0.1 "
    const char* user;    // tells the request's line apart
  } cases[] = {
      {"SPEXE " + mail + "/adduser.exe -u kita -p\"Kit1Secret", "ERROR: invalid command line",
       "refused command line (quote inside an unquoted value): ", "kita"},
      {"SPEXE " + mail + "/adduser.exe -u kitb -p \"Kit2 Secret\"", "OK:", "ran (exit 0): ",
       "kitb"},
      {"SPEXE " + mail + "/adduser.exe -u kitc -p Kit3Secret -z", "ERROR: unknown argument",
       "ran (exit 2): ", "kitc"},
      {"SPEXE /bin/false -u kitd -p Kit4Secret", "ERROR: program not allowed",
       "refused program: ", "kitd"},
      {"SPEXE " + mail + "/adduser.exe -u kite -p \"Kit5\\q", "ERROR: invalid command line",
       "refused command line (bad escape): ", "kite"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(c.request).rfind(c.answer, 0), 0u) << c.request;
  const std::string logText = Slurp(log);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::istringstream lines(logText);
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(std::string("-u ") + c.user + " ") != std::string::npos) found.push_back(line);
    }
    ASSERT_EQ(found.size(), 1u) << logText;
    EXPECT_NE(found[0].find(std::string("client=127.0.0.1 ") + c.logged), std::string::npos)
        << found[0];
    EXPECT_NE(found[0].find("****"), std::string::npos) << found[0];
  }
  EXPECT_EQ(logText.find("Kit"), std::string::npos) << logText;
}

TEST_F(ProxyTest, ThePasswordIsMaskedInEveryFormAndLoggedValuesAreBounded) {
  Start();
  for (const std::string& line : std::vector<std::string>{
           "SPEXE /bin/false -u x -p\"Top Secret1\"", "SPEXE /bin/false -u x -p\tTopSecret2",
        "SPEXE /bin/false -u x -pTopSecret3", "SPEXE /bin/false -u x \"-p\" TopSecret4",
        "SPEXE /bin/false -u x -p \"TopSecret5 x\" -m", "SPEXE /bin/false -u x -P TopSecret6",
        "SPEXEX " + mail + "/adduser.exe -u x -p TopSecret7"}) {
    Ask(line);
  }
  Ask("FREAD /" + std::string(100000, 'a'));
  Ask("NOSUCH " + std::string(100000, 'b'));
  const std::string logText = Slurp(log);
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(logText.find("TopSecret" + std::to_string(i)), std::string::npos) << logText;
  }
  EXPECT_EQ(logText.find("Secret1"), std::string::npos) << logText;
  std::istringstream lines(logText);
  std::string logLine;
  int count = 0;
  while (std::getline(lines, logLine)) {
    EXPECT_LT(logLine.size(), 1200u) << logLine.substr(0, 200);
    ++count;
  }
  EXPECT_GE(count, 9);
}

TEST_F(ProxyTest, RequestsBeyondTheirLimitAreRefused) {
  Start({"--max_line", "1024", "--max_write", "100000"});
  EXPECT_EQ(Ask("FREAD " + lists + "/a/users.lst"), "x@y");
  EXPECT_EQ(Ask("FREAD /" + std::string(2000, 'a') + "\n"), "ERROR: request too long");
  EXPECT_EQ(Ask("SPEXE " + std::string(5000, 'a')), "ERROR: request too long");
  // A write within the limit is taken; beyond it the file stays as it was.
  auto write = [&](const std::string& content) {
    auto c = Client();
    c->Write("FWRITE " + lists + "/a/users.lst " + content + "[EOF]");
    std::string answer;
    c->ReadLine(answer);
    return answer;
  };
  EXPECT_EQ(write(std::string(90000, 'k')), "OK");
  EXPECT_EQ(write(std::string(300000, 'l')), "ERROR: request too long");
  EXPECT_EQ(Slurp(lists + "/a/users.lst"), std::string(90000, 'k'));
  EXPECT_NE(Slurp(log).find("refused FWRITE longer than 100000 bytes"), std::string::npos);
}

// The proxy's resident memory in kB.
long ResidentKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ProxyTest, MemoryReturnsAfterALargeWrite) {
#ifdef ORG_SANITIZED
  GTEST_SKIP() << "a sanitizer keeps freed memory in quarantine";
#endif
  Start();
  auto c = Client();
  ASSERT_EQ(c->Write("FOLIST " + lists + "/a"), 0);
  std::string answer;
  ASSERT_EQ(c->ReadLine(answer), 0);
  const long before = ResidentKb(proxy.pid());
  ASSERT_GT(before, 0);
  ASSERT_EQ(c->Write("FWRITE " + lists + "/a/users.lst " + std::string(12 << 20, 'm') + "[EOF]"),
            0);
  ASSERT_EQ(c->ReadLine(answer), 0);
  ASSERT_EQ(answer, "OK");
  // The connection stays open; its buffers must not stay with it.
  long now = 0;
  testsupport::WaitUntil(
      [&] {
        now = ResidentKb(proxy.pid());
        return now <= before + 6 * 1024;
      },
      testsupport::kQuickStepLimit, std::chrono::milliseconds(20));
  EXPECT_LE(now, before + 6 * 1024) << "kB before " << before << ", after " << now;
  c->Write("QUIT");
}

TEST_F(ProxyTest, AListLockHeldTooLongIsGivenUp) {
  Start({"--lock_hold_ms", "300", "--lock_wait_ms", "20000"});
  auto lockList = [&](exec::LineClient& c) {
    std::string answer;
    EXPECT_EQ(c.Write("FOLIST " + lists + "/a"), 0);
    EXPECT_EQ(c.ReadLine(answer), 0);
    return answer;
  };
  // An idle holder: the waiting client gets the lock once the holder's time is up, and the
  // holder's late rewrite (built on what it read under the lock) is refused.
  auto idle = Client();
  ASSERT_EQ(lockList(*idle), "OK");
  auto waiter = Client();
  EXPECT_EQ(lockList(*waiter), "OK");
  std::string answer;
  idle->Write("FWRITE " + lists + "/a/users.lst stale[EOF]");
  idle->ReadLine(answer);
  EXPECT_EQ(answer, "ERROR: list lock expired");
  waiter->Write("QUIT");
  EXPECT_EQ(Slurp(lists + "/a/users.lst"), "x@y\r\nz@y\r\n");

  // An endless holder that keeps sending requests loses the lock the same way.
  auto busy = Client();
  ASSERT_EQ(lockList(*busy), "OK");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      busy->Write("FREAD " + lists + "/a/users.lst");
      std::string line;
      do {
        if (busy->ReadLine(line) != 0) return;
      } while (line.find("[EOF]") == std::string::npos);
    }
  });
  auto second = Client();
  EXPECT_EQ(lockList(*second), "OK");
  done = true;
  reader.join();
  EXPECT_NE(Slurp(log).find("list lock given up"), std::string::npos);
}

TEST_F(ProxyTest, AWaitingClientIsAnsweredWhenTheLockStaysTaken) {
  Start({"--lock_hold_ms", "60000", "--lock_wait_ms", "200"});
  auto holder = Client();
  std::string answer;
  ASSERT_EQ(holder->Write("FOLIST " + lists + "/a"), 0);
  ASSERT_EQ(holder->ReadLine(answer), 0);
  ASSERT_EQ(answer, "OK");
  EXPECT_EQ(Ask("FOLIST " + lists + "/a"), "ERROR: folder is locked");
  EXPECT_EQ(Ask("FWRITE " + lists + "/a/users.lst other[EOF]"), "ERROR: folder is locked");
  // The holder still writes under its lock.
  holder->Write("FWRITE " + lists + "/a/users.lst mine[EOF]");
  holder->ReadLine(answer);
  EXPECT_EQ(answer, "OK");
  EXPECT_EQ(Slurp(lists + "/a/users.lst"), "mine");
}

TEST_F(ProxyTest, RefusesClientsNotAllowed) {
  Start({"--allow", "10.9.9.9"});
  EXPECT_EQ(Ask("FOLIST " + lists + "/*"), "ERROR: client not allowed");
  EXPECT_NE(Slurp(log).find("refused client"), std::string::npos);
}

TEST_F(ProxyTest, ListensOnlyOnTheConfiguredAddress) {
  Start({"--bind", "127.0.0.2", "--allow", "127.0.0.1,127.0.0.2"}, "127.0.0.2");
  exec::LineClient c;
  EXPECT_NE(c.Connect("127.0.0.1", std::to_string(port)), 0);
  EXPECT_EQ(c.Connect("127.0.0.2", std::to_string(port)), 0);
}

TEST_F(ProxyTest, ConcurrentWritesNeverInterleave) {
  Start();
  constexpr int kClients = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([this, i] {
      std::string content;
      for (int n = 0; n < 20000; ++n) content += std::string("member") + char('a' + i) + "@x\r\n";
      for (int round = 0; round < 3; ++round) {
        exec::LineClient c;
        if (c.Connect("127.0.0.1", std::to_string(port)) != 0) return;
        c.Write("FWRITE " + lists + "/a/users.lst " + content);
        c.Write("[EOF]");
        std::string ok;
        c.ReadLine(ok);
        EXPECT_EQ(ok, "OK");
        c.Write("QUIT");
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string result = Slurp(lists + "/a/users.lst");
  ASSERT_FALSE(result.empty());
  char who = result[6];
  std::string expected;
  for (int n = 0; n < 20000; ++n) expected += std::string("member") + who + "@x\r\n";
  EXPECT_TRUE(result == expected) << "the file mixes several writers";
}

}  // namespace
