// Helpers shared by the maintenance requests: statements with the system's error texts, the
// request date, text comparisons, the administrators' session check and password hashing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/odbc/odbc.h"
#include "server/maintenance/host.h"

namespace maint {

inline constexpr const char* kCrLf = "\r\n";
// Message used where a change names a row that does not exist.
inline constexpr const char* kNoRowMessage = "対象のデータが存在しません。";
// Shown by the client in place of a stored password; a change carrying it keeps the password.
inline constexpr const char* kMaskedPassword = "********";

// Date "YYYYMMDD" and time "HHMMSS" of the server's local clock.
void GetDate(std::string& ymd, std::string& hms);

// "UPPER(col) = UPPER(?)": ids and codes compare without regard to case.
std::string EqNc(std::string_view column);

// Statements. Each returns false and sets errText to the system's error text of the step.
bool Exec(odbc::Connection& conn, const std::string& sql, const odbc::Params& params,
          std::string& errText, long long* rows = nullptr);
bool Select(odbc::Connection& conn, const std::string& sql, const odbc::Params& params,
            odbc::Recordset& rs, std::string& errText);
// Reads the current row's columns by name and moves on; eof is set when there is no row.
bool Fetch(odbc::Recordset& rs, const std::vector<std::string>& names,
           std::vector<std::string>& values, bool& eof, std::string& errText);
// All remaining rows, [row][column] in select-list order.
bool FetchAll(odbc::Recordset& rs, std::vector<std::vector<std::string>>& rows,
              std::string& errText);
// One query's rows at once.
bool QueryRows(odbc::Connection& conn, const std::string& sql, const odbc::Params& params,
               std::vector<std::vector<std::string>>& rows, std::string& errText);
bool BeginTrans(odbc::Connection& conn, std::string& errText);
bool CommitTrans(odbc::Connection& conn, std::string& errText);
bool RollbackTrans(odbc::Connection& conn, std::string& errText);
bool DbClose(odbc::Connection& conn, std::string& errText);
// Takes the write lock on a table for the rest of the transaction, so that numbers read from
// it (highest code, highest position) cannot be handed out twice by concurrent requests.
bool LockTable(odbc::Connection& conn, const std::string& table, std::string& errText);
// Starts a write transaction's writing at once. SQLite has one writer at a time: a transaction
// that reads first and writes later cannot take over the lock from a writer that committed in
// between, so it takes the lock before its first read. PostgreSQL locks rows as it writes.
bool BeginWrite(odbc::Connection& conn, const std::string& table, std::string& errText);

// Text helpers.
std::string Trim(std::string_view s);  // blanks (U+0020) at both ends
bool SameNc(std::string_view a, std::string_view b);
bool ContainsNc(std::string_view haystack, std::string_view needle);
// A whole number read from text ("" reads as 0); false when the text is not a number.
bool ToNumber(std::string_view s, long& value);
// Last `width` digits of the zero-padded number.
std::string Digits(long value, int width);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Reads a setting; false when it is missing or empty.
bool LoadSetting(Host& host, std::string_view key, std::string& value);

// The change requests' session check (see Host::ChkSession). 0 or -1.
int CheckAdminSession(Host& host, std::string& errText);

// Password hashing (libsodium crypto_pwhash_str). False when hashing failed.
bool HashPassword(const std::string& password, std::string& hash);

// A user id used as one folder name: not empty, no path separator, no parent-folder step.
bool IsPlainFolderName(std::string_view name);

}  // namespace maint
