/*
 * Builds a temporary mail server folder, settings file and database for the tests, and reads the
 * resulting account and alias tables back. SetUp has to run first, because it fixes the paths the
 * other methods build on. settings_ is what the ini file is generated from, so a change to it
 * counts only once WriteIni has run. Web loads the route properties from that file into a new
 * instance, so a WebCall made before a change keeps the values it loaded. The table helpers read
 * the folder directly, whichever route wrote to it.
 */
#include "mailfixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crypto/crypto.h"

namespace fs = std::filesystem;

namespace mailtest {

void MailWorld::SetUp(Route route, testsupport::DbKind db) {
  route_ = route;
  tmp_ = std::make_unique<testsupport::TempDir>();
  mail_ = tmp_->path() + "/mail";
  docRoot_ = tmp_->path() + "/www";
  pageDir_ = docRoot_ + "/asp/orgshift/Server";
  proxyLog_ = tmp_->path() + "/proxy.log";
  fs::create_directories(mail_ + "/Lists");
  fs::create_directories(pageDir_);
  for (const char* tool : {"adduser.exe", "addalias.exe"}) {
    fs::create_symlink(testsupport::BinDir() + "/" + tool, mail_ + "/" + tool);
  }
  std::string err;
  ASSERT_TRUE(testsupport::CreateTestDb(db, db_, err)) << err;
  // The proxy port "1" is only a starting value: StartProxy replaces it with the port really in
  // use, while on the local route it stays.
  settings_ = {{"LOCAL_DB_DSN", db_.dsn},
               {"ML_FOLDER", mail_},
               {"ML_MODE", "2"},
               {"ML_SERVER", "example.jp"},
               {"ML_SERVERIP", "127.0.0.1"},
               {"ML_EXEPROXY_PORT", "1"},
               {"ML_ISLOCAL", route == Route::Local ? "True" : "False"}};
  if (route == Route::Proxy) {
    StartProxy();
  } else {
    WriteIni();
  }
}

void MailWorld::TearDown() { proxy_.Stop(); }

void MailWorld::StartProxy(const std::vector<std::string>& extra) {
  // A running proxy is stopped first, so the method also serves to restart it with other options.
  // The port may differ afterwards, which is why the ini file is written again below.
  proxy_.Stop();
  std::vector<std::string> options{"--log", proxyLog_};
  options.insert(options.end(), extra.begin(), extra.end());
  port_ = testsupport::StartMailProxy(proxy_, mail_, options);
  ASSERT_GT(port_, 0);
  settings_["ML_EXEPROXY_PORT"] = std::to_string(port_);
  WriteIni();
}

void MailWorld::SetSetting(const std::string& key, const std::string& value) {
  if (value.empty()) {
    settings_.erase(key);
  } else {
    settings_[key] = value;
  }
  WriteIni();
}

void MailWorld::WriteIni() {
  std::string text;
  for (const auto& [k, v] : settings_) text += k + " = " + v + "\r\n";
  WriteFile(pageDir_ + "/SHIFTSRV.ini", text);
}

std::unique_ptr<WebCall> MailWorld::Web() {
  auto call = std::make_unique<WebCall>();
  // This names the same folder as pageDir_, where WriteIni puts SHIFTSRV.ini; the two have to
  // change together.
  call->ctx.server = pageengine::ServerObject(docRoot_, "asp/orgshift/Server");
  // The context points into its own WebCall. The object lives on the heap, so the pointer stays
  // valid when the unique_ptr is handed to the caller.
  call->ctx.application = &call->app;
  call->options.dbUser = db_.user;
  call->options.dbPassword = db_.password;
  call->web = std::make_unique<orgshift::SHIFTSRV>(call->ctx, call->options);
  call->web->USR_MST = "T_USER";
  call->web->SEC_MST = "T_SECTION";
  // The account and alias steps find the route in the properties, loaded by their caller.
  std::string err;
  call->web->ComIniFileLoad("ML_ISLOCAL", call->web->MailC_IsLocalIMail, err);
  call->web->ComIniFileLoad("ML_SERVERIP", call->web->MailC_defult_imap_server_ip, err);
  call->web->ComIniFileLoad("ML_EXEPROXY_PORT", call->web->MailC_ExeProxy_port, err);
  return call;
}

void MailWorld::MakeList(const std::string& name, const std::string& content) {
  fs::create_directories(lists() + "/" + name);
  WriteFile(lists() + "/" + name + "/users.lst", content);
  WriteFile(lists() + "/" + name + "/users.txt", content);
}

std::string MailWorld::ReadFile(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened yields "", so a table that was never written reads as one without
  // rows.
  ss << in.rdbuf();
  return ss.str();
}

bool MailWorld::FileExists(const std::string& path) const { return fs::exists(path); }

void MailWorld::WriteFile(const std::string& path, const std::string& bytes) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string MailWorld::RunTool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{mail_ + "/" + args[0]};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  std::string out;
  testsupport::Run(argv, "", {}, &out);
  return out;
}

void MailWorld::ReplaceTool(const std::string& name, const std::string& script) const {
  std::string path = mail_ + "/" + name;
  // The entry is a symlink to the built tool. Writing through it would overwrite the shared
  // binary, so the link goes first.
  fs::remove(path);
  WriteFile(path, "#!/bin/sh\n" + script + "\n");
  chmod(path.c_str(), 0755);
}

orgshift::MailUser UserData(const std::string& id, const std::string& password,
                            const std::string& alias, const std::string& aliasFlag) {
  return {id, password, alias, aliasFlag, ""};
}

namespace {

std::map<std::string, std::string> Table(const MailWorld& w, const std::string& file) {
  std::map<std::string, std::string> rows;
  std::istringstream in(w.ReadFile(w.mail() + "/" + file));
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    // The split is at the first tab and a line without one is skipped; for a repeated key the last
    // row wins.
    if (tab != std::string::npos) rows[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return rows;
}

}  // namespace

bool HasAccount(const MailWorld& w, const std::string& id) { return Table(w, "accounts.txt").count(id) > 0; }

bool AccountHasPassword(const MailWorld& w, const std::string& id, const std::string& password) {
  auto rows = Table(w, "accounts.txt");
  auto it = rows.find(id);
  if (it == rows.end()) return false;
  return crypto::VerifyPassword(it->second, password);
}

std::string AliasTarget(const MailWorld& w, const std::string& alias) {
  auto rows = Table(w, "aliases.txt");
  auto it = rows.find(alias);
  return it == rows.end() ? "" : it->second;
}

}  // namespace mailtest
