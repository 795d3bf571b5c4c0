// A cabinet site for the document's tests: the page engine with the login stand-in and the
// cabinet service stand-in on a free loopback port, pyftpdlib over the cabinet root, and the
// browser session logged in; a local folder with real files; a fixed shell provider.
#pragma once

#include <QApplication>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "documents/filedrop/userdocument1.h"
#include "platform/host/host.h"
#include "platform/host/prompter.h"
#include "platform/pageengine/pageengine.h"
#include "platform/shell/shell.h"
#include "tests/support/ftpserver.h"

namespace filedroptest {

QApplication& App();

class Site {
 public:
  // Three cabinets: 0001 "総務課" (Z), 0002 "企画課" (W), 0003 "全庁" (R) for admin.
  bool Start(const std::string& name);
  ~Site();
  void Stop();

  std::string PageAddress() const;  // the document's page address
  int HttpPort() const { return httpPort_; }
  int FtpPort() const { return ftp_.port(); }
  void StopFtp() { ftp_.Stop(); }
  bool Login(const std::string& user);

  std::filesystem::path work, www, share, local;
  // How the FTP server keeps names (set before Start).
  testsupport::FtpServerMode ftpMode = testsupport::FtpServerMode::kNormal;
  host::ScriptedPrompter prompter;
  shell::FixedProvider provider;

 private:
  std::unique_ptr<pageengine::Engine> engine_;
  std::thread thread_;
  testsupport::FtpServer ftp_;
  int httpPort_ = 0;
};

// Whole-file helpers of the tests.
std::string ReadAll(const std::filesystem::path& p);
void WriteAll(const std::filesystem::path& p, const std::string& bytes);

// Saves a picture of the widget under ORGTEST_WORK_DIR/png (for looking at the windows).
void Grab(QWidget& w, const std::string& name);

// A test on a started site with the document shown and started up on it.
class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The row of a list with this text in its first column, or null.
  static QTreeWidgetItem* Item(QTreeWidget* list, const std::string& text);

  Site site_;
  std::unique_ptr<host::BrowserHost> browser_;
  std::unique_ptr<filedrop::UserDocument1> doc_;
};

}  // namespace filedroptest
