// Connections: opening (or taking a kept session), closing, reconnecting a kept session the
// server ended, and running statements and queries on them.
#include "platform/odbc/internal.h"
#include "platform/text/strings.h"

#include <odbcinst.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace odbc {

int LoginTimeoutSeconds() {
  static const int seconds = [] {
    const char* v = std::getenv("ORG_DB_CONNECT_TIMEOUT");
    const std::optional<int> n = ParseLoginTimeout(v ? v : "");
    if (n) return *n;
    // Not a count of seconds: the default, rather than no limit by a typing slip, and said
    // once, so that a value that was meant is not lost without a word.
    std::fprintf(stderr,
                 "ORG_DB_CONNECT_TIMEOUT=%s is not taken (whole seconds, 0 to 86400; 0 for no "
                 "limit): the login limit is %d s\n",
                 text::SanitizeForLog(v).c_str(), kDefaultLoginTimeout);
    return kDefaultLoginTimeout;
  }();
  return seconds;
}

std::optional<int> ParseLoginTimeout(const std::string& value) {
  if (value.empty()) return kDefaultLoginTimeout;
  if (value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int n = std::stoi(value);
  if (n > kMaxLoginTimeout) return std::nullopt;
  return n;
}

namespace detail {

namespace {

// The lifecycle mutex, or no lock for a driver that bears its connects, disconnects and frees
// beside other threads': one that hangs in a disconnect then holds up no one else.
std::unique_lock<std::mutex> LifecycleTurn(bool sideBySide) {
  return sideBySide ? std::unique_lock<std::mutex>()
                    : std::unique_lock<std::mutex>(LifecycleMutex());
}

}  // namespace

void FreeHandle(SQLHDBC dbc, bool sideBySide) {
  const auto lock = LifecycleTurn(sideBySide);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

bool DisconnectHandle(DbcState& state, Error& err) {
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.DropPrepared();
  }
  SQLHDBC dbc = state.dbc;
  // The session's handle on its connection goes once the driver has let the connection go
  // (until then it would keep the connection open).
  struct Closed {
    DbcState& state;
    ~Closed() { state.socket.reset(); }
  } closed{state};
  const auto lock = LifecycleTurn(state.sideBySide);
  SQLRETURN rc = SQLDisconnect(dbc);
  if (Ok(rc)) return true;
  FillError(err, SQL_HANDLE_DBC, dbc, rc, "disconnect failed");
  // A transaction the driver still holds: roll it back and try once more.
  SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
  SQLDisconnect(dbc);
  return false;
}

void ReleaseHandle(DbcState& state) {
  FreeHandle(state.dbc, state.sideBySide);
  state.dbc = SQL_NULL_HDBC;
}

// Whether the data source's driver must connect with the lifecycle mutex held: every driver
// but PostgreSQL's (it keeps no list of its connections, and a login over the network may take
// the whole login limit, or hang past it, which no disconnect or free should wait for). The
// driver is read from the ODBC files, under the mutex like a connect's own reading.
bool ConnectsAlone(const std::string& dsn) {
  Error ignored;
  const SQLHENV env = Environment(ignored);
  if (env == SQL_NULL_HENV) return true;
  // The data source's driver (the driver manager gives its name as the description) ...
  std::string driver;
  SQLCHAR name[SQL_MAX_DSN_LENGTH + 1];
  SQLCHAR description[512];
  SQLSMALLINT nameLen = 0, descriptionLen = 0;
  for (SQLUSMALLINT dir = SQL_FETCH_FIRST;; dir = SQL_FETCH_NEXT) {
    if (!Ok(SQLDataSources(env, dir, name, sizeof name, &nameLen, description,
                           sizeof description, &descriptionLen))) {
      return true;
    }
    if (strcasecmp(reinterpret_cast<const char*>(name), dsn.c_str()) == 0) {
      driver = reinterpret_cast<const char*>(description);
      break;
    }
  }
  // ... and that driver's library.
  std::string library = driver.find('/') != std::string::npos ? driver : "";
  SQLCHAR attributes[4096];
  SQLSMALLINT attributesLen = 0;
  for (SQLUSMALLINT dir = SQL_FETCH_FIRST; library.empty(); dir = SQL_FETCH_NEXT) {
    if (!Ok(SQLDrivers(env, dir, description, sizeof description, &descriptionLen, attributes,
                       sizeof attributes, &attributesLen))) {
      return true;
    }
    if (driver != reinterpret_cast<const char*>(description)) continue;
    // "key=value" pairs, each ended by a NUL, the list by another.
    for (const char* p = reinterpret_cast<const char*>(attributes); *p; p += std::strlen(p) + 1) {
      if (std::strncmp(p, "Driver=", 7) == 0) library = p + 7;
    }
    if (library.empty()) return true;
  }
  const std::string file = library.substr(library.rfind('/') + 1);
  return file.rfind("psqlodbc", 0) != 0;
}

void SessionSocket::Adopt(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  if (cut_) ::shutdown(fd_, SHUT_RDWR);
}

void SessionSocket::Cut() {
  std::lock_guard<std::mutex> lock(mutex_);
  cut_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void SessionSocket::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SessionSocket::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0;
}

// The login the calling thread runs now, if any: connect() (below) hands it the connection the
// driver makes.
thread_local SessionSocket* loggingIn = nullptr;

namespace {

std::atomic<int> statementLimit{0};
thread_local bool startingOwnThread = false;

// Starts one of the layer's own threads (see StartingOwnThread).
template <typename Body>
std::thread OwnThread(Body body) {
  startingOwnThread = true;
  struct Done {
    ~Done() { startingOwnThread = false; }
  } done;
  return std::thread(std::move(body));
}

// The statements under way on limited sessions, each with its end; one thread, started with
// the first, shuts down the connection of each that outlives it.
class StatementWatch {
 public:
  static StatementWatch& Get() {
    static StatementWatch* watch = new StatementWatch;  // its thread may outlive main
    return *watch;
  }

  unsigned long long Begin(std::shared_ptr<SessionSocket> s, std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      try {
        OwnThread([this] { Loop(); }).detach();
      } catch (const std::system_error&) {
        return 0;  // no thread to spare: the statement runs without a limit
      }
      started_ = true;
    }
    const unsigned long long id = next_++;
    under_way_[id] = {std::move(s), std::chrono::steady_clock::now() + limit};
    changed_.notify_one();
    return id;
  }

  // True when the statement's limit had run out (the watch has let it go then).
  bool End(unsigned long long id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return under_way_.erase(id) == 0;
  }

 private:
  struct Entry {
    std::shared_ptr<SessionSocket> socket;
    std::chrono::steady_clock::time_point end;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (under_way_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = std::min_element(under_way_.begin(), under_way_.end(), [](auto& a, auto& b) {
        return a.second.end < b.second.end;
      });
      // A copy: the wait lets the lock go, and the statement may end (its entry go) meanwhile.
      const std::chrono::steady_clock::time_point end = first->second.end;
      if (std::chrono::steady_clock::now() < end) {
        changed_.wait_until(lock, end);
        continue;
      }
      // The session's own handle on its connection: shut down, the driver's wait for the
      // server ends with a lost connection. Nothing of the driver's is touched here.
      first->second.socket->Cut();
      under_way_.erase(first);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<unsigned long long, Entry> under_way_;
  unsigned long long next_ = 1;
  bool started_ = false;
};

// One login, run by a thread of its own so that the caller can give up on it at the login
// limit. A login the caller gave up on is finished by that thread, which then disconnects and
// frees the handle: no one else holds it any more.
struct LoginAttempt {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  SQLRETURN rc = SQL_ERROR;
};

// The login threads that still run, per data source: those a caller waits for and those given
// up on, which end soon since their connection is shut down (only a driver that hangs without
// a connection of its own, or one over a local socket, may keep such a thread). So at most
// kMostLogins run at once: a later login waits for one of them to end, on its caller's thread
// and only until its own deadline, and starts no thread and no connection before. However many
// logins are tried while the server hangs, at most that many threads and connections are left;
// one stalled connection (a single stalled link, one server process that stopped answering)
// keeps nobody out, since the others still end as the server answers them.
constexpr int kMostLogins = 4;

class LoginThreads {
 public:
  static LoginThreads& Get() {
    static LoginThreads* logins = new LoginThreads;  // its users may outlive main
    return *logins;
  }

  // Takes a place for a login to `dsn` once fewer than kMostLogins run; false at `deadline`
  // if that many still do.
  bool Enter(const std::string& dsn, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ended_.wait_until(lock, deadline, [&] { return running_[dsn] < kMostLogins; })) {
      return false;
    }
    ++running_[dsn];
    return true;
  }

  void Leave(const std::string& dsn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_[dsn] <= 0) running_.erase(dsn);
    ended_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, int> running_;
};

// A value of a connection string, in braces (a "}" doubled), so that ";", "=", braces and
// spaces in a password reach the driver as they are.
std::string Braced(const std::string& value) {
  std::string out = "{";
  for (const char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// PostgreSQL's driver picks the session's client encoding from the process's locale when the
// login names none: it calls setlocale() inside every connect, which is not safe while another
// thread does the same (the name one call returns is freed by the next). Every text of this
// system is UTF-8, so the login names UTF8, the driver leaves the locale alone, and its logins
// need no turn. A data source with connection settings of its own keeps them (and a name that
// a connection string cannot carry keeps its form): its logins go as the ODBC files say, one at
// a time (empty string). Called with the lifecycle mutex held (it reads the ODBC files).
std::string LoginNamingTheEncoding(const std::string& dsn, const std::string& user,
                                   const std::string& password) {
  char own[16] = {0};
  SQLGetPrivateProfileString(dsn.c_str(), "ConnSettings", "", own, sizeof own, "odbc.ini");
  // The driver takes a data source and a user name as written (braces would be part of them);
  // only the password may be braced.
  const auto plain = [](const std::string& v) {
    return v.find_first_of(";{}= \t") == std::string::npos;
  };
  if (own[0] != '\0' || dsn.empty() || !plain(dsn) || !plain(user)) return "";
  std::string login = "DSN=" + dsn;
  if (!user.empty()) login += ";UID=" + user;
  if (!password.empty()) login += ";PWD=" + Braced(password);
  return login + ";ConnSettings={SET client_encoding TO 'UTF8'}";
}

// The login. `login`, when not empty, is a PostgreSQL login that names its client encoding
// (LoginNamingTheEncoding). The connection the driver makes over the network goes to `socket`
// (see connect below).
SQLRETURN RunConnect(SQLHDBC dbc, const std::string& dsn, const std::string& user,
                     const std::string& password, bool alone, const std::string& login,
                     SessionSocket& socket) {
  auto text = [](const std::string& s) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str()));
  };
  struct Marked {
    explicit Marked(SessionSocket* s) { loggingIn = s; }
    ~Marked() { loggingIn = nullptr; }
  } marked(&socket);
  if (!alone && !login.empty()) {
    // Nothing of the process's is touched: side by side with any other login.
    return SQLDriverConnect(dbc, nullptr, text(login), SQL_NTS, nullptr, 0, nullptr,
                            SQL_DRIVER_NOPROMPT);
  }
  // Other drivers connect under the lifecycle mutex. A PostgreSQL login that leaves the
  // encoding to the locale goes one at a time, under a mutex of its own that nothing else
  // takes: a login that hangs holds up only such logins, and each gives up at its own limit.
  static std::mutex* localeLogins = new std::mutex;
  std::unique_lock<std::mutex> lock(alone ? LifecycleMutex() : *localeLogins);
  return SQLConnect(dbc, text(dsn), static_cast<SQLSMALLINT>(dsn.size()), text(user),
                    static_cast<SQLSMALLINT>(user.size()), text(password),
                    static_cast<SQLSMALLINT>(password.size()));
}

}  // namespace

std::chrono::milliseconds StatementLimit() {
  return std::chrono::seconds(statementLimit.load());
}

bool ConnectHandle(DbcState& state, const std::string& dsn, const std::string& user,
                   const std::string& password, std::string& dbms, Error& err,
                   std::optional<std::chrono::steady_clock::time_point> until) {
  SQLHDBC& dbc = state.dbc;
  const int limit = LoginTimeoutSeconds();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  const bool earlier = until && (limit == 0 || *until < deadline);
  if (earlier) deadline = *until;
  bool alone = true;
  std::string login;
  {
    std::lock_guard<std::mutex> lock(LifecycleMutex());
    // Set on every attempt (a reconnect too). A driver that does not know the attribute
    // connects as before, so its answer is not an error. The driver's own limit ends only its
    // part of the login (PostgreSQL's: until the server says it is ready); the driver's first
    // statements after that have none, hence the deadline below on the whole of it.
    static_cast<void>(SQLSetConnectAttr(
        dbc, SQL_ATTR_LOGIN_TIMEOUT,
        reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(limit)), 0));
    alone = ConnectsAlone(dsn);
    if (!alone) login = LoginNamingTheEncoding(dsn, user, password);
  }
  state.sideBySide = !alone;
  const auto gaveUp = [&](const std::string& why) {
    err.Clear();
    err.sqlstate = "HYT00";
    err.message = "the login to the data source " + dsn + " did not end within " +
                  (earlier ? std::string("the deadline of its work")
                           : std::to_string(limit) + " s") +
                  " (timeout expired" + why + "; ORG_DB_CONNECT_TIMEOUT sets the limit)";
    return false;
  };
  SQLRETURN rc = SQL_ERROR;
  // A new one per login: a cut (the statement limit's, a login given up on) ends only the
  // connection it was taken for.
  auto socket = std::make_shared<SessionSocket>();
  state.socket.reset();
  if (limit == 0 && !earlier) {
    rc = RunConnect(dbc, dsn, user, password, alone, login, *socket);
  } else {
    if (!LoginThreads::Get().Enter(dsn, deadline)) {
      // Nothing was started: the handle stays the caller's.
      return gaveUp(": " + std::to_string(kMostLogins) +
                    " earlier logins to it have not ended");
    }
    auto attempt = std::make_shared<LoginAttempt>();
    std::thread loginThread;
    try {
      loginThread = OwnThread([attempt, socket, dbc, dsn, user, password, alone, login] {
        // Named, so that the logins still waiting for a server can be told from other threads.
        pthread_setname_np(pthread_self(), "odbc-login");
        const SQLRETURN r = RunConnect(dbc, dsn, user, password, alone, login, *socket);
        bool givenUp = false;
        {
          std::lock_guard<std::mutex> lock(attempt->mutex);
          attempt->rc = r;
          attempt->finished = true;
          givenUp = attempt->abandoned;
          if (!givenUp) attempt->done.notify_all();
        }
        if (givenUp) {  // the handle is this thread's to free
          const auto lock = LifecycleTurn(!alone);
          if (Ok(r)) SQLDisconnect(dbc);
          SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        }
        // Its place goes to the next login now; the name tells a thread that only has its end
        // left from one that still holds a place.
        pthread_setname_np(pthread_self(), "odbc-login-end");
        LoginThreads::Get().Leave(dsn);
      });
    } catch (const std::system_error&) {
      // No thread to spare: the login runs here, with the driver's own limit only.
      attempt->rc = RunConnect(dbc, dsn, user, password, alone, login, *socket);
      attempt->finished = true;
      LoginThreads::Get().Leave(dsn);
    }
    std::unique_lock<std::mutex> lock(attempt->mutex);
    if (!attempt->done.wait_until(lock, deadline, [&] { return attempt->finished; })) {
      attempt->abandoned = true;
      // The login may wait for a server (or a link) that went silent after taking it, and the
      // driver's first statements have no limit of their own: its connection is shut down (by
      // the login's own handle, never the driver's descriptor), so the driver's wait ends with
      // a lost connection and the thread, and its place, go soon. One it makes later is cut
      // as it is made.
      socket->Cut();
      if (loginThread.joinable()) loginThread.detach();
      dbc = SQL_NULL_HDBC;  // the login's thread frees it
      return gaveUp("");
    }
    rc = attempt->rc;
    lock.unlock();
    // It has finished its work: gone before the caller goes on, no thread is left behind.
    if (loginThread.joinable()) loginThread.join();
  }
  if (!Ok(rc)) {
    FillError(err, SQL_HANDLE_DBC, dbc, rc, "connection failed");
    return false;
  }
  if (socket->Held()) state.socket = std::move(socket);
  char name[256] = {0};
  SQLSMALLINT len = 0;
  dbms = Ok(SQLGetInfo(dbc, SQL_DBMS_NAME, name, sizeof(name), &len)) ? name : "";
  return true;
}

StatementDeadline::StatementDeadline(const DbcState& state, std::chrono::milliseconds limit)
    : limit_(limit) {
  if (limit.count() > 0 && state.socket) {
    id_ = StatementWatch::Get().Begin(state.socket, limit);
  }
}

bool StatementDeadline::End() {
  if (id_ == 0) return false;
  const unsigned long long id = id_;
  id_ = 0;
  return StatementWatch::Get().End(id);
}

void StatementDeadline::Explain(Error& err) const {
  const long long ms = limit_.count();
  err.message = "the database server did not answer within " +
                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                ", so the connection was closed; " + err.message;
}

}  // namespace detail

using namespace detail;

bool StartingOwnThread() { return startingOwnThread; }

void LimitStatements(int seconds) { statementLimit.store(std::max(seconds, 0)); }

bool Connection::Impl::Shutdown(Error& err) {
  if (!state) return true;
  bool ok = true;
  bool keep = false;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Statements first: a driver may refuse to disconnect while they are open, and a kept
    // session must carry none to its next user.
    state->OrphanStatements();
    if (connected) {
      ok = ResetSession(*state, inTrans, LimitNow(false), err);
      inTrans = false;
      // When the kept sessions are full, `state` becomes the one kept longest, closed below
      // outside the locks.
      keep = ok && !lost && detail::OfferKept(state, detail::LoginKey(dsn, user, password), dbms);
    }
  }
  if (keep) {
    // Handed over whole; nothing of it is ours any more.
  } else if (detail::Keeping() && state->dbc != SQL_NULL_HDBC) {
    detail::Retire(std::move(state), connected);
  } else {
    SQLHDBC dbc = state->dbc;
    if (connected && !DisconnectHandle(*state, err)) ok = false;
    if (dbc != SQL_NULL_HDBC) FreeHandle(dbc, state->sideBySide);
    state->dbc = SQL_NULL_HDBC;
  }
  state.reset();
  connected = false;
  password.clear();
  dbms.clear();
  return ok;
}

bool Connection::Impl::CheckOpen(Error& err) const {
  if (connected && state && state->dbc != SQL_NULL_HDBC) return true;
  SetOwnError(err, kOperationNotAllowed, kObjectClosedText);
  return false;
}

bool Connection::Impl::Reconnect(Error& err) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->OrphanStatements();
  }
  Error ignored;
  // The server has already ended the session; the handle only has to be free to connect again.
  static_cast<void>(DisconnectHandle(*state, ignored));
  std::string name;
  if (!ConnectHandle(*state, dsn, user, password, name, err, deadline)) {
    connected = false;
    return false;
  }
  dbms = name;
  lost = false;
  return !inTrans || SetAutocommit(false, err);
}

std::chrono::milliseconds Connection::Impl::LimitNow(bool shared) const {
  std::chrono::milliseconds limit = StatementLimit();
  if (!deadline) return limit;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  if (shared) left /= 2;
  // Past the deadline: cut off at once rather than run without a limit.
  left = std::max(left, std::chrono::milliseconds(1));
  return limit.count() > 0 ? std::min(limit, left) : left;
}

bool Connection::Impl::CheckOpen(const Impl* impl, Error& err) {
  if (impl) return impl->CheckOpen(err);
  SetOwnError(err, kOperationNotAllowed, kObjectClosedText);
  return false;
}

Connection::Connection() : impl_(std::make_unique<Impl>()) {}

Connection::~Connection() {
  if (impl_) {
    Error ignored;
    // The session is released either way; a destructor has no one to tell of a failure.
    static_cast<void>(impl_->Shutdown(ignored));
  }
}

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (impl_) {
      Error ignored;
      // Released either way; the assignment has no way to report it (as the destructor).
      static_cast<void>(impl_->Shutdown(ignored));
    }
    impl_ = std::move(other.impl_);
  }
  return *this;
}

bool Connection::Open(const std::string& dsn, const std::string& user,
                      const std::string& password, Error& err) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  if (impl_->state) {
    Error ignored;
    // The session open until now is released either way; what counts is the new one.
    static_cast<void>(impl_->Shutdown(ignored));
  }
  SQLHENV env = Environment(err);
  if (env == SQL_NULL_HENV) return false;
  Impl& c = *impl_;
  c.dsn = dsn;
  c.user = user;
  c.password = password;
  c.inTrans = false;
  c.lost = false;
  c.verified = false;
  c.reused = false;
  c.deadline.reset();

  std::shared_ptr<DbcState> state =
      detail::TakeKept(detail::LoginKey(dsn, user, password), c.dbms, c.reused);
  if (c.reused) {
    c.state = std::move(state);
    c.connected = true;
    return true;
  }
  if (!state) {
    state = std::make_shared<DbcState>();
    std::lock_guard<std::mutex> lock(LifecycleMutex());
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env, &state->dbc);
    if (!Ok(rc)) {
      FillError(err, SQL_HANDLE_ENV, env, rc, "connection handle could not be allocated");
      return false;
    }
  }
  std::string dbms;
  state->blockFetch.store(-1);  // a reused handle may now reach another driver
  if (!ConnectHandle(*state, dsn, user, password, dbms, err)) {
    if (IsLoginRefused(err)) err.message += std::string("; ") + kLoginRefusedText;
    c.password.clear();
    if (state->dbc == SQL_NULL_HDBC) {
      // A login given up on: its own thread frees the handle.
    } else if (detail::Keeping()) {
      detail::Retire(std::move(state), false);
    } else {
      FreeHandle(state->dbc, state->sideBySide);
    }
    return false;
  }
  c.state = std::move(state);
  c.connected = true;
  c.dbms = dbms;
  return true;
}

bool Connection::IsOpen() const { return impl_ && impl_->connected; }

bool Connection::Close(Error& err) {
  if (!impl_ || !impl_->state) return true;
  return impl_->Shutdown(err);
}

bool Connection::Execute(const std::string& sql, const Params& params, Error& err,
                         long long* rowsAffected) {
  if (rowsAffected) *rowsAffected = -1;
  if (!Impl::CheckOpen(impl_.get(), err)) return false;
  return impl_->Run(err, [&](Error& e) {
    StmtHolder stmt;
    if (!stmt.Alloc(impl_->state, e)) return false;
    ParamBinding binding;
    if (!binding.Bind(stmt.h, params, e)) return false;
    if (!RunStatement(stmt.h, &sql, e)) return false;
    if (rowsAffected) *rowsAffected = RowCount(stmt.h);
    return true;
  });
}

bool Connection::Query(const std::string& sql, const Params& params, Recordset& rs, Error& err,
                       CursorType cursor) {
  return RunQuery(sql, params, rs, err, cursor, false);
}

bool Connection::QueryPrepared(const std::string& sql, const Params& params, Recordset& rs,
                               Error& err) {
  return RunQuery(sql, params, rs, err, CursorType::ForwardOnly, true);
}

bool Connection::QueryReadOnly(const std::string& sql, const Params& params, Recordset& rs,
                               Error& err) {
  return RunQuery(sql, params, rs, err, CursorType::ForwardOnly, false, true);
}

void Connection::SetDeadline(std::chrono::steady_clock::time_point until) {
  if (impl_) impl_->deadline = until;
}

bool Connection::RunQuery(const std::string& sql, const Params& params, Recordset& rs,
                          Error& err, CursorType cursor, bool prepare, bool readOnly) {
  rs.Close();
  if (!rs.impl_) rs.impl_ = std::make_unique<Recordset::Impl>();
  if (!Impl::CheckOpen(impl_.get(), err)) return false;
  Recordset::Impl& r = *rs.impl_;
  StmtHolder& stmt = r.stmt;
  std::vector<size_t> sizes;
  const bool ran = impl_->Run(err, [&](Error& e) {
    // A statement the driver cannot prepare runs directly, and fails there if it must.
    Error prepareErr;
    const bool prepared = prepare && stmt.AllocPrepared(impl_->state, sql, prepareErr);
    if (!prepared && !stmt.Alloc(impl_->state, e)) return false;
    ParamBinding binding;
    if (!binding.Bind(stmt.h, params, e) || !RunStatement(stmt.h, prepared ? nullptr : &sql, e) ||
        !Describe(stmt.h, r.names, sizes, e)) {
      rs.Close();
      return false;
    }
    return true;
  }, readOnly);
  if (!ran) return false;
  // The bound buffers are no longer needed once the statement has run.
  SQLFreeStmt(stmt.h, SQL_RESET_PARAMS);
  if (r.names.empty()) {
    // A statement without a result set: an open, empty recordset.
    stmt.Free();
    r.open = true;
    r.buffered = cursor == CursorType::Static;
    r.atEnd = true;
    return true;
  }
  if (const SQLULEN rows = BoundRows(*impl_->state)) {
    // Refused, the statement stays unbound and its rows are read one by one instead.
    static_cast<void>(r.block.Bind(impl_->state, stmt.h, sizes, rows));
  }
  if (cursor == CursorType::Static) {
    r.buffered = true;
    if (!r.FetchAll(err)) {
      if (IsConnectionLost(err)) impl_->lost = true;
      rs.Close();
      return false;
    }
    r.Release();
    r.pos = 0;
    r.open = true;
    return true;
  }
  r.buffered = false;
  if (!r.Fetch(err)) {
    if (IsConnectionLost(err)) impl_->lost = true;
    rs.Close();
    return false;
  }
  r.open = true;
  return true;
}

bool Connection::Prepare(const std::string& sql, Prepared& stmt, Error& err) {
  stmt.Close();
  if (!stmt.impl_) stmt.impl_ = std::make_unique<Prepared::Impl>();
  if (!Impl::CheckOpen(impl_.get(), err)) return false;
  StmtHolder& h = stmt.impl_->stmt;
  if (!h.Alloc(impl_->state, err)) return false;
  if (!PrepareStatement(h.h, sql, err)) {
    h.Free();
    return false;
  }
  stmt.impl_->prepared = true;
  return true;
}

const std::string& Connection::DbmsName() const {
  static const std::string empty;
  return impl_ ? impl_->dbms : empty;
}

bool Connection::IsPostgres() const { return text::EqualsNoCase(DbmsName(), "PostgreSQL"); }

}  // namespace odbc

// The connection a login's driver makes, learnt from the call that makes it: the process's own
// connect() (the executables export it, so that drivers loaded later call it too; see
// CMakeLists.txt) calls the next one in line, and while the calling thread runs a login, keeps a
// duplicate of a new TCP connection for it. At that moment the descriptor is this thread's,
// just made, so the duplicate is of that very connection; later it is ours alone, and nothing
// ever looks at a descriptor that the driver may have closed, or another thread reused, since.
// The last connection of a login is its session's (a driver that tries several addresses keeps
// the last).
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const Connect next = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
  const int rc = next != nullptr
                     ? next(fd, address, length)
                     : static_cast<int>(::syscall(SYS_connect, fd, address, length));
  odbc::detail::SessionSocket* const login = odbc::detail::loggingIn;
  if (login == nullptr || address == nullptr ||
      (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
    return rc;
  }
  const int error = errno;
  int type = 0;
  socklen_t typeLength = sizeof type;
  // Non-blocking (as the PostgreSQL client connects): the connection is under way.
  if ((rc == 0 || error == EINPROGRESS) &&
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer sees descriptors that dup makes, not fcntl's: one it did not see made
    // would look like a race with the last thread that closed that number.
    const int copy = ::dup(fd);
    if (copy >= 0) ::fcntl(copy, F_SETFD, FD_CLOEXEC);
#else
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
#endif
    if (copy >= 0) login->Adopt(copy);
  }
  errno = error;
  return rc;
}
