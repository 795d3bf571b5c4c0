// orgdb: lays the system's schema down on a database, loads the demo organisation, copies the
// live organisation tables into their staging copies and counts the system's tables.
//
//   orgdb apply|demo|copy-to-work|check --dsn NAME [--user USER]
//   orgdb sql --dialect sqlite|postgres
//
// The database password comes from the environment variable ORGDB_PASSWORD (empty when unset),
// the demo administrator's password from ORG_DEMO_ADMIN_PASSWORD; neither is ever printed.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "db/admin.h"
#include "db/schema.h"
#include "db/tables.h"

namespace {

int Usage() {
  std::cerr << "usage: orgdb apply|demo|copy-to-work|check --dsn NAME [--user USER]\n"
               "       orgdb sql --dialect sqlite|postgres\n"
               "The database password is read from ORGDB_PASSWORD; demo reads the administrator's\n"
               "password from ORG_DEMO_ADMIN_PASSWORD.\n";
  return 2;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::string dsn, user, dialect;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--dsn" || arg == "--user" || arg == "--dialect") && i + 1 < argc) {
      (arg == "--dsn" ? dsn : arg == "--user" ? user : dialect) = argv[++i];
    } else {
      std::cerr << "orgdb: unknown argument: " << arg << "\n";
      return Usage();
    }
  }

  if (command == "sql") {
    if (dialect != "sqlite" && dialect != "postgres") return Usage();
    std::cout << orgdb::SchemaScript(dialect == "postgres" ? orgdb::Dialect::Postgres
                                                           : orgdb::Dialect::SQLite);
    return 0;
  }
  if (command != "apply" && command != "demo" && command != "copy-to-work" && command != "check") {
    std::cerr << "orgdb: unknown command: " << command << "\n";
    return Usage();
  }
  if (dsn.empty()) {
    std::cerr << "orgdb: --dsn is required\n";
    return Usage();
  }

  orgdb::DemoOptions demo;
  if (command == "demo") {
    demo.adminPassword = Env("ORG_DEMO_ADMIN_PASSWORD");
    if (demo.adminPassword.empty()) {
      std::cerr << "orgdb demo: set the demo administrator's password in the environment "
                   "variable ORG_DEMO_ADMIN_PASSWORD\n";
      return 1;
    }
  }

  odbc::Connection conn;
  odbc::Error err;
  if (!conn.Open(dsn, user, Env("ORGDB_PASSWORD"), err)) {
    std::cerr << "orgdb " << command << ": cannot open the data source " << dsn << ": "
              << err.StandardText() << "\n";
    return 1;
  }

  std::string errText;
  bool ok = false;
  if (command == "apply") {
    ok = orgdb::ApplySchema(conn, errText);
    if (ok) std::cout << "schema applied to " << dsn << "\n";
  } else if (command == "demo") {
    ok = orgdb::LoadDemo(conn, demo, errText);
    if (ok) std::cout << "demo organisation loaded into " << dsn << "\n";
  } else if (command == "copy-to-work") {
    ok = orgdb::CopyToWork(conn, errText);
    if (ok) std::cout << "live organisation tables copied to their _WORK copies in " << dsn << "\n";
  } else {
    long count = 0;
    ok = orgdb::CountTables(conn, count, errText);
    if (ok) std::cout << count << "\n";
  }
  if (!ok) {
    std::cerr << "orgdb " << command << " (" << dsn << "): " << errText << "\n";
    return 1;
  }
  odbc::Error closeErr;
  if (!conn.Close(closeErr)) {
    std::cerr << "orgdb " << command << ": closing " << dsn << ": " << closeErr.StandardText()
              << "\n";
    return 1;
  }
  return 0;
}
