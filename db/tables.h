// The system's tables in one dialect-neutral form, and the DDL each database gets from it.
#pragma once

#include <string>
#include <vector>

#include "platform/odbc/odbc.h"

namespace orgdb {

enum class Dialect { SQLite, Postgres };

// Code: an id or code that compares without regard to case (SQLite: COLLATE NOCASE;
// PostgreSQL: citext). Text: ordinary text of at most `size` characters. Int: a whole number.
enum class ColKind { Code, Text, Int };

struct Column {
  std::string name;
  ColKind kind = ColKind::Text;
  int size = 0;  // characters; 0 for Int
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> primaryKey;  // empty: no key
  std::string primaryKeyName;           // "" for an unnamed key
  bool hasWork = false;                 // has a staging copy named name + "_WORK"
};

constexpr const char* kWorkSuffix = "_WORK";

// Every table of the system without the staging copies, in creation order.
const std::vector<Table>& BaseTables();
// Every table, each staging copy right after its table.
std::vector<Table> AllTables();

// Dialect of an open connection (PostgreSQL when the driver reports it, SQLite otherwise).
Dialect DialectOf(const odbc::Connection& conn);

// CREATE TABLE IF NOT EXISTS statement of one table.
std::string CreateTableSql(const Table& table, Dialect dialect);

// ALTER TABLE statement that adds a column to an existing table (a table created by an
// earlier version of the schema).
std::string AddColumnSql(const Table& table, const Column& column, Dialect dialect);

// An index for an order or a lookup that the requests use. A key is a column name or, where
// a request orders by an expression, that expression ("LENGTH(SEC_TREE)"). A table with a
// staging copy gets the same index on the copy, named with "_W" added.
struct Index {
  std::string name;
  std::string table;
  std::vector<std::string> keys;
};
// Every index, the staging copies' included.
std::vector<Index> Indexes();
// CREATE INDEX IF NOT EXISTS statement of one index (the same on both databases).
std::string CreateIndexSql(const Index& index);

// PostgreSQL only: citext, and the comparisons of citext with plain text, so that a code
// compared with a text expression also ignores case. Functions and operators are created only
// when missing (a login that does not own them may still apply the schema).
constexpr const char* kCreateCitext = "CREATE EXTENSION IF NOT EXISTS citext";
struct PgFunction {
  std::string signature;  // for to_regprocedure: "orgdb_ci_eq(citext,text)"
  std::string createSql;
};
std::vector<PgFunction> PostgresFunctions();
struct PgOperator {
  std::string name;   // "=" or "<>"
  std::string left;   // "citext" or "text"
  std::string right;
  std::string createSql;
};
std::vector<PgOperator> PostgresOperators();

// The whole schema as a script, for a database administrator.
std::string SchemaScript(Dialect dialect);

}  // namespace orgdb
