// Administration of the system's database beside the schema: the staging copy and the demo
// organisation. Used by the orgdb tool and by tests.
#pragma once

#include <string>

#include "platform/odbc/odbc.h"

namespace orgdb {

// Replaces the contents of every staging copy ("_WORK") with the rows of its live table, in one
// transaction.
[[nodiscard]] bool CopyToWork(odbc::Connection& conn, std::string& errText);

// Stores "no password" (an empty PASSWORD) for every user, live and staging, whose hash is one
// older versions made of a random secret for users nobody gave a password (a Minimal-cost hash,
// which no password anyone set has): such a user cannot log in, and no rule may count them as
// one who can. In one transaction; `cleared` counts the rows changed. Repeatable.
[[nodiscard]] bool ClearThrowawayPasswords(odbc::Connection& conn, long& cleared,
                                           std::string& errText);

// The demo administrator's user id and section.
constexpr const char* kDemoAdminId = "admin";
constexpr const char* kAdminSection = "ADMN";

struct DemoOptions {
  std::string adminPassword;  // required, never stored in the clear
  std::string today;          // "YYYYMMDD"; empty: the local date
};

// Loads the demo organisation into live tables that hold no users and no sections yet, in one
// transaction.
[[nodiscard]] bool LoadDemo(odbc::Connection& conn, const DemoOptions& options,
                            std::string& errText);
// The same, storing `loadedBy` (when not empty) in ORGDB_DEMO with the data, in the same
// transaction: the loader's mark, by which it tells its own data afterwards.
[[nodiscard]] bool LoadDemo(odbc::Connection& conn, const DemoOptions& options,
                            const std::string& loadedBy, std::string& errText);

// The administrators' section's name where the tool has to create the section again.
constexpr const char* kAdminSectionName = "システム管理者";
// The acting user (UPD_USR) of the rows the tool changes outside the demo.
constexpr const char* kToolActor = "orgdb";

struct AdminOptions {
  std::string userId;    // required
  std::string password;  // required, never stored in the clear
  std::string today;     // "YYYYMMDD"; empty: the local date
};

// Makes a user an administrator again, in one transaction on the live tables: the user gets
// the password (a user that does not exist is created, with every menu), and a membership of
// "ADMN" valid from today at the latest with an open end (the section is created at the top
// level when it is missing). For the day the organisation service lost its last administrator.
[[nodiscard]] bool MakeAdmin(odbc::Connection& conn, const AdminOptions& options,
                             std::string& errText);

// libsodium crypto_pwhash_str of a password.
[[nodiscard]] bool HashPassword(const std::string& password, std::string& hash,
                                std::string& errText);

// Local date as "YYYYMMDD" and time as "HHMMSS".
std::string Today();
std::string NowHms();
// "YYYYMMDD" moved by a number of days ("" when the input is not such a date).
std::string AddDays(const std::string& ymd, int days);

}  // namespace orgdb
