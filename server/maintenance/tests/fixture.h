// A test organisation served by the real orgshift_s on a fresh database, with a logged-in
// administrator.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/httpkit.h"
#include "tests/support/testdb.h"

namespace mainttest {

using Rows = std::vector<std::vector<std::string>>;

class OrgTest : public testsupport::DbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Rewrites one key of the web class's settings file (read again by every request).
  void SetIni(const std::string& key, const std::string& value);
  // Sends a request (a query built by Query) in the administrator's session, or in the session
  // of another client, and returns the reply as UTF-8.
  std::string Get(const std::string& query);
  std::string GetAs(orgtest::HttpClient& client, const std::string& query);
  // A client logged in as the user (a failed login fails the test).
  orgtest::HttpClient LoggedIn(const std::string& user, const std::string& password);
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
  std::unique_ptr<orgtest::HttpClient> admin_;
  odbc::Connection conn_;

 private:
  void WriteIni();
};

// A query string from name/value pairs, values CP932 percent-encoded as the clients send them.
inline std::string Query(const orgtest::QueryParams& params) {
  return orgtest::BuildQuery(params);
}

}  // namespace mainttest
