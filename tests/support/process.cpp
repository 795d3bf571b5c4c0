#include "tests/support/process.h"
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Waits for pid to end within timeout; the exit status, or -1 when it is still running.
int WaitPid(int pid, std::chrono::milliseconds timeout) {
  int status = -1;
  WaitUntil(
      [&] {
        int wstatus = 0;
        pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) status = StatusOf(wstatus);
        else if (r < 0 && errno != EINTR) status = -2;  // not our child any more
        return status != -1;
      },
      timeout, std::chrono::milliseconds(5));
  return status;
}

int OpenOutput(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

namespace {

// Binds PORT on loopback (0: the kernel's choice) and answers the port bound, or -1.
int BindAndRelease(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int bound = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      bound = ntohs(addr.sin_port);
    }
  }
  ::close(fd);
  return bound;
}

int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 32768;
}

}  // namespace

// Taken below the kernel's ephemeral range: every port-0 bind and every outgoing connection of
// the tests running beside this one draws from that range, so a port chosen there can be taken
// before the server starts, or answer where a test expects nobody. Below it, only another caller
// of this function could pick the same port, at random among thousands (as
// scripts/free_port.py does for the scripts).
int FreePort() {
  const int low = 10000;
  const int high = EphemeralLow() - 1;
  if (high - low >= 1000) {
    thread_local std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> ports(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = BindAndRelease(ports(pick));
      if (port > 0) return port;
    }
  }
  return BindAndRelease(0);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [port] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::close(fd);
        return r == 0;
      },
      timeout, std::chrono::milliseconds(20));
}

namespace {

// Inodes of the sockets listening on `port` in one of the kernel's TCP tables.
void ListeningInodes(const char* table, int port, std::vector<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const size_t colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back(inode);
  }
}

}  // namespace

bool ListensOn(int pid, int port) {
  std::vector<std::string> inodes;
  ListeningInodes("/proc/net/tcp", port, inodes);
  ListeningInodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    for (const auto& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

bool WaitForListener(Process& proc, int port, std::chrono::milliseconds timeout) {
  bool listens = false;
  WaitUntil(
      [&] {
        listens = ListensOn(proc.pid(), port);
        return listens || !proc.Running();
      },
      timeout, std::chrono::milliseconds(10));
  return listens;
}

int StartListening(Process& proc, const std::function<std::vector<std::string>(int)>& argvFor,
                   const std::string& workDir, const std::vector<std::string>& extraEnv,
                   const std::string& stdoutPath, const std::string& stderrPath) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    if (!proc.Start(argvFor(port), workDir, extraEnv, stdoutPath, stderrPath)) return 0;
    if (WaitForListener(proc, port)) return port;
    proc.Stop();
  }
  return 0;
}

int StartMailProxy(Process& proc, const std::string& folder,
                   const std::vector<std::string>& extra) {
  return StartListening(proc, [&](int port) {
    std::vector<std::string> argv{BinDir() + "/mailproxy", "--folder", folder, "--port",
                                  std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  });
}

Process::~Process() { Stop(); }

Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool Process::Start(const std::vector<std::string>& argv, const std::string& workDir,
                    const std::vector<std::string>& extraEnv, const std::string& stdoutPath,
                    const std::string& stderrPath) {
  Stop();
  status_ = -1;
  if (argv.empty()) return false;

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) order.push_back(name);
    env[name] = entry;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& e : extraEnv) put(e);
  std::vector<std::string> envStrings;
  for (const auto& n : order) envStrings.push_back(env[n]);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  // The program is looked up on the PATH of the child's environment, as execvpe does.
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    std::string path = env.count("PATH") ? env["PATH"].substr(5) : "/usr/bin:/bin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      std::string candidate = (dir.empty() ? "." : dir) + "/" + argv[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }

  int outFd = -1, errFd = -1;
  if (!stdoutPath.empty()) {
    outFd = OpenOutput(stdoutPath);
    if (outFd < 0) return false;
  }
  if (!stderrPath.empty()) {
    errFd = stderrPath == stdoutPath ? ::dup(outFd) : OpenOutput(stderrPath);
    if (errFd < 0) {
      if (outFd >= 0) ::close(outFd);
      return false;
    }
  }
  // A pipe closed by exec tells the parent whether exec succeeded.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    return false;
  }

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // A test process that dies without its clean-up (a sanitizer's abort, a crash) takes its
    // programs with it instead of leaving servers running after the test run.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // Signals blocked or ignored by the test runner must not reach the program that way.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // Descriptors of the test (sockets, lock files) must not live on in the program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (outFd >= 0) ::dup2(outFd, 1);
    if (errFd >= 0) ::dup2(errFd, 2);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
      int e = errno;
      (void)!::write(pipefd[1], &e, sizeof(e));
      ::_exit(127);
    }
    ::execve(program.c_str(), argp.data(), envp.data());
    int e = errno;
    (void)!::write(pipefd[1], &e, sizeof(e));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  if (pid < 0) {
    ::close(pipefd[0]);
    return false;
  }
  // Also set the group from the parent, so that a Stop right after Start reaches the group.
  ::setpgid(pid, pid);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(pipefd[0], &childErr, sizeof(childErr));
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  pid_ = pid;
  if (n > 0) {
    Wait(std::chrono::seconds(5));
    pid_ = -1;
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  int st = WaitPid(pid_, timeout);
  if (st == -1) return -1;
  status_ = st == -2 ? -1 : st;
  pid_ = -1;
  return status_;
}

void Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  int st = WaitPid(pid_, grace);
  if (st == -1) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    st = WaitPid(pid_, std::chrono::seconds(30));
  }
  ::kill(-pid_, SIGKILL);
  status_ = st < 0 ? -1 : st;
  pid_ = -1;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int st = WaitPid(pid_, std::chrono::milliseconds(0));
  if (st == -1) return true;
  status_ = st == -2 ? -1 : st;
  pid_ = -1;
  return false;
}

int Run(const std::vector<std::string>& argv, const std::string& workDir,
        const std::vector<std::string>& extraEnv, std::string* output,
        std::chrono::milliseconds timeout) {
  std::string outPath;
  if (output) {
    char tmpl[] = "/tmp/orgtest-run-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return -1;
    ::close(fd);
    outPath = tmpl;
  }
  Process p;
  if (!p.Start(argv, workDir, extraEnv, outPath, outPath)) {
    if (!outPath.empty()) ::unlink(outPath.c_str());
    return -1;
  }
  int status = p.Wait(timeout);
  if (status == -1 && p.Running()) {
    p.Stop();
    status = -1;
  }
  if (output) {
    std::ifstream in(outPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    *output = ss.str();
    ::unlink(outPath.c_str());
  }
  return status;
}

std::string BinDir() {
  const char* v = std::getenv("ORGTEST_BIN_DIR");
  return v ? v : "";
}

std::string SourceDir() {
  const char* v = std::getenv("ORGTEST_SOURCE_DIR");
  return v ? v : "";
}

}  // namespace testsupport
