#include "platform/odbc/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "platform/odbc/pool.h"
#include "platform/text/strings.h"

namespace odbc {
namespace {

// Native codes of the data access layer for failures that are not the driver's.
constexpr long kItemNotFound = 3265;        // no column of that name or index
constexpr long kOperationNotAllowed = 3219;  // the object is closed
constexpr long kNotSupported = 3251;         // the cursor cannot do that
constexpr long kNoTransaction = 3033;        // commit/rollback without a transaction

const char kNoCurrentRecordText[] =
    "BOF と EOF のいずれかが True になっているか、または現在のレコードが削除されています。"
    "要求された操作には、現在のレコードが必要です。";

void SetOwnError(Error& err, long native, std::string message) {
  err.native = native;
  err.sqlstate.clear();
  err.message = std::move(message);
}

// Every diagnostic record of a handle: native code and SQLSTATE of the first, the texts of all.
void FillError(Error& err, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc,
               const char* fallback) {
  err.Clear();
  if (handle != SQL_NULL_HANDLE) {
    for (SQLSMALLINT rec = 1; rec < 64; ++rec) {
      SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {0};
      SQLINTEGER native = 0;
      std::string msg(1024, '\0');
      SQLSMALLINT len = 0;
      SQLRETURN r = SQLGetDiagRec(type, handle, rec, state, &native,
                                  reinterpret_cast<SQLCHAR*>(msg.data()),
                                  static_cast<SQLSMALLINT>(msg.size()), &len);
      if (r == SQL_SUCCESS_WITH_INFO && len >= static_cast<SQLSMALLINT>(msg.size())) {
        msg.assign(static_cast<size_t>(len) + 1, '\0');
        r = SQLGetDiagRec(type, handle, rec, state, &native,
                          reinterpret_cast<SQLCHAR*>(msg.data()),
                          static_cast<SQLSMALLINT>(msg.size()), &len);
      }
      if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) break;
      msg.resize(std::min<size_t>(std::strlen(msg.c_str()), msg.size()));
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
      if (rec == 1) {
        err.native = native;
        err.sqlstate = reinterpret_cast<const char*>(state);
      }
      if (!msg.empty()) {
        if (!err.message.empty()) err.message += "; ";
        err.message += msg;
      }
    }
  }
  if (err.message.empty()) {
    err.message = fallback;
    if (rc == SQL_INVALID_HANDLE) err.message += " (invalid handle)";
  }
}

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// One ODBC 3 environment for the process. unixODBC serialises what must be serialised inside
// it; connections made from it may be used from different threads at once. It is never freed,
// so that connections closed during static destruction still find it.
SQLHENV Environment(Error& err) {
  static std::once_flag once;
  static SQLHENV env = SQL_NULL_HENV;
  static std::string failure;
  std::call_once(once, [] {
    // Before the first connection: with memory statistics on (Debian's default), every
    // allocation inside SQLite takes one process-wide mutex, and threads working on separate
    // connections queue on it. Fails harmlessly when SQLite was already initialised.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    SQLHENV h = SQL_NULL_HENV;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) {
      failure = "ODBC environment could not be allocated";
      return;
    }
    SQLRETURN rc = SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION,
                                 reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!Ok(rc)) {
      Error e;
      FillError(e, SQL_HANDLE_ENV, h, rc, "ODBC version could not be set");
      failure = e.message;
      SQLFreeHandle(SQL_HANDLE_ENV, h);
      return;
    }
    env = h;
  });
  if (env == SQL_NULL_HENV) SetOwnError(err, -1, failure);
  return env;
}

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

}  // namespace

namespace detail {

// A connection handle shared by the Connection and the statements made on it, so that closing
// the connection can release its statements first and later calls on them fail cleanly.
struct DbcState {
  SQLHDBC dbc = SQL_NULL_HDBC;
  // What the driver can read with SQLGetData beside bound columns: -1 not asked yet, 0 nothing
  // (no binding), 1 bound columns one row at a time, 2 bound columns in blocks.
  std::atomic<int> blockFetch{-1};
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
  BlockBuffer TakeBuffer(size_t size) {
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      for (size_t i = pool.size(); i-- > 0;) {
        if (pool[i].size < size) continue;
        BlockBuffer b = std::move(pool[i]);
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
        poolBytes -= b.size;
        return b;
      }
    }
    // Default-initialised, not cleared: the driver writes what is read.
    return {std::unique_ptr<char[]>(new char[size]), size};
  }
  void GiveBuffer(BlockBuffer b) {
    if (!b.bytes) return;
    std::lock_guard<std::mutex> lock(poolMutex);
    if (poolBytes + b.size > kPoolBytes) return;
    poolBytes += b.size;
    pool.push_back(std::move(b));
  }

  // Frees the prepared statements; with `mutex` held, before the session disconnects.
  void DropPrepared() {
    for (auto& p : prepared) SQLFreeHandle(SQL_HANDLE_STMT, p.second);
    prepared.clear();
  }
};

}  // namespace detail

namespace {

using detail::DbcState;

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

  bool Alloc(const std::shared_ptr<DbcState>& c, Error& err) {
    Free();
    std::lock_guard<std::mutex> lock(c->mutex);
    return Take(c, nullptr, err);
  }

  // The connection's prepared statement for `sql`, or one prepared now. False with err when
  // no statement could be allocated or prepared.
  bool AllocPrepared(const std::shared_ptr<DbcState>& c, const std::string& sql, Error& err) {
    Free();
    bool reused = false;
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      if (!Take(c, &sql, err)) return false;
      reused = h != SQL_NULL_HSTMT && !cacheKey.empty();
    }
    if (!reused) {
      SQLRETURN rc = SQLPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                                static_cast<SQLINTEGER>(sql.size()));
      if (!Ok(rc)) {
        FillError(err, SQL_HANDLE_STMT, h, rc, "statement could not be prepared");
        Free();
        return false;
      }
    }
    cacheKey = sql;
    return true;
  }

  void Free() {
    if (!conn) return;
    // The connection state (and its mutex) must outlive the lock: this may be its last owner.
    std::shared_ptr<DbcState> state = std::move(conn);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (h != SQL_NULL_HSTMT && !cacheKey.empty() && state->dbc != SQL_NULL_HDBC &&
        Ok(SQLFreeStmt(h, SQL_CLOSE)) && Ok(SQLFreeStmt(h, SQL_UNBIND)) &&
        Ok(SQLFreeStmt(h, SQL_RESET_PARAMS)) &&
        Ok(SQLSetStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0))) {
      // Closed and nothing bound: ready for the next execution of the same text.
      state->prepared.emplace_back(std::move(cacheKey), h);
      if (state->prepared.size() > kCachedStatements) {
        SQLFreeHandle(SQL_HANDLE_STMT, state->prepared.front().second);
        state->prepared.pop_front();
      }
    } else if (h != SQL_NULL_HSTMT) {
      SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
    h = SQL_NULL_HSTMT;
    cacheKey.clear();
    state->stmts.erase(this);
  }

  // Called by the connection, with its mutex held, when it closes.
  void Orphan() {
    if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
    h = SQL_NULL_HSTMT;
  }

 private:
  // With c->mutex held: the kept prepared statement of `sql` (cacheKey set), else a new handle.
  bool Take(const std::shared_ptr<DbcState>& c, const std::string* sql, Error& err) {
    if (c->dbc == SQL_NULL_HDBC) {
      SetOwnError(err, kOperationNotAllowed, "接続が閉じています。");
      return false;
    }
    for (auto it = c->prepared.rbegin(); sql && it != c->prepared.rend(); ++it) {
      if (it->first != *sql) continue;
      h = it->second;
      cacheKey = std::move(it->first);
      c->prepared.erase(std::next(it).base());
      break;
    }
    if (h == SQL_NULL_HSTMT) {
      SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &h);
      if (!Ok(rc)) {
        FillError(err, SQL_HANDLE_DBC, c->dbc, rc, "statement handle could not be allocated");
        h = SQL_NULL_HSTMT;
        return false;
      }
    }
    conn = c;
    c->stmts.insert(this);
    return true;
  }
};

// Values bound for one execution; the buffers live until the statement has run.
struct Binder {
  std::vector<SQLBIGINT> ints;
  std::vector<SQLLEN> inds;

  bool Bind(SQLHSTMT h, const Params& params, Error& err) {
    ints.assign(params.size(), 0);
    inds.assign(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      auto no = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc;
      switch (p.kind()) {
        case Param::Kind::Text: {
          const std::string& s = p.text();
          inds[i] = static_cast<SQLLEN>(s.size());
          // The column size is the byte length (at least 1, some drivers reject 0); an empty
          // text goes as a zero-length value, not as NULL.
          rc = SQLBindParameter(h, no, SQL_PARAM_INPUT, SQL_C_CHAR,
                                s.size() > 8000 ? SQL_LONGVARCHAR : SQL_VARCHAR,
                                s.empty() ? 1 : s.size(), 0,
                                const_cast<char*>(s.data()),
                                static_cast<SQLLEN>(s.size()), &inds[i]);
          break;
        }
        case Param::Kind::Int:
          ints[i] = p.integer();
          inds[i] = 0;
          rc = SQLBindParameter(h, no, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                &ints[i], 0, &inds[i]);
          break;
        case Param::Kind::Null:
        default:
          inds[i] = SQL_NULL_DATA;
          rc = SQLBindParameter(h, no, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0,
                                nullptr, 0, &inds[i]);
          break;
      }
      if (!Ok(rc)) {
        FillError(err, SQL_HANDLE_STMT, h, rc, "parameter could not be bound");
        return false;
      }
    }
    return true;
  }
};

struct Row {
  std::vector<std::string> values;
  std::vector<char> nulls;
};

// Reads one column of the current row with SQLGetData, in chunks until the driver has no more.
// The length indicator is used only to tell NULL; some drivers count characters in it.
bool ReadColumn(SQLHSTMT h, int c, std::string& value, char& isNull, Error& err) {
  value.clear();
  isNull = 0;
  char buf[8192];
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(h, static_cast<SQLUSMALLINT>(c + 1), SQL_C_CHAR, buf,
                              sizeof(buf), &ind);
    if (rc == SQL_NO_DATA) break;
    if (!Ok(rc)) {
      FillError(err, SQL_HANDLE_STMT, h, rc, "column data could not be read");
      return false;
    }
    if (ind == SQL_NULL_DATA) {
      isNull = 1;
      break;
    }
    // The driver writes a terminated chunk; its length is what lies before the terminator.
    value.append(buf, strnlen(buf, sizeof(buf) - 1));
    if (rc == SQL_SUCCESS) break;
    // SQL_SUCCESS_WITH_INFO: 01004 means more data follows; anything else ends the value.
    SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLCHAR msg[16];
    if (!Ok(SQLGetDiagRec(SQL_HANDLE_STMT, h, 1, state, &native, msg, sizeof(msg), &len)) ||
        std::strcmp(reinterpret_cast<const char*>(state), "01004") != 0) {
      break;
    }
  }
  return true;
}

// Reads every column of the fetched row.
bool ReadRow(SQLHSTMT h, int columns, Row& row, Error& err) {
  row.values.assign(static_cast<size_t>(columns), std::string());
  row.nulls.assign(static_cast<size_t>(columns), 0);
  for (int c = 0; c < columns; ++c) {
    if (!ReadColumn(h, c, row.values[static_cast<size_t>(c)], row.nulls[static_cast<size_t>(c)],
                    err)) {
      return false;
    }
  }
  return true;
}

// Rows fetched per call at most when the driver can fetch blocks into bound columns.
constexpr SQLULEN kBlockRows = 256;
// Bytes per bound value (terminator included). A value that does not fit is read again whole
// with SQLGetData, so the width only decides how often that happens.
constexpr size_t kMinWidth = 32;
constexpr size_t kMaxWidth = 512;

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
  void Reset() {
    if (owner) owner->GiveBuffer(std::move(buffer));
    buffer = BlockBuffer();
    owner.reset();
    width.clear();
    data.clear();
    ind.clear();
    rows = fetched = next = 0;
    done = false;
  }

  // Binds every column; false leaves the statement as it was (row by row, nothing bound).
  // `maxRows` is 1 when the driver cannot position within a block.
  bool Bind(const std::shared_ptr<DbcState>& state, SQLHSTMT h, const std::vector<size_t>& sizes,
            SQLULEN maxRows) {
    Reset();
    const size_t n = sizes.size();
    width.resize(n);
    size_t rowBytes = 0;
    for (size_t c = 0; c < n; ++c) {
      // Up to 4 bytes a character in UTF-8; sizes of 0 or far beyond the cap (text, LOBs,
      // drivers that report a default) take the cap.
      size_t w = sizes[c] == 0 || sizes[c] > kMaxWidth ? kMaxWidth : sizes[c] * 4 + 1;
      width[c] = std::min(std::max(w, kMinWidth), kMaxWidth);
      rowBytes += width[c] + sizeof(SQLLEN);
    }
    rows = std::max<SQLULEN>(1, std::min<SQLULEN>(maxRows, kBlockBytes / rowBytes));
    owner = state;
    buffer = state->TakeBuffer(std::max(kBlockBytes, rowBytes * rows));
    auto* lengths = reinterpret_cast<SQLLEN*>(buffer.bytes.get());
    char* values = buffer.bytes.get() + n * rows * sizeof(SQLLEN);
    data.resize(n);
    ind.resize(n);
    for (size_t c = 0; c < n; ++c) {
      ind[c] = lengths + c * rows;
      data[c] = values;
      values += width[c] * rows;
    }
    bool ok = Ok(SQLSetStmtAttr(h, SQL_ATTR_ROW_BIND_TYPE,
                                reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0)) &&
              Ok(SQLSetStmtAttr(h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows),
                                0)) &&
              Ok(SQLSetStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0));
    for (size_t c = 0; ok && c < n; ++c) {
      ok = Ok(SQLBindCol(h, static_cast<SQLUSMALLINT>(c + 1), SQL_C_CHAR, data[c],
                         static_cast<SQLLEN>(width[c]), ind[c]));
    }
    if (!ok) {
      SQLFreeStmt(h, SQL_UNBIND);
      SQLSetStmtAttr(h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
      SQLSetStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
      Reset();
    }
    return ok;
  }
  bool Active() const { return !data.empty(); }

  // The next row into `row`: true with `has` false at the end.
  bool Next(SQLHSTMT h, Row& row, bool& has, Error& err) {
    has = false;
    if (next >= fetched) {
      if (done) return true;
      fetched = 0;
      next = 0;
      SQLRETURN rc = SQLFetch(h);
      if (rc == SQL_NO_DATA || (Ok(rc) && fetched == 0)) {
        done = true;
        return true;
      }
      if (!Ok(rc)) {
        FillError(err, SQL_HANDLE_STMT, h, rc, "row could not be fetched");
        return false;
      }
    }
    const size_t r = next++;
    const size_t n = data.size();
    row.values.resize(n);
    row.nulls.assign(n, 0);
    for (size_t c = 0; c < n; ++c) {
      const SQLLEN len = ind[c][r];
      std::string& value = row.values[c];
      if (len == SQL_NULL_DATA) {
        value.clear();
        row.nulls[c] = 1;
        continue;
      }
      const char* p = data[c] + r * width[c];
      const size_t got = strnlen(p, width[c]);
      // A full buffer, or a length beyond it (bytes or characters, or unknown), may have been
      // cut: read that value again whole from the row.
      if (len == SQL_NO_TOTAL || len >= static_cast<SQLLEN>(width[c]) || got >= width[c] - 1) {
        SQLRETURN rc = rows == 1 ? SQL_SUCCESS
                                 : SQLSetPos(h, static_cast<SQLSETPOSIROW>(r + 1), SQL_POSITION,
                                             SQL_LOCK_NO_CHANGE);
        if (!Ok(rc)) {
          FillError(err, SQL_HANDLE_STMT, h, rc, "a long value could not be read");
          return false;
        }
        if (!ReadColumn(h, static_cast<int>(c), value, row.nulls[c], err)) return false;
        continue;
      }
      value.assign(p, got);
    }
    has = true;
    return true;
  }
};

bool Describe(SQLHSTMT h, std::vector<std::string>& names, std::vector<size_t>& sizes,
              Error& err) {
  names.clear();
  sizes.clear();
  SQLSMALLINT cols = 0;
  SQLRETURN rc = SQLNumResultCols(h, &cols);
  if (!Ok(rc)) {
    FillError(err, SQL_HANDLE_STMT, h, rc, "result columns could not be read");
    return false;
  }
  for (SQLSMALLINT c = 1; c <= cols; ++c) {
    SQLCHAR name[512] = {0};
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    rc = SQLDescribeCol(h, static_cast<SQLUSMALLINT>(c), name, sizeof(name), &nameLen, &type,
                        &size, &digits, &nullable);
    if (!Ok(rc)) {
      FillError(err, SQL_HANDLE_STMT, h, rc, "result column could not be described");
      return false;
    }
    names.emplace_back(reinterpret_cast<const char*>(name));
    sizes.push_back(static_cast<size_t>(size));
  }
  return true;
}

// Runs a prepared or direct statement; SQL_NO_DATA (a change that touched no row) succeeds.
bool RunStatement(SQLHSTMT h, const std::string* sql, Error& err) {
  SQLRETURN rc;
  if (sql) {
    rc = SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql->c_str())),
                       static_cast<SQLINTEGER>(sql->size()));
  } else {
    rc = SQLExecute(h);
  }
  if (Ok(rc) || rc == SQL_NO_DATA) return true;
  FillError(err, SQL_HANDLE_STMT, h, rc, "statement failed");
  return false;
}

long long RowCount(SQLHSTMT h) {
  SQLLEN n = -1;
  if (!Ok(SQLRowCount(h, &n))) return -1;
  return static_cast<long long>(n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Error

std::string Error::Number() const { return std::to_string(native); }

std::string Error::Description() const {
  if (sqlstate.empty()) return message;
  return "[" + sqlstate + "] " + message;
}

std::string Error::StandardText() const { return "エラー番号 " + Number() + " " + Description(); }

// ---------------------------------------------------------------------------------------------
// Recordset

struct Recordset::Impl {
  bool open = false;
  bool buffered = false;  // Static: every row in `rows`
  std::vector<std::string> names;
  // Static
  std::vector<Row> rows;
  long pos = 0;  // 0-based index into rows; rows.size() is the end
  // ForwardOnly
  StmtHolder stmt;
  Row current;
  bool atEnd = true;
  // Bound buffers when the driver fetches in blocks; otherwise each row is read column by column.
  Block block;

  ~Impl() { Release(); }

  bool NextRow(Row& row, bool& has, Error& err) {
    if (block.Active()) return block.Next(stmt.h, row, has, err);
    SQLRETURN rc = SQLFetch(stmt.h);
    if (rc == SQL_NO_DATA) {
      has = false;
      return true;
    }
    if (!Ok(rc)) {
      FillError(err, SQL_HANDLE_STMT, stmt.h, rc, "row could not be fetched");
      return false;
    }
    has = true;
    return ReadRow(stmt.h, static_cast<int>(names.size()), row, err);
  }

  bool HasRow() const {
    if (!open) return false;
    return buffered ? pos >= 0 && static_cast<size_t>(pos) < rows.size() : !atEnd;
  }
  const Row* CurrentRow() const {
    if (!HasRow()) return nullptr;
    return buffered ? &rows[static_cast<size_t>(pos)] : &current;
  }

  // Frees the statement first, then the buffers bound to it.
  void Release() {
    stmt.Free();
    block.Reset();
  }

  // Static: every remaining row into `rows`.
  bool FetchAll(Error& err) {
    for (;;) {
      Row row;
      bool has = false;
      if (!NextRow(row, has, err)) return false;
      if (!has) return true;
      rows.push_back(std::move(row));
    }
  }

  // Streaming: fetch the next row into `current`; at the end the statement is released, which
  // also ends any read lock it held.
  bool Fetch(Error& err) {
    if (stmt.h == SQL_NULL_HSTMT) {
      atEnd = true;
      current = Row();
      SetOwnError(err, kOperationNotAllowed, "接続が閉じています。");
      return false;
    }
    bool has = false;
    const bool ok = NextRow(current, has, err);
    if (!ok || !has) {
      atEnd = true;
      current = Row();
      Release();
      return ok;
    }
    atEnd = false;
    return true;
  }
};

Recordset::Recordset() : impl_(std::make_unique<Impl>()) {}
Recordset::~Recordset() = default;
Recordset::Recordset(Recordset&&) noexcept = default;
Recordset& Recordset::operator=(Recordset&&) noexcept = default;

bool Recordset::IsOpen() const { return impl_ && impl_->open; }

bool Recordset::Eof() const { return !impl_ || !impl_->HasRow(); }

bool Recordset::MoveNext(Error& err) {
  if (!impl_ || !impl_->HasRow()) {
    SetOwnError(err, kNoCurrentRecord, kNoCurrentRecordText);
    return false;
  }
  if (impl_->buffered) {
    ++impl_->pos;
    return true;
  }
  return impl_->Fetch(err);
}

int Recordset::FieldCount() const { return impl_ ? static_cast<int>(impl_->names.size()) : 0; }

const std::string& Recordset::FieldName(int index) const {
  static const std::string empty;
  if (!impl_ || index < 0 || index >= FieldCount()) return empty;
  return impl_->names[static_cast<size_t>(index)];
}

int Recordset::FieldIndex(std::string_view name) const {
  if (!impl_) return -1;
  for (size_t i = 0; i < impl_->names.size(); ++i) {
    if (text::EqualsNoCase(impl_->names[i], name)) return static_cast<int>(i);
  }
  return -1;
}

bool Recordset::Field(std::string_view name, std::string& value, Error& err) const {
  int index = FieldIndex(name);
  if (index < 0) {
    SetOwnError(err, kItemNotFound,
                "要求された名前、または序数に対応する項目がコレクションで見つかりません。(" +
                    std::string(name) + ")");
    return false;
  }
  return Field(index, value, err);
}

bool Recordset::Field(int index, std::string& value, Error& err) const {
  if (index < 0 || index >= FieldCount()) {
    SetOwnError(err, kItemNotFound,
                "要求された名前、または序数に対応する項目がコレクションで見つかりません。(" +
                    std::to_string(index) + ")");
    return false;
  }
  const Row* row = impl_->CurrentRow();
  if (!row) {
    SetOwnError(err, kNoCurrentRecord, kNoCurrentRecordText);
    return false;
  }
  value = row->values[static_cast<size_t>(index)];
  return true;
}

bool Recordset::IsNull(int index) const {
  if (index < 0 || index >= FieldCount()) return false;
  const Row* row = impl_->CurrentRow();
  return row && row->nulls[static_cast<size_t>(index)] != 0;
}

std::string Recordset::Get(std::string_view name) const {
  std::string v;
  Error err;
  if (!Field(name, v, err)) return std::string();
  return v;
}

std::string_view Recordset::View(int index) const {
  if (!impl_ || index < 0 || index >= FieldCount()) return {};
  const Row* row = impl_->CurrentRow();
  return row ? std::string_view(row->values[static_cast<size_t>(index)]) : std::string_view();
}

std::string Recordset::Get(int index) const {
  std::string v;
  Error err;
  if (!Field(index, v, err)) return std::string();
  return v;
}

bool Recordset::GetRows(std::vector<std::vector<std::string>>& columns, Error& err) {
  if (!impl_ || !impl_->HasRow()) {
    SetOwnError(err, kNoCurrentRecord, kNoCurrentRecordText);
    return false;
  }
  size_t ncol = impl_->names.size();
  std::vector<std::vector<std::string>> out(ncol);
  auto take = [&](const Row& r) {
    for (size_t c = 0; c < ncol; ++c) out[c].push_back(r.values[c]);
  };
  if (impl_->buffered) {
    for (size_t r = static_cast<size_t>(impl_->pos); r < impl_->rows.size(); ++r) {
      take(impl_->rows[r]);
    }
    impl_->pos = static_cast<long>(impl_->rows.size());
  } else {
    while (!impl_->atEnd) {
      take(impl_->current);
      if (!impl_->Fetch(err)) return false;
    }
  }
  columns.swap(out);
  return true;
}

long Recordset::RecordCount() const {
  if (!impl_ || !impl_->open || !impl_->buffered) return -1;
  return static_cast<long>(impl_->rows.size());
}

long Recordset::AbsolutePosition() const {
  if (!impl_ || !impl_->open || !impl_->buffered) return -1;  // position unknown
  if (!impl_->HasRow()) return -3;                            // at the end
  return impl_->pos + 1;
}

bool Recordset::SetAbsolutePosition(long position, Error& err) {
  if (!impl_ || !impl_->open) {
    SetOwnError(err, kOperationNotAllowed, "オブジェクトが閉じているため、操作は許可されません。");
    return false;
  }
  if (!impl_->buffered) {
    SetOwnError(err, kNotSupported,
                "現在のレコードセットはこの操作をサポートしていません。(AbsolutePosition)");
    return false;
  }
  if (position < 1 || static_cast<size_t>(position) > impl_->rows.size()) {
    impl_->pos = static_cast<long>(impl_->rows.size());
    SetOwnError(err, kNoCurrentRecord, kNoCurrentRecordText);
    return false;
  }
  impl_->pos = position - 1;
  return true;
}

void Recordset::Close() {
  if (!impl_) return;
  impl_->Release();
  impl_->open = false;
  impl_->buffered = false;
  impl_->names.clear();
  impl_->rows.clear();
  impl_->pos = 0;
  impl_->current = Row();
  impl_->atEnd = true;
}

// ---------------------------------------------------------------------------------------------
// Prepared

// The markers of a prepared statement stay bound to buffers of its own between executions:
// an execution copies the new values into them and binds again only a marker whose value no
// longer fits its buffer or changes kind (an import of many rows a statement has thousands of
// markers, and rebinding each through the driver manager on every execution cost more than
// the copy).
struct BoundParam {
  Param::Kind kind = Param::Kind::Null;
  SQLSMALLINT sqlType = 0;
  std::unique_ptr<char[]> text;  // Text: `capacity` bytes
  size_t capacity = 0;
  SQLBIGINT integer = 0;
  SQLLEN ind = 0;
};

// Bytes of a text marker's buffer at least; a longer value gets twice what it needs.
constexpr size_t kMinParamBytes = 32;

struct Prepared::Impl {
  StmtHolder stmt;
  bool prepared = false;
  std::vector<BoundParam> bound;  // as bound to the statement now

  void Unbind() {
    if (stmt.h != SQL_NULL_HSTMT) SQLFreeStmt(stmt.h, SQL_RESET_PARAMS);
    bound.clear();
  }

  // Puts the values in place, binding a marker again only when it must.
  bool Refresh(const Params& params, Error& err) {
    SQLHSTMT h = stmt.h;
    if (bound.size() != params.size()) {
      Unbind();
      bound.resize(params.size());
    }
    for (size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      BoundParam& b = bound[i];
      const auto no = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc = SQL_SUCCESS;
      switch (p.kind()) {
        case Param::Kind::Text: {
          const std::string& v = p.text();
          // The column size is the buffer's byte length: at least the value's (see Binder).
          const SQLSMALLINT type = v.size() > 8000 ? SQL_LONGVARCHAR : SQL_VARCHAR;
          const bool rebind = b.kind != Param::Kind::Text || b.sqlType != type || !b.text ||
                              v.size() > b.capacity;
          if (!b.text || v.size() > b.capacity) {
            // Room to grow, but a value that goes as VARCHAR keeps a VARCHAR's size.
            b.capacity = std::max(kMinParamBytes, v.size() * 2);
            if (type == SQL_VARCHAR) b.capacity = std::min<size_t>(b.capacity, std::max<size_t>(v.size(), 8000));
            b.text.reset(new char[b.capacity]);
          }
          if (!v.empty()) std::memcpy(b.text.get(), v.data(), v.size());
          b.ind = static_cast<SQLLEN>(v.size());
          if (rebind) {
            b.kind = Param::Kind::Text;
            b.sqlType = type;
            rc = SQLBindParameter(h, no, SQL_PARAM_INPUT, SQL_C_CHAR, type, b.capacity, 0,
                                  b.text.get(), static_cast<SQLLEN>(b.capacity), &b.ind);
          }
          break;
        }
        case Param::Kind::Int:
          b.integer = p.integer();
          b.ind = 0;
          if (b.kind != Param::Kind::Int || b.sqlType == 0) {
            b.kind = Param::Kind::Int;
            b.sqlType = SQL_BIGINT;
            rc = SQLBindParameter(h, no, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                  &b.integer, 0, &b.ind);
          }
          break;
        case Param::Kind::Null:
        default:
          b.ind = SQL_NULL_DATA;
          if (b.kind != Param::Kind::Null || b.sqlType == 0) {
            b.kind = Param::Kind::Null;
            b.sqlType = SQL_VARCHAR;
            rc = SQLBindParameter(h, no, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr,
                                  0, &b.ind);
          }
          break;
      }
      if (!Ok(rc)) {
        FillError(err, SQL_HANDLE_STMT, h, rc, "parameter could not be bound");
        // Nothing bound is known for certain any more: the next execution binds every marker.
        Unbind();
        return false;
      }
    }
    return true;
  }
};

Prepared::Prepared() : impl_(std::make_unique<Impl>()) {}
Prepared::~Prepared() = default;
Prepared::Prepared(Prepared&&) noexcept = default;
Prepared& Prepared::operator=(Prepared&&) noexcept = default;

bool Prepared::IsOpen() const {
  return impl_ && impl_->prepared && impl_->stmt.h != SQL_NULL_HSTMT;
}

bool Prepared::Execute(const Params& params, Error& err, long long* rowsAffected) {
  if (rowsAffected) *rowsAffected = -1;
  if (!IsOpen()) {
    SetOwnError(err, kOperationNotAllowed, "オブジェクトが閉じているため、操作は許可されません。");
    return false;
  }
  SQLHSTMT h = impl_->stmt.h;
  SQLFreeStmt(h, SQL_CLOSE);
  if (!impl_->Refresh(params, err)) return false;
  if (!RunStatement(h, nullptr, err)) return false;
  if (rowsAffected) *rowsAffected = RowCount(h);
  SQLFreeStmt(h, SQL_CLOSE);
  return true;
}

void Prepared::Close() {
  if (!impl_) return;
  impl_->stmt.Free();
  impl_->bound.clear();
  impl_->prepared = false;
}

// ---------------------------------------------------------------------------------------------
// Connection

namespace {

// Allocating, connecting, disconnecting and freeing connection handles happen one at a time in
// the process: the SQLite driver keeps a list of its connections that it does not lock (a
// disconnect beside a connect corrupts it: workers then spin in the driver or crash), and it
// reads its settings through the installer library while connecting, which is not safe from
// several threads either. Statements on open connections still run in parallel.
std::mutex& LifecycleMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// The session-level state a connection goes back with: no transaction, autocommit on.
bool ResetSession(SQLHDBC dbc, bool inTrans, Error& err) {
  if (!inTrans) return true;
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
  if (!Ok(rc)) {
    FillError(err, SQL_HANDLE_DBC, dbc, rc, "rollback failed");
    return false;
  }
  // Only after a rollback that worked: turning autocommit on commits what is open.
  rc = SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT,
                         reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_AUTOCOMMIT_ON)),
                         SQL_IS_UINTEGER);
  if (!Ok(rc)) {
    FillError(err, SQL_HANDLE_DBC, dbc, rc, "autocommit could not be restored");
    return false;
  }
  return true;
}

void FreeHandle(SQLHDBC dbc) {
  std::lock_guard<std::mutex> lock(LifecycleMutex());
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

}  // namespace

namespace detail {

bool DisconnectHandle(DbcState& state, Error& err) {
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.DropPrepared();
  }
  SQLHDBC dbc = state.dbc;
  std::lock_guard<std::mutex> lock(LifecycleMutex());
  SQLRETURN rc = SQLDisconnect(dbc);
  if (Ok(rc)) return true;
  FillError(err, SQL_HANDLE_DBC, dbc, rc, "disconnect failed");
  // A transaction the driver still holds: roll it back and try once more.
  SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
  SQLDisconnect(dbc);
  return false;
}


void ReleaseHandle(DbcState& state) {
  FreeHandle(state.dbc);
  state.dbc = SQL_NULL_HDBC;
}

}  // namespace detail

namespace {


// Connects an allocated handle and reads the DBMS name. False with err when the driver refuses.
bool ConnectHandle(SQLHDBC dbc, const std::string& dsn, const std::string& user,
                   const std::string& password, std::string& dbms, Error& err) {
  auto text = [](const std::string& s) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str()));
  };
  SQLRETURN rc;
  {
    std::lock_guard<std::mutex> lock(LifecycleMutex());
    rc = SQLConnect(dbc, text(dsn), static_cast<SQLSMALLINT>(dsn.size()), text(user),
                    static_cast<SQLSMALLINT>(user.size()), text(password),
                    static_cast<SQLSMALLINT>(password.size()));
  }
  if (!Ok(rc)) {
    FillError(err, SQL_HANDLE_DBC, dbc, rc, "connection failed");
    return false;
  }
  char name[256] = {0};
  SQLSMALLINT len = 0;
  dbms = Ok(SQLGetInfo(dbc, SQL_DBMS_NAME, name, sizeof(name), &len)) ? name : "";
  return true;
}

// A failure that says the session with the server is gone (SQLSTATE class 08: connection
// exception; 57P01-57P03: the server is shutting down or the backend was terminated).
bool IsConnectionLost(const Error& err) {
  if (err.sqlstate.rfind("08", 0) == 0) return true;
  if (err.sqlstate.rfind("57P0", 0) == 0) return true;
  // psqlODBC reports a dead backend as a general error with libpq's text.
  return err.sqlstate == "HY000" &&
         (err.message.find("server closed the connection") != std::string::npos ||
          err.message.find("terminating connection") != std::string::npos ||
          err.message.find("no connection to the server") != std::string::npos ||
          err.message.find("could not send data to server") != std::string::npos ||
          err.message.find("could not receive data from server") != std::string::npos);
}

}  // namespace

struct Connection::Impl {
  std::shared_ptr<DbcState> state;
  bool connected = false;
  bool inTrans = false;
  std::string dbms;
  std::string dsn, user, password;  // for a reconnect
  bool reused = false;    // taken from the kept sessions ...
  bool verified = false;  // ... and not yet shown alive by a statement that worked
  bool lost = false;      // the server reported the session gone

  // Ends an open transaction with a rollback and gives the session back to the kept ones, or
  // disconnects it and releases the handle.
  bool Shutdown(Error& err) {
    if (!state) return true;
    bool ok = true;
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // Statements first: a driver may refuse to disconnect while they are open, and a kept
      // session must carry none to its next user.
      for (StmtHolder* s : state->stmts) s->Orphan();
      state->stmts.clear();
      if (connected) {
        ok = ResetSession(state->dbc, inTrans, err);
        inTrans = false;
        // When the kept sessions are full, `state` becomes the one kept longest, closed below
        // outside the locks.
        keep = ok && !lost && detail::OfferKept(state, detail::LoginKey(dsn, user, password), dbms);
      }
    }
    if (keep) {
      // Handed over whole; nothing of it is ours any more.
    } else if (detail::Keeping() && state->dbc != SQL_NULL_HDBC) {
      detail::Retire(std::move(state), connected);
    } else {
      SQLHDBC dbc = state->dbc;
      if (connected && !DisconnectHandle(*state, err)) ok = false;
      if (dbc != SQL_NULL_HDBC) FreeHandle(dbc);
      state->dbc = SQL_NULL_HDBC;
    }
    state.reset();
    connected = false;
    password.clear();
    dbms.clear();
    return ok;
  }

  bool SetAutocommit(bool on, Error& err) {
    SQLRETURN rc = SQLSetConnectAttr(
        state->dbc, SQL_ATTR_AUTOCOMMIT,
        reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(on ? SQL_AUTOCOMMIT_ON
                                                               : SQL_AUTOCOMMIT_OFF)),
        SQL_IS_UINTEGER);
    if (!Ok(rc)) {
      FillError(err, SQL_HANDLE_DBC, state->dbc, rc, "autocommit could not be changed");
      return false;
    }
    return true;
  }

  bool CheckOpen(Error& err) const {
    if (connected && state && state->dbc != SQL_NULL_HDBC) return true;
    SetOwnError(err, kOperationNotAllowed, "オブジェクトが閉じているため、操作は許可されません。");
    return false;
  }

  // Connects the same handle again after the server ended a kept session, with the
  // transaction state the caller expects.
  bool Reconnect(Error& err) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      for (StmtHolder* s : state->stmts) s->Orphan();
      state->stmts.clear();
    }
    Error ignored;
    DisconnectHandle(*state, ignored);
    std::string name;
    if (!ConnectHandle(state->dbc, dsn, user, password, name, err)) {
      connected = false;
      return false;
    }
    dbms = name;
    lost = false;
    return !inTrans || SetAutocommit(false, err);
  }

  // Runs one step of work; when a kept session turns out to be dead before anything ran on
  // it, connects again and repeats the step once. Nothing was done on the dead session, so
  // the repeat cannot do anything twice.
  template <typename Step>
  bool Run(Error& err, Step step) {
    if (step(err)) {
      verified = true;
      return true;
    }
    if (!IsConnectionLost(err)) return false;
    lost = true;
    if (!reused || verified) return false;
    verified = true;  // once only
    Error again;
    if (!Reconnect(again)) return false;
    err.Clear();
    if (step(err)) return true;
    if (IsConnectionLost(err)) lost = true;
    return false;
  }
};

namespace {
// A moved-from connection has no Impl; it answers like a closed one.
template <typename ImplT>
bool CheckOpen(const ImplT* impl, Error& err) {
  if (impl) return impl->CheckOpen(err);
  SetOwnError(err, kOperationNotAllowed, "オブジェクトが閉じているため、操作は許可されません。");
  return false;
}
}  // namespace

Connection::Connection() : impl_(std::make_unique<Impl>()) {}

Connection::~Connection() {
  if (impl_) {
    Error ignored;
    impl_->Shutdown(ignored);
  }
}

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (impl_) {
      Error ignored;
      impl_->Shutdown(ignored);
    }
    impl_ = std::move(other.impl_);
  }
  return *this;
}

bool Connection::Open(const std::string& dsn, const std::string& user,
                      const std::string& password, Error& err) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  if (impl_->state) {
    Error ignored;
    impl_->Shutdown(ignored);
  }
  SQLHENV env = Environment(err);
  if (env == SQL_NULL_HENV) return false;
  Impl& c = *impl_;
  c.dsn = dsn;
  c.user = user;
  c.password = password;
  c.inTrans = false;
  c.lost = false;
  c.verified = false;
  c.reused = false;

  std::shared_ptr<DbcState> state =
      detail::TakeKept(detail::LoginKey(dsn, user, password), c.dbms, c.reused);
  if (c.reused) {
    c.state = std::move(state);
    c.connected = true;
    return true;
  }
  if (!state) {
    state = std::make_shared<DbcState>();
    std::lock_guard<std::mutex> lock(LifecycleMutex());
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env, &state->dbc);
    if (!Ok(rc)) {
      FillError(err, SQL_HANDLE_ENV, env, rc, "connection handle could not be allocated");
      return false;
    }
  }
  std::string dbms;
  state->blockFetch.store(-1);  // a reused handle may now reach another driver
  if (!ConnectHandle(state->dbc, dsn, user, password, dbms, err)) {
    c.password.clear();
    if (detail::Keeping()) {
      detail::Retire(std::move(state), false);
    } else {
      FreeHandle(state->dbc);
    }
    return false;
  }
  c.state = std::move(state);
  c.connected = true;
  c.dbms = dbms;
  return true;
}

bool Connection::IsOpen() const { return impl_ && impl_->connected; }

bool Connection::Close(Error& err) {
  if (!impl_ || !impl_->state) return true;
  return impl_->Shutdown(err);
}

bool Connection::Execute(const std::string& sql, const Params& params, Error& err,
                         long long* rowsAffected) {
  if (rowsAffected) *rowsAffected = -1;
  if (!CheckOpen(impl_.get(), err)) return false;
  return impl_->Run(err, [&](Error& e) {
    StmtHolder stmt;
    if (!stmt.Alloc(impl_->state, e)) return false;
    Binder binder;
    if (!binder.Bind(stmt.h, params, e)) return false;
    if (!RunStatement(stmt.h, &sql, e)) return false;
    if (rowsAffected) *rowsAffected = RowCount(stmt.h);
    return true;
  });
}

namespace {
// Rows to fetch per call into bound columns, asked of the driver once per connection handle: a
// long value must be readable whole with SQLGetData from a bound column (SQL_GD_BOUND), and
// in a block only when it can position on a row of the block (SQL_GD_BLOCK). 0: no binding.
SQLULEN BoundRows(DbcState& state) {
  int known = state.blockFetch.load();
  if (known < 0) {
    SQLUINTEGER ext = 0;
    SQLRETURN rc;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      rc = SQLGetInfo(state.dbc, SQL_GETDATA_EXTENSIONS, &ext, sizeof(ext), nullptr);
    }
    known = !Ok(rc) || !(ext & SQL_GD_BOUND) ? 0 : (ext & SQL_GD_BLOCK) ? 2 : 1;
    state.blockFetch.store(known);
  }
  return known == 2 ? kBlockRows : known == 1 ? 1 : 0;
}
}  // namespace

bool Connection::Query(const std::string& sql, const Params& params, Recordset& rs, Error& err,
                       CursorType cursor) {
  return RunQuery(sql, params, rs, err, cursor, false);
}

bool Connection::QueryPrepared(const std::string& sql, const Params& params, Recordset& rs,
                               Error& err) {
  return RunQuery(sql, params, rs, err, CursorType::ForwardOnly, true);
}

bool Connection::RunQuery(const std::string& sql, const Params& params, Recordset& rs,
                          Error& err, CursorType cursor, bool prepare) {
  rs.Close();
  if (!rs.impl_) rs.impl_ = std::make_unique<Recordset::Impl>();
  if (!CheckOpen(impl_.get(), err)) return false;
  Recordset::Impl& r = *rs.impl_;
  StmtHolder& stmt = r.stmt;
  std::vector<size_t> sizes;
  const bool ran = impl_->Run(err, [&](Error& e) {
    // A statement the driver cannot prepare runs directly, and fails there if it must.
    Error prepareErr;
    const bool prepared = prepare && stmt.AllocPrepared(impl_->state, sql, prepareErr);
    if (!prepared && !stmt.Alloc(impl_->state, e)) return false;
    Binder binder;
    if (!binder.Bind(stmt.h, params, e) || !RunStatement(stmt.h, prepared ? nullptr : &sql, e) ||
        !Describe(stmt.h, r.names, sizes, e)) {
      rs.Close();
      return false;
    }
    return true;
  });
  if (!ran) return false;
  // The bound buffers are no longer needed once the statement has run.
  SQLFreeStmt(stmt.h, SQL_RESET_PARAMS);
  if (r.names.empty()) {
    // A statement without a result set: an open, empty recordset.
    stmt.Free();
    r.open = true;
    r.buffered = cursor == CursorType::Static;
    r.atEnd = true;
    return true;
  }
  if (const SQLULEN rows = BoundRows(*impl_->state)) {
    r.block.Bind(impl_->state, stmt.h, sizes, rows);
  }
  if (cursor == CursorType::Static) {
    r.buffered = true;
    if (!r.FetchAll(err)) {
      if (IsConnectionLost(err)) impl_->lost = true;
      rs.Close();
      return false;
    }
    r.Release();
    r.pos = 0;
    r.open = true;
    return true;
  }
  r.buffered = false;
  if (!r.Fetch(err)) {
    if (IsConnectionLost(err)) impl_->lost = true;
    rs.Close();
    return false;
  }
  r.open = true;
  return true;
}

bool Connection::Prepare(const std::string& sql, Prepared& stmt, Error& err) {
  stmt.Close();
  if (!stmt.impl_) stmt.impl_ = std::make_unique<Prepared::Impl>();
  if (!CheckOpen(impl_.get(), err)) return false;
  StmtHolder& h = stmt.impl_->stmt;
  if (!h.Alloc(impl_->state, err)) return false;
  SQLRETURN rc = SQLPrepare(h.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                            static_cast<SQLINTEGER>(sql.size()));
  if (!Ok(rc)) {
    FillError(err, SQL_HANDLE_STMT, h.h, rc, "statement could not be prepared");
    h.Free();
    return false;
  }
  stmt.impl_->prepared = true;
  return true;
}

bool Connection::BeginTrans(Error& err) {
  if (!CheckOpen(impl_.get(), err)) return false;
  if (impl_->inTrans) {
    SetOwnError(err, kNotSupported, "トランザクションは既に開始されています。");
    return false;
  }
  if (!impl_->SetAutocommit(false, err)) return false;
  impl_->inTrans = true;
  return true;
}

bool Connection::CommitTrans(Error& err) {
  if (!CheckOpen(impl_.get(), err)) return false;
  if (!impl_->inTrans) {
    SetOwnError(err, kNoTransaction, "アクティブなトランザクションはありません。");
    return false;
  }
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, impl_->state->dbc, SQL_COMMIT);
  if (!Ok(rc)) {
    // The transaction stays open, so that the caller's rollback ends it.
    FillError(err, SQL_HANDLE_DBC, impl_->state->dbc, rc, "commit failed");
    if (IsConnectionLost(err)) impl_->lost = true;
    return false;
  }
  impl_->inTrans = false;
  return impl_->SetAutocommit(true, err);
}

bool Connection::RollbackTrans(Error& err) {
  if (!CheckOpen(impl_.get(), err)) return false;
  if (!impl_->inTrans) {
    SetOwnError(err, kNoTransaction, "アクティブなトランザクションはありません。");
    return false;
  }
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, impl_->state->dbc, SQL_ROLLBACK);
  if (!Ok(rc)) {
    // Autocommit stays off: turning it on now would commit what is left.
    FillError(err, SQL_HANDLE_DBC, impl_->state->dbc, rc, "rollback failed");
    return false;
  }
  impl_->inTrans = false;
  return impl_->SetAutocommit(true, err);
}

bool Connection::InTransaction() const { return impl_ && impl_->inTrans; }

const std::string& Connection::DbmsName() const {
  static const std::string empty;
  return impl_ ? impl_->dbms : empty;
}

bool Connection::IsPostgres() const { return text::EqualsNoCase(DbmsName(), "PostgreSQL"); }

}  // namespace odbc
