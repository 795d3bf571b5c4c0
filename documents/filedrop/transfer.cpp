// Server navigation, the folder transfer engine, the upload and download commands, and the
// server pane's delete and new folder.
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QDrag>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "documents/common/transport.h"
#include "documents/filedrop/rules.h"
#include "documents/filedrop/userdocument1.h"
#include "platform/host/host.h"
#include "platform/host/prompter.h"
#include "platform/text/text.h"

namespace filedrop {
namespace {

namespace fs = std::filesystem;

const char kFolderType[] = "ファイル フォルダ";
const char kServiceTitle[] = "グループウェア - 共有書庫";
const char kListFailed[] = "共有書庫の情報取得でエラーが発生しました。";
const char kTooDeep[] = "フォルダの最大階層数[20]をこえました。\r\nこれ以上フォルダを作成できません。";
constexpr int kPlainTextRole = Qt::UserRole + 10;

QString Q(const std::string& s) { return QString::fromStdString(s); }

class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

std::string Last(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }
std::string KeyOf(QTreeWidgetItem* item) { return item->data(0, kKeyRole).toString().toStdString(); }
bool IsFolderItem(QTreeWidgetItem* item) { return item->text(2) == kFolderType; }

std::vector<QTreeWidgetItem*> Selected(QTreeWidget* list) {
  std::vector<QTreeWidgetItem*> out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    if (list->topLevelItem(i)->isSelected()) out.push_back(list->topLevelItem(i));
  }
  return out;
}

// The entries of a local folder in the file system's order, without "." and "..".
struct LocalEntry {
  std::string name;
  bool folder;
};
bool ListLocal(const std::string& dir, std::vector<LocalEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  std::error_code rootEc;
  const fs::path root = fs::canonical(dir, rootEc);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code sec;
    const fs::file_status ls = e.symlink_status(sec);
    if (fs::is_symlink(ls)) {
      // A link is taken only when it leads to a file inside the folder being sent; a linked
      // folder is never followed (the tree could leave itself or loop).
      std::error_code cec;
      const fs::path target = fs::canonical(e.path(), cec);
      if (cec || rootEc || !fs::is_regular_file(target, cec)) continue;
      const std::string t = target.string(), r = root.string() + "/";
      if (t.compare(0, r.size(), r) != 0) continue;
      out.push_back({e.path().filename().string(), false});
    } else if (fs::is_directory(ls)) {
      out.push_back({e.path().filename().string(), true});
    } else if (fs::is_regular_file(ls)) {
      out.push_back({e.path().filename().string(), false});
    }
  }
  return true;
}

// frmDialog as the running program shows it.
int ShowDuplicateDialog(QWidget* parent, const std::string& name) {
  QDialog dialog(parent);
  dialog.setWindowTitle("共有書庫 - フォルダのアップロード");
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(Q("このフォルダは既に '" + name + "' フォルダが存在します。")));
  layout->addWidget(new QLabel(
      "現在のフォルダのファイルと移動またはコピーしようとしているフォルダの\n"
      "ファイルが同じ名前の場合、新しいファイルで上書きされます。\n"
      "フォルダを移動またはコピーしますか？"));
  auto* row = new QHBoxLayout;
  int answer = -1;
  for (auto [caption, value] : {std::pair{"はい", 1}, std::pair{"すべて上書き", 2},
                                std::pair{"ｷｬﾝｾﾙ", 0}}) {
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
    const int at = Label2->text().indexOf(text);
    if (at >= 0) Label2->setText(Label2->text().left(at + text.size()));
  }
  Text1->setText(Label2->text());
}

void UserDocument1::cmdHostDirUP_Click() {
  lngFocusPane = 0;
  SetToolbarState();
  const int index = ImageCombo1->currentIndex();
  if (index <= 0 || ImageCombo1->itemData(index).toString().toStdString() == strRootDir) return;
  CutBackComboTo(index - 1);
}

void UserDocument1::ImageCombo1_Click() {
  const int index = ImageCombo1->currentIndex();
  if (index < 0) return;
  CutBackComboTo(index);
  ListView1->setFocus();
}

void UserDocument1::ListView1_DblClick() {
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

bool UserDocument1::OpenConnection(std::unique_ptr<inet::FtpConnection>& conn) {
  conn = std::make_unique<inet::FtpConnection>();
  if (!hInternet || !conn->Connect(*hInternet, HostPart(strHostName))) {
    conn.reset();
    return false;
  }
  return true;
}

bool UserDocument1::OpenCommandConnection() {
  if (!OpenConnection(hConnect)) {
    host::MsgBox("ＦＴＰ接続が確立していません。", host::MsgButtons::Ok, host::MsgIcon::Critical,
                 kServiceTitle);
    return false;
  }
  if (strServerDir.empty()) return false;
  hConnect->SetCurrentDirectory(strServerDir);
  return true;
}

std::string UserDocument1::SubFolders(const std::string& code,
                                      std::vector<std::vector<std::string>>& rows) {
  const std::string where =
      "&open_cab_cd=" + Last(strCabinetPath, 4) + "&open_fol_cd=" + Last(code, 5);
  return PagedRows([this](const std::string& q) { return Request(q); }, "ReqNo=33" + where,
                   "ReqNo=43" + where, 2, rows);
}

std::string UserDocument1::LocalPathOf(const std::string& name) const {
  return !strLocalDir.empty() && strLocalDir.back() == '/' ? strLocalDir + name
                                                           : strLocalDir + "/" + name;
}

int UserDocument1::AskDuplicateFolder(const std::string& name) {
  return frmDialog ? frmDialog(name) : ShowDuplicateDialog(this, name);
}

bool UserDocument1::Folder_UPLOAD(inet::FtpConnection& hFTP, const std::string& org,
                                  const std::string& sJoi_Tree) {
  if (sJoi_Tree.size() >= 199) {
    host::MsgBox(kTooDeep);
    return true;
  }
  QCoreApplication::processEvents();
  std::vector<LocalEntry> entries;
  if (!ListLocal(org, entries)) return false;
  const std::string entry = hFTP.CurrentDirectory();
  const std::string name = fs::path(org).filename().string();
  const std::string cab = Last(strCabinetPath, 4);
  const std::string reply = Request(CreateFolderQuery(cab, sJoi_Tree, docs::UrlEncode(name)));
  if (reply.empty()) return false;
  std::string code;
  if (reply.find("ERROR:FOLDER_duplication") != std::string::npos) {
    if (lngDupFolderAnswer != 2) {
      const int answer = AskDuplicateFolder(name);
      if (answer >= 0) lngDupFolderAnswer = answer;
    }
    if (lngDupFolderAnswer <= 0) return true;
    std::vector<std::vector<std::string>> rows;
    const std::string failed = SubFolders(sJoi_Tree.empty() ? "" : Last(sJoi_Tree, 9), rows);
    if (!failed.empty()) {
      host::MsgBox(failed + "\r\n" + kListFailed, host::MsgButtons::Ok, host::MsgIcon::None,
                   kServiceTitle);
      return false;
    }
    for (const auto& row : rows) {
      if (row[1] == name) {
        code = row[0];
        break;
      }
    }
    // No folder of that name among the rows: nothing of this folder may land elsewhere.
    if (code.empty()) return false;
  } else if (docs::IsErrorReply(reply) || !inet::IsPlainName(reply)) {
    // A failure text is never a folder code: the files would land in the receiving folder.
    host::MsgBox(reply + "\r\n" + "フォルダの作成でエラーが発生しました。", host::MsgButtons::Ok,
                 host::MsgIcon::None, kServiceTitle);
    return false;
  } else {
    code = reply;
  }
  const std::string ownTree = sJoi_Tree.empty() ? code : sJoi_Tree + "/" + code;
  // Without the new folder's directory the files would land in the receiving folder.
  if (!hFTP.SetCurrentDirectory(entry + "/" + code)) return false;
  for (const LocalEntry& e : entries) {
    if (!e.folder) hFTP.PutFile(org + "/" + e.name, e.name);
  }
  for (const LocalEntry& e : entries) {
    if (e.folder) Folder_UPLOAD(hFTP, org + "/" + e.name, ownTree);
  }
  hFTP.SetCurrentDirectory(entry);
  return true;
}

bool UserDocument1::Folder_DOWNLOAD(const std::string& SelectFolderCD,
                                    const std::string& SelectFolderNM,
                                    const std::string& CurrentLocal,
                                    const std::string& ParentServer) {
  QCoreApplication::processEvents();
  // A name from the service becomes a local folder name: one plain name only.
  if (!inet::IsPlainName(SelectFolderNM) || !inet::IsPlainName(SelectFolderCD)) return false;
  std::unique_ptr<inet::FtpConnection> conn;
  if (!OpenConnection(conn)) return false;
  conn->SetCurrentDirectory(ParentServer);
  const std::string parentDir = conn->CurrentDirectory();
  const std::string local = CurrentLocal + "/" + SelectFolderNM;
  struct stat st {};
  if (::lstat(local.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return false;  // a file or a link of that name stays as it is
    if (lngOverwriteMode == 0) {
      const host::MsgAnswer a =
          host::MsgBox("指定のフォルダは、既に存在しています。上書きましますか？",
                       host::MsgButtons::YesNoCancel, host::MsgIcon::Question,
                       "共有書庫 - フォルダのダウンロード");
      if (a == host::MsgAnswer::Yes) {
        lngOverwriteMode = 1;
      } else if (a == host::MsgAnswer::No) {
        return true;
      } else {
        lngOverwriteMode = 9;
        return true;
      }
    }
  } else if (::mkdir(local.c_str(), 0777) != 0) {
    return false;
  }
  std::vector<std::vector<std::string>> rows;
  const std::string failed = SubFolders(SelectFolderCD, rows);
  if (!failed.empty()) {
    lngOverwriteMode = 9;
    host::MsgBox(failed + "\r\n" + kListFailed, host::MsgButtons::Ok, host::MsgIcon::None,
                 kServiceTitle);
    return false;
  }
  conn.reset();
  if (!OpenConnection(conn)) {
    host::MsgBox("FTPハンドル消失");
    return true;
  }
  const std::string here = parentDir + "/" + SelectFolderCD;
  std::vector<inet::FtpFindData> entries;
  if (conn->SetCurrentDirectory(here)) conn->FindFiles("", entries);
  for (const inet::FtpFindData& e : entries) {
    if (e.attributes & inet::kAttrDirectory) {
      for (const auto& row : rows) {
        if (row[0] != e.name) continue;
        Folder_DOWNLOAD(row[0], row[1], local, here);
        if (lngOverwriteMode == 9) return true;
      }
    } else {
      conn->GetFile(e.name, local + "/" + e.name, false);
    }
  }
  return true;
}

bool UserDocument1::Folder_DELETE(const std::string& org, const std::string& sJoi_Tree,
                                  const std::string& strParentDir) {
  QCoreApplication::processEvents();
  if (!inet::IsPlainName(org)) return false;
  {
    std::unique_ptr<inet::FtpConnection> conn;
    if (!OpenConnection(conn)) return false;
    std::vector<inet::FtpFindData> entries;
    if (conn->SetCurrentDirectory(strParentDir + "/" + org)) conn->FindFiles("", entries);
    const std::string childTree = sJoi_Tree.empty() ? org : sJoi_Tree + "/" + org;
    for (const inet::FtpFindData& e : entries) {
      if (!(e.attributes & inet::kAttrDirectory)) continue;
      if (!Folder_DELETE(e.name, childTree, strParentDir + "/" + org)) return false;
    }
  }
  const std::string reply = Request(DeleteFolderQuery(Last(strCabinetPath, 4), sJoi_Tree, org));
  if (reply.empty()) return false;
  if (docs::IsErrorReply(reply)) {
    host::MsgBox(reply + "\r\n" + "フォルダの削除でエラーが発生しました。", host::MsgButtons::Ok,
                 host::MsgIcon::None, kServiceTitle);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Commands

void UserDocument1::Command2_Click() {
  std::vector<UploadItem> items;
  for (QTreeWidgetItem* item : Selected(ListView2)) {
    const std::string name = item->text(0).toStdString();
    items.push_back({LocalPathOf(name), name, IsFolderItem(item)});
  }
  if (items.empty()) return;
  Upload(items, false, false);
}

void UserDocument1::Upload(const std::vector<UploadItem>& items, bool drop, bool fromOutside) {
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
                   host::MsgButtons::Ok, host::MsgIcon::Critical, kServiceTitle);
    }
    return;
  }
  if (items.empty()) return;
  if (!hInternet) {
    host::MsgBox("ネットワーク接続が確立していません。", host::MsgButtons::Ok,
                 host::MsgIcon::None, kServiceTitle);
    return;
  }
  {
    WaitCursor wait;
    if (!OpenCommandConnection()) return;
    ProgressBar1->setMaximum(std::min<int>(static_cast<int>(items.size()), 32767));
    ProgressBar1->setValue(0);
    auto advance = [this] {
      ProgressBar1->setValue(std::min(ProgressBar1->value() + 1, ProgressBar1->maximum()));
    };
    bool yes = false;
    for (const UploadItem& item : items) {
      if (!hConnect) break;
      if (!item.folder) {
        if (!hConnect->PutFile(item.path, item.name)) fncStrGetInetError();
        advance();
        continue;
      }
      if (fromOutside) advance();  // a dropped folder counts too
      if (!yes) {
        const host::MsgAnswer a = host::MsgBox(
            "フォルダを保存します。\r\n配下に含まれるフォルダおよびファイルが\r\n全て保存されます。 "
            "よろしいですか？",
            host::MsgButtons::YesNoCancel, host::MsgIcon::Information, "共有書庫 - フォルダの保存");
        if (a == host::MsgAnswer::Cancel) {
          hConnect.reset();
          return;
        }
        if (a != host::MsgAnswer::Yes) continue;
        yes = true;
      }
      lngDupFolderAnswer = 0;
      if (Folder_UPLOAD(*hConnect, item.path, FolderTreeOf(strServerDir))) {
        update();
      } else {
        host::MsgBox("フォルダを登録できませんでした。", host::MsgButtons::YesNoCancel,
                     host::MsgIcon::Exclamation, "共有書庫 - フォルダの登録");
      }
      hConnect->SetCurrentDirectory(strServerDir);
    }
    hConnect.reset();
  }
  ListView1->clear();
  SetServerList();
  SetLocalList();
  ProgressBar1->setValue(0);
}

void UserDocument1::Command3_Click() { DownloadSelection(); }

void UserDocument1::DownloadSelection() {
  const std::vector<QTreeWidgetItem*> items = Selected(ListView1);
  if (items.empty()) return;
  if (!hInternet) {
    host::MsgBox("ネットワーク接続が確立していません。", host::MsgButtons::Ok,
                 host::MsgIcon::None, kServiceTitle);
    return;
  }
  {
    WaitCursor wait;
    if (!OpenCommandConnection()) return;
    // The items' texts and keys are read before anything changes the lists.
    struct Item {
      bool folder;
      std::string code, name;
    };
    std::vector<Item> work;
    for (QTreeWidgetItem* item : items) {
      work.push_back({IsFolderItem(item), KeyOf(item).substr(1), item->text(0).toStdString()});
    }
    for (const Item& item : work) {
      if (!hConnect) break;
      if (item.folder) {
        lngOverwriteMode = 0;
        Folder_DOWNLOAD(item.code, item.name, strLocalDir, strServerDir);
        if (lngOverwriteMode == 9) SetLocalList();
        continue;
      }
      if (!inet::IsPlainName(item.name)) continue;
      hConnect->GetFile(item.name, LocalPathOf(item.name), false);
    }
    hConnect.reset();
  }
  SetLocalList();
}

void UserDocument1::PUMSERVER_Delete_Click() {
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
  struct Item {
    bool folder;
    std::string name;
  };
  std::vector<Item> work;
  for (QTreeWidgetItem* item : items) work.push_back({IsFolderItem(item), KeyOf(item).substr(1)});
  {
    WaitCursor wait;
    if (OpenConnection(hConnect) && !strServerDir.empty()) {
      hConnect->SetCurrentDirectory(strServerDir);
      for (const Item& item : work) {
        if (!item.folder) {
          if (!hConnect->DeleteFile(item.name)) fncStrGetInetError();
          continue;
        }
        if (Folder_DELETE(item.name, FolderTreeOf(strServerDir), strServerDir)) update();
        hConnect->SetCurrentDirectory(strServerDir);
      }
    }
    hConnect.reset();
  }
  ListView1->clear();
  SetServerList();
  ListView1->setFocus();
}

void UserDocument1::PUMSERVER_MakeFolder_Click() {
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
  const std::string reply =
      Request(CreateFolderQuery(Last(strCabinetPath, 4), tree, docs::UrlEncode(name)));
  if (reply.empty() || docs::IsErrorReply(reply)) return;
  ListView1->clear();
  SetServerList();
  for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = ListView1->topLevelItem(i);
    if (item->text(0).toStdString() == name) {
      ListView1->setFocus();
      ListView1->clearSelection();
      item->setSelected(true);
      ListView1->setCurrentItem(item);
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Rename in the server list

bool UserDocument1::ListView1_BeforeLabelEdit() {
  QTreeWidgetItem* item = ListView1->currentItem();
  if (!item) return true;
  const std::string key = KeyOf(item);
  if (strCabinetRight != "Z" && strCabinetRight != "W") return true;
  if (strCabinetRight == "W" && key[0] == 'D') return true;
  if (strServerDir == strRootDir) {
    host::MsgBox("キャビネット名は変更できません。", host::MsgButtons::Ok,
                 host::MsgIcon::Exclamation, "共有書庫 - ファイル名の変更");
    return true;
  }
  if (key[0] == 'F') {
    strBeforeEdit = item->text(0).toStdString();
    return false;
  }
  const std::string reply =
      Request("ReqNo=11&cab_cd=" + Last(strCabinetPath, 4) + "&fol_cd=" + key.substr(1));
  if (!reply.empty() && !docs::IsErrorReply(reply)) {
    strBeforeEdit = reply;
    return false;
  }
  host::MsgBox(reply + "\r\n" + "フォルダの情報を取得できませんでした。", host::MsgButtons::Ok,
               host::MsgIcon::None, kServiceTitle);
  return true;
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
        host::MsgBox(strBeforeEdit +
                         "の名前を変更できません。指定されたファイル名は既に存在します。別の名前を指定してください。",
                     host::MsgButtons::Ok, host::MsgIcon::Critical,
                     "ファイルまたはフォルダ名の変更エラー");
        ListView1->setFocus();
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
    bool renamed = false;
    if (OpenConnection(hConnect)) {
      hConnect->SetCurrentDirectory(strServerDir);
      renamed = hConnect->RenameFile(strBeforeEdit, NewString);
      if (!renamed) {
        host::MsgBox("リネームエラー: " + std::to_string(hConnect->LastError()),
                     host::MsgButtons::Ok, host::MsgIcon::Critical, "");
      }
    }
    hConnect.reset();
    ListView1->clear();
    SetServerList();
    ListView1->clearSelection();
    for (int i = 0; renamed && i < ListView1->topLevelItemCount(); ++i) {
      if (KeyOf(ListView1->topLevelItem(i)) == "F" + NewString) {
        ListView1->topLevelItem(i)->setSelected(true);
      }
    }
    ListView1->setFocus();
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
  std::string rest = strBeforeEdit, ymd, hms;
  docs::GetToken(rest, ymd, 44);
  docs::GetToken(rest, hms, 44);
  Request(RenameFolderQuery(Last(strCabinetPath, 4), FolderTreeOf(strServerDir), key.substr(1),
                            docs::UrlEncode(NewString), ymd, hms));
  ListView1->clear();
  SetServerList();
  ListView1->setFocus();
  return false;
}

void UserDocument1::PUMSERVER_Rename_Click() {
  QTreeWidgetItem* item = ListView1->currentItem();
  if (!item || ListView1_BeforeLabelEdit()) return;
  StartServerEdit(item);
}

void UserDocument1::StartServerEdit(QTreeWidgetItem* item) {
  editedText_ = item->text(0);
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  ListView1->editItem(item, 0);
}

void UserDocument1::ServerItemEdited(QTreeWidgetItem* item) {
  if (editedText_.isNull()) return;
  const QString newText = item->text(0);
  // The list shows the old name until the rename is done; the rename refills it.
  {
    QSignalBlocker block(ListView1);
    item->setText(0, editedText_);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  }
  editedText_ = QString();
  bool reEdit = false;
  ListView1_AfterLabelEdit(newText.toStdString(), reEdit);
  if (reEdit) StartServerEdit(item);
}

// ---------------------------------------------------------------------------------------------
// Drag and drop

QMimeData* UserDocument1::DragData(int pane) {
  auto* data = new QMimeData;
  data->setData(kOwnDragType, QByteArray::number(pane));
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
    data->setUrls(urls);
    data->setText(paths.join("\n"));
  }
  strDragSource = pane == 1 ? "ListView1" : "ListView2";
  return data;
}

void UserDocument1::ListView1_OLEDragDrop(const QMimeData* data, int) {
  if (strDragSource == "ListView1") {
    strDragSource.clear();
    return;
  }
  strDragSource.clear();
  if (data->hasFormat(kOwnDragType)) {
    // Rows of the local list: its selection.
    std::vector<UploadItem> items;
    for (QTreeWidgetItem* item : Selected(ListView2)) {
      const std::string name = item->text(0).toStdString();
      items.push_back({LocalPathOf(name), name, IsFolderItem(item)});
    }
    Upload(items, true, false);
    return;
  }
  std::vector<UploadItem> items;
  for (const QUrl& url : data->urls()) {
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

void UserDocument1::ListView2_OLEDragDrop(const QMimeData* data, int effect) {
  if (strDragSource == "ListView2") {
    strDragSource.clear();
    return;
  }
  if (strDragSource == "ListView1") {
    strDragSource.clear();
    DownloadSelection();
    return;
  }
  strDragSource.clear();
  if (!data->hasFormat(kOwnDragType) && data->hasUrls()) {
    WaitCursor wait;
    for (const QUrl& url : data->urls()) {
      if (!url.isLocalFile()) continue;
      fs::path from = url.toLocalFile().toStdString();
      if (from.has_filename() == false) from = from.parent_path();
      const std::string name = from.filename().string();
      if (!inet::IsPlainName(name)) continue;
      const fs::path to = fs::path(strLocalDir) / name;
      std::error_code ec;
      // An item of that name in the local folder is never replaced.
      if (fs::exists(fs::symlink_status(to, ec)) || to == from) continue;
      if (effect & 1) {
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      } else if (effect & 2) {
        fs::rename(from, to, ec);
        if (ec) {  // another file system: copy, then remove the source
          ec.clear();
          fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
          if (!ec) fs::remove_all(from, ec);
        }
      }
    }
  }
  SetLocalList();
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
}

void PaneList::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasFormat(kOwnDragType) || event->mimeData()->hasUrls()) {
    event->acceptProposedAction();
  }
}

void PaneList::dragMoveEvent(QDragMoveEvent* event) { event->acceptProposedAction(); }

void PaneList::dropEvent(QDropEvent* event) {
  const int effect = (event->dropAction() == Qt::MoveAction ? 2 : 0) |
                     (event->dropAction() == Qt::CopyAction ? 1 : 0);
  if (index_ == 1) {
    doc_->ListView1_OLEDragDrop(event->mimeData(), effect);
  } else {
    doc_->ListView2_OLEDragDrop(event->mimeData(), effect);
  }
  event->acceptProposedAction();
}

}  // namespace filedrop
