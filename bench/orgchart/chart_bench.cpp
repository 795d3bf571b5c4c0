// Chart document benchmark against the real orgshift_s: start-up on 1,000 sections and
// 10,000 users (post table, tree, first list, settings) and the paging of the whole user list
// (10,000 users in pages of 200), each against the same requests fetched with the transport
// alone in the same run. Prints the times and the ratio; the target ratio is at most 1.5.
//
// SQLite always; PostgreSQL too when ORGTEST_PG_PORT names a running cluster (run.sh).
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <string>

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

void RunOn(testsupport::DbKind kind) {
  testsupport::TestDb db;
  std::string err;
  if (!testsupport::CreateTestDb(kind, db, err)) {
    std::printf("%s: no database (%s)\n", testsupport::DbKindName(kind).c_str(), err.c_str());
    return;
  }
  auto conn = db.Connect();
  if (!Populate(conn)) {
    std::printf("populate failed\n");
    return;
  }
  orgtest::OrgServer server;
  if (!server.Start(db, err)) {
    std::printf("server: %s\n", err.c_str());
    return;
  }
  auto session = std::make_shared<inet::Session>("127.0.0.1", server.Port());
  if (!session->Login("admin", "benchpw", err)) {
    std::printf("login: %s\n", err.c_str());
    return;
  }
  inet::SetBrowserSession(session);
  host::ScriptedPrompter prompter;
  host::SetPrompter(&prompter);
  const std::string serverText = "127.0.0.1:" + std::to_string(server.Port());
  const int rounds = 10;

  // Start-up: the raw requests, then the document.
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const char* q : {"ReqNo=109&DBFlg=0", "ReqNo=101&DBFlg=0",
                          "ReqNo=103&DBFlg=0&Group_cd=0000&S_Col=&S_Type=0",
                          "ReqNo=104&DBFlg=0&Group_cd=0000&S_Col=&S_Type=0&S_OPT=0",
                          "ReqNo=001&DBFlg=0"}) {
      docs::GetRequestData(serverText, kPage, q);
    }
  }
  const double rawStart = Seconds(t0) / rounds;
  host::BrowserHost browser("http://" + serverText + "/asp/admin/orgshift/DOCMAIN.VBD");
  orgchart::DocMain doc(&browser);
  doc.resize(1000, 700);
  doc.show();
  t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    doc.ListView1->Clear();
    doc.UserDocument_Show();
  }
  const double chartStart = Seconds(t0) / rounds;
  std::printf("%s start-up: %d nodes, %d items; chart %.1f ms, requests alone %.1f ms, ratio %.2f "
              "(target <= 1.5)\n",
              testsupport::DbKindName(kind).c_str(), doc.TreeView1->NodeCount(),
              doc.ListView1->Count(), chartStart * 1000, rawStart * 1000, chartStart / rawStart);

  // Paging of the user list.
  const int pageRounds = 3;
  t0 = Clock::now();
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
  if (!prompter.Shown().empty()) std::printf("  message: %s\n", prompter.Shown()[0].text.c_str());
  host::SetPrompter(nullptr);
  inet::SetBrowserSession(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  RunOn(testsupport::DbKind::SQLite);
  if (std::getenv("ORGTEST_PG_PORT")) RunOn(testsupport::DbKind::Postgres);
  return 0;
}
