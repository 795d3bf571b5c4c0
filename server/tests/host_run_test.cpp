// The host program's run, driven as a real process: a SIGTERM or SIGINT stops it whenever it
// comes, also while start-up waits on a database, and a listener that fails while serving ends
// it with a non-zero status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/odbc/odbc.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"
#include "tests/support/wait.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The port of the "listening on http://127.0.0.1:PORT/..." line, 0 while there is none.
int ListeningPort(const std::string& out) {
  const std::string head = "listening on http://127.0.0.1:";
  const size_t at = out.find(head);
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + head.size());
}

// Sends a request on a new connection and reads until the server closes it; "" when no
// connection could be made.
std::string Exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

class HostRunTest : public ::testing::Test {
 protected:
  std::vector<std::string> Argv() const {
    return {testsupport::BinDir() + "/orgshift_s", "--root", root_.path(), "--listen",
            "127.0.0.1:0"};
  }
  bool Start(testsupport::Process& server, const std::vector<std::string>& env = {}) {
    return server.Start(Argv(), root_.path(), env, out_, err_);
  }
  // Until the server says it listens (false when it ended first).
  bool WaitListening(testsupport::Process& server) {
    return testsupport::WaitUntil(
        [&] { return ListeningPort(ReadAll(out_)) > 0 || !server.Running(); },
        std::chrono::seconds(30)) &&
           ListeningPort(ReadAll(out_)) > 0;
  }

  testsupport::TempDir root_;
  const std::string out_ = root_.path() + "/stdout.txt";
  const std::string err_ = root_.path() + "/stderr.txt";
};

// A signal that comes as soon as the server has bound its port (before or while its serving
// loop starts), or during start-up, stops it with status 0; one that comes before the
// program has even started to run may end it as the signal's default does. Many times, with
// either signal, since the moment at which it lands varies from run to run. Each pair of signal
// and moment is its own case, so that the cases run side by side.
class SignalAfterStartTest : public HostRunTest,
                             public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(SignalAfterStartTest, ASignalRightAfterStartStopsTheServer) {
  const auto [sig, atOnce] = GetParam();  // atOnce: not even waiting for the port
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    testsupport::Process server;
    ASSERT_TRUE(Start(server));
    if (!atOnce) {
      ASSERT_TRUE(WaitListening(server)) << ReadAll(err_);
    }
    ASSERT_EQ(::kill(server.pid(), sig), 0);
    const int status = server.Wait(std::chrono::seconds(30));
    if (atOnce && status == 128 + sig) continue;  // before main() took the signals
    ASSERT_EQ(status, 0) << ReadAll(err_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalAfterStartTest,
    ::testing::Combine(::testing::Values(SIGTERM, SIGINT), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
      return std::string(std::get<0>(info.param) == SIGTERM ? "Term" : "Int") +
             (std::get<1>(info.param) ? "AtOnce" : "OnceBound");
    });

// A socket that listens and never answers: connections to it are taken by the system and then
// wait, as on a database port of a host that hangs.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // True once a connection waits to be accepted (nothing ever accepts it).
  bool Connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A stop while start-up waits on a database that does not answer (the PostgreSQL data source
// of the settings points at a silent port) ends the program at once with status 0, before it
// ever listens, with either signal.
TEST_F(HostRunTest, AStopDuringStartUpEndsTheProgram) {
  testsupport::TestDb drivers;  // for the ODBC drivers' file only
  std::string err;
  ASSERT_TRUE(testsupport::CreateTestDb(testsupport::DbKind::SQLite, drivers, err, false)) << err;
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    SilentPort silent;
    ASSERT_GT(silent.port(), 0);
    const std::string odbcIni = root_.path() + "/odbc.ini";
    std::ofstream(odbcIni) << "[silent]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort="
                           << silent.port() << "\nDatabase=orgshift\n";
    const std::string page = root_.path() + "/asp/orgshift/Server";
    std::filesystem::create_directories(page);
    std::ofstream(page + "/SHIFTSRV.ini") << "LOCAL_DB_DSN=silent\r\n";
    ::unlink(out_.c_str());
    ::unlink(err_.c_str());

    testsupport::Process server;
    ASSERT_TRUE(Start(server, {"ODBCSYSINI=" + drivers.odbcSysIni, "ODBCINI=" + odbcIni}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return silent.Connected() || !server.Running(); },
                                       std::chrono::seconds(60)));
    ASSERT_TRUE(server.Running()) << ReadAll(err_);
    ASSERT_EQ(::kill(server.pid(), sig), 0);
    EXPECT_EQ(server.Wait(std::chrono::seconds(30)), 0) << ReadAll(err_);
    EXPECT_EQ(ListeningPort(ReadAll(out_)), 0) << ReadAll(out_);
    EXPECT_NE(ReadAll(err_).find(std::string("orgshift_s: stopped by ") +
                                 (sig == SIGTERM ? "SIGTERM" : "SIGINT") + " during start-up\n"),
              std::string::npos)
        << ReadAll(err_);
  }
}

// A data source that the ODBC files do not define (the server started by hand without
// ODBCSYSINI and ODBCINI pointing at run.sh's files) stops start-up with status 2 and one line
// that names the data source and both variables, instead of serving logins that all fail.
TEST_F(HostRunTest, AnUndefinedDataSourceStopsStartUpInOneLine) {
  const std::string page = root_.path() + "/asp/orgshift/Server";
  std::filesystem::create_directories(page);
  std::ofstream(page + "/SHIFTSRV.ini") << "LOCAL_DB_DSN=orgshift_demo\r\n";
  const std::string empty = root_.path() + "/no-odbc";
  std::filesystem::create_directories(empty);
  testsupport::Process server;
  ASSERT_TRUE(Start(server, {"ODBCSYSINI=" + empty, "ODBCINI=" + empty + "/odbc.ini"}));
  EXPECT_EQ(server.Wait(std::chrono::seconds(30)), 2);
  const std::string err = ReadAll(err_);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  for (const char* word : {"\"orgshift_demo\" is not defined", "ODBCSYSINI=", "ODBCINI=",
                           "LOCAL_DB_DSN"}) {
    EXPECT_NE(err.find(word), std::string::npos) << word << " in " << err;
  }
  EXPECT_EQ(ListeningPort(ReadAll(out_)), 0);
}

// A PostgreSQL database made before ids were compared as the system defines (LC_CTYPE other
// than C: "ＴＡＲＯ" and "ｔａｒｏ" would be one user) stops start-up with status 2 and one line
// that says how to make a database that fits; one with LC_CTYPE C is served.
TEST_F(HostRunTest, ADatabaseThatFoldsMoreThanAsciiIdsStopsStartUp) {
  for (const char* ctype : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(ctype);
    testsupport::TestDb db;
    std::string err;
    ASSERT_TRUE(testsupport::CreatePgTestDbWithCtype(ctype, db, err)) << err;
    const std::string page = root_.path() + "/asp/orgshift/Server";
    std::filesystem::create_directories(page);
    std::ofstream(page + "/SHIFTSRV.ini") << "LOCAL_DB_DSN=" << db.dsn << "\r\n";
    {
      std::ofstream host(root_.path() + "/orgshift_s.ini");
      host << "DB_USER=" << db.user << "\nDB_PASSWORD=" << db.password << "\n";
    }
    std::filesystem::permissions(root_.path() + "/orgshift_s.ini",
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write);
    std::filesystem::remove(out_);
    std::filesystem::remove(err_);
    testsupport::Process server;
    ASSERT_TRUE(Start(server, db.Environment()));
    if (std::string(ctype) == "C") {
      EXPECT_TRUE(WaitListening(server)) << ReadAll(err_);
      server.Stop();
      continue;
    }
    EXPECT_EQ(server.Wait(std::chrono::seconds(60)), 2);
    // After the line that says it connects to the database: one line saying why it stops.
    std::string text = ReadAll(err_);
    const std::string connecting = "orgshift_s: connecting to the database of data source ";
    EXPECT_EQ(text.rfind(connecting, 0), 0u) << text;
    text.erase(0, text.find('\n') + 1);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    for (const char* word : {"cannot serve", "LC_CTYPE", "createdb", "--lc-ctype=C", "pg_dump",
                             "scripts/use-postgresql.sh"}) {
      EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
    }
    EXPECT_EQ(ListeningPort(ReadAll(out_)), 0);
  }
}

// The listener fails while the server serves: it ends with status 1 and says why.
TEST_F(HostRunTest, AListenerThatFailsWhileServingEndsWithStatus1) {
  const std::string flag = root_.path() + "/accept-fails";
  testsupport::Process server;
  ASSERT_TRUE(Start(server, {std::string("LD_PRELOAD=") + ORGTEST_ACCEPT_FAULT_LIB,
                             "ORGTEST_ACCEPT_FAULT=" + flag}));
  ASSERT_TRUE(WaitListening(server)) << ReadAll(err_);
  const int port = ListeningPort(ReadAll(out_));
  const std::string request = "GET /none HTTP/1.0\r\n\r\n";
  EXPECT_EQ(Exchange(port, request).rfind("HTTP/1.1 404", 0), 0u);  // it serves
  std::ofstream(flag).put('\n');
  Exchange(port, request);  // accepted and closed: the listener fails
  EXPECT_EQ(server.Wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(ReadAll(err_).find("orgshift_s: the listener failed; serving ended\n"),
            std::string::npos)
      << ReadAll(err_);
}


// A program on a database port that is no working database server (hostile-database.py),
// started on a free port, which notes each connection it takes (and, in mode pgready, each
// statement sent after the login) in a log file.
class HostileDatabase {
 public:
  HostileDatabase(const std::string& mode, const std::string& folder)
      : portFile_(folder + "/" + mode + ".port"), log_(folder + "/" + mode + ".log") {
    started_ = proc_.Start({"/usr/bin/python3",
                            testsupport::SourceDir() + "/tests/scripts/hostile-database.py", mode,
                            portFile_, log_});
    if (started_) {
      started_ = testsupport::WaitUntil(
          [&] { return !ReadAll(portFile_).empty() || !proc_.Running(); },
          std::chrono::seconds(60)) &&
          !ReadAll(portFile_).empty();
    }
  }
  ~HostileDatabase() { proc_.Stop(); }
  int port() const { return started_ ? std::atoi(ReadAll(portFile_).c_str()) : 0; }
  // How often the log holds `line`.
  int Count(const std::string& line) const {
    std::istringstream in(ReadAll(log_));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  // The ODBC section of a data source on it, for the test's odbc.ini.
  std::string Section(const std::string& dsn) const {
    return "[" + dsn + "]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" +
           std::to_string(port()) +
           "\nDatabase=orgshift\nSSLmode=disable\npqopt=gssencmode=disable\n";
  }

 private:
  testsupport::Process proc_;
  std::string portFile_, log_;
  bool started_ = false;
};

std::string LoginRequest() {
  const std::string body = "USER_ID=admin&PASSWORD=secret1";
  return "POST /login HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A server that logs the client in and then answers none of the driver's first statements: the
// whole login, those statements included, ends at ORG_DB_CONNECT_TIMEOUT. Start-up says at once
// that it waits for the database and for how long, waits for it once only (not again for the
// section hierarchy), listens, and a user's login is answered with the database's failure
// (within its own limit, although the hung login still holds the driver's turn to connect).
TEST_F(HostRunTest, ALoginThatHangsAfterTheServerIsReadyEndsAtTheLimit) {
  testsupport::TestDb drivers;  // for the ODBC drivers' file only
  std::string err;
  ASSERT_TRUE(testsupport::CreateTestDb(testsupport::DbKind::SQLite, drivers, err, false)) << err;
  HostileDatabase peer("pgready", root_.path());
  ASSERT_GT(peer.port(), 0);
  const std::string odbcIni = root_.path() + "/odbc.ini";
  std::ofstream(odbcIni) << peer.Section("hung");
  const std::string page = root_.path() + "/asp/orgshift/Server";
  std::filesystem::create_directories(page);
  std::ofstream(page + "/SHIFTSRV.ini") << "LOCAL_DB_DSN=hung\r\n";

  testsupport::Process server;
  ASSERT_TRUE(Start(server, {"ODBCSYSINI=" + drivers.odbcSysIni, "ODBCINI=" + odbcIni,
                             "ORG_DB_CONNECT_TIMEOUT=2"}));
  // Said before the wait, not after it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return peer.Count("connection") > 0; },
                                     std::chrono::seconds(60)));
  EXPECT_NE(ReadAll(err_).find("orgshift_s: connecting to the database of data source hung (at "
                               "most 2 s; ORG_DB_CONNECT_TIMEOUT sets it)\n"),
            std::string::npos)
      << ReadAll(err_);
  ASSERT_TRUE(WaitListening(server)) << ReadAll(err_);
  EXPECT_GE(peer.Count("statement"), 1) << "the login did not reach the driver's statements";
  EXPECT_EQ(peer.Count("connection"), 1) << "start-up waited for the database twice";
  const std::string text = ReadAll(err_);
  EXPECT_NE(text.find("section hierarchy not built at start: "), std::string::npos) << text;
  EXPECT_NE(text.find("timeout expired"), std::string::npos) << text;
  // And in one line which database it was, and what starts it (these ODBC files are no
  // checkout's, so Debian's cluster).
  EXPECT_NE(text.find("orgshift_s: the PostgreSQL database of the DSN hung on 127.0.0.1:" +
                      std::to_string(peer.port()) +
                      " did not answer within 2 s (a server that hangs, or another program on "
                      "that port; ORG_DB_CONNECT_TIMEOUT sets the limit); start it with: "
                      "pg_ctlcluster "),
            std::string::npos)
      << text;

  const std::string reply = Exchange(ListeningPort(ReadAll(out_)), LoginRequest());
  EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
  EXPECT_NE(reply.find("ERROR:DBOPEN"), std::string::npos) << reply;
  server.Stop();
}

// How many of process `pid`'s threads are the database layer's logins still waiting for a server.
int LoginThreads(int pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    n += ReadAll(task.path().string() + "/comm") == "odbc-login\n";
  }
  return n;
}

// A database that takes every login and then says nothing: a login given up on has its
// connection shut down, so its thread ends and no thread piles up; every later login reaches the
// server again (a stalled connection keeps nobody out for longer than a login's limit).
TEST_F(HostRunTest, LoginsGivenUpOnAHungDatabaseLeaveAFewThreadsBehindNotOneEach) {
  testsupport::TestDb drivers;  // for the ODBC drivers' file only
  std::string err;
  ASSERT_TRUE(testsupport::CreateTestDb(testsupport::DbKind::SQLite, drivers, err, false)) << err;
  auto peer = std::make_unique<HostileDatabase>("pgready", root_.path());
  ASSERT_GT(peer->port(), 0);
  const std::string odbcIni = root_.path() + "/odbc.ini";
  std::ofstream(odbcIni) << peer->Section("hung");
  const std::string page = root_.path() + "/asp/orgshift/Server";
  std::filesystem::create_directories(page);
  std::ofstream(page + "/SHIFTSRV.ini") << "LOCAL_DB_DSN=hung\r\n";

  testsupport::Process server;
  ASSERT_TRUE(Start(server, {"ODBCSYSINI=" + drivers.odbcSysIni, "ODBCINI=" + odbcIni,
                             "ORG_DB_CONNECT_TIMEOUT=2"}));
  ASSERT_TRUE(WaitListening(server)) << ReadAll(err_);
  const int port = ListeningPort(ReadAll(out_));
  auto threadsEnd = [&] {
    return testsupport::WaitUntil([&] { return LoginThreads(server.pid()) == 0; },
                                  std::chrono::seconds(60));
  };
  // Start-up's login, given up on, ends with its connection.
  ASSERT_TRUE(threadsEnd());
  constexpr int kLogins = 8;
  for (int i = 0; i < kLogins; ++i) {
    const std::string reply = Exchange(port, LoginRequest());
    EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
    EXPECT_NE(reply.find("ERROR:DBOPEN"), std::string::npos) << reply;
    EXPECT_LE(LoginThreads(server.pid()), 1) << i;
    ASSERT_TRUE(threadsEnd()) << i;
  }
  // Each login went to the server: none waited behind an earlier one given up on.
  EXPECT_EQ(peer->Count("connection"), kLogins + 1);
  EXPECT_EQ(ReadAll(err_).find("earlier logins to it have not ended"), std::string::npos)
      << ReadAll(err_);

  // The server goes: the next login goes to its port and finds it closed.
  peer.reset();
  const std::string reply = Exchange(port, LoginRequest());
  EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
  const std::string log = ReadAll(err_);
  EXPECT_NE(log.rfind("Connection refused"), std::string::npos) << log;
  EXPECT_EQ(LoginThreads(server.pid()), 0);
  server.Stop();
}

// Many logins at once to a database that takes every login and then says nothing: however
// many start before the first is given up on, at most four login threads hold a place at once,
// each login makes at most one connection (a login given up on has its connection shut down,
// and its place goes to the next), and every login ends at its limit.
TEST(LoginThreadsTest, ManyLoginsAtOnceToAHungDatabaseMakeAFewConnectionsNotOneEach) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer reports a race inside the PostgreSQL driver itself (a global mutex of the
  // driver destroyed while a login given up on still locks it), which no code of ours can order.
  GTEST_SKIP() << "the PostgreSQL driver's own state races under logins given up on";
#endif
  ::setenv("ORG_DB_CONNECT_TIMEOUT", "2", 1);  // read once, at this process's first login
  testsupport::TempDir folder;
  testsupport::TestDb db;
  std::string err;
  ASSERT_TRUE(testsupport::CreateTestDb(testsupport::DbKind::SQLite, db, err, false)) << err;
  auto peer = std::make_unique<HostileDatabase>("pgready", folder.path());
  ASSERT_GT(peer->port(), 0);
  std::ofstream(db.odbcIni, std::ios::app) << "\n" << peer->Section("hung");
  constexpr int kLogins = 16;
  std::vector<std::thread> logins;
  std::atomic<int> refused{0};
  for (int i = 0; i < kLogins; ++i) {
    logins.emplace_back([&] {
      odbc::Connection c;
      odbc::Error e;
      if (!c.Open("hung", "orgshift", "secret", e)) ++refused;
      EXPECT_LE(LoginThreads(::getpid()), 4);
    });
  }
  for (auto& t : logins) t.join();
  EXPECT_EQ(refused.load(), kLogins);
  EXPECT_LE(LoginThreads(::getpid()), 4);
  EXPECT_LE(peer->Count("connection"), kLogins);
  // The server goes: the hung connections break and the logins given up on end, before the
  // driver is unloaded at this process's end.
  peer.reset();
  EXPECT_TRUE(testsupport::WaitUntil([] { return LoginThreads(::getpid()) == 0; },
                                     std::chrono::seconds(60)));
}

// Logins to a database that takes the connection and says nothing: with a limit, each login
// is answered with the database's failure, also while the logins given up on before still wait
// for the driver's turn; without one, a stop ends the service within its bound although the
// login never ends, with a line saying that requests were left unanswered. (The logins go one
// after another: several requests at once in orgshift_s give a ThreadSanitizer report inside
// the HTTP library, which is not built for it.)
TEST_F(HostRunTest, LoginsToASilentDatabaseEndAtTheirLimitAndDoNotHoldUpAStop) {
  testsupport::TestDb db;
  std::string err;
  ASSERT_TRUE(testsupport::CreateTestDb(testsupport::DbKind::SQLite, db, err)) << err;
  HostileDatabase peer("silent", root_.path());
  ASSERT_GT(peer.port(), 0);
  std::ofstream(db.odbcIni, std::ios::app) << "\n" << peer.Section("silent");
  const std::string page = root_.path() + "/asp/orgshift/Server";
  std::filesystem::create_directories(page);
  constexpr int kLogins = 4;
  for (const char* limit : {"3", "0"}) {
    SCOPED_TRACE(std::string("ORG_DB_CONNECT_TIMEOUT=") + limit);
    std::ofstream(page + "/SHIFTSRV.ini") << "LOCAL_DB_DSN=" << db.dsn << "\r\n";
    std::filesystem::remove(out_);
    std::filesystem::remove(err_);
    std::vector<std::string> env = db.Environment();
    env.push_back(std::string("ORG_DB_CONNECT_TIMEOUT=") + limit);
    testsupport::Process server;
    ASSERT_TRUE(Start(server, env));
    ASSERT_TRUE(WaitListening(server)) << ReadAll(err_);
    const int port = ListeningPort(ReadAll(out_));
    // The settings are read for every login: from now on logins go to the silent server.
    std::ofstream(page + "/SHIFTSRV.ini") << "LOCAL_DB_DSN=silent\r\n";
    const int before = peer.Count("connection");
    if (std::string(limit) == "3") {
      for (int i = 0; i < kLogins; ++i) {
        const std::string reply = Exchange(port, LoginRequest());
        EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
      }
      server.Stop();
      continue;
    }
    std::vector<std::thread> users;
    users.emplace_back([&] { Exchange(port, LoginRequest()); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return peer.Count("connection") > before; },
                                       std::chrono::seconds(120)));
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.Wait(std::chrono::seconds(120)), 0) << ReadAll(err_);
    for (std::thread& t : users) t.join();  // the server's end closed their connections
    EXPECT_NE(ReadAll(err_).find("orgshift_s: stopped by SIGTERM: requests under way were not "
                                 "answered within 10 s"),
              std::string::npos)
        << ReadAll(err_);
  }
}

}  // namespace
