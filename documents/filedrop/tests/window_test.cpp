// The window driven as a user drives it: clicks, keys and the rename editor on both panes,
// commands refused while one runs, the FTP limits, and the look of the panes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QTest>
#include <QToolBar>
#include <QTreeWidget>
#include <QUrl>

#include <QDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <set>

#include "documents/filedrop/userdocument1.h"
#include "fixture.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using filedroptest::ReadAll;
using filedroptest::WriteAll;
using host::MsgAnswer;

namespace {

class Window : public filedroptest::DocumentTest {
 protected:
  void SetUp() override {
    DocumentTest::SetUp();
    if (HasFatalFailure()) return;
    doc_->Command4_Click();  // both panes shown
    QApplication::setActiveWindow(doc_.get());
  }
  QPoint At(QTreeWidget* list, QTreeWidgetItem* item) {
    list->scrollToItem(item);
    return list->visualItemRect(item).center();
  }
  void Click(QTreeWidget* list, const std::string& text, Qt::KeyboardModifiers mod = {}) {
    QTreeWidgetItem* item = Item(list, text);
    ASSERT_TRUE(item) << text;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, mod, At(list, item));
  }
  void DoubleClick(QTreeWidget* list, const std::string& text) {
    QTreeWidgetItem* item = Item(list, text);
    ASSERT_TRUE(item) << text;
    // A user's double click: a click, then the second press that the window system reports as
    // the double click.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, At(list, item));
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, At(list, item));
  }
  static std::set<std::string> SelectedTexts(QTreeWidget* list) {
    std::set<std::string> out;
    for (QTreeWidgetItem* item : list->selectedItems()) out.insert(item->text(0).toStdString());
    return out;
  }
  // Types `text` over the open name editor and ends the edit with `key`.
  // Runs what the keys posted: the editor commits after its key, and the rename runs once the
  // editor is gone, each a posted call.
  void Settle() {
    for (int i = 0; i < 4; ++i) QCoreApplication::sendPostedEvents();
    filedroptest::WaitIdle(*doc_);
  }
  // The open name editor of either pane.
  QLineEdit* Editor() {
    for (QTreeWidget* list : {static_cast<QTreeWidget*>(doc_->ListView1),
                              static_cast<QTreeWidget*>(doc_->ListView2)}) {
      for (QLineEdit* e : list->viewport()->findChildren<QLineEdit*>()) {
        if (e->isVisible()) return e;
      }
    }
    return nullptr;
  }
  void TypeAndEnd(const QString& text, Qt::Key key) {
    filedroptest::WaitIdle(*doc_);  // a folder's edit opens once the service answered
    QLineEdit* editor = Editor();
    ASSERT_TRUE(editor) << "no name editor has the focus";
    editor->selectAll();
    // Japanese text arrives from the input method as a committed string.
    QInputMethodEvent typed;
    typed.setCommitString(text);
    QApplication::sendEvent(editor, &typed);
    EXPECT_EQ(editor->text(), text);
    QTest::keyClick(editor, key);
    Settle();
  }
  void OpenCabinet() {
    DoubleClick(doc_->ListView1, "総務課");
    filedroptest::WaitIdle(*doc_);
    ASSERT_EQ(doc_->strServerDir, "/share/cabinet0001");
  }
  fs::path Cabinet() { return site_.share / "cabinet0001"; }
};

TEST_F(Window, ClicksSelectRowsInBothPanes) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) {
    WriteAll(Cabinet() / n, n);
    WriteAll(site_.local / n, n);
  }
  doc_->SetLocalList();
  OpenCabinet();
  for (QTreeWidget* list : {static_cast<QTreeWidget*>(doc_->ListView1),
                            static_cast<QTreeWidget*>(doc_->ListView2)}) {
    SCOPED_TRACE(list == doc_->ListView1 ? "server" : "local");
    ASSERT_EQ(list->topLevelItemCount(), 3);
    const std::string first = list->topLevelItem(0)->text(0).toStdString();
    const std::string third = list->topLevelItem(2)->text(0).toStdString();
    Click(list, first);
    EXPECT_EQ(SelectedTexts(list), std::set<std::string>{first});
    // The command of the pane acts on the selection.
    EXPECT_TRUE(doc_->buttons[list == doc_->ListView1 ? 6 : 7]->isEnabled());
    Click(list, third, Qt::ControlModifier);
    EXPECT_EQ(SelectedTexts(list), (std::set<std::string>{first, third}));
    Click(list, first);
    Click(list, third, Qt::ShiftModifier);
    EXPECT_EQ(SelectedTexts(list).size(), 3u);
    // A click below the rows clears the selection.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      QPoint(5, list->viewport()->height() - 3));
    EXPECT_TRUE(SelectedTexts(list).empty());
  }
}

TEST_F(Window, RenameWithKeysOnBothPanes) {
  WriteAll(Cabinet() / "a.txt", "a");
  WriteAll(site_.local / "l.txt", "l");
  fs::create_directory(site_.local / "箱");
  doc_->SetLocalList();
  OpenCabinet();

  // Server file: F2, a new name and Enter renames it on the FTP server.
  Click(doc_->ListView1, "a.txt");
  QTest::keyClick(doc_->ListView1, Qt::Key_F2);
  TypeAndEnd("議事録.txt", Qt::Key_Return);
  EXPECT_TRUE(fs::exists(Cabinet() / "議事録.txt"));
  EXPECT_FALSE(fs::exists(Cabinet() / "a.txt"));
  EXPECT_TRUE(Item(doc_->ListView1, "議事録.txt"));
  // Escape keeps the old name.
  Click(doc_->ListView1, "議事録.txt");
  QTest::keyClick(doc_->ListView1, Qt::Key_F2);
  TypeAndEnd("other.txt", Qt::Key_Escape);
  EXPECT_TRUE(fs::exists(Cabinet() / "議事録.txt"));
  EXPECT_TRUE(Item(doc_->ListView1, "議事録.txt"));
  EXPECT_FALSE(Item(doc_->ListView1, "other.txt"));

  // A new server folder opens its name for editing at once; Enter names it.
  doc_->PUMSERVER_MakeFolder_Click();
  filedroptest::WaitIdle(*doc_);
  ASSERT_TRUE(doc_->ListView1->Editing());
  TypeAndEnd("会議資料", Qt::Key_Return);
  EXPECT_TRUE(Item(doc_->ListView1, "会議資料"));
  EXPECT_FALSE(Item(doc_->ListView1, "新しいフォルダ"));
  // A folder through F2, then Escape: the name stays.
  Click(doc_->ListView1, "会議資料");
  QTest::keyClick(doc_->ListView1, Qt::Key_F2);
  TypeAndEnd("捨てる名前", Qt::Key_Escape);
  EXPECT_TRUE(Item(doc_->ListView1, "会議資料"));
  // The same folder renamed through F2 and Enter.
  Click(doc_->ListView1, "会議資料");
  QTest::keyClick(doc_->ListView1, Qt::Key_F2);
  TypeAndEnd("資料", Qt::Key_Return);
  EXPECT_TRUE(Item(doc_->ListView1, "資料"));

  // Local file and folder.
  Click(doc_->ListView2, "l.txt");
  QTest::keyClick(doc_->ListView2, Qt::Key_F2);
  TypeAndEnd("m.txt", Qt::Key_Return);
  EXPECT_TRUE(fs::exists(site_.local / "m.txt"));
  EXPECT_FALSE(fs::exists(site_.local / "l.txt"));
  Click(doc_->ListView2, "箱");
  QTest::keyClick(doc_->ListView2, Qt::Key_F2);
  site_.prompter.Then(MsgAnswer::Yes);  // a name without an extension: the extension question
  TypeAndEnd("棚", Qt::Key_Return);
  EXPECT_TRUE(fs::is_directory(site_.local / "棚"));
  Click(doc_->ListView2, "棚");
  QTest::keyClick(doc_->ListView2, Qt::Key_F2);
  TypeAndEnd("床", Qt::Key_Escape);
  EXPECT_TRUE(fs::is_directory(site_.local / "棚"));
  EXPECT_FALSE(fs::exists(site_.local / "床"));
  // Enter on an unchanged name renames nothing and asks nothing.
  site_.prompter.Clear();
  Click(doc_->ListView2, "m.txt");
  QTest::keyClick(doc_->ListView2, Qt::Key_F2);
  QLineEdit* editor = Editor();
  ASSERT_TRUE(editor);
  QTest::keyClick(editor, Qt::Key_Return);
  Settle();
  EXPECT_TRUE(site_.prompter.Shown().empty()) << testing::PrintToString(site_.prompter.Texts());
  EXPECT_TRUE(fs::exists(site_.local / "m.txt"));
}

TEST_F(Window, NoSecondCommandWhileATransferRuns) {
  // A tree that is sent twice: the second time its folder is a duplicate, and the question
  // about it comes while the upload is under way.
  fs::create_directories(site_.local / "議事録" / "第1回");
  for (int i = 0; i < 20; ++i) WriteAll(site_.local / "議事録" / ("f" + std::to_string(i) + ".txt"), "x");
  WriteAll(site_.local / "議事録" / "第1回" / "メモ.txt", "memo");
  WriteAll(Cabinet() / "keep.txt", "keep");
  doc_->SetLocalList();
  OpenCabinet();
  Click(doc_->ListView2, "議事録");
  site_.prompter.Then(MsgAnswer::Yes);
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  ASSERT_TRUE(Item(doc_->ListView1, "議事録"));
  for (int i = 0; i < 20; ++i) fs::remove(site_.local / "議事録" / ("f" + std::to_string(i) + ".txt"));
  for (int i = 0; i < 40; ++i) WriteAll(site_.local / "議事録" / ("g" + std::to_string(i) + ".txt"), "y");

  const std::string before = doc_->strServerDir;
  bool asked = false;
  doc_->frmDialog = [&](const std::string&) -> std::optional<filedrop::DuplicateAnswer> {
    asked = true;
    EXPECT_TRUE(doc_->Busy());
    const size_t shown = site_.prompter.Shown().size();
    // Through the controls: disabled, refused.
    for (int i : {1, 3, 6, 7, 12, 14}) EXPECT_FALSE(doc_->buttons[i]->isEnabled()) << i;
    EXPECT_FALSE(doc_->ImageCombo1->isEnabled());
    EXPECT_FALSE(doc_->ListView1->acceptDrops());
    doc_->ListView1->clearSelection();
    Click(doc_->ListView1, "keep.txt");
    QTest::keyClick(doc_->ListView1, Qt::Key_F2);
    EXPECT_FALSE(doc_->ListView1->Editing());
    DoubleClick(doc_->ListView1, "議事録");
    QTest::keyClick(doc_->ListView1, Qt::Key_Delete);
    // Posted as the window's own handlers would be, and run by the window's loop.
    QMetaObject::invokeMethod(doc_.get(), [this] { doc_->Command3_Click(); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(doc_.get(), [this] { doc_->PUMSERVER_Delete_Click(); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(doc_.get(), [this] { doc_->PUMSERVER_Rename_Click(); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(doc_.get(), [this] { doc_->Toolbar1_ButtonClick(6); }, Qt::QueuedConnection);
    std::unique_ptr<QMimeData> own(doc_->DragData(1));
    doc_->ListView2_OLEDragDrop(own.get(), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(site_.prompter.Shown().size(), shown) << testing::PrintToString(site_.prompter.Texts());
    EXPECT_EQ(doc_->strServerDir, before);
    EXPECT_FALSE(fs::exists(site_.local / "keep.txt"));
    EXPECT_TRUE(fs::exists(Cabinet() / "keep.txt"));
    // A name edit begun before the upload that ends now is refused in words, not dropped.
    doc_->ItemEdited(1, Item(doc_->ListView1, "keep.txt"), "renamed.txt");
    EXPECT_EQ(site_.prompter.Texts().back(),
              "ほかの処理を実行中です。\r\n終わってからもう一度操作してください。");
    filedroptest::GrabMessage(site_.prompter.Shown().back(), "filedrop-busy");
    EXPECT_TRUE(fs::exists(Cabinet() / "keep.txt"));
    return filedrop::DuplicateAnswer::kYesToAll;  // merge
  };
  Click(doc_->ListView2, "議事録");
  site_.prompter.Then(MsgAnswer::Yes);
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  ASSERT_TRUE(asked);
  EXPECT_FALSE(doc_->Busy());
  // The upload came through whole.
  std::string code;
  for (const auto& e : fs::directory_iterator(Cabinet())) {
    if (e.is_directory()) code = e.path().filename().string();
  }
  ASSERT_FALSE(code.empty());
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(ReadAll(Cabinet() / code / ("g" + std::to_string(i) + ".txt")), "y") << i;
  }
  // Every command is back after the end.
  EXPECT_TRUE(doc_->buttons[3]->isEnabled());
  EXPECT_TRUE(doc_->ImageCombo1->isEnabled());
  EXPECT_TRUE(doc_->ListView1->acceptDrops());
  // ... and after a command that ends with Cancel.
  Click(doc_->ListView2, "議事録");
  site_.prompter.Then(MsgAnswer::Cancel);
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_FALSE(doc_->Busy());
  EXPECT_TRUE(doc_->ImageCombo1->isEnabled());
}

TEST_F(Window, ProgressMovesWithinAFileAndTheFileShowsDimmed) {
  const std::string big(6 * 1024 * 1024, 'z');
  WriteAll(site_.local / "big.bin", big);
  doc_->SetLocalList();
  OpenCabinet();
  Click(doc_->ListView2, "big.bin");
  QTreeWidgetItem* row = Item(doc_->ListView2, "big.bin");
  std::vector<int> values;
  bool dimmedWhileSent = false;
  QObject::connect(doc_->ProgressBar1, &QProgressBar::valueChanged, [&](int v) {
    values.push_back(v);
    if (v > 0 && v < doc_->ProgressBar1->maximum() && row->data(0, filedrop::kDimmedRole).toBool()) {
      dimmedWhileSent = true;
    }
  });
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_TRUE(ReadAll(Cabinet() / "big.bin") == big);
  EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](int v) { return v > 0 && v < 1000; }))
      << testing::PrintToString(values);
  EXPECT_TRUE(dimmedWhileSent);
  EXPECT_EQ(doc_->ProgressBar1->value(), 0);  // back to 0 at the end
}

// A server that takes connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Window, ASilentFtpServerEndsTheCommandAtItsDeadline) {
  WriteAll(site_.local / "f.txt", "f");
  doc_->SetLocalList();
  OpenCabinet();
  SilentServer silent;
  doc_->SetFtpPort(silent.port());
  doc_->SetFtpTimeouts(1, 1);
  Click(doc_->ListView2, "f.txt");
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(site_.prompter.Texts(), std::vector<std::string>{"ＦＴＰ接続が確立していません。"});
  EXPECT_FALSE(doc_->Busy());
  EXPECT_TRUE(doc_->ImageCombo1->isEnabled());
}

TEST_F(Window, PanesShowWholeNamesSizesAndTypes) {
  const std::string longName = "総務課の令和六年度予算執行計画書（最終版・確定稿）.txt";
  WriteAll(Cabinet() / longName, std::string(2100000, 'x'));
  WriteAll(site_.local / longName, "l");
  WriteAll(site_.local / ".bashrc", "hidden");
  fs::create_directory(site_.local / ".cache");
  doc_->SetLocalList();
  OpenCabinet();
  EXPECT_FALSE(Item(doc_->ListView2, ".bashrc"));
  EXPECT_FALSE(Item(doc_->ListView2, ".cache"));
  for (QTreeWidget* list : {static_cast<QTreeWidget*>(doc_->ListView1),
                            static_cast<QTreeWidget*>(doc_->ListView2)}) {
    SCOPED_TRACE(list == doc_->ListView1 ? "server" : "local");
    QTreeWidgetItem* item = Item(list, longName);
    ASSERT_TRUE(item);
    const QFontMetrics fm(list->font());
    for (int c = 0; c < 4; ++c) {
      const int need = fm.horizontalAdvance(item->text(c)) + (c == 0 ? list->iconSize().width() : 0);
      EXPECT_GE(list->columnWidth(c), need) << "column " << c << ": " << item->text(c).toStdString();
    }
  }
  filedroptest::Grab(*doc_, "filedrop-window");
}

}  // namespace

namespace {

// The names of this process's threads, but Qt's global pool (its idle threads come and go by
// themselves).
std::multiset<std::string> Threads() {
  std::multiset<std::string> out;
  for (auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name != "Thread (pooled)") out.insert(name);
  }
  return out;
}

// True once the threads are those of `before` again: a worker that was told to end is joined,
// but the system lists it until it has fully exited, so this waits for that state (a thread
// that stays fails after the wait's limit).
testing::AssertionResult ThreadsReturnTo(const std::multiset<std::string>& before) {
  std::multiset<std::string> now;
  if (testsupport::WaitUntil([&] {
        now = Threads();
        return now == before;
      })) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "threads before: " << testing::PrintToString(before)
                                     << ", now: " << testing::PrintToString(now);
}

// The peak resident memory of this process, in kB.
long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The window against a hostile FTP server of the given mode.
template <testsupport::FtpServerMode M>
class HostileWindow : public Window {
 protected:
  void SetUp() override {
    site_.ftpMode = M;
    Window::SetUp();
  }
};

using RefusingWindow = HostileWindow<testsupport::FtpServerMode::kRefuse>;
using FloodingWindow = HostileWindow<testsupport::FtpServerMode::kFlood>;
using SlowUploadWindow = HostileWindow<testsupport::FtpServerMode::kSlowStor>;
using OddNamesWindow = HostileWindow<testsupport::FtpServerMode::kOddNames>;

TEST_F(RefusingWindow, ARefusedFileOfAFolderIsToldAndTheRestArrives) {
  fs::create_directories(site_.local / "資料");
  for (const char* n : {"a.txt", "b.txt", "refuse-me.txt", "d.txt", "e.txt"}) {
    WriteAll(site_.local / "資料" / n, n);
  }
  doc_->SetLocalList();
  OpenCabinet();
  Click(doc_->ListView2, "資料");
  site_.prompter.Clear();
  site_.prompter.Then(MsgAnswer::Yes);
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  const auto& shown = site_.prompter.Shown();
  ASSERT_EQ(shown.size(), 3u) << testing::PrintToString(site_.prompter.Texts());
  EXPECT_EQ(shown[1].text, "資料/refuse-me.txt\r\n553 Could not create file.\r\n");
  EXPECT_EQ(shown[1].title, "");
  EXPECT_EQ(shown[2].text, "フォルダを登録できませんでした。");
  filedroptest::GrabMessage(shown[1], "filedrop-refused-file");
  // The four others arrived, and the pane shows the folder.
  ASSERT_TRUE(Item(doc_->ListView1, "資料"));
  const std::string code =
      doc_->ListView1->findItems("資料", Qt::MatchExactly).front()->data(0, filedrop::kKeyRole).toString().mid(1).toStdString();
  for (const char* n : {"a.txt", "b.txt", "d.txt", "e.txt"}) EXPECT_EQ(ReadAll(Cabinet() / code / n), n);
  EXPECT_FALSE(fs::exists(Cabinet() / code / "refuse-me.txt"));
}

TEST_F(FloodingWindow, AnEndlessListingEndsWithTheMessageWhileTheWindowAnswers) {
  WriteAll(Cabinet() / ".flood", "");
  const long peakBefore = PeakKb();
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(20);
  site_.prompter.Clear();
  const auto start = std::chrono::steady_clock::now();
  DoubleClick(doc_->ListView1, "総務課");
  // The listing runs beside the window: the double click came back at once (still busy).
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kQuickStepLimit);
  EXPECT_TRUE(doc_->Busy());
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return !doc_->Busy();
      },
      std::chrono::seconds(120)));
  const auto took = std::chrono::steady_clock::now() - start;
  // The window's loop went on turning meanwhile (a timer of 20 ms fired again and again).
  EXPECT_GE(ticks, 2);
  EXPECT_EQ(site_.prompter.Texts(), std::vector<std::string>{"操作は取り消されました。"});
  EXPECT_EQ(doc_->ListView1->topLevelItemCount(), 0);
  // Memory stayed within the listing's bounds (64 MB of text, 200,000 entries).
  EXPECT_LT(PeakKb() - peakBefore, 400 * 1024);
  std::cout << "endless listing ended after " << std::chrono::duration<double>(took).count()
            << " s, peak memory grew by " << (PeakKb() - peakBefore) / 1024 << " MB\n";
}

TEST_F(SlowUploadWindow, ClosingTheWindowDuringAnUploadEndsIt) {
  WriteAll(site_.local / "long.bin", std::string(4 << 20, 'l'));
  WriteAll(Cabinet() / "long.bin", "old");
  doc_->SetLocalList();
  OpenCabinet();
  const std::multiset<std::string> threadsBefore = Threads();
  Click(doc_->ListView2, "long.bin");
  doc_->Command2_Click();
  // The transfer is under way once the server has made its temporary file.
  const auto uploading = [&] {
    for (auto& e : fs::directory_iterator(Cabinet())) {
      if (inet::IsUploadTempName(e.path().filename().string())) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    QCoreApplication::processEvents();
    return uploading();
  }));
  ASSERT_TRUE(doc_->Busy());
  const auto start = std::chrono::steady_clock::now();
  doc_->close();
  EXPECT_TRUE(doc_->isVisible());  // until the work has stopped
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return !doc_->isVisible();
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kQuickStepLimit);
  EXPECT_FALSE(doc_->Busy());
  // What arrived was removed; the server's file is as it was.
  EXPECT_FALSE(uploading());
  EXPECT_EQ(ReadAll(Cabinet() / "long.bin"), "old");
  EXPECT_TRUE(ThreadsReturnTo(threadsBefore));
  EXPECT_TRUE(site_.prompter.Shown().empty()) << testing::PrintToString(site_.prompter.Texts());
}

// The window is closed during an upload on a server that lets the user upload but not delete:
// the temporary file the cancelled upload leaves there is named before the window goes, so
// the user knows what to have removed.
class SlowUndeletingWindow : public Window {
 protected:
  void SetUp() override {
    site_.ftpMode = testsupport::FtpServerMode::kSlowStor;
    site_.ftpListing.noDelete = true;
    Window::SetUp();
  }
};

TEST_F(SlowUndeletingWindow, ClosingTheWindowNamesTheTemporaryFileItCouldNotRemove) {
  WriteAll(site_.local / "long.bin", std::string(4 << 20, 'l'));
  doc_->SetLocalList();
  OpenCabinet();
  Click(doc_->ListView2, "long.bin");
  site_.prompter.Clear();
  doc_->Command2_Click();
  std::string temp;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    QCoreApplication::processEvents();
    for (auto& e : fs::directory_iterator(Cabinet())) {
      if (inet::IsUploadTempName(e.path().filename().string())) temp = e.path().filename().string();
    }
    return !temp.empty();
  }));
  doc_->close();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return !doc_->isVisible();
  }));
  EXPECT_FALSE(doc_->Busy());
  ASSERT_TRUE(fs::exists(Cabinet() / temp));  // the server refused to delete it
  EXPECT_FALSE(fs::exists(Cabinet() / "long.bin"));
  const auto& shown = site_.prompter.Shown();
  ASSERT_EQ(shown.size(), 1u) << testing::PrintToString(site_.prompter.Texts());
  EXPECT_EQ(shown[0].text, "/share/cabinet0001/" + temp + "\r\n一時ファイルをサーバーから削除できませんでした。");
  filedroptest::GrabMessage(shown[0], "filedrop-temporary-file-left");
}

// The cabinet service goes silent (its reply deadline is a minute, for each page): a close
// ends the listing at once, and the window goes.
TEST_F(Window, ClosingWhileTheCabinetServiceIsSilentEndsAtOnce) {
  OpenCabinet();
  SilentServer silent;
  doc_->strHostName = "127.0.0.1:" + std::to_string(silent.port());
  const std::multiset<std::string> threadsBefore = Threads();
  site_.prompter.Clear();
  doc_->PUMSERVER_Refresh_Click();
  ASSERT_TRUE(doc_->Busy());
  const auto start = std::chrono::steady_clock::now();
  doc_->close();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return !doc_->isVisible();
  }));
  // Within about a second of the click, far from the reply deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kQuickStepLimit);
  EXPECT_FALSE(doc_->Busy());
  EXPECT_TRUE(ThreadsReturnTo(threadsBefore));
  EXPECT_TRUE(site_.prompter.Shown().empty()) << testing::PrintToString(site_.prompter.Texts());
}

TEST_F(OddNamesWindow, ANameTooLongForTheDiskIsNamedWithTheReason) {
  const std::string tooLong = std::string(296, 'x') + ".txt";
  WriteAll(Cabinet() / "ok.txt", "ok");
  WriteAll(Cabinet() / ".listing", "-rw-r--r-- 1 o g 2 Dec 01 08:00 ok.txt\r\n"
                                   "-rw-r--r-- 1 o g 4 Dec 01 08:00 " + tooLong + "\r\n");
  OpenCabinet();
  ASSERT_TRUE(Item(doc_->ListView1, tooLong));
  doc_->ListView1->clearSelection();
  Item(doc_->ListView1, tooLong)->setSelected(true);
  site_.prompter.Clear();
  doc_->Command3_Click();
  filedroptest::WaitIdle(*doc_);
  ASSERT_EQ(site_.prompter.Shown().size(), 1u);
  EXPECT_EQ(site_.prompter.Shown()[0].text,
            tooLong + "\r\n名前が長すぎるため、このコンピュータには保存できません。(255バイトまで)");
  filedroptest::GrabMessage(site_.prompter.Shown()[0], "filedrop-name-too-long");
}

// Without a desktop folder of its own the local pane shows the home folder, and says so.
TEST(LocalTop, AHomeFolderShownForTheDesktopIsLabelledByItsName) {
  filedroptest::Site site;
  ASSERT_TRUE(site.Start("LocalTop"));
  site.provider.desktop = QDir::homePath().toStdString();
  host::BrowserHost browser(site.PageAddress());
  filedrop::UserDocument1 doc(browser);
  doc.SetFtpPort(site.FtpPort());
  ASSERT_TRUE(doc.UserDocument_Show());
  filedroptest::WaitIdle(doc);
  EXPECT_EQ(doc.ImageCombo2->itemText(0), QDir::home().dirName());
  EXPECT_EQ(doc.strLocalDir, QDir::homePath().toStdString());
}

}  // namespace
