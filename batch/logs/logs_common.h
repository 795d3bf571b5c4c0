// Helpers shared by the log-maintenance families (pirnex, jorvi, wendra).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "batch/framework/globals.h"

namespace logbatch {

// The platform's numeric test: blanks around an optional sign, digits with an optional
// fraction and an optional exponent ("7", " 7 ", "-1", "2.5", "1e2"); not "", "abc", "7x".
bool IsNumeric(std::string_view text);
// A plain whole number of decimal digits, blanks around it allowed; no sign, no fraction.
bool IsDigits(std::string_view text);

// The date `days` days after (negative: before) d. Years outside 1..9999 give false.
bool AddDays(const bat::Date& d, long long days, bat::Date& out);

// The description part of a standard error text ("エラー番号 53 ファイルが見つかりません。" ->
// "ファイルが見つかりません。").
std::string ErrDescription(const std::string& standardText);

// A folder joined with a name: "/" inserted only when the folder does not end with one.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace logbatch
