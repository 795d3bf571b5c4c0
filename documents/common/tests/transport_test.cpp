// GetRequestData against the real organisation service, logged in through its login page.
#include <gtest/gtest.h>

#include "documents/common/transport.h"
#include "platform/inet/http.h"
#include "tests/support/httpkit.h"

namespace {

const std::string kPage = "/asp/orgshift/Server/SHIFTSRV.ASP";

class TransportTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    testsupport::DbTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto conn = db_.Connect();
    orgtest::InsertAdmin(conn, "admin", "pw");
    orgtest::InsertSection(conn, {"0001", "総務部", "9999", "001", "0001", "", "3"});
    std::string err;
    ASSERT_TRUE(server_.Start(db_, err)) << err;
    serverText_ = "127.0.0.1:" + std::to_string(server_.Port());
  }
  void TearDown() override { inet::SetBrowserSession(nullptr); }

  void LogIn() {
    auto session = std::make_shared<inet::Session>("127.0.0.1", server_.Port());
    std::string err;
    ASSERT_TRUE(session->Login("admin", "pw", err)) << err;
    inet::SetBrowserSession(session);
  }

  orgtest::OrgServer server_;
  std::string serverText_;
};

TEST_P(TransportTest, RepliesWithTheSessionAndKeepsTheServerText) {
  // Without the session the server refuses: the reply is its failure text, not data.
  const std::string refused = docs::GetRequestData(serverText_, kPage, "ReqNo=101&DBFlg=0");
  EXPECT_TRUE(docs::IsErrorReply(refused)) << refused;

  LogIn();
  const std::string before = serverText_;
  const std::string reply = docs::GetRequestData(serverText_, kPage, "ReqNo=101&DBFlg=0");
  EXPECT_EQ(reply, "0001,9999,総務部");
  EXPECT_EQ(serverText_, before);
  // Encoded names travel as CP932 and come back decoded.
  const std::string prop =
      docs::GetRequestData(serverText_, kPage, "ReqNo=105&DBFlg=0&Group_cd=" + docs::UrlEncode("0001"));
  EXPECT_EQ(prop.substr(0, 15), "0001,総務部,");
}

TEST_P(TransportTest, FailureTexts) {
  LogIn();
  // A page the server does not have answers 404: a failure, not the error page as data.
  EXPECT_EQ(docs::GetRequestData(serverText_, "/asp/nothing.ASP", "ReqNo=101"), "ERROR:HTTP 404");
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  EXPECT_EQ(docs::GetRequestData(closed, kPage, "ReqNo=101&DBFlg=0"), "ERROR:-4");
  EXPECT_EQ(docs::GetRequestData("127.0.0.1:x", kPage, "ReqNo=101&DBFlg=0"), "ERROR:-2");
  EXPECT_EQ(docs::GetRequestData(serverText_, kPage, "ReqNo=999&DBFlg=0"), "ERROR:NOREQUESTCODE");
  // The direct form opens host + page without port or query: nothing answers on port 80
  // here, which gives the empty reply.
  EXPECT_EQ(docs::GetRequestData(closed, kPage, "ReqNo=101", "x"), "");
}

INSTANTIATE_TEST_SUITE_P(Db, TransportTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

}  // namespace
