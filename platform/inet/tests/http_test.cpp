// The HTTP side of platform/inet against real HTTP servers on loopback.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/inet/http.h"
#include "platform/text/text.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"
#include "tests/support/standinhttp.h"
#include "tests/support/testdb.h"

namespace {

// An httplib server on a free loopback port, running on its own thread until destroyed.
class TestServer {
 public:
  // Bound at once on a port of the kernel's choosing, so no other test can hold it; served from
  // Start, once the test has put its handlers on.
  TestServer() { port_ = server.bind_to_any_port("127.0.0.1"); }
  void Start() {
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // Until the loop runs, stop() would not end it and the destructor would wait for ever.
    testsupport::WaitUntil([this] { return server.is_running(); });
  }
  ~TestServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  httplib::Server server;

 private:
  int port_;
  std::thread thread_;
};

class HttpTest : public ::testing::Test {
 protected:
  void TearDown() override {
    inet::SetBrowserSession(nullptr);
    inet::SetHttpLimits(saved_);
  }
  inet::HttpLimits saved_ = inet::CurrentHttpLimits();
};

TEST_F(HttpTest, GetSendsPathAndQueryAsHttp10AndReturnsTheBytes) {
  TestServer s;
  std::string seenTarget, seenVersion;
  s.server.Get("/asp/page.ASP", [&](const httplib::Request& req, httplib::Response& res) {
    seenTarget = req.target;
    seenVersion = req.version;
    res.set_content("OK", "text/plain");
  });
  s.Start();
  const inet::HttpResult r = inet::HttpGet("127.0.0.1", s.Port(), "/asp/page.ASP?ReqNo=101&A=%93%FA");
  EXPECT_EQ(r.error, inet::kHttpOk);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(seenTarget, "/asp/page.ASP?ReqNo=101&A=%93%FA");
  EXPECT_EQ(seenVersion, "HTTP/1.0");
}

TEST_F(HttpTest, LongReplyWithDoubleByteTextArrivesWhole) {
  // Many reads: every join between two reads falls somewhere in a double-byte character.
  std::string utf8;
  for (int i = 0; i < 20000; ++i) utf8 += "総務課" + std::to_string(i) + ",";
  const std::string cp932 = text::Utf8ToCp932(utf8);
  TestServer s;
  s.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // Odd-sized pieces, so the pieces split characters.
      const size_t n = std::min<size_t>(997, cp932.size() - offset);
      sink.write(cp932.data() + offset, n);
      if (offset + n == cp932.size()) sink.done();
      return true;
    });
  });
  s.Start();
  const inet::HttpResult r = inet::HttpGet("127.0.0.1", s.Port(), "/big");
  ASSERT_EQ(r.error, inet::kHttpOk);
  EXPECT_EQ(r.body, cp932);
  EXPECT_EQ(text::Cp932ToUtf8(r.body), utf8);
}

TEST_F(HttpTest, FailuresAndStatuses) {
  TestServer s;
  s.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>not here</html>", "text/html");
  });
  s.Start();
  const inet::HttpResult notFound = inet::HttpGet("127.0.0.1", s.Port(), "/missing");
  EXPECT_EQ(notFound.error, inet::kHttpOk);
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, "<html>not here</html>");

  const int closed = testsupport::FreePort();  // nothing listens there
  EXPECT_EQ(inet::HttpGet("127.0.0.1", closed, "/x").error, inet::kHttpSendFailed);
  EXPECT_EQ(inet::HttpGet("", 80, "/x").error, inet::kHttpNoConnection);
  EXPECT_EQ(inet::HttpGet("127.0.0.1", s.Port(), "no-slash").error, inet::kHttpNoRequest);
}

TEST_F(HttpTest, EachLimitEndsTheRequestAsAFailure) {
  using testsupport::PeerReply;
  const long long kMax = 1 << 20;
  struct Case {
    std::string name;
    PeerReply reply;
    int error;
    size_t bodySize;
  } cases[] = {
      {"silent", PeerReply::Silent(), inet::kHttpTimeout, 0},
      // Bytes keep coming, but the whole reply would take minutes: the deadline is for all of it.
      {"dripping", PeerReply::Drip(std::string(10000, 'a'), 20), inet::kHttpTimeout, 0},
      {"endless", PeerReply::Endless(), inet::kHttpReplyTooLarge, 0},
      {"announced too large", PeerReply::Endless(10 * kMax), inet::kHttpReplyTooLarge, 0},
      {"one byte too many", PeerReply::Bytes(std::string(kMax + 1, 'b')), inet::kHttpReplyTooLarge, 0},
      {"exactly the limit", PeerReply::Bytes(std::string(kMax, 'c')), inet::kHttpOk, size_t(kMax)},
      {"without a length", [] { auto r = PeerReply::Bytes(std::string(kMax + 1, 'd')); r.sendLength = false; return r; }(),
       inet::kHttpReplyTooLarge, 0},
  };
  inet::SetHttpLimits({300, 400, kMax});
  for (const auto& c : cases) {
    testsupport::StandInHttp peer([&](const std::string&) { return c.reply; });
    std::string err;
    ASSERT_TRUE(peer.Start(err)) << err;
    const inet::HttpResult r = inet::HttpGet("127.0.0.1", peer.Port(), "/p?ReqNo=101");
    EXPECT_EQ(r.error, c.error) << c.name << ": " << r.detail;
    // A failed request keeps nothing of what arrived.
    EXPECT_EQ(r.body.size(), c.bodySize) << c.name;
    EXPECT_EQ(peer.Targets(), std::vector<std::string>{"/p?ReqNo=101"}) << c.name;
  }
}

TEST_F(HttpTest, ConnectTimeoutEndsAnUnansweredConnection) {
  testsupport::UnansweredPort port;
  std::string err;
  ASSERT_TRUE(port.Ready(err)) << err;
  // The reply deadline is far off: only the connect timeout can end this request soon.
  inet::SetHttpLimits({300, 120000, 0});
  const inet::HttpResult r = inet::HttpGet("127.0.0.1", port.Port(), "/p");
  EXPECT_EQ(r.error, inet::kHttpTimeout) << r.detail;
  EXPECT_EQ(r.status, 0);
}

TEST_F(HttpTest, LimitsOfZeroOrBelowKeepTheirDefaults) {
  inet::SetHttpLimits({0, -5, 0});
  const inet::HttpLimits d = inet::CurrentHttpLimits();
  EXPECT_EQ(d.connectTimeoutMs, 10000);
  EXPECT_EQ(d.replyTimeoutMs, 60000);
  EXPECT_EQ(d.maxReplyBytes, 64LL * 1024 * 1024);
}

// The environment is read at the first use of the limits, so it is looked at in a fresh
// process (this test touches the limits nowhere else); a value that is not a whole number above
// 0 keeps the default.
TEST(HttpLimits, EnvironmentSettingsAreReadAtFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("ORGSHIFT_HTTP_CONNECT_TIMEOUT_MS", "1234", 1);
  setenv("ORGSHIFT_HTTP_REPLY_TIMEOUT_MS", "5s", 1);
  setenv("ORGSHIFT_HTTP_MAX_REPLY_BYTES", "4096", 1);
  EXPECT_EXIT(
      {
        const inet::HttpLimits l = inet::CurrentHttpLimits();
        std::exit(l.connectTimeoutMs == 1234 && l.replyTimeoutMs == 60000 &&
                          l.maxReplyBytes == 4096
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("ORGSHIFT_HTTP_CONNECT_TIMEOUT_MS");
  unsetenv("ORGSHIFT_HTTP_REPLY_TIMEOUT_MS");
  unsetenv("ORGSHIFT_HTTP_MAX_REPLY_BYTES");
}

TEST_F(HttpTest, ServerText) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"host", true, "host", 80},       {"host:8080", true, "host", 8080},
      {"h:1:2", false, "", 0},          {"host:", false, "", 0},
      {"host:99999", false, "", 0},     {"127.0.0.1:55", true, "127.0.0.1", 55},
  };
  for (const auto& c : cases) {
    inet::ServerAddress a;
    EXPECT_EQ(inet::ParseServerText(c.text, a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a.host, c.host) << c.text;
      EXPECT_EQ(a.port, c.port) << c.text;
    }
  }
}

TEST_F(HttpTest, SessionCookieGoesOnlyToItsServer) {
  TestServer mine, other;
  std::string mineCookie = "unset", otherCookie = "unset";
  mine.server.Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    mineCookie = req.get_header_value("Cookie");
    res.set_content("a", "text/plain");
  });
  other.server.Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    otherCookie = req.get_header_value("Cookie");
    res.set_content("b", "text/plain");
  });
  mine.Start();
  other.Start();
  auto session = std::make_shared<inet::Session>("127.0.0.1", mine.Port());
  session->SetCookie("SID", "abc");
  session->SetCookie("X", "1");
  session->SetCookie("SID", "def");  // replaced, not doubled
  inet::SetBrowserSession(session);
  EXPECT_EQ(inet::HttpGet("127.0.0.1", mine.Port(), "/p").error, inet::kHttpOk);
  EXPECT_EQ(inet::HttpGet("127.0.0.1", other.Port(), "/p").error, inet::kHttpOk);
  EXPECT_EQ(inet::HttpGet("localhost", mine.Port(), "/p").error, inet::kHttpOk);  // another host name: not the same server
  EXPECT_EQ(otherCookie, "");
  EXPECT_EQ(mineCookie, "");  // the last request (to "localhost") carried none
  EXPECT_EQ(inet::HttpGet("127.0.0.1", mine.Port(), "/p").error, inet::kHttpOk);
  EXPECT_EQ(mineCookie, "SID=def; X=1");
}

TEST_F(HttpTest, LoginKeepsTheCookiesOfAnOkAnswerOnly) {
  TestServer s;
  std::string seenBody;
  s.server.Post("/login", [&](const httplib::Request& req, httplib::Response& res) {
    seenBody = req.body;
    if (req.get_param_value("PASSWORD") == text::Utf8ToCp932("パス ワード&")) {
      res.set_header("Set-Cookie", "SESSIONID=s1; Path=/; HttpOnly");
      res.set_content("OK", "text/plain");
    } else if (req.get_param_value("USER_ID") == "down") {
      res.status = 503;
      res.set_content("ERROR:DBOPEN", "text/plain");
    } else if (req.get_param_value("USER_ID") == "page") {
      res.set_content("<html><body>It works!</body></html>", "text/html");
    } else if (req.get_param_value("USER_ID") == "missing") {
      res.status = 404;
      res.set_content("<html><body>Not Found</body></html>", "text/html");
    } else {
      res.set_header("Set-Cookie", "SESSIONID=bad; Path=/");
      res.set_content("ERROR:LOGIN", "text/plain");
    }
  });
  s.Start();
  inet::Session session("127.0.0.1", s.Port());
  std::string err;
  EXPECT_FALSE(session.Login("admin", "wrong", err));
  EXPECT_EQ(err, "ERROR:LOGIN");
  EXPECT_TRUE(session.Empty());
  // Every other failure is one reply code, never another server's page or curl's text.
  const std::pair<const char*, std::string> others[] = {
      {"down", "ERROR:DBOPEN"}, {"page", "ERROR:-12152"}, {"missing", "ERROR:HTTP 404"}};
  for (const auto& [user, code] : others) {
    EXPECT_FALSE(session.Login(user, "x", err));
    EXPECT_EQ(err, code) << user;
  }
  EXPECT_FALSE(inet::Session("127.0.0.1", 1).Login("admin", "x", err));
  EXPECT_EQ(err, "ERROR:-4");
  ASSERT_TRUE(session.Login("admin", "パス ワード&", err)) << err;
  EXPECT_EQ(seenBody, "USER_ID=admin&PASSWORD=%83p%83X%20%83%8F%81%5B%83h%26");
  EXPECT_EQ(session.CookieHeaderFor("127.0.0.1", s.Port()), "SESSIONID=s1");
}

TEST_F(HttpTest, CookieJarTakesUnexpiredCookiesOfTheHost) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/jar";
  std::ofstream(path) << "# Netscape HTTP Cookie File\n"
                         "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tSESSIONID\tabc\n"
                         "127.0.0.1\tFALSE\t/\tFALSE\t1\tOLD\texpired\n"
                         ".example.jp\tTRUE\t/\tFALSE\t0\tOTHER\tx\n"
                         "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tLANG\tja\n";
  inet::Session session("127.0.0.1", 8080);
  std::string err;
  ASSERT_TRUE(session.LoadCookieJar(path, err)) << err;
  EXPECT_EQ(session.CookieHeaderFor("127.0.0.1", 8080), "SESSIONID=abc; LANG=ja");

  // Each refusal says in words what is wrong and names the login that writes the file.
  inet::Session elsewhere("localhost", 8080);
  EXPECT_FALSE(elsewhere.LoadCookieJar(path, err));
  for (const char* part : {"localhost のログインがありません", "あるのは 127.0.0.1", "curl -s -c " , "http://localhost:8080/login"}) {
    EXPECT_NE(err.find(part), std::string::npos) << part << ": " << err;
  }
  EXPECT_FALSE(elsewhere.LoadCookieJar(dir.path() + "/none", err));
  EXPECT_NE(err.find("を読めません"), std::string::npos) << err;
  EXPECT_NE(err.find("curl -s -c " + dir.path() + "/none"), std::string::npos) << err;
  // What curl leaves after a refused login: its comment lines only.
  std::ofstream(dir.path() + "/refused") << "# Netscape HTTP Cookie File\n# This file was generated by libcurl\n\n";
  EXPECT_FALSE(session.LoadCookieJar(dir.path() + "/refused", err));
  EXPECT_NE(err.find("ログインが断られたか"), std::string::npos) << err;
}

}  // namespace

namespace {

// A thread's cancel flag ends a request that waits for a server that does not answer, and
// keeps the next one from being sent at all; outside the scope requests run as before.
TEST_F(HttpTest, TheThreadsCancelFlagEndsARequestThatWaits) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  TestServer silent;
  silent.server.Get("/p", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    res.set_content("late", "text/plain");
  });
  silent.Start();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  inet::HttpResult r;
  std::chrono::steady_clock::duration took{};
  std::thread requester([&] {
    inet::HttpCancelScope scope(flag);
    const auto start = std::chrono::steady_clock::now();
    r = inet::HttpGet("127.0.0.1", silent.Port(), "/p");
    took = std::chrono::steady_clock::now() - start;
  });
  bool held = false;
  {
    // Cancelled once the server holds the request.
    std::unique_lock<std::mutex> lock(m);
    held = cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
  }
  EXPECT_TRUE(held);
  flag->store(true);
  requester.join();
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(r.error, inet::kHttpCancelled) << r.detail;
  EXPECT_TRUE(r.body.empty());
  EXPECT_LT(took, std::chrono::seconds(30));  // the reply deadline (60 s) was not waited out
  std::thread after([&] {
    inet::HttpCancelScope scope(flag);
    r = inet::HttpGet("127.0.0.1", silent.Port(), "/p");
  });
  after.join();
  EXPECT_EQ(r.error, inet::kHttpCancelled);
  EXPECT_EQ(inet::HttpGet("127.0.0.1", silent.Port(), "/p").body, "late");
}

}  // namespace
