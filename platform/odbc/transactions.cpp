// Transactions: autocommit off for a transaction, on again after its commit or rollback, and
// the clean state a session goes back with.
#include "platform/odbc/internal.h"

namespace odbc {

namespace detail {

bool ResetSession(const DbcState& state, bool inTrans, std::chrono::milliseconds limit,
                  Error& err) {
  if (!inTrans) return true;
  const SQLHDBC dbc = state.dbc;
  // Under the limit as any statement: a server or link that stalls must not hold the session's
  // user here either.
  StatementDeadline deadline(state, limit);
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
  const bool cutOff = deadline.End();
  if (!Ok(rc)) {
    FillError(err, SQL_HANDLE_DBC, dbc, rc, "rollback failed");
    if (cutOff) deadline.Explain(err);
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

}  // namespace detail

using namespace detail;

bool Connection::Impl::SetAutocommit(bool on, Error& err) {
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

bool Connection::Impl::EndTrans(SQLSMALLINT completion, Error& err) {
  if (!inTrans) {
    SetOwnError(err, kNoTransaction, "アクティブなトランザクションはありません。");
    return false;
  }
  commitUnknown = false;
  StatementDeadline deadline(*state, LimitNow(false));
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, state->dbc, completion);
  const bool cutOff = deadline.End();
  if (!Ok(rc)) {
    // The transaction stays open with autocommit off: after a failed commit the caller's
    // rollback ends it, and turning autocommit on after a failed rollback would commit what is
    // left.
    FillError(err, SQL_HANDLE_DBC, state->dbc, rc,
              completion == SQL_COMMIT ? "commit failed" : "rollback failed");
    if (cutOff) deadline.Explain(err);
    const bool gone = IsConnectionLost(err);
    if (gone) lost = true;
    // The server may have committed before its answer was lost (PostgreSQL commits, then
    // waits for a standby or the disk, then answers): such a commit is not a failure the
    // caller may simply send again.
    if (completion == SQL_COMMIT && (cutOff || gone)) {
      commitUnknown = true;
      err.message += std::string("; ") + kCommitUnknownText;
    }
    return false;
  }
  inTrans = false;
  return SetAutocommit(true, err);
}

bool Connection::BeginTrans(Error& err) {
  if (!Impl::CheckOpen(impl_.get(), err)) return false;
  if (impl_->inTrans) {
    SetOwnError(err, kNotSupported, "トランザクションは既に開始されています。");
    return false;
  }
  if (!impl_->SetAutocommit(false, err)) return false;
  impl_->inTrans = true;
  return true;
}

bool Connection::CommitTrans(Error& err) {
  return Impl::CheckOpen(impl_.get(), err) && impl_->EndTrans(SQL_COMMIT, err);
}

bool Connection::RollbackTrans(Error& err) {
  return Impl::CheckOpen(impl_.get(), err) && impl_->EndTrans(SQL_ROLLBACK, err);
}

bool Connection::CommitOutcomeUnknown() const { return impl_ && impl_->commitUnknown; }

bool Connection::InTransaction() const { return impl_ && impl_->inTrans; }

}  // namespace odbc
