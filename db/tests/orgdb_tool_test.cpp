// The orgdb tool as run.sh and an administrator run it: by DSN, password from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/access.h"
#include "db/admin.h"
#include "db/tables.h"
#include "platform/crypto/crypto.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"

namespace {

using testsupport::Rows;
using Table = std::vector<std::vector<std::string>>;

// Starts from an empty database: the tool lays the schema down itself.
class OrgdbToolTest : public ::testing::TestWithParam<testsupport::DbKind> {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(testsupport::CreateTestDb(GetParam(), db_, err, false)) << err;
  }

  int Orgdb(const std::vector<std::string>& args, std::string& output,
            const std::vector<std::string>& moreEnv = {}, const std::string& password = "") {
    std::vector<std::string> argv{testsupport::BinDir() + "/orgdb"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (args.size() && args[0] != "sql") {
      argv.insert(argv.end(), {"--dsn", db_.dsn});
      if (!db_.user.empty()) argv.insert(argv.end(), {"--user", db_.user});
    }
    std::vector<std::string> env = db_.Environment();
    env.push_back("ORGDB_PASSWORD=" + (password.empty() ? db_.password : password));
    env.insert(env.end(), moreEnv.begin(), moreEnv.end());
    output.clear();
    return testsupport::Run(argv, "", env, &output);
  }

  testsupport::TestDb db_;
};

TEST_P(OrgdbToolTest, AppliesLoadsCopiesAndCounts) {
  ::unsetenv("ORG_DEMO_ADMIN_PASSWORD");
  std::string out;
  ASSERT_EQ(Orgdb({"check"}, out), 0) << out;
  EXPECT_EQ(out, "0\n");
  ASSERT_EQ(Orgdb({"apply"}, out), 0) << out;
  ASSERT_EQ(Orgdb({"apply"}, out), 0) << out;
  EXPECT_EQ(Orgdb({"compare-ids"}, out), 0) << out;
  ASSERT_EQ(Orgdb({"check"}, out), 0) << out;
  EXPECT_EQ(out, std::to_string(orgdb::AllTables().size()) + "\n");

  EXPECT_EQ(Orgdb({"demo"}, out), 1);
  EXPECT_NE(out.find("ORG_DEMO_ADMIN_PASSWORD"), std::string::npos) << out;

  ASSERT_EQ(Orgdb({"demo"}, out, {"ORG_DEMO_ADMIN_PASSWORD=Tool-Secret-1"}), 0) << out;
  EXPECT_EQ(out.find("Tool-Secret-1"), std::string::npos) << out;
  ASSERT_EQ(Orgdb({"copy-to-work"}, out), 0) << out;

  odbc::Connection conn = db_.Connect();
  const Table live = Rows(conn, "SELECT COUNT(*) FROM T_SECMEMBER");
  EXPECT_NE(live, (Table{{"0"}}));
  EXPECT_EQ(Rows(conn, "SELECT COUNT(*) FROM T_SECMEMBER_WORK"), live);
}

// A database an older version filled: users nobody gave a password carry the cheap hash of a
// random secret. After `orgdb apply` (which every start of the service runs) they store none and
// no longer count as administrators; a password someone set keeps working.
TEST_P(OrgdbToolTest, ApplyTakesThePasswordOlderVersionsGaveNobody) {
  std::string out;
  ASSERT_EQ(Orgdb({"apply"}, out), 0) << out;
  ASSERT_EQ(Orgdb({"demo"}, out, {"ORG_DEMO_ADMIN_PASSWORD=Tool-Secret-1"}), 0) << out;
  ASSERT_EQ(Orgdb({"copy-to-work"}, out), 0) << out;
  odbc::Connection conn = db_.Connect();
  const std::string today = orgdb::Today();
  const std::string lastDay = orgdb::AddDays(today, 10);
  // The old rows: every user but admin with a throwaway hash, in both copies; hayashi an
  // open-ended administrator, admin one until lastDay.
  for (const auto& row : Rows(conn, "SELECT USER_ID FROM T_USER WHERE USER_ID <> 'admin'")) {
    std::string hash;
    ASSERT_TRUE(crypto::HashPassword(crypto::RandomHex(32), hash, crypto::Cost::Minimal));
    for (const char* t : {"T_USER", "T_USER_WORK"}) {
      testsupport::Exec(conn, std::string("UPDATE ") + t + " SET PASSWORD = ? WHERE USER_ID = ?",
                        {hash, row[0]});
    }
  }
  testsupport::Exec(conn, "UPDATE T_SECMEMBER SET ED_YMD = ? WHERE SEC_CD = 'ADMN'", {lastDay});
  testsupport::Exec(conn,
                    "INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, SEC_KBN, USER_SEQ, POST_CD, ST_YMD, "
                    "ED_YMD, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) VALUES ('ADMN', 'hayashi', '0', "
                    "'099', '', ?, '99999999', '3', ?, '000000', 'old')",
                    {today, today});
  const std::string adminHash = Rows(conn, "SELECT PASSWORD FROM T_USER WHERE USER_ID = 'admin'")[0][0];
  ASSERT_TRUE(crypto::IsPasswordHash(adminHash));
  ASSERT_FALSE(crypto::IsMinimalCostHash(adminHash));
  std::string day, err;
  ASSERT_TRUE(orgdb::FirstDayWithoutAdministrator(conn, "", today, day, err)) << err;
  ASSERT_EQ(day, orgdb::kOpenEnd) << "the old rows count hayashi";

  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(Orgdb({"apply"}, out), 0) << out;
    EXPECT_EQ(out.find("older version") != std::string::npos, run == 0) << out;
  }
  for (const char* t : {"T_USER", "T_USER_WORK"}) {
    EXPECT_EQ(Rows(conn, std::string("SELECT COUNT(*) FROM ") + t +
                             " WHERE USER_ID <> 'admin' AND PASSWORD <> ''"),
              (Table{{"0"}}))
        << t;
    EXPECT_EQ(Rows(conn, std::string("SELECT PASSWORD FROM ") + t + " WHERE USER_ID = 'admin'"),
              (Table{{adminHash}}))
        << t;
  }
  ASSERT_TRUE(orgdb::FirstDayWithoutAdministrator(conn, "", today, day, err)) << err;
  EXPECT_EQ(day, orgdb::AddDays(lastDay, 1));
  std::string id;
  bool accepted = false;
  ASSERT_TRUE(orgdb::LoginAccepts(conn, "admin", "Tool-Secret-1", id, accepted, err)) << err;
  EXPECT_TRUE(accepted);
}

TEST_P(OrgdbToolTest, FailuresNameTheDataSourceAndNeverThePassword) {
  std::string out;
  EXPECT_EQ(Orgdb({"frobnicate"}, out), 2);
  EXPECT_EQ(Orgdb({"check", "--dsn"}, out), 2);

  std::vector<std::string> argv{testsupport::BinDir() + "/orgdb", "check", "--dsn", "no_such_dsn"};
  std::vector<std::string> env = db_.Environment();
  env.push_back("ORGDB_PASSWORD=Very-Secret-9");
  EXPECT_EQ(testsupport::Run(argv, "", env, &out), 1);
  EXPECT_NE(out.find("the data source \"no_such_dsn\" is not defined in the ODBC files of "
                     "ODBCSYSINI and ODBCINI"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Very-Secret-9"), std::string::npos) << out;

  // Asked for, the usage goes to standard output and is no failure; a command that is missing
  // an argument says so and prints it as an error.
  EXPECT_EQ(testsupport::Run({testsupport::BinDir() + "/orgdb", "--help"}, "", {}, &out), 0);
  EXPECT_EQ(out.rfind("usage: orgdb", 0), 0u) << out;
  EXPECT_NE(out.find("make-admin [--dsn NAME [--user USER] | --root DOCROOT] --id USER_ID"), std::string::npos);
  EXPECT_EQ(Orgdb({"make-admin"}, out, {"ORG_ADMIN_PASSWORD=x"}), 2);
  EXPECT_NE(out.find("--id is required"), std::string::npos) << out;

  // On an empty database the staging copy has nothing to copy into.
  EXPECT_EQ(Orgdb({"copy-to-work"}, out), 1);
  EXPECT_NE(out.find("copy-to-work"), std::string::npos) << out;
}

// Without --dsn the tool works on the database that the service at the document root serves
// from, read from the service's own settings files, and names it.
TEST_P(OrgdbToolTest, FindsTheServicesDatabaseUnderItsDocumentRoot) {
  testsupport::TempDir root;
  const std::string page = root.path() + "/asp/orgshift/Server";
  std::filesystem::create_directories(page);
  std::ofstream(page + "/SHIFTSRV.ini") << "LOCAL_DB_DSN=" << db_.dsn << "\r\n";
  std::ofstream(root.path() + "/orgshift_s.ini")
      << "DB_USER=" << db_.user << "\nDB_PASSWORD=" << db_.password << "\n";
  std::filesystem::permissions(root.path() + "/orgshift_s.ini",
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_write);
  std::vector<std::string> env = db_.Environment();
  env.push_back("ORGDB_PASSWORD=not-the-password");  // the service's settings hold the login
  std::string out;
  const std::string orgdb = testsupport::BinDir() + "/orgdb";
  ASSERT_EQ(testsupport::Run({orgdb, "apply", "--root", root.path()}, "", env, &out), 0) << out;
  const std::string dbms = testsupport::DbKindName(GetParam());
  EXPECT_EQ(out, "schema applied to the " + dbms + " database of the DSN " + db_.dsn +
                     ", the database of the service at " + root.path() + "\n");
  EXPECT_EQ(testsupport::Run({orgdb, "check", "--root", root.path(), "--dsn", db_.dsn}, "", env,
                             &out),
            2);
  // A root without the service's settings names what is missing.
  EXPECT_EQ(testsupport::Run({orgdb, "check", "--root", root.path() + "/none"}, "", env, &out), 1);
  EXPECT_NE(out.find("the database of the service at " + root.path() + "/none is unknown"),
            std::string::npos)
      << out;
}

// Without --root the tool finds the document root of ./run.sh from where the program lives (a
// checkout's build/bin), whatever the working folder; where there is none it names what it
// looked for and the options that say it.
TEST_P(OrgdbToolTest, FindsTheCheckoutsDocumentRootFromAnyFolder) {
  namespace fs = std::filesystem;
  testsupport::TempDir checkout, elsewhere;
  const fs::path bin = fs::path(checkout.path()) / "build" / "bin";
  fs::create_directories(bin);
  fs::copy_file(testsupport::BinDir() + "/orgdb", bin / "orgdb");
  const std::string orgdb = (bin / "orgdb").string();
  std::vector<std::string> env = db_.Environment();
  std::string out;

  EXPECT_EQ(testsupport::Run({orgdb, "check"}, elsewhere.path(), env, &out), 1);
  const std::string notFound = "no document root of ./run.sh found (looked for var/www beside a "
                               "run.sh in the folders above " + bin.string() +
                               "); name the service's with --root DOCROOT";
  EXPECT_NE(out.find(notFound), std::string::npos) << out;

  const fs::path root = fs::path(checkout.path()) / "var" / "www";
  fs::create_directories(root / "asp/orgshift/Server");
  std::ofstream((root / "asp/orgshift/Server/SHIFTSRV.ini").string())
      << "LOCAL_DB_DSN=" << db_.dsn << "\r\n";
  std::ofstream((root / "orgshift_s.ini").string())
      << "DB_USER=" << db_.user << "\nDB_PASSWORD=" << db_.password << "\n";
  fs::permissions(root / "orgshift_s.ini", fs::perms::owner_read | fs::perms::owner_write);
  // A var/www without a run.sh beside it (the system's own /var/www, a web server's) is no
  // checkout's: its settings name another deployment's database.
  EXPECT_EQ(testsupport::Run({orgdb, "check"}, elsewhere.path(), env, &out), 1);
  EXPECT_NE(out.find(notFound), std::string::npos) << out;
  std::ofstream((fs::path(checkout.path()) / "run.sh").string()) << "#!/bin/sh\n";
  for (const std::string& from : {elsewhere.path(), (root / "asp").string(), std::string("/")}) {
    SCOPED_TRACE(from);
    ASSERT_EQ(testsupport::Run({orgdb, "apply"}, from, env, &out), 0) << out;
    EXPECT_NE(out.find(", the database of the service at " + root.string() + "\n"),
              std::string::npos)
        << out;
  }

  // A fresh terminal (no ODBCSYSINI, no ODBCINI): the checkout's var/odbc, where ./run.sh
  // writes them; before they are there, the failure names that folder.
  const fs::path odbcDir = fs::path(checkout.path()) / "var" / "odbc";
  const std::vector<std::string> fresh{"/usr/bin/env", "-u", "ODBCSYSINI", "-u", "ODBCINI", orgdb,
                                       "apply"};
  EXPECT_EQ(testsupport::Run(fresh, elsewhere.path(), {}, &out), 1);
  EXPECT_NE(out.find("export ODBCSYSINI=" + odbcDir.string() + " ODBCINI=" + odbcDir.string() +
                     "/odbc.ini"),
            std::string::npos)
      << out;
  fs::create_directories(odbcDir);
  fs::copy_file(db_.odbcSysIni + "/odbcinst.ini", odbcDir / "odbcinst.ini");
  fs::copy_file(db_.odbcIni, odbcDir / "odbc.ini");
  ASSERT_EQ(testsupport::Run(fresh, elsewhere.path(), {}, &out), 0) << out;

  // A terminal that still holds another checkout's ODBC variables: this service's own files
  // are used (the others do not even define its data source), and the tool says so.
  testsupport::TempDir otherOdbc;
  for (const char* f : {"odbc.ini", "odbcinst.ini"}) {
    std::ofstream((fs::path(otherOdbc.path()) / f).string()) << "";
  }
  const std::vector<std::string> otherEnv{"ODBCSYSINI=" + otherOdbc.path(),
                                          "ODBCINI=" + otherOdbc.path() + "/odbc.ini"};
  ASSERT_EQ(testsupport::Run({orgdb, "apply"}, elsewhere.path(), otherEnv, &out), 0) << out;
  EXPECT_NE(out.find("the ODBC files of the service at " + root.string() + " are used (" +
                     odbcDir.string() + ")"),
            std::string::npos)
      << out;

  // A checkout whose build/ links to a build elsewhere (as the README check's copies do): the
  // root is the one of the checkout the program was started from.
  testsupport::TempDir linked;
  fs::create_directory_symlink(fs::path(checkout.path()) / "build", fs::path(linked.path()) / "build");
  fs::create_directories(fs::path(linked.path()) / "var");
  std::ofstream((fs::path(linked.path()) / "run.sh").string()) << "#!/bin/sh\n";
  fs::copy(root, fs::path(linked.path()) / "var" / "www", fs::copy_options::recursive);
  const std::string linkedRoot = (fs::path(linked.path()) / "var" / "www").string();
  ASSERT_EQ(testsupport::Run({"build/bin/orgdb", "apply"}, linked.path(), env, &out), 0) << out;
  EXPECT_NE(out.find(", the database of the service at " + linkedRoot + "\n"), std::string::npos)
      << out;

  // A root that holds no settings says so and names the options.
  fs::remove(root / "asp/orgshift/Server/SHIFTSRV.ini");
  EXPECT_EQ(testsupport::Run({orgdb, "check"}, elsewhere.path(), env, &out), 1);
  EXPECT_NE(out.find("the database of the service at " + root.string() + " is unknown: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("name the service's document root with --root DOCROOT"), std::string::npos)
      << out;
}

// With --dsn the password comes from ORGDB_PASSWORD; a login that fails without one says so.
TEST_P(OrgdbToolTest, ALoginWithoutAPasswordNamesTheVariable) {
  if (GetParam() != testsupport::DbKind::Postgres) GTEST_SKIP() << "SQLite has no login";
  std::vector<std::string> argv{testsupport::BinDir() + "/orgdb", "check", "--dsn", db_.dsn,
                                "--user", db_.user};
  std::string out;
  EXPECT_EQ(testsupport::Run(argv, "", db_.Environment(), &out), 1);
  EXPECT_NE(out.find("no database password was given: with --dsn it is read from the "
                     "environment variable ORGDB_PASSWORD"),
            std::string::npos)
      << out;
  // Following that hint without --user: the failure names --user too.
  argv.resize(4);
  std::vector<std::string> env = db_.Environment();
  env.push_back("ORGDB_PASSWORD=" + db_.password);
  EXPECT_EQ(testsupport::Run(argv, "", env, &out), 1);
  EXPECT_NE(out.find("no --user was given: name the database user with --user USER"),
            std::string::npos)
      << out;
}

// A PostgreSQL database whose LC_CTYPE folds more than the ASCII letters ("ＴＡＲＯ" and
// "ｔａｒｏ" one user) gets no schema and no users: each command that would write them says how
// to make a database that fits, and nothing is made.
TEST_P(OrgdbToolTest, ADatabaseThatFoldsMoreThanAsciiIdsGetsNoUsers) {
  if (GetParam() != testsupport::DbKind::Postgres) GTEST_SKIP() << "SQLite compares as defined";
  std::string err;
  ASSERT_TRUE(testsupport::CreatePgTestDbWithCtype("C.UTF-8", db_, err)) << err;
  std::string out;
  for (const char* command : {"apply", "demo", "make-admin"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Orgdb({command, "--id", "admin"}, out,
                    {"ORG_DEMO_ADMIN_PASSWORD=Adm1n2", "ORG_ADMIN_PASSWORD=Adm1n2"}),
              1);
    for (const char* word :
         {"LC_CTYPE", "createdb", "--lc-ctype=C", "pg_dump", "scripts/use-postgresql.sh"}) {
      EXPECT_NE(out.find(word), std::string::npos) << word << " in " << out;
    }
  }
  ASSERT_EQ(Orgdb({"check"}, out), 0) << out;
  EXPECT_EQ(out, "0\n");
  // compare-ids, asked with citext in place, says so by its status (the move script decides by
  // it), and names the way out.
  {
    odbc::Connection conn = db_.Connect();
    odbc::Error e;
    ASSERT_TRUE(conn.Execute("CREATE EXTENSION IF NOT EXISTS citext", {}, e)) << e.StandardText();
  }
  EXPECT_EQ(Orgdb({"compare-ids"}, out), 3) << out;
  EXPECT_NE(out.find("--locale-provider=libc"), std::string::npos) << out;
}

TEST_P(OrgdbToolTest, PrintsTheSchemaScriptOfEachDialect) {
  std::string out;
  ASSERT_EQ(Orgdb({"sql", "--dialect", "postgres"}, out), 0);
  EXPECT_NE(out.find("CREATE EXTENSION IF NOT EXISTS citext"), std::string::npos);
  EXPECT_NE(out.find("USER_ID CITEXT NOT NULL"), std::string::npos);
  ASSERT_EQ(Orgdb({"sql", "--dialect", "sqlite"}, out), 0);
  EXPECT_NE(out.find("USER_ID VARCHAR(50) COLLATE NOCASE NOT NULL"), std::string::npos);
  EXPECT_NE(out.find("CREATE TABLE IF NOT EXISTS T_USER_WORK ("), std::string::npos);
  EXPECT_EQ(Orgdb({"sql", "--dialect", "oracle"}, out), 2);
}

INSTANTIATE_TEST_SUITE_P(Db, OrgdbToolTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

}  // namespace
