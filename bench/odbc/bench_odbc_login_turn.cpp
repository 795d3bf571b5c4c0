// bench_odbc_login_turn: logins to PostgreSQL per second from 8 threads, as the layer makes them
// (one at a time: the driver sets the process's locale inside each connect, to pick the client
// encoding) against logins that name the client encoding in the connection (the driver then
// never asks the locale, so no turn is needed), and their ratio, measured in the same run.
// Straight on the driver manager, so that only the turn differs.
//
//   bench_odbc_login_turn [--seconds N] [--threads N]
//
// The cluster is the one ORGTEST_PG_PORT names (bench/odbc/run.sh starts one).
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Rate {
  double perSecond = 0;
  long failures = 0;
};

Rate Measure(SQLHENV env, const std::string& connect, bool turn, int threads, double seconds) {
  static std::mutex turnMutex;
  std::atomic<long> logins{0}, failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        SQLHDBC dbc = SQL_NULL_HDBC;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
          ++failures;
          continue;
        }
        SQLRETURN rc;
        {
          std::unique_lock<std::mutex> lock(turnMutex, std::defer_lock);
          if (turn) lock.lock();
          rc = SQLDriverConnect(dbc, nullptr,
                                reinterpret_cast<SQLCHAR*>(const_cast<char*>(connect.c_str())),
                                SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        }
        if (SQL_SUCCEEDED(rc)) {
          ++logins;
          SQLDisconnect(dbc);
        } else {
          ++failures;
        }
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(logins.load()) / elapsed, failures.load()};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int threads = 8;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_odbc_login_turn [--seconds N] [--threads N]\n");
      return 2;
    }
  }
  if (!std::getenv("ORGTEST_PG_PORT")) {
    std::fprintf(stderr, "bench_odbc_login_turn: ORGTEST_PG_PORT names no cluster\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  SQLHENV env = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  const std::string base =
      "Driver=" + Env("ORGTEST_ODBC_DRIVER_DIR", "/usr/lib/x86_64-linux-gnu/odbc") +
      "/psqlodbcw.so;Servername=" + Env("ORGTEST_PG_HOST", "127.0.0.1") +
      ";Port=" + Env("ORGTEST_PG_PORT", "") + ";Database=postgres;UID=" +
      Env("ORGTEST_PG_USER", "postgres") + ";PWD=" + Env("ORGTEST_PG_PASSWORD", "orgtest") +
      ";SSLmode=disable";
  const std::string named = base + ";ConnSettings=SET client_encoding TO 'UTF8'";
  Measure(env, base, true, threads, 0.3);  // loads the driver, warms the server
  bool ok = true;
  for (int round = 0; round < 2; ++round) {
    const Rate old = Measure(env, base, true, threads, seconds);
    const Rate free = Measure(env, named, false, threads, seconds);
    std::printf("%d threads: one at a time %8.1f logins/s (failures %ld); side by side, encoding "
                "named %8.1f logins/s (failures %ld); ratio %.2f\n",
                threads, old.perSecond, old.failures, free.perSecond, free.failures,
                old.perSecond > 0 ? free.perSecond / old.perSecond : 0.0);
    ok = ok && old.failures == 0 && free.failures == 0;
  }
  return ok ? 0 : 1;
}
