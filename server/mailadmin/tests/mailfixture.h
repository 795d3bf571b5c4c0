// A mail server folder with the tool stand-ins, a settings file, a test database and, for the
// proxy route, the running proxy stand-in; each call gets a fresh web-class instance.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/mailadmin/mailadmin.h"
#include "server/mailadmin/tests/routecases.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"

namespace mailtest {

// One web-class instance with its own request context.
struct WebCall {
  pageengine::PageContext ctx;
  pageengine::ApplicationObject app;
  orgshift::ShiftSrvOptions options;
  std::unique_ptr<orgshift::SHIFTSRV> web;
  std::string Reply() const { return ctx.response.Buffer(); }
};

class MailWorld {
 public:
  // Builds the folders and the settings; starts the proxy for the proxy route.
  void SetUp(Route route, testsupport::DbKind db = testsupport::DbKind::SQLite);
  void TearDown();

  std::unique_ptr<WebCall> Web();
  // Rewrites the settings file with a key changed ("" removes it).
  void SetSetting(const std::string& key, const std::string& value);
  // Starts (or restarts) the proxy with extra settings ("--allow", "10.0.0.1" ...).
  void StartProxy(const std::vector<std::string>& extra = {});
  void StopProxy() { proxy_.Stop(); }

  // A list folder with both member files holding `content` (CP932 bytes).
  void MakeList(const std::string& name, const std::string& content);
  std::string ReadFile(const std::string& path) const;
  bool FileExists(const std::string& path) const;
  void WriteFile(const std::string& path, const std::string& bytes) const;
  // Runs one of the tools directly (as the mail server administrator would).
  std::string RunTool(const std::vector<std::string>& args) const;
  // Replaces a tool by a script.
  void ReplaceTool(const std::string& name, const std::string& script) const;

  const std::string& mail() const { return mail_; }
  std::string imailPath() const { return mail_ + "/"; }
  std::string lists() const { return mail_ + "/Lists"; }
  const std::string& proxyLog() const { return proxyLog_; }
  testsupport::TestDb& db() { return db_; }
  Route route() const { return route_; }
  int port() const { return port_; }

 private:
  void WriteIni();

  Route route_ = Route::Local;
  std::unique_ptr<testsupport::TempDir> tmp_;
  std::string mail_, pageDir_, docRoot_, proxyLog_;
  std::map<std::string, std::string> settings_;
  testsupport::TestDb db_;
  testsupport::Process proxy_;
  int port_ = 0;
};

// Parameterised over the two routes.
class RouteTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override { world.SetUp(GetParam()); }
  void TearDown() override { world.TearDown(); }
  MailWorld world;
};

// User data array of the user registration: 0 id, 3 password, 5 alias, 6 alias flag.
orgshift::MailUser UserData(const std::string& id, const std::string& password,
                                  const std::string& alias = "", const std::string& aliasFlag = "0");

// True when accounts.txt holds the id with a hash of the password.
bool AccountHasPassword(const MailWorld& w, const std::string& id, const std::string& password);
bool HasAccount(const MailWorld& w, const std::string& id);
// The alias's address in aliases.txt, "" when absent.
std::string AliasTarget(const MailWorld& w, const std::string& alias);

}  // namespace mailtest
