// Synchronous HTTP over libcurl, in place of the browser's WinINet HTTP stack: one GET per
// call (HTTP/1.0, no connection reuse, nothing cached), WinINet-style failure numbers, and the
// browser's session cookies, which travel only to the server that set them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace inet {

// WinINet-style failure numbers of a request (0: the request was made and answered).
enum HttpError {
  kHttpOk = 0,
  kHttpNoSession = -1,     // no internet session (libcurl could not be set up)
  kHttpNoConnection = -2,  // no connection handle for the host and port
  kHttpNoRequest = -3,     // no request handle for the path and query
  kHttpSendFailed = -4,    // the request could not be sent (unreachable, refused)
  // A limit of HttpLimits was hit. The numbers are WinINet's, negated to stay apart from the
  // four above, so a failure text reads "ERROR:-12002" in the form of "ERROR:-4".
  kHttpTimeout = -12002,        // ERROR_INTERNET_TIMEOUT: no connection or no whole reply in time
  kHttpReplyTooLarge = -12017,  // ERROR_INTERNET_OPERATION_CANCELLED: the reply passed the size
                                // limit and the transport cancelled the request
  kHttpCancelled = -12017,      // ERROR_INTERNET_OPERATION_CANCELLED as well: the thread's cancel
                                // flag (HttpCancelScope) was set
  // ERROR_HTTP_INVALID_SERVER_RESPONSE: something answered at the address, but not as an HTTP
  // server does (no status line): another program holds that host and port.
  kHttpNotHttp = -12152,
  // ERROR_INTERNET_CONNECTION_ABORTED: the connection was taken and the request sent, then the
  // connection closed or was reset before any reply came. Unlike kHttpSendFailed the request
  // reached the other end, so a change it asked for may have been carried out.
  kHttpCutAfterSend = -12030,
};

// While a scope lives, every request of this layer made on its thread checks `flag` several
// times a second and ends as kHttpCancelled once it is true (a request that would start then
// is not sent). A worker whose owner may go away at any moment (a window that closes) thus
// never waits out a silent server's deadline. Scopes nest; the innermost flag counts.
class HttpCancelScope {
 public:
  explicit HttpCancelScope(std::shared_ptr<const std::atomic<bool>> flag);
  ~HttpCancelScope();
  HttpCancelScope(const HttpCancelScope&) = delete;
  HttpCancelScope& operator=(const HttpCancelScope&) = delete;

 private:
  std::shared_ptr<const std::atomic<bool>> previous_;
};

// The limits every request of this layer runs under, so that no server (silent, slow, or
// sending without end) can hold a document or make it grow without bound. Hitting one ends the
// request as a failure (error kHttpTimeout or kHttpReplyTooLarge; body holds nothing usable).
struct HttpLimits {
  long connectTimeoutMs = 10000;                 // until the TCP connection is made
  long replyTimeoutMs = 60000;                   // the whole request, from start to last byte
  long long maxReplyBytes = 64LL * 1024 * 1024;  // body bytes; far above any organisation's reply
};
// The limits in force for the process. At first use: the defaults above, each replaced by its
// environment variable when that holds a whole number above 0:
//   ORGSHIFT_HTTP_CONNECT_TIMEOUT_MS, ORGSHIFT_HTTP_REPLY_TIMEOUT_MS, ORGSHIFT_HTTP_MAX_REPLY_BYTES.
// Both documents' transports (and the login) go through this layer, so they share them.
HttpLimits CurrentHttpLimits();
// Replaces the limits in force (a value of 0 or below keeps that limit's default).
void SetHttpLimits(const HttpLimits& limits);

struct HttpResult {
  int error = kHttpOk;  // one of HttpError
  long status = 0;      // the HTTP status when the server answered
  std::string body;     // the bytes received (also those before a failing read)
  std::string detail;   // libcurl's text when error is not 0 (never holds cookies or passwords)
};

// A server as the documents name it: host, or host ":" port (only the first colon counts;
// no colon: port 80).
struct ServerAddress {
  std::string host;
  int port = 80;
};
// False when the part after the colon is not a port number (1..65535).
[[nodiscard]] bool ParseServerText(const std::string& serverText, ServerAddress& out);

// One cookie of the browser's session.
struct Cookie {
  std::string name;
  std::string value;
};

// The session cookies of one server. They are sent only on requests to that server's host
// and port, never elsewhere; they live in memory only.
class Session {
 public:
  Session(std::string host, int port) : host_(std::move(host)), port_(port) {}

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::vector<Cookie>& Cookies() const { return cookies_; }
  bool Empty() const { return cookies_.empty(); }

  // Adds or replaces a cookie by name.
  void SetCookie(const std::string& name, const std::string& value);
  // The Cookie header value for a request to host:port; "" for any other server.
  std::string CookieHeaderFor(const std::string& host, int port) const;
  // Takes the unexpired cookies of a cookie file in curl's (Netscape) format whose domain is
  // this session's host. False with a reason when the file cannot be read or holds none.
  [[nodiscard]] bool LoadCookieJar(const std::string& path, std::string& errText);
  // Logs in through the groupware login page: POST /login with USER_ID and PASSWORD (CP932,
  // form-encoded) to this server; keeps the cookies the server sets when it answers "OK".
  // On failure errText says why (the server's reply or the transport's), never the password.
  [[nodiscard]]
  bool Login(const std::string& userId, const std::string& password, std::string& errText);

 private:
  std::string host_;
  int port_;
  std::vector<Cookie> cookies_;
};

// The process-wide session of the hosting browser (none at first). Every request made with
// HttpGet carries its cookies when it goes to the session's server.
void SetBrowserSession(std::shared_ptr<Session> session);
std::shared_ptr<Session> BrowserSession();

// GET http://host:port<pathAndQuery> as HTTP/1.0 on a fresh connection. pathAndQuery is sent
// as the bytes given (the caller encodes). The browser session's cookies go along when the
// session belongs to host:port. Runs under CurrentHttpLimits(), as do the two calls below.
[[nodiscard]]
HttpResult HttpGet(const std::string& host, int port, const std::string& pathAndQuery);

// GET of a whole address (http:// only), with the same rules.
[[nodiscard]] HttpResult HttpGetUrl(const std::string& url);

// POST of a form body (already encoded) to http://host:port<path>; Set-Cookie values of the
// answer are returned in setCookies. Used by the login.
[[nodiscard]]
HttpResult HttpPostForm(const std::string& host, int port, const std::string& path,
                        const std::string& formBody, std::vector<Cookie>* setCookies = nullptr);

}  // namespace inet
