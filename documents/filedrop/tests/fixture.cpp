/*
 * Runs the document window inside a test: one application object for the process, a cabinet site
 * whose message boxes and shell lookups go to its own members, and helpers that wait for the
 * document or save pictures. DocumentTest::SetUp starts the site first, because the browser host
 * needs its page address and the document its FTP port, then shows the document and waits for its
 * start-up work.
 */
#include "fixture.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPixmap>
#include <fstream>
#include <sstream>

#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace filedroptest {

QApplication& App() {
  static int argc = 1;
  static char name[] = "filedrop";
  static char* argv[] = {name, nullptr};
  // Built on the first call and never deleted. argc and argv are static because QApplication keeps
  // using them for its whole life.
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);
    a->setApplicationName("filedrop");
    return a;
  }();
  return *app;
}

bool Site::Start(const std::string& name) {
  App();
  if (!CabinetSite::Start(name)) return false;
  host::SetPrompter(&prompter);
  provider.desktop = local.string();
  provider.types["TXT"] = {"テキスト文書", QIcon()};
  shell::SetProvider(&provider);
  return true;
}

void Site::Stop() {
  CabinetSite::Stop();
  host::SetPrompter(nullptr);
  shell::SetProvider(nullptr);
}

// Clears the global prompter and provider pointers while the members they point to still exist.
// The base destructor then runs CabinetSite::Stop a second time.
Site::~Site() { Site::Stop(); }

void WaitIdle(filedrop::UserDocument1& doc) {
  testsupport::WaitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return !doc.Busy();
  });
  // Delivers events still queued when Busy turned false.
  QCoreApplication::sendPostedEvents();
}

void Grab(QWidget& w, const std::string& name) {
  const char* base = std::getenv("ORGTEST_WORK_DIR");
  if (!base) return;
  fs::create_directories(fs::path(base) / "png");
  w.grab().save(QString::fromStdString((fs::path(base) / "png" / (name + ".png")).string()));
}

void GrabMessage(const host::MsgRecord& m, const std::string& name) {
  QMessageBox box;
  box.setText(QString::fromStdString(m.text));
  box.setWindowTitle(m.title.empty() ? "filedrop" : QString::fromStdString(m.title));
  box.setIcon(m.icon == host::MsgIcon::Critical      ? QMessageBox::Critical
              : m.icon == host::MsgIcon::Exclamation ? QMessageBox::Warning
              : m.icon == host::MsgIcon::Question    ? QMessageBox::Question
              : m.icon == host::MsgIcon::Information ? QMessageBox::Information
                                                     : QMessageBox::NoIcon);
  box.show();
  Grab(box, name);
}

void DocumentTest::SetUp() {
  ASSERT_TRUE(site_.Start(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  browser_ = std::make_unique<host::BrowserHost>(site_.PageAddress());
  doc_ = std::make_unique<filedrop::UserDocument1>(*browser_);
  doc_->SetFtpPort(site_.FtpPort());
  doc_->resize(800, 500);
  doc_->show();
  ASSERT_TRUE(doc_->UserDocument_Show());
  WaitIdle(*doc_);
}

QTreeWidgetItem* DocumentTest::Item(QTreeWidget* list, const std::string& text) {
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    if (list->topLevelItem(i)->text(0).toStdString() == text) return list->topLevelItem(i);
  }
  return nullptr;
}

}  // namespace filedroptest
