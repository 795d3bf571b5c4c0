// Helpers of the database benchmarks: timing, days relative to today, and statements that
// print the driver's error instead of failing a test.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/odbc/odbc.h"
#include "platform/text/text.h"

namespace benchdb {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Today plus days (negative: earlier) as "YYYYMMDD", local time.
inline std::string Ymd(int days) {
  return text::LocalStampOf(std::time(nullptr) + static_cast<std::time_t>(days) * 86400).ymd;
}

inline bool Exec(odbc::Connection& conn, const std::string& sql, const odbc::Params& params = {}) {
  odbc::Error err;
  if (!conn.Execute(sql, params, err)) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err.StandardText().c_str());
    return false;
  }
  return true;
}

// The first column of the first row, "" when there is none.
inline std::string Scalar(odbc::Connection& conn, const std::string& sql) {
  odbc::Recordset rs;
  odbc::Error err;
  if (!conn.Query(sql, {}, rs, err) || rs.Eof()) return "";
  return rs.Get(0);
}

}  // namespace benchdb
