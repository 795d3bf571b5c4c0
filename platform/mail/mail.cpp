/*
 * Sends mail over SMTP with libcurl from a message built wholly in memory. SendMail checks the
 * server, recipients, sender and attachments in turn and returns an error text at the first fault,
 * before it opens a connection. It then joins headers and base64 parts into one string, which
 * ReadCallback feeds to curl piece by piece. An empty return value means curl reported success.
 * The state kept between calls is the one-time curl setup in GlobalInit and constant tables.
 */
#include "platform/mail/mail.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace mail {
namespace {

// Base64 in lines of 76 characters, each ended by CRLF.
std::string Base64Lines(std::string_view in) {
  std::string b = crypto::Base64(in), out;
  // The last line may be shorter but still gets its CRLF: 100 characters give lines of 76 and 24.
  // Empty input gives no line.
  for (size_t i = 0; i < b.size(); i += 76) {
    out += b.substr(i, 76);
    out += "\r\n";
  }
  return out;
}

// Takes bytes as unsigned, so the bytes of multi-byte UTF-8 characters (0x80 and up) do not count
// as controls.
bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Splits "Name <addr>" into its parts; a plain address has no name.
void ParseSender(const std::string& sender, std::string& name, std::string& address) {
  std::string s = text::TrimBlanks(sender);
  size_t lt = s.rfind('<');
  if (!s.empty() && s.back() == '>' && lt != std::string::npos) {
    name = text::TrimBlanks(s.substr(0, lt));
    // The length leaves out both brackets: in "A <b@c>" the size is 7 and lt is 2, so 3 characters
    // remain, "b@c".
    address = text::TrimBlanks(s.substr(lt + 1, s.size() - lt - 2));
    // The size test keeps a name that is a single quote mark from matching as both its front and
    // its back.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
      name = name.substr(1, name.size() - 2);
  } else {
    name.clear();
    address = s;
  }
}

// Day and month names come from fixed tables, so the process locale cannot change the header.
std::string RfcDate(std::time_t t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&t, &tm);
  // Minutes east of UTC: 32400 seconds give 540, printed as +0900. The sign is printed apart, so
  // the hours and minutes use the absolute value: -210 gives -0330.
  long off = tm.tm_gmtoff / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec, off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  return buf;
}

// Lines end in CRLF whatever the caller used.
std::string ToCrlf(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r') {
      out += "\r\n";
      // A CR LF pair is one line end, so its LF is skipped; a lone CR or LF also becomes CRLF.
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The bytes an attachment's file name (RFC 2231 "filename*") carries as they are.
const std::string kFileNameKeep = std::string(text::kAsciiAlnum) + ".-_";

// The message and how much of it curl has taken; pos never passes data.size().
struct Upload {
  std::string data;
  size_t pos = 0;
};

// Hands curl the next piece, at most size * nitems bytes. Once all is sent it returns 0, which
// curl takes as the end of the upload.
size_t ReadCallback(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  size_t room = size * nitems;
  size_t n = std::min(room, up->data.size() - up->pos);
  std::memcpy(buffer, up->data.data() + up->pos, n);
  up->pos += n;
  return n;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// An empty port is accepted, and SendMail then uses 25. A colon is not allowed in the host, so
// IPv6 literals are refused.
bool ValidServer(const std::string& host, const std::string& port) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  if (port.empty()) return true;
  // Limiting the length first keeps std::stol from overflowing; 99999 gets this far and fails the
  // range test below.
  if (port.size() > 5) return false;
  for (unsigned char c : port)
    if (!std::isdigit(c)) return false;
  long p = std::stol(port);
  return p > 0 && p < 65536;
}

// The underscore is not in the base64 alphabet, so no line of an encoded part can match the
// boundary.
std::string Boundary() {
  std::random_device rd;
  std::ostringstream os;
  os << "=_mail_" << std::hex << rd() << rd() << rd();
  return os.str();
}

}  // namespace

// The address goes unescaped into headers and SMTP commands, so blanks, control characters, commas
// and angle brackets are refused. The @ is optional: "root" passes, "a@" does not.
bool IsSafeAddress(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  static const std::string_view kAllowed = "!#$%&'*+-/=?^_`{|}~.";
  int at = 0;
  for (unsigned char c : a) {
    if (c == '@') {
      ++at;
      continue;
    }
    if (c >= 0x80 || !(std::isalnum(c) || kAllowed.find(char(c)) != std::string_view::npos))
      return false;
  }
  if (at > 1) return false;
  if (at == 1 && (a.front() == '@' || a.back() == '@')) return false;
  return true;
}

std::string EncodeHeaderText(std::string_view utf8) {
  bool plain = !HasControl(utf8);
  // These characters have a meaning of their own in address headers or encoded words, so text
  // holding one is encoded rather than quoted.
  for (unsigned char c : utf8)
    if (c >= 0x80 || std::strchr("()<>@,;:\"[]\\=?", c)) plain = false;
  if (plain) return std::string(utf8);
  // Encoded words of at most 75 characters: 45 bytes of text give 60 base64 characters.
  // A word never ends inside a UTF-8 character.
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    // For "a" followed by twenty 3-byte characters, byte 45 is inside a character that starts at
    // 43, so the first word takes 43 bytes.
    size_t end = std::min(utf8.size(), i + 45);
    while (end < utf8.size() && end > i && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    // Malformed text made only of continuation bytes would step back to i; cutting at 45 bytes
    // keeps the loop moving.
    if (end == i) end = std::min(utf8.size(), i + 45);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + crypto::Base64(utf8.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string SendMail(const std::string& server, const std::string& recipients,
                     const std::string& sender, const std::string& subject,
                     const std::string& body, const std::string& attachments) {
  // Server: "host" or "host:port".
  std::string srv = text::TrimBlanks(server), host = srv, port;
  if (size_t colon = srv.rfind(':'); colon != std::string::npos) {
    host = srv.substr(0, colon);
    port = srv.substr(colon + 1);
  }
  if (!ValidServer(host, port)) return "メールサーバー名が不正です。(" + srv + ")";

  // Recipients with their markers.
  enum Kind { To, Cc, Bcc };
  // Addresses before the first marker count as To; a marker holds until the next one.
  Kind kind = To;
  std::vector<std::string> to, cc, all;
  for (const std::string& field : text::Split(recipients, "\t")) {
    const std::string entry = text::TrimBlanks(field);
    if (entry.empty()) continue;
    std::string low = text::ToLowerAscii(entry);
    if (low == "to") { kind = To; continue; }
    if (low == "cc") { kind = Cc; continue; }
    if (low == "bcc") { kind = Bcc; continue; }
    if (!IsSafeAddress(entry)) return "宛先アドレスが不正です。(" + entry + ")";
    if (kind == To) to.push_back(entry);
    if (kind == Cc) cc.push_back(entry);
    // Bcc addresses go only into this list, which becomes the SMTP envelope, so no header shows
    // them.
    all.push_back(entry);
  }
  if (all.empty()) return "宛先アドレスがありません。";

  std::string fromName, fromAddr;
  ParseSender(sender, fromName, fromAddr);
  if (!IsSafeAddress(fromAddr)) return "送信者アドレスが不正です。(" + fromAddr + ")";
  if (HasControl(fromName)) return "送信者名が不正です。";

  // Attachments.
  struct Attachment { std::string name, data; };
  std::vector<Attachment> files;
  for (const std::string& field : text::Split(attachments, "\t")) {
    const std::string path = text::TrimBlanks(field);
    if (path.empty()) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) return "添付ファイルを読み込めません。(" + path + ")";
    std::ostringstream os;
    os << in.rdbuf();
    // Only the last part of the path reaches the recipients: "/tmp/a.pdf" is sent as "a.pdf".
    size_t slash = path.find_last_of('/');
    files.push_back({slash == std::string::npos ? path : path.substr(slash + 1), os.str()});
  }

  // The message.
  std::time_t now = std::time(nullptr);
  std::string msg;
  msg += "Date: " + RfcDate(now) + "\r\n";
  msg += "From: " + (fromName.empty() ? fromAddr : EncodeHeaderText(fromName) + " <" + fromAddr + ">") + "\r\n";
  auto joinList = [](const std::vector<std::string>& v) {
    std::string r;
    for (size_t i = 0; i < v.size(); ++i) r += (i ? ",\r\n " : "") + v[i];
    return r;
  };
  // With only Cc or Bcc recipients, an empty group stands in the To header.
  msg += "To: " + (to.empty() ? std::string("undisclosed-recipients:;") : joinList(to)) + "\r\n";
  if (!cc.empty()) msg += "Cc: " + joinList(cc) + "\r\n";
  std::string subj = subject;
  // Line breaks and tabs become blanks, so an otherwise plain subject stays readable instead of
  // being encoded.
  for (auto& c : subj)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  msg += "Subject: " + EncodeHeaderText(subj) + "\r\n";
  {
    std::random_device rd;
    std::ostringstream id;
    size_t at = fromAddr.find('@');
    id << "<" << now << "." << std::hex << rd() << rd() << "@"
       << (at == std::string::npos ? std::string("localhost") : fromAddr.substr(at + 1)) << ">";
    msg += "Message-ID: " + id.str() + "\r\n";
  }
  msg += "MIME-Version: 1.0\r\n";
  // This variable does not get in the way of text::PercentEncode below, since a name before :: is
  // looked up only among namespaces and types.
  std::string text = Base64Lines(ToCrlf(body));
  if (files.empty()) {
    msg += "Content-Type: text/plain; charset=UTF-8\r\n";
    msg += "Content-Transfer-Encoding: base64\r\n\r\n";
    msg += text;
  } else {
    std::string b = Boundary();
    msg += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n";
    msg += "--" + b + "\r\nContent-Type: text/plain; charset=UTF-8\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + text;
    for (const auto& f : files) {
      msg += "--" + b + "\r\nContent-Type: application/octet-stream\r\n"
             "Content-Transfer-Encoding: base64\r\n"
             "Content-Disposition: attachment; filename*=UTF-8''" +
             text::PercentEncode(f.name, kFileNameKeep) + "\r\n\r\n" + Base64Lines(f.data);
    }
    msg += "--" + b + "--\r\n";
  }

  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return "メール送信の準備ができません。";
  curl_slist* rcptRaw = nullptr;
  for (const auto& a : all) {
    curl_slist* next = curl_slist_append(rcptRaw, ("<" + a + ">").c_str());
    // A failed append leaves the old list as it was, so it must be freed here; no smart pointer
    // owns it yet.
    if (!next) {
      curl_slist_free_all(rcptRaw);
      return "メール送信の準備ができません。";
    }
    rcptRaw = next;
  }
  // curl keeps only a pointer to this list, as it does to up and errbuf, so all three must outlive
  // the transfer.
  std::unique_ptr<curl_slist, SlistDeleter> rcpt(rcptRaw);
  std::string url = "smtp://" + host + ":" + (port.empty() ? std::string("25") : port);
  std::string mailFrom = "<" + fromAddr + ">";
  Upload up{msg, 0};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadCallback);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  // Keeps curl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Covers the whole transfer, connecting included, so large attachments must get through within
  // 300 seconds.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // curl may leave the buffer empty; the general text for the code is used then.
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    std::string failure = "メール送信に失敗しました。(" + srv + ": " + detail;
    // The code is 0 when no server reply was received, and is then left out.
    if (code) failure += ", 応答 " + std::to_string(code);
    failure += ")";
    // Control characters, such as line breaks in the detail, become blanks so the message stays on
    // one line.
    for (auto& ch : failure)
      if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
    return failure;
  }
  return "";
}

}  // namespace mail
