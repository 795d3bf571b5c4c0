// Statement handles and the statement cache of a connection: statements prepared for a
// connection's repeated queries go back to it when freed and are taken again by their text.
#include <iterator>

#include "platform/odbc/internal.h"

namespace odbc::detail {

void DbcState::DropPrepared() {
  for (auto& p : prepared) SQLFreeHandle(SQL_HANDLE_STMT, p.second);
  prepared.clear();
}

void DbcState::OrphanStatements() {
  for (StmtHolder* s : stmts) s->Orphan();
  stmts.clear();
}

bool StmtHolder::Alloc(const std::shared_ptr<DbcState>& c, Error& err) {
  Free();
  std::lock_guard<std::mutex> lock(c->mutex);
  return Take(c, nullptr, err);
}

bool StmtHolder::AllocPrepared(const std::shared_ptr<DbcState>& c, const std::string& sql,
                               Error& err) {
  Free();
  bool reused = false;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (!Take(c, &sql, err)) return false;
    reused = h != SQL_NULL_HSTMT && !cacheKey.empty();
  }
  if (!reused && !PrepareStatement(h, sql, err)) {
    Free();
    return false;
  }
  cacheKey = sql;
  return true;
}

void StmtHolder::Free() {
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

void StmtHolder::Orphan() {
  if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
  h = SQL_NULL_HSTMT;
}

// With c->mutex held: the kept prepared statement of `sql` (cacheKey set), else a new handle.
bool StmtHolder::Take(const std::shared_ptr<DbcState>& c, const std::string* sql, Error& err) {
  if (c->dbc == SQL_NULL_HDBC) {
    SetOwnError(err, kOperationNotAllowed, kConnectionClosedText);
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

bool PrepareStatement(SQLHSTMT h, const std::string& sql, Error& err) {
  SQLRETURN rc = SQLPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                            static_cast<SQLINTEGER>(sql.size()));
  if (Ok(rc)) return true;
  FillError(err, SQL_HANDLE_STMT, h, rc, "statement could not be prepared");
  return false;
}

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

}  // namespace odbc::detail
