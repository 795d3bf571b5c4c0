// Page engine: query decoding, sessions, Application values, path mapping, request handling
// (without and with the network).
#include <curl/curl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pageengine/pageengine.h"
#include "platform/text/text.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"
#include "tests/support/wait.h"

namespace pe = pageengine;

namespace {

// ---------------------------------------------------------------------------------------------
// Query strings

TEST(QueryStringTest, DecodesCp932PercentEscapesToUtf8) {
  struct Case {
    const char* raw;
    const char* name;
    const char* value;
  } cases[] = {
      {"User_KJ=%8ER%93c+%91%BE%98Y", "User_KJ", "山田 太郎"},  // CP932 bytes, "+" is a space
      {"a=%82%A0", "a", "あ"},
      {"a=%5C", "a", "\\"},                 // CP932 0x5C stays a backslash
      {"a=%81%60", "a", "～"},              // a character SHIFT_JIS would reject
      {"a=x%00y", "a", "x?y"},              // NUL never reaches a member
      {"a=%FF%FE", "a", "??"},              // bytes that are not CP932
      {"a=%ZZ", "a", "%ZZ"},                // not an escape
      {"a=1=2", "a", "1=2"},                // only the first "=" splits
      {"%82%A0=v", "あ", "v"},              // names are decoded too
      {"flag", "flag", ""},                 // no "=": empty value
  };
  for (const auto& c : cases) {
    auto params = pe::ParseQueryString(c.raw);
    ASSERT_EQ(params.size(), 1u) << c.raw;
    EXPECT_EQ(params[0].name, c.name) << c.raw;
    EXPECT_EQ(params[0].value, c.value) << c.raw;
  }
  EXPECT_TRUE(pe::ParseQueryString("").empty());
  EXPECT_EQ(pe::ParseQueryString("&&a=1&&b=2&").size(), 2u);
}

TEST(QueryStringTest, RequestLooksUpNamesWithoutCaseFirstValueWins) {
  pe::RequestObject req("GET", "/p", "reqno=101&ReqNo=102&DBFlg=1", {}, "127.0.0.1");
  EXPECT_EQ(req.QueryString("ReqNo"), "101");
  EXPECT_EQ(req.QueryString("REQNO"), "101");
  EXPECT_EQ(req.QueryString("dbflg"), "1");
  EXPECT_EQ(req.QueryString("Missing"), "");
  EXPECT_TRUE(req.HasQueryString("DBFLG"));
  EXPECT_FALSE(req.HasQueryString("S_pos"));
}

TEST(QueryStringTest, CookieHeader) {
  auto cookies = pe::ParseCookieHeader("a=1; ORGSESSIONID=abc ;empty=; =x; b");
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[1].first, "ORGSESSIONID");
  EXPECT_EQ(cookies[1].second, "abc");
  EXPECT_EQ(cookies[2].second, "");
}

// ---------------------------------------------------------------------------------------------
// Sessions

struct FakeClock {
  pe::SessionStore::Clock::time_point now{};
  std::function<pe::SessionStore::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(SessionStoreTest, ValuesLiveUntilIdleTimeoutAndTouchRefreshes) {
  FakeClock clock;
  pe::SessionStore store(std::chrono::seconds(60), clock.fn());
  const std::string id = store.Create();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_NE(store.Create(), id);
  ASSERT_TRUE(store.Set(id, "PUB_USR_ID", "admin"));
  std::string v;
  ASSERT_TRUE(store.Get(id, "pub_usr_id", v));  // names without regard to case
  EXPECT_EQ(v, "admin");

  clock.now += std::chrono::seconds(50);
  EXPECT_TRUE(store.Touch(id));
  clock.now += std::chrono::seconds(50);  // 100 s after creation, 50 s after the touch
  EXPECT_TRUE(store.Get(id, "PUB_USR_ID", v));
  clock.now += std::chrono::seconds(61);
  EXPECT_FALSE(store.Touch(id));
  EXPECT_FALSE(store.Get(id, "PUB_USR_ID", v));
  EXPECT_FALSE(store.Set(id, "X", "1"));  // an expired session cannot be revived
}

TEST(SessionStoreTest, DestroyAndUnknownIds) {
  pe::SessionStore store(std::chrono::seconds(60));
  const std::string id = store.Create();
  store.Set(id, "A", "1");
  store.Destroy(id);
  std::string v;
  EXPECT_FALSE(store.Get(id, "A", v));
  EXPECT_FALSE(store.Touch(""));
  EXPECT_FALSE(store.Touch("not-a-session"));
}

TEST(SessionStoreTest, SessionObjectStartsASessionOnFirstSet) {
  pe::SessionStore store(std::chrono::seconds(60));
  pe::SessionObject session(&store, "");
  EXPECT_FALSE(session.Contains("PUB_USR_ID"));
  EXPECT_EQ(session("PUB_USR_ID"), "");
  session.Set("PUB_MAIL", "");
  EXPECT_TRUE(session.Started());
  EXPECT_TRUE(session.Contains("PUB_MAIL"));  // an empty value is a value
  session.Abandon();
  EXPECT_FALSE(session.Exists());
  EXPECT_EQ(store.Count(), 0u);
}

TEST(SessionStoreTest, EndingAUsersOtherSessions) {
  pe::SessionStore store(std::chrono::seconds(60));
  std::vector<std::string> ids;
  for (const char* user : {"u01", "U01", "u02", "u01"}) {
    ids.push_back(store.Create());
    store.Set(ids.back(), "PUB_USR_ID", user);
  }
  const std::string anonymous = store.Create();
  pe::SessionObject own(&store, ids[0]);
  const auto u01 = [](const std::string& v) { return v == "u01" || v == "U01"; };
  EXPECT_EQ(own.EndOthersWith("pub_usr_id", u01), 2u);  // every value the caller calls the same
  std::string v;
  EXPECT_TRUE(store.Get(ids[0], "PUB_USR_ID", v));
  EXPECT_FALSE(store.Touch(ids[1]));
  EXPECT_TRUE(store.Touch(ids[2]));
  EXPECT_FALSE(store.Touch(ids[3]));
  EXPECT_TRUE(store.Touch(anonymous));
  EXPECT_EQ(store.EndSessionsWith("PUB_USR_ID", u01), 1u);  // no session kept
  EXPECT_EQ(store.Count(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Application values

TEST(ApplicationTest, ReadersKeepTheirSnapshotWhenAValueIsReplaced) {
  pe::ApplicationObject app;
  app.Set("App_A_strMenuinfo", pe::Table2D{{"01"}, {"予定"}});
  auto before = app.Get("APP_A_STRMENUINFO");
  app.Set("App_A_strMenuinfo", pe::Table2D{{"01", "02"}, {"予定", "施設"}});
  EXPECT_EQ(std::get<pe::Table2D>(*before)[0].size(), 1u);
  pe::Table2D now;
  ASSERT_TRUE(app.GetTable("app_a_strmenuinfo", now));
  EXPECT_EQ(now[0].size(), 2u);
  app.Set("App_strDispMenu", std::string("/01/"));
  EXPECT_EQ(app.GetText("App_strDispMenu"), "/01/");
  EXPECT_FALSE(app.GetTable("App_strDispMenu", now));
  EXPECT_EQ(app.GetText("missing"), "");
}

TEST(ApplicationTest, ConcurrentReplaceAndReadSeeWholeValues) {
  pe::ApplicationObject app;
  app.Set("T", pe::Table2D{std::vector<std::string>(10, "0"), std::vector<std::string>(10, "0")});
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          const std::string v = std::to_string(i);
          app.Set("T", pe::Table2D{std::vector<std::string>(10, v), std::vector<std::string>(10, v)});
        } else {
          pe::Table2D table;
          if (!app.GetTable("T", table)) { bad = true; continue; }
          for (const auto& col : table)
            for (const auto& cell : col)
              if (cell != table[0][0]) bad = true;  // a half-replaced value
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
}

// ---------------------------------------------------------------------------------------------
// Server.MapPath

TEST(MapPathTest, RelativeToThePageFolderAndNeverOutsideTheRoot) {
  pe::ServerObject server("/srv/root/", "asp/orgshift/Server");
  EXPECT_EQ(server.MapPath("./"), "/srv/root/asp/orgshift/Server");
  EXPECT_EQ(server.MapPath("."), "/srv/root/asp/orgshift/Server");
  EXPECT_EQ(server.MapPath(".\\attach\\u1"), "/srv/root/asp/orgshift/Server/attach/u1");
  EXPECT_EQ(server.MapPath("../../mail/x"), "/srv/root/asp/mail/x");
  EXPECT_EQ(server.MapPath("/menu.txt"), "/srv/root/menu.txt");
  EXPECT_EQ(server.MapPath("../../../.."), "");
  EXPECT_EQ(server.MapPath("a/../../../../../etc/passwd"), "");
  EXPECT_EQ(server.MapPath("/../etc"), "");
}

// ---------------------------------------------------------------------------------------------
// Request handling

class EchoClass : public pe::WebClass {
 public:
  using pe::WebClass::WebClass;
  void WebClass_Start() override {
    const std::string what = Request.QueryString("what");
    if (what == "throw") throw std::runtime_error("boom");
    if (what == "fail") throw pe::PageError("ERROR:INVALIDPARAMETER");
    if (what == "set") Session.Set("COUNT", "1");
    if (what == "map") {
      Response.Write(Server.MapPath("./"));
      return;
    }
    Response.Write("値=" + Request.QueryString("v") + ";user=" + Session("PUB_USR_ID") +
                   ";app=" + Application.GetText("A"));
  }
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : engine_(Config()) {
    engine_.AddPage("/asp/x/Page.ASP",
                    [](pe::PageContext& ctx) { return std::make_unique<EchoClass>(ctx); });
    engine_.SetLoginCheck([](const std::string& in, const std::string& pw, std::string& id,
                             std::string& err) {
      if (in == "down") {
        err = "database down";
        return pe::LoginResult::Failed;
      }
      if (text::EqualsNoCase(in, "admin") && pw == "p@ss word") {
        id = "admin";
        return pe::LoginResult::Accepted;
      }
      return pe::LoginResult::Rejected;
    });
    engine_.Application().Set("A", std::string("アプリ"));
  }
  static pe::EngineConfig Config() {
    pe::EngineConfig c;
    c.documentRoot = "/srv/root";
    c.port = 0;
    return c;
  }
  static std::string Header(const pe::Engine::RawReply& r, const std::string& name) {
    for (const auto& h : r.headers)
      if (h.first == name) return h.second;
    return "";
  }
  static std::string CookieOf(const pe::Engine::RawReply& r) {
    std::string c = Header(r, "Set-Cookie");
    return c.substr(0, c.find(';'));
  }
  pe::Engine engine_;
};

TEST_F(EngineTest, ReplyIsCp932TextWithNoStoreAndNosniff) {
  auto r = engine_.Handle("GET", "/ASP/X/page.asp", "v=%8ER%93c", "", "", "127.0.0.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, text::Utf8ToCp932("値=山田;user=;app=アプリ"));
  EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=Shift_JIS");
  EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
  EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Header(r, "Set-Cookie"), "");  // reading creates no session
  EXPECT_EQ(engine_.Handle("GET", "/asp/x/Page.ASP", "what=map", "", "", "").body,
            "/srv/root/asp/x");
}

TEST_F(EngineTest, FailuresAnswer500WithAnErrorBody) {
  auto r = engine_.Handle("GET", "/asp/x/Page.ASP", "what=throw", "", "", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "ERROR:INTERNAL");
  r = engine_.Handle("GET", "/asp/x/Page.ASP", "what=fail", "", "", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "ERROR:INVALIDPARAMETER");
  r = engine_.Handle("GET", "/other.asp", "", "", "", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("ERROR:"), std::string::npos);
  r = engine_.Handle("POST", "/asp/x/Page.ASP", "", "", "", "");
  EXPECT_EQ(r.status, 405);
  EXPECT_NE(r.body.find("ERROR:"), std::string::npos);
}

TEST_F(EngineTest, LoginStartsAFreshSessionWithTheUserAndLogoutEndsIt) {
  // A session that exists before the login is not reused (no fixation).
  auto pre = engine_.Handle("GET", "/asp/x/Page.ASP", "what=set", "", "", "");
  const std::string preCookie = CookieOf(pre);
  ASSERT_FALSE(preCookie.empty());

  auto login = engine_.Handle("POST", "/login", "", preCookie,
                              "USER_ID=ADMIN&PASSWORD=p%40ss+word", "");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, "OK");
  const std::string setCookie = Header(login, "Set-Cookie");
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  const std::string cookie = CookieOf(login);
  EXPECT_NE(cookie, preCookie);
  EXPECT_EQ(engine_.Handle("GET", "/asp/x/Page.ASP", "", preCookie, "", "").body,
            text::Utf8ToCp932("値=;user=;app=アプリ"));
  EXPECT_EQ(engine_.Handle("GET", "/asp/x/Page.ASP", "", cookie, "", "").body,
            text::Utf8ToCp932("値=;user=admin;app=アプリ"));

  auto logout = engine_.Handle("POST", "/logout", "", cookie, "", "");
  EXPECT_EQ(logout.body, "OK");
  EXPECT_EQ(engine_.Handle("GET", "/asp/x/Page.ASP", "", cookie, "", "").body,
            text::Utf8ToCp932("値=;user=;app=アプリ"));
}

TEST_F(EngineTest, RejectedAndFailedLogins) {
  auto r = engine_.Handle("POST", "/login", "", "", "USER_ID=admin&PASSWORD=wrong", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "ERROR:LOGIN");
  EXPECT_EQ(Header(r, "Set-Cookie"), "");
  r = engine_.Handle("POST", "/login", "", "", "USER_ID=down&PASSWORD=x", "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "ERROR:DBOPEN");  // the database is down: no refused login
  r = engine_.Handle("GET", "/login", "USER_ID=admin&PASSWORD=p%40ss+word", "", "", "");
  EXPECT_EQ(r.status, 405);  // a password never travels in a URL
}

TEST(MenuFileTest, SeedsMenuTableAndDisplayedMenus) {
  char tmpl[] = "/tmp/menuXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string content = text::Utf8ToCp932("# menus\r\n01, 予定\r\n\r\n02,施設予約,1\r\n52,管理,0\r\n");
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  pe::Table2D info;
  std::string disp, err;
  ASSERT_TRUE(pe::LoadMenuFile(tmpl, info, disp, err)) << err;
  unlink(tmpl);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], (std::vector<std::string>{"01", "02", "52"}));
  EXPECT_EQ(info[1], (std::vector<std::string>{"予定", "施設予約", "管理"}));
  EXPECT_EQ(disp, "/01/02/");
  EXPECT_FALSE(pe::LoadMenuFile("/nonexistent/menu.txt", info, disp, err));
}

// Fields are trimmed of blanks and tabs, a "#" starts a comment even inside a title, only a
// third field of "0" hides a menu, and a line without a code and a title stops the load.
TEST(MenuFileTest, LineRules) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> codes, titles;
    std::string disp;
    std::string invalid;  // the line quoted by the error, when the load fails
  } cases[] = {
      {"tabs and blanks around fields", "\t01\t,\t予定\t, 0 \r\n02 ,施設予約 , 1,x\r\n",
       {"01", "02"}, {"予定", "施設予約"}, "/02/", ""},
      {"comment inside a title", "01,予定#週\r\n", {"01"}, {"予定"}, "/01/", ""},
      {"empty title kept", "01,\r\n", {"01"}, {""}, "/01/", ""},
      {"no menus", "# none\r\n", {}, {}, "", ""},
      {"code alone", "01,予定\r\n02\r\n", {}, {}, "", "02"},
      {"empty code", "01,予定\r\n\t, 施設\r\n", {}, {}, "", "\t, 施設"},
  };
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/menuinfo.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text::Utf8ToCp932(c.file);
    pe::Table2D info;
    std::string disp, err;
    const bool ok = pe::LoadMenuFile(path, info, disp, err);
    if (!c.invalid.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, "menu file " + path + ": invalid line \"" + c.invalid + "\"");
      continue;
    }
    ASSERT_TRUE(ok) << err;
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0], c.codes);
    EXPECT_EQ(info[1], c.titles);
    EXPECT_EQ(disp, c.disp);
  }
}

// Over the network: the HTTP side serves several keep-alive requests on one connection and
// hands the raw query to the engine.
size_t Collect(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

// One request on a kept curl handle: the status, the body, and the connections it opened.
struct Fetched {
  CURLcode result = CURLE_OK;
  long code = 0, newConnections = 0;
  std::string body;
};
Fetched Fetch(CURL* curl, const std::string& url) {
  Fetched f;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  f.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.code);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &f.newConnections);
  return f;
}

TEST_F(EngineTest, ServesOverHttpWithKeepAlive) {
  std::string err;
  ASSERT_TRUE(engine_.Bind(err)) << err;
  std::thread server([this] { engine_.Run(); });
  CURL* curl = curl_easy_init();
  long connects = 0;
  for (int i = 0; i < 3; ++i) {
    const Fetched f = Fetch(curl, "http://127.0.0.1:" + std::to_string(engine_.Port()) +
                                      "/asp/x/Page.ASP?v=%82%A0" + std::to_string(i));
    ASSERT_EQ(f.result, CURLE_OK);
    connects += f.newConnections;
    EXPECT_EQ(f.code, 200);
    EXPECT_EQ(text::Cp932ToUtf8(f.body), "値=あ" + std::to_string(i) + ";user=;app=アプリ");
  }
  EXPECT_EQ(connects, 1);
  // A request line longer than the server takes still answers with an "ERROR:" body.
  std::string body;
  const std::string url = "http://127.0.0.1:" + std::to_string(engine_.Port()) +
                          "/asp/x/Page.ASP?v=" + std::string(20000, 'a');
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  EXPECT_GE(code, 400);
  EXPECT_EQ(body.rfind("ERROR:", 0), 0u) << body;
  curl_easy_cleanup(curl);
  engine_.Stop();
  server.join();
}

// A client that keeps its connection open for a next request does not hold up the stop:
// the server ends without waiting out the keep-alive time.
TEST(EngineStop, AnIdleKeptConnectionEndsAtOnce) {
  pe::EngineConfig config;
  config.port = 0;
  config.keepAliveIdle = std::chrono::seconds(120);
  pe::Engine engine(config);
  engine.AddPage("/asp/x/Page.ASP",
                 [](pe::PageContext& ctx) { return std::make_unique<EchoClass>(ctx); });
  std::string err;
  ASSERT_TRUE(engine.Bind(err)) << err;
  std::atomic<bool> ended{false};
  std::thread server([&] {
    engine.Run();
    ended = true;
  });
  CURL* curl = curl_easy_init();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(engine.Port()) + "/asp/x/Page.ASP?v=1";
  const Fetched f = Fetch(curl, url);
  ASSERT_EQ(f.result, CURLE_OK);
  EXPECT_EQ(f.code, 200);
  engine.Stop();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ended.load(); }, std::chrono::seconds(60)));
  server.join();
  // The kept connection is gone with the server.
  EXPECT_NE(Fetch(curl, url).result, CURLE_OK);
  curl_easy_cleanup(curl);
}

// Serves the engine on a thread of its own; Run's result once it has returned.
class Serving {
 public:
  explicit Serving(pe::Engine& engine)
      : thread_([this, &engine] {
          stopped_ = engine.Run();
          ended_ = true;
        }) {}
  ~Serving() {
    // A loop that never ends would hang the whole test binary at join: leave it behind.
    if (ended_) thread_.join(); else thread_.detach();
  }
  // Until Run has returned (false when it has not within a minute).
  bool Ended() {
    return testsupport::WaitUntil([this] { return ended_.load(); }, std::chrono::seconds(60));
  }
  bool Stopped() const { return stopped_; }

 private:
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// A stop that comes at any moment after Bind ends serving: before Run is called, while its
// loop starts, or later. The HTTP layer's own stop would be lost before its loop runs.
TEST(EngineStop, AStopAtAnyMomentAfterBindEndsServing) {
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    pe::EngineConfig config;
    config.port = 0;
    config.threads = 2;
    // Left behind, with its thread, when it does not end.
    auto engine = std::make_unique<pe::Engine>(config);
    std::string err;
    ASSERT_TRUE(engine->Bind(err)) << err;
    std::unique_ptr<Serving> serving;
    if (i % 2 == 0) {
      engine->Stop();  // before Run
      serving = std::make_unique<Serving>(*engine);
    } else {
      serving = std::make_unique<Serving>(*engine);
      engine->Stop();  // while Run starts
    }
    const bool ended = serving->Ended();
    if (!ended) {
      serving.reset();
      engine.release();
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(serving->Stopped());
  }
}

// The listening socket fails while the engine serves (here: shut down behind its back, as
// accept() then fails): Run returns false, since no one asked it to stop, and a later Stop
// touches nothing.
TEST(EngineStop, AListenerThatFailsEndsRunWithFalse) {
  pe::EngineConfig config;
  config.port = 0;
  auto engine = std::make_unique<pe::Engine>(config);
  engine->AddPage("/asp/x/Page.ASP",
                  [](pe::PageContext& ctx) { return std::make_unique<EchoClass>(ctx); });
  std::string err;
  ASSERT_TRUE(engine->Bind(err)) << err;
  auto serving = std::make_unique<Serving>(*engine);
  CURL* curl = curl_easy_init();
  const Fetched f =
      Fetch(curl, "http://127.0.0.1:" + std::to_string(engine->Port()) + "/asp/x/Page.ASP?v=1");
  curl_easy_cleanup(curl);
  ASSERT_EQ(f.code, 200);
  int listening = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int accepting = 0;
    socklen_t alen = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == engine->Port() &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 && accepting) {
      ::shutdown(fd, SHUT_RDWR);
      ++listening;
      break;
    }
  }
  ASSERT_EQ(listening, 1);
  const bool ended = serving->Ended();
  if (!ended) {
    serving.reset();
    engine.release();
  }
  ASSERT_TRUE(ended);
  EXPECT_FALSE(serving->Stopped());
  engine->Stop();
}

// Each stop closes each descriptor of the listening socket once and no other file: 2,000
// stops of an engine that clients keep busy, with a library preloaded that watches the closes
// (a number closed twice may by then name a file that another thread has just opened).
TEST(EngineStop, EveryStopClosesTheListeningSocketsDescriptorsOnce) {
#if defined(__SANITIZE_THREAD__)
  // The watch holds its own lock inside its accept(); the thread sanitizer reports that lock
  // and, while writing the report, calls close(), which waits on the same lock for ever. The
  // plain and address-sanitizer runs carry this test.
  GTEST_SKIP() << "the close watch cannot run under the thread sanitizer";
#endif
  std::string output;
  const int status = testsupport::Run({ORGTEST_STOP_CHURN, "2000"}, "",
                                      {std::string("LD_PRELOAD=") + ORGTEST_CLOSE_WATCH}, &output,
                                      std::chrono::minutes(10));
  EXPECT_EQ(status, 0) << output;
}

// The accept backlog the kernel holds for the IPv4 TCP socket listening on the port, as it
// reports it over sock_diag (what "ss -ltn" shows as Send-Q); -1 when there is none.
long ListenBacklog(int port) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << TCP_LISTEN;
  long backlog = -1;
  if (::send(nl, &msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[32768];
    for (bool done = false; !done;) {
      ssize_t n = ::recv(nl, buf, sizeof buf, 0);
      if (n <= 0) break;
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(d->id.idiag_sport) == port) backlog = d->idiag_wqueue;
      }
    }
  }
  ::close(nl);
  return backlog;
}

// The listening socket takes the system's backlog, not the HTTP layer's 5, and the port is
// not shared: a second server on it, or any socket asking to share it, is refused.
TEST_F(EngineTest, ListensWithTheFullBacklogOnAPortOfItsOwn) {
  std::string err;
  ASSERT_TRUE(engine_.Bind(err)) << err;
  long somaxconn = SOMAXCONN;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  EXPECT_EQ(ListenBacklog(engine_.Port()), std::min<long>(SOMAXCONN, somaxconn));

  pe::EngineConfig second = Config();
  second.port = engine_.Port();
  pe::Engine other(second);
  EXPECT_FALSE(other.Bind(err));
  EXPECT_EQ(err, "cannot listen on 127.0.0.1:" + std::to_string(engine_.Port()) +
                     ": address already in use");

  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  int yes = 1;
  ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(engine_.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(s);
}

// A POST with no body and no Content-Length (a bare "curl -X POST .../logout") is a POST with
// an empty body: logout answers OK, login is rejected, and the connection serves on.
TEST_F(EngineTest, APostWithoutContentLengthHasAnEmptyBody) {
  std::string err;
  ASSERT_TRUE(engine_.Bind(err)) << err;
  std::thread server([this] { engine_.Run(); });
  CURL* curl = curl_easy_init();
  const std::string base = "http://127.0.0.1:" + std::to_string(engine_.Port());
  const struct {
    const char* path;
    long status;
    const char* body;
  } cases[] = {
      {"/logout", 200, "OK"},
      {"/login", 403, "ERROR:LOGIN"},
      {"/asp/x/Page.ASP", 405, "ERROR:METHOD"},
  };
  long connects = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
    const Fetched f = Fetch(curl, base + c.path);
    ASSERT_EQ(f.result, CURLE_OK);
    connects += f.newConnections;
    EXPECT_EQ(f.code, c.status);
    EXPECT_EQ(f.body, c.body);
  }
  EXPECT_EQ(connects, 1);
  curl_easy_cleanup(curl);
  engine_.Stop();
  server.join();
}

}  // namespace
