// Reading rows: column by column with SQLGetData, or in blocks into bound column buffers where
// the driver allows, with a value that did not fit its buffer read again whole.
#include <algorithm>
#include <cstring>

#include "platform/odbc/internal.h"

namespace odbc::detail {
namespace {

// Rows fetched per call at most when the driver can fetch blocks into bound columns.
constexpr SQLULEN kBlockRows = 256;
// Bytes per bound value (terminator included). A value that does not fit is read again whole
// with SQLGetData, so the width only decides how often that happens.
constexpr size_t kMinWidth = 32;
constexpr size_t kMaxWidth = 512;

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

}  // namespace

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

void Block::Reset() {
  if (owner) owner->GiveBuffer(std::move(buffer));
  buffer = BlockBuffer();
  owner.reset();
  width.clear();
  data.clear();
  ind.clear();
  rows = fetched = next = 0;
  done = false;
}

bool Block::Bind(const std::shared_ptr<DbcState>& state, SQLHSTMT h,
                 const std::vector<size_t>& sizes, SQLULEN maxRows) {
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

bool Block::Next(SQLHSTMT h, Row& row, bool& has, Error& err) {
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

}  // namespace odbc::detail
