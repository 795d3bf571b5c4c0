// orgshift_s: the host program. Serves the web class SHIFTSRV (and its reduced build) on the
// page engine under a document root; serves no files.
//
//   orgshift_s --root <document root> [--listen <address>:<port>] [--config <file>]
//
// Exit status: 0 after SIGINT or SIGTERM, whenever it comes (one that comes during start-up
// ends it at once, also while it waits for the database); 2 for a bad command line or
// settings, a data source that the ODBC files (ODBCSYSINI, ODBCINI) do not define included, or
// a database that does not compare user ids as the system defines (orgdb::SameUserId); 1
// when it cannot listen, e.g. on a port that another program holds ("address already in
// use": the port is never shared), when another orgshift_s serves the same document root, or
// when the listener fails while serving.
//
// One document root, one service: the files the web classes keep under the root (the
// written-down mail steps above all) are guarded only inside one process, so a second
// process's stale rewrite would lose what the first wrote. The service holds an exclusive lock
// on "<root>/orgshift_s.lock" for its whole life (the file names the process and its address);
// the system drops it when the process ends however it ends, so a killed service never keeps
// the next one from starting.
//
// Settings of the host (optional file, default "<root>/orgshift_s.ini"; key=value, keys
// without regard to case; a line whose first character other than blanks and tabs is "#" is a
// comment, and a "#" anywhere else belongs to the text, so that a password may hold one):
//   LISTEN           address:port to listen on (default 127.0.0.1:8080; --listen wins)
//   THREADS          worker threads (default 96)
//   REQUEST_TIMEOUT  seconds within which a request must arrive whole (default 10)
//   KEEPALIVE_TIMEOUT seconds an idle keep-alive connection is kept open (default 5)
//   SESSION_TIMEOUT  idle minutes after which a session ends (default 20)
//   DB_USER          database login of the web class (used when a member passes none)
//   DB_PASSWORD      its password; keep the file mode 0600
//   MENU_FILE        the groupware's menu file, relative to the root (default "menuinfo.txt")
//
// The workers' memory comes from jemalloc, linked into the program, with one arena per CPU and
// a background thread that hands pages back to the system once they have been unused for ten
// seconds (see malloc_conf below); MALLOC_CONF in the environment adds to or overrides those
// settings.
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

#include "db/access.h"
#include "platform/odbc/odbc.h"
#include "platform/pageengine/pageengine.h"
#include "platform/text/encoding.h"
#include "platform/text/files.h"
#include "platform/text/strings.h"
#include "server/mailadmin/mailadmin.h"
#include "server/maintenance/shiftsrv_host.h"
#include "server/request/dropsrv.h"
#include "server/request/login.h"
#include "platform/service/service.h"
#include "server/request/shiftsrv.h"
#include "standins/cabinet.h"

// jemalloc's settings, read at its first allocation. With glibc's malloc the workers' memory
// grew without levelling off under a long mixed load: each worker had an arena of its own (fewer
// made busy workers queue on the arena locks, and SQLite's reads at 64 clients ran a third
// slower with eight), the kept database sessions move from worker to worker, and pages freed in
// one arena stayed with it (64 clients on SQLite: 247 -> 296 MB in ten minutes, still
// climbing, and faster the faster it serves; jemalloc beside it: 173 -> 179 MB, level).
// jemalloc's arena per CPU is taken by whichever CPU a thread runs on, so the arenas are few
// yet busy threads rarely share one; its thread caches take the small allocations of a request
// without a lock; and the background thread returns what stays unused (decay times:
// dirty_decay_ms, muzzy_decay_ms) without a worker paying for it.
extern "C" {
const char* malloc_conf = "percpu_arena:percpu,background_thread:true";
}

namespace {

void Log(const std::string& line) {
  std::cerr << "orgshift_s: " << text::SanitizeForLog(line) << std::endl;
}

bool ParseListen(const std::string& value, std::string& host, int& port) {
  size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = value.substr(0, colon);
  const std::string p = value.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::atoi(p.c_str());
  return port >= 0 && port <= 65535;
}

int Usage() {
  std::cerr << "usage: orgshift_s --root <document root> [--listen <address>:<port>] "
               "[--config <file>]\n";
  return 2;
}

// What the host runs with: the command line and the host settings file.
struct Host {
  std::string root;
  pageengine::EngineConfig ec;
  std::string dbUser, dbPassword;  // the web classes' one database login
  std::string menuFile;            // relative to the root
};

// Reads the command line and the host settings into `host`. False, with the exit status in
// `status` (after a usage text or a logged reason), when the host cannot start.
bool ReadSettings(int argc, char** argv, Host& host, int& status) {
  std::string listen, config;
  status = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--root" || arg == "--listen" || arg == "--config") && i + 1 < argc) {
      (arg == "--root" ? host.root : arg == "--listen" ? listen : config) = argv[++i];
    } else {
      status = Usage();
      return false;
    }
  }
  if (host.root.empty()) {
    status = Usage();
    return false;
  }
  struct stat st {};
  if (::stat(host.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Log("the document root " + host.root + " is not a folder");
    return false;
  }

  std::map<std::string, std::string> settings;
  std::string err;
  const bool configGiven = !config.empty();
  if (!configGiven) config = orgshift::DefaultHostSettingsPath(host.root);
  std::string warning;
  if (!orgshift::ReadHostSettings(config, configGiven, settings, err, warning)) {
    Log(err);
    return false;
  }
  if (!warning.empty()) Log("warning: " + warning);
  auto setting = [&](const char* key, const std::string& fallback) {
    auto it = settings.find(key);
    return it == settings.end() || it->second.empty() ? fallback : it->second;
  };

  pageengine::EngineConfig& ec = host.ec;
  ec.documentRoot = host.root;
  if (listen.empty()) listen = setting("LISTEN", "127.0.0.1:8080");
  if (!ParseListen(listen, ec.host, ec.port)) {
    Log("invalid listen address " + listen + " (address:port expected)");
    return false;
  }
  // 96 workers: room for the 64 clients the service is sized for, each holding a worker while
  // its keep-alive connection waits, plus a third again for clients that connect and send
  // slowly or nothing (each held at most REQUEST_TIMEOUT). An idle worker costs only its stack.
  const int defaultThreads = pageengine::EngineConfig().threads;
  ec.threads = std::atoi(setting("THREADS", std::to_string(defaultThreads)).c_str());
  if (ec.threads <= 0 || ec.threads > 1024) ec.threads = defaultThreads;
  auto seconds = [&](const char* key, std::chrono::seconds fallback) {
    const int v = std::atoi(setting(key, std::to_string(fallback.count())).c_str());
    return v > 0 && v <= 3600 ? std::chrono::seconds(v) : fallback;
  };
  ec.requestDeadline = seconds("REQUEST_TIMEOUT", ec.requestDeadline);
  ec.keepAliveIdle = seconds("KEEPALIVE_TIMEOUT", ec.keepAliveIdle);
  int idleMinutes = std::atoi(setting("SESSION_TIMEOUT", "20").c_str());
  if (idleMinutes <= 0) idleMinutes = 20;
  ec.sessionIdleTimeout = std::chrono::minutes(idleMinutes);
  host.dbUser = setting("DB_USER", "");
  host.dbPassword = setting("DB_PASSWORD", "");
  host.menuFile = setting("MENU_FILE", "menuinfo.txt");
  return true;
}

// The root's lock (see the head of this file): its descriptor, held open until the process
// ends, or -1.
int g_rootLock = -1;

// Says in the lock file who holds the root; read by a service that is refused.
void TellHolder(const std::string& where) {
  if (g_rootLock < 0) return;
  const std::string text = "process " + std::to_string(::getpid()) + ", " + where + "\n";
  if (::ftruncate(g_rootLock, 0) != 0) return;
  static_cast<void>(::pwrite(g_rootLock, text.data(), text.size(), 0));
}

// Takes the root's lock for the life of the process. False, after a line naming the root and
// the service that holds it, when another process holds it or it cannot be taken.
bool TakeRoot(const Host& host) {
  const std::string file = host.root + "/orgshift_s.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    Log("the document root " + host.root + " cannot be locked (" + file + "): " +
        std::strerror(errno));
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    std::string holder;
    char buf[256];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) holder.assign(buf, static_cast<size_t>(n));
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r')) holder.pop_back();
    ::close(fd);
    if (e == EWOULDBLOCK) {
      Log("the document root " + host.root + " is served already by another orgshift_s (" +
          (holder.empty() ? std::string("starting") : holder) +
          "); two services on one root would overwrite each other's files: stop that one or "
          "give another --root");
    } else {
      Log("the document root " + host.root + " cannot be locked (" + file + "): " +
          std::strerror(e));
    }
    return false;
  }
  g_rootLock = fd;
  TellHolder("starting, to listen on " + host.ec.host + ":" + std::to_string(host.ec.port));
  return true;
}

// Puts the web classes, the cabinet service stand-in and the login check on the engine, and
// sets the application values. False, with the exit status in `status`, when the host cannot
// start.
// A database that takes two users' ids for one (or one user's for two) cannot serve: logins,
// sessions and the administrators' rule would mix users' rows. False, after a line saying so
// and how to make one that fits; a database that cannot be asked yet is left to the reads
// (`answered` false, with its failure in `openErr`).
bool IdsCompareAsDefined(const std::string& dsn, const Host& host, bool& answered,
                         std::string& openErr) {
  odbc::Connection db;
  std::string err;
  // The first login of the process: say at once what it waits for, and how long at most.
  const int limit = odbc::LoginTimeoutSeconds();
  Log("connecting to the database of data source " + dsn +
      (limit > 0 ? " (at most " + std::to_string(limit) + " s; ORG_DB_CONNECT_TIMEOUT sets it)"
                 : " (no limit: ORG_DB_CONNECT_TIMEOUT=0)"));
  answered = orgshift::OpenDatabase(dsn, host.dbUser, host.dbPassword, host.dbUser,
                                    host.dbPassword, db, err) == 0;
  if (!answered) {
    openErr = err;
    // A database server that does not answer: which one, and the command that starts it.
    const std::string unanswered = odbc::UnansweredDatabaseText(dsn, err);
    if (!unanswered.empty()) Log(unanswered);
    return true;
  }
  const orgdb::IdComparison verdict = orgdb::CompareIds(db, err);
  odbc::Error closeErr;
  static_cast<void>(db.Close(closeErr));  // only read from
  if (verdict != orgdb::IdComparison::Differs) return true;
  Log("the database of data source " + dsn + " cannot serve: " + err);
  return false;
}

bool AddPages(pageengine::Engine& engine, const Host& host, int& status) {
  status = 2;
  std::string err;
  // The web classes share one database login from the host settings.
  static orgshift::MemberTable members;
  orgshift::RegisterMaintenanceMembers(members);
  orgshift::RegisterMailAdminMembers(members);
  static orgshift::ShiftSrvOptions shiftOptions;
  shiftOptions.dbUser = host.dbUser;
  shiftOptions.dbPassword = host.dbPassword;
  shiftOptions.members = &members;
  static dropsrv::DropSrvOptions dropOptions;
  dropOptions.dbUser = shiftOptions.dbUser;
  dropOptions.dbPassword = shiftOptions.dbPassword;

  engine.AddPage(orgshift::kShiftSrvPagePath, [](pageengine::PageContext& ctx) {
    return std::make_unique<orgshift::SHIFTSRV>(ctx, shiftOptions);
  });
  engine.AddPage(dropsrv::kDropSrvPagePath, [](pageengine::PageContext& ctx) {
    return std::make_unique<dropsrv::SHIFTSRV>(ctx, dropOptions);
  });

  // The folder tool's cabinet service stand-in, when the document root holds its settings; it
  // shares the login's sessions with the web class.
  if (cabinet::RegisterIfConfigured(engine, host.root, err)) {
    if (!err.empty()) {
      Log("cabinet service: the data file is refused, every request answers ERROR:DATAFILE: " +
          err);
    }
    Log(std::string("cabinet service at ") + cabinet::kCabinetPagePath);
  } else if (!err.empty()) {
    Log("cabinet service not started: " + err);
    return false;
  }

  // The settings file of the web class names the data source of the login and the start-up
  // reads; it is read again for every login, so a change takes effect without a restart.
  const std::string iniPath = orgshift::ShiftSrvIniPath(host.root);
  auto lookupDsn = [iniPath](std::string& dsn, std::string& errText) {
    orgshift::SettingsFile ini(iniPath);
    return ini.Lookup("LOCAL_DB_DSN", dsn, errText) == 0;
  };
  std::string dsn;
  bool answered = true;
  std::string openErr;
  if (lookupDsn(dsn, err) && !IdsCompareAsDefined(dsn, host, answered, openErr)) return false;

  static orgshift::LoginGuard loginGuard;
  engine.SetLoginCheck([lookupDsn](const std::string& userIn, const std::string& password,
                                   const std::string& clientAddr, std::string& userId,
                                   std::string& stamp, std::string& errText) {
    std::string dsn;
    if (!lookupDsn(dsn, errText)) return pageengine::LoginResult::Failed;
    return loginGuard.Check(dsn, shiftOptions.dbUser, shiftOptions.dbPassword, userIn, password,
                            clientAddr, userId, stamp, errText);
  });

  // Application values the groupware's web application would hold.
  const std::string menuPath = host.root + "/" + host.menuFile;
  pageengine::Table2D menuInfo(2);
  std::string dispMenu;
  if (!pageengine::LoadMenuFile(menuPath, menuInfo, dispMenu, err)) {
    Log("no menus: " + err);
    menuInfo = pageengine::Table2D(2);
    dispMenu.clear();
  }
  engine.Application().Set("App_A_strMenuinfo", menuInfo);
  engine.Application().Set("App_strDispMenu", dispMenu);

  pageengine::Table2D hierarchy(12);
  // A database that did not let the first login in is not waited for a second time here: the
  // service starts and its logins ask again.
  if (!answered) {
    Log("section hierarchy not built at start: " + openErr);
    hierarchy = pageengine::Table2D(12);
  } else if (!lookupDsn(dsn, err) ||
      orgshift::BuildSecHierarchical(dsn, shiftOptions.dbUser, shiftOptions.dbPassword,
                                     hierarchy, err) != 0) {
    Log("section hierarchy not built at start: " + err);
    hierarchy = pageengine::Table2D(12);
  }
  engine.Application().Set("App_A_strSec_hierarchical", hierarchy);
  return true;
}

// A data source that the ODBC files do not define is a configuration error: without it every
// login would fail as if its password were wrong. False, after one line naming the data source
// and the variables that select the ODBC files, when the web class's settings name such a one.
// A server that does not answer yet is another matter: the start-up reads wait for it.
bool DataSourceDefined(const Host& host) {
  orgshift::SettingsFile ini(orgshift::ShiftSrvIniPath(host.root));
  std::string dsn, err;
  if (ini.Lookup("LOCAL_DB_DSN", dsn, err) != 0) return true;  // said when it is needed
  bool defined = false;
  odbc::Error odbcErr;
  if (!odbc::DataSourceDefined(dsn, defined, odbcErr)) {
    Log("the data sources could not be listed: " + odbcErr.StandardText());
    return true;  // the first connection says more
  }
  if (!defined) Log(odbc::UndefinedDataSourceText(dsn) + " (LOCAL_DB_DSN of " + ini.Path() + ")");
  return defined;
}

// SIGINT and SIGTERM stop the program, whenever they come. They are blocked in every thread
// from the start of main (threads inherit that), and one thread takes them. During start-up a
// stop ends the process at once: start-up can wait for minutes on a database that does not
// answer, and it has nothing to put away. Once the engine listens, a stop ends its serving,
// and main returns as usual once the requests under way are answered; requests that are not
// answered within kStopGrace (a database that hangs, a login without a limit) do not hold the
// stop up: the process then ends without them, with a line saying so, and so does a second stop.
constexpr std::chrono::seconds kStopGrace{10};

class StopSignals {
 public:
  // Blocks the signals in the calling thread (main, before any other thread starts) and starts
  // the thread that takes them. The object is never destroyed, since that thread may take a
  // stop while the process ends; once main has returned a stop changes nothing.
  static StopSignals& Start() {
    static StopSignals* stop = new StopSignals;
    std::atexit([] { stop->Ending(); });
    return *stop;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on a stop ends the engine's serving (it is bound, so a stop is never lost).
  void Serving(pageengine::Engine& engine) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_ = &engine;
  }
  // The program ends by itself; a stop from now on has nothing left to do.
  void Ending() {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_ = nullptr;
    ending_ = true;
    ended_.notify_all();
  }

 private:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([this] { Take(); }).detach();
  }

  void Take() {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals_, &sig) != 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
      if (engine_ != nullptr && stopping_) {
        Log("stopped by " + name + " again: ended without waiting for the requests under way");
        std::_Exit(0);
      } else if (engine_ != nullptr) {
        stopping_ = true;
        engine_->Stop();
        std::thread([this, name] { Bound(name); }).detach();
      } else if (!ending_) {
        Log(std::string("stopped by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
            " during start-up");
        std::_Exit(0);
      }
    }
  }

  // The stop's bound: ends the process when the requests under way are not answered in time.
  void Bound(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_.wait_for(lock, kStopGrace, [this] { return ending_; })) return;
    Log("stopped by " + name + ": requests under way were not answered within " +
        std::to_string(kStopGrace.count()) +
        " s (a database that does not answer?); ended without them");
    std::_Exit(0);
  }

  sigset_t signals_;
  std::mutex mutex_;
  std::condition_variable ended_;
  pageengine::Engine* engine_ = nullptr;
  bool stopping_ = false;
  bool ending_ = false;
};

// Listens and serves until SIGINT or SIGTERM (0), or 1 when it cannot listen or the listener
// fails.
int Run(pageengine::Engine& engine, const Host& host, StopSignals& stop) {
  std::string err;
  if (!engine.Bind(err)) {
    Log(err);
    return 1;
  }
  TellHolder("listening on " + host.ec.host + ":" + std::to_string(engine.Port()));
  std::cout << "orgshift_s: listening on http://" << host.ec.host << ":" << engine.Port()
            << orgshift::kShiftSrvPagePath << std::endl;
  stop.Serving(engine);
  const bool stopped = engine.Run();
  stop.Ending();
  if (!stopped) {
    Log("the listener failed; serving ended");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  StopSignals& stopSignals = StopSignals::Start();
  Host host;
  int status = 0;
  if (!ReadSettings(argc, argv, host, status)) return status;
  if (!TakeRoot(host)) return 1;
  // Each worker uses one database session per request (two at most); the sessions stay open
  // between requests, one per worker, instead of a connect for every request.
  odbc::KeepConnections(host.ec.threads);
  // A statement that a PostgreSQL server does not answer within this limit (a server that
  // hangs, a host gone from the network) fails, and its request is answered with the
  // database's failure, instead of holding a worker (and a user) without end. The documents
  // give up on a reply after 60 s; no statement of the web classes comes near this.
  odbc::LimitStatements(30);
  if (!odbc::TuneForServer()) {
    Log("the database engines could not be set up for serving (SQLite had already started)");
    return 1;
  }
  if (!DataSourceDefined(host)) return 2;
  pageengine::Engine engine(host.ec);
  if (!AddPages(engine, host, status)) return status;
  return Run(engine, host, stopSignals);
}
