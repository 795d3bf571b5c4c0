// Values bound to "?" markers: the one binding path of every execution.
#include <algorithm>
#include <cstring>

#include "platform/odbc/internal.h"

namespace odbc::detail {
namespace {

// Bytes of a text marker's buffer at least; a longer value gets twice what it needs.
constexpr size_t kMinParamBytes = 32;
// Longer texts go as SQL_LONGVARCHAR.
constexpr size_t kMaxVarcharBytes = 8000;

}  // namespace

bool ParamBinding::Bind(SQLHSTMT h, const Params& params, Error& err) {
  if (markers_.size() != params.size()) {
    // A new statement has nothing bound; one that had other markers starts again.
    if (!markers_.empty()) Reset(h);
    markers_.resize(params.size());
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const SQLRETURN rc = BindOne(h, static_cast<SQLUSMALLINT>(i + 1), params[i], markers_[i]);
    if (!Ok(rc)) {
      FillError(err, SQL_HANDLE_STMT, h, rc, "parameter could not be bound");
      // Nothing bound is known for certain any more: the next execution binds every marker.
      Reset(h);
      return false;
    }
  }
  return true;
}

// Puts the value in place, binding the marker again only when it must.
SQLRETURN ParamBinding::BindOne(SQLHSTMT h, SQLUSMALLINT no, const Param& p, Marker& m) {
  switch (p.kind()) {
    case Param::Kind::Text: {
      const std::string& v = p.text();
      // The column size is the buffer's byte length, so a later value that fits needs no new
      // binding (some drivers reject a size of 0: the buffer has at least kMinParamBytes). An
      // empty text goes as a zero-length value, not as NULL.
      const SQLSMALLINT type = v.size() > kMaxVarcharBytes ? SQL_LONGVARCHAR : SQL_VARCHAR;
      const bool rebind = m.kind != Param::Kind::Text || m.sqlType != type || !m.text ||
                          v.size() > m.capacity;
      if (!m.text || v.size() > m.capacity) {
        // Room to grow, but a value that goes as VARCHAR keeps a VARCHAR's size.
        m.capacity = std::max(kMinParamBytes, v.size() * 2);
        if (type == SQL_VARCHAR) {
          m.capacity = std::min<size_t>(m.capacity, std::max<size_t>(v.size(), kMaxVarcharBytes));
        }
        m.text.reset(new char[m.capacity]);
      }
      if (!v.empty()) std::memcpy(m.text.get(), v.data(), v.size());
      m.ind = static_cast<SQLLEN>(v.size());
      if (!rebind) return SQL_SUCCESS;
      m.kind = Param::Kind::Text;
      m.sqlType = type;
      return SQLBindParameter(h, no, SQL_PARAM_INPUT, SQL_C_CHAR, type, m.capacity, 0,
                              m.text.get(), static_cast<SQLLEN>(m.capacity), &m.ind);
    }
    case Param::Kind::Int:
      // 64-bit: SQL_C_SBIGINT -> SQL_BIGINT.
      m.integer = p.integer();
      m.ind = 0;
      if (m.kind == Param::Kind::Int && m.sqlType != 0) return SQL_SUCCESS;
      m.kind = Param::Kind::Int;
      m.sqlType = SQL_BIGINT;
      return SQLBindParameter(h, no, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                              &m.integer, 0, &m.ind);
    case Param::Kind::Null:
    default:
      m.ind = SQL_NULL_DATA;
      if (m.kind == Param::Kind::Null && m.sqlType != 0) return SQL_SUCCESS;
      m.kind = Param::Kind::Null;
      m.sqlType = SQL_VARCHAR;
      return SQLBindParameter(h, no, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                              &m.ind);
  }
}

void ParamBinding::Reset(SQLHSTMT h) {
  if (h != SQL_NULL_HSTMT) SQLFreeStmt(h, SQL_RESET_PARAMS);
  markers_.clear();
}

}  // namespace odbc::detail
