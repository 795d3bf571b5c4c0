/*
 * Builds a small organisation in a test database and lets tests send requests to the service that
 * works on it. OrgTest::SetUp inserts sections, users and members, prepares the server's folder,
 * and then either starts the server process or creates a LocalOrg that answers inside the test
 * process. A Client hides that choice: it sends through HTTP or through LocalOrg::Handle, and in
 * process it carries the session cookie from reply to request. The rows must exist before the
 * service is set up, and the service must answer before the administrator logs in. SetIni and the
 * settings file share ini_, while the SQL helpers share conn_.
 */
#include "server/maintenance/tests/fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "server/mailadmin/mailadmin.h"
#include "server/maintenance/shiftsrv_host.h"

namespace mainttest {

namespace fs = std::filesystem;

// Whether a process waits for a lock on the file or folder with this inode (/proc/locks marks
// a waiter with "->").
bool SomeoneWaitsOn(ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  // A lock line names its file as major:minor:inode followed by a blank. With the colon and the
  // blank included, inode 5678 matches "08:01:5678 " but neither 15678 nor 56789.
  const std::string tail = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(tail) != std::string::npos) return true;
  }
  return false;
}

LocalOrg::LocalOrg(const testsupport::TestDb& db, const std::string& root) {
  orgshift::RegisterMaintenanceMembers(members_);
  orgshift::RegisterMailAdminMembers(members_);
  options_.dbUser = db.user;
  options_.dbPassword = db.password;
  // The options point to the table inside this object, and the callbacks below capture this, so a
  // LocalOrg must stay at its address while the engine lives.
  options_.members = &members_;
  pageengine::EngineConfig config;
  config.documentRoot = root;
  // As orgshift_s: a session per worker stays open between requests, so a request pays no
  // connect (on PostgreSQL a server process and a password exchange each time).
  odbc::KeepConnections(config.threads);
  engine_ = std::make_unique<pageengine::Engine>(config);
  engine_->AddPage(orgshift::kShiftSrvPagePath, [this](pageengine::PageContext& ctx) {
    return std::make_unique<orgshift::SHIFTSRV>(ctx, options_);
  });
  // As the host program: the login reads the data source from the settings file each time.
  const std::string page = orgshift::kShiftSrvPagePath;
  // Takes the folder part of the page path without its leading slash: for "/a/b/page" the last
  // slash is at 4, so substr(1, 3) gives "a/b".
  const std::string iniPath =
      pageengine::ServerObject(root, page.substr(1, page.rfind('/') - 1)).MapPath("./") +
      "/./SHIFTSRV.ini";
  engine_->SetLoginCheck([this, iniPath](const std::string& userIn, const std::string& password,
                                         const std::string& clientAddr, std::string& userId,
                                         std::string& stamp, std::string& errText) {
    std::string dsn;
    // A data source that cannot be read refuses the login before guard_ is asked, and errText
    // carries the reason.
    if (orgshift::SettingsFile(iniPath).Lookup("LOCAL_DB_DSN", dsn, errText) != 0) {
      return pageengine::LoginResult::Failed;
    }
    return guard_.Check(dsn, options_.dbUser, options_.dbPassword, userIn, password, clientAddr,
                        userId, stamp, errText);
  });
  pageengine::Table2D menuInfo(2);
  std::string dispMenu, err;
  // EXPECT is used here because gtest's ASSERT macros return from the function and cannot be used
  // in a constructor. After a failure the set-up therefore goes on with whatever menuInfo holds.
  EXPECT_TRUE(pageengine::LoadMenuFile(root + "/menuinfo.txt", menuInfo, dispMenu, err)) << err;
  engine_->Application().Set("App_A_strMenuinfo", menuInfo);
  engine_->Application().Set("App_strDispMenu", dispMenu);
  pageengine::Table2D hierarchy(12);
  EXPECT_EQ(orgshift::BuildSecHierarchical(db.dsn, db.user, db.password, hierarchy, err), 0)
      << err;
  engine_->Application().Set("App_A_strSec_hierarchical", hierarchy);
}

// The kept sessions close with the service, before the test's database goes.
LocalOrg::~LocalOrg() {
  engine_.reset();
  odbc::KeepConnections(0);
}

pageengine::Engine::RawReply LocalOrg::Handle(const std::string& method,
                                              const std::string& rawQuery,
                                              const std::string& cookie,
                                              const std::string& formBody,
                                              const std::string& path) {
  return engine_->Handle(method, path, rawQuery, cookie, formBody, "127.0.0.1");
}

void Client::TakeCookie(const pageengine::Engine::RawReply& reply) {
  for (const auto& [name, value] : reply.headers) {
    if (name != "Set-Cookie") continue;
    // Keeps the name=value pair without its attributes: "S=abc; path=/" becomes "S=abc". An
    // emptied cookie, "S=; path=/", leaves "S=" and is dropped, so the next request goes out
    // without a session. With several Set-Cookie headers the last one wins.
    cookie_ = value.substr(0, value.find(';'));
    if (!cookie_.empty() && cookie_.back() == '=') cookie_.clear();  // the session ended
  }
}

bool Client::Login(const std::string& userId, const std::string& password) {
  if (http_) return http_->Login(userId, password);
  // The current cookie goes along with the login, and the reply's cookie is taken even when the
  // login is refused. Success needs both status 200 and a body of exactly "OK".
  auto r = local_->Handle("POST", "", cookie_,
                          orgtest::BuildQuery({{"USER_ID", userId}, {"PASSWORD", password}}),
                          "/login");
  TakeCookie(r);
  return r.status == 200 && r.body == "OK";
}

std::string Client::Get(const std::string& query) {
  if (http_) {
    orgtest::HttpReply r = http_->Get(std::string(orgshift::kShiftSrvPagePath) + "?" + query);
    // Status 0 means that no HTTP reply arrived. Other statuses, errors included, are not reported
    // here; the caller sees just the body.
    if (r.status == 0) return "TRANSPORT:" + r.error;
    return r.body;
  }
  auto r = local_->Handle("GET", query, cookie_, "");
  TakeCookie(r);
  return text::Cp932ToUtf8(r.body);
}

int Client::HeadStatus(const std::string& query) {
  if (http_) return http_->Head(std::string(orgshift::kShiftSrvPagePath) + "?" + query).status;
  return local_->Handle("HEAD", query, cookie_, "").status;
}

void OrgTest::SetUp() {
  DbTest::SetUp();
  // A fatal failure or a skip in the base SetUp returns from that function alone, so it has to be
  // checked here before the database is used.
  if (HasFatalFailure() || IsSkipped()) return;
  conn_ = db_.Connect();
  mailDir_ = tmp_.path() + "/mail";
  fs::create_directories(mailDir_ + "/Lists");
  fs::create_directories(mailDir_ + "/users");

  // The organisation: a root with two branches, the administrators' section and four users.
  AddSection("0000", "R", "9999", "001", "0000", "R");
  AddSection("ADMN", "管理者", "9999", "002", "ADMN", "管理者");
  // The parent, the code path and the name path are stored as given, so they must agree: 0002 lies
  // under 0001, whose path is 0000/0001, and so gets 0000/0001/0002. The two top sections name
  // 9999 as parent, for which no row is inserted.
  AddSection("0001", "A", "0000", "001", "0000/0001", "/ A");
  AddSection("0002", "B", "0001", "001", "0000/0001/0002", "/ A / B");
  AddSection("0003", "C", "0002", "001", "0000/0001/0002/0003", "/ A / B / C");
  AddSection("0004", "D", "0000", "002", "0000/0004", "/ D");
  AddUser("admin", "adminpw");
  AddMember("ADMN", "admin", "001", "1");
  for (const char* u : {"u01", "u02", "u03"}) AddUser(u);
  AddMember("0001", "u01", "001", "1");
  AddMember("0001", "u02", "002");
  AddMember("0001", "u03", "003");

  ini_ = {{"ML_FOLDER", mailDir_},
          {"ML_SERVER", "example.jp"},
          {"ML_ISLOCAL", "True"},
          {"ML_READ_ATTACH_PATH", "/attach/read/"},
          {"ML_SEND_ATTACH_PATH", "/attach/send/"},
          {"ML_SAVE_ATTACH_PATH", "/attach/save/"}};
  orgtest::ServerSetup setup;
  setup.settings = ini_;
  setup.menuFile = "01,スケジュール\n07,メール\n20,施設予約\n23,Webメール\n50,掲示板,0\n";
  // Configure may change the settings and the menu, so it has to run before Start or Prepare
  // receives setup.
  Configure(setup);
  std::string err;
  if (OverHttp()) {
    ASSERT_TRUE(server_.Start(db_, err, setup)) << err;
  } else {
    ASSERT_TRUE(server_.Prepare(db_, err, setup)) << err;
    local_ = std::make_unique<LocalOrg>(db_, server_.Root());
  }
  root_ = server_.Root();
  for (const char* a : {"read", "send", "save"}) fs::create_directories(root_ + "/attach/" + a);
  // ini_ starts again from the defaults and then takes the settings as Configure left them. It
  // must hold the full set, because SetIni writes the whole file from it and a default not listed
  // here would vanish from the file.
  ini_ = orgtest::DefaultSettings(db_.dsn);
  for (const auto& [k, v] : setup.settings) SetIni(k, v);
  admin_ = std::make_unique<Client>(LoggedIn("admin", "adminpw"));
}

void OrgTest::TearDown() {
  server_.Stop();
  // An in-process client holds a plain pointer to the LocalOrg, so admin_ goes before local_.
  // Clients that a test makes itself must not be used after this either.
  admin_.reset();
  local_.reset();
}

Client OrgTest::NewClient() {
  return OverHttp() ? Client(server_.Client()) : Client(*local_);
}

int OrgTest::ServerPid() const { return OverHttp() ? server_.Pid() : ::getpid(); }

void OrgTest::RequestBehindUncommitted(const std::string& sql,
                                       const std::function<std::string()>& request,
                                       std::string& reply) {
  odbc::Connection other = db_.Connect();
  odbc::Error err;
  ASSERT_TRUE(other.BeginTrans(err)) << err.StandardText();
  ASSERT_TRUE(other.Execute(sql, {}, err)) << err.StandardText();
  std::thread sender([&] { reply = request(); });
  std::string why;
  const bool blocked = testsupport::WaitUntilBlocked(db_, ServerPid(), why);
  // The commit and the join come before the check of blocked. An ASSERT that returned while the
  // thread was still joinable would end the whole test process, and without the commit a waiting
  // request might never finish. For the same reason the commit is checked with EXPECT. The join
  // also makes reply complete before the caller reads it.
  EXPECT_TRUE(other.CommitTrans(err)) << err.StandardText();
  sender.join();
  ASSERT_TRUE(blocked) << why;
}

void OrgTest::SetIni(const std::string& key, const std::string& value) {
  bool found = false;
  for (auto& kv : ini_) {
    if (kv.first == key) {
      kv.second = value;
      found = true;
    }
  }
  // A key not yet present is appended; an existing one keeps its place in the file.
  if (!found) ini_.emplace_back(key, value);
  server_.WriteShiftSrvIni(orgtest::SettingsText(ini_));
}

Client OrgTest::LoggedIn(const std::string& user, const std::string& password) {
  Client c = NewClient();
  // ASSERT cannot be used in a function that returns a value, so after a refused login the test is
  // marked failed but goes on with a client that is not logged in.
  EXPECT_TRUE(c.Login(user, password)) << user;
  return c;
}

std::string OrgTest::Get(const std::string& query) { return GetAs(*admin_, query); }

std::string OrgTest::GetAs(Client& client, const std::string& query) {
  return client.Get(query);
}

Rows OrgTest::Q(const std::string& sql, const odbc::Params& params) {
  return testsupport::Rows(conn_, sql, params);
}
void OrgTest::X(const std::string& sql, const odbc::Params& params) {
  testsupport::Exec(conn_, sql, params);
}
std::string OrgTest::V(const std::string& sql, const odbc::Params& params) {
  Rows r = Q(sql, params);
  // Takes the first column of the first row. An empty value and a missing row look the same to the
  // caller.
  return r.empty() || r[0].empty() ? "" : r[0][0];
}

void OrgTest::AddUser(const std::string& id, const std::string& password, const std::string& mail,
                      const std::string& imailFlg, const std::string& mailUse) {
  std::string hash;
  // A failure here leaves AddUser without inserting anything, but the calling function runs on.
  // The same hash goes into T_USER and, below, into the first password generation in T_PASSGEN.
  ASSERT_TRUE(crypto::HashPassword(password, hash, crypto::Cost::Minimal));
  X("INSERT INTO T_USER (USER_ID, NAME_KJ, NAME_KN, PASSWORD, PASSWORD_YMD, MAIL, IMAIL_FLG,"
    " MAIL_USE_FLG, MAIL_NM, EXT_TEL, POST_NM, DSP_NM, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR)"
    " VALUES (?, ?, 'カナ', ?, '20200101', ?, ?, ?, '', '', '', '', '3', '20200101', '000000',"
    " 'seed')",
    {id, "名前" + id, hash, mail, imailFlg, mailUse});
  std::string cols = "USER_ID", marks = "?";
  odbc::Params p = {id};
  // Columns and values grow in step: after "01" they read "USER_ID, MENU01" and "?, 'ZZ'". The
  // menu values are literals, so the user id stays the one bound parameter.
  for (const char* c : {"01", "02", "03", "04", "05", "06", "07", "21", "22", "23", "24", "25",
                        "26", "27", "50", "51", "70", "71", "72", "73", "74", "75", "76", "77",
                        "78", "79"}) {
    cols += std::string(", MENU") + c;
    marks += ", 'ZZ'";
  }
  X("INSERT INTO MENU_USER (" + cols + ", UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) VALUES (" + marks +
        ", '3', '20200101', '000000', 'seed')",
    p);
  X("INSERT INTO T_PASSGEN (USER_ID, GEN01_PASS, GEN01_YMD, GEN01_USR) VALUES (?, ?, "
    "'20200101', 'seed')",
    {id, hash});
}

void OrgTest::AddSection(const std::string& code, const std::string& name,
                         const std::string& parent, const std::string& seq,
                         const std::string& tree, const std::string& treeNm,
                         const std::string& list) {
  X("INSERT INTO T_SECTION (SEC_CD, SEC_NM, DSP_NM, JOI_SEC, SEC_SEQ, SEC_TREE, TREE_NM,"
    " IMAIL_LIST, BUSHO_CD, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) VALUES (?, ?, '', ?, ?, ?, ?, ?,"
    " '', '3', '20200101', '000000', 'seed')",
    {code, name, parent, seq, tree, treeNm, list});
}

void OrgTest::AddMember(const std::string& sec, const std::string& user, const std::string& seq,
                        const std::string& kbn, const std::string& st, const std::string& ed) {
  X("INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, SEC_KBN, USER_SEQ, POST_CD, ST_YMD, ED_YMD,"
    " UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) VALUES (?, ?, ?, ?, '', ?, ?, '3', '20200101',"
    " '000000', 'seed')",
    {sec, user, kbn, seq, st, ed});
}

}  // namespace mainttest
