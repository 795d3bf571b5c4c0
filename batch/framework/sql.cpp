/*
 * Turns lists of names, types and values into statement text with ? markers and a parameter list
 * in the same order as the markers. The insert, select and delete builders empty the output
 * statement first and fill it only after their checks pass, so refused input shows as empty text.
 * The multi-row functions do not see the lists: they work on the finished one-row text and rely on
 * its ending in " VALUES(" and one group of markers.
 */
#include "batch/framework/sql.h"

#include <cmath>

#include "batch/framework/db.h"
#include "batch/framework/errors.h"
#include "batch/framework/settings.h"
#include "batch/framework/values.h"
#include "platform/text/text.h"

namespace bat {
namespace {

// lowerCase counts only for the double-quoted form. T_POST_MST becomes [T_POST_MST] when dbType is
// not 0, otherwise "T_POST_MST", or "t_post_mst" with lowerCase.
std::string QuoteOne(const std::string& name, const QuoteStyle& style) {
  if (style.dbType != 0) return "[" + name + "]";
  return "\"" + (style.lowerCase ? text::ToLowerAscii(name) : name) + "\"";
}

std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// nearbyint follows the current rounding mode, by default halves to the even neighbour: a Bat_Val
// result of 2.5 gives 2 and 3.5 gives 4.
long long NumberOf(const std::string& value) {
  return static_cast<long long>(std::nearbyint(Bat_Val(value)));
}

std::string TrimUpper(const std::string& s) { return text::ToUpperAscii(text::TrimSpaces(s)); }

}  // namespace

QuoteStyle Bat_CurrentQuoteStyle() {
  QuoteStyle style;
  style.dbType = gSettings.dbType;
  // The open test comes before the question about the server, so a statement built before
  // connecting keeps the names in their own case.
  style.lowerCase = style.dbType == 0 && gobjConnection.IsOpen() && gobjConnection.IsPostgres();
  return style;
}

std::string Bat_Quote(const std::string& identifier, const QuoteStyle& style) {
  if (identifier.find(',') == std::string::npos) return QuoteOne(identifier, style);
  // Only names in a list are trimmed: "T_A, T_B" becomes "T_A","T_B", while a single name is
  // quoted with its spaces.
  std::vector<std::string> parts;
  for (const std::string& part : text::Split(identifier, ",")) {
    parts.push_back(QuoteOne(text::TrimSpaces(part), style));
  }
  return Join(parts, ",");
}

void Bat_funMakeInsertSql(const std::string& table, const std::vector<std::string>& columns,
                          const std::vector<std::string>& types,
                          const std::vector<std::string>& values, Statement& stmt,
                          const QuoteStyle& style) {
  stmt = Statement();
  // The loop below indexes all three lists by the column number, so their lengths must agree
  // before it starts.
  if (columns.empty() || columns.size() != types.size() || columns.size() != values.size() ||
      text::TrimSpaces(table).empty())
    return;
  std::vector<std::string> cols, markers;
  odbc::Params params;
  for (size_t i = 0; i < columns.size(); ++i) {
    cols.push_back(QuoteOne(columns[i], style));
    markers.push_back("?");
    if (TrimUpper(types[i]) == "N") {
      long long n = NumberOf(values[i]);
      params.emplace_back(n >= 30000 ? 0LL : n);
    } else {
      params.emplace_back(values[i]);
    }
  }
  stmt.sql = "INSERT INTO " + QuoteOne(table, style) + "(" + Join(cols, ",") + ") VALUES(" +
             Join(markers, ",") + ")";
  stmt.params = std::move(params);
}

void Bat_funMakeSelectSql(const std::string& table, const std::vector<std::string>& columns,
                          const std::vector<Condition>& conditions, Statement& stmt,
                          const QuoteStyle& style) {
  stmt = Statement();
  if (columns.empty() || text::TrimSpaces(table).empty()) return;
  std::vector<std::string> cols;
  for (const auto& c : columns) cols.push_back(QuoteOne(c, style));
  std::string sql = "SELECT " + Join(cols, ",") + " FROM " + Bat_Quote(table, style);
  odbc::Params params;
  // The first condition alone decides whether there is a WHERE. When it is empty, the later ones
  // are not looked at and the statement selects every row.
  if (!conditions.empty() && !conditions[0].empty()) {
    std::vector<std::string> where;
    for (const auto& c : conditions) {
      if (c.empty()) return;  // would widen the selection
      where.push_back(c.sql);
      params.push_back(c.value);
    }
    sql += " WHERE " + Join(where, " AND ");
  }
  // The text was gathered in a local string, so the early return in the loop above leaves stmt
  // empty and not half built.
  stmt.sql = sql;
  stmt.params = std::move(params);
}

std::int16_t Bat_funMakeDeleteSql(const std::string& table,
                                  const std::vector<Condition>& conditions, Statement& stmt,
                                  const QuoteStyle& style) {
  stmt = Statement();
  if (text::TrimSpaces(table).empty() || conditions.empty()) return kFailed;
  std::vector<std::string> where;
  odbc::Params params;
  for (const auto& c : conditions) {
    if (c.empty()) return kFailed;  // never widened to more rows than asked for
    where.push_back(c.sql);
    params.push_back(c.value);
  }
  stmt.sql = "DELETE FROM " + Bat_Quote(table, style) + " WHERE " + Join(where, " AND ");
  stmt.params = std::move(params);
  return kOk;
}

// The default is the reverse of the insert builder's: here any type but "C" is bound as a number,
// there any type but "N" as text. A type that is neither is therefore bound differently by the
// two. The trimming only tests for emptiness; a text is bound with its spaces.
void Bat_funMakeCondition(const std::string& column, const std::string& type,
                          const std::string& value, Condition& cond, const QuoteStyle& style) {
  cond = Condition();
  if (text::TrimSpaces(value).empty()) return;
  cond.sql = QuoteOne(column, style) + "=?";
  if (TrimUpper(type) == "C")
    cond.value = odbc::Param(value);
  else
    cond.value = odbc::Param(NumberOf(value));
}

std::string Bat_strMultiRowInsert(const std::string& oneRowInsert, std::size_t rows) {
  // Searching from the end skips the parenthesis of the column list. This holds as long as the
  // markers' group has no parenthesis inside it.
  const size_t open = oneRowInsert.rfind('(');
  if (open == std::string::npos || rows <= 1) return oneRowInsert;
  const std::string group = oneRowInsert.substr(open);
  std::string sql;
  // Each further row adds the group and one comma: for "(?,?)" and 3 rows that is 2 times 6, so 12
  // characters more.
  sql.reserve(oneRowInsert.size() + (group.size() + 1) * (rows - 1));
  sql = oneRowInsert;
  for (size_t i = 1; i < rows; ++i) sql.append(",").append(group);
  return sql;
}

std::string Bat_strMultiRowInsertWith(const std::string& oneRowInsert, std::size_t rows) {
  const size_t values = oneRowInsert.rfind(" VALUES(");
  if (values == std::string::npos) return oneRowInsert;
  // The multi-row text begins with the same characters as the one-row text, so the position found
  // above fits both; the + 1 skips the space before VALUES. "INSERT INTO t(a) VALUES(?)" with 2
  // rows becomes "WITH r AS (VALUES(?),(?)) INSERT INTO t(a) SELECT * FROM r".
  const std::string multi = Bat_strMultiRowInsert(oneRowInsert, rows);
  return "WITH r AS (" + multi.substr(values + 1) + ") " + oneRowInsert.substr(0, values) +
         " SELECT * FROM r";
}

std::string Bat_strMultiRowInsertFor(const odbc::Connection& conn, const std::string& oneRowInsert,
                                     std::size_t rows) {
  if (text::EqualsNoCase(conn.DbmsName(), "SQLite"))
    return Bat_strMultiRowInsertWith(oneRowInsert, rows);
  return Bat_strMultiRowInsert(oneRowInsert, rows);
}

std::string Bat_strMultiRowShown(const std::string& oneRowInsert, std::size_t rows) {
  if (rows <= 1) return oneRowInsert;
  return oneRowInsert + " (" + std::to_string(rows) + "行)";
}

std::size_t Bat_MultiRowCount(std::size_t columns) {
  constexpr std::size_t kMaxRows = 500, kMaxValues = 3000;
  if (columns == 0) return 1;
  // The division rounds down: 7 columns give 428 rows and 2996 values. 2 columns give 1500, cut to
  // 500, and 4000 columns give 0, raised to 1 so that a caller can always go forward.
  const std::size_t rows = kMaxValues / columns;
  return rows < 1 ? 1 : (rows > kMaxRows ? kMaxRows : rows);
}

}  // namespace bat
