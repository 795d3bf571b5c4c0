// The organisation chart document: the section tree on the left, the member and user list on
// the right, the toolbar and popup menu, and the commands that change the organisation through
// the organisation request service. Every request goes through the chart's client over the
// shared transport; every message box through the host's prompter.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QToolBar>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "documents/orgchart/chartclient.h"
#include "documents/orgchart/dialogs.h"
#include "documents/orgchart/rules.h"
#include "documents/orgchart/settle.h"
#include "platform/controls/controls.h"
#include "platform/host/host.h"
#include "platform/host/prompter.h"

namespace orgchart {

// MIME type of the chart's own drags; drops without it are ignored.
extern const char* const kChartMimeType;
// Data of a drag from one of the chart's panes ("tree" or "list", and the item's key).
QMimeData* ChartDragData(const std::string& pane, const std::string& key);

class DocMain;

// The splitter bar between the panes: reports button and pointer positions within itself.
class SplitterBar : public QWidget {
 public:
  explicit SplitterBar(DocMain* doc, QWidget* parent);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  DocMain* doc_;
};

class DocMain : public QWidget {
  Q_OBJECT
 public:
  explicit DocMain(host::BrowserHost* browser, QWidget* parent = nullptr);
  ~DocMain() override;

  // --- public state
  bool flgServerPopup = false;
  int flgSelectControl = 0;  // 0 tree, 1 list
  bool flgNewMode = false;
  bool flgItemDrag = false;
  bool flgItemSelect = false;
  std::string pubCutItemKey;
  std::string pubCutItemName;
  std::string pubCutItemMember;
  long pubFlgCutmode = 0;  // 1 cut, 2 copy
  std::string strConnectServer;
  std::string pubRequestASP;
  std::string strSortColumn;
  std::string strSortType;
  std::string flgDispinvalidUser;

  // The settings shared with the dialogs (the table mode from the start-up, the rest from the
  // server's settings reply).
  InitialSetFlg& Settings() { return settings_; }

  // --- organisation commands: 0 done, -1 failed or refused (the message has been shown)
  int ChangeMember(const std::string& strUserID, const std::string& strGroupCD,
                   const std::string& strGroupCD2);
  int DeleteMember(const std::string& strUserID, const std::string& strGroupCD);
  int DeleteUser(const std::string& strUserID);
  int DeleteGroup(const std::string& strGroupCD, const std::string& strParentCD);
  int ChangeGroup(const std::string& strGroupCD1, const std::string& strGroupCD2);
  void FormInitialize();
  int SortGroup(const std::string& strGroupCD1, const std::string& strGroupCD2,
                const std::string& strGroupCD3);
  int SortMember(const std::string& strUserID1, const std::string& strUserID2,
                 const std::string& strGroupCD);
  // --- list and tree fillers
  int GetSpecificGroup(const std::string& strGroupCD, std::vector<SectionRow>& groups);
  int GetSpecificMember(const std::string& strGroupCD, std::vector<MemberRow>& members);
  int GetAllUser();
  void GetCurrentLevel(const std::string& strGroupCD);
  void SetListView();
  int SetTopNode();
  // --- transport
  std::string GetRequestData(const std::string& query);

  // --- dialog loaders (they fill the property dialogs)
  int GetUserProperty(const std::string& strUserID);
  int GetUsersGroup(const std::string& strUserID, const std::string& strGroupCD);
  int GetMenuProperty(const std::string& strUserID);
  int GetGroupProperty(const std::string& strGroupCD);
  int SetMailListCombo(const std::string& strList_nm);
  // The property dialogs, created on first use.
  UserProp& frmUserProp();
  GroupProp& frmGroupProp();
  // Shows a dialog modally (tests replace it to drive the dialog instead).
  std::function<void(QDialog&)> showModal;

  // --- post table
  int SetPostTable();
  std::string GetPostName(const std::string& code) const;
  const std::vector<PostRow>& PostTable() const { return strPostTable_; }
  long long PostCount() const { return lngPostCount_; }

  // --- document events
  void UserDocument_Initialize();
  void UserDocument_Show();
  void UserDocument_Resize();
  void Picture2_MouseDown(Qt::MouseButton button, int x);
  void Picture2_MouseMove(Qt::MouseButtons buttons, int x);
  void Picture2_MouseUp(Qt::MouseButton button, int x);
  void Label4_MouseDown(Qt::MouseButton button);

  // --- tree events (node: the node under the pointer, nullptr on empty space)
  void TreeView1_NodeClick(QTreeWidgetItem* node);
  void TreeView1_Collapse();
  void TreeView1_GotFocus();
  void TreeView1_LostFocus();
  void TreeView1_KeyDown(int keyCode);
  void TreeView1_MouseDown(Qt::MouseButton button, QTreeWidgetItem* node);
  void TreeView1_MouseMove(Qt::MouseButtons buttons, QTreeWidgetItem* node);
  void TreeView1_MouseUp(Qt::MouseButton button);
  void TreeView1_DragOver(QTreeWidgetItem* node);
  void TreeView1_DragDrop(const QMimeData* mime);

  // --- list events (row: the row under the pointer, -1 on empty space)
  void ListView1_ColumnClick(int position);
  void ListView1_DblClick();
  void ListView1_ItemClick(int row);
  void ListView1_KeyPress(int keyAscii);
  void ListView1_KeyDown(int keyCode);
  void ListView1_GotFocus();
  void ListView1_LostFocus();
  void ListView1_MouseDown(Qt::MouseButton button, Qt::MouseButtons buttons, int row);
  void ListView1_MouseMove(Qt::MouseButtons buttons);
  void ListView1_MouseUp(Qt::MouseButton button);
  void ListView1_DragOver(int row);
  void ListView1_DragDrop(const QMimeData* mime);

  // --- popup menu and toolbar
  void PUM_Cut_Click();
  void PUM_Copy_Click();
  void PUM_Paste_Click();
  void PUM_Delete_Click();
  void PUM_Rename_Click();
  void PUM_Search_Click();
  void PUM_ViewLarge_Click();
  void PUM_ViewSmall_Click();
  void PUM_ViewList_Click();
  void PUM_ViewDetail_Click();
  void PUM_Property_Click();
  void PUM_CreateGroup_Click();
  void PUM_CreateUser_Click();
  void Toolbar1_ButtonClick(const std::string& key);
  void Toolbar1_ButtonMenuClick(int index);
  // Toolbar button by position (separators counted, from 1); nullptr for a separator.
  QAction* ToolbarButton(int position) const;
  QAction* ToolbarButton(const std::string& key) const;
  bool PasteButtonMixed() const { return pasteMixed_; }
  void SetHideButton(bool pressed);

  // --- controls
  controls::TreeView* TreeView1 = nullptr;
  controls::ListView* ListView1 = nullptr;
  QToolBar* Toolbar1 = nullptr;
  QMenu* PUM_MENU1 = nullptr;
  QAction* PUM_Property = nullptr;
  QAction* PUM_CreateGroup = nullptr;
  QAction* PUM_CreateUser = nullptr;
  QAction* PUM_Cut = nullptr;
  QAction* PUM_Copy = nullptr;
  QAction* PUM_Paste = nullptr;
  QAction* PUM_Delete = nullptr;
  QAction* PUM_Rename = nullptr;
  QAction* PUM_Search = nullptr;
  QAction* PUM_ViewLarge = nullptr;
  QAction* PUM_ViewSmall = nullptr;
  QAction* PUM_ViewList = nullptr;
  QAction* PUM_ViewDetail = nullptr;
  SplitterBar* Picture2 = nullptr;
  QWidget* Picture3 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Image1 = nullptr;
  QWidget* Image2 = nullptr;
  std::array<QLabel*, 7> Image3{};

  // --- seams and observation
  // Every query sent, in order, before it is sent.
  std::function<void(const std::string& query)> onRequest;
  // Opens the property dialogs (the chart refreshes itself afterwards).
  std::function<void(DocMain&, const std::string& kind)> openDialog;
  int popupShownCount() const { return popupShown_; }
  QColor backColour() const { return backColour_; }
  // The colour the document has before any settings reply (and keeps for one naming none).
  QColor defaultColour() const { return defaultColour_; }
  // Set while a drag this chart started runs (from its start until it ends, however it ends).
  bool flgDragging = false;
  // Runs a drag until it ends: dropped here, dropped elsewhere or given up. It owns the data.
  // Tests replace it to deliver the drop the drag would.
  std::function<void(QWidget* source, QMimeData* data, const QPixmap& picture)> runDrag =
      controls::StartDrag;
  std::string MouseNodeKey() const { return objMouseNode_.value_or(""); }
  std::optional<std::string> MouseItemKey() const;
  // The current local date as the chart sends it and judges validity by (tests may replace it).
  std::function<std::string(int days)> ymd = [](int days) { return LocalYmd(days); };

 protected:
  void resizeEvent(QResizeEvent* e) override;
  // The back link's button presses reach Label4_MouseDown.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct ItemRef {
    std::string key, text, tag;
  };
  // What a user row showed when the user picked it: the person as the user list showed it, or
  // the membership as the section list showed it (flag, post, period).
  struct ShownUser {
    std::string userId, name;
    std::optional<std::string> section;  // the listed section, for a membership row
    std::optional<MemberRow> member;
    std::optional<UserRow> user;
  };
  // The records behind the list's user rows, by user ID, as the last fill read them.
  std::map<std::string, MemberRow> listedMembers_;
  std::map<std::string, UserRow> listedUsers_;
  ShownUser RowShown(const std::string& key, const std::string& text) const;
  // The row a cut or copy of a user took.
  ShownUser cutShown_;
  bool IsUserListNode(const QTreeWidgetItem* node) const;
  std::string SelectedCode() const;
  // The section the list was last filled for; nullopt while it lists users (or nothing). A
  // command on a list item acts on this section, not on whatever the tree selects meanwhile
  // (a right click selects a node without refilling the list).
  std::optional<std::string> listedSection_;
  std::string ListedKey() const { return listedSection_ ? "G" + *listedSection_ : ""; }
  // Fills the list again with what it shows: the same section, or the user list of the
  // tree's selection.
  void RefillList();
  std::string SectionName(const std::string& code) const;
  std::string MoveStoppedText(const MemberChange& c, const std::string& strUserID,
                              const std::string& strGroupCD, const std::string& strGroupCD2) const;
  std::string DoneByMove(const MemberChange& c, const std::string& user, const std::string& target,
                         const std::string& source) const;
  void ShowFailure(const std::string& sentence, const std::string& reply,
                   const std::string& title, host::MsgIcon icon = host::MsgIcon::None);
  void StartFailure(const std::string& text);
  // SetPostTable; with loginWhenRefused a refused session asks for a new login and tries again
  // (kNotLoggedIn: the login was cancelled, nothing was shown).
  static constexpr int kNotLoggedIn = -2;
  int LoadPostTable(bool loginWhenRefused);
  void RebuildTree(const std::function<bool(QTreeWidgetItem*)>& match, bool expandMatch,
                   bool selectFirst);
  void SetListCaptions(bool userList);
  void RefillForSelectedNode();
  // The sort column, direction and option of the list requests.
  ListOrder Order() const { return {strSortColumn, strSortType, flgDispinvalidUser}; }
  // After a display-order request (210 or 211): its failure message, or the level redrawn.
  int OrderDone(const Status& sent, const std::string& sentence, const std::string& title,
                bool sections, const std::function<ReadBack()>& readBack);
  // ChangeGroup on the section the user picked as `shown` (nullptr: not checked), refused
  // unless it is still what the chart showed.
  struct ShownSection;
  int ChangeGroup(const std::string& strGroupCD1, const std::string& strGroupCD2,
                  const ShownSection* shown);
  // After a failed 212 or 201: true when what was read back shows the change made.
  bool ChangeGroupFailed(const GroupChange& c, const std::string& strGroupCD1,
                         const std::string& strGroupCD2,
                         const std::optional<std::vector<std::string>>& before);
  // The box of a single change whose reply failed (see SettleFailure): true when what was read
  // back shows it made.
  bool ShowSettled(const std::string& sentence, const std::string& reply,
                   const std::string& change, const std::string& title,
                   const std::function<ReadBack()>& readBack,
                   host::MsgIcon icon = host::MsgIcon::None);
  // After a failed change: the tree (when sections may have changed) and the list as the
  // server holds them, so nothing the change did not do stays on screen.
  void ShowServerTruth(bool tree);
  // A user ID may be given again after its user was deleted (to a person of the same name, too),
  // and a membership may be changed by another administrator: before a command acts on a user
  // row, the user (and the membership the row showed) is read again and the command refused
  // with words (and the list refilled) unless it is still what the row showed.
  bool StillTheUserShown(const ShownUser& shown);
  bool SameAsShown(const std::optional<UserProperty>& stored, const std::string& shownName);
  // What the chart showed of a section when the user picked it: its name, the section it was
  // shown under, and its members when the list showed them (nullopt: the list did not).
  struct ShownSection {
    std::string code, name, parent;
    std::optional<std::vector<MemberRow>> members;
  };
  ShownSection SectionShown(const std::string& key, const std::string& name,
                            const std::string& parentKey) const;
  // Another administrator may rename, move or fill a section while the chart shows it: before
  // a delete, move or copy acts on it, it is read again (the children of the section it was
  // shown under, and its members when they were shown) and the command refused with words (and
  // the panes showing the server's sections) unless it is still what the chart showed.
  bool StillTheSectionShown(const ShownSection& shown);
  // The section a cut or copy took.
  ShownSection cutSection_;
  // The list shows the members of listedSection_ as listedMembers_ holds them.
  bool membersListed_ = false;
  bool SameUserAsShown(const UserProp& dialog, int row);
  void ShowPopup();
  // The end of a label edit the rename command started: nothing stores a label, so the
  // stored name comes back and the user is pointed to the property dialog.
  void LabelEdited(bool list);
  std::optional<ItemRef> renaming_;
  void EnableItemCommands(bool enabled);
  void SetPasteEnabled(bool enabled);
  void CutOrCopy(long mode);
  void RestoreMarks();
  void UserPaste(const std::string& targetKey, const std::string& targetText);
  void SectionPaste(const std::string& targetKey, const std::string& targetText, bool listWording);
  void OpenSectionItem();
  // The drag this chart started and that has not ended: the item it carries, from which pane,
  // and the section the list showed when it began.
  struct DragRef {
    std::string pane;
    ItemRef item;
    std::optional<std::string> listed;
    ShownUser shown;
  };
  std::optional<DragRef> drag_;
  void RunDrag(const std::string& pane, const ItemRef& item, QWidget* source,
               const QPixmap& picture);
  // The drag a drop ends, when the drop carries this chart's running drag; nullopt for any
  // other data (another window's drag, a drag that already ended).
  std::optional<DragRef> OwnDrag(const QMimeData* mime) const;
  void TreeDropEnd(bool finish);
  void ListDropEnd(bool finish);
  bool IsInSubtree(const std::string& targetCode, const std::string& movedCode) const;
  void SetView(controls::ListView::View view, QAction* checked);
  // The window's controls, built once by the constructor in the order they stack.
  void BuildTitle();
  void BuildPanes();
  void BuildToolbar();
  void BuildPopup();
  void ConnectTreeMouse();
  void ConnectTreeKeys();
  void ConnectTreeNodes();
  void ConnectList();
  void ApplyLayout();

  void ShowDialog(QDialog& dialog);
  void RebuildTreeSelecting(const std::string& key);
  InitialSetFlg settings_;
  ChartClient client_{[this](const std::string& query) { return GetRequestData(query); },
                      settings_};
  std::unique_ptr<UserProp> userProp_;
  std::unique_ptr<GroupProp> groupProp_;
  host::BrowserHost* browser_;
  controls::ImageList images_;
  std::vector<PostRow> strPostTable_;
  long long lngPostCount_ = 0;
  std::optional<std::string> objMouseNode_;  // key of the node under the last press
  std::optional<ItemRef> objMouseItem_;       // the item under the last press on the list
  std::vector<std::pair<std::string, QAction*>> toolbarButtons_;  // by position; "" separator
  bool pasteMixed_ = false;
  int popupShown_ = 0;
  QColor backColour_;
  QColor defaultColour_;
  QPoint treePressPos_;
  QPoint listPressPos_;
  bool keyNavigation_ = false;  // a navigation key is being handled by the tree
  // Pane geometry
  int splitterLeft_ = 0;
  int treeWidth_ = 0;
  int listLeft_ = 0;
  int listWidth_ = 0;
  static constexpr int kSplitterWidth = 2;
  static constexpr int kPaneTop = 68;
};

}  // namespace orgchart
