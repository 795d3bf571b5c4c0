// A test organisation on a fresh database with a logged-in administrator, served in this
// process by the same page, members and login as orgshift_s (through the engine's request
// handler, without a socket), or, for the end-to-end cases, by the real orgshift_s over HTTP.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pageengine/pageengine.h"
#include "server/request/login.h"
#include "server/request/shiftsrv.h"
#include "tests/support/httpkit.h"
#include "tests/support/testdb.h"

namespace mainttest {

using Rows = std::vector<std::vector<std::string>>;

// The organisation service in this process: the web class with the members, the login check
// and the start-up Application values that orgshift_s gives it, with the database sessions
// kept between requests as orgshift_s keeps them (odbc::KeepConnections) while it lives.
class LocalOrg {
 public:
  // Serves the document root that OrgServer::Prepare wrote for db.
  LocalOrg(const testsupport::TestDb& db, const std::string& root);
  ~LocalOrg();
  LocalOrg(const LocalOrg&) = delete;
  LocalOrg& operator=(const LocalOrg&) = delete;
  pageengine::Engine::RawReply Handle(const std::string& method, const std::string& rawQuery,
                                      const std::string& cookie, const std::string& formBody,
                                      const std::string& path = orgshift::kShiftSrvPagePath);

 private:
  orgshift::MemberTable members_;
  orgshift::ShiftSrvOptions options_;
  orgshift::LoginGuard guard_;
  std::unique_ptr<pageengine::Engine> engine_;
};

// A client with a session cookie of its own, in process or over HTTP.
class Client {
 public:
  explicit Client(LocalOrg& local) : local_(&local) {}
  explicit Client(orgtest::HttpClient http)
      : http_(std::make_unique<orgtest::HttpClient>(std::move(http))) {}

  bool Login(const std::string& userId, const std::string& password);
  // The reply to a query of the web class's page as UTF-8 ("TRANSPORT:..." when none came).
  std::string Get(const std::string& query);
  // The status of a HEAD request of the page with that query.
  int HeadStatus(const std::string& query);

 private:
  void TakeCookie(const pageengine::Engine::RawReply& reply);

  LocalOrg* local_ = nullptr;
  std::string cookie_;
  std::unique_ptr<orgtest::HttpClient> http_;
};

class OrgTest : public testsupport::DbTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // True for the fixtures of the end-to-end cases (see EndToEnd).
  virtual bool OverHttp() const { return false; }
  // Called with the server's setup just before the server starts (or its root is written).
  virtual void Configure(orgtest::ServerSetup& /*setup*/) {}
  // A client without a session.
  Client NewClient();
  // The process whose connections do the requests' work (for WaitUntilBlocked).
  int ServerPid() const;
  // A race between two writers, played in the order that tests the one that must wait: another
  // connection runs sql and holds it uncommitted, request runs on a thread, and the other
  // commits only once the request is seen waiting for it. reply gets what request returned. A
  // request that never waits is a fatal failure (call under ASSERT_NO_FATAL_FAILURE).
  void RequestBehindUncommitted(const std::string& sql,
                                const std::function<std::string()>& request, std::string& reply);

  // Rewrites one key of the web class's settings file (read again by every request).
  void SetIni(const std::string& key, const std::string& value);
  // Sends a request (a query built by Query) in the administrator's session, or in the session
  // of another client, and returns the reply as UTF-8.
  std::string Get(const std::string& query);
  std::string GetAs(Client& client, const std::string& query);
  // A client logged in as the user (a failed login fails the test).
  Client LoggedIn(const std::string& user, const std::string& password);
  // Rows of a query on the test database.
  Rows Q(const std::string& sql, const odbc::Params& params = {});
  void X(const std::string& sql, const odbc::Params& params = {});
  // One value, "" when there is no row.
  std::string V(const std::string& sql, const odbc::Params& params = {});

  // Adds a user (password stored hashed) with a menu row.
  void AddUser(const std::string& id, const std::string& password = "pw",
               const std::string& mail = "", const std::string& imailFlg = "0",
               const std::string& mailUse = "0");
  void AddSection(const std::string& code, const std::string& name, const std::string& parent,
                  const std::string& seq, const std::string& tree, const std::string& treeNm,
                  const std::string& list = "");
  void AddMember(const std::string& sec, const std::string& user, const std::string& seq,
                 const std::string& kbn = "0", const std::string& st = "20000101",
                 const std::string& ed = "99999999");

  std::string root_;     // document root of the server
  std::string mailDir_;  // ML_FOLDER
  orgtest::QueryParams ini_;
  testsupport::TempDir tmp_;
  orgtest::OrgServer server_;
  std::unique_ptr<LocalOrg> local_;
  std::unique_ptr<Client> admin_;
  odbc::Connection conn_;

 private:
  void WriteIni();
};

// The cases of a fixture run end to end: through the real orgshift_s, over HTTP.
template <class Fixture>
class EndToEnd : public Fixture {
 protected:
  bool OverHttp() const override { return true; }
};

// Whether a process waits for a lock on the file or folder with this inode (a test that holds
// a lock sees that a request has come to it).
bool SomeoneWaitsOn(ino_t inode);

// A query string from name/value pairs, values CP932 percent-encoded as the clients send them.
inline std::string Query(const orgtest::QueryParams& params) {
  return orgtest::BuildQuery(params);
}

}  // namespace mainttest
