// The request transport and reply helpers of the browser documents: one synchronous GET per
// request, the URL encoder for values that carry names or free text, and the small text
// helpers that take replies apart. A reply that contains "ERROR:" anywhere is a failure.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace docs {

// GET of strASPFile "?" strSendStr on strServer (host, or host ":" port; port 80 without a
// colon). The reply is the body decoded from CP932 as a whole, or a failure text:
// "ERROR:-1" .. "ERROR:-4" when the request could not be made, "ERROR:HTTP <status>" when the
// server answered with a status other than 2xx (an error or login page is not data).
// A non-blank strTest opens "http://" host strASPFile instead (no query, no port) and answers
// the empty text when that fails. None of the arguments is changed.
std::string GetRequestData(const std::string& strServer, const std::string& strASPFile,
                           const std::string& strSendStr, const std::string& strTest = "");

// True when the reply is a failure ("ERROR:" anywhere, case-sensitive).
bool IsErrorReply(const std::string& reply);

// Percent-encodes text from its CP932 bytes (a character without a CP932 form becomes "?"):
// both bytes of a double-byte character always escaped, space as "+", "@" "A"-"Z" "a"-"z"
// "0"-"9" "*" "-" "." "_" as they are, every other byte "%XX" in upper case.
std::string UrlEncode(const std::string& strSource);

// Head and parameters of an organisation request: "ReqNo=" reqNo "&DBFlg=" dbFlg, then
// "&" name "=" value for each parameter in the order given. Values are used as given (the
// caller encodes the ones that carry names or free text).
using QueryParams = std::vector<std::pair<std::string, std::string>>;
std::string OrgQuery(const std::string& reqNo, const std::string& dbFlg,
                     const QueryParams& params = {});

// Takes the next token of `remaining` up to the delimiter (the character with that code):
// true when a token was taken (an empty token between two delimiters counts), false when
// `remaining` was empty (then `token` keeps its value). A trailing delimiter yields no empty
// last token.
bool GetToken(std::string& remaining, std::string& token, int delimiterCode);

// Splits sText at sDelimiter into sResult (from index 0). An empty text leaves sResult as it
// was; a leading delimiter gives an empty first piece, a trailing one no empty last piece.
void SplitS(const std::string& sText, const std::string& sDelimiter,
            std::vector<std::string>& sResult);

// Position (1-based, in UTF-16 units as the documents count characters) of the last match of
// sought in text that begins at or before start (-1: the end), 0 when none; nullopt when an
// argument is missing (Null). Empty text: 0; empty sought: start as given. compare 1 ignores
// the case of ASCII letters.
std::optional<long> InStrRev(const std::optional<std::string>& text,
                             const std::optional<std::string>& sought, long start = -1,
                             int compare = 0);

}  // namespace docs
