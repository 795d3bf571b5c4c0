#include "tests/support/ftpserver.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testsupport {

bool FtpServer::Start(const std::string& root, const std::vector<std::string>& readonlyDirs) {
  namespace fs = std::filesystem;
  Stop();
  std::error_code ec;
  fs::create_directories(root, ec);
  root_ = root;
  const std::string ready =
      fs::temp_directory_path().string() + "/orgtest-ftp-" + std::to_string(::getpid()) + "-" +
      std::to_string(reinterpret_cast<uintptr_t>(this)) + ".port";
  fs::remove(ready, ec);
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   SourceDir() + "/tests/support/ftpserver.py",
                                   "--root", root, "--port", "0", "--ready", ready, "--quiet"};
  for (const std::string& d : readonlyDirs) {
    argv.push_back("--readonly");
    argv.push_back(d);
  }
  if (!process_.Start(argv, "", {}, "/dev/null", "/dev/null")) return false;
  // The server writes its port once it listens; wait for that file (or for its end).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(ready);
    int port = 0;
    if (in >> port && port > 0) {
      fs::remove(ready, ec);
      port_ = port;
      return true;
    }
    if (!process_.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return false;
}

void FtpServer::Stop() {
  process_.Stop();
  port_ = 0;
}

}  // namespace testsupport
