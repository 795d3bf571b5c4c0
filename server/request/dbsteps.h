// The database steps of the web class: open and close a connection, run a query or a change,
// read rows, position a recordset, and the transaction steps. Each turns a failure into false
// and the error text of the helper the members know it by: "[Com_funSelect]", "エラー番号 ", the
// driver's number, " " and its description, then "<BR><BR>SQL : " and the statement (or the
// data source) where one is involved. On success the error text is left as it was. The web
// class's Com_fun* helpers and the maintenance requests both run their database work on these.
#pragma once

#include <string>
#include <vector>

#include "platform/odbc/odbc.h"

namespace dbsteps {

// "[<helper>]<driver's error text>".
std::string ErrorText(const char* helper, const odbc::Error& err);
// ErrorText with "<BR><BR>SQL : " and the statement (or the data source) after it.
std::string ErrorText(const char* helper, const odbc::Error& err, const std::string& sql);

// Closes what conn held, then opens it on data source dsn with this login.
bool Open(const std::string& dsn, const std::string& user, const std::string& password,
          odbc::Connection& conn, std::string& errText);

// How a query's recordset is made.
enum class Query {
  Once,          // forward only
  Repeated,      // forward only, prepared once per kept connection (a statement every request runs)
  Positionable,  // static, so that it can be positioned by row number ("[Com_funSelectP]")
};
bool Select(odbc::Connection& conn, const std::string& sql, const odbc::Params& params,
            odbc::Recordset& rs, std::string& errText, Query kind = Query::Once);
// Moves to the 1-based row `position`; nothing on an empty recordset.
bool SetAbsolutePos(odbc::Recordset& rs, long position, std::string& errText);
// Reads the current row's columns `names` into `values` (grown to fit, never shrunk) and moves
// on; eof set (and values untouched) at the end of the rows. A field that cannot be read stops
// the row (the values before it are kept) and the row is still moved past.
bool Fetch(odbc::Recordset& rs, const std::vector<std::string>& names,
           std::vector<std::string>& values, bool& eof, std::string& errText);
// All remaining rows as [column][row]; an empty recordset leaves `columns` as it was.
bool RecordsetToArray(odbc::Recordset& rs, std::vector<std::vector<std::string>>& columns,
                      std::string& errText);
// All remaining rows as [row][column] in select-list order.
bool FetchAll(odbc::Recordset& rs, std::vector<std::vector<std::string>>& rows,
              std::string& errText);
// One query's rows at once ([row][column]), the recordset closed afterwards.
bool QueryRows(odbc::Connection& conn, const std::string& sql, const odbc::Params& params,
               std::vector<std::vector<std::string>>& rows, std::string& errText);

// A change statement; `rows`, when given, receives the number of rows it touched.
bool Exec(odbc::Connection& conn, const std::string& sql, const odbc::Params& params,
          std::string& errText, long long* rows = nullptr);

bool BeginTrans(odbc::Connection& conn, std::string& errText);
bool CommitTrans(odbc::Connection& conn, std::string& errText);
// The reply's code for an Open that failed (errText: its text): "ERROR:DBLOGIN" when the
// database runs and refused the login, "ERROR:DBOPEN" when it is stopped or does not answer.
const char* OpenFailureCode(const std::string& errText);
// The reply's code for a commit that failed: "ERROR:DBCOMMIT" when nothing was stored,
// "ERROR:DBCOMMITUNKNOWN" when the answer to the commit was lost and the change may have been
// stored (the client must read it back before sending it again).
const char* CommitFailureCode(const odbc::Connection& conn);
bool RollbackTrans(odbc::Connection& conn, std::string& errText);
// The connection is closed afterwards whether its close succeeded or not.
bool DbClose(odbc::Connection& conn, std::string& errText);

}  // namespace dbsteps
