#include "platform/inet/http.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/text/text.h"

namespace inet {

namespace {

std::once_flag g_curlInit;
std::mutex g_sessionMutex;
std::shared_ptr<Session> g_session;
std::mutex g_limitsMutex;
bool g_limitsRead = false;
HttpLimits g_limits;

// A whole number above 0 from the environment, else `fallback`.
long long FromEnvironment(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v, &end, 10);
  if (errno != 0 || *end != '\0' || n <= 0) return fallback;
  return n;
}

// Limits with every value of 0 or below replaced by its default.
HttpLimits WithDefaults(HttpLimits l) {
  const HttpLimits d;
  if (l.connectTimeoutMs <= 0) l.connectTimeoutMs = d.connectTimeoutMs;
  if (l.replyTimeoutMs <= 0) l.replyTimeoutMs = d.replyTimeoutMs;
  if (l.maxReplyBytes <= 0) l.maxReplyBytes = d.maxReplyBytes;
  return l;
}

// The cancel flag of the running thread's requests (HttpCancelScope), null when none.
thread_local std::shared_ptr<const std::atomic<bool>> t_cancel;

int CheckCancel(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

void InitCurl() {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body as it arrives, never beyond the size limit: a reply that would pass it cancels
// the request (a short count makes libcurl stop).
struct BodySink {
  std::string* body = nullptr;
  long long limit = 0;
  bool tooLarge = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (static_cast<long long>(sink->body->size() + n) > sink->limit) {
    sink->tooLarge = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

struct HeaderState {
  std::vector<Cookie>* cookies = nullptr;
  // The blank line that ends the last status line's headers came. libcurl reports a connection
  // closed in the middle of the headers (or right after the status line) as a reply without
  // error, so the end of the headers is checked here.
  bool ended = false;
};

size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HeaderState*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    state->ended = false;  // an interim reply's headers came before: these are the reply's own
  } else if (line == "\r\n" || line == "\n") {
    state->ended = true;
  }
  static const std::string kName = "set-cookie:";
  if (state->cookies && line.size() > kName.size() &&
      text::ToLowerAscii(line.substr(0, kName.size())) == kName) {
    std::string v = line.substr(kName.size());
    // The name=value pair ends at the first attribute or at the line end.
    v = text::TrimBlanks(v.substr(0, v.find_first_of(";\r\n")));
    const auto eq = v.find('=');
    if (eq != std::string::npos && eq > 0) {
      state->cookies->push_back({v.substr(0, eq), v.substr(eq + 1)});
    }
  }
  return size * count;
}

// Form encoding of CP932 bytes: letters, digits and "-_.*" as they are, everything else %XX.
std::string FormEncode(const std::string& utf8) {
  static const std::string kKeep = std::string(text::kAsciiAlnum) + "-_.*";
  return text::PercentEncode(text::Utf8ToCp932(utf8), kKeep);
}

std::string Authority(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

HttpResult Perform(const std::string& host, int port, const std::string& pathAndQuery,
                   const std::string* postBody, std::vector<Cookie>* setCookies) {
  HttpResult result;
  InitCurl();
  if (host.empty() || port <= 0 || port > 65535) {
    result.error = kHttpNoConnection;
    result.detail = "no host or port";
    return result;
  }
  if (pathAndQuery.empty() || pathAndQuery.front() != '/') {
    result.error = kHttpNoRequest;
    result.detail = "the page path does not start with /";
    return result;
  }
  const std::shared_ptr<const std::atomic<bool>> cancel = t_cancel;
  if (cancel && cancel->load()) {
    result.error = kHttpCancelled;
    result.detail = "cancelled";
    return result;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = kHttpNoSession;
    result.detail = "libcurl could not be set up";
    return result;
  }
  const std::string url = "http://" + Authority(host, port) + pathAndQuery;
  std::string cookie;
  if (auto session = BrowserSession()) cookie = session->CookieHeaderFor(host, port);
  HeaderState headers{setCookies, false};
  const HttpLimits limits = CurrentHttpLimits();
  BodySink sink{&result.body, limits.maxReplyBytes};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.replyTimeoutMs);
  // A length announced above the limit is refused before any of the body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxReplyBytes));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "VB WinInet Agent");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  if (!cookie.empty()) curl_easy_setopt(curl, CURLOPT_COOKIE, cookie.c_str());
  if (postBody) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (cancel) {
    // libcurl calls this several times a second, also while no byte moves.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckCancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel.get()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    result.error = kHttpCancelled;
    result.detail = "cancelled";
    std::string().swap(result.body);
  } else if (rc == CURLE_OPERATION_TIMEDOUT || sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    // A limit ends the request as a failure, whatever arrived before: part of a reply is no
    // reply, and the memory goes back at once.
    result.error = rc == CURLE_OPERATION_TIMEDOUT ? kHttpTimeout : kHttpReplyTooLarge;
    result.detail = rc == CURLE_OPERATION_TIMEDOUT ? curl_easy_strerror(rc)
                                                   : "the reply is larger than the size limit";
    std::string().swap(result.body);
  } else if (result.status == 0 && result.body.empty() &&
             (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR)) {
    // The request went out, then the connection closed (or was reset) with nothing said: the
    // other end may have acted on it. That is neither nobody answering nor another program's
    // reply, and a change asked for this way has to be read back, not called failed.
    result.error = kHttpCutAfterSend;
    result.detail = curl_easy_strerror(rc);
  } else if (result.status == 0 && (rc == CURLE_UNSUPPORTED_PROTOCOL ||
                                     rc == CURLE_WEIRD_SERVER_REPLY)) {
    // The connection was taken, but what came back is no HTTP reply (bytes without a status
    // line, read by libcurl as HTTP/0.9): another program holds that address, which is not the
    // same as nobody answering.
    result.error = kHttpNotHttp;
    result.detail = curl_easy_strerror(rc);
    std::string().swap(result.body);
  } else if (rc != CURLE_OK && result.status == 0) {
    // Nothing came back: the request never reached an answering server.
    result.error = (rc == CURLE_URL_MALFORMAT) ? kHttpNoRequest : kHttpSendFailed;
    result.detail = curl_easy_strerror(rc);
  } else if (rc != CURLE_OK || !headers.ended) {
    // The answer began, then the connection ended before all of it came (in the headers, or
    // short of the announced length; closed, reset or a read failing). Part of a reply is no
    // reply: a shorter list or none at all is not what the server holds, and the request was
    // received, so it is the cut after sending, whose change has to be read back.
    result.error = kHttpCutAfterSend;
    result.detail = curl_easy_strerror(rc);
    std::string().swap(result.body);
  }
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace

HttpCancelScope::HttpCancelScope(std::shared_ptr<const std::atomic<bool>> flag)
    : previous_(std::move(t_cancel)) {
  t_cancel = std::move(flag);
}

HttpCancelScope::~HttpCancelScope() { t_cancel = std::move(previous_); }

bool ParseServerText(const std::string& serverText, ServerAddress& out) {
  const auto colon = serverText.find(':');
  if (colon == std::string::npos) {
    out = {serverText, 80};
    return true;
  }
  const std::string portText = serverText.substr(colon + 1);
  if (portText.empty() || portText.size() > 5) return false;
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return false;
  out = {serverText.substr(0, colon), port};
  return true;
}

void Session::SetCookie(const std::string& name, const std::string& value) {
  for (auto& c : cookies_) {
    if (c.name == name) {
      c.value = value;
      return;
    }
  }
  cookies_.push_back({name, value});
}

std::string Session::CookieHeaderFor(const std::string& host, int port) const {
  if (port != port_ || !text::EqualsNoCase(host, host_)) return "";
  std::string header;
  for (const auto& c : cookies_) {
    if (!header.empty()) header += "; ";
    header += c.name + "=" + c.value;
  }
  return header;
}

bool Session::LoadCookieJar(const std::string& path, std::string& errText) {
  // Every failure names the way on: the curl login of the same host name as the page address,
  // which writes the file.
  const std::string login = "ページのアドレスと同じホスト名で curl でログインし直してください（curl -s -c " +
                            path + " -d USER_ID=... --data-urlencode PASSWORD@... \"http://" + host_ +
                            ":" + std::to_string(port_) + "/login\"）。";
  std::string bytes, readErr;
  if (!text::ReadFile(path, bytes, readErr)) {
    errText = "cookie ファイル " + path + " を読めません（" + readErr + "）。" + login;
    return false;
  }
  const long long now = static_cast<long long>(std::time(nullptr));
  int taken = 0;
  std::string otherHosts;  // hosts the file holds cookies for, when not this one
  for (std::string line : text::SplitLines(bytes)) {
    static const std::string kHttpOnly = "#HttpOnly_";
    if (line.rfind(kHttpOnly, 0) == 0) {
      line.erase(0, kHttpOnly.size());
    } else if (line.empty() || line[0] == '#') {
      continue;
    }
    const std::vector<std::string> f = text::Split(line, "\t");
    if (f.size() != 7) continue;
    std::string domain = f[0];
    if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
    if (!text::EqualsNoCase(domain, host_)) {
      if (otherHosts.find(domain) == std::string::npos) {
        otherHosts += (otherHosts.empty() ? "" : "、") + domain;
      }
      continue;
    }
    long long expires = 0;
    try {
      expires = std::stoll(f[4]);
    } catch (...) {
      continue;
    }
    if (expires != 0 && expires < now) continue;
    SetCookie(f[5], f[6]);
    ++taken;
  }
  if (taken == 0) {
    errText = "cookie ファイル " + path + " に " + host_ + " のログインがありません（" +
              (otherHosts.empty()
                   ? std::string("ログインが断られたか、まだログインしていません")
                   : "あるのは " + otherHosts +
                         " のログインです。localhost と 127.0.0.1 は別のホスト名として扱われます") +
              "）。" + login;
    return false;
  }
  return true;
}

bool Session::Login(const std::string& userId, const std::string& password,
                    std::string& errText) {
  const std::string body = "USER_ID=" + FormEncode(userId) + "&PASSWORD=" + FormEncode(password);
  std::vector<Cookie> set;
  const HttpResult r = HttpPostForm(host_, port_, "/login", body, &set);
  // A failure is a reply code, as a document's request gives it: the service's own code, or
  // the transport's; a page or text of another server is never shown as it came.
  if (r.error != kHttpOk) {
    errText = "ERROR:" + std::to_string(r.error);
    return false;
  }
  const std::string reply = text::Cp932ToUtf8(r.body);
  if (r.status != 200 || reply != "OK") {
    if (reply.rfind("ERROR:", 0) == 0 && reply.find('<') == std::string::npos) {
      errText = reply.substr(0, reply.find_first_of("\r\n"));
    } else if (r.status != 200) {
      errText = "ERROR:HTTP " + std::to_string(r.status);
    } else {
      errText = "ERROR:" + std::to_string(kHttpNotHttp);
    }
    return false;
  }
  for (const auto& c : set) SetCookie(c.name, c.value);
  return true;
}

HttpLimits CurrentHttpLimits() {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  if (!g_limitsRead) {
    const HttpLimits d;
    g_limits.connectTimeoutMs = static_cast<long>(
        FromEnvironment("ORGSHIFT_HTTP_CONNECT_TIMEOUT_MS", d.connectTimeoutMs));
    g_limits.replyTimeoutMs =
        static_cast<long>(FromEnvironment("ORGSHIFT_HTTP_REPLY_TIMEOUT_MS", d.replyTimeoutMs));
    g_limits.maxReplyBytes = FromEnvironment("ORGSHIFT_HTTP_MAX_REPLY_BYTES", d.maxReplyBytes);
    g_limitsRead = true;
  }
  return g_limits;
}

void SetHttpLimits(const HttpLimits& limits) {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  g_limits = WithDefaults(limits);
  g_limitsRead = true;
}

void SetBrowserSession(std::shared_ptr<Session> session) {
  std::lock_guard<std::mutex> lock(g_sessionMutex);
  g_session = std::move(session);
}

std::shared_ptr<Session> BrowserSession() {
  std::lock_guard<std::mutex> lock(g_sessionMutex);
  return g_session;
}

HttpResult HttpGet(const std::string& host, int port, const std::string& pathAndQuery) {
  return Perform(host, port, pathAndQuery, nullptr, nullptr);
}

HttpResult HttpGetUrl(const std::string& url) {
  static const std::string kScheme = "http://";
  if (text::ToLowerAscii(url.substr(0, kScheme.size())) != kScheme) {
    HttpResult r;
    r.error = kHttpNoRequest;
    r.detail = "not an http address";
    return r;
  }
  const std::string rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  ServerAddress addr;
  if (!ParseServerText(authority, addr)) {
    HttpResult r;
    r.error = kHttpNoConnection;
    r.detail = "bad port";
    return r;
  }
  return Perform(addr.host, addr.port, path, nullptr, nullptr);
}

HttpResult HttpPostForm(const std::string& host, int port, const std::string& path,
                        const std::string& formBody, std::vector<Cookie>* setCookies) {
  return Perform(host, port, path, &formBody, setCookies);
}

}  // namespace inet
