/*
 * Runs the batch's SQL through the ODBC layer and reports a failure as a return code with an error
 * text. Connection steps and statements each pass through a shared helper that builds that text.
 * On top of them sit the marks in BATCH_MARK and the transaction that holds a table, which both
 * work on gobjConnection and need it open, and the batched executor, which keeps its place between
 * calls in the caller's counter. The plain wrappers leave logging to their caller; the run's
 * connect and disconnect and the batched executor log for themselves.
 */
#include "batch/framework/db.h"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include "batch/framework/errors.h"
#include "batch/framework/log.h"
#include "batch/framework/settings.h"

namespace bat {

odbc::Connection gobjConnection;

namespace {

// A statement that gave up waiting for a lock (PostgreSQL's lock_timeout) is told in words
// first: the driver's text alone does not say that another connection holds the data.
const char* const kLockWaitWords =
    "のロックが待ち時間の上限までに取れませんでした。他の接続がこの表への書き込みを終えていません。";

bool IsLockWait(const odbc::Error& err) {
  // The code is looked for in the message as well, so a lock wait is still recognised when
  // sqlstate does not carry it.
  return err.sqlstate == "55P03" || err.message.find("55P03") != std::string::npos;
}

// Sets the session's (or only the transaction's) lock wait limit to kHeldLockWait, unless a
// limit other than none is set already.
Statement LockWaitLimit(bool transactionOnly) {
  // PostgreSQL shows a lock_timeout of 0 when there is no limit; any other current value is
  // written back unchanged. The last argument of set_config makes the setting end with the
  // transaction when true and last for the session when false.
  return Statement(std::string("SELECT set_config('lock_timeout', CASE WHEN "
                               "current_setting('lock_timeout') IN ('0','0ms') THEN ? ELSE "
                               "current_setting('lock_timeout') END, ") +
                       (transactionOnly ? "true" : "false") + ")",
                   {odbc::Param(std::string(kHeldLockWait))});
}

std::string SqlError(const odbc::Error& err, const Statement& stmt) {
  // The lock words have to stay at the very front: Bat_LockWaitWords and Bat_funBeginHeldTrans
  // both look for them at the start of the text.
  return (IsLockWait(err) ? std::string("表") + kLockWaitWords : std::string()) +
         err.StandardText() + " SQL:" + stmt.sql;
}

// One connection step (close, begin, commit, rollback): its error text is the driver's alone.
std::int16_t ConnectionStep(odbc::Connection& conn, bool (odbc::Connection::*step)(odbc::Error&),
                            std::string& errText) {
  odbc::Error err;
  // step points to a member function of the connection, which lets close, begin, commit and
  // rollback share this error handling.
  if (!(conn.*step)(err)) {
    errText = err.StandardText();
    return kFailed;
  }
  return kOk;
}

// Runs one statement: an empty statement or an exception is a failure with the statement
// named in the error text.
template <typename Run>
std::int16_t StatementStep(const Statement& stmt, std::string& errText, Run run) {
  try {
    odbc::Error err;
    // Refused before the database is called; the error text then ends in " SQL:" with nothing
    // after it.
    if (stmt.empty()) {
      err.message = "SQL文がありません。";
      errText = SqlError(err, stmt);
      return kFailed;
    }
    if (!run(err)) {
      errText = SqlError(err, stmt);
      return kFailed;
    }
    return kOk;
  } catch (const std::exception& e) {
    errText = Bat_StdErrText(kErrIo, e.what()) + " SQL:" + stmt.sql;
    return kFailed;
  }
}

}  // namespace

std::int16_t Bat_funDbOpen(const std::string& dsn, const std::string& user,
                           const std::string& password, odbc::Connection& conn,
                           std::string& errText) {
  try {
    // Starts from a fresh connection object, so nothing of an earlier session in conn carries
    // over.
    conn = odbc::Connection();
    odbc::Error err;
    if (!conn.Open(dsn, user, password, err)) {
      // A database server that does not answer: which one, and the command that starts it.
      const std::string unanswered = odbc::UnansweredDatabaseText(dsn, err.StandardText());
      errText = unanswered.empty() ? err.StandardText() + " DataBaseName:[" + dsn + "]"
                                   : unanswered;
      return kFailed;
    }
    // Every statement of the session waits for a lock kHeldLockWait at most (a limit the
    // session was given already, other than none, stands): behind a session that keeps a write
    // open, a plain read or delete would otherwise wait for ever, and the chain with it.
    if (conn.IsPostgres()) {
      const Statement limit = LockWaitLimit(/*transactionOnly=*/false);
      // A session without the wait limit is not handed out: if setting it fails, the connection is
      // closed again. The error of that close is dropped, so errText keeps the first cause.
      if (!conn.Execute(limit.sql, limit.params, err)) {
        errText = SqlError(err, limit) + " DataBaseName:[" + dsn + "]";
        odbc::Error closeErr;
        (void)conn.Close(closeErr);
        return kFailed;
      }
    }
    return kOk;
  } catch (const std::exception& e) {
    errText = Bat_StdErrText(kErrIo, e.what()) + " DataBaseName:[" + dsn + "]";
    return kFailed;
  }
}

std::string Bat_LockWaitWords(const std::string& errText) {
  const std::string words = kLockWaitWords;
  if (errText.rfind("表", 0) != 0) return std::string();
  // Searched for rather than expected right after the first character, because
  // Bat_funBeginHeldTrans puts "(table)" in between. The result runs from the start of the text to
  // the end of the words and so includes the table name, but not the driver's text.
  const size_t at = errText.find(words);
  return at == std::string::npos ? std::string() : errText.substr(0, at + words.size());
}

std::int16_t Bat_funDbClose(odbc::Connection& conn, std::string& errText) {
  return ConnectionStep(conn, &odbc::Connection::Close, errText);
}

std::int16_t Bat_funRsOpen(const Statement& stmt, odbc::Connection& conn, odbc::Recordset& rs,
                           std::string& errText) {
  return StatementStep(stmt, errText, [&](odbc::Error& err) {
    return conn.Query(stmt.sql, stmt.params, rs, err);
  });
}

// Reads one row and steps to the next, so a loop calls it until endFlag is 1. A closed recordset
// counts as finished, not as an error. After a failure values may hold some fields of the row, so
// they must not be used.
std::int16_t Bat_funRsFetch(odbc::Recordset& rs, const std::vector<std::string>& fields,
                            std::vector<std::string>& values, std::int16_t& endFlag,
                            std::string& errText) {
  endFlag = 0;
  if (!rs.IsOpen() || rs.Eof()) {
    endFlag = 1;
    return kOk;
  }
  // Only ever grows the vector; extra elements the caller had beyond the field count are left
  // alone.
  if (values.size() < fields.size()) values.resize(fields.size());
  odbc::Error failure;
  bool failed = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    odbc::Error err;
    std::string value;
    if (!rs.Field(fields[i], value, err)) {
      // The first failure is the one reported. The loop still reads the other fields, and the move
      // to the next row below is still attempted.
      if (!failed) failure = err;
      failed = true;
      continue;
    }
    values[i] = value;
  }
  odbc::Error moveErr;
  if (!rs.MoveNext(moveErr) && !failed) {
    failure = moveErr;
    failed = true;
  }
  if (failed) {
    errText = failure.StandardText();
    return kFailed;
  }
  return kOk;
}

// Cannot fail; the unused error text only gives it the same shape as the other wrappers.
std::int16_t Bat_funRsClose(odbc::Recordset& rs, std::string&) {
  rs.Close();
  return kOk;
}

std::int16_t Bat_funBeginTrans(odbc::Connection& conn, std::string& errText) {
  return ConnectionStep(conn, &odbc::Connection::BeginTrans, errText);
}

std::int16_t Bat_funExecSql(const Statement& stmt, odbc::Connection& conn, std::string& errText,
                            long long* rowsAffected) {
  return StatementStep(stmt, errText, [&](odbc::Error& err) {
    return conn.Execute(stmt.sql, stmt.params, err, rowsAffected);
  });
}

std::int16_t Bat_funCommitTrans(odbc::Connection& conn, std::string& errText) {
  return ConnectionStep(conn, &odbc::Connection::CommitTrans, errText);
}

std::int16_t Bat_funRollbackTrans(odbc::Connection& conn, std::string& errText) {
  return ConnectionStep(conn, &odbc::Connection::RollbackTrans, errText);
}

// Inserts the mark or overwrites the value already kept under the key. ON CONFLICT needs a unique
// constraint on MARK_KEY.
Statement Bat_MarkPutStatement(const std::string& key, const std::string& value) {
  return Statement(
      "INSERT INTO BATCH_MARK (MARK_KEY, MARK_VALUE) VALUES (?, ?) ON CONFLICT (MARK_KEY) DO "
      "UPDATE SET MARK_VALUE = excluded.MARK_VALUE",
      {odbc::Param(key), odbc::Param(value)});
}

Statement Bat_MarkDropStatement(const std::string& key) {
  return Statement("DELETE FROM BATCH_MARK WHERE MARK_KEY = ?", {odbc::Param(key)});
}

// value is changed only when a mark was found, so the caller must look at found and not at value.
std::int16_t Bat_funGetMark(const std::string& key, std::string& value, bool& found,
                            std::string& errText) {
  found = false;
  odbc::Recordset rs;
  if (Bat_funRsOpen(Statement("SELECT MARK_VALUE FROM BATCH_MARK WHERE MARK_KEY = ?",
                              {odbc::Param(key)}),
                    gobjConnection, rs, errText) != kOk)
    return kFailed;
  std::vector<std::string> row(1);
  std::int16_t end = 0;
  const std::int16_t rc = Bat_funRsFetch(rs, {"MARK_VALUE"}, row, end, errText);
  std::string closeErr;
  // Closed before the result is looked at, so the recordset is released after a failed fetch too.
  Bat_funRsClose(rs, closeErr);
  if (rc != kOk) return kFailed;
  if (end == 0) {
    found = true;
    value = row[0];
  }
  return kOk;
}

std::int16_t Bat_funPutMark(const std::string& key, const std::string& value,
                            std::string& errText) {
  return Bat_funExecSql(Bat_MarkPutStatement(key, value), gobjConnection, errText);
}

std::int16_t Bat_funDropMark(const std::string& key, std::string& errText) {
  return Bat_funExecSql(Bat_MarkDropStatement(key), gobjConnection, errText);
}

// On success the transaction is left open with the table held and firstChange done, and the caller
// has to commit it or roll it back. Each step runs only if the one before it succeeded.
std::int16_t Bat_funBeginHeldTrans(const std::string& table, const Statement& firstChange,
                                   std::string& errText) {
  if (Bat_funBeginTrans(gobjConnection, errText) != kOk) return kFailed;
  bool held = true;
  if (gobjConnection.IsPostgres()) {
    // The lock waits for the table's writers to end, kHeldLockWait at most (the session's
    // limit, set at connect; also set here for a session opened otherwise).
    held = Bat_funExecSql(LockWaitLimit(/*transactionOnly=*/true), gobjConnection, errText) == kOk;
    // This mode conflicts with the lock that inserts, updates and deletes take, and with itself,
    // but plain reads go on. The table name is joined into the SQL text because a name cannot be
    // bound as a parameter.
    if (held &&
        Bat_funExecSql(Statement("LOCK TABLE " + table + " IN SHARE ROW EXCLUSIVE MODE"),
                       gobjConnection, errText) != kOk) {
      held = false;
      // The words name the table the transaction waited for.
      const std::string generic = std::string("表") + kLockWaitWords;
      // Swaps the general opening for one with the table name: for table T the text then starts
      // with "表(T)", followed by the same words and the rest unchanged.
      if (errText.compare(0, generic.size(), generic) == 0)
        errText = "表(" + table + ")" + kLockWaitWords + errText.substr(generic.size());
    }
  }
  held = held && Bat_funExecSql(firstChange, gobjConnection, errText) == kOk;
  if (held) return kOk;
  // The rollback has its own error text, so errText still tells why the transaction could not be
  // held.
  std::string rbErr;
  Bat_funRollbackTrans(gobjConnection, rbErr);
  return kFailed;
}

// Needs gSettings to be filled first, since the data source, user and password come from there.
std::int16_t Bat_funConnect() {
  std::string errText;
  if (Bat_funDbOpen(gSettings.localDbDsn, gSettings.localDbUser, gSettings.localDbPassword,
                    gobjConnection, errText) != kOk) {
    Bat_subLogError(errText);
    Bat_subLogError(msg::kDbConnectFailed);
    return kFailed;
  }
  return kOk;
}

std::int16_t Bat_funDisconnect() {
  std::string errText;
  if (Bat_funDbClose(gobjConnection, errText) != kOk) {
    Bat_subLogError(errText);
    Bat_subLogError(msg::kDbDisconnectFailed);
  }
  // The object is replaced even when the close failed, so a later connect does not meet the old
  // session.
  gobjConnection = odbc::Connection();
  return kOk;
}

namespace {

// The batch transaction around one statement; run(errText) executes it.
template <typename Run>
std::int16_t ExecInBatch(const std::string& sql, odbc::Connection& conn, std::int16_t& counter,
                         std::int16_t limit, Run run, std::int16_t rows = 1) {
  // Refused before anything is begun or run; the counter and a batch already open are left as they
  // are.
  if (limit < 0 || limit > 32766 || rows < 1) {
    Bat_subLogError("コミット件数(" + std::to_string(limit) + ")が範囲外です。 SQL:" + sql);
    return kFailed;
  }
  std::string errText;
  // A counter above 0 means that an earlier call left a transaction open on this connection, and
  // this statement joins it. The caller must therefore keep one counter for one connection and not
  // change it between calls.
  if (counter <= 0) {
    counter = 0;
    if (Bat_funBeginTrans(conn, errText) != kOk) {
      Bat_subLogError(errText);
      return kFailed;
    }
  }
  bool failed = run(errText) != kOk;
  if (!failed) {
    // A counter that has reached the limit (or was handed in beyond it) closes the batch.
    if (int(counter) + rows - 1 < limit) {
      counter = std::int16_t(counter + rows);
      return kOk;
    }
    counter = 0;
    if (Bat_funCommitTrans(conn, errText) == kOk) return kOk;
  }
  // Reached when the statement or the commit failed. The counter goes back to 0 because the
  // rollback below ends the batch, including its earlier statements.
  counter = 0;
  Bat_subLogError(errText);
  std::string rollbackErr;
  if (Bat_funRollbackTrans(conn, rollbackErr) != kOk) {
    Bat_subLogError(rollbackErr);
    Bat_subLogError(msg::kFatal);
  }
  return kFailed;
}

}  // namespace

std::int16_t Bat_funExecCommit(const Statement& stmt, odbc::Connection& conn,
                               std::int16_t& counter, std::int16_t limit,
                               long long* rowsAffected) {
  return ExecInBatch(stmt.sql, conn, counter, limit, [&](std::string& errText) {
    return Bat_funExecSql(stmt, conn, errText, rowsAffected);
  });
}

std::int16_t Bat_funPrepare(const std::string& sql, odbc::Connection& conn,
                            odbc::Prepared& prepared, std::string& errText,
                            const std::string& shown) {
  // Serves only the empty check and the error text; what gets prepared is sql itself.
  const Statement stmt(shown.empty() ? sql : shown);
  return StatementStep(stmt, errText, [&](odbc::Error& err) {
    return conn.Prepare(sql, prepared, err);
  });
}

std::int16_t Bat_funExecCommitPrepared(odbc::Prepared& prepared, const std::string& sql,
                                       const odbc::Params& params, odbc::Connection& conn,
                                       std::int16_t& counter, std::int16_t limit,
                                       long long* rowsAffected, std::int16_t rows) {
  // Carries the SQL text for error messages only, since the prepared statement already holds what
  // is run. An empty sql would still be refused as an empty statement.
  const Statement stmt(sql);
  return ExecInBatch(
      sql, conn, counter, limit,
      [&](std::string& errText) {
        return StatementStep(stmt, errText, [&](odbc::Error& err) {
          return prepared.Execute(params, err, rowsAffected);
        });
      },
      rows);
}

std::int16_t Bat_funKillFile(const std::string& path, std::string& errText) {
  // An empty path is not passed to unlink and is reported as a file not found. A file that is
  // already gone is a failure too.
  if (path.empty() || ::unlink(path.c_str()) != 0) {
    errText = Bat_FileErrText(path, path.empty() ? ENOENT : errno);
    return kFailed;
  }
  return kOk;
}

}  // namespace bat
