// Database access of a batch run: thin wrappers over platform/odbc that turn every failure into
// -1 and an error text (never an exception), the logged connect and disconnect of the run's
// connection, the batched executor and the deletion of a consumed file.
//
// Error texts: the standard error text "エラー番号 <native> <description>" of the database
// layer, with " DataBaseName:[<dsn>]" for a failed open and " SQL:<sql text>" for a failed
// statement. The password never appears in them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/odbc/odbc.h"

namespace bat {

// The run's one database connection (Bat_funConnect / Bat_funDisconnect).
extern odbc::Connection gobjConnection;

// SQL text with its values bound to the "?" markers, in order.
struct Statement {
  std::string sql;
  odbc::Params params;

  Statement() = default;
  Statement(std::string s, odbc::Params p = {}) : sql(std::move(s)), params(std::move(p)) {}  // NOLINT
  Statement(const char* s) : sql(s) {}  // NOLINT
  bool empty() const { return sql.empty(); }
};

// Opens the connection. On PostgreSQL every statement of the session then waits for a lock
// kHeldLockWait at most (unless the session has a limit of its own); a statement that gives up
// has an error text that says so in words first.
inline constexpr const char* kHeldLockWait = "60s";
std::int16_t Bat_funDbOpen(const std::string& dsn, const std::string& user,
                           const std::string& password, odbc::Connection& conn,
                           std::string& errText);
// Closes the connection (an open transaction is rolled back first).
std::int16_t Bat_funDbClose(odbc::Connection& conn, std::string& errText);
std::int16_t Bat_funRsOpen(const Statement& stmt, odbc::Connection& conn, odbc::Recordset& rs,
                           std::string& errText);
// The words at the head of a statement's error text that say it gave up waiting for a lock, or
// "" when it did not. A caller that logs a failed statement with its own message alone logs
// these first, so that a lock held by another connection is still told as the cause.
std::string Bat_LockWaitWords(const std::string& errText);
// Copies the current row's fields (by name, in the given order; NULL as "") into values and
// moves to the next row. endFlag is 1 when there was no row left (values untouched).
std::int16_t Bat_funRsFetch(odbc::Recordset& rs, const std::vector<std::string>& fields,
                            std::vector<std::string>& values, std::int16_t& endFlag,
                            std::string& errText);
std::int16_t Bat_funRsClose(odbc::Recordset& rs, std::string& errText);
std::int16_t Bat_funBeginTrans(odbc::Connection& conn, std::string& errText);
// rowsAffected (when given) receives the driver's count of changed rows (-1 when unknown).
std::int16_t Bat_funExecSql(const Statement& stmt, odbc::Connection& conn, std::string& errText,
                            long long* rowsAffected = nullptr);
std::int16_t Bat_funCommitTrans(odbc::Connection& conn, std::string& errText);
std::int16_t Bat_funRollbackTrans(odbc::Connection& conn, std::string& errText);

// Opens gobjConnection with LOCAL_DB_DSN, LOCAL_DB_USER and LOCAL_DB_PASSWORD. On failure logs
// the error text and "ＤＢ接続に失敗しました。" (code "9") and returns -1.
std::int16_t Bat_funConnect();
// Closes gobjConnection (rolling back a transaction left open). A failure is logged with
// "ＤＢ切断に失敗しました。" and ignored: always 0.
std::int16_t Bat_funDisconnect();

// Runs one statement inside a batch transaction of limit + 1 statements. counter (start it at
// 0) counts the statements of the open batch: at 0 a transaction begins; when counter equals
// limit the batch is committed and counter returns to 0. To close a batch early, pass the
// current counter as the limit with the last statement. On a failing statement or commit the
// error text is logged, the batch is rolled back (a failing rollback adds its text and the
// fatal line) and -1 returned; the caller issues no further statement. A limit outside
// 0..32766 is refused (-1, logged) without running the statement. rowsAffected (when given)
// receives the statement's count of changed rows, so a guarded update can tell whether its row
// still matched.
std::int16_t Bat_funExecCommit(const Statement& stmt, odbc::Connection& conn,
                               std::int16_t& counter, std::int16_t limit,
                               long long* rowsAffected = nullptr);

// Prepares a statement's SQL text once on conn, for Bat_funExecCommitPrepared. On failure the
// error text names the SQL text (or `shown`, when given, for a text too long to log), as for
// a failed statement.
std::int16_t Bat_funPrepare(const std::string& sql, odbc::Connection& conn,
                            odbc::Prepared& prepared, std::string& errText,
                            const std::string& shown = "");
// Bat_funExecCommit for a statement prepared once and run with new values each time (the rows of
// an import or a rebuilt table): the same batches, logging and rollback; sql is the text quoted
// in the error text.
// A statement that inserts several rows at once (rows > 1) counts toward the batch as that
// many one-row statements would: the counter advances by rows, and the batch is committed
// when the statement's last row reaches the limit (counter + rows - 1 == limit; to close a
// batch early pass that value as the limit). The caller never lets a statement run past a
// batch's end (rows <= limit - counter + 1), so the same rows are committed together, and
// rolled back together on a failure, as with one statement per row.
std::int16_t Bat_funExecCommitPrepared(odbc::Prepared& prepared, const std::string& sql,
                                       const odbc::Params& params, odbc::Connection& conn,
                                       std::int16_t& counter, std::int16_t limit,
                                       long long* rowsAffected = nullptr, std::int16_t rows = 1);

// Marks that must change in the same transaction as the delete they stand for (what of a
// backup file is still in its table, which range a delete finished), one value a key, kept in
// BATCH_MARK. Each runs in the caller's transaction when one is open. Bat_funGetMark: found is
// false when the key has no mark. None logs.
std::int16_t Bat_funGetMark(const std::string& key, std::string& value, bool& found,
                            std::string& errText);
std::int16_t Bat_funPutMark(const std::string& key, const std::string& value, std::string& errText);
std::int16_t Bat_funDropMark(const std::string& key, std::string& errText);
// The statement that sets or drops a mark, for Bat_funBeginHeldTrans.
Statement Bat_MarkPutStatement(const std::string& key, const std::string& value);
Statement Bat_MarkDropStatement(const std::string& key);

// Begins the transaction of a delete that may take only the rows its successor holds: from here
// to the commit no other writer adds, changes or deletes a row of `table`, so what the
// transaction reads of it is what it deletes. firstChange is the transaction's first statement
// (on SQLite, a change takes the database's write lock before anything is read; PostgreSQL
// locks the table first; `table` is a plain name, as the schema creates it). On PostgreSQL the
// lock is waited for kHeldLockWait at most (unless the session has a limit of its own): then
// errText says in words, naming the table, that the table's lock could not be had. On a failure the
// transaction is rolled back. Does not log.
std::int16_t Bat_funBeginHeldTrans(const std::string& table, const Statement& firstChange,
                                   std::string& errText);

// Deletes a file; -1 with the standard error text when that fails. Does not log.
std::int16_t Bat_funKillFile(const std::string& path, std::string& errText);

}  // namespace bat
