// The chart program in grab mode (ORGCHART_GRAB), where nobody watches: whatever the service
// does, the run ends on its own within the request deadline and a few seconds, and a run that
// could not take its picture ends with a status other than 0 and says why on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/standinhttp.h"
#include "tests/support/testdb.h"

namespace {

using testsupport::PeerReply;

std::string ReqNoOf(const std::string& target) {
  const auto p = target.find("ReqNo=");
  return p == std::string::npos ? "" : target.substr(p + 6, 3);
}

// A small organisation's replies, as the service sends them.
PeerReply Normal(const std::string& target) {
  static const std::map<std::string, std::string> replies = {
      {"109", "01,部長,02,課長"},
      {"101", "0000,9999,本庁,0001,0000,総務部"},
      {"103", "0001,0000,総務部"},
      {"104", "山田 太郎,u001,1,01,yamada@example.jp,20010401,99999999"},
      {"001", "C0FFC0,1,1,0,0,,0,0,,0"},
  };
  const auto it = replies.find(ReqNoOf(target));
  return PeerReply::Text(it == replies.end() ? "" : it->second);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Grab, EndsOnItsOwnAndSaysWhyWhenThereIsNoPicture) {
  // A failing case that needs a deadline to pass runs with a short one: the whole request may
  // take `reply` ms, so the run's own limit is that and 5 s. Every other case keeps the
  // default deadline (60 s), so no working step races a limit on a busy machine.
  struct Case {
    std::string name;
    // The service's answers; nullptr: nothing listens on its port (a stopped service).
    testsupport::StandInHttp::Handler service;
    bool cookieFile;
    int replyMs;  // the whole-request deadline; 0: the default
    int status;
    std::vector<std::string> said;  // parts of its standard error
    std::string picture = "chart.png";  // under the test's folder
  } cases[] = {
      {"stopped service", nullptr, true, 0, 4,
       {"orgchart: 所属情報: 役職コードマスタ情報取得でエラーが発生しました\n", "が応答しません",
        "\nERROR:-4\n"}},
      {"another program on the port",
       [](const std::string&) { return PeerReply::Foreign("220 mail.example.jp ESMTP\r\n"); },
       true, 0, 4,
       {"の応答はこのサービスのものではありません（アドレスかポート番号が違います。",
        "\nERROR:-12152\n"}},
      // Another web server: a page for every path is no chart, a missing page a wrong address.
      {"a web server's page for every path",
       [](const std::string&) {
         return PeerReply::Bytes("<!DOCTYPE html><html><body>It works!</body></html>");
       },
       true, 0, 4, {"の応答はこのサービスのものではありません", "\nERROR:-12152\n"}},
      // Or text for every path that cannot hold even one of the service's records.
      {"a web server's text for every path",
       [](const std::string&) { return PeerReply::Text("hello"); }, true, 0, 4,
       {"の応答はこのサービスのものではありません", "\nERROR:-12152\n"}},
      {"a web server without the page",
       [](const std::string&) { return PeerReply::Bytes("<html>Not Found</html>", 404); }, true,
       0, 4, {"にそのページがありません（HTTP 404）。ページのアドレスが違うか", "\nERROR:HTTP 404\n"}},
      {"silent service", [](const std::string&) { return PeerReply::Silent(); }, true, 4000, 4,
       {"時間内に応答がありませんでした", "ERROR:-12002"}},
      // Each reply comes well within the deadline (in 3 s of 8), but the five of the start-up
      // take longer than the run's limit (13 s), however busy the machine.
      {"slow service",
       [](const std::string& target) {
         PeerReply r = Normal(target);
         return PeerReply::Drip(r.body, 3000 / static_cast<int>(r.body.size() + 1));
       },
       true, 8000, 5, {"orgchart: 13 秒以内に終わらなかったため、終了しました"}},
      {"session refused", [](const std::string&) { return PeerReply::Text("ERROR:SESSIONCHECK"); },
       true, 0, 2, {"orgchart: サーバーがこれまでのログインを受け付けませんでした", "--cookie-jar"}},
      {"no cookie file", Normal, false, 0, 2,
       {"orgchart: ページのサーバーとのセッションがありません: ログインが必要です", "--cookie-jar"}},
      {"picture cannot be written", Normal, true, 0, 3,
       {"orgchart: 画像を保存できません: "}, "no-such-folder/chart.png"},
      {"service that answers", Normal, true, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::StandInHttp service(c.service ? c.service : Normal);
    std::string serverText = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    if (c.service) {
      std::string err;
      ASSERT_TRUE(service.Start(err)) << err;
      serverText = service.ServerText();
    }
    const std::string jar = dir.path() + "/jar", picture = dir.path() + "/" + c.picture;
    std::ofstream(jar) << "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tSID\tsaved\n";
    std::vector<std::string> argv = {testsupport::BinDir() + "/orgchart",
                                     "http://" + serverText + "/asp/admin/orgshift/DOCMAIN.VBD"};
    if (c.cookieFile) argv.insert(argv.end(), {"--cookie-jar", jar});
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "ORGCHART_GRAB=" + picture};
    if (c.replyMs) {
      env.insert(env.end(), {"ORGSHIFT_HTTP_CONNECT_TIMEOUT_MS=1000",
                             "ORGSHIFT_HTTP_REPLY_TIMEOUT_MS=" + std::to_string(c.replyMs)});
    }
    testsupport::Process chart;
    ASSERT_TRUE(chart.Start(argv, dir.path(), env, dir.path() + "/out", dir.path() + "/err"));
    // The run ends by itself (within 65 s with the default deadline): the outer limit only
    // keeps a broken run from holding the test.
    const int status = chart.Wait(std::chrono::seconds(120));
    const std::string said = ReadAll(dir.path() + "/err");
    EXPECT_EQ(status, c.status) << said;
    for (const auto& part : c.said) EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
    EXPECT_EQ(std::filesystem::exists(picture), c.status == 0) << said;
  }
}

}  // namespace
