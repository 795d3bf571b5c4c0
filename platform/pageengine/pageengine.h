// The page engine: an HTTP server that hosts web classes.
//
// Every request to a registered page path creates one instance of that page's web class and
// raises its start event `WebClass_Start` once. The instance sees the request through the
// intrinsic objects of its base class:
//   Request.QueryString(name)  query parameters; names without regard to case; values are
//                              percent-decoded into CP932 bytes and converted to UTF-8; an
//                              absent parameter reads as "".
//   Request.Cookie(name)       a request cookie (the session cookie is the engine's own).
//   Response.Write(text)       appends UTF-8 text to the buffered reply; the whole reply goes
//                              out as CP932 "text/plain; charset=Shift_JIS", never cached.
//   Server.MapPath(path)       the physical path of a path relative to the page's folder
//                              under the document root.
//   Session                    the caller's session values (in memory, cookie HttpOnly and
//                              SameSite=Strict, idle timeout from the engine's settings).
//   Application                values shared by every request; each value is replaced whole.
//
// A web class reports a failure that it cannot answer itself by throwing PageError; the
// engine then answers HTTP 500 with the error's "ERROR:" text as the body. Any other
// exception also becomes HTTP 500 with an "ERROR:" body (the clients look only at the body).
//
// The engine also stands in for the groupware's login: POST /login with the form fields
// USER_ID and PASSWORD calls the configured LoginCheck (the host program's: the engine knows
// no table) and, when it accepts, starts a fresh session holding Session("PUB_USR_ID");
// POST /logout ends the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>


namespace pageengine {

// A two-dimensional array of texts, indexed [first index][second index] as the web
// application's arrays are (App_A_strMenuinfo: [field][menu]; App_A_strSec_hierarchical:
// [column][row]).
using Table2D = std::vector<std::vector<std::string>>;

// ---------------------------------------------------------------------------------------------
// Query strings

// One decoded query parameter (UTF-8).
struct QueryParam {
  std::string name;
  std::string value;
};

// Splits a raw query string ("a=1&b=%82%A0") at "&" and the first "=" of each part and
// decodes names and values: percent escapes and "+" give CP932 bytes, which are converted to
// UTF-8 (bytes that are not CP932 become "?"); a NUL byte becomes "?" as well. Empty parts are
// skipped; a part without "=" is a name with an empty value.
std::vector<QueryParam> ParseQueryString(std::string_view raw);

// Splits a Cookie header ("a=1; b=2") into name/value pairs, values as sent.
std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header);

// ---------------------------------------------------------------------------------------------
// Session store

// In-memory sessions keyed by a random id. A session ends after `idleTimeout` without a
// request, at logout, or when the login starts a new one.
class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SessionStore(std::chrono::seconds idleTimeout,
                        std::function<Clock::time_point()> now = &Clock::now);

  // Creates an empty session and returns its id (64 hex characters from a CSPRNG).
  std::string Create();
  // True when the id names a live session; refreshes its idle time. An expired session is
  // removed and gives false.
  bool Touch(const std::string& id);
  void Destroy(const std::string& id);

  // Values of a live session; false when the id names none.
  bool Get(const std::string& id, std::string_view name, std::string& value) const;
  bool Set(const std::string& id, std::string_view name, std::string value);
  bool Remove(const std::string& id, std::string_view name);
  // Names compare without regard to case, as the groupware's session names do.
  size_t Count() const;  // live sessions (expired ones are dropped first)
  // Ends every session whose value `name` is one that `matches` accepts (the caller says which
  // values are the same as the one it means: for a user id, those that name the same user),
  // but the session `keepId`; returns how many ended.
  using ValueMatch = std::function<bool(const std::string& value)>;
  size_t EndSessionsWith(std::string_view name, const ValueMatch& matches,
                         const std::string& keepId = "");

  std::chrono::seconds IdleTimeout() const { return idleTimeout_; }

 private:
  struct Entry {
    std::map<std::string, std::string> values;  // keys upper-cased
    Clock::time_point lastUsed;
  };
  bool LiveLocked(const std::string& id) const;
  void SweepLocked() const;

  std::chrono::seconds idleTimeout_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, Entry> sessions_;
  mutable Clock::time_point lastSweep_{};
};

// ---------------------------------------------------------------------------------------------
// Application values

// A value of the Application store: a text or a two-dimensional array.
using AppValue = std::variant<std::monostate, std::string, Table2D>;

// Values shared by every request. Readers get a snapshot of the whole value; a writer
// replaces a value as a whole. Names compare without regard to case.
class ApplicationObject {
 public:
  std::shared_ptr<const AppValue> Get(std::string_view name) const;  // never null
  // The value as text ("" when absent or an array) / as an array (false when not one).
  std::string GetText(std::string_view name) const;
  bool GetTable(std::string_view name, Table2D& table) const;

  void Set(std::string_view name, AppValue value);
  void Remove(std::string_view name);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const AppValue>> values_;
};

// ---------------------------------------------------------------------------------------------
// Per-request intrinsic objects

class RequestObject {
 public:
  RequestObject() = default;
  RequestObject(std::string method, std::string path, std::string rawQuery,
                std::vector<std::pair<std::string, std::string>> cookies, std::string remoteAddr);

  // The first parameter of that name (without regard to case); "" when absent.
  std::string QueryString(std::string_view name) const;
  bool HasQueryString(std::string_view name) const;
  const std::vector<QueryParam>& QueryParams() const { return params_; }
  const std::string& RawQuery() const { return rawQuery_; }

  std::string Cookie(std::string_view name) const;
  const std::string& Method() const { return method_; }
  const std::string& Path() const { return path_; }
  const std::string& RemoteAddr() const { return remoteAddr_; }

 private:
  std::string method_, path_, rawQuery_, remoteAddr_;
  std::vector<QueryParam> params_;
  std::vector<std::pair<std::string, std::string>> cookies_;
};

class ResponseObject {
 public:
  // Appends UTF-8 text to the reply.
  void Write(std::string_view text) { body_.append(text); }
  const std::string& Buffer() const { return body_; }
  // The reply so far, leaving the buffer empty.
  std::string TakeBuffer() { return std::move(body_); }
  void Clear() { body_.clear(); }
  int Status() const { return status_; }
  void SetStatus(int status) { status_ = status; }

 private:
  std::string body_;
  int status_ = 200;
};

class ServerObject {
 public:
  ServerObject() = default;
  // documentRoot: the engine's root folder; pageFolder: the page's folder relative to it
  // ("asp/orgshift/Server").
  ServerObject(std::string documentRoot, std::string pageFolder);

  // The physical path of `path` ("\" read as "/") relative to the page's folder; a path that
  // starts with "/" is relative to the document root. "./" gives the page's folder itself,
  // without a trailing "/". "." and ".." are resolved; a path that would leave the document
  // root gives "".
  std::string MapPath(std::string_view path) const;
  const std::string& DocumentRoot() const { return root_; }

 private:
  std::string root_;
  std::string pageFolder_;
};

// The caller's session as the web class sees it. Reading a session that does not exist gives
// nothing; the first Set starts a new session (the engine then sends its cookie).
class SessionObject {
 public:
  SessionObject() = default;
  SessionObject(SessionStore* store, std::string id) : store_(store), id_(std::move(id)) {}

  bool Exists() const { return !id_.empty(); }
  // True when the session holds a value under `name` (an empty text included).
  bool Contains(std::string_view name) const;
  bool Get(std::string_view name, std::string& value) const;
  std::string operator()(std::string_view name) const;  // "" when absent
  void Set(std::string_view name, std::string value);
  void Remove(std::string_view name);
  void Abandon();
  // Ends every other session whose value `name` `matches` accepts (see SessionStore).
  size_t EndOthersWith(std::string_view name, const SessionStore::ValueMatch& matches);

  const std::string& Id() const { return id_; }
  bool Started() const { return started_; }  // a new session was created in this request

 private:
  SessionStore* store_ = nullptr;
  std::string id_;
  bool started_ = false;
};

// Thrown by a web class for a failure that the engine reports (HTTP 500). `what()` is the
// whole body and must start with "ERROR:".
class PageError : public std::runtime_error {
 public:
  explicit PageError(const std::string& body) : std::runtime_error(body) {}
};

// Everything one request hands to its web-class instance.
struct PageContext {
  RequestObject request;
  ResponseObject response;
  ServerObject server;
  SessionObject session;
  ApplicationObject* application = nullptr;
};

// Writes one line to the service's log (standard error, after "orgshift_s: "), every control
// character of it replaced, so that no value inside can forge a line.
void LogLine(const std::string& what);

// Base of every web class. Derived classes implement WebClass_Start, the one event the
// engine raises; the intrinsic objects are available from the constructor on.
class WebClass {
 public:
  explicit WebClass(PageContext& ctx)
      : Request(ctx.request), Response(ctx.response), Server(ctx.server),
        Session(ctx.session), Application(*ctx.application) {}
  virtual ~WebClass() = default;
  WebClass(const WebClass&) = delete;
  WebClass& operator=(const WebClass&) = delete;

  virtual void WebClass_Start() = 0;

  // The intrinsic objects (public, so that members written as free functions over the class
  // reach them the same way).
  const RequestObject& Request;
  ResponseObject& Response;
  const ServerObject& Server;
  SessionObject& Session;
  ApplicationObject& Application;
};

using WebClassFactory = std::function<std::unique_ptr<WebClass>(PageContext&)>;

// ---------------------------------------------------------------------------------------------
// Groupware login stand-in

// Refused: not checked at all (too many failures lately); errText says why, for the log.
// DbRefused: like Failed, but the database runs and refused the service's own login to it (its
// password, its user, its connection limit): a fault of the setup, not a stopped server.
enum class LoginResult { Accepted, Rejected, Failed, Refused, DbRefused };
// Checks a user id and password; on Accepted, `userId` is set to the stored user id (which
// becomes Session("PUB_USR_ID")). Failed means the check itself could not run (database down);
// errText then says why and never holds the password.
using LoginCheck = std::function<LoginResult(const std::string& userIdIn, const std::string& password,
                                             std::string& userId, std::string& errText)>;
// The same, also giving `stamp`: a mark of the credentials the user logged in with, which the
// new session keeps as Session(kSessionStampName), so that a session check can compare it with
// the stored ones and end a session whose user has had a new password since.
using LoginCheckStamped = std::function<LoginResult(
    const std::string& userIdIn, const std::string& password, const std::string& clientAddr,
    std::string& userId, std::string& stamp, std::string& errText)>;
constexpr const char* kSessionStampName = "PUB_USR_STAMP";
// The same with the client's address, for checks that slow down repeated failures.
using LoginCheckFrom = std::function<LoginResult(
    const std::string& userIdIn, const std::string& password, const std::string& clientAddr,
    std::string& userId, std::string& errText)>;

// ---------------------------------------------------------------------------------------------
// Menu file

// Reads the groupware's menu file (CP932 or UTF-8): one menu per line "code,name[,shown]"
// where shown "0" keeps the menu out of App_strDispMenu (anything else, or nothing, shows it);
// "#" starts a comment, blank lines are skipped. Fills App_A_strMenuinfo ([0][i] code,
// [1][i] name) and App_strDispMenu ("/01/02/.../", "" when no menu is shown).
bool LoadMenuFile(const std::string& path, Table2D& menuInfo, std::string& dispMenu,
                  std::string& errText);

// ---------------------------------------------------------------------------------------------
// The engine

struct EngineConfig {
  std::string documentRoot;          // folder under which pages map their paths
  std::string host = "127.0.0.1";
  int port = 8080;                   // 0: any free port (see Engine::Port)
  // Worker threads: a connection holds one from its request's first byte to its reply, and a
  // keep-alive connection holds one while it waits for its next request (keepAliveIdle at
  // most), so there must be more than the clients that are busy at the same time.
  int threads = 96;
  // A request must arrive whole (headers and body) within this time, counted from the
  // connection's start or from the previous reply plus keepAliveIdle; otherwise the
  // connection is closed.
  std::chrono::seconds requestDeadline{10};
  // An idle keep-alive connection is closed after this time without a new request.
  std::chrono::seconds keepAliveIdle{5};
  std::chrono::seconds sessionIdleTimeout{20 * 60};
  std::string sessionCookieName = "ORGSESSIONID";
};

class Engine {
 public:
  explicit Engine(EngineConfig config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers a web class at a page path ("/asp/orgshift/Server/SHIFTSRV.ASP"); paths compare
  // without regard to case. The page's folder under the document root is the path's folder.
  void AddPage(const std::string& urlPath, WebClassFactory factory);
  // Enables POST /login and POST /logout with this check.
  void SetLoginCheck(LoginCheck check);
  void SetLoginCheck(LoginCheckFrom check);
  void SetLoginCheck(LoginCheckStamped check);

  ApplicationObject& Application() { return application_; }
  SessionStore& Sessions() { return *sessions_; }
  const EngineConfig& Config() const { return config_; }

  // Binds the listening socket; false with errText when that fails.
  bool Bind(std::string& errText);
  int Port() const;  // the bound port
  // Serves until Stop (blocking). Bind first. True when serving ended because Stop was
  // called; false when the listener failed (or the engine was not bound, or ran before).
  bool Run();
  // Ends serving, whenever it is called after Bind: before Run, while Run starts, or while it
  // serves (Run then returns at once or as soon as the requests under way are answered).
  void Stop();

  // Handles one request without the network (used by Run's handlers and by unit tests).
  struct RawReply {
    int status = 200;
    std::string body;  // CP932 bytes
    std::vector<std::pair<std::string, std::string>> headers;
  };
  RawReply Handle(const std::string& method, const std::string& path, const std::string& rawQuery,
                  const std::string& cookieHeader, const std::string& formBody,
                  const std::string& remoteAddr);

 private:
  struct Impl;
  EngineConfig config_;
  ApplicationObject application_;
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pageengine
