// The one line a program gives when the database server of its data source does not answer:
// which database it tried and the command that starts it, as ./run.sh's own check says it.
#include <odbcinst.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/odbc/internal.h"

namespace odbc {

namespace {

std::string FirstLine(const std::string& path, int line = 1) {
  std::ifstream in(path);
  std::string s;
  for (int i = 0; i < line && std::getline(in, s); ++i) {
  }
  return in ? s : "";
}

// A key of the data source's section, read as the driver reads it (through the installer
// library, from the ODBC files of ODBCSYSINI and ODBCINI).
std::string DataSourceKey(const std::string& dsn, const char* key) {
  char value[1024] = {0};
  SQLGetPrivateProfileString(dsn.c_str(), key, "", value, sizeof value, "odbc.ini");
  return value;
}

// The checkout whose ODBC files these are (./run.sh writes them to CHECKOUT/var/odbc), or "".
std::string CheckoutOfOdbcFiles() {
  const char* ini = std::getenv("ODBCINI");
  if (ini == nullptr) return "";
  const std::string suffix = "/var/odbc/odbc.ini";
  const std::string path = std::filesystem::path(ini).lexically_normal().string();
  if (path.size() <= suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  return path.substr(0, path.size() - suffix.size());
}

// The port a cluster runs on, from its postmaster.pid, when its server process is alive.
std::string RunningClusterPort(const std::string& dir) {
  const std::string pid = FirstLine(dir + "/postmaster.pid");
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "";
  if (::kill(std::atoi(pid.c_str()), 0) != 0 && errno != EPERM) return "";
  return FirstLine(dir + "/postmaster.pid", 4);
}

// The newest PostgreSQL of the system's packages, for Debian's cluster.
std::string SystemVersion() {
  std::error_code ec;
  long best = 0;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      best = std::max(best, std::atol(name.c_str()));
    }
  }
  return best > 0 ? std::to_string(best) : "15";
}

bool Says(const std::string& failure, const char* words) {
  return failure.find(words) != std::string::npos;
}

}  // namespace

std::string UnansweredDatabaseText(const std::string& dsn, const std::string& failure) {
  enum class Cause { Refused, Silent, NoName, NoRoute };
  Cause cause;
  if (Says(failure, "Connection refused")) {
    cause = Cause::Refused;
  } else if (Says(failure, "timeout expired")) {
    cause = Cause::Silent;
  } else if (Says(failure, "could not translate host name")) {
    cause = Cause::NoName;
  } else if (Says(failure, "No route to host") || Says(failure, "Network is unreachable")) {
    cause = Cause::NoRoute;
  } else {
    return "";
  }
  std::string host, port;
  {
    Error ignored;
    if (detail::Environment(ignored) == SQL_NULL_HENV) return "";
    std::lock_guard<std::mutex> lock(detail::LifecycleMutex());
    // Only a database server over the network answers or not; SQLite's file is no server.
    if (detail::ConnectsAlone(dsn)) return "";
    host = DataSourceKey(dsn, "Servername");
    port = DataSourceKey(dsn, "Port");
  }
  if (host.empty()) host = "localhost";
  if (port.empty()) port = "5432";
  const std::string where =
      "the PostgreSQL database of the DSN " + dsn + " on " + host + ":" + port;
  // The command that starts its cluster: the cluster of one's own that the checkout's
  // scripts/use-postgresql.sh made, or else Debian's.
  const std::string checkout = CheckoutOfOdbcFiles();
  const std::string cluster =
      checkout.empty() ? "" : FirstLine(checkout + "/var/postgresql/cluster-dir");
  const std::string ownStart =
      cluster.empty() ? ""
                      : checkout + "/scripts/use-postgresql.sh --cluster-dir " + cluster + " --port ";
  const std::string start =
      cluster.empty() ? "pg_ctlcluster " + SystemVersion() + " main start" : ownStart + port;
  const std::string odbcIni =
      checkout.empty() ? "the data source" : checkout + "/var/odbc/odbc.ini";
  switch (cause) {
    case Cause::Refused: {
      const std::string running = cluster.empty() ? "" : RunningClusterPort(cluster);
      if (!running.empty() && running != port) {
        return where + " does not answer (nothing listens on that port); its cluster in " +
               cluster + " runs on port " + running +
               ": the DSN's Port differs; make the DSN follow it with: " + ownStart + running;
      }
      return where +
             " does not answer (its cluster is not running: nothing listens on that port); "
             "start it with: " +
             start;
    }
    case Cause::Silent:
      return where + " did not answer within " + std::to_string(LoginTimeoutSeconds()) +
             " s (a server that hangs, or another program on that port; "
             "ORG_DB_CONNECT_TIMEOUT sets the limit); start it with: " +
             start;
    case Cause::NoName:
      return where + " cannot be reached: the host name " + host +
             " does not resolve; correct Servername in " + odbcIni + ", or move again with: " +
             start;
    case Cause::NoRoute:
      return where + " cannot be reached: no route to the host " + host +
             " (its network is unreachable); check the network, or Servername in " + odbcIni;
  }
  return "";
}

}  // namespace odbc
