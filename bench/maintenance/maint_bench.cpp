// Organisation maintenance benchmark over HTTP against the real orgshift_s: 200 membership
// changes (208) from 8 concurrent clients and 50 section moves (212) from 4 concurrent
// clients in a tree of about 1,000 sections, beside the read-only rate of the same run
// (request 104, the members of a section). Prints requests/s, p99 and the ratio of each change
// rate to the read-only rate.
//
// SQLite always; PostgreSQL when ORGTEST_PG_PORT (and the other ORGTEST_PG_* values) name a
// running cluster, as run.sh beside this file arranges.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/httpkit.h"
#include "tests/support/testdb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Errors still count towards perSecond and p99Ms, so read the rates together with the errors
// figure.
struct Result {
  double perSecond = 0;
  double p99Ms = 0;
  int errors = 0;
};

// Runs `count` requests spread over `clients` logged-in clients; request i is made by
// `query(i)` and counts as an error when its reply holds "ERROR:".
Result Run(orgtest::OrgServer& server, int clients, int count,
           const std::function<std::string(int)>& query) {
  // One client per thread, so no HttpClient is shared. All logins finish before the clock starts
  // and stay out of the rate.
  std::vector<std::unique_ptr<orgtest::HttpClient>> http;
  for (int c = 0; c < clients; ++c) {
    http.push_back(std::make_unique<orgtest::HttpClient>(server.BaseUrl()));
    if (!http.back()->Login("admin", "benchpw")) {
      std::fprintf(stderr, "login failed; server log:\n%s\n", server.Log().c_str());
    }
  }
  // Sized up front so that threads can write without a lock: each index belongs to one request and
  // the vector never reallocates.
  std::vector<double> latencies(static_cast<size_t>(count));
  std::atomic<int> next{0}, errors{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // c is captured by value because the loop goes on changing it; the rest can be references
    // since the threads are joined before Run returns.
    threads.emplace_back([&, c] {
      // next++ hands each index to exactly one thread. Each thread stops on its first index past
      // the end: with count 50 and 4 clients, 50 to 53 are drawn and never used.
      for (int i = next++; i < count; i = next++) {
        auto t0 = Clock::now();
        orgtest::HttpReply r =
            http[static_cast<size_t>(c)]->Get(std::string("/asp/orgshift/Server/SHIFTSRV.ASP?") + query(i));
        // A status of 0 is given the "ERROR:" prefix so that the check below counts it like an
        // error reply.
        std::string reply = r.status == 0 ? "ERROR:TRANSPORT " + r.error : r.body;
        latencies[static_cast<size_t>(i)] =
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (reply.find("ERROR:") != std::string::npos) {
          // errors++ yields the old value, so just one thread sees 0 and prints, even when several
          // fail at once.
          if (errors++ == 0) std::fprintf(stderr, "  first error: %s\n", reply.substr(0, 200).c_str());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  Result r;
  r.perSecond = count / secs;
  // Index of the 99th percentile in the sorted list: 396 for 400 requests, 198 for 200, and 49 for
  // 50, which is simply the slowest. count must be at least 1.
  r.p99Ms = latencies[static_cast<size_t>(std::min(count - 1, count * 99 / 100))];
  r.errors = errors;
  return r;
}

// Pads to four digits, 7 giving "0007", the form of the section codes that Seed stores and Bench
// asks for.
std::string Code(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d", n);
  return b;
}

bool Exec(odbc::Connection& conn, const std::string& sql, const odbc::Params& params) {
  odbc::Error err;
  if (!conn.Execute(sql, params, err)) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err.StandardText().c_str());
    return false;
  }
  return true;
}

// Root 0000; 10 sections below it, 10 below each of those and 9 below each of those
// (1,011 sections); 200 users, all members of section 0001.
bool Seed(odbc::Connection& conn, std::vector<std::string>& level2) {
  // Everything goes into one transaction, committed at the end only if each insert succeeded; the
  // first failure clears ok, which ends all the loops.
  odbc::Error err;
  if (!conn.BeginTrans(err)) return false;
  auto section = [&](const std::string& cd, const std::string& parent, int seq,
                     const std::string& tree, const std::string& treeNm) {
    char s[16];
    std::snprintf(s, sizeof s, "%03d", seq);
    return Exec(conn,
                "INSERT INTO T_SECTION (SEC_CD, SEC_NM, DSP_NM, JOI_SEC, SEC_SEQ, SEC_TREE,"
                " TREE_NM, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) VALUES (?, ?, '', ?, ?, ?, ?,"
                " '3', '20200101', '000000', 'seed')",
                {cd, "S" + cd, parent, std::string(s), tree, treeNm});
  };
  // Codes are given out depth first, so a top-level section and what lies below it take 1 + 10 *
  // (1 + 9) = 101 codes. The top-level ones are therefore 0001, 0102, 0203 up to 0910, which the
  // section moves in Bench rely on.
  int n = 1;
  // The root's parent 9999 is not a section: the codes end at 1010.
  bool ok = section("0000", "9999", 1, "0000", "R");
  for (int a = 1; a <= 10 && ok; ++a) {
    std::string ca = Code(n++);
    ok = section(ca, "0000", a, "0000/" + ca, "/ S" + ca);
    for (int b = 1; b <= 10 && ok; ++b) {
      std::string cb = Code(n++);
      // Kept in creation order, ten per top-level section: indexes 0 to 9 lie below 0001, 10 to 19
      // below 0102.
      level2.push_back(cb);
      ok = section(cb, ca, b, "0000/" + ca + "/" + cb, "/ S" + ca + " / S" + cb);
      for (int c = 1; c <= 9 && ok; ++c) {
        std::string cc = Code(n++);
        ok = section(cc, cb, c, "0000/" + ca + "/" + cb + "/" + cc,
                     "/ S" + ca + " / S" + cb + " / S" + cc);
      }
    }
  }
  for (int u = 0; u < 200 && ok; ++u) {
    char id[16], seq[16];
    std::snprintf(id, sizeof id, "b%03d", u);
    std::snprintf(seq, sizeof seq, "%03d", u + 1);
    ok = Exec(conn,
              "INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, SEC_KBN, USER_SEQ, POST_CD, ST_YMD,"
              " ED_YMD, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) VALUES ('0001', ?, '0', ?, '',"
              " '20000101', '99999999', '3', '20200101', '000000', 'seed')",
              {std::string(id), std::string(seq)}) &&
         Exec(conn,
              "INSERT INTO T_USER (USER_ID, NAME_KJ, NAME_KN, UPD_KBN, UPD_YMD, UPD_HMS,"
              " UPD_USR) VALUES (?, ?, 'カナ', '3', '20200101', '000000', 'seed')",
              {std::string(id), std::string("利用者") + id});
  }
  return ok && conn.CommitTrans(err);
}

// Returns false only when the database, the seeding or the server start fails; request errors show
// up in the printed figures instead.
bool Bench(testsupport::DbKind kind) {
  testsupport::TestDb db;
  std::string err;
  if (!testsupport::CreateTestDb(kind, db, err)) {
    std::fprintf(stderr, "%s: %s\n", testsupport::DbKindName(kind).c_str(), err.c_str());
    return false;
  }
  odbc::Connection conn = db.Connect();
  std::vector<std::string> level2;
  if (!Seed(conn, level2)) return false;
  // Run logs in with this same name and password, so they must change together.
  orgtest::InsertAdmin(conn, "admin", "benchpw");
  orgtest::OrgServer server;
  orgtest::ServerSetup setup;
  setup.hostSettings = {"THREADS=16"};
  if (!server.Start(db, err, setup)) {
    std::fprintf(stderr, "server: %s\n", err.c_str());
    return false;
  }
  using orgtest::BuildQuery;
  // Runs before the changes, so it reads the seeded state: odd requests list the 200 members of
  // 0001, even ones 0002, which was given none.
  Result read = Run(server, 8, 400, [](int i) {
    return BuildQuery({{"ReqNo", "104"}, {"DBFlg", "0"}, {"Group_cd", i % 2 ? "0001" : "0002"},
                       {"S_Col", ""}, {"S_Type", "0"}, {"S_OPT", "0"}});
  });
  Result members = Run(server, 8, 200, [](int i) {
    char id[16];
    // i runs from 0 to 199, matching the seeded b000 to b199, so each request changes a different
    // user's membership. The new end date differs from the seeded 99999999.
    std::snprintf(id, sizeof id, "b%03d", i);
    return BuildQuery({{"ReqNo", "208"}, {"DBFlg", "0"}, {"Group_cd", "0001"}, {"User_cd", id},
                       {"Primary", "0"}, {"Post_cd", ""}, {"ST_Ymd", "20000101"},
                       {"ED_Ymd", "20991231"}});
  });
  // Each move takes a second-level section with its nine children under another top-level one.
  Result moves = Run(server, 4, 50, [&](int i) {
    // Steps of two over the 100 entries give 50 different sections, so none is moved twice. For i
    // = 0, section 0002 goes from 0001 to Code(1 + 101 * 5), which is 0506.
    return BuildQuery({{"ReqNo", "212"}, {"DBFlg", "0"},
                       {"Group_cd1", level2[static_cast<size_t>(i * 2 % 100)]},
                       {"Group_cd2", Code(1 + 101 * ((i + 5) % 10))}});
  });
  if (read.errors + members.errors + moves.errors > 0) {
    std::fprintf(stderr, "server log:\n%s\n", server.Log().c_str());
  }
  // What one connection costs: every request opens at least one.
  auto c0 = Clock::now();
  // The connection is declared inside the loop, so each turn opens a new one, and the cost of
  // destroying it is part of the average.
  for (int i = 0; i < 20; ++i) {
    odbc::Connection c;
    odbc::Error e;
    if (!c.Open(db.dsn, db.user, db.password, e)) {
      std::fprintf(stderr, "connection open: %s\n", e.StandardText().c_str());
    }
  }
  double connectMs = std::chrono::duration<double, std::milli>(Clock::now() - c0).count() / 20;
  const std::string name = testsupport::DbKindName(kind);
  std::printf("%-10s connection open: %.1f ms\n", name.c_str(), connectMs);
  std::printf("%-10s read-only 104: %8.1f req/s  p99 %7.1f ms  errors %d\n", name.c_str(),
              read.perSecond, read.p99Ms, read.errors);
  // A ratio of 0.50 means half as many changes as reads per second.
  std::printf("%-10s membership 208: %7.1f req/s  p99 %7.1f ms  errors %d  ratio %.2f\n",
              name.c_str(), members.perSecond, members.p99Ms, members.errors,
              members.perSecond / read.perSecond);
  std::printf("%-10s section move 212: %5.1f req/s  p99 %7.1f ms  errors %d  ratio %.2f\n",
              name.c_str(), moves.perSecond, moves.p99Ms, moves.errors,
              moves.perSecond / read.perSecond);
  return true;
}

}  // namespace

int main() {
  bool ok = Bench(testsupport::DbKind::SQLite);
  // Bench stands left of && so that PostgreSQL is measured even after SQLite failed, while either
  // failure still gives exit code 1.
  if (std::getenv("ORGTEST_PG_PORT")) ok = Bench(testsupport::DbKind::Postgres) && ok;
  return ok ? 0 : 1;
}
