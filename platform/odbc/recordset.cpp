// The recordset: rows of a query, streamed from the driver (forward-only) or buffered
// (static, positionable).
#include "platform/odbc/internal.h"
#include "platform/text/strings.h"

namespace odbc {

using namespace detail;

// Takes the next row from the block when that is active, else by a single SQLFetch. The end of the
// rows is a success with `has` false; false means an error, and `has` may already be true then if
// reading the columns failed, so callers test the result first.
bool Recordset::Impl::NextRow(Row& row, bool& has, Error& err) {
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

// Buffered rows go by `pos`, where rows.size() is the end; streamed ones go by `atEnd`.
bool Recordset::Impl::HasRow() const {
  if (!open) return false;
  return buffered ? pos >= 0 && static_cast<size_t>(pos) < rows.size() : !atEnd;
}

// For a streamed recordset the pointer is to `current`, which the next Fetch overwrites.
const Row* Recordset::Impl::CurrentRow() const {
  if (!HasRow()) return nullptr;
  return buffered ? &rows[static_cast<size_t>(pos)] : &current;
}

void Recordset::Impl::Release() {
  // The statement goes first: freeing or unbinding it takes away the driver's pointers before the
  // block is reset.
  stmt.Free();
  block.Reset();
}

// Rows read before a failure stay in `rows`.
bool Recordset::Impl::FetchAll(Error& err) {
  for (;;) {
    Row row;
    bool has = false;
    if (!NextRow(row, has, err)) return false;
    if (!has) return true;
    rows.push_back(std::move(row));
  }
}

// Steps a streamed recordset. Reaching the end returns true with `atEnd` set; an error returns
// false and also leaves it at the end, so a loop on Eof stops either way.
bool Recordset::Impl::Fetch(Error& err) {
  // The handle is null here once the connection has orphaned its statements.
  if (stmt.h == SQL_NULL_HSTMT) {
    atEnd = true;
    current = Row();
    SetOwnError(err, kOperationNotAllowed, kConnectionClosedText);
    return false;
  }
  bool has = false;
  const bool ok = NextRow(current, has, err);
  if (!ok || !has) {
    atEnd = true;
    current = Row();
    // The statement goes back to its connection as soon as the rows run out, without waiting for
    // Close. NextRow has already filled `err` from the handle.
    Release();
    return ok;
  }
  atEnd = false;
  return true;
}

Recordset::Recordset() : impl_(std::make_unique<Impl>()) {}
Recordset::~Recordset() = default;
Recordset::Recordset(Recordset&&) noexcept = default;
Recordset& Recordset::operator=(Recordset&&) noexcept = default;

bool Recordset::IsOpen() const { return impl_ && impl_->open; }

bool Recordset::Eof() const { return !impl_ || !impl_->HasRow(); }

// Stepping off the last row succeeds and only turns Eof true: with 3 rows, `pos` goes from 2 to 3.
// The call after that fails.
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
  // Static, because the returned reference must outlive the call.
  static const std::string empty;
  if (!impl_ || index < 0 || index >= FieldCount()) return empty;
  return impl_->names[static_cast<size_t>(index)];
}

// Case is ignored and the first match wins, so a second column of the same name can be reached
// only by index.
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
  // Covers a missing `impl_` too, since FieldCount is 0 then.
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

// False also when there is no such field or no current row.
bool Recordset::IsNull(int index) const {
  if (index < 0 || index >= FieldCount()) return false;
  const Row* row = impl_->CurrentRow();
  return row && row->nulls[static_cast<size_t>(index)] != 0;
}

// A missing field or row gives an empty string, the same as an empty value; use Field to tell them
// apart.
std::string Recordset::Get(std::string_view name) const {
  std::string v;
  Error err;
  if (!Field(name, v, err)) return std::string();
  return v;
}

// The view points into the row itself: a streamed recordset invalidates it on the next move, and
// Close does so for both kinds.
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

// Reads from the current row to the end, not from the first row, and leaves the recordset at the
// end. The result is by column, then row: on row 3 of 5 with 2 fields, it is 2 columns of 3
// values. If a fetch fails, `columns` is unchanged, but the streamed rows already taken are gone.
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
      // Copied before Fetch, which overwrites `current` and sets `atEnd` after the last row.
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

// Positions count from 1. One out of range fails and still moves to the end: with 4 rows, 4 sets
// `pos` to 3, while 0 or 5 sets it to 4, where Eof is true.
bool Recordset::SetAbsolutePosition(long position, Error& err) {
  if (!impl_ || !impl_->open) {
    SetOwnError(err, kOperationNotAllowed, kObjectClosedText);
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

}  // namespace odbc
