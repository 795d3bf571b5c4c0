// A statement prepared once and executed many times with new values.
#include "platform/odbc/internal.h"

namespace odbc {

using namespace detail;

Prepared::Prepared() : impl_(std::make_unique<Impl>()) {}
Prepared::~Prepared() = default;
Prepared::Prepared(Prepared&&) noexcept = default;
Prepared& Prepared::operator=(Prepared&&) noexcept = default;

// A closed connection frees the handle through Orphan but leaves `prepared` set, so the handle has
// to be checked as well.
bool Prepared::IsOpen() const {
  return impl_ && impl_->prepared && impl_->stmt.h != SQL_NULL_HSTMT;
}

bool Prepared::Execute(const Params& params, Error& err, long long* rowsAffected) {
  if (rowsAffected) *rowsAffected = -1;
  if (!IsOpen()) {
    SetOwnError(err, kOperationNotAllowed, kObjectClosedText);
    return false;
  }
  SQLHSTMT h = impl_->stmt.h;
  // A cursor left open by an earlier run would make the next execution fail; with none open this
  // does nothing.
  SQLFreeStmt(h, SQL_CLOSE);
  if (!impl_->params.Bind(h, params, err)) return false;
  if (!RunStatement(h, nullptr, err)) return false;
  // Read while the statement is still open, before SQL_CLOSE ends the result.
  if (rowsAffected) *rowsAffected = RowCount(h);
  SQLFreeStmt(h, SQL_CLOSE);
  return true;
}

void Prepared::Close() {
  if (!impl_) return;
  // Goes first: until the statement is reset or freed, the driver holds pointers into the buffers
  // of `params`.
  impl_->stmt.Free();
  impl_->params = ParamBinding();
  impl_->prepared = false;
}

}  // namespace odbc
