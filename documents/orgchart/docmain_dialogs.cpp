// Opening the property dialogs from the chart, the loaders that fill them, and the chart's
// refresh after they close.
#include "documents/orgchart/dialogs.h"
#include "documents/orgchart/docmain.h"
#include "documents/orgchart/images.h"
#include "platform/controls/qtext.h"
#include "platform/host/prompter.h"

namespace orgchart {

using host::MsgBox;
using host::MsgButtons;
using host::MsgIcon;

namespace {
const std::string kCrLf = "\r\n";
using controls::Q;
}  // namespace

DocMain::~DocMain() {
  // The panes outlive this class's part of the object: their focus and drag signals must not
  // reach a document that is half destroyed.
  if (TreeView1) TreeView1->events()->disconnect(this);
  if (ListView1) ListView1->events()->disconnect(this);
}

// The dialog has two owners, the unique_ptr and its Qt parent. That works because members are
// destroyed before the QWidget base deletes its children, so by then the dialog has already
// detached itself from this widget.
UserProp& DocMain::frmUserProp() {
  if (!userProp_) {
    userProp_ = std::make_unique<UserProp>(this);
    userProp_->ShareSettings(settings_);
  }
  return *userProp_;
}

GroupProp& DocMain::frmGroupProp() {
  if (!groupProp_) {
    groupProp_ = std::make_unique<GroupProp>(this);
    groupProp_->ShareSettings(settings_);
  }
  return *groupProp_;
}

// Blocks until the dialog closes, which is why callers put their refresh right after it. Nothing
// reports how the dialog ended, so that refresh runs after a cancel as well as after a save.
void DocMain::ShowDialog(QDialog& dialog) {
  if (showModal) {
    showModal(dialog);
  } else {
    dialog.exec();
  }
}

// ---------------------------------------------------------------------------------------------
// Loaders

int DocMain::GetUserProperty(const std::string& strUserID) {
  // Passing the chart's own client sends the dialog's requests through GetRequestData, like the
  // chart's.
  return frmUserProp().LoadUser(strUserID, client_);
}

int DocMain::GetMenuProperty(const std::string& strUserID) {
  return frmUserProp().LoadMenus(strUserID, client_);
}

// The section code is ignored: the request names only the user. A user without memberships counts
// as loaded (0), so the property dialog still opens for them.
int DocMain::GetUsersGroup(const std::string& strUserID, const std::string&) {
  UserProp& u = frmUserProp();
  const auto memberships = client_.GetUsersGroup(strUserID);
  if (memberships.Failed()) {
    ShowFailure("所属情報取得でエラーが発生しました", memberships.error, "所属情報");
    return -1;
  }
  if (memberships.value.empty()) {
    u.Command2[0]->setEnabled(false);
    return 0;
  }
  // The post box first: the rows take their post names from it.
  for (const auto& post : PostTable()) u.Combo1->addItem(Q(post.name), Q(post.code));
  // Adding the first entry to an empty combo box selects it; resetting the index keeps a post from
  // looking chosen when none was.
  u.Combo1->setCurrentIndex(-1);
  // Read once, so that all rows are judged by the same date even if midnight passes during the
  // loop.
  const std::string today = ymd(0);
  for (const UserMembership& m : memberships.value) {
    if (m.userId.empty()) continue;
    u.ShowMembership(new QTreeWidgetItem(u.ListView1), m, today);
  }
  u.FitMembershipList();
  return 0;
}

// The result is also that of the mail list request. When only that one fails, the boxes are
// already filled but the caller still gets -1 and does not show the dialog.
int DocMain::GetGroupProperty(const std::string& strGroupCD) {
  GroupProp& g = frmGroupProp();
  const auto group = client_.GetGroupProperty(strGroupCD);
  if (group.Failed()) {
    ShowFailure("グループ情報取得でエラーが発生しました", group.error, "グループ情報");
    return -1;
  }
  // The request itself succeeded here; a missing record or an empty code means the section no
  // longer exists.
  if (!group.value || group.value->code.empty()) {
    MsgBox("このグループは削除されています。", MsgButtons::Ok, MsgIcon::Exclamation, "グループ情報");
    return -1;
  }
  const GroupProperty p = *group.value;
  g.strConnectServer = strConnectServer;
  g.pubRequestASP = pubRequestASP;
  g.strGroupCD = p.code;
  g.loaded = p;
  ShowStored(g.Text1[0], p.name);
  ShowStored(g.Text1[1], p.dspName);
  g.ShowBushoCode(p.bushoCd);
  return SetMailListCombo(p.mailList);
}

// Entries are appended and nothing is cleared here. The entry for no mail list goes in before the
// request, so it is on offer even when the request fails.
int DocMain::SetMailListCombo(const std::string& strList_nm) {
  GroupProp& g = frmGroupProp();
  g.Combo1->addItem(QString::fromUtf8(kNoMailList));
  const auto lists = client_.GetMailLists(strList_nm);
  if (lists.Failed()) {
    ShowFailure("グループ情報取得でエラーが発生しました", lists.error, "グループ情報");
    // The stored list is still shown (and so kept by a save), not "(設定なし)".
    g.SelectMailList(strList_nm);
    return -1;
  }
  for (const std::string& name : lists.value) {
    if (!name.empty()) g.Combo1->addItem(Q(name));
  }
  g.SelectMailList(strList_nm);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Openers

void DocMain::RebuildTreeSelecting(const std::string& key) {
  // Takes a key rather than a node because clearing the tree invalidates node pointers. If the
  // section is gone after the reload, the selection stays as SetTopNode left it.
  TreeView1->setFocus();
  TreeView1->ClearNodes();
  SetTopNode();
  if (QTreeWidgetItem* n = TreeView1->Node(key)) {
    TreeView1->Select(n);
    n->setExpanded(true);
  }
}

void DocMain::PUM_CreateGroup_Click() {
  if (openDialog) return openDialog(*this, "newgroup");
  if (TreeView1->NodeCount() == 0) return;
  // Chosen on the list, the new section goes under the section the list shows, whatever the
  // tree selects meanwhile (a right click or a drag given up there selects without listing).
  QTreeWidgetItem* selected = flgSelectControl == 1
                                  ? (listedSection_ ? TreeView1->Node(ListedKey()) : nullptr)
                                  : TreeView1->Selected();
  if (!selected || IsUserListNode(selected)) {
    MsgBox("グループを作成する場所を指定してください。");
    TreeView1->setFocus();
    return;
  }
  // The key and the nesting are read now because `selected` must not be used once the tree has
  // been rebuilt below.
  const std::string selectedKey = controls::TreeView::Key(selected);
  const bool belowAnother = selected->parent() != nullptr;
  // Stays set while the dialog and the refresh run, so each return from here on has to reset it.
  flgNewMode = true;
  GroupProp& g = frmGroupProp();
  g.Prepare(strConnectServer, pubRequestASP, onRequest);
  g.setWindowTitle(QStringLiteral("グループ情報 - 新規作成"));
  g.flgNewMode = true;
  g.strGroupCD = KeyCode(selectedKey);
  g.Command1[1]->setText(QStringLiteral("クリア"));
  // The result is not checked: unlike the property command, creation goes on without the mail
  // lists after the failure message.
  SetMailListCombo("");
  const InitialSetFlg& s = settings_;
  // The mail list can be chosen only with mail mode "2" and a DBFlg other than "1": "2" with "0"
  // leaves the box open, while "2" with "1", or any other mode, locks it.
  if (!(s.gstrMailMode == "2" && s.DBFlg != "1")) PropDialog::Lock(g.Combo1, true);
  ShowDialog(g);
  if (belowAnother) {
    RebuildTreeSelecting(selectedKey);
  } else {
    TreeView1->ClearNodes();
    // Leaving on failure matters: the node fetched by position below is used without a null check.
    if (SetTopNode() != 0) {
      flgNewMode = false;
      return;
    }
    TreeView1->setFocus();
    QTreeWidgetItem* first = TreeView1->NodeAt(1);
    first->setExpanded(true);
    TreeView1->Select(first);
    // Found by counting back from the end: with 25 nodes this is NodeAt(15). It moves if the
    // number of nodes after it changes.
    if (QTreeWidgetItem* all = TreeView1->NodeAt(TreeView1->NodeCount() - 10)) all->setExpanded(true);
  }
  ListView1->Clear();
  GetCurrentLevel(SelectedCode());
  flgNewMode = false;
}

void DocMain::PUM_CreateUser_Click() {
  if (openDialog) return openDialog(*this, "newuser");
  if (TreeView1->NodeCount() == 0) return;
  flgNewMode = true;
  UserProp& u = frmUserProp();
  u.Prepare(strConnectServer, pubRequestASP, onRequest);
  u.setWindowTitle(QStringLiteral("ユーザー情報 - 新規作成"));
  u.TabStrip1->removeTab(1);
  // The same index twice is intended: removing tab 1 moves the former tab 2 into its place.
  u.TabStrip1->removeTab(1);
  u.picInfoTable[1]->setEnabled(false);
  u.picInfoTable[2]->setEnabled(false);
  u.TabStrip1_Click();
  const InitialSetFlg& s = settings_;
  if (s.gstrMailMode == "2") {
    const std::string& use = s.gstrMailUseFlg;
    // Only a single digit from 0 to 3 is taken, as the combo index: "2" selects index 2, while ""
    // or "12" leaves the selection alone.
    if (use.size() == 1 && use[0] >= '0' && use[0] <= '3') u.Combo2->setCurrentIndex(use[0] - '0');
  } else {
    u.Combo2->setCurrentIndex(0);
    PropDialog::Lock(u.Combo2, true);
    u.Check1->setEnabled(false);
    PropDialog::Lock(u.Text1[9], true);
  }
  u.Command1[1]->setText(QStringLiteral("クリア"));
  u.Text7 = "4";
  ShowDialog(u);
  RefillForSelectedNode();
  flgNewMode = false;
}

void DocMain::PUM_Property_Click() {
  if (openDialog) return openDialog(*this, "property");
  if (TreeView1->NodeCount() == 0) return;
  const InitialSetFlg& s = settings_;
  const bool lockList = !(s.gstrMailMode == "2" && s.DBFlg != "1");
  if (flgSelectControl == 0) {
    // "ALLUSER" and the kana rows are no sections: there is nothing to edit.
    if (IsUserListNode(TreeView1->Selected())) return;
    const std::string key = TreeView1->SelectedKey();
    GroupProp& g = frmGroupProp();
    g.Prepare(strConnectServer, pubRequestASP, onRequest);
    if (lockList) PropDialog::Lock(g.Combo1, true);
    // A dialog whose load failed is not shown: its boxes would hold nothing of the section.
    if (GetGroupProperty(KeyCode(key)) == 0) ShowDialog(g);
    // Runs after a failed load too, so a section deleted meanwhile disappears from the tree.
    RebuildTreeSelecting(key);
    return;
  }
  if (flgSelectControl != 1) return;
  const int row = ListView1->SelectedRow();
  const std::string itemKey = ListView1->Key(row);
  // List keys start with G for a section and U for a user; other rows have no properties to open.
  if (row < 0 || itemKey.empty() || (itemKey[0] != 'G' && itemKey[0] != 'U')) {
    ListView1->setFocus();
    return;
  }
  if (itemKey[0] == 'G') {
    GroupProp& g = frmGroupProp();
    g.Prepare(strConnectServer, pubRequestASP, onRequest);
    g.flgNewMode = false;
    // Notes the section being listed, not the one opened, so that the user returns to the same
    // list afterwards.
    const std::string noted = listedSection_ ? ListedKey() : TreeView1->SelectedKey();
    if (lockList) PropDialog::Lock(g.Combo1, true);
    if (GetGroupProperty(KeyCode(itemKey)) == 0) ShowDialog(g);
    TreeView1->ClearNodes();
    SetTopNode();
    if (QTreeWidgetItem* n = TreeView1->Node(noted)) {
      TreeView1->Select(n);
      n->setExpanded(true);
    }
    ListView1->Clear();
    GetCurrentLevel(SelectedCode());
    ListView1->setFocus();
    return;
  }
  const std::string userId = ListView1->SubItem(row, 2);
  UserProp& u = frmUserProp();
  u.Prepare(strConnectServer, pubRequestASP, onRequest);
  u.setWindowTitle(Q("ユーザー情報 - " + ListView1->Text(row)));
  u.Text2->setText(Q(userId));
  u.Text2->show();
  ShowStored(u.Text1[1], ListView1->Text(row));
  u.Text1[0]->hide();
  if (listedSection_) {
    u.TabStrip1->setCurrentIndex(2);
    u.TabStrip1_Click();
  }
  // A dialog any of whose pages could not be loaded is not shown: a page's save would write
  // its empty boxes over the user. Nor is one for another user who got the row's user ID.
  const bool opened = GetUserProperty(userId) == 0 && SameUserAsShown(u, row) &&
                      GetMenuProperty(userId) == 0 &&
                      GetUsersGroup(userId, listedSection_.value_or("")) == 0;
  // The checks stop at the first failure, and the user is loaded before being compared with the
  // row. The row may be out of date, hence the refill.
  if (!opened) {
    RefillList();
    ListView1->setFocus();
    return;
  }
  // Applies to existing users whose Text7 is neither empty nor "4", the value new users are given:
  // "2" locks the mail boxes here, "4" does not.
  if (!u.Text7.empty() && u.Text7 != "4" && s.gstrMailMode == "2" && s.DBFlg == "1") {
    PropDialog::Lock(u.Text1[6], true);
    PropDialog::Lock(u.Combo2, true);
    u.Check1->setEnabled(false);
  }
  ShowDialog(u);
  RefillForSelectedNode();
  // Row numbers may change with the refill, so the user is looked up by key; if no longer listed,
  // no row is selected here.
  const int again = ListView1->FindKey(itemKey);
  if (again >= 0) ListView1->Select(again);
  ListView1->setFocus();
}

}  // namespace orgchart
