// orgdb: lays the system's schema down on a database, loads the demo organisation, copies the
// live organisation tables into their staging copies, counts the system's tables, and makes a
// user an administrator again when the organisation has none left.
//
//   orgdb apply|demo|copy-to-work|check|compare-ids|make-admin [--dsn NAME [--user USER] |
//         --root DOCROOT] [--id USER_ID]
//   orgdb sql --dialect sqlite|postgres
//   orgdb --help
//
// Without --dsn it works on the database that the organisation service at DOCROOT serves from
// (default var/www of the checkout the program was built in, the document root of ./run.sh,
// whatever the working folder), read from the service's own settings, so
// that after a move to another database it follows the service. With --dsn the database
// password comes from the environment variable ORGDB_PASSWORD (empty when unset). The demo
// administrator's password comes from ORG_DEMO_ADMIN_PASSWORD, the password make-admin sets
// from ORG_ADMIN_PASSWORD; none is ever printed.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "db/access.h"
#include "db/admin.h"
#include "db/schema.h"
#include "db/tables.h"
#include "platform/text/encoding.h"
#include "platform/service/service.h"

namespace {

constexpr const char* kUsage =
    "usage: orgdb apply|demo|copy-to-work|check|compare-ids [--dsn NAME [--user USER] |\n"
    "             --root DOCROOT]\n"
    "       orgdb make-admin [--dsn NAME [--user USER] | --root DOCROOT] --id USER_ID\n"
    "       orgdb sql --dialect sqlite|postgres\n"
    "       orgdb --help\n"
    "  apply         lays the schema down (again: it keeps what is there), and stores no\n"
    "                password for users an older version gave one nobody knows\n"
    "  demo          loads the demo organisation into empty tables\n"
    "  copy-to-work  copies the live organisation tables into their _WORK copies\n"
    "  check         counts the system's tables\n"
    "  compare-ids   asks the database whether it compares user ids as the system does (ASCII\n"
    "                letters in any case, nothing else folded): exit 0 when it does, 3 when it\n"
    "                folds more or less (why, on standard error), 1 when it cannot be asked\n"
    "  make-admin    makes USER_ID an administrator again: sets its password (creates the user\n"
    "                when it does not exist) and a membership of ADMN valid from today, then\n"
    "                checks that the login accepts them\n"
    "  sql           prints the schema script of a dialect\n"
    "Without --dsn: the database the organisation service at DOCROOT serves from (LOCAL_DB_DSN\n"
    "of its SHIFTSRV.ini, DB_USER and DB_PASSWORD of its orgshift_s.ini); DOCROOT defaults to\n"
    "var/www of the checkout this program was built in (the service of ./run.sh), from any\n"
    "folder. With --dsn the database password is read from\n"
    "ORGDB_PASSWORD. ODBCSYSINI and ODBCINI select the ODBC files (./run.sh: var/odbc).\n"
    "ORG_DB_CONNECT_TIMEOUT limits the login to the database (seconds; 20, 0 for none).\n"
    "demo reads the administrator's password from ORG_DEMO_ADMIN_PASSWORD (and stores\n"
    "ORG_DEMO_LOADED_BY, when set, in ORGDB_DEMO with the data), make-admin the\n"
    "new password from ORG_ADMIN_PASSWORD (4 to 8 letters and digits).\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The document root of the service that ./run.sh starts, from the checkout's root.
constexpr const char* kRunShRoot = "var/www";

// The document root of ./run.sh in the checkout this program lives in (build*/bin there, or a
// link to a build there), found from the program's own place, so that the tool works from any
// folder: the first folder above the program's that holds var/www. The place is the one it was
// started by (argv[0], links kept: a checkout's build/ may link to a build elsewhere), else the
// program file itself. "" when none holds one, and `looked` says where it looked.
std::string CheckoutDocumentRoot(const char* argv0, std::string& looked) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> places;
  if (argv0 && std::strchr(argv0, '/')) {
    const fs::path started = fs::absolute(argv0, ec).lexically_normal();
    if (!ec) places.push_back(started.parent_path());
  }
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && (places.empty() || self.parent_path() != places.front())) {
    places.push_back(self.parent_path());
  }
  looked = std::string(kRunShRoot) + " beside a run.sh in the folders above";
  for (size_t i = 0; i < places.size(); ++i) {
    looked += (i ? " and " : " ") + places[i].string();
    for (fs::path dir = places[i];; dir = dir.parent_path()) {
      // A checkout holds its run.sh: the system's own /var/www (a web server's) is no
      // checkout's, and its settings name another deployment's database.
      const fs::path root = dir / kRunShRoot;
      if (fs::is_directory(root, ec) && fs::is_regular_file(dir / "run.sh", ec)) {
        return root.string();
      }
      if (dir == dir.parent_path()) break;
    }
  }
  if (places.empty()) looked += " the program's folder (unknown)";
  return "";
}

// The login's own checks against what make-admin stored: the login's decision for the id and
// password as a CP932 client sends them, then whether that user is an administrator today,
// as the session check of a change request asks. errText says which one refused.
bool CheckAsTheLogin(odbc::Connection& conn, const std::string& userIdIn,
                     const std::string& password, std::string& errText) {
  const auto sent = [](const std::string& s) { return text::Cp932ToUtf8(text::Utf8ToCp932(s)); };
  std::string userId;
  bool accepted = false, admin = false;
  if (!orgdb::LoginAccepts(conn, sent(userIdIn), sent(password), userId, accepted, errText) ||
      (accepted && !orgdb::IsAdministratorOn(conn, userId, orgdb::Today(), admin, errText))) {
    // The change is committed before this check: a database that stops answering now has it.
    errText = "stored, but the check as the login could not be made (running the same command "
              "again is harmless): " + errText;
    return false;
  }
  if (!accepted) {
    errText = "stored, but the login refuses " + userIdIn + " with that password";
    return false;
  }
  if (!admin) {
    errText = "stored, but " + userId + " is no administrator today for the session check";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "--help") {
    std::cout << kUsage;
    return 0;
  }
  std::string dsn, user, dialect, id, root;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--dsn" || arg == "--user" || arg == "--dialect" || arg == "--id" ||
         arg == "--root") &&
        i + 1 < argc) {
      (arg == "--dsn"       ? dsn
       : arg == "--user"    ? user
       : arg == "--dialect" ? dialect
       : arg == "--id"      ? id
                            : root) = argv[++i];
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
      command != "compare-ids" && command != "make-admin") {
    std::cerr << "orgdb: unknown command: " << command << "\n";
    return Usage();
  }
  if (!dsn.empty() && !root.empty()) {
    std::cerr << "orgdb: --dsn and --root name two databases; give one\n";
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

  // The database: the one named, or the one the service at the document root serves from.
  orgshift::ServiceDatabase target{dsn, user, Env("ORGDB_PASSWORD")};
  std::string whose;
  if (dsn.empty()) {
    if (root.empty()) {
      std::string looked;
      root = CheckoutDocumentRoot(argv[0], looked);
      if (root.empty()) {
        std::cerr << "orgdb " << command << ": no document root of ./run.sh found (looked for "
                  << looked << "); name the service's with --root DOCROOT, or its data source "
                  << "with --dsn NAME\n";
        return 1;
      }
    }
    std::string err;
    if (!orgshift::FindServiceDatabase(root, "", target, err)) {
      std::cerr << "orgdb " << command << ": the database of the service at " << root
                << " is unknown: " << err
                << "; name the service's document root with --root DOCROOT, or its data source "
                   "with --dsn NAME\n";
      return 1;
    }
    whose = ", the database of the service at " + root;
  }

  // The ODBC files: those ./run.sh writes beside the service's document root, which its
  // service reads, wherever they are; else the environment's. A terminal that still holds
  // another checkout's variables would otherwise resolve this service's data source in that
  // checkout's files, and change that database while naming this one.
  std::string odbcFiles;
  const bool envOdbc = !Env("ODBCSYSINI").empty() || !Env("ODBCINI").empty();
  if (!root.empty() || !envOdbc) {
    namespace fs = std::filesystem;
    std::string looked;
    std::string docRoot = root.empty() ? CheckoutDocumentRoot(argv[0], looked) : root;
    if (!docRoot.empty()) {
      fs::path www = fs::absolute(fs::path(docRoot)).lexically_normal();
      if (www.filename().empty()) www = www.parent_path();
      const fs::path odbcDir = www.parent_path() / "odbc";
      std::error_code ec;
      if (fs::is_regular_file(odbcDir / "odbc.ini", ec)) {
        const std::string ini = (odbcDir / "odbc.ini").string();
        if (envOdbc && (Env("ODBCSYSINI") != odbcDir.string() || Env("ODBCINI") != ini)) {
          std::cerr << "orgdb " << command << ": the ODBC files of the service at " << docRoot
                    << " are used (" << odbcDir.string()
                    << "), not those ODBCSYSINI and ODBCINI name\n";
        }
        ::setenv("ODBCSYSINI", odbcDir.string().c_str(), 1);
        ::setenv("ODBCINI", ini.c_str(), 1);
      }
      if (!envOdbc) odbcFiles = odbcDir.string();
    }
  }

  // make-admin's statements are short: one the server does not answer within this limit (a
  // commit that waits on a standby or a disk, a server that hangs) ends the tool with words
  // instead of leaving the user at a silent prompt.
  if (command == "make-admin") odbc::LimitStatements(30);
  odbc::Connection conn;
  odbc::Error err;
  if (!conn.Open(target.dsn, target.user, target.password, err)) {
    bool defined = true;
    odbc::Error listErr;
    const bool undefined = odbc::DataSourceDefined(target.dsn, defined, listErr) && !defined;
    std::cerr << "orgdb " << command << ": cannot open the data source " << target.dsn << ": "
              << (undefined ? odbc::UndefinedDataSourceText(target.dsn) : err.StandardText());
    // A login refused for want of a password: say where this tool takes it from.
    if (undefined && !odbcFiles.empty()) {
      std::cerr << " (ODBCSYSINI and ODBCINI were not set; the ODBC files of ./run.sh are looked "
                   "for in "
                << odbcFiles << ": run ./run.sh once to write them, or export ODBCSYSINI="
                << odbcFiles << " ODBCINI=" << odbcFiles << "/odbc.ini)";
    }
    if (!undefined && !dsn.empty() && target.password.empty()) {
      std::cerr << " (no database password was given: with --dsn it is read from the "
                   "environment variable ORGDB_PASSWORD, which is empty or not set)";
    }
    // The data source names no user: without --user the login is the system user's.
    if (!undefined && !dsn.empty() && user.empty()) {
      std::cerr << " (no --user was given: name the database user with --user USER; the demo's "
                   "is orgshift, its password in var/postgresql/password)";
    }
    std::cerr << "\n";
    return 1;
  }
  // "the PostgreSQL database of the DSN orgshift, the database of the service at var/www"
  const std::string database =
      "the " + conn.DbmsName() + " database of the DSN " + target.dsn + whose;

  std::string errText;
  bool ok = false;
  // Users are written only into a database that compares their ids as the system does (apply
  // asks the same before it makes anything).
  if ((command == "demo" || command == "make-admin") &&
      orgdb::CompareIds(conn, errText) == orgdb::IdComparison::Differs) {
    std::cerr << "orgdb " << command << " (" << target.dsn << "): " << errText << "\n";
    return 1;
  }
  if (command == "compare-ids") {
    // The question the writers of users ask before they write, for a script that decides by it.
    switch (orgdb::CompareIds(conn, errText)) {
      case orgdb::IdComparison::Same:
        std::cout << database << " compares user ids as the system does\n";
        return 0;
      case orgdb::IdComparison::Differs:
        std::cerr << "orgdb compare-ids (" << target.dsn << "): " << errText << "\n";
        return 3;
      case orgdb::IdComparison::Unknown:
        break;
    }
    std::cerr << "orgdb compare-ids (" << target.dsn << "): cannot ask the database: " << errText
              << "\n";
    return 1;
  }
  if (command == "apply") {
    long cleared = 0;
    ok = orgdb::ApplySchema(conn, errText) && orgdb::ClearThrowawayPasswords(conn, cleared, errText);
    if (ok) std::cout << "schema applied to " << database << "\n";
    if (ok && cleared > 0) {
      std::cout << cleared << " user row(s) made by an older version without a password anyone "
                              "knows now store none (they cannot log in until given one)\n";
    }
  } else if (command == "demo") {
    ok = orgdb::LoadDemo(conn, demo, Env("ORG_DEMO_LOADED_BY"), errText);
    if (ok) std::cout << "demo organisation loaded into " << database << "\n";
  } else if (command == "make-admin") {
    ok = orgdb::MakeAdmin(conn, admin, errText) &&
         CheckAsTheLogin(conn, admin.userId, admin.password, errText);
    if (ok) {
      std::cout << id << " is an administrator (ADMN) in " << database << "\n"
                << "checked as the login checks: " << id
                << " logs in with that password and may make changes today\n";
    }
  } else if (command == "copy-to-work") {
    ok = orgdb::CopyToWork(conn, errText);
    if (ok) std::cout << "live organisation tables copied to their _WORK copies in " << database << "\n";
  } else {
    long count = 0;
    ok = orgdb::CountTables(conn, count, errText);
    if (ok) std::cout << count << "\n";
  }
  if (!ok) {
    std::cerr << "orgdb " << command << " (" << target.dsn << "): " << errText << "\n";
    return 1;
  }
  odbc::Error closeErr;
  if (!conn.Close(closeErr)) {
    std::cerr << "orgdb " << command << ": closing " << target.dsn << ": "
              << closeErr.StandardText() << "\n";
    return 1;
  }
  return 0;
}
