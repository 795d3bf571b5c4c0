// bench_odbc_connect: how many Connection::Open + Close a second the ODBC layer does on
// SQLite and on PostgreSQL (one thread, then 8 threads), and PostgreSQL's rate as a share of
// SQLite's measured in the same run. Every request of the web server opens at least one.
// Each is measured without kept connections (what a batch program does) and with them
// (odbc::KeepConnections, as the web server runs).
//
//   bench_odbc_connect [--seconds N]
//
// The ODBC files are the tests' own (tests/support): PostgreSQL comes from the cluster that
// ORGTEST_PG_PORT names and is skipped without it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/odbc/odbc.h"
#include "tests/support/testdb.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rate {
  double perSecond = 0;
  long failures = 0;
};

// Opens and closes connections on `threads` threads for `seconds`.
Rate Measure(const testsupport::TestDb& db, int threads, double seconds) {
  std::atomic<long> opens{0}, failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        odbc::Connection c;
        odbc::Error err;
        if (c.Open(db.dsn, db.user, db.password, err) && c.Close(err)) {
          ++opens;
        } else {
          ++failures;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(opens.load()) / elapsed, failures.load()};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_odbc_connect [--seconds N]\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Threads opening connections on SQLite, as the server's workers do: tuned as the server is.
  if (!odbc::TuneForServer()) {
    std::fprintf(stderr, "SQLite could not be tuned as the server tunes it\n");
    return 1;
  }
  std::vector<testsupport::DbKind> kinds{testsupport::DbKind::SQLite};
  if (std::getenv("ORGTEST_PG_PORT")) kinds.push_back(testsupport::DbKind::Postgres);
  bool ok = true;
  for (int keep : {0, 8}) {
  odbc::KeepConnections(keep);
  std::printf("kept connections: %s\n", keep > 0 ? "8" : "none");
  double sqlite = 0;
  for (int threads : {1, 8}) {
    for (auto kind : kinds) {
      if (threads > 1 && kind == testsupport::DbKind::SQLite) continue;
      testsupport::TestDb db;
      std::string err;
      if (!testsupport::CreateTestDb(kind, db, err, false)) {
        std::fprintf(stderr, "bench_odbc_connect: %s\n", err.c_str());
        return 1;
      }
      Measure(db, threads, 0.2);  // loads the driver, fills the pool
      Rate r = Measure(db, threads, seconds);
      const std::string name = testsupport::DbKindName(kind);
      std::printf("%-10s %d thread%s: %9.1f open+close/s  (%.3f ms each)  failures %ld",
                  name.c_str(), threads, threads == 1 ? " " : "s", r.perSecond,
                  r.perSecond > 0 ? 1000.0 * threads / r.perSecond : 0.0, r.failures);
      if (kind == testsupport::DbKind::SQLite) {
        sqlite = r.perSecond;
        std::printf("\n");
      } else if (sqlite > 0) {
        std::printf("  ratio to SQLite (1 thread) %.3f\n", r.perSecond / sqlite);
      } else {
        std::printf("\n");
      }
      ok = ok && r.failures == 0;
    }
  }
  }
  return ok ? 0 : 1;
}
