// Chart document benchmark against the real orgshift_s: start-up on 1,000 sections and
// 10,000 users (post table, tree, first list, settings), the paging of the whole user list
// (10,000 users in pages of 200), start-up on 100,000 sections and a section's level of
// 100,000 members, each against the same requests fetched with the transport alone in the same
// run. Prints the times and the ratio; the target ratio is at most 1.5.
//
// SQLite always; PostgreSQL too when ORGTEST_PG_PORT names a running cluster (run.sh).
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "documents/common/transport.h"
#include "documents/orgchart/docmain.h"
#include "platform/host/prompter.h"
#include "platform/inet/http.h"
#include "tests/support/httpkit.h"
#include "tests/support/testdb.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kPage = "/asp/orgshift/Server/SHIFTSRV.ASP";

std::string Code(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d", n);
  return b;
}

bool Populate(odbc::Connection& conn) {
  odbc::Error err;
  if (!conn.BeginTrans(err)) return false;
  orgtest::InsertAdmin(conn, "admin", "benchpw");
  // 0000 at the top, 30 sections under it, the rest spread below those.
  orgtest::InsertSection(conn, {"0000", "本庁", "9999", "001", "0000", "", "3"});
  for (int i = 1; i < 1000; ++i) {
    const int parent = i <= 30 ? 0 : 1 + (i % 30);
    const std::string tree = parent == 0 ? "0000/" + Code(i) : "0000/" + Code(parent) + "/" + Code(i);
    char seq[8];
    std::snprintf(seq, sizeof seq, "%03d", i % 1000);
    orgtest::InsertSection(conn, {Code(i), "部署" + Code(i), Code(parent), seq, tree, "", "3"});
  }
  const char* kana[] = {"アオキ", "カトウ", "サトウ", "タナカ", "ナカタ",
                        "ハヤシ", "マツダ", "ヤマダ", "リン", "ワダ"};
  for (int u = 0; u < 10000; ++u) {
    char id[16];
    std::snprintf(id, sizeof id, "u%05d", u);
    orgtest::InsertUser(conn, {id, std::string("利用者") + id, std::string(kana[u % 10]) + " " + id,
                               "", std::string(id) + "@example.jp", "主事", ""});
    if (u < 60) {
      orgtest::InsertMember(conn, {"0000", id, u == 0 ? "1" : "0", Code(u + 1).substr(1), "",
                                   "20200101", "99999999"});
    }
  }
  testsupport::Exec(conn, "INSERT INTO T_POST_MST (POST_CD, POST_NAME, CLASS_CD) VALUES (?, ?, ?)",
                    {"01", "部長", "1"});
  return conn.CommitTrans(err);
}

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The organisation service on a new database filled by `populate`, and the browser's session
// logged in to it; both are undone when it goes.
class BenchService {
 public:
  BenchService(testsupport::DbKind kind, bool (*populate)(odbc::Connection&))
      : name_(testsupport::DbKindName(kind)) {
    std::string err;
    if (!testsupport::CreateTestDb(kind, db_, err)) {
      std::printf("%s: no database (%s)\n", Name(), err.c_str());
      return;
    }
    auto conn = db_.Connect();
    const auto t0 = Clock::now();
    if (!populate(conn)) {
      std::printf("populate failed\n");
      return;
    }
    std::printf("%s: organisation stored in %.1f s\n", Name(), Seconds(t0));
    if (!server_.Start(db_, err)) {
      std::printf("server: %s\n", err.c_str());
      return;
    }
    auto session = std::make_shared<inet::Session>("127.0.0.1", server_.Port());
    if (!session->Login("admin", "benchpw", err)) {
      std::printf("login: %s\n", err.c_str());
      return;
    }
    inet::SetBrowserSession(session);
    host::SetPrompter(&prompter_);
    serverText_ = "127.0.0.1:" + std::to_string(server_.Port());
  }
  ~BenchService() {
    host::SetPrompter(nullptr);
    inet::SetBrowserSession(nullptr);
  }
  bool Ready() const { return !serverText_.empty(); }
  const char* Name() const { return name_.c_str(); }
  const std::string& ServerText() const { return serverText_; }
  // Seconds per round for fetching the replies of `queries` with the transport alone.
  double FetchAlone(const std::vector<std::string>& queries, int rounds, size_t* bytes = nullptr) {
    const auto t0 = Clock::now();
    size_t n = 0;
    for (int r = 0; r < rounds; ++r) {
      for (const auto& q : queries) n += docs::GetRequestData(serverText_, kPage, q).size();
    }
    if (bytes) *bytes = n / rounds;
    return Seconds(t0) / rounds;
  }
  void ReportMessages() const {
    if (!prompter_.Shown().empty()) std::printf("  message: %s\n", prompter_.Shown()[0].text.c_str());
  }

 private:
  std::string name_;
  testsupport::TestDb db_;
  orgtest::OrgServer server_;
  host::ScriptedPrompter prompter_;
  std::string serverText_;
};

// Seconds per round for the document's whole start-up, as each showing of the page runs it.
double TimeStartup(orgchart::DocMain& doc, int rounds) {
  const auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    doc.ListView1->Clear();
    doc.UserDocument_Show();
  }
  return Seconds(t0) / rounds;
}

// The requests of the chart's start-up when the first node is the section 0000.
const std::vector<std::string> kStartupQueries = {
    "ReqNo=109&DBFlg=0", "ReqNo=101&DBFlg=0", "ReqNo=103&DBFlg=0&Group_cd=0000&S_Col=&S_Type=0",
    "ReqNo=104&DBFlg=0&Group_cd=0000&S_Col=&S_Type=0&S_OPT=0", "ReqNo=001&DBFlg=0"};

void RunOn(testsupport::DbKind kind) {
  BenchService service(kind, &Populate);
  if (!service.Ready()) return;
  const std::string& serverText = service.ServerText();
  const int rounds = 10;

  // Start-up: the raw requests, then the document.
  const double rawStart = service.FetchAlone(kStartupQueries, rounds);
  host::BrowserHost browser("http://" + serverText + "/asp/admin/orgshift/DOCMAIN.VBD");
  orgchart::DocMain doc(&browser);
  doc.resize(1000, 700);
  doc.show();
  const double chartStart = TimeStartup(doc, rounds);
  std::printf("%s start-up: %d nodes, %d items; chart %.1f ms, requests alone %.1f ms, ratio %.2f "
              "(target <= 1.5)\n",
              testsupport::DbKindName(kind).c_str(), doc.TreeView1->NodeCount(),
              doc.ListView1->Count(), chartStart * 1000, rawStart * 1000, chartStart / rawStart);

  // Paging of the user list.
  const int pageRounds = 3;
  auto t0 = Clock::now();
  for (int r = 0; r < pageRounds; ++r) {
    const std::string count = docs::GetRequestData(serverText, kPage, "ReqNo=002&DBFlg=0&S_Kbn=U&S_OPT=");
    const long long n = std::stoll(count);
    for (long long s = 1; s <= n; s += 200) {
      docs::GetRequestData(serverText, kPage,
                           "ReqNo=102&DBFlg=0&S_Col=&S_Type=0&S_OPT=&S_pos=" + std::to_string(s) +
                               "&B_pos=200");
    }
  }
  const double rawPaging = Seconds(t0) / pageRounds;
  t0 = Clock::now();
  for (int r = 0; r < pageRounds; ++r) {
    doc.TreeView1->Select(doc.TreeView1->Node("ALLUSER"));
    doc.TreeView1_NodeClick(doc.TreeView1->Node("ALLUSER"));
  }
  const double chartPaging = Seconds(t0) / pageRounds;
  std::printf("%s user list: %d users; chart %.1f ms, requests alone %.1f ms, ratio %.2f\n",
              testsupport::DbKindName(kind).c_str(), doc.ListView1->Count(), chartPaging * 1000,
              rawPaging * 1000, chartPaging / rawPaging);
  service.ReportMessages();
}

// A large organisation: 100,000 sections (100 under the top section, the rest spread below
// those) and one more section with 100,000 members.
constexpr int kBigSections = 100000;
constexpr int kBigMembers = 100000;

std::string BigCode(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "K%06d", n);
  return b;
}

bool PopulateBig(odbc::Connection& conn) {
  odbc::Error err;
  if (!conn.BeginTrans(err)) return false;
  orgtest::InsertAdmin(conn, "admin", "benchpw");
  orgtest::InsertSection(conn, {"0000", "本庁", "9999", "001", "0000", "", "3"});
  for (int i = 1; i < kBigSections; ++i) {
    const int parent = i <= 100 ? 0 : 1 + (i % 100);
    const std::string parentCode = parent == 0 ? "0000" : BigCode(parent);
    const std::string tree =
        parent == 0 ? "0000/" + BigCode(i) : "0000/" + BigCode(parent) + "/" + BigCode(i);
    char seq[8];
    std::snprintf(seq, sizeof seq, "%03d", i % 1000);
    orgtest::InsertSection(conn, {BigCode(i), "部署" + BigCode(i), parentCode, seq, tree, "", "3"});
  }
  orgtest::InsertSection(conn, {"MEMB", "全職員", "0000", "999", "0000/MEMB", "", "3"});
  for (int u = 0; u < kBigMembers; ++u) {
    char id[16];
    std::snprintf(id, sizeof id, "m%06d", u);
    orgtest::InsertUser(conn, {id, std::string("職員") + id, std::string("ショクイン ") + id, "",
                               std::string(id) + "@example.jp", "主事", ""});
    char seq[16];
    std::snprintf(seq, sizeof seq, "%06d", u);
    orgtest::InsertMember(conn, {"MEMB", id, u == 0 ? "1" : "0", seq, "", "20200101", "99999999"});
  }
  return conn.CommitTrans(err);
}

// Start-up on 100,000 sections, and a section's level of 100,000 members, each against its
// requests fetched with the transport alone.
void RunBigOn(testsupport::DbKind kind) {
  BenchService service(kind, &PopulateBig);
  if (!service.Ready()) return;
  const std::string& serverText = service.ServerText();
  const int rounds = 3;

  size_t replyBytes = 0;
  const double rawStart = service.FetchAlone(kStartupQueries, rounds, &replyBytes);
  host::BrowserHost browser("http://" + serverText + "/asp/admin/orgshift/DOCMAIN.VBD");
  orgchart::DocMain doc(&browser);
  doc.resize(1000, 700);
  doc.show();
  const double chartStart = TimeStartup(doc, rounds);
  std::printf("%s start-up on %d sections: %d nodes (replies %.1f MB); chart %.1f ms, requests "
              "alone %.1f ms, ratio %.2f (target <= 1.5)\n",
              testsupport::DbKindName(kind).c_str(), kBigSections, doc.TreeView1->NodeCount(),
              replyBytes / 1e6, chartStart * 1000, rawStart * 1000, chartStart / rawStart);

  const double rawLevel = service.FetchAlone(
      {"ReqNo=103&DBFlg=0&Group_cd=MEMB&S_Col=&S_Type=0",
       "ReqNo=104&DBFlg=0&Group_cd=MEMB&S_Col=&S_Type=0&S_OPT=0"},
      rounds);
  QTreeWidgetItem* memb = doc.TreeView1->Node("GMEMB");
  const auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    doc.TreeView1->Select(memb);
    doc.TreeView1_NodeClick(memb);
  }
  const double chartLevel = Seconds(t0) / rounds;
  std::printf("%s member list of %d rows: %d items; chart %.1f ms, requests alone %.1f ms, ratio "
              "%.2f (target <= 1.5)\n",
              testsupport::DbKindName(kind).c_str(), kBigMembers, doc.ListView1->Count(),
              chartLevel * 1000, rawLevel * 1000, chartLevel / rawLevel);
  service.ReportMessages();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  RunOn(testsupport::DbKind::SQLite);
  RunBigOn(testsupport::DbKind::SQLite);
  if (std::getenv("ORGTEST_PG_PORT")) {
    RunOn(testsupport::DbKind::Postgres);
    RunBigOn(testsupport::DbKind::Postgres);
  }
  return 0;
}
