// Synchronous HTTP over libcurl, in place of the browser's WinINet HTTP stack: one GET per
// call (HTTP/1.0, no connection reuse, nothing cached), WinINet-style failure numbers, and the
// browser's session cookies, which travel only to the server that set them.
#pragma once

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
  kHttpSendFailed = -4,    // the request could not be sent (unreachable, refused, no answer)
};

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
bool ParseServerText(const std::string& serverText, ServerAddress& out);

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
  bool LoadCookieJar(const std::string& path, std::string& errText);
  // Logs in through the groupware login page: POST /login with USER_ID and PASSWORD (CP932,
  // form-encoded) to this server; keeps the cookies the server sets when it answers "OK".
  // On failure errText says why (the server's reply or the transport's), never the password.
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
// session belongs to host:port.
HttpResult HttpGet(const std::string& host, int port, const std::string& pathAndQuery);

// GET of a whole address (http:// only), with the same rules.
HttpResult HttpGetUrl(const std::string& url);

// POST of a form body (already encoded) to http://host:port<path>; Set-Cookie values of the
// answer are returned in setCookies. Used by the login.
HttpResult HttpPostForm(const std::string& host, int port, const std::string& path,
                        const std::string& formBody, std::vector<Cookie>* setCookies = nullptr);

}  // namespace inet
