// A real FTP server (pyftpdlib) over a folder, for tests: started on a free loopback port and
// stopped when the object goes.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

class FtpServer {
 public:
  // Serves `root` (created when missing) to anonymous users, names as CP932 on the wire.
  // `readonlyDirs` (below the root) refuse writes. Waits until the server says it listens.
  bool Start(const std::string& root, const std::vector<std::string>& readonlyDirs = {});
  void Stop();
  int port() const { return port_; }
  const std::string& root() const { return root_; }

 private:
  Process process_;
  std::string root_;
  int port_ = 0;
};

}  // namespace testsupport
