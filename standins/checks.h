// The mail server's own acceptance rules, as its tools and its execution proxy apply them.
// They belong to the outside system these programs stand for and are written apart from the
// web class's rules (server/mailadmin/mailrules.h) on purpose: a fault shared by both sides
// would survive every round trip between them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace standin {

// An account name: 1 to 64 characters of A-Z a-z 0-9 '.' '_' '-', starting with a letter or
// a digit.
bool IsAccountName(std::string_view name);
// An alias: 1 to 64 printable ASCII characters, none of blank " < > \ = , and not starting
// with '-'.
bool IsAliasName(std::string_view alias);
// A domain: dot-separated labels of A-Z a-z 0-9 '-', each 1 to 63 long and neither starting
// nor ending with '-'.
bool IsDomainName(std::string_view domain);
// An alias's target: ACCOUNT@DOMAIN.
bool IsAliasAddress(std::string_view address);
// The arguments of the alias tool (after its name): "-a ALIAS=ADDRESS", "-d ALIAS" or the
// conditional removal "-d ALIAS=ADDRESS", each value within the rules above.
bool IsAliasToolArguments(const std::vector<std::string>& args);

// The proxy's request line read into arguments: blanks separate them; a double-quoted argument
// may hold blanks, with \" and \\ for a quote and a backslash. False (with the reason) for an
// unterminated quote, a quote inside an unquoted argument, a stray backslash escape or a
// control character.
bool ReadArguments(std::string_view line, std::vector<std::string>& args, std::string& why);
// The reverse, for the proxy's log.
std::string WriteArguments(const std::vector<std::string>& args);

// A value as it may go into one log line: control characters become '?'.
std::string LogSafe(std::string_view value);

}  // namespace standin
