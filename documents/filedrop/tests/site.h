// A cabinet site for the folder tool's tests, without any window: the page engine with the
// login stand-in and the cabinet service stand-in on a free loopback port, an FTP server over
// the cabinet root (pyftpdlib, or one of the hostile ones), the browser session logged in, and
// a local folder for real files.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/pageengine/pageengine.h"
#include "tests/support/ftpserver.h"

namespace filedroptest {

class CabinetSite {
 public:
  // Three cabinets: 0001 "総務課" (Z), 0002 "企画課" (W), 0003 "全庁" (R) for admin.
  bool Start(const std::string& name);
  virtual ~CabinetSite();
  virtual void Stop();

  std::string PageAddress() const;  // the document's page address
  std::string HostName() const;     // the service's host:port, as its request 01 names it
  int HttpPort() const { return httpPort_; }
  int FtpPort() const { return ftp_.port(); }
  void StopFtp() { ftp_.Stop(); }
  bool Login(const std::string& user);
  // The folders the cabinet service holds now are the ones ResetService goes back to (at first:
  // those of Start).
  void KeepServiceState();
  // Starts the cabinet service again (on a new port) with the folders it held at the last
  // KeepServiceState, and logs admin in again: what a command made through the service is
  // forgotten. The folders' directories are the caller's to restore.
  bool ResetService();

  std::filesystem::path work, www, share, local;
  // How the FTP server behaves (set before Start).
  testsupport::FtpServerMode ftpMode = testsupport::FtpServerMode::kNormal;
  testsupport::FtpListing ftpListing;
  // The FTP server's fault plan folder (see testsupport::FtpServer::faults; set before Start).
  std::string ftpFaults;

 private:
  bool StartService();
  void StopService();

  std::unique_ptr<pageengine::Engine> engine_;
  std::thread thread_;
  testsupport::FtpServer ftp_;
  int httpPort_ = 0;
};

// Whole-file helpers of the tests.
std::string ReadAll(const std::filesystem::path& p);
void WriteAll(const std::filesystem::path& p, const std::string& bytes);
// Everything below dir: each file's path (relative, "/"-separated) with its bytes, each folder's
// with "<dir>", each link's with "-> " and its target; empty when dir is missing.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir);
// A folder named `name` on a file system other than `near`'s (the tmpfs of /dev/shm), made
// empty; empty with `why` when there is none.
std::filesystem::path OtherFileSystem(const std::filesystem::path& near, const std::string& name,
                                      std::string& why);

}  // namespace filedroptest
