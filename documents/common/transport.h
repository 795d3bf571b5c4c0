// The request transport and reply helpers of the browser documents: one synchronous GET per
// request, the URL encoder for values that carry names or free text, and the small text
// helpers that take replies apart. A reply that begins with "ERROR:" is a failure.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace docs {

// GET of strASPFile "?" strSendStr on strServer (host, or host ":" port; port 80 without a
// colon). The reply is the body decoded from CP932 as a whole, or a failure text:
// "ERROR:-1" .. "ERROR:-4" when the request could not be made, "ERROR:-12152" when what
// answered at the address is no HTTP server (another program's port), "ERROR:-12002" when the
// connection or the whole reply did not come in time, "ERROR:-12017" when the reply passed the
// size limit (the limits are inet::CurrentHttpLimits(), see platform/inet/http.h), and
// "ERROR:HTTP <status>" when the server answered with a status other than 2xx (an error or
// login page is not data). A body that is a web page or not CP932 text (the service writes
// nothing else) is ForeignReply().
// A non-blank strTest opens "http://" host strASPFile instead (no query, no port) and answers
// the empty text when that cannot be opened (a limit hit still gives its failure text). None of
// the arguments is changed.
std::string GetRequestData(const std::string& strServer, const std::string& strASPFile,
                           const std::string& strSendStr, const std::string& strTest = "");

// True when the reply is a failure: it begins with "ERROR:" (case-sensitive). The service
// writes its failure code first, before anything else, and names it stores (a section, a
// user's display name, a folder) may hold that text: a read that lists such a name is data.
bool IsErrorReply(const std::string& reply);

// True when two user ids or section codes name one row for the service: its code columns
// compare equal but for the case of the ASCII letters, on both databases ("taro" and "TARO"
// are one user). A row another client stored in other letters is still the row the chart
// reads and changes.
bool SameCode(std::string_view a, std::string_view b);

// The failure text of a reply cut short after the request went out, "ERROR:-12030": the
// service may have acted on the request.
std::string CutReply();

// The failure text of a reply that is not this service's: what answered at the address is
// another program (a web server's page, text of another form), "ERROR:-12152".
std::string ForeignReply();

// The form of the records a request is answered with: all fields of all records joined by ","
// on one line (a comma inside a value comes as a full-width one, a line break as a blank), one
// letter of the layout per field of a record:
//   't'  free text (a name, a mail address, a path, a setting): any characters of the line;
//   'c'  a code or an id: no blank (trailing ones aside), which the ids the service stores
//        never hold and another program's prose does; quotes and brackets may stand in an id;
//   'f'  a flag the service writes itself: "0" or "1";
//   'n'  a number the service writes itself: one or more digits.
// CheckRecords is for a list: the reply itself when it is a failure, empty (no rows) or whole
// records of the layout; ForeignReply() otherwise. CheckRecord is for a request answered with
// exactly one record (as many empty values when there is no row), so an empty reply is
// foreign there too. Foreign besides: more than one line, a control character, and text that
// opens and closes like a JSON document or markup, or opens like an HTTP status line.
std::string CheckRecords(const std::string& reply, std::string_view layout);
std::string CheckRecord(const std::string& reply, std::string_view layout);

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
// last token. Each call copies what remains: to walk a whole reply use TokenReader.
bool GetToken(std::string& remaining, std::string& token, int delimiterCode);

// Walks a text token by token as GetToken does, by position: nothing is copied but the tokens,
// so a walk over a whole reply takes time in proportion to its length. The text must outlive
// the reader.
class TokenReader {
 public:
  // Tokens are counted in 16-bit positions, so none is longer than this many characters: a
  // longer one (which no real reply holds) is cut there, and the rest of it skipped, so one
  // huge value cannot reach the windows.
  static constexpr size_t kMaxTokenChars = 32766;
  explicit TokenReader(std::string_view text, int delimiterCode = ',')
      : text_(text), delimiter_(static_cast<char>(delimiterCode)) {}
  // As GetToken: true when a token was taken; false at the end (then `token` keeps its value).
  bool Next(std::string& token);
  // Takes the next `tokens.size()` tokens into `tokens` (each one that is missing keeps its
  // value); true when the last of them was taken.
  template <size_t N>
  bool Next(std::array<std::string, N>& tokens) {
    bool took = false;
    for (auto& t : tokens) took = Next(t);
    return took;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Characters (bytes) taken so far, delimiters included.
  size_t Position() const { return pos_; }

 private:
  std::string_view text_;
  char delimiter_;
  size_t pos_ = 0;
};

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
