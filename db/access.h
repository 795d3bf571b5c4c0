// Who can log in, and who is an administrator on a given day: the one definition that the
// service's login, its session check of the change requests, the rule that keeps an
// administrator, and the orgdb tool all call, so that they cannot drift apart.
#pragma once

#include <cstddef>
#include <string>

#include "platform/odbc/odbc.h"

namespace orgdb {

// No user id is longer (characters): the login refuses a longer one unread.
constexpr size_t kMaxUserIdChars = 50;
// The open end of a membership, and the answer of FirstDayWithoutAdministrator when the
// administrators reach it.
constexpr const char* kOpenEnd = "99999999";

// A user row as the login reads it.
struct LoginRow {
  std::string userId;        // as stored
  std::string passwordHash;  // T_USER.PASSWORD
};

// The live user row the login takes for an id as typed: the one whose id matches without
// regard to case, the exact spelling first. found is false when there is none. False with
// errText when the database could not be asked.
[[nodiscard]] bool FindLoginRow(odbc::Connection& conn, const std::string& userIdIn,
                                LoginRow& row, bool& found, std::string& errText);

// True when some password can log in as this row: an id a client can send (not empty, at most
// kMaxUserIdChars characters, every character with a CP932 form, no NUL) and a stored password
// hash that a password can match (a user without a password, or with a damaged hash, cannot).
[[nodiscard]] bool CanLogIn(const LoginRow& row);

// The login's whole decision for an id and a password as the login receives them (decoded
// from CP932): accepted, with the stored id in userId, when the row found can log in and the
// password matches its hash. False with errText when the database could not be asked.
[[nodiscard]] bool LoginAccepts(odbc::Connection& conn, const std::string& userIdIn,
                                const std::string& password, std::string& userId,
                                bool& accepted, std::string& errText);

// An administrator on a day: a member of "ADMN" whose membership is valid that day
// (ST_YMD <= day <= ED_YMD) and whose user row can log in (CanLogIn). The live tables.
// False with errText when the database could not be asked.
[[nodiscard]] bool IsAdministratorOn(odbc::Connection& conn, const std::string& userId,
                                     const std::string& day, bool& admin, std::string& errText);

// The first day from `today` on on which nobody is an administrator (as IsAdministratorOn
// says), in the live tables (tableSuffix "") or the staging copies (kWorkSuffix); kOpenEnd
// when the administrators' memberships reach the open end without a gap. Compare two answers
// as text: the earlier day is the smaller one. False with errText when the database could
// not be asked.
[[nodiscard]] bool FirstDayWithoutAdministrator(odbc::Connection& conn,
                                                const std::string& tableSuffix,
                                                const std::string& today, std::string& day,
                                                std::string& errText);

}  // namespace orgdb
