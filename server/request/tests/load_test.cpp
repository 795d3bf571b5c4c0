// The server under load and against misbehaving clients and databases: many short-lived
// connections at once, a database session that ends under the server, clients that send their
// request slowly or not at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/request/shiftsrv.h"
#include "tests/support/httpkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::DbKind;

const std::string kAdminPw = "load-test pw";

// A raw TCP connection to the server, for requests that curl cannot shape (a header sent in
// pieces, a connection that stays silent).
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the server closes the connection or the time is up; false on the time-out.
  bool ReadToEnd(std::string& out, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    char buf[16384];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

std::string SessionCookie(const orgtest::HttpReply& loginReply) {
  std::string c = loginReply.Header("set-cookie");
  return c.substr(0, c.find(';'));
}

std::string Request101(const std::string& cookie, bool close) {
  return std::string("GET ") + orgshift::kShiftSrvPagePath +
         "?ReqNo=101&DBFlg=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

bool IsGoodSectionList(const std::string& reply) {
  return reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find("ERROR:") == std::string::npos &&
         reply.find("0199") != std::string::npos;
}

class LoadTest : public ::testing::Test {
 protected:
  void Open(DbKind kind, const orgtest::ServerSetup& setup = {}) {
    std::string err;
    ASSERT_TRUE(testsupport::CreateTestDb(kind, db_, err)) << err;
    auto conn = db_.Connect();
    orgtest::InsertAdmin(conn, "admin", kAdminPw);
    for (int i = 1; i < 200; ++i) {
      char code[8];
      std::snprintf(code, sizeof code, "%04d", i);
      orgtest::InsertSection(conn, {code, std::string("課") + code, "ADMN", code + 1,
                                    std::string("ADMN/") + code, "", "3"});
    }
    ASSERT_TRUE(server_.Start(db_, err, setup)) << err;
    auto http = server_.Client();
    orgtest::HttpReply r = http.Post("/login", {{"USER_ID", "admin"}, {"PASSWORD", kAdminPw}});
    ASSERT_EQ(r.body, "OK") << server_.Log();
    cookie_ = SessionCookie(r);
    ASSERT_FALSE(cookie_.empty());
  }

  testsupport::TestDb db_;
  orgtest::OrgServer server_;
  std::string cookie_;
};

// 64 clients, each opening a new connection for every request: the workers open and close
// database connections next to each other all the time. Every reply must come, and whole.
TEST_F(LoadTest, SixtyFourClientsWithConnectionCloseOnSqlite) {
  orgtest::ServerSetup setup;
  setup.hostSettings = {"THREADS=64"};
  Open(DbKind::SQLite, setup);
  if (HasFatalFailure()) return;
  constexpr int kClients = 64;
  constexpr int kRequestsEach = 40;
  std::atomic<int> good{0}, bad{0}, hung{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kRequestsEach && hung == 0; ++i) {
        RawConn conn(server_.Port());
        std::string reply;
        if (!conn.ok() || !conn.Send(Request101(cookie_, true))) {
          ++bad;
          continue;
        }
        if (!conn.ReadToEnd(reply, std::chrono::seconds(30))) {
          ++hung;
        } else if (IsGoodSectionList(reply)) {
          ++good;
        } else {
          ++bad;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(hung.load(), 0) << "requests without a reply within 30 s";
  EXPECT_EQ(bad.load(), 0) << server_.Log();
  EXPECT_EQ(good.load(), kClients * kRequestsEach);
}

// The database ends the server's idle sessions (a restart, an administrator, an idle time-out):
// the next requests still get their answers.
TEST_F(LoadTest, RequestAfterTheDatabaseEndedTheServersSessions) {
  Open(DbKind::Postgres);
  if (HasFatalFailure()) return;
  orgtest::HttpClient http = server_.Client();
  ASSERT_TRUE(http.Login("admin", kAdminPw));
  ASSERT_EQ(http.Ask("101").find("ERROR:"), std::string::npos);

  auto admin = db_.Connect();
  auto ended = testsupport::Rows(
      admin,
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
      "current_database() AND pid <> pg_backend_pid()");
  ASSERT_FALSE(ended.empty()) << "the server kept no session open";
  for (int i = 0; i < 3; ++i) {
    std::string reply = http.Ask("101");
    EXPECT_EQ(reply.find("ERROR:"), std::string::npos) << reply << server_.Log();
    EXPECT_NE(reply.find("0199"), std::string::npos);
  }
  // A change goes through on a session opened again too.
  EXPECT_TRUE(http.Login("admin", kAdminPw));
}

// One worker, and a client that sends its request line and then a header line now and then,
// never finishing: the server closes that connection at the request deadline, and the next
// client gets its answer.
TEST_F(LoadTest, ASlowClientDoesNotHoldTheWorkerPastTheDeadline) {
  orgtest::ServerSetup setup;
  setup.hostSettings = {"THREADS=1", "REQUEST_TIMEOUT=1", "KEEPALIVE_TIMEOUT=1"};
  Open(DbKind::SQLite, setup);
  if (HasFatalFailure()) return;

  std::atomic<bool> started{false}, cut{false};
  std::thread slow([&] {
    RawConn conn(server_.Port());
    bool ok = conn.Send(std::string("GET ") + orgshift::kShiftSrvPagePath +
                        "?ReqNo=101&DBFlg=0 HTTP/1.1\r\n");
    started = true;
    const auto giveUp = Clock::now() + std::chrono::seconds(60);
    for (int n = 0; ok && Clock::now() < giveUp; ++n) {
      // The pause is the slow client under test, not a wait for a state: the test observes
      // the cut-off itself (a failed send and the server's log line), and a slower machine only
      // makes the client slower still.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ok = conn.Send("X-Drip-" + std::to_string(n) + ": 1\r\n");
    }
    cut = !ok;
  });
  while (!started) std::this_thread::yield();

  RawConn other(server_.Port());
  ASSERT_TRUE(other.Send(Request101(cookie_, true)));
  std::string reply;
  const bool answered = other.ReadToEnd(reply, std::chrono::seconds(30));
  slow.join();
  EXPECT_TRUE(answered) << "no reply while the slow client held the worker";
  EXPECT_TRUE(IsGoodSectionList(reply)) << reply;
  EXPECT_TRUE(cut) << "the slow client was never cut off";
  EXPECT_NE(server_.Log().find("no whole request within 1 s"), std::string::npos);
}

// An idle keep-alive connection is closed by the server after the keep-alive time.
TEST_F(LoadTest, AnIdleKeepAliveConnectionIsClosed) {
  orgtest::ServerSetup setup;
  setup.hostSettings = {"KEEPALIVE_TIMEOUT=1"};
  Open(DbKind::SQLite, setup);
  if (HasFatalFailure()) return;
  RawConn conn(server_.Port());
  ASSERT_TRUE(conn.Send(Request101(cookie_, false)));
  std::string reply;
  // The server ends the connection by itself; 30 s is only the test's give-up time.
  EXPECT_TRUE(conn.ReadToEnd(reply, std::chrono::seconds(30)));
  EXPECT_TRUE(IsGoodSectionList(reply)) << reply;
}

// Through the server: after repeated wrong passwords even the right one is refused for a
// while, with the refusal in the log and the same answer as a wrong password.
TEST_F(LoadTest, RepeatedWrongPasswordsAreRefusedForAWhile) {
  Open(DbKind::SQLite);
  if (HasFatalFailure()) return;
  orgtest::HttpClient http = server_.Client();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(http.Login("admin", "wrong"));
  // The sixth failure holds the id back for 1 s from its end, which comes after it was sent:
  // the right password surely fell within that when its answer came within a second of the
  // sixth's sending. On a busy machine it may come later, and then be checked, as it should.
  const auto sixth = std::chrono::steady_clock::now();
  EXPECT_FALSE(http.Login("admin", "wrong"));
  orgtest::HttpReply r = http.Post("/login", {{"USER_ID", "admin"}, {"PASSWORD", kAdminPw}});
  if (std::chrono::steady_clock::now() - sixth < std::chrono::seconds(1) || r.status != 200) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "ERROR:LOGIN");
    EXPECT_NE(server_.Log().find("login refused for user \"admin\" from 127.0.0.1"),
              std::string::npos)
        << server_.Log();
  }
  EXPECT_EQ(server_.Log().find(kAdminPw), std::string::npos);
}

// How often `what` stands in `text`.
int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Through the server: 60 wrong passwords for one id from one address, sent at once (released
// together), are checked no more often than the same sent one after another: six, the rest
// refused unchecked; the right password that follows within the delay is refused as well.
TEST_F(LoadTest, GuessesSentAtOnceAreHeldLikeOnesSentOneAfterAnother) {
  Open(DbKind::SQLite);
  if (HasFatalFailure()) return;
  constexpr int kGuesses = 60;
  std::chrono::steady_clock::time_point released;
  std::vector<orgtest::HttpClient> clients;
  for (int i = 0; i < kGuesses; ++i) clients.push_back(server_.Client());
  std::barrier start(kGuesses, [&]() noexcept { released = std::chrono::steady_clock::now(); });
  std::atomic<int> refusedReplies{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      orgtest::HttpReply r = clients[i].Post(
          "/login", {{"USER_ID", "admin"}, {"PASSWORD", "wrong " + std::to_string(i)}});
      if (r.status == 403 && r.body == "ERROR:LOGIN") ++refusedReplies;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refusedReplies.load(), kGuesses);
  // The delay (1 s after the last checked failure, which came after the release) runs out by
  // itself: the right password surely fell within it when its answer came within a second of
  // the release. On a busy machine it may come later; then it may have been checked, and logged
  // in, as it should.
  const bool loggedIn = server_.Client().Login("admin", kAdminPw);
  const bool withinTheDelay = std::chrono::steady_clock::now() - released < std::chrono::seconds(1);
  if (withinTheDelay) {
    EXPECT_FALSE(loggedIn);
  }
  const std::string log = server_.Log();
  // Checked: rejected after the verification; the others were refused before it.
  const int checked = Occurrences(log, "login rejected for user \"admin\" from 127.0.0.1");
  EXPECT_GE(checked, 1) << log;
  EXPECT_LE(checked, 6) << log;
  EXPECT_EQ(Occurrences(log, "login refused for user \"admin\" from 127.0.0.1"),
            kGuesses - checked + (loggedIn ? 0 : 1))
      << log;
  EXPECT_EQ(log.find(kAdminPw), std::string::npos);
}

}  // namespace
