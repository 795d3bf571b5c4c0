// What the files of the ODBC layer share behind odbc.h: diagnostics, the environment, the
// connection handle with its block-buffer pool and statement cache, statements, parameter
// binding, fetching, and the Impl of each public class. Private to the layer.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/odbc/odbc.h"
#include "platform/odbc/pool.h"

namespace odbc::detail {

// ---------------------------------------------------------------------------------------------
// Diagnostics (diagnostics.cpp)

// Native codes of the data access layer for failures that are not the driver's.
constexpr long kItemNotFound = 3265;        // no column of that name or index
constexpr long kOperationNotAllowed = 3219;  // the object is closed
constexpr long kNotSupported = 3251;         // the cursor cannot do that
constexpr long kNoTransaction = 3033;        // commit/rollback without a transaction

extern const char kNoCurrentRecordText[];   // with kNoCurrentRecord
extern const char kObjectClosedText[];      // the object is closed
extern const char kConnectionClosedText[];  // its connection is closed

inline bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// A failure of our own: no SQLSTATE, the platform's number and text.
void SetOwnError(Error& err, long native, std::string message);
// Every diagnostic record of a handle: native code and SQLSTATE of the first, the texts of all;
// `fallback` when the driver gave no text.
void FillError(Error& err, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc,
               const char* fallback);
// A failure that says the session with the server is gone.
bool IsConnectionLost(const Error& err);

// ---------------------------------------------------------------------------------------------
// Environment (environment.cpp)

// The process's one ODBC 3 environment; SQL_NULL_HENV with err when it cannot be made.
SQLHENV Environment(Error& err);
// Held while allocating a connection handle, and while connecting, disconnecting or freeing
// one of a driver that is not known to bear those side by side: those happen one at a time in
// the process (see environment.cpp and ConnectsAlone).
std::mutex& LifecycleMutex();
// The longest a connection's whole login may take, in seconds, the driver's first statements
// included: a port where another program accepts and says nothing, or a server that logs the
// client in and then answers nothing, ends the attempt with a "timeout expired" failure instead
// of a wait without end. ORG_DB_CONNECT_TIMEOUT sets it (ParseLoginTimeout), read once; a
// value that is not taken gives kDefaultLoginTimeout and one line on stderr.
bool ConnectsAlone(const std::string& dsn);

// ---------------------------------------------------------------------------------------------
// The connection handle (buffers.cpp: the block-buffer pool; statements.cpp: the statement
// cache)

// Bytes of one block of bound column buffers: a block fetch takes as many rows as fit.
constexpr size_t kBlockBytes = 64 * 1024;
// Free block buffers a connection keeps for its next statements (the rest are freed), so that a
// statement neither allocates nor clears its buffers and idle connections hold little memory.
constexpr size_t kPoolBytes = 2 * kBlockBytes;
// Prepared statements a connection keeps, by statement text (the least recently used goes).
constexpr size_t kCachedStatements = 32;

struct BlockBuffer {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
};

struct StmtHolder;

// A session's own handle on the TCP connection under its driver: a duplicate of the descriptor
// the driver connected, taken by the login's thread the moment the driver's connect returned
// (see SessionSocket in connection.cpp). Nobody else closes it, so its number cannot name
// another file while it is held, and shutting it down (never closing it) cuts the very
// connection the driver waits on: the driver's wait ends as a lost connection.
class SessionSocket {
 public:
  SessionSocket() = default;
  ~SessionSocket() { Close(); }
  SessionSocket(const SessionSocket&) = delete;
  SessionSocket& operator=(const SessionSocket&) = delete;

  // Holds `fd` (a duplicate of the caller's own) in place of an earlier one, which is closed.
  // Once cut, a connection taken later is cut at once.
  void Adopt(int fd);
  // Shuts the connection down; from now on every later one too.
  void Cut();
  // Lets the duplicate go, after the driver has closed its session.
  void Close();
  bool Held() const;

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
  bool cut_ = false;
};

// A connection handle shared by the Connection and the statements made on it, so that closing
// the connection can release its statements first and later calls on them fail cleanly.
struct DbcState {
  SQLHDBC dbc = SQL_NULL_HDBC;
  // What the driver can read with SQLGetData beside bound columns: -1 not asked yet, 0 nothing
  // (no binding), 1 bound columns one row at a time, 2 bound columns in blocks.
  std::atomic<int> blockFetch{-1};
  // The session's connection (set by each connect over the network), the handle by which the
  // statement limit cuts it; closed when the session disconnects.
  std::shared_ptr<SessionSocket> socket;
  // Whether the driver of the last connect bears connects, disconnects and frees beside other
  // threads' (ConnectsAlone false): those then go without the lifecycle mutex.
  bool sideBySide = false;
  std::mutex mutex;
  std::set<StmtHolder*> stmts;
  // Prepared statements not in use, most recently used at the back (under `mutex`). They stay
  // with the session while it is kept and go when it disconnects.
  std::deque<std::pair<std::string, SQLHSTMT>> prepared;
  // Block buffers not in use (under `poolMutex`), at most kPoolBytes together.
  std::mutex poolMutex;
  std::vector<BlockBuffer> pool;
  size_t poolBytes = 0;

  // A buffer of at least `size` bytes, its content undefined.
  BlockBuffer TakeBuffer(size_t size);
  void GiveBuffer(BlockBuffer b);

  // Frees the prepared statements; with `mutex` held, before the session disconnects.
  void DropPrepared();
  // Frees the handles of the statements open on the session (later calls on them fail
  // cleanly); with `mutex` held, when the session closes or connects again.
  void OrphanStatements();
};

// Frees a connection handle (under the lifecycle mutex unless its driver is `sideBySide`).
void FreeHandle(SQLHDBC dbc, bool sideBySide = false);
// Connects the allocated handle of `state` and reads the DBMS name. False with err when the
// driver refuses, or when the login did not end within LoginTimeoutSeconds: `state.dbc` is then
// SQL_NULL_HDBC (the login's own thread frees the handle when the driver gives it back).
// `until`, when given, ends the login earlier than its own limit.
[[nodiscard]] bool ConnectHandle(
    DbcState& state, const std::string& dsn, const std::string& user, const std::string& password,
    std::string& dbms, Error& err,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// The statement limit of LimitStatements; 0 for none.
std::chrono::milliseconds StatementLimit();

// While it lives, the statements of a session must end within the statement limit
// (LimitStatements): past it, the session's connection is shut down under the driver (by the
// session's own SessionSocket), which then fails the statement as a lost connection. Nothing
// for a session without one (SQLite's, a local socket's).
class StatementDeadline {
 public:
  explicit StatementDeadline(const DbcState& state)
      : StatementDeadline(state, StatementLimit()) {}
  // With a limit of the caller's (0: none), e.g. what is left of a connection's deadline.
  StatementDeadline(const DbcState& state, std::chrono::milliseconds limit);
  ~StatementDeadline() { static_cast<void>(End()); }
  StatementDeadline(const StatementDeadline&) = delete;
  StatementDeadline& operator=(const StatementDeadline&) = delete;

  // Ends the watch; true when the limit had run out (the session's connection is shut down).
  [[nodiscard]] bool End();
  // A failure that came of the limit: says so before the driver's words.
  void Explain(Error& err) const;

 private:
  unsigned long long id_ = 0;
  std::chrono::milliseconds limit_{0};
};

// ---------------------------------------------------------------------------------------------
// Statements (statements.cpp)

// A statement handle of a connection; freeing gives a statement of the connection's cache back
// to it.
struct StmtHolder {
  SQLHSTMT h = SQL_NULL_HSTMT;
  std::shared_ptr<DbcState> conn;
  // The text of a statement prepared for the connection's cache: freeing gives the handle back
  // to the cache instead.
  std::string cacheKey;

  StmtHolder() = default;
  StmtHolder(const StmtHolder&) = delete;
  StmtHolder& operator=(const StmtHolder&) = delete;
  ~StmtHolder() { Free(); }

  [[nodiscard]] bool Alloc(const std::shared_ptr<DbcState>& c, Error& err);
  // The connection's prepared statement for `sql`, or one prepared now. False with err when
  // no statement could be allocated or prepared.
  [[nodiscard]] bool AllocPrepared(const std::shared_ptr<DbcState>& c, const std::string& sql,
                                   Error& err);
  void Free();
  // Called by the connection, with its mutex held, when it closes.
  void Orphan();

 private:
  [[nodiscard]] bool Take(const std::shared_ptr<DbcState>& c, const std::string* sql,
                          Error& err);
};

// Prepares `sql` on the statement; false with err when the driver refuses.
[[nodiscard]] bool PrepareStatement(SQLHSTMT h, const std::string& sql, Error& err);
// Runs a prepared (sql null) or direct statement; SQL_NO_DATA (a change that touched no row)
// succeeds.
[[nodiscard]] bool RunStatement(SQLHSTMT h, const std::string* sql, Error& err);
// The driver's row count of the last execution; -1 when unknown.
long long RowCount(SQLHSTMT h);

// ---------------------------------------------------------------------------------------------
// Parameters (params.cpp)

// The values bound to a statement's markers, in buffers of its own. Binding copies each value
// in and binds a marker through the driver only when it is new or its value no longer fits its
// buffer or changes kind: a statement executed again and again (an import of many rows, with
// thousands of markers) pays the driver manager once per marker, not once per execution. The
// buffers must outlive the executions they are bound for.
class ParamBinding {
 public:
  [[nodiscard]] bool Bind(SQLHSTMT h, const Params& params, Error& err);
  // Unbinds every marker of the statement and forgets the buffers.
  void Reset(SQLHSTMT h);

 private:
  struct Marker {
    Param::Kind kind = Param::Kind::Null;
    SQLSMALLINT sqlType = 0;  // 0: not bound yet
    std::unique_ptr<char[]> text;  // Text: `capacity` bytes
    size_t capacity = 0;
    SQLBIGINT integer = 0;
    SQLLEN ind = 0;
  };
  SQLRETURN BindOne(SQLHSTMT h, SQLUSMALLINT no, const Param& p, Marker& m);
  std::vector<Marker> markers_;
};

// ---------------------------------------------------------------------------------------------
// Fetching (fetch.cpp)

struct Row {
  std::vector<std::string> values;
  std::vector<char> nulls;
};

// The names and reported sizes of the result columns.
[[nodiscard]] bool Describe(SQLHSTMT h, std::vector<std::string>& names,
                            std::vector<size_t>& sizes, Error& err);
// Reads every column of the fetched row with SQLGetData.
[[nodiscard]] bool ReadRow(SQLHSTMT h, int columns, Row& row, Error& err);
// Rows to fetch per call into bound columns on this connection; 0: no binding.
SQLULEN BoundRows(DbcState& state);

// Column-wise buffers of a block fetch: every column bound as text, `rows` values each, in one
// buffer of the connection's pool: the length indicators first, then each column's values.
// The rows are as many as fit in kBlockBytes (at least one).
struct Block {
  SQLULEN rows = 0;  // rows per fetch
  std::vector<size_t> width;
  std::vector<char*> data;
  std::vector<SQLLEN*> ind;
  std::shared_ptr<DbcState> owner;  // whose pool the buffer goes back to
  BlockBuffer buffer;
  SQLULEN fetched = 0;  // rows in the block now
  SQLULEN next = 0;     // next row of the block to hand out
  bool done = false;    // the driver has no more rows

  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { Reset(); }

  // Gives the buffer back; the statement must no longer be bound to it.
  void Reset();
  // Binds every column; false leaves the statement as it was (row by row, nothing bound).
  // `maxRows` is 1 when the driver cannot position within a block.
  [[nodiscard]] bool Bind(const std::shared_ptr<DbcState>& state, SQLHSTMT h,
                          const std::vector<size_t>& sizes, SQLULEN maxRows);
  bool Active() const { return !data.empty(); }
  // The next row into `row`: true with `has` false at the end.
  [[nodiscard]] bool Next(SQLHSTMT h, Row& row, bool& has, Error& err);
};

}  // namespace odbc::detail

namespace odbc {

// ---------------------------------------------------------------------------------------------
// The public classes' state (recordset.cpp, prepared.cpp, connection.cpp, transactions.cpp)

struct Recordset::Impl {
  bool open = false;
  bool buffered = false;  // Static: every row in `rows`
  std::vector<std::string> names;
  // Static
  std::vector<detail::Row> rows;
  long pos = 0;  // 0-based index into rows; rows.size() is the end
  // ForwardOnly
  detail::StmtHolder stmt;
  detail::Row current;
  bool atEnd = true;
  // Bound buffers when the driver fetches in blocks; otherwise each row is read column by column.
  detail::Block block;

  ~Impl() { Release(); }

  [[nodiscard]] bool NextRow(detail::Row& row, bool& has, Error& err);
  bool HasRow() const;
  const detail::Row* CurrentRow() const;
  // Frees the statement first, then the buffers bound to it.
  void Release();
  // Static: every remaining row into `rows`.
  [[nodiscard]] bool FetchAll(Error& err);
  // Streaming: fetch the next row into `current`; at the end the statement is released, which
  // also ends any read lock it held.
  [[nodiscard]] bool Fetch(Error& err);
};

struct Prepared::Impl {
  detail::StmtHolder stmt;
  bool prepared = false;
  // The markers stay bound between executions (see ParamBinding).
  detail::ParamBinding params;
};

struct Connection::Impl {
  std::shared_ptr<detail::DbcState> state;
  bool connected = false;
  bool inTrans = false;
  std::string dbms;
  std::string dsn, user, password;  // for a reconnect
  bool reused = false;    // taken from the kept sessions ...
  bool verified = false;  // ... and not yet shown alive by a statement that worked
  bool lost = false;      // the server reported the session gone
  bool commitUnknown = false;  // the last commit was lost on its way: it may have taken effect
  // SetDeadline's: every statement and reconnect ends by then.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Ends an open transaction with a rollback and gives the session back to the kept ones, or
  // disconnects it and releases the handle.
  [[nodiscard]] bool Shutdown(Error& err);
  [[nodiscard]] bool SetAutocommit(bool on, Error& err);
  // Commits or rolls back the open transaction and turns autocommit back on.
  [[nodiscard]] bool EndTrans(SQLSMALLINT completion, Error& err);
  [[nodiscard]] bool CheckOpen(Error& err) const;
  // A moved-from connection has no Impl; it answers like a closed one.
  [[nodiscard]] static bool CheckOpen(const Impl* impl, Error& err);
  // Connects the same handle again after the server ended a kept session, with the
  // transaction state the caller expects.
  [[nodiscard]] bool Reconnect(Error& err);

  // The limit of a statement now: the statement limit, or what is left of the deadline when
  // that is sooner. `shared`: half of what is left, so that a read repeated on a new session
  // still has the other half.
  std::chrono::milliseconds LimitNow(bool shared) const;

  // Runs one step of work; when a kept session turns out to be dead before anything ran on
  // it, connects again and repeats the step once. Nothing was done on the dead session, so
  // the repeat cannot do anything twice. A `readOnly` step (one that changes nothing, outside
  // a transaction) is repeated on a new session too when the limit cut it off on a kept one
  // that no statement had shown alive: such a session may have stalled while it waited (a
  // server process that hangs, a link that dropped), and reading again does no harm. Its
  // first try has half of what is left of the deadline.
  template <typename Step>
  [[nodiscard]] bool Run(Error& err, Step step, bool readOnly = false) {
    // Each try under the statement limit of the session it runs on. A statement cut off by
    // the limit may have reached the server, so it is never repeated unless it only reads.
    const bool mayRepeat = readOnly && !inTrans && reused && !verified;
    bool cutOff = false;
    auto limited = [&](Error& e, bool shared) {
      detail::StatementDeadline deadline(*state, LimitNow(shared));
      const bool ok = step(e);
      if (deadline.End() && !ok) {
        cutOff = true;
        deadline.Explain(e);
      }
      return ok;
    };
    if (limited(err, mayRepeat)) {
      verified = true;
      return true;
    }
    if (!detail::IsConnectionLost(err)) return false;
    lost = true;
    if (!reused || verified || (cutOff && !mayRepeat)) return false;
    verified = true;  // once only
    Error again;
    if (!Reconnect(again)) {
      if (cutOff) err.message += "; a new session failed too: " + again.StandardText();
      return false;
    }
    err.Clear();
    if (limited(err, false)) return true;
    if (detail::IsConnectionLost(err)) lost = true;
    return false;
  }
};

// The session-level state a connection goes back with: no transaction, autocommit on
// (transactions.cpp).
namespace detail {
// The rollback runs under `limit` (StatementDeadline).
[[nodiscard]] bool ResetSession(const DbcState& state, bool inTrans,
                                std::chrono::milliseconds limit, Error& err);
}  // namespace detail

}  // namespace odbc
