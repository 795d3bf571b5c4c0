/*
 * Runs single database operations on a connection or recordset that the caller owns, and turns an
 * odbc::Error into text tagged with a helper's name. Begin, commit, rollback and close share one
 * routine that receives the step as a member pointer. Reading starts with Select and goes on
 * through Fetch, RecordsetToArray or FetchAll, while QueryRows chains select, read and close for
 * callers that want the rows at once. Nothing is remembered between calls, so the connection must
 * be open before a query and the error text means something only after a false result.
 */
#include "server/request/dbsteps.h"

namespace dbsteps {

std::string ErrorText(const char* helper, const odbc::Error& err) {
  return std::string("[") + helper + "]" + err.StandardText();
}

// The statement goes in as the caller wrote it, with its ? placeholders; the parameter values
// passed beside it are not added.
std::string ErrorText(const char* helper, const odbc::Error& err, const std::string& sql) {
  return ErrorText(helper, err) + "<BR><BR>SQL : " + sql;
}

namespace {

// One connection step (begin, commit, rollback, close) with its helper's error text.
bool ConnectionStep(odbc::Connection& conn, bool (odbc::Connection::*step)(odbc::Error&),
                    const char* helper, std::string& errText) {
  odbc::Error err;
  if (!(conn.*step)(err)) {
    errText = ErrorText(helper, err);
    return false;
  }
  return true;
}

}  // namespace

bool Open(const std::string& dsn, const std::string& user, const std::string& password,
          odbc::Connection& conn, std::string& errText) {
  odbc::Error err;
  // The session open until now is released either way and replaced by the one opened here.
  if (conn.IsOpen()) static_cast<void>(conn.Close(err));
  if (!conn.Open(dsn, user, password, err)) {
    // The data source takes the statement's place in the text; the user and password are left out.
    errText = ErrorText("Com_funDbOpen", err, dsn);
    return false;
  }
  return true;
}

bool Select(odbc::Connection& conn, const std::string& sql, const odbc::Params& params,
            odbc::Recordset& rs, std::string& errText, Query kind) {
  odbc::Error err;
  // Starts as false so that a kind matching no case is reported as a failure.
  bool ok = false;
  switch (kind) {
    case Query::Once:
      ok = conn.Query(sql, params, rs, err);
      break;
    case Query::Repeated:
      ok = conn.QueryPrepared(sql, params, rs, err);
      break;
    case Query::Positionable:
      ok = conn.Query(sql, params, rs, err, odbc::CursorType::Static);
      break;
  }
  if (!ok) {
    errText = ErrorText(kind == Query::Positionable ? "Com_funSelectP" : "Com_funSelect", err, sql);
  }
  return ok;
}

bool SetAbsolutePos(odbc::Recordset& rs, long position, std::string& errText) {
  // Eof also holds once the rows have been read to their end, so positioning then does nothing
  // either and still reports success.
  if (rs.Eof()) return true;
  odbc::Error err;
  if (!rs.SetAbsolutePosition(position, err)) {
    errText = ErrorText("Com_funSetAbsolutePos", err);
    return false;
  }
  return true;
}

bool Fetch(odbc::Recordset& rs, const std::vector<std::string>& names,
           std::vector<std::string>& values, bool& eof, std::string& errText) {
  eof = rs.Eof();
  if (eof) return true;
  // Sized before the loop so that values[i] exists: one entry grows to three for three names,
  // while five entries stay five and the last two keep their old text.
  if (values.size() < names.size()) values.resize(names.size());
  odbc::Error err;
  bool failed = false;
  for (size_t i = 0; i < names.size(); ++i) {
    // Read into a local first, so a failing read leaves values[i] as it was.
    std::string value;
    if (!rs.Field(names[i], value, err)) {
      failed = true;
      break;
    }
    values[i] = std::move(value);
  }
  odbc::Error moveErr;
  // MoveNext runs even after a failed field, but its error is taken only if no field failed: the
  // first failure is the one reported.
  if (!rs.MoveNext(moveErr) && !failed) {
    failed = true;
    err = moveErr;
  }
  if (failed) errText = ErrorText("Com_funfetchData", err);
  return !failed;
}

bool RecordsetToArray(odbc::Recordset& rs, std::vector<std::vector<std::string>>& columns,
                      std::string& errText) {
  odbc::Error err;
  std::vector<std::vector<std::string>> rows;
  if (!rs.GetRows(rows, err)) {
    // No current record means an empty result, which counts as success here.
    if (err.native == odbc::kNoCurrentRecord) return true;
    errText = ErrorText("Com_funRecodsetToArray", err);
    return false;
  }
  columns = std::move(rows);
  return true;
}

bool FetchAll(odbc::Recordset& rs, std::vector<std::vector<std::string>>& rows,
              std::string& errText) {
  rows.clear();
  odbc::Error err;
  const int n = rs.FieldCount();
  while (!rs.Eof()) {
    std::vector<std::string> row(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (!rs.Field(i, row[static_cast<size_t>(i)], err)) {
        errText = ErrorText("Com_funfetchData", err);
        return false;
      }
    }
    rows.push_back(std::move(row));
    if (!rs.MoveNext(err)) {
      errText = ErrorText("Com_funfetchData", err);
      return false;
    }
  }
  return true;
}

bool QueryRows(odbc::Connection& conn, const std::string& sql, const odbc::Params& params,
               std::vector<std::vector<std::string>>& rows, std::string& errText) {
  odbc::Recordset rs;
  if (!Select(conn, sql, params, rs, errText)) return false;
  // The result is held back so that the recordset is closed after a failed read as well.
  const bool ok = FetchAll(rs, rows, errText);
  rs.Close();
  return ok;
}

bool Exec(odbc::Connection& conn, const std::string& sql, const odbc::Params& params,
          std::string& errText, long long* rows) {
  odbc::Error err;
  if (!conn.Execute(sql, params, err, rows)) {
    errText = ErrorText("Com_funExecsql", err, sql);
    return false;
  }
  return true;
}

bool BeginTrans(odbc::Connection& conn, std::string& errText) {
  return ConnectionStep(conn, &odbc::Connection::BeginTrans, "Com_funBeginTrans", errText);
}

bool CommitTrans(odbc::Connection& conn, std::string& errText) {
  return ConnectionStep(conn, &odbc::Connection::CommitTrans, "Com_funCommitTrans", errText);
}

const char* OpenFailureCode(const std::string& errText) {
  return odbc::SaysLoginRefused(errText) ? "ERROR:DBLOGIN" : "ERROR:DBOPEN";
}

// The answer comes from the connection's own state, so pass the connection whose commit has just
// failed.
const char* CommitFailureCode(const odbc::Connection& conn) {
  return conn.CommitOutcomeUnknown() ? "ERROR:DBCOMMITUNKNOWN" : "ERROR:DBCOMMIT";
}

bool RollbackTrans(odbc::Connection& conn, std::string& errText) {
  return ConnectionStep(conn, &odbc::Connection::RollbackTrans, "Com_funRollbackTrans", errText);
}

bool DbClose(odbc::Connection& conn, std::string& errText) {
  return ConnectionStep(conn, &odbc::Connection::Close, "Com_funDbClose", errText);
}

}  // namespace dbsteps
