// The local pane's own operations: moving through folders with the path combo and the up
// button, refresh and column sort of both lists, opening items, renaming and deleting.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QUrl>

#include <filesystem>

#include "documents/filedrop/rules.h"
#include "documents/filedrop/userdocument1.h"
#include "platform/host/host.h"
#include "platform/host/prompter.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"

namespace filedrop {
namespace {

namespace fs = std::filesystem;

const char kFolderType[] = "ファイル フォルダ";
constexpr int kIndentRole = Qt::UserRole + 11;
constexpr int kLocalTextRole = Qt::UserRole + 12;

QString Q(const std::string& s) { return QString::fromStdString(s); }

class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

int IndentOf(QComboBox* combo, int i) { return combo->itemData(i, kIndentRole).toInt(); }

std::string ExtensionLower(const std::string& name) {
  const size_t dot = name.rfind('.');
  return text::ToLowerAscii(dot == std::string::npos ? name : name.substr(dot + 1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Navigation

void UserDocument1::RemoveLocalLevelsBelow(const std::string& path) {
  const QString p = Q(path);
  for (int i = ImageCombo2->count() - 1; i >= 0; --i) {
    const QString key = ImageCombo2->itemData(i).toString();
    if (IndentOf(ImageCombo2, i) > 0 && key.contains(p) && key != p) ImageCombo2->removeItem(i);
  }
}

void UserDocument1::ImageCombo2_Click() {
  if (busy_) return;
  const int index = ImageCombo2->currentIndex();
  if (index < 0) return;
  strLocalDir = ImageCombo2->itemData(index).toString().toStdString();
  RemoveLocalLevelsBelow(strLocalDir);
  SetLocalList();
  ListView2->setFocus();
}

void UserDocument1::cmdLocalDirUP_Click() {
  if (busy_) return;
  lngFocusPane = 0;
  SetToolbarState();
  const int index = ImageCombo2->currentIndex();
  if (index <= 0 || IndentOf(ImageCombo2, index) == 0) return;
  ImageCombo2->setCurrentIndex(index - 1);
  strLocalDir = ImageCombo2->itemData(index - 1).toString().toStdString();
  RemoveLocalLevelsBelow(strLocalDir);
  SetLocalList();
}

void UserDocument1::EnterLocalFolder(const std::string& name) {
  strLocalDir = Join(strLocalDir, name);
  const int found = ImageCombo2->findData(Q(strLocalDir));
  if (found >= 0) {
    ImageCombo2->setCurrentIndex(found);
    SetLocalList();
    // The levels of the top entry's own tree: a path reached again by browsing from the
    // root leaves no level entries below the root behind.
    for (int i = ImageCombo2->count() - 1; i >= 0; --i) {
      if (IndentOf(ImageCombo2, i) > 0 && i != found) ImageCombo2->removeItem(i);
    }
    ImageCombo2->setCurrentIndex(ImageCombo2->findData(Q(strLocalDir)));
    lngFocusPane = 2;
    SetToolbarState();
    return;
  }
  const int at = ImageCombo2->currentIndex() + 1;
  const int indent = at > 0 ? IndentOf(ImageCombo2, at - 1) + 1 : 1;
  ImageCombo2->insertItem(at, ImageList1.At(20), QString(indent * 2, ' ') + Q(name), Q(strLocalDir));
  ImageCombo2->setItemData(at, indent, kIndentRole);
  ImageCombo2->setCurrentIndex(at);
  SetLocalList();
}

void UserDocument1::PUM1_Reflesh_Click() {
  if (busy_) return;
  ListView2->clear();
  SetLocalList();
}

void UserDocument1::SortByColumn(QTreeWidget* list, int column) {
  const bool asc = list->property("sortAscending").toBool();
  const Qt::SortOrder order = asc ? Qt::DescendingOrder : Qt::AscendingOrder;
  list->setProperty("sortAscending", !asc);
  list->setSortingEnabled(true);
  list->sortByColumn(column, order);
}

void UserDocument1::ListView1_ColumnClick(int column) { SortByColumn(ListView1, column); }
void UserDocument1::ListView2_ColumnClick(int column) { SortByColumn(ListView2, column); }

// ---------------------------------------------------------------------------------------------
// Opening

void UserDocument1::ListView2_ItemClick(QTreeWidgetItem* item) {
  if (!item) return;
  strLocalSelItem = item->data(0, kKeyRole).toString().toStdString();
  lngFocusPane = 2;
  SetToolbarState();
  buttons[7]->setEnabled(true);
}

void UserDocument1::ListView2_DblClick() {
  if (busy_) return;
  lngFocusPane = 2;
  SetToolbarState();
  if (flgLocalPopupShown) {
    flgLocalPopupShown = false;
    return;
  }
  if (strLocalSelItem.empty()) return;
  if (strLocalSelItem[0] == 'D') {
    EnterLocalFolder(strLocalSelItem.substr(1));
    return;
  }
  if (strLocalSelItem[0] != 'F') return;
  std::string path = Join(strLocalDir, strLocalSelItem.substr(1));
  std::error_code ec;
  // A link is followed to its target; a link to a folder enters nothing (its target may lie
  // anywhere), it is opened like a file by its type.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const fs::path target = fs::canonical(path, ec);
    if (ec) return;
    path = target.string();
  }
  // A desktop entry is a shortcut: an application entry starts its program, a link entry opens
  // its target (a local file by its type, a web address in the browser).
  std::string type, target;
  if (UpperExtension(path) == "DESKTOP" && shell::ReadDesktopEntry(path, type, target)) {
    if (type == "Application") {
      std::vector<std::string> argv = shell::CommandFor(target, "");
      if (!argv.empty() && argv.back().empty()) argv.pop_back();
      shell::StartProgram(argv);
      return;
    }
    const QUrl url(Q(target));
    if (!url.isLocalFile()) {
      browser_.NavigateTo(target, "_blank");
      return;
    }
    path = url.toLocalFile().toStdString();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // A program: a regular file with its owner's execute bit.
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) {
    shell::StartProgram({path}, fs::path(path).parent_path().string());
    return;
  }
  const std::string exec = shell::CurrentProvider().OpenCommand(path);
  if (exec.empty()) return;
  shell::StartProgram(shell::CommandFor(exec, path));
}

// ---------------------------------------------------------------------------------------------
// Rename

void UserDocument1::PUM1_Rename_Click() {
  if (busy_) return;
  QTreeWidgetItem* item = ListView2->currentItem();
  if (!item) return;
  ListView2->setFocus();
  StartLocalEdit(item);
}

void UserDocument1::StartLocalEdit(QTreeWidgetItem* item) {
  strBeforeEdit = item->text(0).toStdString();
  ListView2->StartEdit(item);
}

void UserDocument1::LocalItemEdited(QTreeWidgetItem* item, const QString& newText) {
  bool reEdit = false;
  strBeforeEdit = item->text(0).toStdString();
  ListView2->setCurrentItem(item);
  ListView2_AfterLabelEdit(newText.toStdString(), reEdit);
  // A refused name opens the edit again, when the item is still there.
  if (reEdit && ListView2->ItemOf(ListView2->currentIndex()) == item) StartLocalEdit(item);
}

bool UserDocument1::ListView2_AfterLabelEdit(const std::string& NewString, bool& reEdit) {
  reEdit = false;
  if (NewString.find_first_not_of(' ') == std::string::npos) {
    reEdit = true;
    return true;
  }
  if (NewString.find_first_of("\\/:,;*?\"<>|") != std::string::npos) {
    host::MsgBox("ファイル名には次の文字は使えません。\r\n\r\n\\ / : , ; * ? \" < > |",
                 host::MsgButtons::Ok, host::MsgIcon::Critical, "名前の変更");
    reEdit = true;
    return true;
  }
  for (int i = 0; i < ListView2->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = ListView2->topLevelItem(i);
    if (row->text(0).toStdString() == NewString &&
        row->data(0, kKeyRole).toString().startsWith('F')) {
      host::MsgBox(strBeforeEdit +
                       "の名前を変更できません。指定されたファイル名は既に存在します。別の名前を指定してください。",
                   host::MsgButtons::Ok, host::MsgIcon::Critical,
                   "ファイルまたはフォルダ名の変更エラー");
      ListView2->setFocus();
      return true;
    }
  }
  if (ExtensionLower(strBeforeEdit) != ExtensionLower(NewString) &&
      host::MsgBox("拡張子を変更するとファイルが使えなくなる可能性があります。\r\n\r\n変更しますか？",
                   host::MsgButtons::YesNo, host::MsgIcon::Exclamation, "名前の変更") !=
          host::MsgAnswer::Yes) {
    reEdit = true;
    return true;
  }
  // Never over an existing item: the kernel refuses the rename when the new name is taken,
  // with no gap between a check and the rename.
  const std::string from = Join(strLocalDir, strBeforeEdit), to = Join(strLocalDir, NewString);
  ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  ListView2->clear();
  SetLocalList();
  ListView2->clearSelection();
  for (int i = 0; i < ListView2->topLevelItemCount(); ++i) {
    if (ListView2->topLevelItem(i)->data(0, kKeyRole).toString().toStdString() == "F" + NewString) {
      ListView2->topLevelItem(i)->setSelected(true);
      break;
    }
  }
  strBeforeEdit.clear();
  ListView2->setFocus();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Delete

void UserDocument1::PUM1_DELETE_Click() {
  if (busy_) return;
  std::vector<std::pair<std::string, bool>> doomed;  // path, folder
  for (int i = 0; i < ListView2->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = ListView2->topLevelItem(i);
    if (!row->isSelected()) continue;
    if (host::MsgBox("ファイルを削除します。削除したファイルは元に戻せません。\r\nよろしいですか？",
                     host::MsgButtons::YesNoCancel, host::MsgIcon::Exclamation,
                     "共有書庫 - 選択したファイルの削除") != host::MsgAnswer::Yes) {
      continue;
    }
    const bool folder = row->text(2) == kFolderType;
    const std::string path = Join(strLocalDir, row->text(0).toStdString());
    struct stat st {};
    // Read-only: the owner's write bit is clear.
    if (!folder && ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
        !(st.st_mode & S_IWUSR) &&
        host::MsgBox("読み取り専用の設定がされています。\r\n削除しますか？",
                     host::MsgButtons::YesNoCancel, host::MsgIcon::Question,
                     "共有書庫 - ファイルの削除") != host::MsgAnswer::Yes) {
      continue;
    }
    doomed.push_back({path, folder});
  }
  {
    WaitCursor wait;
    for (const auto& [path, folder] : doomed) {
      std::error_code ec;
      // remove_all removes links themselves, never what they point to.
      if (folder) fs::remove_all(path, ec);
      else fs::remove(path, ec);
    }
  }
  ListView2->clear();
  SetLocalList();
  strDragSource.clear();
}

void UserDocument1::SelectAllLocal() { ListView2->selectAll(); }

}  // namespace filedrop

// ---------------------------------------------------------------------------------------------
// Properties

namespace filedrop {
namespace {

int64_t TreeSize(const fs::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (it->is_regular_file(sec) && !it->is_symlink(sec)) total += static_cast<int64_t>(it->file_size(sec));
  }
  return total;
}

QString DateText(const QDateTime& t) { return t.isValid() ? t.toString("yyyy/MM/dd HH:mm:ss") : ""; }

}  // namespace

void UserDocument1::PUM1_Property_Click() {
  std::string base = strLocalDir;
  if (base.empty() || base.back() != '/') base += "/";
  QTreeWidgetItem* current = ListView2->currentItem();
  std::string path;
  bool folder = true;
  if (current && !strLocalSelItem.empty()) {
    const QString key = current->data(0, kKeyRole).toString();
    path = base + current->text(0).toStdString();
    folder = key.startsWith('D');
  } else {
    path = base.size() > 1 ? base.substr(0, base.size() - 1) : base;
  }
  const QFileInfo info(Q(path));

  QDialog dialog(this);
  dialog.setObjectName("frmOptions");
  dialog.setWindowTitle("ｵﾌﾟｼｮﾝ");
  dialog.setFixedSize(410, 402);
  auto* tabs = new QTabWidget(&dialog);
  tabs->setGeometry(9, 7, 393, 349);
  auto* page = new QWidget;
  tabs->addTab(page, "全般");
  tabs->setTabToolTip(0, "ｸﾞﾙｰﾌﾟ 1 のｵﾌﾟｼｮﾝの設定");
  std::vector<QLineEdit*> values;
  auto value = [&](int index, int left, int top, int width) {
    auto* e = new QLineEdit(page);
    e->setObjectName(QString("Text1_%1").arg(index));
    e->setGeometry(left, top, width, index == 0 ? 21 : 18);
    if (index > 0) {
      e->setReadOnly(true);
      e->setFrame(false);
      e->setFocusPolicy(Qt::NoFocus);
      QPalette pal = e->palette();
      pal.setColor(QPalette::Base, pal.color(QPalette::Button));
      e->setPalette(pal);
    }
    values.push_back(e);
  };
  auto label = [&](int index, const char* caption, int top, int width) {
    auto* l = new QLabel(caption, page);
    l->setObjectName(QString("Label1_%1").arg(index));
    l->setGeometry(8, top, width, 18);
    return l;
  };
  auto rule = [&](int top) {
    auto* f = new QFrame(page);
    f->setFrameShape(QFrame::HLine);
    f->setGeometry(7, top, 365, 3);
  };
  auto* icon = new QLabel(page);
  icon->setPixmap(ImageList1.At(folder ? 19 : 26).pixmap(32, 32));
  icon->setGeometry(8, 10, 32, 32);
  value(0, 59, 14, 317);
  QLabel* kind = label(0, "ファイルの種類：", 52, 85);
  value(1, 100, 52, 280);
  QLabel* program = label(1, "プログラム：", 77, 85);
  value(2, 100, 77, 280);
  rule(98);
  label(2, "場所：", 111, 65);
  value(3, 66, 111, 313);
  label(3, "サイズ：", 134, 65);
  value(4, 66, 134, 313);
  label(4, "内容：", 157, 65);
  value(5, 66, 157, 313);
  rule(186);
  label(5, "作成日時：", 198, 85);
  value(6, 100, 198, 280);
  label(6, "更新日時：", 225, 85);
  value(7, 100, 225, 280);
  label(7, "アクセス日時：", 251, 85);
  value(8, 100, 251, 280);
  rule(271);
  label(8, "属性：", 284, 85)->hide();

  const std::string name = info.fileName().isEmpty() ? path : info.fileName().toStdString();
  values[0]->setText(Q(name));
  values[0]->setToolTip(info.absolutePath());
  values[3]->setText(info.absolutePath());
  if (folder) {
    kind->setText("種類：");
    values[1]->setText(kFolderType);
    QDir dir(Q(path));
    const QDir::Filters all = QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    values[4]->setText(Q(PropertySizeText(TreeSize(path))));
    values[5]->setText(QString("ﾌｧｲﾙ数：%1 ﾌｫﾙﾀﾞ数：%2")
                           .arg(dir.entryList(QDir::Files | all).size())
                           .arg(dir.entryList(QDir::Dirs | all).size()));
  } else {
    values[1]->setText(Q(TypeNameFor(name, [this](const std::string& x) {
      std::string r;
      GetFileTypeName(x, r);
      return r;
    })));
    values[4]->setText(Q(PropertySizeText(info.size())));
  }
  program->setText("");
  values[6]->setText(DateText(info.birthTime().isValid() ? info.birthTime() : info.metadataChangeTime()));
  values[7]->setText(DateText(info.lastModified()));
  values[8]->setText(DateText(info.lastRead()));

  auto* ok = new QPushButton("OK", &dialog);
  ok->setGeometry(246, 366, 73, 25);
  auto* cancel = new QPushButton("ｷｬﾝｾﾙ", &dialog);
  cancel->setGeometry(328, 366, 73, 25);
  connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);  // Esc presses it too
  if (showModal) {
    showModal(dialog);
  } else {
    dialog.exec();
  }
}

}  // namespace filedrop
