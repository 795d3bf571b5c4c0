// A small ADO-like layer over unixODBC's ANSI functions. All text is UTF-8.
//
// Connection: open by DSN with user and password, run statements with bound values,
// transactions, close. Recordset: forward-only (streams from the driver) or static (all rows
// buffered, positionable). Rows come from the driver into bound text buffers, in blocks where
// the driver allows; a value longer than its buffer is read again whole, so nothing is cut.
// The buffers come from a small pool of each connection, bounded by bytes, and are not cleared.
// No call throws; each failing call returns false and fills an Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace odbc {

// Details of a failed call, as the driver reports them.
struct Error {
  long native = 0;        // the driver's native error code (0 when none)
  std::string sqlstate;   // five-character SQLSTATE ("" when the failure is not the driver's)
  std::string message;    // driver text (diagnostic records joined by "; "), or our own text

  // "エラー番号 <number> <description>": the standard error text of the system.
  // The number is `native`; the description is "[SQLSTATE] message" (or just the message).
  std::string Number() const;       // decimal, with "-" when negative
  std::string Description() const;
  std::string StandardText() const; // "エラー番号 " + Number() + " " + Description()
  void Clear() { *this = Error{}; }
};

// A value bound to a "?" marker. Text goes as SQL_C_CHAR (an empty text as a zero-length
// value, never NULL); PostgreSQL receives it untyped and takes the type from the context, so a
// marker that has no context (a bare "?" in a select list) needs CAST(? AS VARCHAR(n)).
// Integers go as 64-bit (SQL_C_SBIGINT -> SQL_BIGINT).
class Param {
 public:
  enum class Kind { Text, Int, Null };
  Param() : kind_(Kind::Null) {}
  Param(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}      // NOLINT
  Param(std::string_view s) : kind_(Kind::Text), text_(s) {}            // NOLINT
  Param(const char* s) : kind_(Kind::Text), text_(s) {}                 // NOLINT
  Param(int v) : kind_(Kind::Int), int_(v) {}                           // NOLINT
  Param(long v) : kind_(Kind::Int), int_(v) {}                          // NOLINT
  Param(long long v) : kind_(Kind::Int), int_(v) {}                     // NOLINT
  // Unsigned counts (size_t and friends) bind as integers too.
  Param(unsigned v) : kind_(Kind::Int), int_(static_cast<long long>(v)) {}            // NOLINT
  Param(unsigned long v) : kind_(Kind::Int), int_(static_cast<long long>(v)) {}       // NOLINT
  Param(unsigned long long v) : kind_(Kind::Int), int_(static_cast<long long>(v)) {}  // NOLINT
  static Param Null() { return Param(); }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  long long integer() const { return int_; }

 private:
  Kind kind_;
  std::string text_;
  long long int_ = 0;
};
using Params = std::vector<Param>;

enum class CursorType { ForwardOnly, Static };

// Native code that GetRows reports when there is no current record (as the platform did).
// Field, MoveNext and SetAbsolutePosition report it too. Other failures that are not the
// driver's carry an empty sqlstate and the platform's numbers: 3265 (no such column), 3219 (the
// object or its connection is closed), 3251 (not supported by this cursor), 3033 (no open
// transaction).
constexpr long kNoCurrentRecord = 3021;

class Connection;

// Keeps closed connections open for the next Open with the same DSN, user and password, so
// that a server pays the connect (a server process and authentication on PostgreSQL, a schema
// parse on SQLite) once per worker instead of once per request. At most `maxIdle` sessions
// wait in the process; the one waiting longest is closed to make room, and disconnected
// handles are reused. A session goes back rolled back with autocommit on; one the server
// reported lost is closed. Statements must not set session state (SET, temporary tables).
// 0 (the default: batch programs and tools keep their one connection per run) closes the
// waiting sessions and keeps none.
void KeepConnections(int maxIdle);
// Sessions waiting now.
int KeptConnections();

// Sets up the database engines for a process that works on many connections at once: the
// server, and every test program (its support library calls it at start-up, so that tests run
// the engines exactly as the server does). Call it before the first connection. Turns SQLite's
// memory statistics off for the whole process: with them on (Debian's default) every
// allocation inside SQLite takes one process-wide mutex, and threads working on separate
// connections queue on it. False when it came too late (SQLite already started in this
// process): the settings then stay as they were.
[[nodiscard]] bool TuneForServer();

// The login limit of ORG_DB_CONNECT_TIMEOUT's value ("" when unset): whole seconds from 0 (no
// limit) to kMaxLoginTimeout, kDefaultLoginTimeout when empty; nothing for any other value
// (blanks, signs, fractions, units, larger numbers), which the layer replaces by the default
// with one line saying so. Scripts read the variable by the same rule.
constexpr int kDefaultLoginTimeout = 20;
constexpr int kMaxLoginTimeout = 86400;
std::optional<int> ParseLoginTimeout(const std::string& value);
// The login limit this process uses (ORG_DB_CONNECT_TIMEOUT, read once).
int LoginTimeoutSeconds();

// A limit on each statement of a session with a database server over the network (PostgreSQL):
// one that has not ended within `seconds` (a server that hangs, a host that is gone, a relay or
// pooler between them that stalls) fails as a lost connection, and the session is not kept. 0
// (the default) for none. The session's connection is the one its login's driver made (the
// layer sees the driver's connect), whatever the server sees of the client's address, and a
// rollback as the session is closed or kept has the limit too.
void LimitStatements(int seconds);

// Whether a failed Open was refused by a server that runs and answered: a wrong password or
// user, a login the server's rules do not allow, too many connections (the server's or the
// role's limit). Such a failure is not a server that is stopped or does not answer; its error's
// message then ends with kLoginRefusedText.
bool IsLoginRefused(const Error& err);
inline constexpr const char* kLoginRefusedText =
    "the database server runs and refused the login (a wrong user or password, a login its "
    "rules do not allow, or too many connections)";
// Whether an error text (a StandardText, or a step's text built from one) is that of a login
// the server refused.
inline bool SaysLoginRefused(const std::string& text) {
  return text.find(kLoginRefusedText) != std::string::npos;
}

// The words a commit of unknown outcome adds to its error (see Connection::CommitOutcomeUnknown).
inline constexpr const char* kCommitUnknownText =
    "the commit's outcome is unknown: the server may have stored the change, so read it back "
    "before sending it again";

// True while the calling thread starts one of the layer's own threads: a login's (each login
// with a limit runs on a thread of its own, which the caller leaves behind only when the login
// outlives its limit) or the statement limit's watch. For a check of which threads a program
// starts.
bool StartingOwnThread();

// Whether the driver manager knows the data source `dsn` (a user or system DSN of the ODBC
// files that ODBCSYSINI and ODBCINI point to), asked without connecting: a name that is not
// defined is a configuration error, unlike a server that does not answer yet. Fails with err
// only when the driver manager cannot be asked.
[[nodiscard]] bool DataSourceDefined(const std::string& dsn, bool& defined, Error& err);

// "the data source "NAME" is not defined in the ODBC files of ODBCSYSINI and ODBCINI (...)":
// one line for a program to say so, naming where it looked.
std::string UndefinedDataSourceText(const std::string& dsn);

// When `failure` (the text of a failed login to `dsn`) says that its database server did not
// answer (nothing listens on its port, no answer within the login limit, a host name that does
// not resolve, no route to the host): one line naming the database and the command that starts
// it, "the PostgreSQL database of the DSN NAME on HOST:PORT does not answer (...); start it
// with: COMMAND" (a cluster that CHECKOUT/scripts/use-postgresql.sh made when the ODBC files
// are CHECKOUT/var/odbc's, else Debian's). Empty for any other failure, and for SQLite.
std::string UnansweredDatabaseText(const std::string& dsn, const std::string& failure);

class Recordset {
 public:
  Recordset();
  ~Recordset();
  Recordset(Recordset&&) noexcept;
  Recordset& operator=(Recordset&&) noexcept;
  Recordset(const Recordset&) = delete;
  Recordset& operator=(const Recordset&) = delete;

  bool IsOpen() const;
  // True when there is no current row (empty result, or moved past the last row).
  bool Eof() const;
  [[nodiscard]] bool MoveNext(Error& err);

  int FieldCount() const;
  const std::string& FieldName(int index) const;
  // Index of a column by name, without regard to case; -1 when there is none.
  int FieldIndex(std::string_view name) const;
  // Value of the current row; NULL reads as "". False (with err) when there is no current row
  // or no such column.
  [[nodiscard]] bool Field(std::string_view name, std::string& value, Error& err) const;
  [[nodiscard]] bool Field(int index, std::string& value, Error& err) const;
  bool IsNull(int index) const;
  // The value of the current row without a copy, valid until the recordset moves or closes;
  // "" when the column or row does not exist.
  std::string_view View(int index) const;
  // Convenience: the value, or "" when the column or row does not exist.
  std::string Get(std::string_view name) const;
  std::string Get(int index) const;

  // All remaining rows as [column][row], columns in select-list order; leaves the recordset at
  // its end. With no current row: false and err.native == kNoCurrentRecord.
  [[nodiscard]] bool GetRows(std::vector<std::vector<std::string>>& columns, Error& err);

  // Static recordsets only: row count and 1-based position. Setting a position outside
  // 1..RecordCount() fails (the recordset is then at its end). A forward-only recordset
  // answers -1 to both; AbsolutePosition is -3 at the end.
  long RecordCount() const;
  long AbsolutePosition() const;
  [[nodiscard]] bool SetAbsolutePosition(long position, Error& err);

  void Close();

 private:
  friend class Connection;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A statement prepared once and executed many times with new values (batch imports).
class Prepared {
 public:
  Prepared();
  ~Prepared();
  Prepared(Prepared&&) noexcept;
  Prepared& operator=(Prepared&&) noexcept;
  bool IsOpen() const;
  [[nodiscard]] bool Execute(const Params& params, Error& err, long long* rowsAffected = nullptr);
  void Close();

 private:
  friend class Connection;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Connection {
 public:
  Connection();
  // Rolls back an open transaction, then disconnects.
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // SQLConnect by DSN: no value can add connection attributes. For SQLite the DSN's Timeout
  // (ms) bounds the wait for a locked file; the driver waits up to about twice that long.
  // With KeepConnections on, Open takes a kept session of the same DSN, user and password
  // when one waits; when the server has ended it meanwhile, the first statement finds out,
  // connects again and runs once more.
  [[nodiscard]] bool Open(const std::string& dsn, const std::string& user,
                          const std::string& password, Error& err);
  bool IsOpen() const;
  // Rolls back an open transaction and turns autocommit back on first, so that a kept
  // session goes back clean; then keeps the session (KeepConnections) or disconnects. False
  // when the rollback or the disconnect failed; the connection is released either way.
  [[nodiscard]] bool Close(Error& err);

  // Runs a statement that returns no rows. rowsAffected gets the driver's row count (-1 when
  // unknown).
  [[nodiscard]] bool Execute(const std::string& sql, const Params& params, Error& err,
                             long long* rowsAffected = nullptr);
  // Runs a query into a recordset.
  [[nodiscard]] bool Query(const std::string& sql, const Params& params, Recordset& rs,
                           Error& err, CursorType cursor = CursorType::ForwardOnly);
  // A forward-only query whose statement the session keeps prepared for the next query of the
  // same text: statements that run again and again (a server's reads) are parsed and planned
  // once per session, kept sessions included (at most 32 statements a session, the least
  // recently used going first). A statement that cannot be prepared runs as Query runs it.
  [[nodiscard]] bool QueryPrepared(const std::string& sql, const Params& params, Recordset& rs,
                                   Error& err);
  // A forward-only query that only reads, outside a transaction: when a kept session does not
  // answer it within its limit (a server process or a link that stalled while the session
  // waited), it runs once more on a new session, as any step does on a kept session found
  // dead. With a deadline (SetDeadline) its first try on such a session has half of what is
  // left, so that the repeat has the other half. Never for a statement that changes anything.
  [[nodiscard]] bool QueryReadOnly(const std::string& sql, const Params& params, Recordset& rs,
                                   Error& err);
  [[nodiscard]] bool Prepare(const std::string& sql, Prepared& stmt, Error& err);

  // Every later statement (and connecting again) of this session ends by `until`, sooner than
  // the statement limit where that is later: past it, the statement fails as one cut off by
  // the limit. For work that has a deadline of its own, such as a login. Statements end so only
  // on sessions over the network (PostgreSQL's); a reconnect ends by `until` on any. Holds until the next Open.
  void SetDeadline(std::chrono::steady_clock::time_point until);

  // Begin = autocommit off; commit/rollback end the transaction and turn autocommit back on.
  [[nodiscard]] bool BeginTrans(Error& err);
  [[nodiscard]] bool CommitTrans(Error& err);
  [[nodiscard]] bool RollbackTrans(Error& err);
  // True after a CommitTrans that failed because the session was lost or cut off by the
  // statement limit while the commit was under way: the server may have stored the
  // transaction, so its outcome is unknown and the work must be read back before it is done
  // again. The error's message then ends with kCommitUnknownText. False after any other
  // commit or rollback.
  bool CommitOutcomeUnknown() const;
  bool InTransaction() const;

  // SQL_DBMS_NAME as the driver reports it ("SQLite", "PostgreSQL", ...).
  const std::string& DbmsName() const;
  bool IsPostgres() const;

 private:
  [[nodiscard]] bool RunQuery(const std::string& sql, const Params& params, Recordset& rs,
                              Error& err, CursorType cursor, bool prepare, bool readOnly = false);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace odbc
