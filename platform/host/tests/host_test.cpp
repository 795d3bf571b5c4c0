// The browser host and the message-box seam, offscreen.
#include <httplib.h>

#include <QApplication>
#include <QLineEdit>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/host/host.h"
#include "platform/host/prompter.h"
#include "platform/inet/http.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"
#include "tests/support/testdb.h"

namespace {

// Qt allows one QApplication at a time, so the first call creates it and later calls share it. Qt
// keeps using argc and argv, which therefore must be static, and the object is never deleted.
QApplication* App() {
  static int argc = 1;
  static char name[] = "host_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

// The option may stand before or after the address. The refused rows are an option without its
// file, no address, two addresses and an unknown option.
TEST(HostCommandLine, Table) {
  struct Case {
    QStringList args;
    std::string address, jar;
    bool ok;
  } cases[] = {
      {{"http://h:8080/asp/admin/orgshift/DOCMAIN.VBD"}, "http://h:8080/asp/admin/orgshift/DOCMAIN.VBD", "", true},
      {{"http://h/x", "--cookie-jar", "jar.txt"}, "http://h/x", "jar.txt", true},
      {{"--cookie-jar", "jar.txt", "http://h/x"}, "http://h/x", "jar.txt", true},
      {{"http://h/x", "--cookie-jar"}, "", "", false},
      {{}, "", "", false},
      {{"http://h/x", "http://h/y"}, "", "", false},
      {{"http://h/x", "--verbose"}, "", "", false},
  };
  for (const auto& c : cases) {
    const auto cl = host::ParseCommandLine(c.args);
    EXPECT_EQ(cl.error.empty(), c.ok) << c.args.join(" ").toStdString();
    if (c.ok) {
      EXPECT_EQ(cl.address, c.address);
      EXPECT_EQ(cl.cookieJar, c.jar);
    }
  }
}

TEST(BrowserHost, NavigatesHttpOnlyRelativeToTheDocument) {
  App();
  host::BrowserHost h("http://srv:8080/asp/admin/orgshift/DOCMAIN.VBD");
  host::RecordingNavigator nav;
  h.SetNavigator(&nav);
  EXPECT_EQ(h.LocationURL(), h.LocationName());
  // Resolved from the folder /asp/admin/orgshift/: two steps up lead to /asp/, and
  // admin/Adm010.asp goes below that.
  EXPECT_TRUE(h.NavigateTo("../../admin/Adm010.asp", "main"));
  EXPECT_TRUE(h.NavigateTo("https://other/x", ""));
  EXPECT_FALSE(h.NavigateTo("file:///etc/passwd", "main"));
  EXPECT_FALSE(h.NavigateTo("javascript:alert(1)", "main"));
  ASSERT_EQ(nav.opened.size(), 2u);
  EXPECT_EQ(nav.opened[0].first, "http://srv:8080/asp/admin/Adm010.asp");
  EXPECT_EQ(nav.opened[0].second, "main");
  EXPECT_EQ(nav.opened[1].first, "https://other/x");

  EXPECT_FALSE(h.WentBack());
  h.GoBack();
  EXPECT_TRUE(h.WentBack());
}

TEST(Prompter, ScriptedAnswersAndRecords) {
  host::ScriptedPrompter p;
  // Declared after p, so it is destroyed first and the global pointer is cleared while p still
  // exists.
  host::ScopedPrompter scope(&p);
  // The one queued answer serves the first box. The second finds the queue empty and takes default
  // 2, index 1 of Yes and No, so No; the third has only Ok.
  p.Then(host::MsgAnswer::Cancel);
  EXPECT_EQ(host::MsgBox("移動しますか？", host::MsgButtons::OkCancel, host::MsgIcon::Question,
                         "所属情報"),
            host::MsgAnswer::Cancel);
  // Unscripted: the default button.
  EXPECT_EQ(host::MsgBox("続けますか？", host::MsgButtons::YesNo, host::MsgIcon::Question, "", 2),
            host::MsgAnswer::No);
  EXPECT_EQ(host::MsgBox("完了"), host::MsgAnswer::Ok);
  ASSERT_EQ(p.Shown().size(), 3u);
  EXPECT_EQ(p.Shown()[0].title, "所属情報");
  EXPECT_EQ(p.Shown()[0].icon, host::MsgIcon::Question);
  EXPECT_EQ(p.Shown()[0].answer, host::MsgAnswer::Cancel);
  EXPECT_EQ(p.Texts()[2], "完了");
  EXPECT_EQ(p.Pending(), 0u);
}

// A login page on the loopback address that accepts one user and password. Both outcomes answer
// with the default success status, so a client has to tell them apart by the body, OK or
// ERROR:LOGIN.
class LoginServer {
 public:
  LoginServer() {
    server_.Post("/login", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("USER_ID") == "admin" && req.get_param_value("PASSWORD") == "pw") {
        res.set_header("Set-Cookie", "SID=good; Path=/; HttpOnly");
        res.set_content("OK", "text/plain");
      } else {
        res.set_content("ERROR:LOGIN", "text/plain");
      }
    });
    // Bound here on a port of the kernel's choosing: no other test can hold it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Until the loop runs, stop() would not end it and the destructor would wait for ever.
    testsupport::WaitUntil([this] { return server_.is_running(); });
  }
  ~LoginServer() {
    server_.stop();
    // The thread uses server_, so it must have finished before the members are destroyed.
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
};

TEST(LoginDialog, WrongPasswordStaysOpenThenLogsIn) {
  App();
  LoginServer server;
  inet::SetBrowserSession(nullptr);
  host::LoginDialog dialog("127.0.0.1", server.Port());
  dialog.userEdit()->setText("admin");
  dialog.passwordEdit()->setText("nope");
  EXPECT_FALSE(dialog.TryLogin());
  EXPECT_TRUE(dialog.passwordEdit()->text().isEmpty());  // never kept
  EXPECT_EQ(inet::BrowserSession(), nullptr);
  // 0 is the result a QDialog starts with, so accept() has not been called.
  EXPECT_EQ(dialog.result(), 0);
  // Only the password is typed again: the login succeeds because the failed attempt left the user
  // id in its field.
  dialog.passwordEdit()->setText("pw");
  EXPECT_TRUE(dialog.TryLogin());
  EXPECT_TRUE(dialog.passwordEdit()->text().isEmpty());
  ASSERT_NE(inet::BrowserSession(), nullptr);
  EXPECT_EQ(inet::BrowserSession()->CookieHeaderFor("127.0.0.1", server.Port()), "SID=good");
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  inet::SetBrowserSession(nullptr);
}

// A refused login is shown through the documents' words for its code, with the server it went
// to; nothing listening is a code with words, not the transport's English.
TEST(LoginDialog, ShowsTheWordsOfTheReplyCode) {
  App();
  LoginServer server;
  // Installed for the whole process, hence the reset at the end; it echoes both arguments so that
  // the shown text reveals them.
  host::SetReplyWords([](const std::string& reply, const std::string& at) {
    return "words for " + reply + " at " + at;
  });
  const std::string here = "127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    // The first row gets a refusal from the server, the second no connection at all, and both must
    // come through the same words function.
    int port;
    std::string shown;
  } cases[] = {
      {server.Port(), "words for ERROR:LOGIN at " + here},
      {1, "words for ERROR:-4 at 127.0.0.1:1"},  // nothing listens on port 1
  };
  for (const Case& c : cases) {
    host::LoginDialog dialog("127.0.0.1", c.port);
    dialog.show();
    dialog.userEdit()->setText("admin");
    dialog.passwordEdit()->setText("nope");
    EXPECT_FALSE(dialog.TryLogin());
    EXPECT_EQ(dialog.errorText().toStdString(), "ログインできませんでした。\n" + c.shown);
  }
  host::SetReplyWords(nullptr);
}

TEST(EstablishSession, FromACookieFile) {
  App();
  testsupport::TempDir dir;
  const std::string jar = dir.path() + "/jar";
  // The fields are host, subdomain flag, path, secure flag, expiry, name and value, separated by
  // tabs; the prefix marks an HttpOnly cookie. The temporary stream closes at the end of the
  // statement, so the file is complete before it is read.
  std::ofstream(jar) << "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tSID\tsaved\n";
  std::string err;
  ASSERT_TRUE(host::EstablishSession("http://127.0.0.1:8080/asp/x/DOCMAIN.VBD", jar, nullptr, err))
      << err;
  EXPECT_EQ(inet::BrowserSession()->CookieHeaderFor("127.0.0.1", 8080), "SID=saved");
  // The file names no port, yet the cookie set up for a page on 8080 is withheld from port 80.
  EXPECT_EQ(inet::BrowserSession()->CookieHeaderFor("127.0.0.1", 80), "");
  inet::SetBrowserSession(nullptr);
  // The scheme is refused here although the file has a cookie for the host; in the next line the
  // host has none in the file.
  EXPECT_FALSE(host::EstablishSession("ftp://127.0.0.1/x", jar, nullptr, err));
  EXPECT_FALSE(host::EstablishSession("http://192.0.2.7/x", jar, nullptr, err));
  EXPECT_EQ(inet::BrowserSession(), nullptr);
  // The server's address without a page: refused at once in words, with the page's shape.
  for (const char* address : {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/asp/"}) {
    err.clear();
    EXPECT_FALSE(host::EstablishSession(address, jar, nullptr, err)) << address;
    EXPECT_NE(err.find("ページの名前がありません"), std::string::npos) << address << ": " << err;
    // The example keeps the server that was given and adds the default page, kChartPage.
    EXPECT_NE(err.find("http://127.0.0.1:8080/asp/admin/orgshift/DOCMAIN.VBD"), std::string::npos) << err;
  }
  EXPECT_EQ(inet::BrowserSession(), nullptr);
}

}  // namespace
