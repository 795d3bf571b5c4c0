// bench_request: the read requests over HTTP against the real orgshift_s, on SQLite and
// PostgreSQL side by side: 101 with 1,000 sections, 102 a page of 200 out of 10,000 users, 104
// a section of 500 members. Each round measures, with 8 and with 64 concurrent keep-alive
// clients (--clients):
//   server     the request over HTTP;
//   no-db      the same server's reply to a request that touches no database;
//   db alone   the statements whose rows make the reply, run directly: one kept connection
//              per thread, each statement prepared once per connection with its values and
//              columns bound once, rows fetched in blocks: what the database can give at most.
// and prints the server's rate as a share of both. The three take turns in slices of about two
// seconds (--seconds in all for each), so that the machine's load, which other work may change
// during a run, weighs on them alike; a request counts when it completes within its slice. The
// CPU time per request is printed beside: the server's, and this program's as the database-alone
// client. Then 211 on the 500-member section (the whole section renumbered by every request),
// one client, against the database alone doing the same renumbering in one statement. 001
// (server information) measures the session check, its only database work.
//
//   bench_request [--seconds N] [--clients N[,N...]] [--sqlite-only | --postgres-only]
//                 [--requests NNN[,NNN...]] [--server-only] [--load [SECONDS]]
//                 [--server-env NAME=VALUE]... [--against-env NAME=VALUE]...
//
// --requests limits the run to those request numbers (101, 102, 104, 001, 211), e.g. to
// profile the server on one of them (the server's process id is written to standard error as
// each measurement starts); --server-only then leaves out the no-db and database-alone sides.
// --load runs the load mode instead: 64 logged-in clients for SECONDS (default 600: memory is
// judged over a run long enough to level off; after a warm-up of a sixth of that, 10 to 60 s)
// sending a mix of reads and changes, then an integrity check of the organisation tables (no
// duplicate section code, SEC_SEQ unique within a parent, USER_SEQ unique within a section, no
// overlapping primary memberships); it prints the requests, transport failures, error replies,
// p50/p95/p99, the server's RSS and request rate every tenth of the run, and its RSS after the
// warm-up, at half-time and at the end, with the growth of the second half.
// --server-env NAME=VALUE (repeatable) starts the server with that environment entry added.
// --against-env NAME=VALUE (repeatable) measures a second server beside the first, on the same
// database and in alternate slices, started with those entries (e.g. MALLOC_CONF=narenas:8, or
// ORGTEST_BIN_DIR=<folder> for that folder's orgshift_s: another build), and prints the ratio.
//
// PostgreSQL runs on a throwaway cluster started for the run (tests/support/pg-cluster.sh).
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/odbc/odbc.h"
#include "tests/support/httpkit.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  double perSecond = 0;
  double p50Ms = 0, p95Ms = 0, p99Ms = 0;
  long requests = 0;
  long failures = 0;   // transport failures (no HTTP answer)
  long errors = 0;     // answers with "ERROR:"
  double cpuMs = 0;    // CPU time of the process doing the work, per request
};

// CPU seconds (user and system) a process has used so far; 0 when it cannot be read.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Percentile(const std::vector<double>& sorted, int pct) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<size_t>(pct) / 100)];
}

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
  std::vector<int> memberSeq(1000, 0);
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(id, sizeof id, "u%05d", i);
    const std::string n = std::to_string((i * 7919) % 10000);
    if (!exec(user, {id, "職員 " + n, std::string(kana[i % 10]) + "テスト" + n,
                     std::string(id) + "@example.jp", i % 3 ? "主事" : "係長"})) {
      return false;
    }
    const int section = i < 500 ? 1 : 100 + i % 900;
    std::snprintf(seq, sizeof seq, "%03d", ++memberSeq[section]);
    std::snprintf(code, sizeof code, "%04d", section);
    if (!exec(mem, {code, id, "1", seq})) return false;
  }
  if (!conn.CommitTrans(e)) {
    err = e.StandardText();
    return false;
  }
  return true;
}

// Runs step(client) over and over on `clients` threads for `seconds`, calling tick(i) (on this
// thread, while the clients run) at the end of each of `ticks` equal parts; the seconds it took.
double RunFor(int clients, double seconds, const std::function<void(int)>& step, int ticks = 1,
              const std::function<void(int)>& tick = {}) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (!stop) step(c);
    });
  }
  for (int i = 1; i <= ticks; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds * i / ticks)));
    if (tick) tick(i);
  }
  stop = true;
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What one side did over the slices of a measurement.
struct Tally {
  std::vector<double> latencies;  // ms, of the requests that completed within a slice
  long failures = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // of the process `cpuPid` (0: this one) during the slices
  int cpuPid = 0;

  // Runs step(client) on `clients` threads for `seconds`: counts what completed within the
  // slice, so that the operations still running when it ends (each thread's last) count for
  // no side.
  void Slice(int clients, double seconds, const std::function<bool(int)>& step) {
    std::vector<std::vector<double>> ms(static_cast<size_t>(clients));
    std::atomic<long> failed{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(seconds));
    const double cpu0 = CpuSeconds(cpuPid);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          const bool ok = step(c);
          const auto t1 = Clock::now();
          if (t1 > end) break;
          ms[static_cast<size_t>(c)].push_back(
              std::chrono::duration<double, std::milli>(t1 - t0).count());
          if (!ok) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    cpuSeconds += CpuSeconds(cpuPid) - cpu0;
    for (auto& m : ms) latencies.insert(latencies.end(), m.begin(), m.end());
    failures += failed;
    this->seconds += std::chrono::duration<double>(end - start).count();
  }

  Result Finish() {
    std::sort(latencies.begin(), latencies.end());
    Result r;
    r.requests = static_cast<long>(latencies.size());
    r.failures = failures;
    r.perSecond = seconds > 0 ? latencies.size() / seconds : 0;
    r.p50Ms = Percentile(latencies, 50);
    r.p99Ms = Percentile(latencies, 99);
    r.cpuMs = latencies.empty() ? 0 : cpuSeconds * 1000 / latencies.size();
    return r;
  }
};

// Logged-in keep-alive clients of the server. The same clients ask the measured request and
// the no-database reply: a kept-alive connection holds a server worker, so a second set of
// clients would leave the first fewer workers.
class HttpSide {
 public:
  HttpSide(const std::string& baseUrl, int clients) {
    for (int c = 0; c < clients; ++c) {
      http_.push_back(std::make_unique<orgtest::HttpClient>(baseUrl));
      if (!http_.back()->Login("bench", "bench-pw")) {
        std::fprintf(stderr, "bench_request: login failed\n");
        std::exit(1);
      }
    }
  }
  void Run(const std::string& reqNo, const orgtest::QueryParams& params, double seconds,
           Tally& into) {
    into.Slice(static_cast<int>(http_.size()), seconds, [&](int c) {
      const std::string reply = http_[static_cast<size_t>(c)]->Ask(reqNo, params);
      return reply.rfind("TRANSPORT:", 0) != 0 &&
             (reqNo == "999" || reply.find("ERROR:") == std::string::npos);
    });
  }

 private:
  std::vector<std::unique_ptr<orgtest::HttpClient>> http_;
};

// ---------------------------------------------------------------------------------------------
// The database alone: what a tuned client of the database gets for the same statements. Plain
// ODBC on one kept connection per thread; every statement prepared once per connection, its
// values bound once, its columns bound once (each as wide as the column, rows per fetch
// filling a 64 KB block) and its rows fetched in blocks: no allocation per run.

struct Statement {
  std::string sql;
  std::vector<std::string> params;  // text values
  std::vector<long long> ints = {};  // integer values, bound after the texts
};

class DirectSession {
 public:
  ~DirectSession() {
    for (Stmt& s : stmts_) SQLFreeHandle(SQL_HANDLE_STMT, s.h);
    if (dbc_) {
      SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
  }
  bool Open(SQLHENV env, const testsupport::TestDb& db, const std::vector<Statement>& stmts) {
    auto t = [](const std::string& v) {
      return reinterpret_cast<SQLCHAR*>(const_cast<char*>(v.c_str()));
    };
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc_))) return false;
    {
      static std::mutex connectMutex;  // the SQLite driver connects one thread at a time
      std::lock_guard<std::mutex> lock(connectMutex);
      if (!SQL_SUCCEEDED(SQLConnect(dbc_, t(db.dsn), SQL_NTS, t(db.user), SQL_NTS,
                                    t(db.password), SQL_NTS))) {
        return false;
      }
    }
    stmts_.resize(stmts.size());
    for (size_t i = 0; i < stmts.size(); ++i) {
      Stmt& s = stmts_[i];
      s.texts = stmts[i].params;
      s.ints = stmts[i].ints;
      if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &s.h))) return false;
      if (!SQL_SUCCEEDED(SQLPrepare(s.h, t(stmts[i].sql), SQL_NTS))) return false;
      s.inds.resize(s.texts.size() + s.ints.size());
      SQLUSMALLINT no = 1;
      for (size_t p = 0; p < s.texts.size(); ++p, ++no) {
        std::string& v = s.texts[p];
        s.inds[no - 1] = static_cast<SQLLEN>(v.size());
        SQLBindParameter(s.h, no, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                         v.size() ? v.size() : 1, 0, v.data(), static_cast<SQLLEN>(v.size()),
                         &s.inds[no - 1]);
      }
      for (size_t p = 0; p < s.ints.size(); ++p, ++no) {
        SQLBindParameter(s.h, no, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &s.ints[p],
                         0, &s.inds[no - 1]);
      }
      // The result's shape, from the prepared statement (executed once where the driver
      // describes results only after execution).
      SQLSMALLINT cols = 0;
      if (!SQL_SUCCEEDED(SQLNumResultCols(s.h, &cols)) || cols == 0) {
        if (!SQL_SUCCEEDED(SQLExecute(s.h))) return false;
        SQLNumResultCols(s.h, &cols);
        SQLFreeStmt(s.h, SQL_CLOSE);
      }
      size_t rowBytes = 0;
      std::vector<SQLLEN> widths;
      for (SQLSMALLINT c = 1; c <= cols; ++c) {
        SQLCHAR name[256];
        SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeCol(s.h, static_cast<SQLUSMALLINT>(c), name, sizeof name, &nameLen, &type,
                       &size, &digits, &nullable);
        const SQLLEN w = size == 0 || size > 255 ? 1024 : static_cast<SQLLEN>(size * 4 + 1);
        widths.push_back(w);
        rowBytes += static_cast<size_t>(w) + sizeof(SQLLEN);
      }
      s.rows = std::max<SQLULEN>(1, std::min<SQLULEN>(1024, kBlockBytes / std::max<size_t>(
                                                                              rowBytes, 1)));
      s.data.resize(widths.size());
      s.lens.resize(widths.size());
      SQLSetStmtAttr(s.h, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN),
                     0);
      SQLSetStmtAttr(s.h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(s.rows), 0);
      SQLSetStmtAttr(s.h, SQL_ATTR_ROWS_FETCHED_PTR, &s.fetched, 0);
      for (size_t c = 0; c < widths.size(); ++c) {
        s.data[c].resize(static_cast<size_t>(widths[c]) * s.rows);
        s.lens[c].resize(s.rows);
        if (!SQL_SUCCEEDED(SQLBindCol(s.h, static_cast<SQLUSMALLINT>(c + 1), SQL_C_CHAR,
                                      s.data[c].data(), widths[c], s.lens[c].data()))) {
          return false;
        }
      }
    }
    return true;
  }
  // Runs every statement and fetches every row; the number of rows, or -1.
  long RunAll() {
    long rows = 0;
    for (Stmt& s : stmts_) {
      if (!SQL_SUCCEEDED(SQLExecute(s.h))) return -1;
      for (;;) {
        SQLRETURN rc = SQLFetch(s.h);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return -1;
        rows += static_cast<long>(s.fetched);
      }
      SQLFreeStmt(s.h, SQL_CLOSE);
    }
    return rows;
  }

 private:
  static constexpr size_t kBlockBytes = 64 * 1024;
  struct Stmt {
    SQLHSTMT h = SQL_NULL_HSTMT;
    std::vector<std::string> texts;
    std::vector<long long> ints;
    std::vector<SQLLEN> inds;
    std::vector<std::vector<char>> data;
    std::vector<std::vector<SQLLEN>> lens;
    SQLULEN rows = 1;
    SQLULEN fetched = 0;
  };
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  std::vector<Stmt> stmts_;
};

// The database alone on `clients` kept connections.
class DirectSide {
 public:
  DirectSide(const testsupport::TestDb& db, const std::vector<Statement>& stmts, int clients) {
    static SQLHENV env = [] {
      SQLHENV h = SQL_NULL_HENV;
      SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h);
      SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
      return h;
    }();
    for (int c = 0; c < clients; ++c) {
      sessions_.push_back(std::make_unique<DirectSession>());
      if (!sessions_.back()->Open(env, db, stmts) || sessions_.back()->RunAll() < 0) {
        std::fprintf(stderr, "bench_request: the statements do not run directly\n");
        sessions_.clear();
        return;
      }
    }
  }
  bool Ready() const { return !sessions_.empty(); }
  void Run(double seconds, Tally& into) {
    if (!Ready()) return;
    into.Slice(static_cast<int>(sessions_.size()), seconds,
               [&](int c) { return sessions_[static_cast<size_t>(c)]->RunAll() >= 0; });
  }

 private:
  std::vector<std::unique_ptr<DirectSession>> sessions_;
};

// ---------------------------------------------------------------------------------------------
// Load mode

long RssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct LoadStats {
  std::vector<double> latencies;
  long requests = 0, failures = 0, errors = 0;
  std::map<std::string, std::vector<double>> byKind;  // request number -> latencies
  std::map<std::string, long> errorsByKind;
};

// One client's mix: reads, and one request in twenty a change (memberships added and removed,
// members and sections reordered, sections added), each change locking its table.
struct LoadClient {
  explicit LoadClient(int id) : client(id), rng(static_cast<unsigned>(id * 7919 + 1)) {}
  int client;
  std::mt19937 rng;
  int added = 0;
  LoadStats stats;
  void Step(orgtest::HttpClient& http);
};

void LoadClient::Step(orgtest::HttpClient& http) {
  LoadStats& out = stats;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  char buf[32];
  auto code = [&](int n) {
    std::snprintf(buf, sizeof buf, "%04d", n);
    return std::string(buf);
  };
  auto user = [&](int n) {
    std::snprintf(buf, sizeof buf, "u%05d", n);
    return std::string(buf);
  };
  {
    std::string reqNo;
    orgtest::QueryParams params;
    const int roll = pick(1000);
    if (roll < 150) {
      reqNo = "101";
    } else if (roll < 370) {
      reqNo = "102";
      params = {{"S_Col", pick(2) ? "name" : "post"}, {"S_Type", pick(2) ? "1" : "0"},
                {"S_pos", std::to_string(1 + pick(49) * 200)}, {"B_pos", "200"}};
    } else if (roll < 500) {
      reqNo = "103";
      params = {{"Group_cd", code(1 + pick(99))}};
    } else if (roll < 720) {
      reqNo = "104";
      params = {{"Group_cd", pick(4) ? code(100 + pick(900)) : "0001"}, {"S_Col", "name"}};
    } else if (roll < 840) {
      reqNo = "105";
      params = {{"Group_cd", code(pick(1000))}};
    } else if (roll < 950) {
      reqNo = "106";
      params = {{"User_cd", user(pick(10000))}};
    } else if (roll < 980) {
      // A secondary membership added to a division, or removed again.
      const std::string sec = code(100 + pick(900)), u = user(pick(10000));
      reqNo = pick(2) ? "207" : "209";
      params = {{"Group_cd", sec}, {"User_cd", u}};
    } else if (roll < 990) {
      reqNo = "211";
      params = {{"User_cd", user(pick(500))}, {"User_cd2", user(pick(500))}, {"Group_cd", "0001"}};
    } else if (roll < 996) {
      const int parent = 1 + pick(99);
      reqNo = "210";
      params = {{"Group_cd1", code(100 + pick(900))}, {"Group_cd2", code(100 + pick(900))},
                {"Group_cd3", code(parent)}};
    } else {
      reqNo = "201";
      params = {{"Group_cd", code(1 + pick(99))},
                {"Group_nm", "負荷課" + std::to_string(client) + "-" + std::to_string(++added)}};
    }
    orgtest::QueryParams all = {{"ReqNo", reqNo}, {"DBFlg", "0"}};
    all.insert(all.end(), params.begin(), params.end());
    const auto t0 = Clock::now();
    orgtest::HttpReply r = http.Page(all);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out.latencies.push_back(ms);
    out.byKind[reqNo].push_back(ms);
    ++out.requests;
    if (r.status == 0) {
      ++out.failures;
    } else if (r.body.find("ERROR:") != std::string::npos) {
      ++out.errors;
      ++out.errorsByKind[reqNo];
    }
  }
}

// The server's RSS and the requests completed so far, at one moment of a load run.
struct LoadSample {
  double seconds = 0;
  long rssKb = 0;
  long requests = 0;
};

// Runs the load; with `samples`, records (and prints) the server's RSS and the request rate at
// the end of each tenth of the run.
Result RunLoad(const std::string& baseUrl, int clients, double seconds, bool report,
               int serverPid = 0, std::vector<LoadSample>* samples = nullptr) {
  std::vector<std::unique_ptr<orgtest::HttpClient>> http;
  for (int c = 0; c < clients; ++c) {
    http.push_back(std::make_unique<orgtest::HttpClient>(baseUrl));
    if (!http.back()->Login("bench", "bench-pw")) {
      std::fprintf(stderr, "bench_request: login %d failed\n", c);
      std::exit(1);
    }
  }
  std::vector<LoadClient> load;
  for (int c = 0; c < clients; ++c) load.emplace_back(c);
  std::atomic<long> completed{0};
  constexpr int kSamples = 10;
  const double elapsed = RunFor(
      clients, seconds,
      [&](int c) {
        load[c].Step(*http[c]);
        ++completed;
      },
      samples ? kSamples : 1,
      [&](int i) {
        if (!samples) return;
        LoadSample now{seconds * i / kSamples, RssKb(serverPid), completed.load()};
        const LoadSample before = samples->empty() ? LoadSample{} : samples->back();
        std::printf("  %5.0f s: server RSS %6.1f MB, %6.0f requests/s\n", now.seconds,
                    now.rssKb / 1024.0,
                    (now.requests - before.requests) / (now.seconds - before.seconds));
        samples->push_back(now);
      });
  Result r;
  std::vector<double> all;
  for (auto& l : load) {
    const LoadStats& s = l.stats;
    all.insert(all.end(), s.latencies.begin(), s.latencies.end());
    r.failures += s.failures;
    r.errors += s.errors;
  }
  std::sort(all.begin(), all.end());
  r.requests = static_cast<long>(all.size());
  r.perSecond = all.size() / elapsed;
  r.p50Ms = Percentile(all, 50);
  r.p95Ms = Percentile(all, 95);
  r.p99Ms = Percentile(all, 99);
  if (report) {
    std::map<std::string, std::vector<double>> kinds;
    std::map<std::string, long> errors;
    for (auto& l : load) {
      for (auto& [k, v] : l.stats.byKind) kinds[k].insert(kinds[k].end(), v.begin(), v.end());
      for (auto& [k, n] : l.stats.errorsByKind) errors[k] += n;
    }
    std::printf("  by request number:\n");
    for (auto& [k, v] : kinds) {
      std::sort(v.begin(), v.end());
      std::printf("  %s: %7zu requests, %6ld error replies, p50 %8.2f ms, p95 %8.2f ms, "
                  "p99 %8.2f ms\n",
                  k.c_str(), v.size(), errors[k], Percentile(v, 50), Percentile(v, 95),
                  Percentile(v, 99));
    }
  }
  return r;
}

// Rows that break the organisation's rules; 0 when none.
long IntegrityProblems(odbc::Connection& conn) {
  const char* const checks[] = {
      "SELECT COUNT(*) FROM (SELECT SEC_CD FROM T_SECTION GROUP BY SEC_CD HAVING COUNT(*) > 1) X",
      "SELECT COUNT(*) FROM (SELECT JOI_SEC, SEC_SEQ FROM T_SECTION GROUP BY JOI_SEC, SEC_SEQ "
      "HAVING COUNT(*) > 1) X",
      "SELECT COUNT(*) FROM (SELECT SEC_CD, USER_SEQ FROM T_SECMEMBER GROUP BY SEC_CD, USER_SEQ "
      "HAVING COUNT(*) > 1) X",
      "SELECT COUNT(*) FROM T_SECMEMBER A INNER JOIN T_SECMEMBER B ON A.USER_ID = B.USER_ID "
      "AND A.SEC_CD < B.SEC_CD WHERE A.SEC_KBN = '1' AND B.SEC_KBN = '1' "
      "AND A.ST_YMD <= B.ED_YMD AND B.ST_YMD <= A.ED_YMD",
  };
  const char* const names[] = {"duplicate section codes", "SEC_SEQ repeated within a parent",
                               "USER_SEQ repeated within a section",
                               "overlapping primary memberships"};
  long total = 0;
  for (size_t i = 0; i < 4; ++i) {
    odbc::Recordset rs;
    odbc::Error e;
    if (!conn.Query(checks[i], {}, rs, e)) {
      std::printf("  integrity check failed to run: %s\n", e.StandardText().c_str());
      return -1;
    }
    const long n = std::atol(rs.Get(0).c_str());
    std::printf("  %-36s %ld\n", names[i], n);
    total += n;
  }
  return total;
}

struct Scenario {
  const char* label;
  std::string reqNo;
  orgtest::QueryParams params;
  std::vector<Statement> statements;  // what the server runs for it, session check first
};

// Only the server's side is measured (--server-only), for a profiler attached to the server.
bool g_serverOnly = false;

// The request numbers to measure (--requests); empty: all of them.
std::vector<std::string> g_requests;

bool Wanted(const std::string& reqNo) {
  return g_requests.empty() ||
         std::find(g_requests.begin(), g_requests.end(), reqNo) != g_requests.end();
}

std::vector<Scenario> AllScenarios() {
  // The database alone runs the statements whose rows make the reply; the session check is
  // part of the server's own work.
  return {
      {"101 (1,000 sections)", "101", {},
       {{"SELECT SEC_CD, JOI_SEC, SEC_NM FROM T_SECTION WHERE JOI_SEC = ? ORDER BY JOI_SEC, "
         "SEC_SEQ", {"9999"}},
        {"SELECT SEC_CD, JOI_SEC, SEC_NM FROM T_SECTION WHERE JOI_SEC <> ? ORDER BY "
         "LENGTH(SEC_TREE), JOI_SEC, SEC_SEQ", {"9999"}}}},
      {"102 (200 of 10,000 users)", "102",
       {{"S_Col", "name"}, {"S_pos", "4801"}, {"B_pos", "200"}},
       {{"SELECT NAME_KJ, USER_ID, POST_NM, DSP_NM, MAIL, UPD_KBN FROM T_USER ORDER BY NAME_KJ, "
         "USER_ID LIMIT ? OFFSET ?", {}, {200, 4800}}}},
      {"104 (500 members)", "104", {{"Group_cd", "0001"}, {"S_Col", "name"}},
       {{"SELECT U.NAME_KJ, M.USER_ID, M.SEC_KBN, M.POST_CD, U.MAIL, M.ST_YMD, M.ED_YMD FROM "
         "T_SECMEMBER M INNER JOIN T_USER U ON M.USER_ID = U.USER_ID WHERE M.SEC_CD = ? ORDER BY "
         "U.NAME_KJ, M.USER_SEQ", {"0001"}}}},
      // The server information reads no table: the session check is its database work.
      {"001 (session check)", "001", {},
       {{"SELECT USER_ID FROM T_USER WHERE USER_ID = ?", {"bench"}}}},
  };
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> out;
  for (Scenario& s : AllScenarios()) {
    if (Wanted(s.reqNo)) out.push_back(std::move(s));
  }
  return out;
}

// Length of one turn of a side in a measurement.
constexpr double kSliceSeconds = 2.0;

struct Side {
  Result server, noDb, direct;
  Result against;  // the second server (--against-env)
};

// Environment entries ("NAME=VALUE") of a second server measured beside the first on the same
// database (--against-env): the request takes turns on both, slice by slice, so that settings
// of the server (an allocator, say) compare under the same load of the machine.
// ORGTEST_BIN_DIR=<folder> takes that folder's orgshift_s, e.g. another build.
std::vector<std::string> g_againstEnv;

// Starts `server` with `entries` added to the environment for it alone.
bool StartWithEnv(orgtest::OrgServer& server, const testsupport::TestDb& db,
                  const std::vector<std::string>& entries, std::string& err) {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const std::string& entry : entries) {
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  const bool started = server.Start(db, err);
  for (auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  return started;
}

bool Prepare(testsupport::DbKind kind, testsupport::TestDb& db, orgtest::OrgServer& server) {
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
  // A database in service has statistics of its tables (PostgreSQL's autovacuum gathers them
  // within a minute of a bulk load); without them PostgreSQL guesses a few hundred users and
  // sorts the whole table for 102 instead of reading its index, on both sides.
  if (db.kind == testsupport::DbKind::Postgres) {
    odbc::Error e;
    if (!conn.Execute("ANALYZE", {}, e)) {
      std::fprintf(stderr, "bench_request: ANALYZE failed: %s\n", e.StandardText().c_str());
      return false;
    }
  }
  if (!server.Start(db, err)) {
    std::fprintf(stderr, "bench_request: %s\n", err.c_str());
    return false;
  }
  return true;
}

// 211 on the 500 members of section 0001, one client after another: the member at the end
// moved onto the first, then the first onto the last, so that every request renumbers the
// whole section. The database alone does the same work as one client of its own would: read
// the positions, one UPDATE for the section, commit.
struct ReorderResult {
  Result server, direct;
  bool orderHeld = false;  // the stored order is the one the moves must give
};

ReorderResult MeasureReorder(const testsupport::TestDb& db, const std::string& baseUrl,
                             double seconds) {
  ReorderResult out;
  std::vector<std::string> order;
  char id[16];
  for (int i = 0; i < 500; ++i) {
    std::snprintf(id, sizeof id, "u%05d", i);
    order.push_back(id);
  }
  orgtest::HttpClient http(baseUrl);
  if (!http.Login("bench", "bench-pw")) return out;
  std::vector<double> ms;
  long errors = 0;
  bool up = true;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  while (Clock::now() < end) {
    const std::string moved = up ? order.back() : order.front();
    const std::string target = up ? order.front() : order.back();
    const auto t0 = Clock::now();
    const std::string reply = http.Ask(
        "211", {{"User_cd", moved}, {"User_cd2", target}, {"Group_cd", "0001"}});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (reply != "OK") ++errors;
    if (up) {
      order.pop_back();
      order.insert(order.begin(), moved);
    } else {
      order.erase(order.begin());
      order.insert(order.end() - 1, moved);
    }
    up = !up;
  }
  std::sort(ms.begin(), ms.end());
  out.server.requests = static_cast<long>(ms.size());
  out.server.errors = errors;
  out.server.perSecond =
      ms.size() / std::chrono::duration<double>(Clock::now() - start).count();
  out.server.p50Ms = Percentile(ms, 50);
  out.server.p99Ms = Percentile(ms, 99);

  odbc::Connection conn = db.Connect();
  {
    odbc::Recordset rs;
    odbc::Error e;
    std::vector<std::string> stored;
    if (conn.Query("SELECT USER_ID FROM T_SECMEMBER WHERE SEC_CD = ? ORDER BY USER_SEQ",
                   {"0001"}, rs, e)) {
      while (!rs.Eof()) {
        stored.push_back(rs.Get(0));
        if (!rs.MoveNext(e)) break;  // a short list then fails the comparison below
      }
    }
    out.orderHeld = stored == order;
  }
  // The database alone: the same renumbering (every member one place later, the last first).
  std::vector<double> direct;
  const auto dEnd = Clock::now() + std::chrono::duration<double>(seconds);
  const auto dStart = Clock::now();
  while (Clock::now() < dEnd) {
    const auto t0 = Clock::now();
    odbc::Error e;
    odbc::Recordset rs;
    std::vector<std::pair<std::string, std::string>> rows;
    bool ok = conn.BeginTrans(e) &&
              conn.Query("SELECT USER_ID, USER_SEQ FROM T_SECMEMBER WHERE SEC_CD = ? "
                         "ORDER BY USER_SEQ",
                         {"0001"}, rs, e);
    while (ok && !rs.Eof()) {
      rows.emplace_back(rs.Get(0), rs.Get(1));
      ok = rs.MoveNext(e);
    }
    std::string sql = "UPDATE T_SECMEMBER SET USER_SEQ = CASE USER_ID";
    odbc::Params params;
    for (size_t i = 0; i < rows.size(); ++i) {
      sql += " WHEN ? THEN ?";
      params.emplace_back(rows[i].first);
      params.emplace_back(rows[(i + 1) % rows.size()].second);
    }
    sql += " END, UPD_KBN = '2', UPD_YMD = ?, UPD_HMS = ?, UPD_USR = ? WHERE SEC_CD = ?";
    for (const char* v : {"20260101", "090000", "bench", "0001"}) params.emplace_back(v);
    ok = ok && !rows.empty() && conn.Execute(sql, params, e) && conn.CommitTrans(e);
    if (!ok) {
      ++out.direct.failures;
      // Counted as a failure already; the rollback only ends the transaction.
      if (conn.InTransaction()) static_cast<void>(conn.RollbackTrans(e));
    }
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(direct.begin(), direct.end());
  out.direct.requests = static_cast<long>(direct.size());
  out.direct.perSecond =
      direct.size() / std::chrono::duration<double>(Clock::now() - dStart).count();
  out.direct.p50Ms = Percentile(direct, 50);
  out.direct.p99Ms = Percentile(direct, 99);
  return out;
}

// Every scenario on one database, at every client count: [count][scenario] -> server, no-db,
// direct; then 211.
bool RunOn(testsupport::DbKind kind, const std::vector<int>& clientCounts, double seconds,
           std::vector<std::vector<Side>>& sides, ReorderResult& reorder) {
  testsupport::TestDb db;
  orgtest::OrgServer server;
  if (!Prepare(kind, db, server)) return false;
  orgtest::OrgServer againstServer;
  std::string err;
  if (!g_againstEnv.empty() && !StartWithEnv(againstServer, db, g_againstEnv, err)) {
    std::fprintf(stderr, "bench_request: the second server: %s\n", err.c_str());
    return false;
  }
  sides.assign(clientCounts.size(), {});
  // The three sides take turns in short slices, so that a change in the machine's load
  // during the measurement falls on all of them alike.
  const int slices = std::max(3, static_cast<int>(seconds / kSliceSeconds + 0.5));
  const double slice = seconds / slices;
  for (size_t c = 0; c < clientCounts.size(); ++c) {
    const int clients = clientCounts[c];
    for (const Scenario& s : Scenarios()) {
      HttpSide http(server.BaseUrl(), clients);
      std::unique_ptr<HttpSide> against;
      if (!g_againstEnv.empty()) against = std::make_unique<HttpSide>(againstServer.BaseUrl(), clients);
      DirectSide direct(db, s.statements, clients);
      // Warm-up with every client at once, so that the server holds as many database
      // sessions as the measurement needs (opened one at a time, they would be counted in its
      // first seconds).
      Tally warm;
      http.Run(s.reqNo, s.params, std::min(seconds, 2.0), warm);
      if (against) against->Run(s.reqNo, s.params, std::min(seconds, 2.0), warm);
      direct.Run(std::min(seconds, 1.0), warm);
      // On standard error, for a profiler to attach to the server.
      std::fprintf(stderr, "bench_request: server %d measuring %s at %d clients\n", server.Pid(),
                   s.reqNo.c_str(), clients);
      // CPU per request: the server's for its two sides, this program's for the database alone
      // (its threads then do nothing else).
      Tally noDb, served, alone, other;
      noDb.cpuPid = served.cpuPid = server.Pid();
      other.cpuPid = againstServer.Pid();
      for (int i = 0; i < slices; ++i) {
        if (!g_serverOnly) http.Run("999", {}, slice, noDb);
        http.Run(s.reqNo, s.params, slice, served);
        if (against) against->Run(s.reqNo, s.params, slice, other);
        if (!g_serverOnly) direct.Run(slice, alone);
      }
      Side side;
      side.against = other.Finish();
      side.noDb = noDb.Finish();
      side.server = served.Finish();
      side.direct = alone.Finish();
      if (!direct.Ready()) side.direct.failures = 1;
      sides[c].push_back(side);
    }
  }
  if (Wanted("211")) reorder = MeasureReorder(db, server.BaseUrl(), seconds);
  return true;
}

bool LoadOn(testsupport::DbKind kind, double seconds) {
  testsupport::TestDb db;
  orgtest::OrgServer server;
  if (!Prepare(kind, db, server)) return false;
  const std::string name = testsupport::DbKindName(kind);
  constexpr int kClients = 64;
  const double warmup = std::min(60.0, std::max(10.0, seconds / 6));
  Result w = RunLoad(server.BaseUrl(), kClients, warmup, false);
  const long rssStart = RssKb(server.Pid());
  std::printf("%s load: server RSS after %.0f s warm-up %.1f MB; during the run:\n",
              name.c_str(), warmup, rssStart / 1024.0);
  std::vector<LoadSample> samples;
  Result r = RunLoad(server.BaseUrl(), kClients, seconds, true, server.Pid(), &samples);
  const long rssHalf = samples.size() >= 5 ? samples[4].rssKb : rssStart;
  const long rssEnd = samples.empty() ? RssKb(server.Pid()) : samples.back().rssKb;
  long rssPeak = rssStart;
  for (const LoadSample& s : samples) rssPeak = std::max(rssPeak, s.rssKb);
  std::printf("%s load: %d clients, %.0f s (after %.0f s warm-up: %ld requests, %ld transport "
              "failures)\n",
              name.c_str(), kClients, seconds, warmup, w.requests, w.failures);
  std::printf("  requests %ld (%.0f/s), transport failures %ld, error replies %ld\n",
              r.requests, r.perSecond, r.failures, r.errors);
  std::printf("  latency p50 %.2f ms, p95 %.2f ms, p99 %.2f ms\n", r.p50Ms, r.p95Ms, r.p99Ms);
  std::printf("  server RSS after warm-up %.1f MB, at half-time %.1f MB, at the end %.1f MB, "
              "peak %.1f MB; second half %+.1f MB\n",
              rssStart / 1024.0, rssHalf / 1024.0, rssEnd / 1024.0, rssPeak / 1024.0,
              (rssEnd - rssHalf) / 1024.0);
  odbc::Connection conn = db.Connect();
  const long problems = IntegrityProblems(conn);
  std::printf("  integrity: %s\n", problems == 0 ? "held" : "BROKEN");
  std::fflush(stdout);
  const bool alive = RssKb(server.Pid()) > 0;
  return problems == 0 && r.failures == 0 && alive;
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
    out.push_back(list.substr(start, comma - start));
  }
  out.push_back(list.substr(start));
  return out;
}

std::string SelfDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::vector<int> clientCounts = {8, 64};
  bool pg = true, sqlite = true;
  double load = 0;
  std::vector<std::string> serverEnv;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--clients" && i + 1 < argc) {
      clientCounts.clear();
      for (const std::string& n : Split(argv[++i])) {
        if (std::atoi(n.c_str()) > 0) clientCounts.push_back(std::atoi(n.c_str()));
      }
    } else if (a == "--load") {
      load = 600;
      if (i + 1 < argc && std::atof(argv[i + 1]) > 0) load = std::atof(argv[++i]);
    } else if (a == "--against-env" && i + 1 < argc &&
               std::strchr(argv[i + 1], '=') != nullptr) {
      g_againstEnv.push_back(argv[++i]);
    } else if (a == "--server-env" && i + 1 < argc &&
               std::strchr(argv[i + 1], '=') != nullptr) {
      serverEnv.push_back(argv[++i]);
    } else if (a == "--sqlite-only") {
      pg = false;
    } else if (a == "--postgres-only") {
      sqlite = false;
    } else if (a == "--server-only") {
      g_serverOnly = true;
    } else if (a == "--requests" && i + 1 < argc) {
      g_requests = Split(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_request [--seconds N] [--clients N[,N...]] "
                           "[--sqlite-only | --postgres-only] [--requests NNN[,NNN...]] "
                           "[--server-only] [--load [SECONDS]] [--server-env NAME=VALUE]... "
                           "[--against-env NAME=VALUE]...\n");
      return 2;
    }
  }
  if (seconds <= 0) seconds = 3;
  if (clientCounts.empty()) clientCounts = {8, 64};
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

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The database-alone side runs its threads on SQLite in this process: tuned as the server is.
  if (!odbc::TuneForServer()) {
    std::fprintf(stderr, "bench_request: SQLite could not be tuned as the server tunes it\n");
    return 1;
  }
  if (!pg && !sqlite) {
    std::fprintf(stderr, "bench_request: --sqlite-only and --postgres-only leave no database\n");
    return 2;
  }
  std::vector<testsupport::DbKind> kinds;
  if (sqlite) kinds.push_back(testsupport::DbKind::SQLite);
  const std::string script = source + "/tests/support/pg-cluster.sh";
  std::string out;
  if (pg) {
    if (testsupport::Run({"bash", script, "start", pgPort, pgDir}, "", {}, &out) != 0) {
      std::fprintf(stderr, "bench_request: the PostgreSQL cluster did not start:\n%s\n",
                   out.c_str());
      return 1;
    }
    kinds.push_back(testsupport::DbKind::Postgres);
  }
  // Only the servers started from here on see these (after the cluster, before any server).
  for (const std::string& entry : serverEnv) {
    const size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    std::printf("bench_request: the server runs with %s\n", entry.c_str());
  }
  bool ok = true;
  if (load > 0) {
    for (auto kind : kinds) ok = LoadOn(kind, load) && ok;
  } else {
    std::printf("bench_request: %.1f s per measurement\n", seconds);
    std::vector<std::vector<std::vector<Side>>> all(kinds.size());
    std::vector<ReorderResult> reorders(kinds.size());
    for (size_t k = 0; k < kinds.size(); ++k) {
      ok = RunOn(kinds[k], clientCounts, seconds, all[k], reorders[k]) && ok;
    }
    const auto scenarios = Scenarios();
    for (size_t c = 0; c < clientCounts.size(); ++c) {
      std::printf("\n%d clients\n%-27s", clientCounts[c], "request/s");
      for (auto kind : kinds) {
        std::printf(" | %-10s %8s %8s %8s %6s %6s", testsupport::DbKindName(kind).c_str(),
                    "server", "no-db", "db alone", "/db", "/no-db");
      }
      std::printf("\n");
      for (size_t i = 0; i < scenarios.size(); ++i) {
        std::printf("%-27s", scenarios[i].label);
        for (size_t k = 0; k < kinds.size(); ++k) {
          if (c >= all[k].size() || i >= all[k][c].size()) continue;
          const Side& s = all[k][c][i];
          std::printf(" | %-10s %8.0f %8.0f %8.0f %6.3f %6.3f", "", s.server.perSecond,
                      s.noDb.perSecond, s.direct.perSecond,
                      s.direct.perSecond > 0 ? s.server.perSecond / s.direct.perSecond : 0.0,
                      s.noDb.perSecond > 0 ? s.server.perSecond / s.noDb.perSecond : 0.0);
          if (s.server.failures || s.direct.failures) {
            std::printf(" (%ld/%ld failed)", s.server.failures, s.direct.failures);
          }
        }
        std::printf("\n");
      }
      for (size_t i = 0; i < scenarios.size(); ++i) {
        for (size_t k = 0; k < kinds.size(); ++k) {
          if (c >= all[k].size() || i >= all[k][c].size()) continue;
          const Side& s = all[k][c][i];
          std::printf("%-10s %-27s server p50 %.2f ms p99 %.2f ms; CPU per request: server "
                      "%.3f ms (no-db %.3f ms), db-alone client %.3f ms\n",
                      testsupport::DbKindName(kinds[k]).c_str(), scenarios[i].label,
                      s.server.p50Ms, s.server.p99Ms, s.server.cpuMs, s.noDb.cpuMs,
                      s.direct.cpuMs);
        }
      }
      for (size_t i = 0; i < scenarios.size() && !g_againstEnv.empty(); ++i) {
        for (size_t k = 0; k < kinds.size(); ++k) {
          if (c >= all[k].size() || i >= all[k][c].size()) continue;
          const Side& s = all[k][c][i];
          std::printf("%-10s %-27s server %8.0f/s, second server %8.0f/s: ratio %.3f; CPU per "
                      "request %.3f against %.3f ms\n",
                      testsupport::DbKindName(kinds[k]).c_str(), scenarios[i].label,
                      s.server.perSecond, s.against.perSecond,
                      s.against.perSecond > 0 ? s.server.perSecond / s.against.perSecond : 0.0,
                      s.server.cpuMs, s.against.cpuMs);
        }
      }
    }
    if (Wanted("211")) std::printf("\n211 (500 members, one client)\n");
    for (size_t k = 0; k < kinds.size() && Wanted("211"); ++k) {
      const ReorderResult& r = reorders[k];
      std::printf("%-10s server %6.1f/s p50 %7.2f ms p99 %7.2f ms (%ld error replies) | db alone "
                  "%6.1f/s p50 %7.2f ms | /db %5.3f | order %s\n",
                  testsupport::DbKindName(kinds[k]).c_str(), r.server.perSecond, r.server.p50Ms,
                  r.server.p99Ms, r.server.errors, r.direct.perSecond, r.direct.p50Ms,
                  r.direct.perSecond > 0 ? r.server.perSecond / r.direct.perSecond : 0.0,
                  r.orderHeld ? "as expected" : "WRONG");
      ok = ok && r.orderHeld && r.server.errors == 0;
    }
  }
  if (pg) {
    testsupport::Run({"bash", script, "stop", pgPort, pgDir}, "", {}, &out);
    std::error_code ec;
    std::filesystem::remove_all(pgDir, ec);
  }
  return ok ? 0 : 1;
}
