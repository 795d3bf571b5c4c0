// What the organisation's tables take, shared by the organisation service's change requests and
// the orgdb tool, so that neither stores what the other would refuse; and what the login can
// reproduce of a text that was typed at a CP932 client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orgdb {

// Why a value cannot be the id or code of a new row ("" when it can): it becomes a folder name
// on the mail server and a token of the comma-separated replies, so it holds no control
// character, blank (ASCII or full-width), "/", "\", ".." or ",", and at most maxChars
// characters.
std::string WhyNotNewId(std::string_view id, size_t maxChars);

// Why a UTF-8 text would not reach the system unchanged from a CP932 client ("" when it
// would): a control character (a CR left from a file with CRLF lines), a character without a
// CP932 form, or one that CP932 sends as another character (U+301C WAVE DASH arrives as
// U+FF5E FULLWIDTH TILDE). The reason names the character by its code point, and shows it too
// unless the text is a secret.
std::string WhyNotCp932Text(std::string_view text, bool showCharacters = true);

// Why a password breaks the rule for an administrator's password ("" when it keeps it): 4 to
// 8 letters and digits, the user dialog's rule, where an administrator types it again.
std::string WhyNotAdminPassword(std::string_view password);

}  // namespace orgdb
