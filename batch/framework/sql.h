// Builders of INSERT, SELECT and DELETE statements from lists of names, types and values.
// Identifiers are the program's own constants, quoted for DB_TYPE ("" when 0, [] otherwise;
// on a PostgreSQL connection the double-quoted names are written in lower case, as PostgreSQL
// folds the unquoted DDL). Values are always bound, never written into the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/framework/db.h"

namespace bat {

struct QuoteStyle {
  std::int16_t dbType = 0;  // DB_TYPE
  bool lowerCase = false;   // quote in lower case (PostgreSQL with double quotes)
};
// gSettings.dbType; lower case when gobjConnection is open on PostgreSQL and dbType is 0.
QuoteStyle Bat_CurrentQuoteStyle();
// One identifier; for a text holding several names separated by "," each is quoted.
std::string Bat_Quote(const std::string& identifier, const QuoteStyle& style);

// One "column=?" with its bound value; empty (no text, no value) for an empty value.
struct Condition {
  std::string sql;
  odbc::Param value;
  bool empty() const { return sql.empty(); }
};

// "INSERT INTO t(c1,c2) VALUES(?,?)". Type "N" (trimmed, any case) binds the value's leading
// number (0 when none; 30000 or more becomes 0); any other type binds the text unchanged.
// Lists of different lengths or an empty column list build nothing (empty statement).
void Bat_funMakeInsertSql(const std::string& table, const std::vector<std::string>& columns,
                          const std::vector<std::string>& types,
                          const std::vector<std::string>& values, Statement& stmt,
                          const QuoteStyle& style = Bat_CurrentQuoteStyle());

// A one-row "INSERT INTO t(...) VALUES(?,?)" made to insert `rows` rows in one statement: its
// last parenthesised group of markers repeated, ",(?,?)" for each further row.
std::string Bat_strMultiRowInsert(const std::string& oneRowInsert, std::size_t rows);
// The same rows written "WITH r AS (VALUES (?,?),(?,?)) INSERT INTO t(a,b) SELECT * FROM r", for
// a statement prepared once and run many times on SQLite: its driver compiles a prepared INSERT
// again on every execution (for thousands of markers most of the work), but keeps a statement
// that begins with WITH compiled, as it keeps a query. The rows go in in the same order.
std::string Bat_strMultiRowInsertWith(const std::string& oneRowInsert, std::size_t rows);
// The multi-row insert for a statement prepared once and run many times on `conn`: the WITH form
// on SQLite, the plain one elsewhere.
std::string Bat_strMultiRowInsertFor(const odbc::Connection& conn, const std::string& oneRowInsert,
                                     std::size_t rows);
// How the error texts show such a statement: the one-row text, then " (<rows>行)".
std::string Bat_strMultiRowShown(const std::string& oneRowInsert, std::size_t rows);
// Rows per multi-row insert of `columns` values each: up to 500, and no more than about 3,000
// bound values a statement (the PostgreSQL driver loses its connection to the server when a
// statement's parameter description grows near 64 KB, about 15,000 values).
std::size_t Bat_MultiRowCount(std::size_t columns);

// "SELECT c1,c2 FROM t", with " WHERE a=? AND b=?" when the first condition is not empty.
// Builds nothing for an empty column list or blank table name, and nothing when a condition
// after a non-empty first one is empty (it would silently widen the selection).
void Bat_funMakeSelectSql(const std::string& table, const std::vector<std::string>& columns,
                          const std::vector<Condition>& conditions, Statement& stmt,
                          const QuoteStyle& style = Bat_CurrentQuoteStyle());

// "DELETE FROM t WHERE a=? AND b=?". A DELETE without a condition, or with any empty
// condition, is refused: the statement stays empty and -1 is returned (0 when built).
std::int16_t Bat_funMakeDeleteSql(const std::string& table,
                                  const std::vector<Condition>& conditions, Statement& stmt,
                                  const QuoteStyle& style = Bat_CurrentQuoteStyle());

// "column=?" with the value bound as a text when the trimmed, upper-cased type is "C" and as
// its leading number otherwise; the empty condition when the trimmed value is empty.
void Bat_funMakeCondition(const std::string& column, const std::string& type,
                          const std::string& value, Condition& cond,
                          const QuoteStyle& style = Bat_CurrentQuoteStyle());

}  // namespace bat
