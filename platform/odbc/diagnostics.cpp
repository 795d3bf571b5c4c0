// Failures: the driver's diagnostic records, the layer's own numbers and texts, and what tells
// a lost session.
#include <algorithm>
#include <cstring>

#include "platform/odbc/internal.h"

namespace odbc {

// Turns ODBC failures into one Error and classifies it. FillError collects the driver's records
// from a handle, while SetOwnError fills in a failure the layer found itself; both replace what
// the Error held. The text methods format the result for display. IsConnectionLost and
// IsLoginRefused then judge by SQLSTATE and message wording, so changing how messages are
// assembled can change whether Connection::Impl::Run reconnects.
std::string Error::Number() const { return std::to_string(native); }

std::string Error::Description() const {
  // SetOwnError leaves the state empty, so such failures show no brackets; a driver's reads like
  // "[08006] text".
  if (sqlstate.empty()) return message;
  return "[" + sqlstate + "] " + message;
}

std::string Error::StandardText() const { return "エラー番号 " + Number() + " " + Description(); }

namespace detail {

const char kNoCurrentRecordText[] =
    "BOF と EOF のいずれかが True になっているか、または現在のレコードが削除されています。"
    "要求された操作には、現在のレコードが必要です。";
const char kObjectClosedText[] = "オブジェクトが閉じているため、操作は許可されません。";
const char kConnectionClosedText[] = "接続が閉じています。";

void SetOwnError(Error& err, long native, std::string message) {
  err.native = native;
  // A leftover state such as 08006 would make IsConnectionLost take this failure for a dead
  // session.
  err.sqlstate.clear();
  err.message = std::move(message);
}

void FillError(Error& err, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc,
               const char* fallback) {
  // Texts are appended below and an empty message selects the fallback, so an earlier failure must
  // go first.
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
      // The terminator needs a byte too, so a length of 1024 already means a cut text. For 1500,
      // the same record is read again into 1501 bytes.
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
    // `fallback` must not be null.
    err.message = fallback;
    if (rc == SQL_INVALID_HANDLE) err.message += " (invalid handle)";
  }
}

// SQLSTATE class 08: connection exception; 57P01-57P03: the server is shutting down or the
// backend was terminated.
bool IsConnectionLost(const Error& err) {
  // rfind from position 0 is a prefix test: 08006 matches, 42P08 does not.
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

}  // namespace detail

bool IsLoginRefused(const Error& err) {
  // SQLSTATE class 28: invalid authorization; 53300: too many connections.
  if (err.sqlstate.rfind("28", 0) == 0 || err.sqlstate == "53300") return true;
  // psqlODBC reports a refused login as a connection failure with the server's text.
  for (const char* said : {"password authentication failed", "authentication failed for user",
                           "no password supplied", "too many connections",
                           "too many clients already", "no pg_hba.conf entry",
                           "is not permitted to log in"}) {
    // The wording counts whatever the SQLSTATE, so an error of class 08 can satisfy both this test
    // and IsConnectionLost.
    if (err.message.find(said) != std::string::npos) return true;
  }
  // Two searches, because the role's name stands between the two parts.
  return err.message.find("role \"") != std::string::npos &&
         err.message.find("does not exist") != std::string::npos;
}

}  // namespace odbc
