// Stand-in for the execution proxy on the mail server host: a TCP service that runs the mail
// server's two tools and reads, lists and writes the member files below its "Lists" folder for
// the web class. See README.md for the protocol, the command line and the configuration file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/exec/exec.h"
#include "platform/text/files.h"
#include "platform/text/keyvalue.h"
#include "platform/text/strings.h"
#include "server/mailadmin/mailrules.h"
#include "standins/checks.h"

namespace {

struct Config {
  std::string folder;              // the mail server's folder (its tools, its "Lists")
  std::string clientFolder;        // the same folder as the clients name it (empty: `folder`)
  std::string bind = "127.0.0.1";  // address to listen on
  std::string port;                // TCP port
  std::vector<std::string> allow{"127.0.0.1", "::1"};  // client addresses served
  std::string log;                 // log file; empty: standard error
  int toolTimeoutSec = 60;
  int idleTimeoutSec = 120;        // a connection silent this long is closed (and its lock freed)
  int requestGapMs = 30;           // a request without a line end ends after this quiet time
  int maxConnections = 64;
  std::size_t maxLine = 64u << 10;    // bytes of one request other than FWRITE
  std::size_t maxWrite = 16u << 20;   // bytes of one FWRITE request (path and content)
  int lockHoldMs = 30000;  // a list lock taken by FOLIST is given up after this long
  int lockWaitMs = 60000;  // a client waiting for a list lock is answered after this long
};

// One tool runs at a time. A tool of a client that went away is killed and reaped before the
// next one starts, so a command a client sends later never runs before (or beside) a command
// of an earlier client that is gone.
std::mutex g_toolMutex;

// Longest value written into one log line.
constexpr std::size_t kLogValueMax = 300;

Config g_config;
std::string g_folderReal;  // realpath of the folder
std::string g_clientFolder;  // clientFolder without a trailing '/' (empty: none given)
std::mutex g_logMutex;
FILE* g_log = stderr;
std::atomic<int> g_connections{0};

// The value after every "-p" switch, in any form a request line can carry it ("-p x",
// "-p\tx", "-px", "-p\"x y\"", "\"-p\" x"), replaced by "****". A "-p" counts where an
// argument starts (start of the text, after a blank, a tab or a quote).
std::string MaskPasswords(const std::string& line) {
  std::string out;
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    const bool argumentStart =
        i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t' || line[i - 1] == '"';
    if (!(argumentStart && line[i] == '-' && i + 1 < n && (line[i + 1] == 'p' || line[i + 1] == 'P'))) {
      out += line[i++];
      continue;
    }
    const bool quotedSwitch = i > 0 && line[i - 1] == '"';
    out.append(line, i, 2);
    i += 2;
    if (quotedSwitch && i < n && line[i] == '"') out += line[i++];  // "-p" quoted alone
    while (i < n && (line[i] == ' ' || line[i] == '\t')) out += line[i++];
    // The value: up to the next blank or tab outside quotes.
    std::size_t k = i;
    bool quoted = false;
    while (k < n) {
      const char c = line[k];
      if (quoted) {
        if (c == '\\' && k + 1 < n) {
          k += 2;
          continue;
        }
        if (c == '"') quoted = false;
        ++k;
        continue;
      }
      if (c == '"') {
        quoted = true;
        ++k;
        continue;
      }
      if (c == ' ' || c == '\t') break;
      ++k;
    }
    if (k > i) out += "****";
    i = k;
  }
  return out;
}

// A value as it goes into the log: passwords masked, control characters replaced, and cut to
// a bounded length so that no request can flood the log.
std::string LogValue(const std::string& value) {
  std::string v = standin::LogSafe(MaskPasswords(value));
  if (v.size() > kLogValueMax) {
    const std::size_t total = v.size();
    v.resize(kLogValueMax);
    v += "...(" + std::to_string(total) + " bytes)";
  }
  return v;
}

void Log(const std::string& client, const std::string& what, const std::string& value) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::fprintf(g_log, "%s client=%s %s: %s\n", stamp, LogValue(client).c_str(),
               LogValue(what).c_str(), LogValue(value).c_str());
  std::fflush(g_log);
}

bool RealPath(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return false;
  out = buf;
  return true;
}

bool IsInside(const std::string& path, const std::string& base, bool allowEqual) {
  if (path == base) return allowEqual;
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

std::string ListsReal() { return g_folderReal + "/Lists"; }

// A path as the client sends it: one inside the folder as the clients name it (client_folder,
// the web server's name of the mail host's folder) is read as the same path inside this host's
// folder. Any other path is left as it is, and the checks that follow refuse what is not
// inside the folder.
std::string FromClient(const std::string& path) {
  const std::string& from = g_clientFolder;
  if (from.empty() || path.compare(0, from.size(), from) != 0 ||
      (path.size() > from.size() && path[from.size()] != '/')) {
    return path;
  }
  return g_folderReal + path.substr(from.size());
}

enum class PathCheck { Inside, Missing, Refused };

// Resolves a path sent by the client. Inside: it exists below "Lists" (or is "Lists" itself
// when allowLists); Missing: it does not exist but its folder does and would hold it there;
// Refused: anything else (outside "Lists", relative, unreadable parents).
PathCheck CheckPath(const std::string& path, bool allowLists, std::string& resolved) {
  if (path.empty() || path[0] != '/') return PathCheck::Refused;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return PathCheck::Refused;
  }
  std::string lists = ListsReal();
  if (RealPath(path, resolved)) {
    return IsInside(resolved, lists, allowLists) ? PathCheck::Inside : PathCheck::Refused;
  }
  // It does not exist: resolve the nearest existing folder above it; the rest must be plain
  // names.
  std::vector<std::string> rest;
  std::string current = path;
  for (;;) {
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    auto slash = current.rfind('/');
    std::string last = current.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return PathCheck::Refused;
    rest.insert(rest.begin(), last);
    current = slash == 0 ? "/" : current.substr(0, slash);
    std::string real;
    if (RealPath(current, real)) {
      resolved = real == "/" ? "" : real;
      for (const auto& r : rest) resolved += "/" + r;
      return IsInside(resolved, lists, allowLists) ? PathCheck::Missing : PathCheck::Refused;
    }
    if (current == "/") return PathCheck::Refused;
  }
}

class Connection {
 public:
  Connection(int fd, std::string client) : fd_(fd), client_(std::move(client)) {}
  ~Connection() { close(fd_); }

  void Serve() {
    std::string request;
    while (ReadRequest(request)) {
      // A client that keeps sending requests holds a list lock no longer than one that is
      // silent.
      if (lock_.Held() && std::chrono::steady_clock::now() >= lockUntil_) ExpireLock();
      if (!Handle(request)) break;
      // A large request's buffers go back to the system at once instead of staying with the
      // connection (or in the allocator) for as long as it is open.
      if (request.capacity() > kKeepBytes || buf_.capacity() > kKeepBytes) {
        std::string().swap(request);
        std::string(buf_).swap(buf_);
        malloc_trim(0);
      }
    }
  }

 private:
  bool Send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  static constexpr std::size_t kKeepBytes = 1u << 20;

  // Gives up the list lock taken by FOLIST: its hold time is over.
  void ExpireLock() {
    Log(client_, "list lock given up after " + std::to_string(g_config.lockHoldMs) + " ms",
        lock_.path());
    lostLock_ = lock_.path();
    lock_.Unlock();
  }

  // Fill, waiting at most waitMs; a list lock whose hold time ends meanwhile is given up.
  int FillWaiting(int waitMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      auto now = Clock::now();
      if (lock_.Held() && now >= lockUntil_) ExpireLock();
      auto until = deadline;
      if (lock_.Held() && lockUntil_ < until) until = lockUntil_;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      const int r = Fill(static_cast<int>(std::max<long long>(ms, 0)));
      if (r != 0) return r;
      if (Clock::now() >= deadline) return 0;
    }
  }

  // One recv into buf_, waiting at most waitMs. 1 data, 0 nothing in time, -1 closed or error.
  int Fill(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, waitMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return 0;
    if (r < 0) return -1;
    char b[16384];
    ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0) return -1;
    buf_.append(b, static_cast<std::size_t>(n));
    return 1;
  }

  static bool EndsWithEof(const std::string& s) {
    return s.size() >= 5 && text::ToUpperAscii(s.substr(s.size() - 5)) == "[EOF]";
  }

  // Requests come without a line end: FWRITE ends with its "[EOF]", a request with a line end
  // ends there, any other ends when the client pauses (it waits for the answer). An FWRITE
  // longer than maxWrite or another request longer than maxLine is refused and the connection
  // closed.
  bool ReadRequest(std::string& request) {
    const int idleMs = g_config.idleTimeoutSec * 1000;
    if (buf_.empty() && FillWaiting(idleMs) <= 0) return false;
    for (;;) {
      std::string head = text::ToUpperAscii(buf_.substr(0, 7));
      bool isWrite = head == std::string("FWRITE ").substr(0, head.size());
      if (isWrite && buf_.size() >= 7) {
        if (EndsWithEof(buf_)) {
          request.swap(buf_);
          buf_.clear();
          return true;
        }
        if (buf_.size() > g_config.maxWrite) return TooLong("FWRITE");
        if (FillWaiting(idleMs) <= 0) return false;
        continue;
      }
      auto nl = buf_.find('\n');
      if (nl != std::string::npos && !isWrite) {
        if (nl > g_config.maxLine) return TooLong("request line");
        request = buf_.substr(0, nl);
        if (!request.empty() && request.back() == '\r') request.pop_back();
        buf_.erase(0, nl + 1);
        return true;
      }
      if (!isWrite && buf_.size() > g_config.maxLine) return TooLong("request line");
      if (buf_.size() == 4 && text::ToUpperAscii(buf_) == "QUIT") {
        request.swap(buf_);
        buf_.clear();
        return true;
      }
      int r = isWrite ? FillWaiting(idleMs) : Fill(g_config.requestGapMs);
      if (r < 0) {
        if (buf_.empty()) return false;
        request.swap(buf_);
        buf_.clear();
        return true;
      }
      if (r == 0 && !isWrite) {
        request.swap(buf_);
        buf_.clear();
        return true;
      }
      if (r == 0) return false;
    }
  }

  bool TooLong(const std::string& what) {
    const std::size_t limit = what == "FWRITE" ? g_config.maxWrite : g_config.maxLine;
    Log(client_, "refused " + what + " longer than " + std::to_string(limit) + " bytes",
        buf_.substr(0, kLogValueMax));
    Send("ERROR: request too long\r\n");
    std::string().swap(buf_);
    malloc_trim(0);
    // The client may still be sending: read on (discarding) for a moment after the answer, so
    // that closing with unread bytes does not reset the connection before it has read it.
    shutdown(fd_, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until && Fill(100) >= 0) buf_.clear();
    return false;
  }

  bool Refuse(const std::string& answer, const std::string& reason, const std::string& value) {
    Log(client_, "refused " + reason, value);
    return Send(answer);
  }

  bool Handle(const std::string& request) {
    auto sp = request.find(' ');
    std::string keyword = text::ToUpperAscii(sp == std::string::npos ? request : request.substr(0, sp));
    std::string rest = sp == std::string::npos ? "" : request.substr(sp + 1);
    if (keyword == "QUIT") {
      Send("OK BYE\r\n");
      return false;
    }
    if (keyword == "SPEXE") return Spexe(rest);
    if (keyword == "FOLIST") return Folist(rest);
    if (keyword == "FREAD") return Fread(rest);
    if (keyword == "FWRITE") return Fwrite(rest);
    Refuse("ERROR: unknown request\r\n", "unknown request", request.substr(0, 200));
    return false;
  }

  // The client closed its side (or the connection broke): nobody waits for the answer.
  bool PeerGone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  bool Spexe(const std::string& line) {
    std::vector<std::string> argv;
    std::string err;
    if (!standin::ReadArguments(line, argv, err) || argv.empty()) {
      return Refuse("ERROR: invalid command line\r\n", "command line (" + err + ")", line);
    }
    // The tool works on the folder it is started from: started by this host's name of it.
    argv[0] = FromClient(argv[0]);
    const std::string& program = argv[0];
    auto slash = program.rfind('/');
    std::string dir = slash == std::string::npos ? "" : program.substr(0, slash);
    std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    std::string dirReal;
    if (program.empty() || program[0] != '/' || !RealPath(dir.empty() ? "/" : dir, dirReal) ||
        dirReal != g_folderReal || (name != "adduser.exe" && name != "addalias.exe")) {
      return Refuse("ERROR: program not allowed\r\n", "program", line);
    }
    if (name == "addalias.exe" &&
        !standin::IsAliasToolArguments(std::vector<std::string>(argv.begin() + 1, argv.end()))) {
      return Refuse("ERROR: invalid arguments\r\n", "arguments", line);
    }
    exec::RunOptions opt;
    opt.timeout = std::chrono::seconds(g_config.toolTimeoutSec);
    opt.outputCap = 64 * 1024;
    opt.peerFd = fd_;
    // A tool never outlives the proxy: a client's request settles against what the tools left,
    // and a tool of a proxy that died must not change the mail server afterwards.
    opt.endWithCaller = true;
    exec::RunResult result;
    std::lock_guard<std::mutex> toolLock(g_toolMutex);
    if (PeerGone()) {
      Log(client_, "not run: the client went away", line);
      return false;
    }
    if (!exec::RunProgram(argv, opt, result, err)) {
      Log(client_, "tool failed to start", err);
      return Send("ERROR: the tool could not be run\r\n");
    }
    if (result.abandoned) {
      Log(client_, "tool ended: the client went away", line);
      return false;
    }
    if (result.timedOut) {
      Log(client_, "tool timed out", line);
      return Send("ERROR: the tool did not finish\r\n");
    }
    Log(client_, "ran (exit " + std::to_string(result.exitStatus) + ")", line);
    std::string answer = result.output;
    if (answer.empty() || answer.back() != '\n') answer += "\r\n";
    return Send(answer);
  }

  bool Folist(const std::string& arg) {
    bool names = arg.size() >= 2 && (arg.compare(arg.size() - 2, 2, "/*") == 0 ||
                                     arg.compare(arg.size() - 2, 2, "\\*") == 0);
    std::string folder = FromClient(names ? arg.substr(0, arg.size() - 2) : arg);
    std::string resolved;
    PathCheck check = CheckPath(folder, true, resolved);
    if (check == PathCheck::Refused) return Refuse("ERROR: folder not allowed\r\n", "folder", arg);
    struct stat st{};
    bool isDir = check == PathCheck::Inside && stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!names) {
      if (!isDir) return Send("\r\n");
      // The client changes this list next: it holds the list's lock until it quits, so
      // read-modify-write cycles of several clients do not lose each other's changes.
      std::string err;
      bool timedOut = false;
      // A wait for a list another client holds is logged before it starts, so the operator sees
      // who waits for whom.
      if (!lock_.LockWithin(resolved, std::chrono::milliseconds(0), timedOut, err) && timedOut) {
        Log(client_, "waiting for the list lock", arg);
        timedOut = false;
        lock_.LockWithin(resolved, std::chrono::milliseconds(g_config.lockWaitMs), timedOut, err);
      }
      if (!lock_.Held()) {
        Log(client_, timedOut ? "lock not free" : "lock failed", err);
        return Send(timedOut ? "ERROR: folder is locked\r\n" : "ERROR: cannot lock the folder\r\n");
      }
      lockUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_config.lockHoldMs);
      lostLock_.clear();
      return Send("OK\r\n");
    }
    if (!isDir) return Send("ERROR: no such folder\r\n");
    DIR* d = opendir(resolved.c_str());
    if (!d) return Send("ERROR: cannot read the folder\r\n");
    std::vector<std::string> found;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat es{};
      if (stat((resolved + "/" + n).c_str(), &es) != 0 || !S_ISDIR(es.st_mode)) continue;
      // A name that cannot travel on one "|"-separated line is left out.
      if (n.find('|') != std::string::npos || standin::LogSafe(n) != n) continue;
      found.push_back(n);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    std::string answer;
    for (std::size_t i = 0; i < found.size(); ++i) answer += (i ? "|" : "") + found[i];
    return Send(answer + "\r\n");
  }

  bool Fread(const std::string& path) {
    std::string resolved;
    PathCheck check = CheckPath(FromClient(path), false, resolved);
    if (check == PathCheck::Refused) return Refuse("ERROR: file not allowed[EOF]\r\n", "file", path);
    if (check == PathCheck::Missing) return Send("[EOF]\r\n");
    int fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) close(fd);
      return Send("ERROR: cannot read the file[EOF]\r\n");
    }
    std::string content;
    char b[16384];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0) content.append(b, static_cast<std::size_t>(n));
    close(fd);
    if (!Framable(content)) {
      return Refuse("ERROR: the file cannot be sent[EOF]\r\n", "FREAD of a file the marker cannot frame", path);
    }
    return Send(content + "[EOF]\r\n");
  }

  // Whether the FREAD answer of a file, its bytes followed by "[EOF]", reads back as the file:
  // the client ends the answer at the first line (without its LF and one CR before it) that
  // ends in "[EOF]", in any letter case, and takes an answer of one line that starts with
  // "ERROR:" for a refusal. A file with such a line, or one line starting with "ERROR:" and no
  // line end, cannot be sent: the client would take part of it, or a refusal, for the file.
  static bool Framable(const std::string& content) {
    for (std::size_t at = 0; at < content.size();) {
      std::size_t nl = content.find('\n', at);
      if (nl == std::string::npos) break;  // the last piece: the marker follows it
      std::string line = content.substr(at, nl - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (EndsWithEof(line)) return false;
      at = nl + 1;
    }
    return !(content.find('\n') == std::string::npos && content.compare(0, 6, "ERROR:") == 0);
  }

  bool Fwrite(const std::string& rest) {
    // "path content[EOF]": the path ends at the blank after the member file's name, or at the
    // first blank.
    std::size_t end = std::string::npos;
    for (const char* name : {"/users.lst ", "/users.txt "}) {
      auto p = rest.find(name);
      if (p != std::string::npos && (end == std::string::npos || p + std::strlen(name) - 1 < end)) {
        end = p + std::strlen(name) - 1;
      }
    }
    if (end == std::string::npos) end = rest.find(' ');
    if (end == std::string::npos) return Refuse("ERROR: invalid FWRITE\r\n", "FWRITE", rest.substr(0, 200));
    std::string path = rest.substr(0, end);
    std::string content = rest.substr(end + 1);
    content.resize(content.size() - 5);  // the "[EOF]" marker
    std::string resolved;
    PathCheck check = CheckPath(FromClient(path), false, resolved);
    if (check == PathCheck::Refused) return Refuse("ERROR: file not allowed\r\n", "file", path);
    auto slash = resolved.rfind('/');
    std::string dir = resolved.substr(0, slash);
    struct stat dirStat{};
    if (stat(dir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode)) {
      return Refuse("ERROR: no such folder\r\n", "folder missing", path);
    }
    struct stat st{};
    if (lstat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Refuse("ERROR: file not allowed\r\n", "not a regular file", path);
    }
    // The client read this list under a lock that has since been given up: another client may
    // have changed it, so this rewrite would be built on a stale copy.
    if (!lostLock_.empty() && lostLock_ == dir && !(lock_.Held() && lock_.path() == dir)) {
      return Refuse("ERROR: list lock expired\r\n", "write after the list lock expired", path);
    }
    std::string err;
    mailadmin::FolderLock ownLock;
    bool timedOut = false;
    if (!(lock_.Held() && lock_.path() == dir) &&
        !ownLock.LockWithin(dir, std::chrono::milliseconds(g_config.lockWaitMs), timedOut, err)) {
      Log(client_, timedOut ? "lock not free" : "lock failed", err);
      return Send(timedOut ? "ERROR: folder is locked\r\n" : "ERROR: cannot lock the folder\r\n");
    }
    // A client that went away is no longer there to settle a write it did not see answered.
    if (PeerGone()) {
      Log(client_, "not written: the client went away", path);
      return false;
    }
    if (!text::WriteFileAtomic(resolved, content, text::FileMode::KeepOr(0644), err)) {
      Log(client_, "write failed", err);
      return Send("ERROR: cannot write the file\r\n");
    }
    return Send("OK\r\n");
  }

  int fd_;
  std::string client_;
  std::string buf_;
  mailadmin::FolderLock lock_;
  std::chrono::steady_clock::time_point lockUntil_{};
  std::string lostLock_;  // the list whose lock this connection held until it expired
};

std::string PeerAddress(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      inet_ntop(AF_INET, reinterpret_cast<const unsigned char*>(&a6) + 12, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    }
  }
  return buf;
}

// A comma-separated list, each item trimmed of blanks and tabs, empty items left out.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  for (const std::string& field : text::Split(s, ",")) {
    std::string item = text::TrimBlanks(field);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

bool SetKey(Config& c, const std::string& key, const std::string& value, std::string& err) {
  std::string k = text::ToUpperAscii(key);
  try {
    if (k == "FOLDER") c.folder = value;
    else if (k == "CLIENT_FOLDER") c.clientFolder = value;
    else if (k == "BIND") c.bind = value;
    else if (k == "PORT") c.port = value;
    else if (k == "ALLOW") c.allow = SplitList(value);
    else if (k == "LOG") c.log = value;
    else if (k == "TOOL_TIMEOUT") c.toolTimeoutSec = std::stoi(value);
    else if (k == "IDLE_TIMEOUT") c.idleTimeoutSec = std::stoi(value);
    else if (k == "REQUEST_GAP_MS") c.requestGapMs = std::stoi(value);
    else if (k == "MAX_CONNECTIONS") c.maxConnections = std::stoi(value);
    else if (k == "MAX_LINE") c.maxLine = std::stoul(value);
    else if (k == "MAX_WRITE") c.maxWrite = std::stoul(value);
    else if (k == "LOCK_HOLD_MS") c.lockHoldMs = std::stoi(value);
    else if (k == "LOCK_WAIT_MS") c.lockWaitMs = std::stoi(value);
    else {
      err = "unknown setting " + key;
      return false;
    }
  } catch (...) {
    err = "not a number: " + key;
    return false;
  }
  return true;
}

// "key = value" lines, "#" starting a comment; blanks and tabs around keys and values do not
// count, and a line that holds something other than a comment needs its "=".
bool LoadConfigFile(const std::string& path, Config& c, std::string& err) {
  std::vector<text::KeyValueLine> lines;
  std::string readErr;
  if (!text::ReadKeyValueFile(path, lines, readErr)) {
    err = "cannot read " + path;
    return false;
  }
  for (const text::KeyValueLine& line : lines) {
    if (!line.separated) {
      err = "invalid line in " + path + ": " + text::TrimBlanks(line.key);
      return false;
    }
    if (!SetKey(c, text::TrimBlanks(line.key), text::TrimBlanks(line.value), err)) return false;
  }
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: mailproxy [--config FILE] [--folder DIR] [--port N] [--bind ADDR]\n"
               "                 [--allow ADDR,...] [--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string err;
  Config& c = g_config;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc || a.size() < 3 || a.compare(0, 2, "--") != 0) return Usage();
    std::string value = argv[++i];
    bool ok = a == "--config" ? LoadConfigFile(value, c, err) : SetKey(c, a.substr(2), value, err);
    if (!ok) {
      std::fprintf(stderr, "mailproxy: %s\n", err.c_str());
      return 2;
    }
  }
  if (c.folder.empty() || c.port.empty()) return Usage();
  if (!RealPath(c.folder, g_folderReal)) {
    std::fprintf(stderr, "mailproxy: no such folder: %s\n", c.folder.c_str());
    return 2;
  }
  g_clientFolder = c.clientFolder;
  while (g_clientFolder.size() > 1 && g_clientFolder.back() == '/') g_clientFolder.pop_back();
  // A full path of a folder: "/" itself would read every path as one inside the folder.
  if (!c.clientFolder.empty() && (g_clientFolder[0] != '/' || g_clientFolder == "/")) {
    std::fprintf(stderr, "mailproxy: client_folder must be a full path of a folder: %s\n",
                 c.clientFolder.c_str());
    return 2;
  }
  if (!c.log.empty()) {
    g_log = std::fopen(c.log.c_str(), "a");
    if (!g_log) {
      std::fprintf(stderr, "mailproxy: cannot open the log %s\n", c.log.c_str());
      return 2;
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* ai = nullptr;
  if (getaddrinfo(c.bind.c_str(), c.port.c_str(), &hints, &ai) != 0 || !ai) {
    std::fprintf(stderr, "mailproxy: invalid bind address %s port %s\n", c.bind.c_str(), c.port.c_str());
    return 2;
  }
  int srv = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (srv < 0 || bind(srv, ai->ai_addr, ai->ai_addrlen) != 0 || listen(srv, 64) != 0) {
    std::fprintf(stderr, "mailproxy: cannot listen on %s port %s: %s\n", c.bind.c_str(), c.port.c_str(),
                 std::strerror(errno));
    return 2;
  }
  freeaddrinfo(ai);
  std::set<std::string> allowed(c.allow.begin(), c.allow.end());
  Log("-", "listening", c.bind + " port " + c.port + " folder " + g_folderReal);

  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(srv, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      Log("-", "accept failed", std::strerror(errno));
      continue;
    }
    std::string client = PeerAddress(ss);
    if (!allowed.count(client)) {
      Log(client, "refused client", "address not allowed");
      static const char kNo[] = "ERROR: client not allowed\r\n";
      send(fd, kNo, sizeof kNo - 1, MSG_NOSIGNAL);
      close(fd);
      continue;
    }
    if (g_connections.load() >= c.maxConnections) {
      Log(client, "refused client", "too many connections");
      static const char kBusy[] = "ERROR: too many connections\r\n";
      send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
      close(fd);
      continue;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++g_connections;
    std::thread([fd, client] {
      {
        Connection conn(fd, client);
        conn.Serve();
      }
      --g_connections;
    }).detach();
  }
}
