// Server navigation, the folder transfer engine, the upload and download commands, and the
// server pane's delete and new folder.
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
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
  const std::vector<QTreeWidgetItem*> items = Selected(ListView2);
  if (items.empty()) return;
  if (strCabinetRight == "W") {
    if (std::any_of(items.begin(), items.end(), IsFolderItem)) {
      host::MsgBox("フォルダを登録する権限がありません。\r\n\r\nファイルのみ登録してください。",
                   host::MsgButtons::Ok, host::MsgIcon::Exclamation, "共有書庫 - ファイルの登録");
      return;
    }
  } else if (strCabinetRight != "Z") {
    host::MsgBox("フォルダおよびファイルを登録する権限がありません。", host::MsgButtons::Ok,
                 host::MsgIcon::Exclamation, "共有書庫 - ファイルの登録");
    return;
  }
  if (strServerDir == strRootDir) {
    host::MsgBox("キャビネット一覧にファイルをアップロードする事はできません。",
                 host::MsgButtons::Ok, host::MsgIcon::Critical, kServiceTitle);
    return;
  }
  if (!hInternet) {
    host::MsgBox("ネットワーク接続が確立していません。", host::MsgButtons::Ok,
                 host::MsgIcon::None, kServiceTitle);
    return;
  }
  {
    WaitCursor wait;
    if (!OpenConnection(hConnect)) {
      host::MsgBox("ＦＴＰ接続が確立していません。", host::MsgButtons::Ok,
                   host::MsgIcon::Critical, kServiceTitle);
      return;
    }
    if (strServerDir.empty()) return;
    hConnect->SetCurrentDirectory(strServerDir);
    ProgressBar1->setMaximum(std::min<int>(static_cast<int>(items.size()), 32767));
    ProgressBar1->setValue(0);
    bool yes = false;
    for (QTreeWidgetItem* item : items) {
      if (!hConnect) break;
      const std::string name = item->text(0).toStdString();
      if (!IsFolderItem(item)) {
        if (!hConnect->PutFile(LocalPathOf(name), name)) fncStrGetInetError();
        ProgressBar1->setValue(std::min(ProgressBar1->value() + 1, ProgressBar1->maximum()));
        continue;
      }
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
      if (Folder_UPLOAD(*hConnect, LocalPathOf(name), FolderTreeOf(strServerDir))) {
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

void UserDocument1::Command3_Click() {
  const std::vector<QTreeWidgetItem*> items = Selected(ListView1);
  if (items.empty()) return;
  if (!hInternet) {
    host::MsgBox("ネットワーク接続が確立していません。", host::MsgButtons::Ok,
                 host::MsgIcon::None, kServiceTitle);
    return;
  }
  {
    WaitCursor wait;
    if (!OpenConnection(hConnect)) {
      host::MsgBox("ＦＴＰ接続が確立していません。", host::MsgButtons::Ok,
                   host::MsgIcon::Critical, kServiceTitle);
      return;
    }
    if (strServerDir.empty()) return;
    hConnect->SetCurrentDirectory(strServerDir);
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

}  // namespace filedrop
