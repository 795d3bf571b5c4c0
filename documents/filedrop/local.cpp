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
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>
#include <functional>

#include "documents/filedrop/display.h"
#include "documents/filedrop/rules.h"
#include "documents/filedrop/shared.h"
#include "platform/controls/qtext.h"
#include "documents/filedrop/userdocument1.h"
#include "platform/host/host.h"
#include "platform/host/prompter.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"

namespace filedrop {
namespace {

using controls::Q;
using controls::WaitCursor;

namespace fs = std::filesystem;

// The depth of an entry in the path combo. The entry's full path is kept beside it under the
// default user role, which is also where findData looks.
constexpr int kIndentRole = Qt::UserRole + 11;
constexpr int kLocalTextRole = Qt::UserRole + 12;

// An entry that was never given a depth reads as 0, the top level.
int IndentOf(QComboBox* combo, int i) { return combo->itemData(i, kIndentRole).toInt(); }

// The text after the last dot: a.tar.GZ gives gz, and a name ending in a dot gives nothing. A name
// with no dot comes back whole, so README gives readme.
std::string ExtensionLower(const std::string& name) {
  const size_t dot = name.rfind('.');
  return text::ToLowerAscii(dot == std::string::npos ? name : name.substr(dot + 1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Navigation

void UserDocument1::RemoveLocalLevelsBelow(const std::string& path) {
  const QString p = Q(path);
  // Counts down, so that removing an entry does not shift those still to be looked at. Top-level
  // entries and the entry of the path itself stay.
  for (int i = ImageCombo2->count() - 1; i >= 0; --i) {
    const QString key = ImageCombo2->itemData(i).toString();
    if (IndentOf(ImageCombo2, i) > 0 && key.contains(p) && key != p) ImageCombo2->removeItem(i);
  }
}

void UserDocument1::ImageCombo2_Click() {
  if (busy_) return;
  const int index = ImageCombo2->currentIndex();
  if (index < 0) return;
  // strLocalDir is set before SetLocalList, which takes no argument; the other folder changes here
  // keep the same order.
  strLocalDir = ImageCombo2->itemData(index).toString().toStdString();
  RemoveLocalLevelsBelow(strLocalDir);
  SetLocalList();
  ListView2->setFocus();
}

// The parent is simply the entry above, because EnterLocalFolder puts each new level right under
// the one it was entered from. With / at 0, home at 1 and me at 2, going up from me selects index
// 1 and then drops index 2. A top-level entry has nowhere to go, but the pane focus has been reset
// by then.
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

// Goes one folder down from strLocalDir. A path that the combo already holds is selected again
// rather than added twice; any other path becomes a new level under the current entry.
void UserDocument1::EnterLocalFolder(const std::string& name) {
  strLocalDir = Join(strLocalDir, name);
  const int found = ImageCombo2->findData(Q(strLocalDir));
  if (found >= 0) {
    ImageCombo2->setCurrentIndex(found);
    SetLocalList();
    // The levels of the top entry's own tree: a path reached again by browsing from the
    // root leaves no level entries below the root behind.
    for (int i = ImageCombo2->count() - 1; i >= 0; --i) {
      // While i is above found, removals leave found where it is. Once i is below it they move
      // that entry up the list, so its index is looked up afresh after the loop.
      if (IndentOf(ImageCombo2, i) > 0 && i != found) ImageCombo2->removeItem(i);
    }
    ImageCombo2->setCurrentIndex(ImageCombo2->findData(Q(strLocalDir)));
    lngFocusPane = 2;
    SetToolbarState();
    return;
  }
  const int at = ImageCombo2->currentIndex() + 1;
  // One deeper than the entry above: under a level 1 entry at index 2 the new one goes to index 3
  // with indent 2, and its name gets four leading spaces. With no current entry it goes to index 0
  // with indent 1. Picture 20 is the open folder.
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

// The direction is remembered on the list widget itself, so the two panes flip separately. A
// property not yet set reads as false, which makes the first sort ascending and the next
// descending. The flag belongs to the list and not to the column, so a click on a different column
// flips it too.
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
  // The key is a letter, D for a folder or F for a file, followed by the name. The double click
  // reads it from strLocalSelItem, so a click must have come first.
  strLocalSelItem = item->data(0, kKeyRole).toString().toStdString();
  lngFocusPane = 2;
  SetToolbarState();
  buttons[7]->setEnabled(true);
}

// Decides in a fixed order what opening means: enter a folder, resolve a link, follow a desktop
// entry, start a program, and last hand the file to the program for its type. Each step may
// replace path for the steps after it, so their order matters.
void UserDocument1::ListView2_DblClick() {
  if (busy_) return;
  lngFocusPane = 2;
  SetToolbarState();
  // The flag swallows one double click and is cleared, so the next one opens the item as usual.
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
      // Takes off an empty last argument, which the program would otherwise receive as a file
      // name.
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
  // The item still shows the old name at this point; the typed one is only in newText. The rename
  // below builds its source path from strBeforeEdit.
  strBeforeEdit = item->text(0).toStdString();
  ListView2->setCurrentItem(item);
  ListView2_AfterLabelEdit(newText.toStdString(), reEdit);
  // A refused name opens the edit again, when the item is still there.
  if (reEdit && ListView2->ItemOf(ListView2->currentIndex()) == item) StartLocalEdit(item);
}

// Returns true when the name was not accepted and false once the list has been read again. reEdit
// separately says whether to open the edit again: it is set for a blank name, a forbidden
// character or a declined change of extension, but not for a name already taken.
bool UserDocument1::ListView2_AfterLabelEdit(const std::string& NewString, bool& reEdit) {
  reEdit = false;
  // True for an empty name and for one made only of spaces; both reopen the edit without a
  // message.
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
    // Compares with file rows only. A folder of the same name is left to the rename call, which
    // refuses it.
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
  // Case does not count: a.txt to a.TXT passes without a question, a.txt to a.md asks. Any answer
  // but Yes reopens the edit.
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
  // The list is read again whether or not the rename went through, so it shows the names on disk.
  // The old items are gone after that, and the renamed file is found by its key, for example
  // Fnotes.txt.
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
    // Lives only for this block, so it is gone before the list is filled again.
    WaitCursor wait;
    for (const auto& [path, folder] : doomed) {
      // With an error code the calls do not throw: one failed deletion does not stop the rest, and
      // the item appears again when the list is reread.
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

// Adds up the regular files in the whole tree. Linked folders are not entered, and linked files
// are skipped explicitly because is_regular_file follows links: a 100-byte file with a link beside
// it counts 100. A folder that cannot be opened gives 0, and an error on the way ends the walk
// with the total so far.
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

// The property sheet's page: each value beside its caption, in the rows and groups the sheet
// has always shown them. The values are read-only fields but for the name.
class PropertyPage {
 public:
  explicit PropertyPage(QWidget* page) : page_(page), grid_(new QGridLayout(page)) {
    grid_->setColumnStretch(1, 1);
  }

  // Leaves row_ as it is, so that the name field lands on the same row.
  void Icon(const QIcon& icon) {
    auto* l = new QLabel(page_);
    l->setPixmap(icon.pixmap(32, 32));
    l->setFixedSize(32, 32);
    grid_->addWidget(l, row_, 0);
  }
  // The name field, beside the icon.
  void Name() { grid_->addWidget(Value(), row_++, 1); }
  QLabel* Row(const char* caption) {
    auto* l = new QLabel(caption, page_);
    l->setObjectName(QString("Label1_%1").arg(labels_++));
    grid_->addWidget(l, row_, 0);
    grid_->addWidget(Value(), row_++, 1);
    return l;
  }
  void Rule() {
    auto* f = new QFrame(page_);
    f->setFrameShape(QFrame::HLine);
    grid_->addWidget(f, row_++, 0, 1, 2);
  }
  // A caption with no value of its own.
  QLabel* Caption(const char* caption) {
    auto* l = new QLabel(caption, page_);
    l->setObjectName(QString("Label1_%1").arg(labels_++));
    grid_->addWidget(l, row_++, 0, 1, 2);
    return l;
  }
  // Call this last: the empty row after the content takes all the spare height and keeps the rows
  // together at the top.
  void End() { grid_->setRowStretch(row_, 1); }
  // There is no range check; index must be below the number of values already added.
  QLineEdit* operator[](size_t index) const { return values_[index]; }

 private:
  QLineEdit* Value() {
    auto* e = new QLineEdit(page_);
    const int index = static_cast<int>(values_.size());
    e->setObjectName(QString("Text1_%1").arg(index));
    // Value 0 is the name and stays an ordinary field. The others are made to look like plain
    // text: no frame, the dialog's own background colour, and no focus, so Tab passes them by.
    if (index > 0) {
      e->setReadOnly(true);
      e->setFrame(false);
      e->setFocusPolicy(Qt::NoFocus);
      QPalette pal = e->palette();
      pal.setColor(QPalette::Base, pal.color(QPalette::Button));
      e->setPalette(pal);
    }
    values_.push_back(e);
    return e;
  }

  QWidget* page_;
  QGridLayout* grid_;
  std::vector<QLineEdit*> values_;
  int row_ = 0;
  int labels_ = 0;
};

// The sheet's rows, empty: name, type and program; place, size and contents; the three times.
void AddPropertyRows(PropertyPage& sheet, const QIcon& icon, bool folder) {
  sheet.Icon(icon);
  sheet.Name();
  sheet.Row(folder ? "種類：" : "ファイルの種類：");
  sheet.Row("プログラム：")->setText("");
  sheet.Rule();
  sheet.Row("場所：");
  sheet.Row("サイズ：");
  sheet.Row("内容：");
  sheet.Rule();
  sheet.Row("作成日時：");
  sheet.Row("更新日時：");
  sheet.Row("アクセス日時：");
  sheet.Rule();
  sheet.Caption("属性：")->hide();
  sheet.End();
}

// Lays out a dialog: its body above, OK and Cancel at the bottom right.
void LayOutWithOkCancel(QDialog& dialog, QWidget* body) {
  auto* ok = new QPushButton("OK", &dialog);
  auto* cancel = new QPushButton("ｷｬﾝｾﾙ", &dialog);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);  // Esc presses it too
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch(1);
  buttonRow->addWidget(ok);
  buttonRow->addWidget(cancel);
  auto* layout = new QVBoxLayout(&dialog);
  // The stretch gives the body all the extra height, while the one in the button row pushes both
  // buttons to the right.
  layout->addWidget(body, 1);
  layout->addLayout(buttonRow);
}

// Fills the sheet with what the file system says of `path`; typeName names a file's type.
void FillProperties(const PropertyPage& sheet, const std::string& path, bool folder,
                    const std::function<std::string(const std::string&)>& typeName) {
  const QFileInfo info(Q(path));
  // The root folder has no file name, so its whole path is shown instead.
  const std::string name = info.fileName().isEmpty() ? path : info.fileName().toStdString();
  sheet[0]->setText(Q(name));
  sheet[0]->setToolTip(info.absolutePath());
  sheet[3]->setText(info.absolutePath());
  if (folder) {
    sheet[1]->setText(kFolderType);
    QDir dir(Q(path));
    // Without Hidden, entries starting with a dot would not be counted. The counts cover the
    // folder's direct contents, the size its whole tree: with a.txt and b/c.txt inside, it shows
    // one file and one folder, but the bytes of both files.
    const QDir::Filters all = QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    sheet[4]->setText(Q(PropertySizeText(TreeSize(path))));
    sheet[5]->setText(QString("ﾌｧｲﾙ数：%1 ﾌｫﾙﾀﾞ数：%2")
                          .arg(dir.entryList(QDir::Files | all).size())
                          .arg(dir.entryList(QDir::Dirs | all).size()));
  } else {
    sheet[1]->setText(Q(TypeNameFor(name, typeName)));
    sheet[4]->setText(Q(PropertySizeText(info.size())));
  }
  // Not every file system records a creation time; the time of the last metadata change is shown
  // in that case.
  sheet[6]->setText(DateText(info.birthTime().isValid() ? info.birthTime() : info.metadataChangeTime()));
  sheet[7]->setText(DateText(info.lastModified()));
  sheet[8]->setText(DateText(info.lastRead()));
}

}  // namespace

// The path the properties are for: the current row if an item has been selected, else the open
// folder itself. The added slash is taken off again for the folder, except at the root: /home/me
// stays /home/me, while an empty strLocalDir gives /. folder is set in both cases.
std::string UserDocument1::PropertyPath(bool& folder) const {
  std::string base = strLocalDir;
  if (base.empty() || base.back() != '/') base += "/";
  QTreeWidgetItem* current = ListView2->currentItem();
  folder = true;
  if (current && !strLocalSelItem.empty()) {
    folder = current->data(0, kKeyRole).toString().startsWith('D');
    return base + current->text(0).toStdString();
  }
  return base.size() > 1 ? base.substr(0, base.size() - 1) : base;
}

void UserDocument1::PUM1_Property_Click() {
  bool folder = true;
  const std::string path = PropertyPath(folder);

  QDialog dialog(this);
  dialog.setObjectName("frmOptions");
  dialog.setWindowTitle("ｵﾌﾟｼｮﾝ");
  dialog.setFixedSize(410, 402);
  auto* tabs = new QTabWidget(&dialog);
  auto* page = new QWidget;
  tabs->addTab(page, "全般");
  tabs->setTabToolTip(0, "ｸﾞﾙｰﾌﾟ 1 のｵﾌﾟｼｮﾝの設定");
  PropertyPage sheet(page);
  // Picture 19 is the closed folder and 26 the unknown file, by their positions in FillImageList.
  // The rows must be added before FillProperties, which reaches into them by number.
  AddPropertyRows(sheet, ImageList1.At(folder ? 19 : 26), folder);
  FillProperties(sheet, path, folder, [this](const std::string& x) {
    std::string r;
    GetFileTypeName(x, r);
    return r;
  });
  LayOutWithOkCancel(dialog, tabs);
  // When showModal is set it receives the finished dialog in place of exec. The dialog lives on
  // the stack, so it must not be kept after the call returns.
  if (showModal) {
    showModal(dialog);
  } else {
    dialog.exec();
  }
}

}  // namespace filedrop
