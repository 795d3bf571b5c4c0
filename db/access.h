// Who can log in, and who is an administrator on a given day: the one definition that the
// service's login, its session check of the change requests, the rule that keeps an
// administrator, and the orgdb tool all call, so that they cannot drift apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/odbc/odbc.h"

namespace orgdb {

// No user id is longer (characters): the login refuses a longer one unread.
constexpr size_t kMaxUserIdChars = 50;
// The open end of a membership, and the answer of FirstDayWithoutAdministrator when the
// administrators reach it.
constexpr const char* kOpenEnd = "99999999";

// Two user ids name the same user when they are equal but for the case of the ASCII letters
// a-z: "taro", "TARO" and "Taro" are one user; "ＴＡＲＯ" and "ｔａｒｏ", or "é" and "É",
// are two. This is the one definition: the id columns compare so on both databases (SQLite's
// NOCASE; citext in a PostgreSQL database whose character classes are those of "C", which
// CheckIdComparison makes sure of), and the login, the sessions, the check for an id in use
// and the administrators' rule all compare ids with it.
[[nodiscard]] bool SameUserId(std::string_view a, std::string_view b);
// The form of an id that two ids share exactly when SameUserId says they are the same user
// (a key for maps of users).
[[nodiscard]] std::string UserIdKey(std::string_view id);

// True when the connected database compares ids (and folds case in SQL) as SameUserId does;
// false with errText saying why otherwise, or when the database could not be asked. A
// PostgreSQL database whose LC_CTYPE folds more than the ASCII letters is refused: on it a
// user's rows and the rows of another spelling would mix.
[[nodiscard]] bool CheckIdComparison(odbc::Connection& conn, std::string& errText);
// CheckIdComparison telling a database that answered and compares ids otherwise (Differs,
// errText naming the command that makes a database that fits) from one that could not be
// asked (Unknown: no connection, or no schema yet to compare with).
enum class IdComparison { Same, Differs, Unknown };
[[nodiscard]] IdComparison CompareIds(odbc::Connection& conn, std::string& errText);

// A user row as the login reads it.
struct LoginRow {
  std::string userId;        // as stored
  std::string passwordHash;  // T_USER.PASSWORD
};

// The live user row the login takes for an id as typed: the one whose id matches without
// regard to case, the exact spelling first. found is false when there is none. False with
// errText when the database could not be asked. It only reads: outside a transaction, a kept
// session that does not answer it is given up for a new one (Connection::QueryReadOnly).
[[nodiscard]] bool FindLoginRow(odbc::Connection& conn, const std::string& userIdIn,
                                LoginRow& row, bool& found, std::string& errText);

// True when some password can log in as this row: an id a client can send (not empty, at most
// kMaxUserIdChars characters, every character with a CP932 form, no NUL) and a stored password
// hash that a password can match (a user without a password, or with a damaged hash, cannot).
[[nodiscard]] bool CanLogIn(const LoginRow& row);

// What a session keeps of the password its user logged in with (a digest of the stored hash,
// which every new password changes: a new salt): a session whose stamp no longer matches the
// user row's was opened with a password that has been replaced since, by whoever, and ends.
[[nodiscard]] std::string PasswordStamp(const std::string& passwordHash);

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
