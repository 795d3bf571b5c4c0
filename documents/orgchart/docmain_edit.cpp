// The chart's editing commands (popup menu and toolbar: cut, copy, paste, delete, rename,
// search, view modes) and the list's interactions (column sort, opening items, drops).
#include "documents/orgchart/docmain.h"

#include <QLineEdit>

#include "documents/orgchart/images.h"
#include "platform/host/prompter.h"

namespace orgchart {

using host::MsgAnswer;
using host::MsgBox;
using host::MsgButtons;
using host::MsgIcon;

namespace {

const std::string kCrLf = "\r\n";
// A tree or list key is a kind letter followed by the code, as in "G" + code, and the data calls
// below take the bare code.
std::string Code(const std::string& key) { return KeyCode(key); }
bool Undeletable(const std::string& code) { return IsFixedSection(code); }
// The first letter of a key tells sections ('G') from users ('U'). An empty key gives '\0' and
// "ALLUSER" gives 'A', so neither passes a test for the two kinds.
char Kind(const std::string& key) { return key.empty() ? '\0' : key[0]; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cut, copy, paste

void DocMain::CutOrCopy(long mode) {
  if (TreeView1->NodeCount() == 0) return;
  // All five fields are emptied before either pane fills them, because each pane sets only some of
  // them. Without this, a cut in the tree could be pasted with the member section or the user
  // record of an earlier cut in the list.
  pubCutItemKey.clear();
  pubCutItemName.clear();
  pubCutItemMember.clear();
  cutShown_ = {};
  cutSection_ = {};
  // 1 is a cut and 2 is a copy. SectionPaste reads the mode again when it chooses the question.
  pubFlgCutmode = mode;
  // 0 means the tree was used last and 1 the list. The item is taken from that pane alone, even if
  // the other one has a selection too.
  if (flgSelectControl == 0) {
    QTreeWidgetItem* node = TreeView1->Selected();
    pubCutItemKey = controls::TreeView::Key(node);
    pubCutItemName = controls::TreeView::Text(node);
    if (node) cutSection_ = SectionShown(pubCutItemKey, pubCutItemName, TreeView1->ParentKey(node));
    // Picture 8 is the mark of a cut node, and RestoreMarks looks for exactly this number to take
    // the mark off again.
    if (mode == 1 && node) TreeView1->SetImage(node, 8);
  } else if (flgSelectControl == 1) {
    const int row = ListView1->SelectedRow();
    if (row >= 0) {
      pubCutItemKey = ListView1->Key(row);
      pubCutItemName = ListView1->Text(row);
      // Both records are kept whatever the row's kind: UserPaste checks cutShown_, while
      // SectionPaste hands cutSection_ to ChangeGroup.
      cutShown_ = RowShown(pubCutItemKey, pubCutItemName);
      cutSection_ = SectionShown(pubCutItemKey, pubCutItemName, ListedKey());
      if (mode == 1) ListView1->SetGhosted(row, true);
    }
    // Only a membership has a section to leave. For a row of the user list the field stays empty,
    // and ChangeMember gets that empty string.
    if (listedSection_) pubCutItemMember = ListedKey();
  }
  SetPasteEnabled(true);
}

void DocMain::PUM_Cut_Click() { CutOrCopy(1); }
void DocMain::PUM_Copy_Click() { CutOrCopy(2); }

// Takes off whichever marks the last cut left. The item is looked up by key in both panes, since
// the tree or the list may have been filled again since the cut and the item may be gone from
// either.
void DocMain::RestoreMarks() {
  if (QTreeWidgetItem* node = TreeView1->Node(pubCutItemKey)) {
    // Only the cut picture is replaced. After a copy the node still has its own picture, which
    // must stay.
    if (TreeView1->Image(node) == 8) TreeView1->SetImage(node, 2);
  }
  const int row = ListView1->FindKey(pubCutItemKey);
  if (row >= 0) ListView1->SetGhosted(row, false);
}

// Moves the cut or copied user to the target section. Cancelling returns before anything is
// touched, so the marks and the paste command remain and the user can choose another target.
void DocMain::UserPaste(const std::string& targetKey, const std::string& targetText) {
  if (MsgBox("ユーザー 「" + pubCutItemName + "」 を 「" + targetText + "」 に異動します。よろしいですか？",
             MsgButtons::OkCancel, MsgIcon::Question, "ユーザーのグループ変更") != MsgAnswer::Ok) {
    return;
  }
  RestoreMarks();
  // If the user is no longer the one that was shown, the paste is given up and the command
  // disabled, so the outdated item can't be tried again.
  if (!StillTheUserShown(cutShown_)) {
    SetPasteEnabled(false);
    return;
  }
  ChangeMember(Code(pubCutItemKey), Code(targetKey), pubCutItemMember);
  SetPasteEnabled(false);
  RefillList();
}

// Moves the section, or makes a new one from its data when the mode is 2. The two cases differ
// here only in title and question; ChangeGroup is called the same way for both. listWording
// affects nothing but the spacing of the move text.
void DocMain::SectionPaste(const std::string& targetKey, const std::string& targetText,
                           bool listWording) {
  std::string question, title;
  if (pubFlgCutmode != 2) {
    title = "グループの移動";
    question = "グループ 「" + pubCutItemName + "」 を グループ「" + targetText +
               "」 内に移動します。よろしいですか？" + kCrLf + kCrLf + "※　グループ 「" +
               pubCutItemName +
               (listWording ? "」  内にあるグループ、及び所属しているユーザー全てが対象となります。"
                            : "」 内にあるグループ、及び所属しているユーザー全てが対象となります。");
  } else {
    title = "グループのコピー";
    question = "グループ 「" + pubCutItemName + "」 の情報を元に グループ「" + targetText +
               "」 の内にグループを作成します。" + kCrLf + kCrLf + "※　グループ 「" +
               pubCutItemName + "」 内のグループ階層は反映されません。";
  }
  if (MsgBox(question, MsgButtons::OkCancel, MsgIcon::Question, title) != MsgAnswer::Ok) return;
  RestoreMarks();
  // A move or copy acts on the section as it was cut or copied.
  ChangeGroup(Code(pubCutItemKey), Code(targetKey), &cutSection_);
  SetPasteEnabled(false);
}

// Finds the target, then hands over to UserPaste or SectionPaste by the kind of the cut key. With
// the list in use the target is the listed section or a section row in it; with the tree in use it
// is the selected node.
void DocMain::PUM_Paste_Click() {
  if (TreeView1->NodeCount() == 0) return;
  if (flgSelectControl == 1) {
    // The list's own section receives the paste, whatever the tree selects meanwhile.
    QTreeWidgetItem* listed = listedSection_ ? TreeView1->Node(ListedKey()) : nullptr;
    // A user list has no section behind it, so nothing can be pasted there.
    if (!listed) return;
    const std::string selectedKey = ListedKey();
    const std::string selectedText = controls::TreeView::Text(listed);
    // An item that is already a row of this list would be pasted into the place it is in, so the
    // command ends without a question.
    if (ListView1->FindKey(pubCutItemKey) >= 0) return;
    std::string targetKey = selectedKey, targetText = selectedText;
    const int row = ListView1->SelectedRow();
    if (row >= 0) {
      if (ListView1->Key(row) == pubCutItemKey) return;
      const bool userPaste = Kind(pubCutItemKey) == 'U';
      // A cut section goes into the selected row, but a cut user does so only if the last mouse
      // press hit an item. After a press on the empty area objMouseItem_ is empty, and the user
      // goes to the listed section even though a row is still selected.
      if (!userPaste || objMouseItem_) {
        targetKey = ListView1->Key(row);
        targetText = ListView1->Text(row);
      }
      // Only a section can receive a paste: a user item as target keeps the tree's section.
      if (Kind(targetKey) != 'G') {
        targetKey = selectedKey;
        targetText = selectedText;
      }
    }
    if (Kind(pubCutItemKey) == 'U') return UserPaste(targetKey, targetText);
    if (Kind(pubCutItemKey) == 'G') return SectionPaste(targetKey, targetText, true);
    return;
  }
  QTreeWidgetItem* selected = TreeView1->Selected();
  // The user list and its nodes are no sections and can't take a paste.
  if (!selected || IsUserListNode(selected)) return;
  const std::string selectedKey = controls::TreeView::Key(selected);
  const std::string selectedText = controls::TreeView::Text(selected);
  if (flgSelectControl == 0) {
    if (selectedKey == pubCutItemKey) return;
    if (Kind(pubCutItemKey) == 'U') return UserPaste(selectedKey, selectedText);
    if (Kind(pubCutItemKey) == 'G') {
      QTreeWidgetItem* cut = TreeView1->Node(pubCutItemKey);
      // The section already lies directly under the selected node, so a move would change nothing.
      // A copy is turned away here as well.
      if (cut && cut->parent() && controls::TreeView::Key(cut->parent()) == selectedKey) return;
      return SectionPaste(selectedKey, selectedText, false);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Delete

void DocMain::PUM_Delete_Click() {
  // Deletes the one selected item of the pane in use. Each branch runs in the same order: refusals
  // that need no answer, then the question, then the check that the item is still the one shown,
  // and last the delete call.
  if (TreeView1->NodeCount() == 0) return;
  const std::string groupTitle = "グループの削除";
  const std::string hasChildren =
      "このグループは削除できません。" + kCrLf + "選択グループ内に別グループが登録されています。";
  if (flgSelectControl == 1) {
    // With several rows selected nothing is deleted, because the question names a single item.
    if (ListView1->SelectedRows().size() != 1) return;
    const int row = ListView1->SelectedRow();
    const std::string key = ListView1->Key(row);
    const std::string text = ListView1->Text(row);
    if (Kind(key) == 'G') {
      if (Undeletable(Code(key))) {
        MsgBox("このグループは削除できません。", MsgButtons::Ok, MsgIcon::Exclamation, groupTitle);
        return;
      }
      // A list row doesn't tell whether the section has others below it, so its node in the tree
      // is asked.
      QTreeWidgetItem* node = TreeView1->Node(key);
      if (node && node->childCount() > 0) {
        MsgBox(hasChildren, MsgButtons::Ok, MsgIcon::Exclamation, groupTitle);
        return;
      }
      if (MsgBox("グループ　「" + text + "」を削除します。　よろしいですか？" + kCrLf,
                 MsgButtons::OkCancel, MsgIcon::Question, groupTitle) != MsgAnswer::Ok) {
        return;
      }
      // The check follows the answer because the box may stand open for a long time. When it
      // fails, nothing is deleted.
      if (!StillTheSectionShown(SectionShown(key, text, ListedKey()))) return;
      DeleteGroup(Code(key), ListedKey());
      return;
    }
    if (Kind(key) == 'U') {
      // The list says what its item is: a membership of the listed section, or a user of the
      // user list.
      const bool userList = !listedSection_;
      // The staging check reads the item being deleted (the selected one), so a selection made
      // with the keyboard is checked too.
      if (settings_.DBFlg == "1" && userList && ListView1->Tag(row) != "4") {
        // Reached when DBFlg is "1" and the row of the user list has a tag other than "4". Taking
        // a user out of a section isn't held back by this.
        MsgBox("事前処理では【既存ユーザー】の削除はできません。", MsgButtons::Ok,
               MsgIcon::Exclamation, "ユーザーの削除");
        return;
      }
      if (MsgBox("ユーザー 「" + text + "」 を削除します。　よろしいですか？" + kCrLf,
                 MsgButtons::OkCancel, MsgIcon::Question, "ユーザーの削除") != MsgAnswer::Ok) {
        return;
      }
      if (!StillTheUserShown(RowShown(key, text))) return;
      // The same key means two things: in the user list the user itself is deleted, in a section's
      // list only the membership. When userList is false, listedSection_ had a value at the start
      // of this branch, and the dereference below relies on that.
      if (userList) {
        DeleteUser(Code(key));
      } else {
        DeleteMember(Code(key), *listedSection_);
      }
    }
    return;
  }
  if (flgSelectControl == 0) {
    QTreeWidgetItem* node = TreeView1->Selected();
    if (!node) return;
    const std::string key = controls::TreeView::Key(node);
    // Shows the reason and returns void, which lets each test below refuse and leave in a single
    // statement.
    auto refuse = [&](const std::string& text) {
      MsgBox(text, MsgButtons::Ok, MsgIcon::Exclamation, groupTitle);
    };
    // The order of the tests decides the message. "ALLUSER" must come before the test for a
    // missing parent, or a user list at the top level would be refused with the wording for a
    // section.
    if (key == "ALLUSER") return refuse("ユーザー一覧は削除できません。");
    if (!node->parent()) return refuse("このグループは削除できません。");
    // The nodes below "ALLUSER" divide up the user list, so they get its message too.
    if (TreeView1->ParentKey(node) == "ALLUSER") return refuse("ユーザー一覧は削除できません。");
    if (Undeletable(Code(key))) return refuse("このグループは削除できません。");
    if (node->childCount() > 0) return refuse(hasChildren);
    if (MsgBox("グループ　「" + controls::TreeView::Text(node) + "」を削除します。　よろしいですか？" +
                   kCrLf,
               MsgButtons::OkCancel, MsgIcon::Question, groupTitle) != MsgAnswer::Ok) {
      return;
    }
    if (!StillTheSectionShown(
            SectionShown(key, controls::TreeView::Text(node), TreeView1->ParentKey(node)))) {
      return;
    }
    DeleteGroup(Code(key), TreeView1->ParentKey(node));
  }
}

// ---------------------------------------------------------------------------------------------
// Rename, search, views

void DocMain::PUM_Rename_Click() {
  // Nothing stores an edited label: the edit ends with the stored name back (LabelEdited).
  if (flgSelectControl == 0) {
    QTreeWidgetItem* node = TreeView1->Selected();
    // The name is remembered before editing starts, as LabelEdited needs it to put the label back.
    // The third field tells the panes apart: "" for the tree, "list" for the list.
    if (node) renaming_ = ItemRef{controls::TreeView::Key(node), controls::TreeView::Text(node), ""};
    TreeView1->StartLabelEdit(node);
  } else if (flgSelectControl == 1) {
    const int row = ListView1->SelectedRow();
    if (row >= 0) renaming_ = ItemRef{ListView1->Key(row), ListView1->Text(row), "list"};
    ListView1->StartLabelEdit(row);
  }
}

// Undoes a label edit and tells the user where the name can really be changed. It acts only while
// a rename is pending in the pane that reports the edit, so other changes of item text pass
// through.
void DocMain::LabelEdited(bool list) {
  if (!renaming_ || (renaming_->tag == "list") != list) return;
  const ItemRef was = *renaming_;
  std::string now;
  if (list) {
    const int row = ListView1->FindKey(was.key);
    if (row < 0) return;
    now = ListView1->Text(row);
    // Text equal to the old name needs no undoing and brings no message; the rename stays pending.
    if (now == was.text) return;
    // Cleared before the old text is written. Should that write report another label change, the
    // call returns at its first test instead of showing a second message.
    renaming_.reset();
    QAbstractItemModel* model = ListView1->ReportView()->model();
    model->setData(model->index(row, 0), QString::fromStdString(was.text));
  } else {
    QTreeWidgetItem* node = TreeView1->Node(was.key);
    if (!node) return;
    now = controls::TreeView::Text(node);
    if (now == was.text) return;
    // The same order as for the list: first the pending rename goes, then the old text comes back.
    renaming_.reset();
    node->setText(0, QString::fromStdString(was.text));
  }
  const char kind = Kind(was.key);
  MsgBox(kind == 'G'   ? "ここでは名前を変更できません。" + kCrLf +
                           "グループ名は「編集」のグループ情報で変更してください。"
         : kind == 'U' ? "ここでは名前を変更できません。" + kCrLf +
                           "氏名は「編集」のユーザー情報で変更してください。"
                       : std::string("この名前は変更できません。"),
         MsgButtons::Ok, MsgIcon::Information, "名前の変更");
}

void DocMain::PUM_Search_Click() {}

// Keeps the four view actions exclusive by setting the check on one and clearing the others. The
// toolbar's "view" button depends on this, as it reads the current view from these checks.
void DocMain::SetView(controls::ListView::View view, QAction* checked) {
  ListView1->SetView(view);
  for (QAction* a : {PUM_ViewLarge, PUM_ViewSmall, PUM_ViewList, PUM_ViewDetail}) {
    a->setChecked(a == checked);
  }
}

void DocMain::PUM_ViewLarge_Click() { SetView(controls::ListView::LargeIcons, PUM_ViewLarge); }
void DocMain::PUM_ViewSmall_Click() { SetView(controls::ListView::SmallIcons, PUM_ViewSmall); }
void DocMain::PUM_ViewList_Click() { SetView(controls::ListView::List, PUM_ViewList); }
void DocMain::PUM_ViewDetail_Click() { SetView(controls::ListView::Report, PUM_ViewDetail); }

// ---------------------------------------------------------------------------------------------
// Toolbar

void DocMain::Toolbar1_ButtonClick(const std::string& key) {
  if (TreeView1->NodeCount() == 0) return;
  if (key == "newg") return PUM_CreateGroup_Click();
  if (key == "newu") return PUM_CreateUser_Click();
  if (key == "delete") return PUM_Delete_Click();
  if (key == "up") {
    QTreeWidgetItem* selected = TreeView1->Selected();
    // The top node has no parent, so the button does nothing there.
    if (selected && selected->parent()) {
      TreeView1->Select(selected->parent());
      // The click handler is called by hand for the new selection, so that going up ends as a
      // click on the parent would.
      TreeView1_NodeClick(TreeView1->Selected());
    }
    return;
  }
  if (key == "property") return PUM_Property_Click();
  if (key == "cut") return PUM_Cut_Click();
  if (key == "copy") return PUM_Copy_Click();
  if (key == "paste") return PUM_Paste_Click();
  if (key == "search") return PUM_Search_Click();
  // Steps through large, small, list, detail and back to large. Each branch has to return: the
  // call moves the check to the next action, and the test after it would then be true and skip a
  // view.
  if (key == "view") {
    if (PUM_ViewLarge->isChecked()) return PUM_ViewSmall_Click();
    if (PUM_ViewSmall->isChecked()) return PUM_ViewList_Click();
    if (PUM_ViewList->isChecked()) return PUM_ViewDetail_Click();
    if (PUM_ViewDetail->isChecked()) return PUM_ViewLarge_Click();
    return;
  }
  if (key == "hide") {
    const bool pressed = ToolbarButton("hide")->isChecked();
    const std::string option = pressed ? "1" : "0";
    // This field has two uses. For a section it holds the state of the button, "1" or "0"; while
    // GetAllUser runs it says which users to list. The button's value is therefore kept in option
    // and put back after each of those calls.
    flgDispinvalidUser = option;
    ListView1->Clear();
    strSortColumn.clear();
    // With the type at "0" and no column, the next click on a column heading switches to "1".
    strSortType = "0";
    QTreeWidgetItem* node = TreeView1->Selected();
    const std::string nodeKey = controls::TreeView::Key(node);
    if (nodeKey == "ALLUSER") {
      // Empty stands for the whole user list.
      flgDispinvalidUser.clear();
      SetListCaptions(true);
      GetAllUser();
      flgDispinvalidUser = option;
    } else if (TreeView1->ParentKey(node) == "ALLUSER") {
      SetListCaptions(true);
      // One node below "ALLUSER" lists only its part of the users, chosen by the digit KanaDigit
      // makes from the node's key.
      flgDispinvalidUser = KanaDigit(nodeKey);
      GetAllUser();
      flgDispinvalidUser = option;
    } else {
      SetListCaptions(false);
      GetCurrentLevel(Code(nodeKey));
    }
  }
}

void DocMain::Toolbar1_ButtonMenuClick(int index) {
  if (TreeView1->NodeCount() == 0) return;
  switch (index) {
    case 1: return PUM_ViewLarge_Click();
    case 2: return PUM_ViewSmall_Click();
    case 3: return PUM_ViewList_Click();
    case 4: return PUM_ViewDetail_Click();
    default: return;
  }
}

// ---------------------------------------------------------------------------------------------
// List interactions

void DocMain::ListView1_ColumnClick(int position) {
  // The column at position 3 can't be sorted by; a click there leaves list and sort order as they
  // are.
  if (position == 3) return;
  strSortColumn = ListView1->ColumnKey(position);
  // The direction flips with each click, also when another column is clicked: from "0" the first
  // click gives "1" and the second "0" again. The list is then read anew for the selected node, as
  // the rows are not reordered in place.
  strSortType = strSortType == "1" ? "0" : "1";
  ListView1->Clear();
  QTreeWidgetItem* node = TreeView1->Selected();
  if (!node) return;
  const std::string key = controls::TreeView::Key(node);
  if (key == "ALLUSER") {
    flgDispinvalidUser.clear();
    GetAllUser();
  } else if (TreeView1->ParentKey(node) == "ALLUSER") {
    flgDispinvalidUser = KanaDigit(key);
    GetAllUser();
  } else {
    GetCurrentLevel(Code(key));
  }
}

// Goes down into the section of the selected row by selecting its node in the tree and listing
// that node's level.
void DocMain::OpenSectionItem() {
  const std::string key = ListView1->Key(ListView1->SelectedRow());
  QTreeWidgetItem* node = TreeView1->Node(key);
  if (node) {
    TreeView1->Select(node);
  } else {
    // The section has no node yet, so the tree is built again from the top and searched once more.
    // If the key is still not found, the first node stays selected and its level is listed.
    TreeView1->ClearNodes();
    SetTopNode();
    TreeView1->Select(TreeView1->NodeAt(1));
    if (QTreeWidgetItem* again = TreeView1->Node(key)) TreeView1->Select(again);
  }
  ListView1->Clear();
  // The pressed item belonged to the rows just cleared, so it must not serve as a target for later
  // commands.
  objMouseItem_.reset();
  strSortColumn.clear();
  // SelectedCode follows the tree's selection, so the node has to be selected before this call.
  GetCurrentLevel(SelectedCode());
}

// Opens a section in place, or a user's properties. A user also needs flgItemSelect, which
// ListView1_ItemClick sets for a user row and which is used up here, so every opening needs a new
// click.
void DocMain::ListView1_DblClick() {
  if (ListView1->Count() == 0 || !objMouseItem_) return;
  const std::string key = ListView1->Key(ListView1->SelectedRow());
  if (Kind(key) == 'G') {
    OpenSectionItem();
  } else if (Kind(key) == 'U' && flgItemSelect) {
    PUM_Property_Click();
  }
  flgItemSelect = false;
}

void DocMain::ListView1_ItemClick(int row) {
  // The selected row comes first; the clicked row counts only when nothing is selected.
  if (Kind(ListView1->Key(ListView1->SelectedRow() >= 0 ? ListView1->SelectedRow() : row)) == 'U') {
    flgItemSelect = true;
  }
}

void DocMain::ListView1_KeyPress(int keyAscii) {
  // The Enter that ends a label edit opens nothing.
  const auto* editor = ListView1->ActiveView()->viewport()->findChild<QLineEdit*>();
  if (editor && editor->isVisible()) return;
  if (keyAscii == 13 && !ListView1->SelectedRows().empty()) {
    const std::string key = ListView1->Key(ListView1->SelectedRow());
    if (Kind(key) == 'U') {
      PUM_Property_Click();
    } else if (Kind(key) == 'G') {
      ListView1_DblClick();
    }
  }
  flgItemSelect = false;
}

void DocMain::ListView1_KeyDown(int keyCode) {
  if (keyCode == 93) ShowPopup();
}

// From here on cut, paste, delete and rename act on the list rather than the tree.
void DocMain::ListView1_GotFocus() { flgSelectControl = 1; }

void DocMain::ListView1_LostFocus() { ListView1->SetDropHighlight(-1); }

void DocMain::ListView1_MouseDown(Qt::MouseButton, Qt::MouseButtons buttons, int row) {
  // The popup is only noted here and opens in ListView1_MouseUp, after the commands have been
  // enabled or disabled for the pressed item.
  flgServerPopup = false;
  if (row >= 0) {
    // Key, text and tag are copied rather than the row number, which would point to another item
    // once the list is sorted or filled again.
    objMouseItem_ = ItemRef{ListView1->Key(row), ListView1->Text(row), ListView1->Tag(row)};
  } else {
    objMouseItem_.reset();
  }
  if (buttons == Qt::RightButton) flgServerPopup = true;
}

void DocMain::ListView1_MouseMove(Qt::MouseButtons buttons) {
  // Dragging needs the left button alone and a press that began on an item.
  if (buttons != Qt::LeftButton || !objMouseItem_) return;
  // The drag carries the pressed item.
  const int row = ListView1->FindKey(objMouseItem_->key);
  if (row < 0) return;
  RunDrag("list", *objMouseItem_, ListView1, ChartPicture(ListView1->Icon(row), 32));
}

void DocMain::ListView1_MouseUp(Qt::MouseButton) {
  if (!objMouseItem_) {
    EnableItemCommands(false);
  } else {
    EnableItemCommands(true);
    // A user shown as a member of a section can be dragged but not cut or copied with the mouse.
    // This has to follow EnableItemCommands(true), which would switch the commands on again.
    if (listedSection_ && Kind(objMouseItem_->key) == 'U') {
      for (QAction* a : {PUM_Cut, PUM_Copy}) a->setEnabled(false);
      ToolbarButton("cut")->setEnabled(false);
      ToolbarButton("copy")->setEnabled(false);
    }
  }
  // Last, so that the menu opens with the states set above.
  if (flgServerPopup) ShowPopup();
}

void DocMain::ListView1_DragOver(int row) {
  // The highlighted row is more than a hint: ListView1_DragDrop takes it as the drop's target.
  if (drag_) ListView1->SetDropHighlight(row);
}

// Ends a drag in one place. Once the data is known to be in the chart's format, every way out of
// ListView1_DragDrop passes through here, so no highlight or running drag is left behind.
void DocMain::ListDropEnd(bool) {
  ListView1->SetDropHighlight(-1);
  drag_.reset();
  flgDragging = false;
}

// Handles drops from both panes. Within the list, a user dropped on a section changes section,
// while a user on a user or a section on a section changes the display order. A section dragged
// from the tree onto a listed one moves into it.
void DocMain::ListView1_DragDrop(const QMimeData* mime) {
  if (!mime || !mime->hasFormat(kChartMimeType)) return;
  // A drop acts on the item its drag carries, and only on this chart's own running drag.
  const std::optional<DragRef> drag = OwnDrag(mime);
  if (!drag) return ListDropEnd(false);
  const int target = ListView1->DropHighlight();
  // No row is highlighted, so the drop fell on no item.
  if (target < 0) return ListDropEnd(false);
  const std::string targetKey = ListView1->Key(target);
  const std::string targetText = ListView1->Text(target);
  if (drag->pane == "list") {
    const ItemRef& dragged = drag->item;
    // Both items must be rows of the same list: a list filled again meanwhile shows another
    // section's rows.
    if (drag->listed != listedSection_) return ListDropEnd(false);
    if (dragged.key == targetKey) return ListDropEnd(false);
    if (Kind(targetKey) == 'G') {
      if (Kind(dragged.key) == 'U') {
        // The user's tag already names the target section, so there is nothing to ask or change.
        if (Code(targetKey) == dragged.tag) return ListDropEnd(true);
        if (MsgBox("ユーザー 「" + dragged.text + "」 を 「" + targetText +
                       "」に異動します。よろしいですか？",
                   MsgButtons::OkCancel, MsgIcon::Question, "ユーザーの所属変更") != MsgAnswer::Ok) {
          return ListDropEnd(true);
        }
        if (!StillTheUserShown(drag->shown)) return ListDropEnd(true);
        // Out of a section this counts as a cut (1), out of the user list as 0. The last argument
        // below takes the same form as pubCutItemMember: a listed section "12" gives "G12", the
        // user list gives "".
        pubFlgCutmode = drag->listed ? 1 : 0;
        ChangeMember(Code(dragged.key), Code(targetKey), drag->listed ? "G" + *drag->listed : "");
        RefillList();
        return ListDropEnd(true);
      }
      if (Kind(dragged.key) == 'G' && drag->listed) {
        if (MsgBox("グループ 「" + dragged.text + "」 を　グループ 「" + targetText +
                       "」の前に表示変更します。よろしいですか？",
                   MsgButtons::OkCancel, MsgIcon::Question, "グループの表示順変更") != MsgAnswer::Ok) {
          return ListDropEnd(true);
        }
        SortGroup(Code(dragged.key), Code(targetKey), *drag->listed);
      }
      return ListDropEnd(true);
    }
    if (Kind(targetKey) == 'U') {
      // Users have an order only within a section, not in the user list.
      if (!drag->listed) return ListDropEnd(true);
      if (Kind(dragged.key) != 'U') return ListDropEnd(true);
      if (MsgBox("ユーザー 「" + dragged.text + "」 を　ユーザー「" + targetText +
                     "」の前に表示変更します。よろしいですか？",
                 MsgButtons::OkCancel, MsgIcon::Question, "ユーザーの表示順変更") != MsgAnswer::Ok) {
        return ListDropEnd(true);
      }
      SortMember(Code(dragged.key), Code(targetKey), *drag->listed);
    }
    return ListDropEnd(true);
  }
  if (drag->pane == "tree") {
    // The node is looked up again by key, as the tree may have changed since the drag began.
    QTreeWidgetItem* node = TreeView1->Node(drag->item.key);
    if (!node) return ListDropEnd(false);
    const std::string nodeText = controls::TreeView::Text(node);
    if (drag->item.key == targetKey) return ListDropEnd(false);
    if (IsUserListNode(node)) return ListDropEnd(false);
    // A node with picture 1, the office building, can't be moved.
    if (TreeView1->Image(node) == 1) return ListDropEnd(false);
    if (Kind(targetKey) != 'G') return ListDropEnd(true);
    if (MsgBox("グループ 「" + nodeText + "」 を グループ「" + targetText +
                   "」 内に移動します。よろしいですか？" + kCrLf + kCrLf + "※　グループ 「" +
                   nodeText + "」  内にあるグループ、及び所属しているユーザー全てが対象となります。",
               MsgButtons::OkCancel, MsgIcon::Question, "グループの移動") != MsgAnswer::Ok) {
      return ListDropEnd(true);
    }
    // Set before ChangeGroup so that the drop counts as a move, even if the last command was a
    // copy.
    pubFlgCutmode = 1;
    const ShownSection shown =
        SectionShown(controls::TreeView::Key(node), nodeText, TreeView1->ParentKey(node));
    ChangeGroup(Code(controls::TreeView::Key(node)), Code(targetKey), &shown);
    return ListDropEnd(true);
  }
  ListDropEnd(true);
}

}  // namespace orgchart
