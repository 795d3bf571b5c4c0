// Server navigation, the work on the worker (its questions, failures and progress), the upload
// and download commands, and the server pane's delete, new folder and rename.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDrag>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>
#include <QDialog>
#include <QCloseEvent>
#include <QHeaderView>
#include <QThread>
#include <QToolButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "documents/common/transport.h"
#include "documents/filedrop/display.h"
#include "documents/filedrop/rules.h"
#include "documents/filedrop/shared.h"
#include "platform/controls/qtext.h"
#include "documents/filedrop/userdocument1.h"
#include "platform/host/host.h"
#include "platform/host/prompter.h"
#include "platform/text/text.h"

namespace filedrop {
namespace {

using controls::Q;

namespace fs = std::filesystem;

constexpr int kPlainTextRole = Qt::UserRole + 10;

std::string KeyOf(QTreeWidgetItem* item) { return item->data(0, kKeyRole).toString().toStdString(); }
bool IsFolderItem(QTreeWidgetItem* item) { return item->text(2) == kFolderType; }

// True with a network session; without one, says so and answers false.
bool Online(bool session) {
  if (!session) {
    host::MsgBox("ネットワーク接続が確立していません。", host::MsgButtons::Ok, host::MsgIcon::None,
                 kServiceTitle);
  }
  return session;
}

std::vector<QTreeWidgetItem*> Selected(QTreeWidget* list) {
  std::vector<QTreeWidgetItem*> out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    if (list->topLevelItem(i)->isSelected()) out.push_back(list->topLevelItem(i));
  }
  return out;
}

// frmDialog as the running program shows it.
std::optional<DuplicateAnswer> ShowDuplicateDialog(QWidget* parent, const std::string& name) {
  QDialog dialog(parent);
  dialog.setWindowTitle("共有書庫 - フォルダのアップロード");
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(Q("このフォルダは既に '" + name + "' フォルダが存在します。")));
  layout->addWidget(new QLabel(
      "現在のフォルダのファイルと移動またはコピーしようとしているフォルダの\n"
      "ファイルが同じ名前の場合、新しいファイルで上書きされます。\n"
      "フォルダを移動またはコピーしますか？"));
  auto* row = new QHBoxLayout;
  std::optional<DuplicateAnswer> answer;
  for (auto [caption, value] : {std::pair{"はい", DuplicateAnswer::kYes},
                                std::pair{"すべて上書き", DuplicateAnswer::kYesToAll},
                                std::pair{"ｷｬﾝｾﾙ", DuplicateAnswer::kCancel}}) {
    auto* b = new QPushButton(caption);
    QObject::connect(b, &QPushButton::clicked, &dialog, [&answer, &dialog, value = value] {
      answer = value;
      dialog.accept();
    });
    row->addWidget(b);
  }
  layout->addLayout(row);
  dialog.exec();
  return answer;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Navigation

void UserDocument1::ApplyRuleR() {
  strCabinetPath = CabinetPathOf(strServerDir);
  strOpenFolderCD = strCabinetPath.empty() ? "" : OpenFolderOf(strServerDir);
}

void UserDocument1::CutBackComboTo(int index) {
  for (int i = ImageCombo1->count() - 1; i > index; --i) ImageCombo1->removeItem(i);
  ImageCombo1->setCurrentIndex(index);
  strServerDir = ImageCombo1->itemData(index).toString().toStdString();
  ApplyRuleR();
  ListView1->clear();
  SetServerList();
  const QString text = ImageCombo1->itemData(index, kPlainTextRole).isValid()
                           ? ImageCombo1->itemData(index, kPlainTextRole).toString()
                           : ImageCombo1->itemText(index);
  if (text == "共有書庫") {
    Label2->setText("共有書庫");
  } else {
    const qsizetype at = Label2->text().indexOf(text);
    if (at >= 0) Label2->setText(Label2->text().left(at + text.size()));
  }
  Text1->setText(Label2->text());
}

void UserDocument1::cmdHostDirUP_Click() {
  if (busy_) return;
  lngFocusPane = 0;
  SetToolbarState();
  const int index = ImageCombo1->currentIndex();
  if (index <= 0 || ImageCombo1->itemData(index).toString().toStdString() == strRootDir) return;
  CutBackComboTo(index - 1);
}

void UserDocument1::ImageCombo1_Click() {
  if (busy_) return;
  const int index = ImageCombo1->currentIndex();
  if (index < 0) return;
  CutBackComboTo(index);
  ListView1->setFocus();
}

void UserDocument1::ListView1_DblClick() {
  if (busy_) return;
  lngFocusPane = 1;
  SetToolbarState();
  if (flgHostPopupShown) {
    flgHostPopupShown = false;
    return;
  }
  QTreeWidgetItem* item = nullptr;
  for (int i = 0; i < ListView1->topLevelItemCount() && !item; ++i) {
    if (KeyOf(ListView1->topLevelItem(i)).substr(1) == strHostSelItem) item = ListView1->topLevelItem(i);
  }
  if (!item || strHostSelItem.empty()) return;
  const bool cabinet = item->text(2) == "キャビネット";
  if (cabinet || IsFolderItem(item)) {
    strServerDir += "/" + strHostSelItem;
    const int indent = ImageCombo1->count();  // one more than the level before
    const QString text = item->text(0);
    ImageCombo1->addItem(ImageList1.At(cabinet ? 1 : 20), QString(indent * 2, ' ') + text,
                         Q(strServerDir));
    ImageCombo1->setItemData(ImageCombo1->count() - 1, text, kPlainTextRole);
    ImageCombo1->setCurrentIndex(ImageCombo1->count() - 1);
    ApplyRuleR();
    ListView1->clear();
    SetServerList();
    Label2->setText(Label2->text() + "/" + text);
    Text1->setText(Label2->text());
  } else {
    const std::string path = CabinetPathOf(strServerDir).empty()
                                 ? ""
                                 : strServerDir.substr(strServerDir.find("cabinet", 1));
    browser_.NavigateTo("http://" + strHostName + strHttpBasePath + "/" + path + "/" +
                            EscapeForAddress(item->text(0).toStdString()),
                        "_blank");
  }
  lngFocusPane = 1;
  SetToolbarState();
}

// ---------------------------------------------------------------------------------------------
// Engine

// The window's side of the engine. Questions and failures are shown on the window's thread
// while the engine waits for them; once the work is abandoned (the window closes) a waiting
// question is answered with cancel and no new one is shown. Progress goes to the window
// without waiting.
class WindowUi : public EngineUi, public std::enable_shared_from_this<WindowUi> {
 public:
  explicit WindowUi(UserDocument1* doc) : doc_(doc) {}

  YesNoCancel SaveFolders() override {
    return Ask<YesNoCancel>(YesNoCancel::kCancel, [](UserDocument1*) {
      return Answer(host::MsgBox(
          "フォルダを保存します。\r\n配下に含まれるフォルダおよびファイルが\r\n全て保存されます。 "
          "よろしいですか？",
          host::MsgButtons::YesNoCancel, host::MsgIcon::Information, "共有書庫 - フォルダの保存"));
    });
  }
  std::optional<DuplicateAnswer> DuplicateFolder(const std::string& name) override {
    return Ask<std::optional<DuplicateAnswer>>(
        DuplicateAnswer::kCancel, [name](UserDocument1* doc) { return doc->AskDuplicateFolder(name); });
  }
  YesNoCancel LocalFolderExists(const std::string&) override {
    return Ask<YesNoCancel>(YesNoCancel::kCancel, [](UserDocument1*) {
      return Answer(host::MsgBox("指定のフォルダは、既に存在しています。上書きましますか？",
                                 host::MsgButtons::YesNoCancel, host::MsgIcon::Question,
                                 "共有書庫 - フォルダのダウンロード"));
    });
  }
  void Failed(const Failure& failure) override {
    // A file left where the user must see to it (a temporary file on the server, a file kept
    // under a rename's interim name, a local file kept because it changed) is told even when
    // the window is closing. It waits until the work has ended (TakeLeftBehind).
    auto shown = std::make_shared<std::atomic<bool>>(false);
    Ask<bool>(false, [failure, shown](UserDocument1* doc) {
      *shown = true;
      doc->ShowFailure(failure);
      return true;
    });
    const bool userMustKnow = failure.kind == Failure::kTempLeft ||
                              failure.kind == Failure::kRenameLeft ||
                              failure.kind == Failure::kKeptChanged;
    if (userMustKnow && !*shown) {
      // Abandoned before it could be shown (a question not shown after that never is).
      std::lock_guard<std::mutex> lock(mutex_);
      leftBehind_.push_back(failure);
    }
  }
  // The temporary files the engine could not remove after the work was abandoned.
  std::vector<Failure> TakeLeftBehind() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(leftBehind_);
  }
  void Progress(const TransferEvent& event) override {
    QMetaObject::invokeMethod(doc_, [doc = doc_, event] { doc->OnTransferEvent(event); },
                              Qt::QueuedConnection);
  }

  // No more questions: the one waiting (if any) is answered with cancel.
  void Abandon() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
    }
    answered_.notify_all();
  }

 private:
  static YesNoCancel Answer(host::MsgAnswer a) {
    return a == host::MsgAnswer::Yes ? YesNoCancel::kYes
           : a == host::MsgAnswer::No ? YesNoCancel::kNo
                                      : YesNoCancel::kCancel;
  }

  template <class T>
  T Ask(T cancelled, std::function<T(UserDocument1*)> ask) {
    struct Slot {
      bool done = false;
      T value;
    };
    auto slot = std::make_shared<Slot>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (abandoned_) return cancelled;
    }
    QMetaObject::invokeMethod(
        doc_,
        [self = shared_from_this(), slot, ask = std::move(ask), cancelled] {
          T value = cancelled;
          if (!self->IsAbandoned()) {
            // A question shows the arrow, not the hourglass of the running work.
            QApplication::setOverrideCursor(Qt::ArrowCursor);
            value = ask(self->doc_);
            QApplication::restoreOverrideCursor();
          }
          {
            std::lock_guard<std::mutex> lock(self->mutex_);
            slot->value = value;
            slot->done = true;
          }
          self->answered_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(mutex_);
    answered_.wait(lock, [&] { return slot->done || abandoned_; });
    return slot->done ? slot->value : cancelled;
  }
  bool IsAbandoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return abandoned_;
  }

  UserDocument1* doc_;
  std::mutex mutex_;
  std::condition_variable answered_;
  bool abandoned_ = false;
  std::vector<Failure> leftBehind_;
};

TransferSite UserDocument1::Site() const {
  TransferSite site;
  site.hostName = strHostName;
  site.requestASP = strRequestASP;
  site.cabinetPath = strCabinetPath;
  site.ftp = ftpOptions_;
  site.listedDir = listedDir_;
  site.listed = listed_;
  return site;
}

void UserDocument1::Run(std::function<void(TransferEngine&)> work, std::function<void()> then) {
  Run(Site(), std::move(work), std::move(then));
}

void UserDocument1::Run(TransferSite site, std::function<void(TransferEngine&)> work,
                        std::function<void()> then) {
  // One command at a time: the running one owns the engine until its worker has ended. The
  // commands are disabled meanwhile; one that comes all the same (an edit that ends) is refused
  // in words, never dropped unseen.
  if (worker_) {
    RefuseWhileBusy();
    return;
  }
  SetBusy(true);
  ui_ = std::make_shared<WindowUi>(this);
  engine_ = std::make_unique<TransferEngine>(std::move(site), *ui_);
  then_ = std::move(then);
  worker_ = QThread::create([engine = engine_.get(), work = std::move(work)] { work(*engine); });
  connect(worker_, &QThread::finished, this, &UserDocument1::WorkEnded);
  worker_->start();
}

void UserDocument1::RefuseWhileBusy() {
  host::MsgBox("ほかの処理を実行中です。\r\n終わってからもう一度操作してください。",
               host::MsgButtons::Ok, host::MsgIcon::Exclamation, kServiceTitle);
}

void UserDocument1::WorkEnded() {
  worker_->wait();
  delete worker_;
  worker_ = nullptr;
  engine_.reset();
  // Temporary files the cancelled work could not remove are named before the window goes.
  for (const Failure& f : ui_->TakeLeftBehind()) ShowFailure(f);
  ui_.reset();
  std::function<void()> then = std::move(then_);
  then_ = nullptr;
  SetBusy(false);
  if (closing_) {
    closing_ = false;
    close();
    return;
  }
  if (then) then();
}

UserDocument1::~UserDocument1() {
  if (worker_) {
    // Work still running (the window was destroyed without being closed): it is cancelled and
    // waited for, so that nothing of it outlives the window.
    disconnect(worker_, nullptr, this, nullptr);
    engine_->Cancel();
    ui_->Abandon();
    worker_->wait();
    delete worker_;
    SetBusy(false);
    for (const Failure& f : ui_->TakeLeftBehind()) ShowFailure(f);
  }
  UserDocument_Terminate();
}

void UserDocument1::closeEvent(QCloseEvent* event) {
  if (worker_) {
    // The work stops first (its connections close, a partial file is removed); the window
    // closes when the worker has ended.
    closing_ = true;
    engine_->Cancel();
    ui_->Abandon();
    event->ignore();
    return;
  }
  UserDocument_Terminate();
  event->accept();
}

void UserDocument1::OnTransferEvent(const TransferEvent& e) {
  const int steps = 1000;
  switch (e.kind) {
    case TransferEvent::kFileStart:
      fileBase_ = ProgressBar1->value() - ProgressBar1->value() % steps;
      if (e.item >= 0 && e.item < static_cast<int>(transferRows_.size()) && transferRows_[e.item]) {
        // The file being sent shows dimmed until it is done.
        QTreeWidgetItem* row = transferRows_[e.item];
        row->setForeground(0, palette().brush(QPalette::Disabled, QPalette::Text));
        row->setData(0, kDimmedRole, true);
      }
      break;
    case TransferEvent::kBytes:
      if (ProgressBar1->maximum() > 0 && e.total > 0) {
        ProgressBar1->setValue(std::min<int>(
            fileBase_ + static_cast<int>(e.done * (steps - 1) / e.total), ProgressBar1->maximum()));
      }
      break;
    case TransferEvent::kFileEnd:
      if (e.item >= 0 && e.item < static_cast<int>(transferRows_.size()) && transferRows_[e.item]) {
        QTreeWidgetItem* row = transferRows_[e.item];
        row->setData(0, Qt::ForegroundRole, QVariant());
        row->setData(0, kDimmedRole, QVariant());
      }
      if (countItems_) {
        ProgressBar1->setValue(std::min(fileBase_ + steps, ProgressBar1->maximum()));
        fileBase_ = ProgressBar1->value();
      }
      break;
    case TransferEvent::kFolderDone:
      update();
      break;
    case TransferEvent::kLocalChanged:
      SetLocalList();
      break;
  }
}

namespace {

// What a failure the tool found itself (the local side, or a check before the server was asked
// to change anything) says about its file.
const char* LocalReason(int error) {
  switch (error) {
    case inet::kErrFileChanged:
      return "一覧を表示した後で、このファイルは変更されています（別の人が保存した可能性があります）。"
             "削除していません。「最新の表示に更新」で確かめてください。";
    case inet::kErrLocalChanged:
      return "送信中に別のプログラムがこのファイルを変更したため、アップロードを取りやめました。"
             "サーバーのファイルは元のままです。もう一度アップロードしてください。";
    case inet::kErrNameTooLong:
      return "名前が長すぎるため、このコンピュータには保存できません。(255バイトまで)";
    case inet::kErrDiskFull: return "ディスクの空き領域が足りません。";
    case inet::kErrFileExists: return "同じ名前のファイルが既にあります。";
    case inet::kErrFileNotFound: return "ファイルが見つかりません。";
    case inet::kErrAccessDenied: return "ファイルまたはフォルダを読み書きできません。";
    case inet::kErrInvalidName: return "この名前は使えません。";
    default: return nullptr;
  }
}

constexpr char kCreateFailed[] = "フォルダの作成でエラーが発生しました。";

}  // namespace

void UserDocument1::ShowFailure(const Failure& f) {
  switch (f.kind) {
    case Failure::kNoFtpConnection:
      host::MsgBox("ＦＴＰ接続が確立していません。", host::MsgButtons::Ok, host::MsgIcon::Critical,
                   kServiceTitle);
      break;
    case Failure::kTooDeep:
      host::MsgBox(kTooDeep);
      break;
    case Failure::kFolderList:
      host::MsgBox(ReplyAnd(f.reply, strHostName, kListFailed), host::MsgButtons::Ok,
                   host::MsgIcon::None, kServiceTitle);
      break;
    case Failure::kFolderCreate:
      host::MsgBox(ReplyAnd(f.reply, strHostName, kCreateFailed), host::MsgButtons::Ok, host::MsgIcon::None,
                   kServiceTitle);
      break;
    case Failure::kFolderGone: {
      // The folder (the one shown, or one inside the command's tree), then the server's words.
      std::string reply = f.reply;
      while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
      const std::string folder = f.item.empty() ? Label2->text().toStdString() : f.item;
      host::MsgBox(folder + "\r\n" +
                       ReplyAnd(reply.empty() ? InetErrorText(f.error, "") : reply, strHostName,
                                "このフォルダを開けませんでした。\r\nファイルは変更されていません。"),
                   host::MsgButtons::Ok, host::MsgIcon::Exclamation, kServiceTitle);
      break;
    }
    case Failure::kFolderDelete:
      host::MsgBox(ReplyAnd(f.reply, strHostName, "フォルダの削除でエラーが発生しました。"), host::MsgButtons::Ok,
                   host::MsgIcon::None, kServiceTitle);
      break;
    case Failure::kConnectionLost:
      host::MsgBox("FTPハンドル消失");
      break;
    case Failure::kFolderNotSent:
      host::MsgBox("フォルダを登録できませんでした。", host::MsgButtons::YesNoCancel,
                   host::MsgIcon::Exclamation, "共有書庫 - フォルダの登録");
      break;
    case Failure::kTempLeft:
      // Only the user (or the server's keeper) can remove it now: its full name is told.
      host::MsgBox(f.item + "\r\n一時ファイルをサーバーから削除できませんでした。", host::MsgButtons::Ok,
                   host::MsgIcon::Exclamation, "");
      break;
    case Failure::kKeptChanged:
      // Another program saved it after the copy: it is no longer what was copied.
      host::MsgBox(f.item + "\r\nコピーした後に変更されたため、このファイルは削除しませんでした。",
                   host::MsgButtons::Ok, host::MsgIcon::Exclamation, "");
      break;
    case Failure::kNotSent:
      host::MsgBox(f.item + "\r\n通常のファイルまたはフォルダではないため、登録しませんでした。",
                   host::MsgButtons::Ok, host::MsgIcon::Exclamation, "共有書庫 - ファイルの登録");
      break;
    case Failure::kRenameLeft:
      // The user's file, under the interim name the listing shows: only the user can name it.
      host::MsgBox(f.item +
                       "\r\n名前の変更を完了できませんでした。ファイルは上記の名前でサーバーに残っています。"
                       "名前を付け直してください。",
                   host::MsgButtons::Ok, host::MsgIcon::Exclamation, "名前の変更");
      break;
    case Failure::kNotListed:
      host::MsgBox(f.item + "\r\nフォルダの一覧に読み取れない項目があったため、その項目はダウンロードしていません。",
                   host::MsgButtons::Ok, host::MsgIcon::Exclamation, "共有書庫 - フォルダのダウンロード");
      break;
    case Failure::kNotFetched:
      host::MsgBox(f.item + "\r\n共有書庫のフォルダではないため、ダウンロードできませんでした。",
                   host::MsgButtons::Ok, host::MsgIcon::Exclamation, "共有書庫 - フォルダのダウンロード");
      break;
    case Failure::kItem: {
      // The FTP message of the item; one inside a folder, or one the local side refused, is
      // named first, so the user knows which it was.
      const char* local = LocalReason(f.error);
      const std::string why = local ? local : InetErrorText(f.error, f.reply);
      host::MsgBox(f.nested || local ? f.item + "\r\n" + why : why, host::MsgButtons::Ok,
                   host::MsgIcon::None, "");
      break;
    }
  }
}

void UserDocument1::SetBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  // The hourglass shows while the work runs.
  if (busy) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
  for (QWidget* w : std::vector<QWidget*>{ImageCombo1, ImageCombo2, cmdHostDirUP, cmdLocalDirUP}) {
    w->setEnabled(!busy);
  }
  for (PaneList* list : {ListView1, ListView2}) {
    list->setAcceptDrops(!busy);
    list->setDragEnabled(!busy);
  }
  if (busy) {
    for (QAction* a : buttons) {
      if (a && a != buttons[4] && a != buttons[16]) a->setEnabled(false);
    }
  } else {
    SetToolbarState();
  }
}

std::string UserDocument1::LocalPathOf(const std::string& name) const {
  return !strLocalDir.empty() && strLocalDir.back() == '/' ? strLocalDir + name
                                                           : strLocalDir + "/" + name;
}

std::optional<DuplicateAnswer> UserDocument1::AskDuplicateFolder(const std::string& name) {
  return frmDialog ? frmDialog(name) : ShowDuplicateDialog(this, name);
}

// ---------------------------------------------------------------------------------------------
// Commands

void UserDocument1::Command2_Click() {
  if (busy_) return;
  std::vector<UploadItem> items;
  for (QTreeWidgetItem* item : Selected(ListView2)) {
    const std::string name = item->text(0).toStdString();
    items.push_back({LocalPathOf(name), name, IsFolderItem(item), item});
  }
  if (items.empty()) return;
  Upload(items, false, false);
}

void UserDocument1::Upload(const std::vector<UploadItem>& items, bool drop, bool fromOutside) {
  if (busy_) return;
  const char* fileTitle = "共有書庫 - ファイルの登録";
  if (strCabinetRight == "W") {
    if (std::any_of(items.begin(), items.end(), [](const UploadItem& i) { return i.folder; })) {
      host::MsgBox("フォルダを登録する権限がありません。\r\n\r\nファイルのみ登録してください。",
                   host::MsgButtons::Ok, host::MsgIcon::Exclamation, fileTitle);
      return;
    }
  } else if (strCabinetRight != "Z") {
    host::MsgBox("フォルダおよびファイルを登録する権限がありません。", host::MsgButtons::Ok,
                 host::MsgIcon::Exclamation, fileTitle);
    return;
  }
  if (strServerDir == strRootDir) {
    if (drop) {
      host::MsgBox("キャビネット一覧上にファイルを登録する事はできません。", host::MsgButtons::Ok,
                   host::MsgIcon::Exclamation, fileTitle);
    } else {
      host::MsgBox("キャビネット一覧にファイルをアップロードする事はできません。",
                   host::MsgButtons::Ok,
                   host::MsgIcon::Critical, kServiceTitle);
    }
    return;
  }
  if (items.empty()) return;
  if (!Online(hInternet != nullptr)) return;
  std::vector<TransferItem> work;
  transferRows_.clear();
  for (const UploadItem& item : items) {
    work.push_back({item.path, item.name, item.folder});
    transferRows_.push_back(item.row);
  }
  // The bar counts items; each item's share moves with its bytes.
  ProgressBar1->setMaximum(std::min<int>(static_cast<int>(items.size()), 32767) * 1000);
  ProgressBar1->setValue(0);
  fileBase_ = 0;
  countItems_ = true;
  auto outcome = std::make_shared<TransferEngine::Outcome>();
  Run([outcome, work, fromOutside, dir = strServerDir, tree = FolderTreeOf(strServerDir)](
          TransferEngine& e) { *outcome = e.Upload(work, fromOutside, dir, tree); },
      [this, outcome] {
        countItems_ = false;
        transferRows_.clear();
        // Ended by the user or without a connection: the lists stay as they were.
        if (*outcome != TransferEngine::Outcome::kDone && *outcome != TransferEngine::Outcome::kFailed) {
          return;
        }
        ListView1->clear();
        SetLocalList();
        SetServerList([this] { ProgressBar1->setValue(0); });
      });
}

void UserDocument1::Command3_Click() { DownloadSelection(); }

void UserDocument1::DownloadSelection() {
  if (busy_) return;
  const std::vector<QTreeWidgetItem*> items = Selected(ListView1);
  if (items.empty()) return;
  if (!Online(hInternet != nullptr)) return;
  // The items' texts and keys are read before anything changes the lists.
  std::vector<TransferItem> work;
  for (QTreeWidgetItem* item : items) {
    work.push_back({KeyOf(item).substr(1), item->text(0).toStdString(), IsFolderItem(item)});
  }
  // Each file fills the bar with its bytes.
  ProgressBar1->setMaximum(1000);
  ProgressBar1->setValue(0);
  fileBase_ = 0;
  // Every failed item was told on its way; the local pane shows what arrived.
  Run([work, dir = strServerDir, local = strLocalDir](TransferEngine& e) {
        static_cast<void>(e.Download(work, dir, local));
      },
      [this] {
        ProgressBar1->setValue(0);
        SetLocalList();
      });
}

void UserDocument1::PUMSERVER_Delete_Click() {
  if (busy_) return;
  const std::vector<QTreeWidgetItem*> items = Selected(ListView1);
  for (QTreeWidgetItem* item : items) {
    if (IsFolderItem(item) && strCabinetRight != "Z") {
      host::MsgBox("フォルダを削除する権限がありません。", host::MsgButtons::Ok,
                   host::MsgIcon::Exclamation, "共有書庫 - フォルダの削除");
      return;
    }
    if (strCabinetRight == "R") {
      host::MsgBox("ファイルを削除する権限がありません。", host::MsgButtons::Ok,
                   host::MsgIcon::Exclamation, "共有書庫 - ファイルの削除");
      return;
    }
  }
  if (host::MsgBox("選択したフォルダ、ファイルを削除します。\r\n\r\nよろしいですか？",
                   host::MsgButtons::OkCancel, host::MsgIcon::Exclamation,
                   "共有書庫 - フォルダ、ファイルの削除") != host::MsgAnswer::Ok) {
    return;
  }
  if (!hInternet) return;
  std::vector<TransferItem> work;
  for (QTreeWidgetItem* item : items) {
    // Files by their own names on the server, told by the names they show.
    const bool folder = IsFolderItem(item);
    work.push_back({KeyOf(item).substr(1), folder ? "" : item->text(0).toStdString(), folder});
  }
  // Every failed item was told on its way; the pane is listed again whatever the outcome.
  Run([work, dir = strServerDir, tree = FolderTreeOf(strServerDir)](TransferEngine& e) {
        static_cast<void>(e.Delete(work, dir, tree));
      },
      [this] {
        ListView1->clear();
        SetServerList([this] { ListView1->setFocus(); });
      });
}

void UserDocument1::PUMSERVER_MakeFolder_Click() {
  if (busy_) return;
  if (strServerDir == strRootDir) {
    host::MsgBox("キャビネット一覧にフォルダを作ることはできません。", host::MsgButtons::Ok,
                 host::MsgIcon::Exclamation, kServiceTitle);
    return;
  }
  if (strCabinetRight != "Z") {
    host::MsgBox("フォルダを作成する権限がありません。", host::MsgButtons::Ok,
                 host::MsgIcon::Exclamation, "共有書庫 - フォルダの作成");
    return;
  }
  const std::string base = "新しいフォルダ";
  std::string name = base;
  int counter = 1;
  for (bool found = true; found;) {
    found = false;
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = ListView1->topLevelItem(i);
      if (IsFolderItem(item) && item->text(0).toStdString() == name) {
        name = base + " (" + std::to_string(counter++) + ")";
        found = true;
      }
    }
  }
  const std::string tree = FolderTreeOf(strServerDir);
  if (tree.size() >= 199) {
    host::MsgBox(kTooDeep);
    return;
  }
  auto reply = std::make_shared<std::string>();
  Run([reply, tree, name](TransferEngine& e) { *reply = e.CreateFolder(tree, name); },
      [this, reply, name] {
        if (reply->empty() || docs::IsErrorReply(*reply)) {
          // No new folder: the pane stays as it was, and the user learns why.
          host::MsgBox(ReplyAnd(*reply, strHostName, kCreateFailed), host::MsgButtons::Ok, host::MsgIcon::None,
                       kServiceTitle);
          return;
        }
        ListView1->clear();
        SetServerList([this, name] {
          for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = ListView1->topLevelItem(i);
            if (item->text(0).toStdString() != name) continue;
            ListView1->setFocus();
            ListView1->clearSelection();
            item->setSelected(true);
            ListView1->setCurrentItem(item);
            // The user names the new folder at once.
            const QPersistentModelIndex at(ListView1->currentIndex());
            ListView1_BeforeLabelEdit([this, at] {
              if (QTreeWidgetItem* edited = at.isValid() ? ListView1->ItemOf(at) : nullptr) {
                StartServerEdit(edited);
              }
            });
            break;
          }
        });
      });
}

// ---------------------------------------------------------------------------------------------
// Rename in the server list

void UserDocument1::ListView1_BeforeLabelEdit(std::function<void()> proceed) {
  QTreeWidgetItem* item = ListView1->currentItem();
  if (!item) return;
  const std::string key = KeyOf(item);
  if (strCabinetRight != "Z" && strCabinetRight != "W") return;
  if (strCabinetRight == "W" && key[0] == 'D') return;
  if (strServerDir == strRootDir) {
    host::MsgBox("キャビネット名は変更できません。", host::MsgButtons::Ok,
                 host::MsgIcon::Exclamation, "共有書庫 - ファイル名の変更");
    return;
  }
  if (key[0] == 'F') {
    strBeforeEdit = item->text(0).toStdString();
    proceed();
    return;
  }
  auto reply = std::make_shared<std::string>();
  Run([reply, code = key.substr(1)](TransferEngine& e) { *reply = e.FolderInfo(code); },
      [this, reply, proceed = std::move(proceed)] {
        if (!reply->empty() && !docs::IsErrorReply(*reply)) {
          strBeforeEdit = *reply;
          proceed();
          return;
        }
        host::MsgBox(ReplyAnd(*reply, strHostName, "フォルダの情報を取得できませんでした。"),
                     host::MsgButtons::Ok, host::MsgIcon::None, kServiceTitle);
      });
}

bool UserDocument1::ListView1_AfterLabelEdit(const std::string& NewString, bool& reEdit) {
  reEdit = false;
  QTreeWidgetItem* item = ListView1->currentItem();
  if (!item) return true;
  const std::string key = KeyOf(item);
  if (strCabinetRight != "Z" && strCabinetRight != "W") return true;
  if (strCabinetRight == "W" && key[0] == 'D') return true;
  if (NewString.find_first_of("\\/:,;*?\"<>|") != std::string::npos) {
    host::MsgBox("ファイル名には次の文字は使えません。\r\n\r\n\\ / : , ; * ? \" < > |",
                 host::MsgButtons::Ok, host::MsgIcon::Critical, "名前の変更");
    reEdit = true;
    return true;
  }
  if (key[0] == 'F') {
    if (NewString.find_first_not_of(' ') == std::string::npos) {
      reEdit = true;
      return true;
    }
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
      QTreeWidgetItem* other = ListView1->topLevelItem(i);
      if (KeyOf(other)[0] == 'F' && other->text(0).toStdString() == NewString) {
        NameClash();
        return true;
      }
    }
    auto extension = [](const std::string& n) {
      const size_t dot = n.rfind('.');
      return text::ToLowerAscii(dot == std::string::npos ? n : n.substr(dot + 1));
    };
    if (extension(strBeforeEdit) != extension(NewString) &&
        host::MsgBox("拡張子を変更するとファイルが使えなくなる可能性があります。\r\n\r\n変更しますか？",
                     host::MsgButtons::YesNo, host::MsgIcon::Exclamation, "名前の変更") !=
            host::MsgAnswer::Yes) {
      reEdit = true;
      return true;
    }
    AfterFileRename(key.substr(1), NewString);
    return false;
  }
  if (strServerDir == strRootDir) {
    host::MsgBox("キャビネット名は変更できません。", host::MsgButtons::Ok, host::MsgIcon::None,
                 kServiceTitle);
    return true;
  }
  if (item->text(2) == kFolderType && QString::fromStdString(NewString).size() > 50) {
    host::MsgBox("フォルダ名が無効です。フォルダ名は50文字以内で設定してください。",
                 host::MsgButtons::Ok, host::MsgIcon::Critical, "共有書庫 - フォルダ名の変更エラー");
    reEdit = true;
    return true;
  }
  if (strBeforeEdit.empty()) return true;
  std::string ymd, hms;
  docs::TokenReader stamp(strBeforeEdit);
  stamp.Next(ymd);
  stamp.Next(hms);
  auto reply = std::make_shared<std::string>();
  Run([reply, tree = FolderTreeOf(strServerDir), code = key.substr(1), NewString, ymd,
       hms](TransferEngine& e) { *reply = e.RenameFolder(tree, code, NewString, ymd, hms); },
      [this, reply] {
        if (reply->empty() || docs::IsErrorReply(*reply)) {
          host::MsgBox(ReplyAnd(*reply, strHostName, "フォルダ名の変更でエラーが発生しました。"),
                       host::MsgButtons::Ok, host::MsgIcon::None, kServiceTitle);
        }
        ListView1->clear();
        SetServerList([this] { ListView1->setFocus(); });
      });
  return false;
}

void UserDocument1::NameClash() {
  host::MsgBox(strBeforeEdit +
                   "の名前を変更できません。指定されたファイル名は既に存在します。別の名前を指定してください。",
               host::MsgButtons::Ok, host::MsgIcon::Critical, "ファイルまたはフォルダ名の変更エラー");
  ListView1->setFocus();
}

// The rename of a server file (`from`: its row's name on the server), on the FTP server; the
// pane is listed again in every case. The server itself says whether the new name is free (it
// may hide names, ignore case, or have changed since the listing): a name it holds is a clash
// as for a row on screen.
void UserDocument1::AfterFileRename(const std::string& from, const std::string& NewString) {
  struct Result {
    bool renamed = false;
    int error = 0;
  };
  auto result = std::make_shared<Result>();
  Run([result, dir = strServerDir, from, NewString](TransferEngine& e) {
        result->renamed = e.RenameFile(dir, from, NewString, result->error);
      },
      [this, result, NewString] {
        // No connection: nothing to say (the listing tells).
        if (!result->renamed && result->error == inet::kErrFileExists) {
          NameClash();
        } else if (!result->renamed && result->error != 0) {
          host::MsgBox("リネームエラー: " + std::to_string(result->error), host::MsgButtons::Ok,
                       host::MsgIcon::Critical, "");
        }
        ListView1->clear();
        SetServerList([this, result, NewString] {
          ListView1->clearSelection();
          for (int i = 0; result->renamed && i < ListView1->topLevelItemCount(); ++i) {
            if (KeyOf(ListView1->topLevelItem(i)) == "F" + NewString) {
              ListView1->topLevelItem(i)->setSelected(true);
            }
          }
          ListView1->setFocus();
        });
      });
}

void UserDocument1::PUMSERVER_Rename_Click() {
  if (busy_) return;
  QTreeWidgetItem* item = ListView1->currentItem();
  if (!item) return;
  const QPersistentModelIndex at(ListView1->currentIndex());
  ListView1_BeforeLabelEdit([this, at] {
    if (QTreeWidgetItem* edited = at.isValid() ? ListView1->ItemOf(at) : nullptr) StartServerEdit(edited);
  });
}

void UserDocument1::StartServerEdit(QTreeWidgetItem* item) { ListView1->StartEdit(item); }

void UserDocument1::ServerItemEdited(QTreeWidgetItem* item, const QString& newText) {
  bool reEdit = false;
  ListView1->setCurrentItem(item);
  ListView1_AfterLabelEdit(newText.toStdString(), reEdit);
  // A refused name opens the edit again, when the item is still there.
  if (reEdit && ListView1->ItemOf(ListView1->currentIndex()) == item) StartServerEdit(item);
}

// ---------------------------------------------------------------------------------------------
// Drag and drop

// What marks a drag as this window's: the pane, then the process and the window. Another window
// of the tool (in this process or another) offers the same type, and its rows are not ours.
static QByteArray OwnDragMark(const UserDocument1* doc, int pane) {
  return QByteArray::number(pane) + ' ' + QByteArray::number(static_cast<qint64>(::getpid())) +
         ' ' + QByteArray::number(reinterpret_cast<quintptr>(doc));
}

int UserDocument1::OwnDragPane(const QMimeData* mime) const {
  if (!mime || !mime->hasFormat(kOwnDragType)) return 0;
  const QByteArray mark = mime->data(kOwnDragType);
  for (int pane : {1, 2}) {
    if (mark == OwnDragMark(this, pane) && strDragSource == (pane == 1 ? "ListView1" : "ListView2")) {
      return pane;
    }
  }
  return 0;
}

QMimeData* UserDocument1::DragData(int pane) {
  auto* mime = new QMimeData;
  mime->setData(kOwnDragType, OwnDragMark(this, pane));
  if (pane == 2) {
    // Other programs get the selected files as file addresses and as text.
    QList<QUrl> urls;
    QStringList paths;
    for (QTreeWidgetItem* item : Selected(ListView2)) {
      // Files only: folders never go into the file list (copy only, see startDrag).
      if (IsFolderItem(item)) continue;
      const QString path = Q(LocalPathOf(item->text(0).toStdString()));
      urls.push_back(QUrl::fromLocalFile(path));
      paths.push_back(path);
    }
    mime->setUrls(urls);
    mime->setText(paths.join("\n"));
  }
  strDragSource = pane == 1 ? "ListView1" : "ListView2";
  return mime;
}

void UserDocument1::ListView1_OLEDragDrop(const QMimeData* mime, int) {
  if (busy_) return;
  const int own = OwnDragPane(mime);
  strDragSource.clear();
  if (own == 1) return;
  if (own == 2) {
    // Rows of the local list: its selection.
    std::vector<UploadItem> items;
    for (QTreeWidgetItem* item : Selected(ListView2)) {
      const std::string name = item->text(0).toStdString();
      items.push_back({LocalPathOf(name), name, IsFolderItem(item), item});
    }
    Upload(items, true, false);
    return;
  }
  std::vector<UploadItem> items;
  for (const QUrl& url : mime->urls()) {
    if (!url.isLocalFile()) continue;
    std::string path = url.toLocalFile().toStdString();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    items.push_back({path, fs::path(path).filename().string(), S_ISDIR(st.st_mode)});
  }
  if (items.empty()) return;
  Upload(items, true, true);
}

void UserDocument1::ListView2_OLEDragDrop(const QMimeData* mime, int effect) {
  if (busy_) return;
  const int own = OwnDragPane(mime);
  strDragSource.clear();
  if (own == 2) return;
  if (own == 1) {
    DownloadSelection();
    return;
  }
  // Rows of another window's server list carry no files: nothing to copy.
  if (!mime->hasUrls()) {
    SetLocalList();
    return;
  }
  std::vector<std::string> paths;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  // Every path that could not be copied or moved was told on its way.
  Run([paths, local = strLocalDir, effect](TransferEngine& e) {
        static_cast<void>(e.CopyIn(paths, local, effect));
      },
      [this] { SetLocalList(); });
}

// ---------------------------------------------------------------------------------------------
// PaneList

PaneList::PaneList(UserDocument1* doc, int index, QWidget* parent)
    : QTreeWidget(parent), doc_(doc), index_(index) {
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(false);
  setDragDropMode(QAbstractItemView::DragDrop);
}

void PaneList::startDrag(Qt::DropActions) {
  if (selectedItems().isEmpty()) return;
  auto* drag = new QDrag(this);
  drag->setMimeData(doc_->DragData(index_));
  // The local list offers its files for copying only.
  drag->exec(index_ == 2 ? Qt::CopyAction : Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
  // A drag given up, or dropped on another program, must not make a later drop read as ours.
  doc_->DragEnded();
}

void PaneList::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasFormat(kOwnDragType) || event->mimeData()->hasUrls()) {
    event->acceptProposedAction();
  }
}

void PaneList::dragMoveEvent(QDragMoveEvent* event) { event->acceptProposedAction(); }

void PaneList::dropEvent(QDropEvent* event) {
  if (doc_->Busy()) {
    event->ignore();
    return;
  }
  const int effect = (event->dropAction() == Qt::MoveAction ? 2 : 0) |
                     (event->dropAction() == Qt::CopyAction ? 1 : 0);
  if (index_ == 1) {
    doc_->ListView1_OLEDragDrop(event->mimeData(), effect);
  } else {
    doc_->ListView2_OLEDragDrop(event->mimeData(), effect);
  }
  // The work runs on after this answer, and may fail or skip items: a source program told
  // "moved" would remove its originals. Copy is the only answer that holds whatever comes; the
  // tool's own moves remove their originals themselves, after success.
  // A source that offers no copy gets no answer that it may act on.
  event->setDropAction(event->possibleActions() & Qt::CopyAction ? Qt::CopyAction : Qt::IgnoreAction);
  event->accept();
}

}  // namespace filedrop

namespace filedrop {

void PaneList::StartEdit(QTreeWidgetItem* item) {
  {
    // Making the item editable is no edit of its text.
    QSignalBlocker block(this);
    item->setFlags(item->flags() | Qt::ItemIsEditable);
  }
  editOld_ = item->text(0);
  editing_ = QPersistentModelIndex(indexFromItem(item, 0));
  setCurrentItem(item);
  editItem(item, 0);
}

void PaneList::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
  QTreeWidget::closeEditor(editor, hint);
  // An item a refresh removed meanwhile ends nothing.
  if (!editing_.isValid()) return;
  QTreeWidgetItem* item = itemFromIndex(editing_);
  editing_ = QPersistentModelIndex();
  if (!item) return;
  const QString newText = item->text(0);
  {
    QSignalBlocker block(this);
    item->setText(0, editOld_);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  }
  if (hint == QAbstractItemDelegate::RevertModelCache || newText == editOld_) return;
  // The rename runs once the editor is gone, never inside the view's own editor handling.
  const QPersistentModelIndex at(indexFromItem(item, 0));
  QMetaObject::invokeMethod(
      this,
      [this, at, newText] {
        if (QTreeWidgetItem* edited = at.isValid() ? itemFromIndex(at) : nullptr) {
          doc_->ItemEdited(index_, edited, newText);
        }
      },
      Qt::QueuedConnection);
}

void PaneList::FitColumns() {
  for (int c = 0; c < columnCount(); ++c) resizeColumnToContents(c);
  nameContentWidth_ = columnWidth(0);
  StretchNameColumn();
}

void PaneList::StretchNameColumn() {
  if (nameContentWidth_ <= 0) return;
  int others = 0;
  for (int c = 1; c < columnCount(); ++c) others += columnWidth(c);
  setColumnWidth(0, std::max(nameContentWidth_, viewport()->width() - others));
}

void PaneList::resizeEvent(QResizeEvent* event) {
  QTreeWidget::resizeEvent(event);
  StretchNameColumn();
}

}  // namespace filedrop
