// bench_request: requests/s and p99 latency of the read requests over HTTP against the real
// orgshift_s, with 8 concurrent keep-alive clients, on SQLite and PostgreSQL:
//   101 with 1,000 sections, 102 a page of 200 out of 10,000 users, 104 a section of 500
//   members; and, as the baseline of the same run, a reply that touches no database.
//
//   bench_request [--seconds N] [--clients N] [--sqlite-only]
//
// PostgreSQL runs on a throwaway cluster started for the run (tests/support/pg-cluster.sh).
// Each database is measured twice: with the ODBC configuration as the tests write it, and with
// the driver manager's connection pooling turned on.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/request/tests/testkit.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  double perSecond = 0;
  double p99Ms = 0;
  long requests = 0;
  long failures = 0;
};

bool Load(odbc::Connection& conn, std::string& err) {
  odbc::Error e;
  if (!conn.BeginTrans(e)) {
    err = e.StandardText();
    return false;
  }
  auto exec = [&](odbc::Prepared& stmt, const odbc::Params& p) {
    if (!stmt.Execute(p, e)) {
      err = e.StandardText();
      return false;
    }
    return true;
  };
  odbc::Prepared sec, user, mem;
  if (!conn.Prepare("INSERT INTO T_SECTION (SEC_CD, SEC_NM, DSP_NM, JOI_SEC, SEC_SEQ, SEC_TREE, "
                    "UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) VALUES (?, ?, '', ?, ?, ?, '3', "
                    "'20260101', '090000', 'bench')",
                    sec, e) ||
      !conn.Prepare("INSERT INTO T_USER (USER_ID, NAME_KJ, NAME_KN, MAIL, POST_NM, DSP_NM, "
                    "UPD_KBN) VALUES (?, ?, ?, ?, ?, '', '3')",
                    user, e) ||
      !conn.Prepare("INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, SEC_KBN, USER_SEQ, POST_CD, "
                    "ST_YMD, ED_YMD, UPD_KBN) VALUES (?, ?, ?, ?, '010', '20000101', "
                    "'99999999', '3')",
                    mem, e)) {
    err = e.StandardText();
    return false;
  }
  char code[16], seq[16], parent[16];
  // 1,000 sections: the root, 99 departments under it, 900 divisions under the departments.
  if (!exec(sec, {"0000", "本庁", "9999", "001", "0000"})) return false;
  std::vector<int> children(100, 0);
  for (int i = 1; i < 1000; ++i) {
    std::snprintf(code, sizeof code, "%04d", i);
    if (i < 100) {
      std::snprintf(seq, sizeof seq, "%03d", i);
      if (!exec(sec, {code, "部" + std::string(code), "0000", seq, std::string("0000/") + code})) {
        return false;
      }
    } else {
      const int p = 1 + i % 99;
      std::snprintf(parent, sizeof parent, "%04d", p);
      std::snprintf(seq, sizeof seq, "%03d", ++children[p]);
      if (!exec(sec, {code, "課" + std::string(code), parent, seq,
                      std::string("0000/") + parent + "/" + code})) {
        return false;
      }
    }
  }
  // 10,000 users with readings in every kana row; the first 500 are members of 0001.
  static const char* const kana[] = {"ア", "カ", "サ", "タ", "ナ", "ハ", "マ", "ヤ", "ラ", "ワ"};
  char id[16];
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(id, sizeof id, "u%05d", i);
    const std::string n = std::to_string((i * 7919) % 10000);
    if (!exec(user, {id, "職員 " + n, std::string(kana[i % 10]) + "テスト" + n,
                     std::string(id) + "@example.jp", i % 3 ? "主事" : "係長"})) {
      return false;
    }
    std::snprintf(seq, sizeof seq, "%03d", i % 1000);
    std::snprintf(code, sizeof code, "%04d", i < 500 ? 1 : 100 + i % 900);
    if (!exec(mem, {code, id, "1", seq})) return false;
  }
  if (!conn.CommitTrans(e)) {
    err = e.StandardText();
    return false;
  }
  return true;
}

Result Measure(const std::string& baseUrl, const std::string& reqNo,
               const orgtest::QueryParams& params, int clients, double seconds) {
  std::vector<std::unique_ptr<orgtest::HttpClient>> http;
  for (int c = 0; c < clients; ++c) {
    http.push_back(std::make_unique<orgtest::HttpClient>(baseUrl));
    if (!http.back()->Login("bench", "bench-pw")) {
      std::fprintf(stderr, "bench_request: login failed\n");
      std::exit(1);
    }
    http.back()->Ask(reqNo, params);  // warm the connection
  }
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (!stop) {
        const auto t0 = Clock::now();
        const std::string reply = http[c]->Ask(reqNo, params);
        const auto t1 = Clock::now();
        latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (reply.rfind("TRANSPORT:", 0) == 0 ||
            (reqNo != "999" && reply.find("ERROR:") != std::string::npos)) {
          ++failures;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.requests = static_cast<long>(all.size());
  r.failures = failures;
  r.perSecond = all.size() / elapsed;
  r.p99Ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

bool RunOn(testsupport::DbKind kind, int clients, double seconds, bool pooling) {
  testsupport::TestDb db;
  std::string err;
  if (!testsupport::CreateTestDb(kind, db, err)) {
    std::fprintf(stderr, "bench_request: %s\n", err.c_str());
    return false;
  }
  odbc::Connection conn = db.Connect();
  if (!Load(conn, err)) {
    std::fprintf(stderr, "bench_request: loading the data failed: %s\n", err.c_str());
    return false;
  }
  orgtest::InsertAdmin(conn, "bench", "bench-pw");
  orgtest::OrgServer server;
  if (!server.Start(db, err)) {
    std::fprintf(stderr, "bench_request: %s\n", err.c_str());
    return false;
  }
  struct Scenario {
    const char* label;
    std::string reqNo;
    orgtest::QueryParams params;
  };
  const Scenario scenarios[] = {
      {"no database (unknown ReqNo)", "999", {}},
      {"101 (1,000 sections)", "101", {}},
      {"102 (200 of 10,000 users)", "102",
       {{"S_Col", "name"}, {"S_pos", "4801"}, {"B_pos", "200"}}},
      {"104 (500 members)", "104", {{"Group_cd", "0001"}, {"S_Col", "name"}}},
  };
  double baseline = 0;
  for (const auto& s : scenarios) {
    Result r = Measure(server.BaseUrl(), s.reqNo, s.params, clients, seconds);
    if (baseline == 0) baseline = r.perSecond;
    std::printf("%-11s %-8s %-30s %9.0f req/s  p99 %8.2f ms  ratio %6.3f%s\n",
                testsupport::DbKindName(kind).c_str(), pooling ? "pool" : "no pool", s.label,
                r.perSecond, r.p99Ms,
                baseline > 0 ? r.perSecond / baseline : 0.0,
                r.failures ? ("  (" + std::to_string(r.failures) + " failed)").c_str() : "");
    std::fflush(stdout);
  }
  return true;
}

std::string SelfDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int clients = 8;
  bool pg = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--clients" && i + 1 < argc) {
      clients = std::atoi(argv[++i]);
    } else if (a == "--sqlite-only") {
      pg = false;
    } else {
      std::fprintf(stderr, "usage: bench_request [--seconds N] [--clients N] [--sqlite-only]\n");
      return 2;
    }
  }
  if (seconds <= 0) seconds = 3;
  if (clients <= 0) clients = 8;
  const std::string source = std::getenv("ORGTEST_SOURCE_DIR") ? std::getenv("ORGTEST_SOURCE_DIR")
                                                               : ORG_SOURCE_DIR;
  ::setenv("ORGTEST_BIN_DIR", SelfDir().c_str(), 0);
  ::setenv("ORGTEST_SOURCE_DIR", source.c_str(), 0);
  ::setenv("ORGTEST_PG_HOST", "127.0.0.1", 0);
  ::setenv("ORGTEST_PG_USER", "postgres", 0);
  ::setenv("ORGTEST_PG_PASSWORD", "orgtest", 0);
  const std::string pgPort = std::to_string(testsupport::FreePort());
  const std::string pgDir = "/tmp/bench_request_pg_" + pgPort;
  ::setenv("ORGTEST_PG_PORT", pgPort.c_str(), 1);

  // The test databases' ODBC files turn on the driver manager's pool as a deployment would;
  // ORGTEST_ODBC_POOLING=0 measures without it. The files are written once per process.
  const char* poolEnv = std::getenv("ORGTEST_ODBC_POOLING");
  const bool pooling = !(poolEnv && std::string(poolEnv) == "0");
  std::printf("bench_request: %d clients, %.1f s per request\n", clients, seconds);
  bool ok = RunOn(testsupport::DbKind::SQLite, clients, seconds, pooling);
  if (pg) {
    const std::string script = source + "/tests/support/pg-cluster.sh";
    std::string out;
    if (testsupport::Run({"bash", script, "start", pgPort, pgDir}, "", {}, &out) != 0) {
      std::fprintf(stderr, "bench_request: the PostgreSQL cluster did not start:\n%s\n",
                   out.c_str());
      return 1;
    }
    ok = RunOn(testsupport::DbKind::Postgres, clients, seconds, pooling) && ok;
    testsupport::Run({"bash", script, "stop", pgPort, pgDir}, "", {}, &out);
    std::error_code ec;
    std::filesystem::remove_all(pgDir, ec);
  }
  return ok ? 0 : 1;
}
