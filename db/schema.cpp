#include "db/schema.h"

#include <exception>
#include <set>

#include "db/access.h"
#include "db/statements.h"
#include "db/tables.h"
#include "platform/text/text.h"

namespace orgdb {
namespace {

bool ApplyPostgresPrelude(odbc::Connection& conn, std::string& errText) {
  if (!Exec(conn, kCreateCitext, {}, errText)) return false;
  for (const PgFunction& fn : PostgresFunctions()) {
    const std::string q = "SELECT COUNT(*) FROM pg_proc WHERE oid = to_regprocedure(?)";
    odbc::Recordset rs;
    odbc::Error e;
    if (!conn.Query(q, {fn.signature}, rs, e)) {
      errText = StatementError(e, q);
      return false;
    }
    const bool exists = !rs.Eof() && rs.Get(0) != "0" && !rs.Get(0).empty();
    rs.Close();
    if (!exists && !Exec(conn, fn.createSql, {}, errText)) return false;
  }
  // Creating one operator leaves its commutator and negator as shells (no function); those
  // count as missing, and creating them fills them in.
  for (const PgOperator& op : PostgresOperators()) {
    const std::string q =
        "SELECT COUNT(*) FROM pg_operator WHERE oprname = ? AND oprleft = to_regtype(?) "
        "AND oprright = to_regtype(?) AND oprcode::oid <> 0";
    odbc::Recordset rs;
    odbc::Error e;
    if (!conn.Query(q, {op.name, op.left, op.right}, rs, e)) {
      errText = StatementError(e, q);
      return false;
    }
    const bool exists = !rs.Eof() && rs.Get(0) != "0" && !rs.Get(0).empty();
    rs.Close();
    if (!exists && !Exec(conn, op.createSql, {}, errText)) return false;
  }
  return true;
}

// Columns of every table present, as lower-case "table.column".
bool ExistingColumns(odbc::Connection& conn, Dialect dialect, std::set<std::string>& columns,
                     std::string& errText) {
  const std::string q =
      dialect == Dialect::Postgres
          ? "SELECT table_name, column_name FROM information_schema.columns "
            "WHERE table_schema = current_schema()"
          : "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p "
            "WHERE m.type = 'table'";
  odbc::Recordset rs;
  odbc::Error e;
  if (!conn.Query(q, {}, rs, e)) {
    errText = StatementError(e, q);
    return false;
  }
  while (!rs.Eof()) {
    columns.insert(text::ToLowerAscii(rs.Get(0)) + "." + text::ToLowerAscii(rs.Get(1)));
    if (!rs.MoveNext(e)) {
      errText = StatementError(e, q);
      return false;
    }
  }
  return true;
}

// The section tables whose codes T_SECCD_LAST records.
constexpr const char* kSectionTables[] = {"T_SECTION", "T_SECTION_WORK"};

// Every section row inserted, by any program, raises its table's record of the highest code
// given, so a code once present is never handed to another section after a delete (a stale
// view of the deleted section would act on the new one). Four-digit codes only: "ADMN" and
// "VIPS" take no part in the numbering.
std::string SectionCodeTriggerSql(const std::string& table, Dialect dialect) {
  if (dialect == Dialect::Postgres) {
    return "CREATE OR REPLACE TRIGGER " + table + "_CD_MARK AFTER INSERT ON " + table +
           " FOR EACH ROW EXECUTE FUNCTION orgdb_seccd_mark('" + table + "')";
  }
  return "CREATE TRIGGER IF NOT EXISTS " + table + "_CD_MARK AFTER INSERT ON " + table +
         " WHEN length(NEW.SEC_CD) = 4 AND NEW.SEC_CD NOT GLOB '*[^0-9]*' BEGIN"
         " INSERT OR IGNORE INTO T_SECCD_LAST (SEC_MST, LAST_CD) VALUES ('" + table +
         "', NEW.SEC_CD);"
         " UPDATE T_SECCD_LAST SET LAST_CD = NEW.SEC_CD WHERE SEC_MST = '" + table +
         "' AND LAST_CD < NEW.SEC_CD; END";
}

constexpr const char* kPgSectionCodeFunction =
    "CREATE OR REPLACE FUNCTION orgdb_seccd_mark() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "BEGIN "
    "IF NEW.sec_cd::text ~ '^[0-9]{4}$' THEN "
    "INSERT INTO t_seccd_last (sec_mst, last_cd) VALUES (TG_ARGV[0], NEW.sec_cd) "
    "ON CONFLICT (sec_mst) DO UPDATE SET last_cd = EXCLUDED.last_cd "
    "WHERE t_seccd_last.last_cd::text < EXCLUDED.last_cd::text; "
    "END IF; "
    "RETURN NULL; "
    "END $$";

// A database made before the record existed starts it at the highest code it holds.
bool ApplySectionCodeRecord(odbc::Connection& conn, Dialect dialect, std::string& errText) {
  if (dialect == Dialect::Postgres && !Exec(conn, kPgSectionCodeFunction, {}, errText)) {
    return false;
  }
  for (const char* table : kSectionTables) {
    const std::string q = std::string("SELECT SEC_CD FROM ") + table;
    odbc::Recordset rs;
    odbc::Error e;
    if (!conn.Query(q, {}, rs, e)) {
      errText = StatementError(e, q);
      return false;
    }
    std::string highest;
    while (!rs.Eof()) {
      const std::string code = rs.Get(0);
      if (code.size() == 4 && code.find_first_not_of("0123456789") == std::string::npos &&
          code > highest) {
        highest = code;
      }
      if (!rs.MoveNext(e)) {
        errText = StatementError(e, q);
        return false;
      }
    }
    rs.Close();
    const std::string given = "SELECT COUNT(*) FROM T_SECCD_LAST WHERE SEC_MST = ?";
    if (!conn.Query(given, {table}, rs, e)) {
      errText = StatementError(e, given);
      return false;
    }
    const bool recorded = !rs.Eof() && rs.Get(0) != "0" && !rs.Get(0).empty();
    rs.Close();
    if (!recorded && !highest.empty() &&
        !Exec(conn, "INSERT INTO T_SECCD_LAST (SEC_MST, LAST_CD) VALUES (?, ?)", {table, highest},
              errText)) {
      return false;
    }
    if (!Exec(conn, SectionCodeTriggerSql(table, dialect), {}, errText)) return false;
  }
  return true;
}

}  // namespace

bool ApplySchema(odbc::Connection& conn, std::string& errText) {
  try {
    const Dialect dialect = DialectOf(conn);
    Transaction tx(conn);
    if (!tx.Begin(errText)) return false;
    if (dialect == Dialect::Postgres && !ApplyPostgresPrelude(conn, errText)) return false;
    // Nothing is made in a database that would join the rows of two users.
    if (!CheckIdComparison(conn, errText)) return false;
    for (const Table& t : AllTables()) {
      if (!Exec(conn, CreateTableSql(t, dialect), {}, errText)) return false;
    }
    // A table made by an earlier version of the schema gets the columns added since.
    std::set<std::string> present;
    if (!ExistingColumns(conn, dialect, present, errText)) return false;
    for (const Table& t : AllTables()) {
      for (const Column& c : t.columns) {
        if (present.count(text::ToLowerAscii(t.name) + "." + text::ToLowerAscii(c.name))) continue;
        if (!Exec(conn, AddColumnSql(t, c, dialect), {}, errText)) return false;
      }
    }
    // Indexes last: an existing database gets those added since it was made.
    for (const Index& ix : Indexes()) {
      if (!Exec(conn, CreateIndexSql(ix), {}, errText)) return false;
    }
    if (!ApplySectionCodeRecord(conn, dialect, errText)) return false;
    return tx.Commit(errText);
  } catch (const std::exception& ex) {
    errText = std::string("ApplySchema: ") + ex.what();
    return false;
  }
}

bool CountTables(odbc::Connection& conn, long& count, std::string& errText) {
  try {
    const std::string q =
        DialectOf(conn) == Dialect::Postgres
            ? "SELECT table_name FROM information_schema.tables "
              "WHERE table_schema = current_schema() AND table_type = 'BASE TABLE'"
            : "SELECT name FROM sqlite_master WHERE type = 'table'";
    odbc::Recordset rs;
    odbc::Error e;
    if (!conn.Query(q, {}, rs, e)) {
      errText = StatementError(e, q);
      return false;
    }
    std::set<std::string> present;
    while (!rs.Eof()) {
      present.insert(text::ToLowerAscii(rs.Get(0)));
      if (!rs.MoveNext(e)) {
        errText = StatementError(e, q);
        return false;
      }
    }
    rs.Close();
    count = 0;
    for (const Table& t : AllTables()) {
      if (present.count(text::ToLowerAscii(t.name))) ++count;
    }
    return true;
  } catch (const std::exception& ex) {
    errText = std::string("CountTables: ") + ex.what();
    return false;
  }
}

}  // namespace orgdb
