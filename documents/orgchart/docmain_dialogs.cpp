// Opening the property dialogs from the chart, the loaders that fill them, and the chart's
// refresh after they close.
#include "documents/common/transport.h"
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

UserProp& DocMain::frmUserProp() {
  if (!userProp_) userProp_ = std::make_unique<UserProp>(this);
  return *userProp_;
}

GroupProp& DocMain::frmGroupProp() {
  if (!groupProp_) groupProp_ = std::make_unique<GroupProp>(this);
  return *groupProp_;
}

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
  return frmUserProp().LoadUser(strUserID, [this](const std::string& q) { return GetRequestData(q); });
}

int DocMain::GetMenuProperty(const std::string& strUserID) {
  return frmUserProp().LoadMenus(strUserID, [this](const std::string& q) { return GetRequestData(q); });
}

int DocMain::GetUsersGroup(const std::string& strUserID, const std::string&) {
  UserProp& u = frmUserProp();
  const std::string reply = GetRequestData(docs::OrgQuery("108", Settings().DBFlg, {{"User_cd", strUserID}}));
  if (docs::IsErrorReply(reply)) {
    ShowFailure("所属情報取得でエラーが発生しました", reply, "所属情報");
    return -1;
  }
  if (reply.empty()) {
    u.Command2[0]->setEnabled(false);
    return 0;
  }
  const std::string today = ymd(0);
  docs::TokenReader tokens(reply);
  bool took = false;
  do {
    std::array<std::string, 8> t;
    took = tokens.Next(t);
    if (t[0].empty()) continue;
    auto* row = new QTreeWidgetItem(u.ListView1);
    row->setText(0, Q(t[5]));
    row->setData(0, Qt::UserRole, Q(t[4]));                       // the section code
    row->setData(0, Qt::UserRole + 2, Q("M" + t[4] + t[0] + t[2]));  // the row's key
    if (!t[3].empty()) row->setText(1, Q(GetPostName(t[3])));
    row->setText(2, t[1] == "1" ? "yes" : "");
    row->setText(3, Q(ShowDate(t[6])));
    int image = 1;
    if (t[7] != "99999999") {
      row->setText(4, Q(ShowDate(t[7])));
      if (!(t[6] <= today && today <= t[7])) image = 3;
    } else if (today < t[6]) {
      image = 3;
    }
    row->setIcon(0, QIcon(ChartPicture(image == 1 ? 2 : 5, 16)));
    row->setData(0, Qt::UserRole + 1, image);
  } while (took);
  for (const auto& post : PostTable()) u.Combo1->addItem(Q(post.name), Q(post.code));
  u.Combo1->setCurrentIndex(-1);
  u.FitMembershipList();
  return 0;
}

int DocMain::GetGroupProperty(const std::string& strGroupCD) {
  GroupProp& g = frmGroupProp();
  const std::string reply = GetRequestData(docs::OrgQuery("105", Settings().DBFlg, {{"Group_cd", strGroupCD}}));
  if (docs::IsErrorReply(reply)) {
    ShowFailure("グループ情報取得でエラーが発生しました", reply, "グループ情報");
    return -1;
  }
  std::array<std::string, 8> t;
  if (!reply.empty()) {
    docs::TokenReader(reply).Next(t);
    g.strConnectServer = strConnectServer;
    g.pubRequestASP = pubRequestASP;
    g.strGroupCD = t[0];
    g.Text1[0]->setText(Q(t[1]));
    g.Text1[1]->setText(Q(t[2]));
    if (t[3].size() == 9) {
      for (int i = 0; i < 3; ++i) g.Text1[2 + i]->setText(Q(t[3].substr(i * 3, 3)));
    }
  }
  SetMailListCombo(t[5]);
  return 0;
}

int DocMain::SetMailListCombo(const std::string& strList_nm) {
  GroupProp& g = frmGroupProp();
  g.Combo1->addItem(QString::fromUtf8(kNoMailList));
  const std::string reply = GetRequestData(
      docs::OrgQuery("107", Settings().DBFlg, {{"M_List", docs::UrlEncode(strList_nm)}}));
  if (docs::IsErrorReply(reply)) {
    ShowFailure("グループ情報取得でエラーが発生しました", reply, "グループ情報");
    return -1;
  }
  docs::TokenReader tokens(reply);
  std::string token;
  while (tokens.Next(token)) {
    if (!token.empty()) g.Combo1->addItem(Q(token));
  }
  g.SelectMailList(strList_nm);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Openers

void DocMain::RebuildTreeSelecting(const std::string& key) {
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
  QTreeWidgetItem* selected = TreeView1->Selected();
  if (!selected || IsUserListNode(selected)) {
    MsgBox("グループを作成する場所を指定してください。");
    TreeView1->setFocus();
    return;
  }
  const std::string selectedKey = controls::TreeView::Key(selected);
  const bool belowAnother = selected->parent() != nullptr;
  flgNewMode = true;
  GroupProp& g = frmGroupProp();
  g.Prepare(strConnectServer, pubRequestASP, onRequest);
  g.setWindowTitle(QStringLiteral("グループ情報 - 新規作成"));
  g.flgNewMode = true;
  g.strGroupCD = KeyCode(selectedKey);
  g.Command1[1]->setText(QStringLiteral("クリア"));
  SetMailListCombo("");
  const InitialSetFlg& s = Settings();
  if (!(s.gstrMailMode == "2" && s.DBFlg != "1")) PropDialog::Lock(g.Combo1, true);
  ShowDialog(g);
  if (belowAnother) {
    RebuildTreeSelecting(selectedKey);
  } else {
    TreeView1->ClearNodes();
    if (SetTopNode() != 0) {
      flgNewMode = false;
      return;
    }
    TreeView1->setFocus();
    QTreeWidgetItem* first = TreeView1->NodeAt(1);
    first->setExpanded(true);
    TreeView1->Select(first);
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
  u.TabStrip1->removeTab(1);
  u.picInfoTable[1]->setEnabled(false);
  u.picInfoTable[2]->setEnabled(false);
  u.TabStrip1_Click();
  const InitialSetFlg& s = Settings();
  if (s.gstrMailMode == "2") {
    const std::string& use = s.gstrMailUseFlg;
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
  const InitialSetFlg& s = Settings();
  const bool lockList = !(s.gstrMailMode == "2" && s.DBFlg != "1");
  if (flgSelectControl == 0) {
    // "ALLUSER" and the kana rows are no sections: there is nothing to edit.
    if (IsUserListNode(TreeView1->Selected())) return;
    const std::string key = TreeView1->SelectedKey();
    GroupProp& g = frmGroupProp();
    g.Prepare(strConnectServer, pubRequestASP, onRequest);
    if (lockList) PropDialog::Lock(g.Combo1, true);
    GetGroupProperty(KeyCode(key));
    g.flgNewMode = false;
    ShowDialog(g);
    RebuildTreeSelecting(key);
    return;
  }
  if (flgSelectControl != 1) return;
  const int row = ListView1->SelectedRow();
  const std::string itemKey = ListView1->Key(row);
  if (row < 0 || itemKey.empty() || (itemKey[0] != 'G' && itemKey[0] != 'U')) {
    ListView1->setFocus();
    return;
  }
  if (itemKey[0] == 'G') {
    GroupProp& g = frmGroupProp();
    g.Prepare(strConnectServer, pubRequestASP, onRequest);
    g.flgNewMode = false;
    const std::string noted = TreeView1->SelectedKey();
    if (lockList) PropDialog::Lock(g.Combo1, true);
    GetGroupProperty(KeyCode(itemKey));
    ShowDialog(g);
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
  u.Text1[1]->setText(Q(ListView1->Text(row)));
  u.Text1[0]->hide();
  if (!IsUserListNode(TreeView1->Selected())) {
    u.TabStrip1->setCurrentIndex(2);
    u.TabStrip1_Click();
  }
  GetUserProperty(userId);
  GetMenuProperty(userId);
  if (!u.Text7.empty() && u.Text7 != "4" && s.gstrMailMode == "2" && s.DBFlg == "1") {
    PropDialog::Lock(u.Text1[6], true);
    PropDialog::Lock(u.Combo2, true);
    u.Check1->setEnabled(false);
  }
  GetUsersGroup(userId, SelectedCode());
  ShowDialog(u);
  RefillForSelectedNode();
  const int again = ListView1->FindKey(itemKey);
  if (again >= 0) ListView1->Select(again);
  ListView1->setFocus();
}

}  // namespace orgchart
