// orgdb: lays the system's schema down on a database, loads the demo organisation, copies the
// live organisation tables into their staging copies, counts the system's tables, and makes a
// user an administrator again when the organisation has none left.
//
//   orgdb apply|demo|copy-to-work|check --dsn NAME [--user USER]
//   orgdb make-admin --dsn NAME [--user USER] --id USER_ID
//   orgdb sql --dialect sqlite|postgres
//   orgdb --help
//
// The database password comes from the environment variable ORGDB_PASSWORD (empty when unset),
// the demo administrator's password from ORG_DEMO_ADMIN_PASSWORD, the password make-admin
// sets from ORG_ADMIN_PASSWORD; none is ever printed.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "db/admin.h"
#include "db/schema.h"
#include "db/tables.h"

namespace {

constexpr const char* kUsage =
    "usage: orgdb apply|demo|copy-to-work|check --dsn NAME [--user USER]\n"
    "       orgdb make-admin --dsn NAME [--user USER] --id USER_ID\n"
    "       orgdb sql --dialect sqlite|postgres\n"
    "       orgdb --help\n"
    "  apply         lays the schema down (again: it keeps what is there)\n"
    "  demo          loads the demo organisation into empty tables\n"
    "  copy-to-work  copies the live organisation tables into their _WORK copies\n"
    "  check         counts the system's tables\n"
    "  make-admin    makes USER_ID an administrator again: sets its password (creates the user\n"
    "                when it does not exist) and a membership of ADMN valid from today\n"
    "  sql           prints the schema script of a dialect\n"
    "The database password is read from ORGDB_PASSWORD; demo reads the administrator's\n"
    "password from ORG_DEMO_ADMIN_PASSWORD, make-admin the new password from\n"
    "ORG_ADMIN_PASSWORD.\n";

int Usage() {
  std::cerr << kUsage;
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
  if (command == "--help") {
    std::cout << kUsage;
    return 0;
  }
  std::string dsn, user, dialect, id;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--dsn" || arg == "--user" || arg == "--dialect" || arg == "--id") &&
        i + 1 < argc) {
      (arg == "--dsn" ? dsn : arg == "--user" ? user : arg == "--dialect" ? dialect : id) =
          argv[++i];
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
  if (command != "apply" && command != "demo" && command != "copy-to-work" && command != "check" &&
      command != "make-admin") {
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

  orgdb::AdminOptions admin;
  if (command == "make-admin") {
    admin.userId = id;
    admin.password = Env("ORG_ADMIN_PASSWORD");
    if (admin.userId.empty()) {
      std::cerr << "orgdb make-admin: --id is required\n";
      return Usage();
    }
    if (admin.password.empty()) {
      std::cerr << "orgdb make-admin: set the administrator's new password in the environment "
                   "variable ORG_ADMIN_PASSWORD\n";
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
  } else if (command == "make-admin") {
    ok = orgdb::MakeAdmin(conn, admin, errText);
    if (ok) std::cout << id << " is an administrator (ADMN) in " << dsn << "\n";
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
