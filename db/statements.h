// Statement and transaction steps shared by the schema and the administration code of the
// database tool; each failure leaves an error text naming the statement.
#pragma once

#include <string>

#include "platform/odbc/odbc.h"

namespace orgdb {

inline std::string StatementError(const odbc::Error& e, const std::string& sql) {
  return e.StandardText() + " (SQL: " + sql + ")";
}

[[nodiscard]] inline bool Exec(odbc::Connection& conn, const std::string& sql,
                               const odbc::Params& params, std::string& errText) {
  odbc::Error e;
  if (conn.Execute(sql, params, e)) return true;
  errText = StatementError(e, sql);
  return false;
}

// Rolls back when the work did not reach its commit.
class Transaction {
 public:
  explicit Transaction(odbc::Connection& conn) : conn_(conn) {}
  ~Transaction() {
    if (open_) {
      odbc::Error ignored;
      // The work already failed and says so; the rollback's own failure would add nothing.
      static_cast<void>(conn_.RollbackTrans(ignored));
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  [[nodiscard]] bool Begin(std::string& errText) {
    odbc::Error e;
    if (!conn_.BeginTrans(e)) {
      errText = "BEGIN: " + e.StandardText();
      return false;
    }
    open_ = true;
    return true;
  }
  [[nodiscard]] bool Commit(std::string& errText) {
    odbc::Error e;
    const bool ok = conn_.CommitTrans(e);
    open_ = conn_.InTransaction();
    if (!ok) errText = "COMMIT: " + e.StandardText();
    return ok;
  }

 private:
  odbc::Connection& conn_;
  bool open_ = false;
};

}  // namespace orgdb
