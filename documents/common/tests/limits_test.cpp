// The transport's failure texts for the request limits, against a stand-in server that does not
// answer or answers without end.
#include <gtest/gtest.h>

#include "documents/common/transport.h"
#include "platform/inet/http.h"
#include "platform/text/text.h"
#include "tests/support/standinhttp.h"

namespace {

using testsupport::PeerReply;

class TransportLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { inet::SetHttpLimits({300, 400, 1 << 20}); }
  void TearDown() override { inet::SetHttpLimits(saved_); }
  inet::HttpLimits saved_ = inet::CurrentHttpLimits();
};

TEST_F(TransportLimitsTest, ALimitHitIsAFailureTextInBothForms) {
  struct Case {
    std::string name;
    PeerReply reply;
    std::string expected;
    // Under the default limits: a case whose answer comes at once must not race the short
    // deadline on a busy machine.
    bool defaultLimits = false;
  } cases[] = {
      {"answer", PeerReply::Text("0001,9999,総務部"), "0001,9999,総務部", true},
      {"silent", PeerReply::Silent(), "ERROR:-12002"},
      {"dripping", PeerReply::Drip("0001,9999,総務部", 100), "ERROR:-12002"},
      {"endless", PeerReply::Endless(), "ERROR:-12017"},
      // Another program on the port: something answers, but not as an HTTP server does.
      {"a greeting of another protocol", PeerReply::Foreign("220 mail.example.jp ESMTP\r\n"),
       "ERROR:-12152", true},
      {"bytes without a status line", PeerReply::Foreign(std::string("\x15\x03\x01\x00\x02\x02\x46", 7)),
       "ERROR:-12152", true},
      {"a malformed status line", PeerReply::Foreign("HTTP/1.0 abc\r\n\r\n"), "ERROR:-12152",
       true},
      // Closed after the request with nothing said: the request reached the other end, which
      // may have acted on it, so this is no foreign reply.
      {"closed with nothing said", PeerReply::Foreign(""), "ERROR:-12030", true},
      // Another web server: its start page for every path is no data of this service.
      {"a web page", PeerReply::Bytes("\r\n<!DOCTYPE html><html><body>It works!</body></html>"),
       "ERROR:-12152", true},
      {"a bare html page", PeerReply::Bytes("<HTML><BODY>It works!</BODY></HTML>"), "ERROR:-12152",
       true},
      // The service writes CP932 text: bytes that are none are another program's.
      {"bytes that are no CP932 text", PeerReply::Bytes("0001,9999,\xFF\xFE\xFD"), "ERROR:-12152",
       true},
      {"a missing page", PeerReply::Bytes("<html>Not Found</html>", 404), "ERROR:HTTP 404", true},
  };
  for (const auto& c : cases) {
    testsupport::StandInHttp peer([&](const std::string&) { return c.reply; });
    std::string err;
    ASSERT_TRUE(peer.Start(err)) << err;
    if (c.defaultLimits) inet::SetHttpLimits({});
    const std::string reply = docs::GetRequestData(peer.ServerText(), "/asp/p.ASP", "ReqNo=101");
    SetUp();
    EXPECT_EQ(reply, c.expected) << c.name;
    EXPECT_EQ(docs::IsErrorReply(reply), c.expected.rfind("ERROR:", 0) == 0) << c.name;
  }
  // The direct form answers the empty text when the address cannot be opened, but a limit hit
  // is a failure there too, never an empty (successful) reply. That form drops the port of the
  // server text, so the stand-in's port comes in front of the page path.
  testsupport::StandInHttp silent([](const std::string&) { return PeerReply::Silent(); });
  std::string err;
  ASSERT_TRUE(silent.Start(err)) << err;
  EXPECT_EQ(docs::GetRequestData("127.0.0.1", ":" + std::to_string(silent.Port()) + "/asp/p.ASP",
                                 "", "x"),
            "ERROR:-12002");
  EXPECT_EQ(silent.Targets(), std::vector<std::string>{"/asp/p.ASP"});
}

// A reply cut off once it began is no reply: a list shorter than the service's, or none at all,
// must not be shown as the truth, and a change answered that way has to be read back. Every cut
// after the request went out is the cut connection's failure, as a cut before any reply is.
TEST_F(TransportLimitsTest, AReplyCutOffPartWayIsTheCutConnectionsFailure) {
  inet::SetHttpLimits({});
  const std::string body = text::Utf8ToCp932(
      "0000,9999,みどり市役所,0001,0000,総務部,0002,0000,市民生活部,0003,0000,福祉部");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=Shift_JIS\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string half = body.substr(0, body.find(",0002"));
  struct Case {
    std::string name;
    PeerReply reply;
    std::string expected;
  } cases[] = {
      {"the status line alone", PeerReply::Foreign("HTTP/1.1 200 OK\r\n"), "ERROR:-12030"},
      {"in the middle of a header", PeerReply::Foreign("HTTP/1.1 200 OK\r\nContent-Le"),
       "ERROR:-12030"},
      {"the headers, none of the body", PeerReply::Foreign(head), "ERROR:-12030"},
      {"part of the body", PeerReply::Foreign(head + half), "ERROR:-12030"},
      {"all of the body but its last byte",
       PeerReply::Foreign(head + body.substr(0, body.size() - 1)), "ERROR:-12030"},
      {"reset after the status line", PeerReply::Reset("HTTP/1.1 200 OK\r\n"), "ERROR:-12030"},
      {"reset after part of the body", PeerReply::Reset(head + half), "ERROR:-12030"},
      // Whole replies stay replies: with their announced length, and one whose end is the
      // close itself (no length announced, as HTTP/1.0 allows).
      {"the whole reply", PeerReply::Foreign(head + body), text::Cp932ToUtf8(body)},
      {"the whole reply ended by the close",
       PeerReply::Foreign("HTTP/1.0 200 OK\r\n\r\n" + body), text::Cp932ToUtf8(body)},
  };
  for (const auto& c : cases) {
    testsupport::StandInHttp peer([&](const std::string&) { return c.reply; });
    std::string err;
    ASSERT_TRUE(peer.Start(err)) << err;
    const std::string reply = docs::GetRequestData(peer.ServerText(), "/asp/p.ASP", "ReqNo=101");
    EXPECT_EQ(reply, c.expected) << c.name;
    EXPECT_EQ(docs::CheckRecords(reply, "ccc"), c.expected) << c.name;
  }
}

}  // namespace
