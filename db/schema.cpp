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
