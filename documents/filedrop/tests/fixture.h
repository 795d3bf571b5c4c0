// The window's tests: the cabinet site with the window's seams, and the document shown and
// started up on it.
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
#include "platform/shell/shell.h"
#include "site.h"

namespace filedroptest {

QApplication& App();

// The site with the window's seams: message boxes scripted, a fixed shell provider.
class Site : public CabinetSite {
 public:
  bool Start(const std::string& name);
  ~Site() override;
  void Stop() override;

  host::ScriptedPrompter prompter;
  shell::FixedProvider provider;
};

// Lets the window's loop run until the document's work has ended (and what followed it).
void WaitIdle(filedrop::UserDocument1& doc);

// Saves a picture of the widget under ORGTEST_WORK_DIR/png (for looking at the windows).
void Grab(QWidget& w, const std::string& name);
// Saves a picture of a message box as the running program shows the message.
void GrabMessage(const host::MsgRecord& message, const std::string& name);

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
