// Administration of the system's database beside the schema: the staging copy and the demo
// organisation. Used by the orgdb tool and by tests.
#pragma once

#include <string>

#include "platform/odbc/odbc.h"

namespace orgdb {

// Replaces the contents of every staging copy ("_WORK") with the rows of its live table, in one
// transaction.
bool CopyToWork(odbc::Connection& conn, std::string& errText);

// The demo administrator's user id and section.
constexpr const char* kDemoAdminId = "admin";
constexpr const char* kAdminSection = "ADMN";

struct DemoOptions {
  std::string adminPassword;  // required, never stored in the clear
  std::string today;          // "YYYYMMDD"; empty: the local date
};

// Loads the demo organisation into live tables that hold no users and no sections yet, in one
// transaction.
bool LoadDemo(odbc::Connection& conn, const DemoOptions& options, std::string& errText);

// libsodium crypto_pwhash_str of a password.
bool HashPassword(const std::string& password, std::string& hash, std::string& errText);

// Local date as "YYYYMMDD" and time as "HHMMSS".
std::string Today();
std::string NowHms();
// "YYYYMMDD" moved by a number of days ("" when the input is not such a date).
std::string AddDays(const std::string& ymd, int days);

}  // namespace orgdb
