#include "platform/exec/exec.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace exec {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

int StatusFromWait(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// In the child, between fork and exec (async-signal-safe calls only): the program's standard
// descriptors, its working folder, then the program itself. A failure is reported through
// errFd as an errno value.
[[noreturn]] void StartProgram(char* const* args, char* const* envp, int outFd, int errFd,
                               const char* workDir) {
  int devNull = open("/dev/null", O_RDONLY);
  if (devNull >= 0) dup2(devNull, 0);
  dup2(outFd, 1);
  dup2(outFd, 2);
  // Nothing but the three standard descriptors reaches the program: a descriptor the caller
  // opened without close-on-exec (a client's connection) must not stay open in a program that
  // may outlive the caller. Marked, not closed, so that a failed exec can still be reported.
  static_cast<void>(close_range(3, ~0U, CLOSE_RANGE_CLOEXEC));
  if (workDir && chdir(workDir) != 0) {
    int e = errno;
    (void)!write(errFd, &e, sizeof e);
    _exit(127);
  }
  execve(args[0], args, envp);
  int e = errno;
  (void)!write(errFd, &e, sizeof e);
  _exit(127);
}

// The supervisor of a program that ends with its caller (a forked child of a possibly
// multi-threaded caller: async-signal-safe calls only). It leads the process group the program
// runs in and waits for whichever comes first: the program's end, whose status it passes on as
// its own, or the caller's death (the end of lifeFd), on which it kills the whole group, itself
// included. What the program left running after its end is killed by the caller once it has
// reaped the supervisor (the group outlives its leader while it has members).
[[noreturn]] void Supervise(pid_t program, int lifeFd) {
  // Only the life pipe and the program's pidfd stay open: the output and error pipes must see
  // their end when the program closes them.
  dup2(lifeFd, 0);
  int watch = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
  if (watch >= 0) {
    dup2(watch, 1);
    watch = 1;
  }
  static_cast<void>(close_range(watch >= 0 ? 2 : 1, ~0U, 0));
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, nullptr);  // waitpid must see the program whatever the caller set
  int status = 0;
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {watch, POLLIN, 0}};
    // Without a pidfd the program's end is looked for between waits on the life pipe.
    int r = poll(p, watch >= 0 ? 2 : 1, watch >= 0 ? -1 : 50);
    if (r < 0 && errno != EINTR) {
      while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      // The caller is gone. The group is this supervisor's own (never the caller's: then only
      // the program could be ended).
      if (getpgrp() == getpid()) kill(0, SIGKILL);
      kill(program, SIGKILL);
    }
    pid_t w = waitpid(program, &status, WNOHANG);
    if (w == program) break;
    if (w < 0 && errno != EINTR) break;
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    sigaction(WTERMSIG(status), &dfl, nullptr);
    kill(getpid(), WTERMSIG(status));
    _exit(128 + WTERMSIG(status));
  }
  _exit(127);
}

}  // namespace

bool RunProgram(const std::vector<std::string>& argv, const RunOptions& options, RunResult& result,
                std::string& errText) {
  result = RunResult{};
  if (argv.empty() || argv[0].empty()) {
    errText = "no program given";
    return false;
  }
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) {
      errText = "an argument holds a NUL character";
      return false;
    }
  }

  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
  for (const auto& extra : options.extraEnv) {
    auto eq = extra.find('=');
    std::string name = extra.substr(0, eq == std::string::npos ? extra.size() : eq + 1);
    std::erase_if(envStore, [&](const std::string& v) { return v.compare(0, name.size(), name) == 0; });
    envStore.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    errText = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  int errPipe[2];  // reports a failed exec to the parent
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    errText = std::string("pipe: ") + std::strerror(errno);
    close(outPipe[0]);
    close(outPipe[1]);
    return false;
  }
  const char* workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  // With endWithCaller the caller keeps the write end of this pipe for the program's whole run;
  // the supervisor sees its end (EOF) when the caller dies, however it dies.
  int lifePipe[2] = {-1, -1};
  if (options.endWithCaller && pipe2(lifePipe, O_CLOEXEC) != 0) {
    errText = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    return false;
  }

  pid_t pid = fork();
  if (pid < 0) {
    errText = std::string("fork: ") + std::strerror(errno);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], lifePipe[0], lifePipe[1]}) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);  // own process group, so a timeout can end the whole tree
    if (options.endWithCaller) {
      // This child stays as the supervisor of the program's process group: the program (and
      // whatever it starts, its own children included) is killed as a group when the caller
      // dies. A parent-death signal alone reaches only a direct child.
      close(lifePipe[1]);
      const pid_t supervisor = getpid();
      const pid_t program = fork();
      if (program < 0) {
        int e = errno;
        (void)!write(errPipe[1], &e, sizeof e);
        _exit(127);
      }
      if (program == 0) {
        // The supervisor runs no other thread, so the signal comes only with its end.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != supervisor) _exit(127);
        StartProgram(args.data(), envp.data(), outPipe[1], errPipe[1], workDir);
      }
      Supervise(program, lifePipe[0]);
    }
    StartProgram(args.data(), envp.data(), outPipe[1], errPipe[1], workDir);
  }
  setpgid(pid, pid);
  close(outPipe[1]);
  close(errPipe[1]);
  if (lifePipe[0] >= 0) close(lifePipe[0]);
  // Closed when the run is over; the supervisor has ended by then (it is reaped below).
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() {
      if (fd >= 0) close(fd);
    }
  } life{lifePipe[1]};

  int childErr = 0;
  ssize_t n = read(errPipe[0], &childErr, sizeof childErr);
  close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    close(outPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    errText = "cannot start " + argv[0] + ": " + std::strerror(childErr);
    return false;
  }
  result.started = true;

  auto deadline = Clock::now() + options.timeout;
  char buf[8192];
  bool open = true;
  while (open) {
    pollfd p[2] = {{outPipe[0], POLLIN, 0}, {options.peerFd, POLLRDHUP, 0}};
    int r = poll(p, options.peerFd >= 0 ? 2 : 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      result.timedOut = true;
      break;
    }
    if (options.peerFd >= 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      result.abandoned = true;
      break;
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = read(outPipe[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      open = false;
      break;
    }
    std::size_t room = options.outputCap > result.output.size() ? options.outputCap - result.output.size() : 0;
    if (static_cast<std::size_t>(got) > room) result.truncated = true;
    result.output.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
  }
  close(outPipe[0]);

  int status = 0;
  if (result.timedOut || result.abandoned) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    result.exitStatus = StatusFromWait(status);
    return true;
  }
  // The output is closed; the program normally ends at once. Wait within the time limit.
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    pollfd peer{options.peerFd, POLLRDHUP, 0};
    if (options.peerFd >= 0 && poll(&peer, 1, 0) > 0 &&
        (peer.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      result.abandoned = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    if (RemainingMs(deadline) == 0) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    pollfd none{-1, 0, 0};
    poll(&none, 0, 5);
  }
  result.exitStatus = StatusFromWait(status);
  // What the program started and left running belongs to the finished run as well.
  if (options.endWithCaller) kill(-pid, SIGKILL);
  return true;
}

// ---------------------------------------------------------------------------------------------

LineClient::~LineClient() { Close(); }

void LineClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pending_.clear();
}

int LineClient::Connect(const std::string& host, const std::string& port) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (host.empty() || port.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) {
    return kBadAddress;
  }
  int code = kBadAddress;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      code = -errno;
      continue;
    }
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr;
      do {
        pr = poll(&p, 1, static_cast<int>(connectTimeout_.count()));
      } while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        close(fd);
        code = kTimeout;
        continue;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      r = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (r != 0) {
      code = -errno;
      close(fd);
      continue;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    code = kOk;
    break;
  }
  freeaddrinfo(list);
  return code;
}

int LineClient::Write(const std::string& text) {
  if (fd_ < 0) return kNotConnected;
  std::size_t sent = 0;
  auto deadline = Clock::now() + ioTimeout_;
  while (sent < text.size()) {
    pollfd p{fd_, POLLOUT, 0};
    int pr = poll(&p, 1, RemainingMs(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return -errno;
    if (pr == 0) return kTimeout;
    ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    sent += static_cast<std::size_t>(n);
  }
  return kOk;
}

int LineClient::FillOnce(std::chrono::milliseconds wait) {
  if (fd_ < 0) return kNotConnected;
  auto deadline = Clock::now() + wait;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int pr = poll(&p, 1, RemainingMs(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return -errno;
    if (pr == 0) return kTimeout;
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return kClosedByPeer;
    pending_.append(buf, static_cast<std::size_t>(n));
    return kOk;
  }
}

int LineClient::Read(std::string& buffer) {
  if (fd_ < 0) return kNotConnected;
  if (pending_.empty()) {
    int r = FillOnce(ioTimeout_);
    if (r != kOk) return r;
  }
  // Take what follows without a pause as part of the same answer.
  while (FillOnce(std::chrono::milliseconds(0)) == kOk) {
  }
  buffer = std::move(pending_);
  pending_.clear();
  return kOk;
}

int LineClient::ReadLine(std::string& line, std::string* ending) {
  if (fd_ < 0) return kNotConnected;
  auto deadline = Clock::now() + ioTimeout_;
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      const bool cr = !line.empty() && line.back() == '\r';
      if (cr) line.pop_back();
      if (ending) *ending = cr ? "\r\n" : "\n";
      pending_.erase(0, nl + 1);
      return kOk;
    }
    if (pending_.size() > kMaxLine) return kLineTooLong;
    int r = FillOnce(std::chrono::milliseconds(RemainingMs(deadline)));
    if (r != kOk) return r;
  }
}

bool LineClient::HasUnread() {
  if (pending_.empty()) FillOnce(std::chrono::milliseconds(0));
  return !pending_.empty();
}

}  // namespace exec
