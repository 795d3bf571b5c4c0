#include "documents/common/transport.h"

#include <algorithm>

#include "platform/inet/http.h"
#include "platform/text/text.h"

namespace docs {

namespace {

// The request line must stay one line of printable ASCII: bytes that a caller left
// unencoded (a space in a password, a CP932 byte) go as %XX, which the server decodes to the
// same bytes.
std::string RequestLineBytes(const std::string& utf8) {
  // Every printable ASCII character but "#" (it would end the request target); "%" stays, as
  // the query is encoded already.
  static const std::string kKeep =
      std::string(text::kAsciiAlnum) + "!\"$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  return text::PercentEncode(text::Utf8ToCp932(utf8), kKeep);
}

std::u16string ToUtf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = utf8[i];
    char32_t cp = c;
    int n = 1;
    if (c >= 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      n = 2;
    }
    for (int k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// True when a reply body is an HTML or XML document (after leading white space).
bool IsWebPage(const std::string& body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
  if (body.size() - i >= 3 && body.compare(i, 3, "\xEF\xBB\xBF") == 0) i += 3;  // a UTF-8 mark
  for (const char* start : {"<!doctype", "<html", "<?xml", "<head", "<body"}) {
    const std::string head = body.substr(i, std::string(start).size());
    if (text::EqualsNoCase(head, start)) return true;
  }
  return false;
}

// True when a value has the shape of a field of kind `kind` of a record layout (see
// CheckRecords).
bool FieldFits(char kind, std::string_view v) {
  switch (kind) {
    case 'c': {
      // Blanks that pad a value out to a fixed width are no part of it. Marks such as quotes
      // and brackets are allowed: an id may hold them, and a JSON document or markup is told
      // by its form as a whole (ForeignText).
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      return v.find_first_of(" \t") == std::string_view::npos &&
             v.find("\xE3\x80\x80") == std::string_view::npos;  // the full-width blank
    }
    case 'f':
      return v == "0" || v == "1";
    case 'n':
      return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
    default:
      return true;
  }
}

// True when the text as a whole has a form the service never writes: more than one line or
// another control character (a value's own become blanks), a JSON document or markup (which
// open and close with their brackets, while each of the service's replies begins or ends with a
// code or a number, which hold none of them), or an HTTP status line.
bool ForeignText(std::string_view reply) {
  for (unsigned char c : reply) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  const std::string t = text::TrimBlanks(reply);
  if (t.empty()) return false;
  if (t.rfind("HTTP/", 0) == 0) return true;
  const char first = t.front(), last = t.back();
  return ((first == '{' || first == '[') && (last == '}' || last == ']')) ||
         (first == '<' && last == '>');
}

std::string CheckReplyForm(const std::string& reply, std::string_view layout, bool oneRecord) {
  if (IsErrorReply(reply)) return reply;
  if (reply.empty()) return oneRecord ? ForeignReply() : reply;
  if (layout.empty() || ForeignText(reply)) return ForeignReply();
  size_t fields = 0;
  for (size_t pos = 0;; ++fields) {
    const size_t comma = reply.find(',', pos);
    const std::string_view value =
        std::string_view(reply).substr(pos, comma == std::string::npos ? std::string::npos
                                                                       : comma - pos);
    if (!FieldFits(layout[fields % layout.size()], value)) return ForeignReply();
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  ++fields;
  const bool whole = fields % layout.size() == 0;
  return whole && (!oneRecord || fields == layout.size()) ? reply : ForeignReply();
}

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c; }

}  // namespace

std::string GetRequestData(const std::string& strServer, const std::string& strASPFile,
                           const std::string& strSendStr, const std::string& strTest) {
  inet::ServerAddress addr;
  const bool addrOk = inet::ParseServerText(strServer, addr);
  if (!text::TrimSpaces(strTest).empty()) {
    // The direct form: the address alone, no query and no port; a failure is an empty reply.
    const std::string host = strServer.substr(0, strServer.find(':'));
    const inet::HttpResult r = inet::HttpGetUrl("http://" + host + RequestLineBytes(strASPFile));
    if (r.error == inet::kHttpTimeout || r.error == inet::kHttpReplyTooLarge) {
      return "ERROR:" + std::to_string(r.error);
    }
    if (r.error != inet::kHttpOk) return "";
    if (r.status < 200 || r.status > 299) return "ERROR:HTTP " + std::to_string(r.status);
    return text::Cp932ToUtf8(r.body);
  }
  if (!addrOk) return "ERROR:" + std::to_string(inet::kHttpNoConnection);
  const inet::HttpResult r =
      inet::HttpGet(addr.host, addr.port, RequestLineBytes(strASPFile + "?" + strSendStr));
  if (r.error != inet::kHttpOk) return "ERROR:" + std::to_string(r.error);
  if (r.status < 200 || r.status > 299) return "ERROR:HTTP " + std::to_string(r.status);
  // The service answers its requests with plain text, never with a web page: a page is
  // another web server on that address and port (its start page for every path), not data.
  // It writes CP932 text, so bytes that are not are another program's too.
  if (IsWebPage(r.body) || !text::IsValidCp932(r.body)) return ForeignReply();
  return text::Cp932ToUtf8(r.body);
}

bool SameCode(std::string_view a, std::string_view b) { return text::EqualsNoCase(a, b); }

bool IsErrorReply(const std::string& reply) { return reply.rfind("ERROR:", 0) == 0; }

std::string CutReply() { return "ERROR:" + std::to_string(inet::kHttpCutAfterSend); }

std::string ForeignReply() { return "ERROR:" + std::to_string(inet::kHttpNotHttp); }

std::string CheckRecords(const std::string& reply, std::string_view layout) {
  return CheckReplyForm(reply, layout, false);
}

std::string CheckRecord(const std::string& reply, std::string_view layout) {
  return CheckReplyForm(reply, layout, true);
}

std::string UrlEncode(const std::string& strSource) {
  // The lead byte of a double-byte character (0x81-0x9F, 0xE0-0xEF) is escaped together with the
  // byte after it, even when that byte is a letter; a space goes as "+".
  static const std::string kKeep = std::string(text::kAsciiAlnum) + "@*-._";
  const std::string bytes = text::Utf8ToCp932(strSource);
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char b = bytes[i];
    if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF)) {
      const size_t n = std::min<size_t>(2, bytes.size() - i);
      out += text::PercentEncode(std::string_view(bytes).substr(i, n), "");
      i += n - 1;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += text::PercentEncode(std::string_view(bytes).substr(i, 1), kKeep);
    }
  }
  return out;
}

std::string OrgQuery(const std::string& reqNo, const std::string& dbFlg,
                     const QueryParams& params) {
  std::string q = "ReqNo=" + reqNo + "&DBFlg=" + dbFlg;
  for (const auto& [name, value] : params) q += "&" + name + "=" + value;
  return q;
}

bool GetToken(std::string& remaining, std::string& token, int delimiterCode) {
  TokenReader reader(remaining, delimiterCode);
  if (!reader.Next(token)) return false;
  remaining.erase(0, reader.Position());
  return true;
}

bool TokenReader::Next(std::string& token) {
  if (pos_ >= text_.size()) return false;
  const size_t p = text_.find(delimiter_, pos_);
  const size_t end = p == std::string_view::npos ? text_.size() : p;
  token.assign(text::Utf8Head(text_.substr(pos_, end - pos_), kMaxTokenChars));
  pos_ = p == std::string_view::npos ? text_.size() : p + 1;
  return true;
}

void SplitS(const std::string& sText, const std::string& sDelimiter,
            std::vector<std::string>& sResult) {
  if (sText.empty()) return;
  std::vector<std::string> pieces = text::Split(sText, sDelimiter);
  // A trailing delimiter ends the text without opening a last piece.
  if (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  sResult = std::move(pieces);
}

std::optional<long> InStrRev(const std::optional<std::string>& text,
                             const std::optional<std::string>& sought, long start,
                             int compare) {
  if (!text || !sought) return std::nullopt;
  if (text->empty()) return 0;
  if (sought->empty()) return start;
  std::u16string t = ToUtf16(*text);
  std::u16string s = ToUtf16(*sought);
  if (compare == 1) {
    std::transform(t.begin(), t.end(), t.begin(), FoldAscii);
    std::transform(s.begin(), s.end(), s.begin(), FoldAscii);
  }
  long end = static_cast<long>(t.size());
  if (start != -1 && start < end) end = start;
  if (end < 1) return 0;
  // Only matches that begin at or before `end` count.
  const long cut = std::min<long>(static_cast<long>(t.size()), end + static_cast<long>(s.size()) - 1);
  t.resize(cut);
  long found = 0;
  for (size_t from = 0;;) {
    const auto p = t.find(s, from);
    if (p == std::u16string::npos) break;
    found = static_cast<long>(p) + 1;
    from = p + 1;
  }
  return found;
}

}  // namespace docs
