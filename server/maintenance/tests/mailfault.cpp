// Preloaded into orgshift_s, the execution proxy and (through them) the mail tools by the mail
// failure driver: every replacement of a mail server file under ORGTEST_MAILFAULT_MAIL (the
// account and alias tables the tools rewrite, a list's member files) is one step of the
// request. Each step appends a line to ORGTEST_MAILFAULT_DIR/steps; the file "fault" there
// ("<step> <mode>") makes that step fail as on a full disk (fail), or kills the service (its
// process id in the file "pid") before the step is made (killbefore) or right after
// (killafter). Every other rename goes through.
// Every other process that loads it (a mail tool, and whatever a tool starts) holds a shared
// lock on ORGTEST_MAILFAULT_DIR/tools for its whole life, inherited by what it starts: the
// driver takes the lock exclusively to see that no tool of a killed service still runs before
// it looks at or resets the mail server's files.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Rename = int (*)(const char*, const char*);

std::string ReadSmall(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[256];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.assign(buf, n);
    std::fclose(f);
  }
  return out;
}

bool IsMailFile(const char* to) {
  const char* mail = std::getenv("ORGTEST_MAILFAULT_MAIL");
  if (!mail || !*mail || std::strncmp(to, mail, std::strlen(mail)) != 0) return false;
  const char* slash = std::strrchr(to, '/');
  const char* base = slash ? slash + 1 : to;
  for (const char* name : {"accounts.txt", "aliases.txt", "users.lst", "users.txt"}) {
    if (std::strcmp(base, name) == 0) return true;
  }
  return false;
}

// Appends the step and answers its number (1 for the first).
int CountStep(const std::string& dir, const char* to) {
  const std::string path = dir + "/steps";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string line = std::string(to) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) {
      // counted as written: the driver then sees a step too few and fails
    }
    ::close(fd);
  }
  int n = 0;
  for (char c : ReadSmall(path)) n += c == '\n';
  return n;
}

void KillService(const std::string& dir) {
  const int pid = std::atoi(ReadSmall(dir + "/pid").c_str());
  if (pid > 0) ::kill(pid, SIGKILL);
}

// The service and the execution proxy outlive their tools and are left out.
bool IsTool() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return true;
  exe[n] = '\0';
  const char* slash = std::strrchr(exe, '/');
  const char* base = slash ? slash + 1 : exe;
  return std::strcmp(base, "orgshift_s") != 0 && std::strcmp(base, "mailproxy") != 0;
}

// Taken when the library is loaded, before the program's own code runs; the descriptor is
// kept open (and across exec) so the lock ends with the last process holding it.
__attribute__((constructor)) void HoldToolLock() {
  const char* dir = std::getenv("ORGTEST_MAILFAULT_DIR");
  if (!dir || !*dir || !IsTool()) return;
  const int fd = ::open((std::string(dir) + "/tools").c_str(), O_RDONLY | O_CREAT, 0644);
  if (fd >= 0) ::flock(fd, LOCK_SH);
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static const Rename next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  const char* dir = std::getenv("ORGTEST_MAILFAULT_DIR");
  if (!dir || !*dir || !to || !IsMailFile(to)) return next(from, to);
  const int step = CountStep(dir, to);
  int at = 0;
  char mode[32] = {0};
  if (std::sscanf(ReadSmall(std::string(dir) + "/fault").c_str(), "%d %31s", &at, mode) != 2 ||
      at != step) {
    return next(from, to);
  }
  if (std::strcmp(mode, "fail") == 0) {
    errno = ENOSPC;
    return -1;
  }
  if (std::strcmp(mode, "killbefore") == 0) {
    KillService(dir);
    errno = EIO;
    return -1;
  }
  const int r = next(from, to);
  if (std::strcmp(mode, "killafter") == 0) KillService(dir);
  return r;
}
