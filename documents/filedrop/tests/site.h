// A cabinet site for the folder tool's tests, without any window: the page engine with the
// login stand-in and the cabinet service stand-in on a free loopback port, an FTP server over
// the cabinet root (pyftpdlib, or one of the hostile ones), the browser session logged in, and
// a local folder for real files.
#pragma once

#include <filesystem>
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

  std::filesystem::path work, www, share, local;
  // How the FTP server behaves (set before Start).
  testsupport::FtpServerMode ftpMode = testsupport::FtpServerMode::kNormal;
  testsupport::FtpListing ftpListing;

 private:
  std::unique_ptr<pageengine::Engine> engine_;
  std::thread thread_;
  testsupport::FtpServer ftp_;
  int httpPort_ = 0;
};

// Whole-file helpers of the tests.
std::string ReadAll(const std::filesystem::path& p);
void WriteAll(const std::filesystem::path& p, const std::string& bytes);

}  // namespace filedroptest
