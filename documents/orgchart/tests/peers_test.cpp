// The chart against a stand-in organisation service that misbehaves: silent, dripping, endless
// or huge replies, a server that never takes the connection, and settings without a colour.
// Each limit ends its request with the request's usual message, and the chart stays usable.
#include <QApplication>
#include <QDir>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "documents/common/failures.h"
#include "documents/common/transport.h"
#include "documents/orgchart/chartclient.h"
#include "documents/orgchart/docmain.h"
#include "documents/orgchart/tests/chartkit.h"
#include "platform/host/host.h"
#include "platform/host/prompter.h"
#include "platform/inet/http.h"
#include "tests/support/standinhttp.h"

namespace charttest {
namespace {

using testsupport::PeerReply;
using Strings = std::vector<std::string>;

// What the organisation service answers for a small organisation: 本庁 with 総務部 below it,
// one member in each.
std::map<std::string, std::string> NormalReplies() {
  return {
      {"109", "01,部長,02,課長"},
      {"101", "0000,9999,本庁,0001,0000,総務部"},
      {"103", "0001,0000,総務部"},
      {"104", "山田 太郎,u001,1,01,yamada@example.jp,20010401,99999999"},
      {"001", "C0FFC0,1,1,0,0,,0,0,,0"},
  };
}

std::string ReqNoOf(const std::string& target) {
  const auto p = target.find("ReqNo=");
  return p == std::string::npos ? "" : target.substr(p + 6, 3);
}

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    host::SetPrompter(&prompter_);
    // Short limits, so each deadline is reached soon.
    inet::SetHttpLimits({300, 600, 1 << 20});
    std::string err;
    ASSERT_TRUE(peer_.Start(err)) << err;
  }
  void TearDown() override {
    doc_.reset();
    browser_.reset();
    host::SetPrompter(nullptr);
    inet::SetHttpLimits(limits_);
  }

  // Answers every request normally, but the request `reqNo` with `odd`.
  void Misbehave(const std::string& reqNo, const PeerReply& odd) {
    peer_.SetHandler([reqNo, odd](const std::string& target) {
      const std::string r = ReqNoOf(target);
      if (r == reqNo) return odd;
      return PeerReply::Text(NormalReplies()[r]);
    });
  }
  void BehaveNormally() { Misbehave("", PeerReply()); }

  orgchart::DocMain& Open(const std::string& serverText) {
    browser_ = std::make_unique<host::BrowserHost>("http://" + serverText +
                                                   "/asp/admin/orgshift/DOCMAIN.VBD");
    doc_ = std::make_unique<orgchart::DocMain>(browser_.get());
    doc_->resize(800, 500);
    doc_->show();
    doc_->UserDocument_Show();
    return *doc_;
  }
  std::vector<std::string> ReqNos() const {
    std::vector<std::string> out;
    for (const auto& t : peer_.Targets()) out.push_back(ReqNoOf(t));
    return out;
  }

  inet::HttpLimits limits_ = inet::CurrentHttpLimits();
  host::ScriptedPrompter prompter_;
  testsupport::StandInHttp peer_{nullptr};
  std::unique_ptr<host::BrowserHost> browser_;
  std::unique_ptr<orgchart::DocMain> doc_;
};

TEST_F(PeersTest, EachLimitShowsTheRequestsMessageAndTheChartStaysUsable) {
  // Each box: the request's sentence, then the failure in words and its code.
  const std::string server = peer_.ServerText();
  const auto tree = [&](const char* code) {
    return docs::FailureText("グループ情報取得でエラーが発生しました", code, server);
  };
  const auto members = [&](const char* code) {
    return docs::FailureText("メンバー情報取得でエラーが発生しました", code, server);
  };
  const auto posts = [&](const char* code) {
    return docs::FailureText("役職コードマスタ情報取得でエラーが発生しました", code, server);
  };
  struct Case {
    std::string name;
    std::string reqNo;
    PeerReply reply;
    Strings messages;
    bool treeBuilt;
  } cases[] = {
      {"silent tree", "101", PeerReply::Silent(), {tree("ERROR:-12002")}, false},
      {"dripping members", "104", PeerReply::Drip(std::string(200, 'a'), 20),
       {members("ERROR:-12002")}, true},
      {"silent posts", "109", PeerReply::Silent(), {posts("ERROR:-12002")}, true},
      {"endless tree", "101", PeerReply::Endless(), {tree("ERROR:-12017")}, false},
      {"members announced too large", "104", PeerReply::Endless(64LL << 20),
       {members("ERROR:-12017")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompter_.Clear();
    Misbehave(c.reqNo, c.reply);
    auto& doc = Open(peer_.ServerText());
    EXPECT_EQ(prompter_.Texts(), c.messages);
    ASSERT_EQ(prompter_.Shown().size(), 1u);
    EXPECT_EQ(doc.TreeView1->Node("G0001") != nullptr, c.treeBuilt);
    EXPECT_FALSE(browser_->WentBack());

    // The server behaves again: the chart works on without being opened anew.
    prompter_.Clear();
    BehaveNormally();
    if (!c.treeBuilt) doc.UserDocument_Show();  // the browser shows the page again
    QTreeWidgetItem* node = doc.TreeView1->Node("G0001");
    ASSERT_NE(node, nullptr);
    doc.TreeView1->Select(node);
    doc.TreeView1_NodeClick(node);
    EXPECT_NE(doc.ListView1->FindKey("Uu001"), -1);
    EXPECT_TRUE(prompter_.Shown().empty());
  }
}

TEST_F(PeersTest, AServerThatNeverTakesTheConnectionTimesOut) {
  testsupport::UnansweredPort port;
  std::string err;
  ASSERT_TRUE(port.Ready(err)) << err;
  auto& doc = Open(port.ServerText());
  // The post table fails and start-up goes on; the tree fails and start-up stops.
  const std::string words = docs::ReplyInWords("ERROR:-12002", port.ServerText());
  EXPECT_NE(words.find("時間内に応答がありませんでした"), std::string::npos) << words;
  EXPECT_EQ(prompter_.Texts(),
            (Strings{"役職コードマスタ情報取得でエラーが発生しました\r\n" + words,
                     "グループ情報取得でエラーが発生しました\r\n" + words}));
  EXPECT_EQ(doc.TreeView1->NodeCount(), 0);
}

TEST_F(PeersTest, ManyRecordsArriveWhole) {
  // 20,000 sections in two levels and 20,000 members of the top section.
  std::string sections = "00000,9999,本庁";
  std::string members;
  for (int i = 1; i <= 20000; ++i) {
    const std::string code = std::to_string(100000 + i).substr(1);
    const std::string parent = i <= 100 ? "00000" : std::to_string(100000 + 1 + i % 100).substr(1);
    sections += "," + code + "," + parent + ",部署" + code;
    if (!members.empty()) members += ",";
    members += "職員" + code + ",u" + code + ",0,,u" + code + "@example.jp,20200101,99999999";
  }
  inet::SetHttpLimits({300, 30000, 0});  // the default size limit
  peer_.SetHandler([&](const std::string& target) {
    const std::string r = ReqNoOf(target);
    if (r == "101") return PeerReply::Text(sections);
    if (r == "104") return PeerReply::Text(members);
    if (r == "103") return PeerReply::Text("");
    return PeerReply::Text(NormalReplies()[r]);
  });
  auto& doc = Open(peer_.ServerText());
  EXPECT_EQ(prompter_.Texts(), Strings{});
  EXPECT_EQ(doc.TreeView1->NodeCount(), 20001 + 11);
  EXPECT_EQ(doc.TreeView1->ParentKey(doc.TreeView1->Node("G20000")), "G00001");
  EXPECT_EQ(controls::TreeView::Text(doc.TreeView1->Node("G20000")), "部署20000");
  ASSERT_EQ(doc.ListView1->Count(), 20000);
  EXPECT_EQ(doc.ListView1->Key(19999), "Uu20000");
  EXPECT_EQ(doc.ListView1->SubItem(19999, 4), "u20000@example.jp");
}

// Each read whose reply has a fixed form names another program's reply as such, whatever that
// program answers for every path, and takes the service's own replies (an empty list, a row of
// empty values) as data.
TEST_F(PeersTest, EachReadNamesAnotherProgramsReplyAndTakesTheServicesOwn) {
  inet::SetHttpLimits({});  // every answer comes at once: no short deadline to race
  orgchart::InitialSetFlg settings;
  settings.DBFlg.push_back('0');  // an assignment here trips a false -Wrestrict of GCC 12

  orgchart::ChartClient client(
      [&](const std::string& q) {
        return docs::GetRequestData(peer_.ServerText(), "/asp/orgshift/Server/SHIFTSRV.ASP", q);
      },
      settings);
  const orgchart::ListOrder order{"", "0", "0"};
  using Outcome = std::pair<int, std::string>;
  const auto outcome = [](const auto& r) { return Outcome(r.status, r.error); };
  struct Read {
    std::string reqNo;
    bool oneRecord;  // answered with exactly one record, never with nothing
    std::function<Outcome()> run;
  };
  const Read reads[] = {
      {"001", true, [&] { return outcome(client.GetServerInformation()); }},
      {"101", false, [&] { return outcome(client.GetAllGroupList()); }},
      {"102", false, [&] { return outcome(client.GetAllUserList(order, 1, 200)); }},
      {"103", false, [&] { return outcome(client.GetSpecificGroup("0001")); }},
      {"104", false, [&] { return outcome(client.GetSpecificMember("0001", order)); }},
      {"105", true, [&] { return outcome(client.GetGroupProperty("0001")); }},
      {"106", true, [&] { return outcome(client.GetUserProperty("u001")); }},
      {"108", false, [&] { return outcome(client.GetUsersGroup("u001")); }},
      {"109", false, [&] { return outcome(client.GetPostMaster()); }},
  };
  const auto answerAll = [&](const PeerReply& reply) {
    peer_.SetHandler([reply](const std::string&) { return reply; });
  };

  std::string words = "Hello";
  for (int i = 0; i < 23; ++i) words += ", word";  // 24 fields: whole records of most forms
  const std::pair<std::string, PeerReply> foreign[] = {
      {"a JSON document with 13 commas",
       PeerReply::Text("{\"status\":\"ok\",\"count\":12,\"items\":[1,2,3,4,5,6,7,8,9,10,11,12]}")},
      {"a JSON array on lines", PeerReply::Text("[\n  {\"id\": 1, \"name\": \"a\"}\n]\n")},
      {"plain words", PeerReply::Text("Not Found")},
      {"a plain error line", PeerReply::Text("404 page not found\n")},
      {"an nginx error page",
       PeerReply::Text("<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n"
                       "<center><h1>404 Not Found</h1></center>\r\n<hr><center>nginx</center>\r\n"
                       "</body>\r\n</html>\r\n")},
      {"an Apache error page",
       PeerReply::Text("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n"
                       "<title>404 Not Found</title>\n</head><body>\n<h1>Not Found</h1>\n"
                       "</body></html>\n")},
      {"CSV of another form", PeerReply::Text("id,name,mail\r\n1,山田,yamada@example.jp\r\n")},
      {"a line of text with many commas", PeerReply::Text(words)},
  };
  for (const auto& [name, reply] : foreign) {
    answerAll(reply);
    for (const Read& read : reads) {
      EXPECT_EQ(read.run(), Outcome(-1, "ERROR:-12152")) << name << ", request " << read.reqNo;
    }
  }
  // Nothing at all: no rows of a list, but never the reply to a request of one record.
  answerAll(PeerReply::Text(""));
  for (const Read& read : reads) {
    EXPECT_EQ(read.run(), read.oneRecord ? Outcome(-1, "ERROR:-12152") : Outcome(0, ""))
        << "empty, request " << read.reqNo;
  }

  // As the service writes them: names with blanks and full-width commas, empty values, a
  // failure of its own.
  const std::pair<std::string, std::string> own[] = {
      {"001", "C0FFC0,1,1,0,1,Webメール,9,1,メール，旧,4"},
      {"001", "FFFFFF,0,0,0,0,,0,0,,0"},
      {"101", "0000,9999,本庁,0001,0000,総務部，人事"},
      {"102", "山田 太郎,u001,部長,山田,yamada@example.jp,3,伊藤 花子,u002,,伊藤,,"},
      {"103", "0001,0000,総務部"},
      {"104", "伊藤 花子,u002,0,,ito@example.jp,20150401,20200331"},
      {"105", "0003,総務課,総務,001002003,2,soumu,20240101,120000"},
      {"105", ",,,,,,,"},
      {"106", "u001,山田 太郎,ヤマダ タロウ,********,yamada,1,123 内線 4,部長,山田,2,3,山田 太郎"},
      {"106", ",,,,,,,,,,,"},
      {"108", "u001,1,1,01,0001,総務部,20010401,99999999,u001,0,2,,0003,総務課,20240401,20250331"},
      {"109", "01,部長,02,"},
  };
  for (const auto& [reqNo, reply] : own) {
    answerAll(PeerReply::Text(reply));
    for (const Read& read : reads) {
      if (read.reqNo == reqNo) {
        EXPECT_EQ(read.run(), Outcome(0, "")) << reply;
      }
    }
  }
  answerAll(PeerReply::Text("ERROR:INVALIDPARAMETER:User_cd\r\nholds a blank"));
  EXPECT_EQ(reads[6].run(), Outcome(-1, "ERROR:INVALIDPARAMETER:User_cd\r\nholds a blank"));
}

TEST_F(PeersTest, ASettingsReplyWithoutAColourKeepsTheDefaultColour) {
  BehaveNormally();
  auto& doc = Open(peer_.ServerText());
  EXPECT_EQ(doc.backColour(), QColor(0xC0, 0xFF, 0xC0));
  for (const std::string colour : {"", "ZZZZZZ", "FFF", "ERROR:DBOPEN"}) {
    peer_.SetHandler([colour](const std::string& target) {
      const std::string r = ReqNoOf(target);
      if (r == "001") return PeerReply::Text(colour + ",2,1,0,0,,0,0,,0");
      return PeerReply::Text(NormalReplies()[r]);
    });
    doc.FormInitialize();
    EXPECT_EQ(doc.backColour(), doc.defaultColour()) << colour;
    EXPECT_NE(doc.backColour(), QColor(Qt::black)) << colour;
    EXPECT_EQ(doc.palette().color(QPalette::Window), doc.defaultColour()) << colour;
    // The other settings are taken as they come.
    EXPECT_EQ(doc.Settings().gstrMailMode, "2");
  }
  if (const char* dir = std::getenv("ORGTEST_GRAB_DIR")) {
    QDir().mkpath(dir);
    doc.grab().save(QString::fromStdString(std::string(dir) + "/startup-no-colour.png"));
  }
}

}  // namespace
}  // namespace charttest

namespace charttest {
namespace {

TEST_F(PeersTest, OneHugeRecordBelowTheSizeLimit) {
  // A section name of 20 MB: within the default size limit, so the reply is taken, but the
  // name is cut to the longest token the documents take, and the chart shows it at once.
  inet::SetHttpLimits({300, 30000, 0});
  const std::string huge(20 << 20, 'x');
  peer_.SetHandler([&](const std::string& target) {
    const std::string r = ReqNoOf(target);
    if (r == "101") return PeerReply::Bytes("0000,9999," + huge + ",0001,0000,総務部");
    return PeerReply::Text(NormalReplies()[r]);
  });
  auto& doc = Open(peer_.ServerText());
  EXPECT_EQ(prompter_.Texts(), Strings{});
  ASSERT_NE(doc.TreeView1->Node("G0000"), nullptr);
  EXPECT_EQ(controls::TreeView::Text(doc.TreeView1->Node("G0000")), huge.substr(0, 32766));
  EXPECT_NE(doc.TreeView1->Node("G0001"), nullptr);
  doc.grab();
}

}  // namespace
}  // namespace charttest
