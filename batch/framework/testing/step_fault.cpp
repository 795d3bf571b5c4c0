// Preloaded into a batch program by the chain tests (after the fake clock library) to stop it
// at any one of its steps. A step is a statement sent to the database (SQLExecDirect,
// SQLExecute, a commit) or a change to a file (a write to a regular file, a rename, a deletion),
// files under ORGTEST_STEP_SKIP (the daily log's folder) left out. Only the program named by
// ORGTEST_STEP_PROGRAM is touched (another process the library is preloaded into, the chain
// runner's shell say, is not); ORGTEST_STEP_MODE says what happens:
//   count  the steps are counted; the count is written to ORGTEST_STEP_COUNT_FILE at the exit
//   kill   at step ORGTEST_STEP_AT (1-based) the program is killed (SIGKILL) before the step
//   fail   step ORGTEST_STEP_AT fails without being done: a statement or commit with SQL_ERROR,
//          a write with ENOSPC (a full disk), a rename or deletion with EIO
//   pause  before the ORGTEST_STEP_PAUSE_NTH-th (default first) statement whose text holds
//          ORGTEST_STEP_PAUSE_SQL (in any case) the program
//          creates ORGTEST_STEP_PAUSE_FILE + ".here" and waits until ORGTEST_STEP_PAUSE_FILE +
//          ".go" exists (a test does its work in between, the program stopped at that point)
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sql.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

extern char* program_invocation_short_name;

namespace {

enum class Mode { Off, Count, Kill, Fail, Pause };

struct Config {
  Mode mode = Mode::Off;
  long at = 0;
  std::string countFile;
  std::string skip;
  std::string pauseSql;
  std::string pauseFile;
  long pauseNth = 1;
};

// Never destroyed: the count is written after the program's own statics are gone.
const Config& Cfg() {
  static const Config& cfg = *[] {
    Config& c = *new Config;
    const char* program = std::getenv("ORGTEST_STEP_PROGRAM");
    const char* mode = std::getenv("ORGTEST_STEP_MODE");
    if (!program || !mode || std::strcmp(program, program_invocation_short_name) != 0) return &c;
    if (std::strcmp(mode, "count") == 0) c.mode = Mode::Count;
    if (std::strcmp(mode, "kill") == 0) c.mode = Mode::Kill;
    if (std::strcmp(mode, "fail") == 0) c.mode = Mode::Fail;
    if (std::strcmp(mode, "pause") == 0) c.mode = Mode::Pause;
    if (const char* sql = std::getenv("ORGTEST_STEP_PAUSE_SQL")) c.pauseSql = sql;
    if (const char* f = std::getenv("ORGTEST_STEP_PAUSE_FILE")) c.pauseFile = f;
    if (const char* n = std::getenv("ORGTEST_STEP_PAUSE_NTH")) c.pauseNth = std::atol(n);
    if (const char* at = std::getenv("ORGTEST_STEP_AT")) c.at = std::atol(at);
    if (const char* f = std::getenv("ORGTEST_STEP_COUNT_FILE")) c.countFile = f;
    if (const char* s = std::getenv("ORGTEST_STEP_SKIP")) c.skip = s;
    return &c;
  }();
  return cfg;
}

long gSteps = 0;

// One more step: true when this one must fail.
bool Step() {
  const Config& c = Cfg();
  if (c.mode == Mode::Off || c.mode == Mode::Pause) return false;
  ++gSteps;
  if (gSteps != c.at) return false;
  if (c.mode == Mode::Kill) ::kill(::getpid(), SIGKILL);
  return c.mode == Mode::Fail;
}

bool UnderSkip(const std::string& path) {
  const std::string& skip = Cfg().skip;
  return !skip.empty() && path.compare(0, skip.size(), skip) == 0 &&
         (path.size() == skip.size() || path[skip.size()] == '/');
}

// A write to a regular file outside the skipped folder is a step.
bool FileWriteStep(int fd) {
  if (Cfg().mode == Mode::Off) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 0 && UnderSkip(std::string(target, size_t(n)))) return false;
  return Step();
}

bool PathStep(const char* path) {
  if (Cfg().mode == Mode::Off) return false;
  char resolved[4096];
  std::string p = path;
  // The folder resolved (the name itself may be gone or a link).
  const std::string::size_type slash = p.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : p.substr(0, slash ? slash : 1);
  if (::realpath(folder.c_str(), resolved) && UnderSkip(resolved)) return false;
  return Step();
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The text of each prepared statement (pause mode only).
std::map<SQLHSTMT, std::string>& Prepared() {
  static auto* texts = new std::map<SQLHSTMT, std::string>;
  return *texts;
}

// Pause mode: stops once, before the n-th statement that holds the text asked for.
void PauseBefore(const std::string& sql) {
  static long seen = 0;
  const Config& c = Cfg();
  if (c.mode != Mode::Pause || c.pauseSql.empty() ||
      ::strcasestr(sql.c_str(), c.pauseSql.c_str()) == nullptr || ++seen != c.pauseNth)
    return;
  const int fd = ::open((c.pauseFile + ".here").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  struct stat st {};
  const timespec tick{0, 5 * 1000 * 1000};
  while (::stat((c.pauseFile + ".go").c_str(), &st) != 0) ::nanosleep(&tick, nullptr);
}

// The step count of a counting run, written at the exit.
__attribute__((destructor)) void WriteCount() {
  const Config& c = Cfg();
  if (c.mode != Mode::Count || c.countFile.empty()) return;
  const std::string text = std::to_string(gSteps) + "\n";
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write next = Next<Write>("write");
  const int fd = ::open(c.countFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (next(fd, text.data(), text.size()) < 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  using F = ssize_t (*)(int, const void*, size_t);
  static const F next = Next<F>("write");
  if (FileWriteStep(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, buf, n);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  using F = ssize_t (*)(int, const struct iovec*, int);
  static const F next = Next<F>("writev");
  if (FileWriteStep(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, iov, count);
}

int rename(const char* from, const char* to) {
  using F = int (*)(const char*, const char*);
  static const F next = Next<F>("rename");
  if (PathStep(to)) {
    errno = EIO;
    return -1;
  }
  return next(from, to);
}

int unlink(const char* path) {
  using F = int (*)(const char*);
  static const F next = Next<F>("unlink");
  if (PathStep(path)) {
    errno = EIO;
    return -1;
  }
  return next(path);
}

int remove(const char* path) {
  using F = int (*)(const char*);
  static const F next = Next<F>("remove");
  if (PathStep(path)) {
    errno = EIO;
    return -1;
  }
  return next(path);
}

SQLRETURN SQLPrepare(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
  using F = SQLRETURN (*)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
  static const F next = Next<F>("SQLPrepare");
  if (Cfg().mode == Mode::Pause && text)
    Prepared()[stmt] = length == SQL_NTS ? std::string(reinterpret_cast<const char*>(text))
                                         : std::string(reinterpret_cast<const char*>(text), size_t(length));
  return next(stmt, text, length);
}

SQLRETURN SQLExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
  using F = SQLRETURN (*)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
  static const F next = Next<F>("SQLExecDirect");
  if (Cfg().mode == Mode::Pause && text)
    PauseBefore(length == SQL_NTS ? std::string(reinterpret_cast<const char*>(text))
                                  : std::string(reinterpret_cast<const char*>(text), size_t(length)));
  if (Step()) return SQL_ERROR;
  return next(stmt, text, length);
}

SQLRETURN SQLExecute(SQLHSTMT stmt) {
  using F = SQLRETURN (*)(SQLHSTMT);
  static const F next = Next<F>("SQLExecute");
  if (Cfg().mode == Mode::Pause) {
    const auto found = Prepared().find(stmt);
    if (found != Prepared().end()) PauseBefore(found->second);
  }
  if (Step()) return SQL_ERROR;
  return next(stmt);
}

SQLRETURN SQLEndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion) {
  using F = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
  static const F next = Next<F>("SQLEndTran");
  if (completion == SQL_COMMIT && Step()) return SQL_ERROR;
  return next(type, handle, completion);
}

}  // extern "C"
