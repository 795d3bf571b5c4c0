/*
 * Runs the organisation chart document: a tree of sections and user groups, a list of what the
 * chosen node holds, and the menus, toolbar and drags that act on them. The constructor builds the
 * widgets and binds their events; UserDocument_Show then works out the server and request page,
 * without which no request can go out, and loads posts, tree, list and settings. Each fill of the
 * list records what was shown, and drops compare that record with a fresh read before they send a
 * change. Changes go through client_; when a reply fails, the state is read back to tell whether
 * the change was made, and the panes are loaded again from the server.
 */
#include "documents/orgchart/docmain.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <iterator>

#include "documents/common/failures.h"
#include "documents/common/splitter.h"
#include "documents/common/transport.h"
#include "documents/orgchart/images.h"
#include "platform/host/prompter.h"
#include "platform/text/text.h"

namespace orgchart {

using host::MsgAnswer;
using host::MsgBox;
using host::MsgButtons;
using host::MsgIcon;

// Marks a drag as carrying a chart item. Both panes are built with this format and DropAllowed
// tests for it, but a second chart window uses the same name, so the format alone does not tell
// whose drag it is; OwnDrag compares the payload for that.
const char* const kChartMimeType = "application/x-orgshift-chart-item";

// The payload is the pane, a newline and the item's key, for example "list", newline, "U0012".
// OwnDrag builds the same text to recognise its own drag, so the two must change together. The
// object is returned without a parent.
QMimeData* ChartDragData(const std::string& pane, const std::string& key) {
  auto* data = new QMimeData;
  data->setData(kChartMimeType, QByteArray::fromStdString(pane + "\n" + key));
  return data;
}

namespace {

const std::string kCrLf = "\r\n";
// Keys in the tree and list carry a leading letter, "G" before a section code and "U" before a
// user ID, while the requests take the bare code. Check for each parameter below which of the two
// it expects.
std::string Code(const std::string& key) { return KeyCode(key); }
bool Undeletable(const std::string& code) { return IsFixedSection(code); }
bool DropAllowed(const QMimeData* data) { return data && data->hasFormat(kChartMimeType); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Splitter bar

SplitterBar::SplitterBar(DocMain* doc, QWidget* parent) : QWidget(parent), doc_(doc) {
  setCursor(Qt::SizeHorCursor);
  setAutoFillBackground(true);
}

void SplitterBar::mousePressEvent(QMouseEvent* e) {
  doc_->Picture2_MouseDown(e->button(), static_cast<int>(e->position().x()));
}
// Qt reports no single button for a move event, so a move passes the set of held buttons where
// press and release pass the one that changed. The x of all three is relative to the bar, and can
// be negative or beyond its width while the mouse is held.
void SplitterBar::mouseMoveEvent(QMouseEvent* e) {
  doc_->Picture2_MouseMove(e->buttons(), static_cast<int>(e->position().x()));
}
void SplitterBar::mouseReleaseEvent(QMouseEvent* e) {
  doc_->Picture2_MouseUp(e->button(), static_cast<int>(e->position().x()));
}

// ---------------------------------------------------------------------------------------------
// Construction

DocMain::DocMain(host::BrowserHost* browser, QWidget* parent) : QWidget(parent), browser_(browser) {
  // The order matters here: both panes get a pointer to images_, the Connect methods need the
  // panes, and the toolbar must exist before anything looks up a button by key or position.
  FillChartImages(images_);
  setAutoFillBackground(true);
  // The palette's colour is kept before the server's settings can replace it, because
  // FormInitialize falls back to it when the reply names no colour.
  defaultColour_ = backColour_ = palette().color(QPalette::Window);
  BuildTitle();
  BuildPanes();
  BuildPopup();
  BuildToolbar();
  ConnectTreeMouse();
  ConnectTreeKeys();
  ConnectTreeNodes();
  ConnectList();
  UserDocument_Initialize();
}

// The picture, the title, the back link, the rule under them and the staging banners.
void DocMain::BuildTitle() {
  Image1 = new QLabel(this);
  Image1->setPixmap(ChartPicture(2, 32));
  Label3 = new QLabel(QStringLiteral("所属管理"), this);
  QFont titleFont = Label3->font();
  titleFont.setPixelSize(20);
  titleFont.setBold(true);
  Label3->setFont(titleFont);
  Label4 = new QLabel(QStringLiteral("[ 戻　る ]"), this);
  Label4->setCursor(Qt::PointingHandCursor);
  Label4->setStyleSheet("color: #0000c0; text-decoration: underline");
  // A QLabel has no click signal, so the document filters the label's events and eventFilter turns
  // a press into Label4_MouseDown.
  Label4->installEventFilter(this);
  Image2 = new QWidget(this);
  Image2->setAutoFillBackground(true);
  QPalette rule = Image2->palette();
  rule.setColor(QPalette::Window, QColor(40, 90, 170));
  Image2->setPalette(rule);
  for (int i = 0; i < 7; ++i) {
    Image3[i] = new QLabel(this);
    Image3[i]->setPixmap(StagingBanner(i));
    // The banners stay hidden until UserDocument_Show knows from the page name which mode the
    // document runs in.
    Image3[i]->hide();
  }
}

// The tree and the list, the splitter between them and the bar that shows it being dragged.
void DocMain::BuildPanes() {
  TreeView1 = new controls::TreeView(&images_, kChartMimeType, this);
  ListView1 = new controls::ListView(&images_, kChartMimeType, this);
  // Every row is one line of text beside a small icon: the views need not measure each row,
  // which keeps filling and scrolling linear in large organisations.
  TreeView1->setUniformRowHeights(true);
  ListView1->ReportView()->setUniformRowHeights(true);
  // The first column is the row's text and the other four take the values given to AddItem in this
  // order. The last two captions are those of a section's members; SetListCaptions swaps them when
  // the list shows users, so the value order in GetCurrentLevel and GetAllUser must follow.
  ListView1->SetColumns({{"name", "氏名（名称）", 160},
                         {"id", "ﾕｰｻﾞｰID", 100},
                         {"post", "役職", 100},
                         {"mail", "mail", 180},
                         {"term", "有効期間", 180}});
  Picture2 = new SplitterBar(this, this);
  Picture3 = new QWidget(this);
  Picture3->setAutoFillBackground(true);
  QPalette bar = Picture3->palette();
  bar.setColor(QPalette::Window, QColor(90, 90, 90));
  Picture3->setPalette(bar);
  Picture3->hide();
}

void DocMain::ConnectTreeMouse() {
  auto* te = TreeView1->events();
  connect(te, &controls::PaneEvents::mouseDown, this,
          [this](Qt::MouseButton b, Qt::MouseButtons, QPoint pos) {
            // The press position must be stored before the handler runs, as the move handler below
            // measures from it. With a start distance of 10, a move of 4 across and 5 down adds up
            // to 9 and is ignored, while 6 across and 5 down makes 11 and is passed on.
            treePressPos_ = pos;
            TreeView1_MouseDown(b, TreeView1->NodeAtPoint(pos));
          });
  connect(te, &controls::PaneEvents::mouseMove, this, [this](Qt::MouseButtons b, QPoint pos) {
    if ((pos - treePressPos_).manhattanLength() < QApplication::startDragDistance()) return;
    TreeView1_MouseMove(b, TreeView1->NodeAtPoint(pos));
  });
  connect(te, &controls::PaneEvents::mouseUp, this,
          [this](Qt::MouseButton b, QPoint) { TreeView1_MouseUp(b); });
}

void DocMain::ConnectTreeKeys() {
  auto* te = TreeView1->events();
  connect(te, &controls::PaneEvents::keyDown, this, [this](int k) {
    // A node reached with the keyboard is clicked like one reached with the mouse; the mark
    // lasts only while the view handles this key.
    static const int kNavigation[] = {Qt::Key_Up,   Qt::Key_Down,     Qt::Key_Home,
                                      Qt::Key_End,  Qt::Key_PageUp,   Qt::Key_PageDown,
                                      Qt::Key_Left, Qt::Key_Right};
    if (std::find(std::begin(kNavigation), std::end(kNavigation), k) != std::end(kNavigation)) {
      keyNavigation_ = true;
      // A zero timer fires when control is back in the event loop, after the view has dealt with
      // the key. Without it, a key that moves nothing, such as Up on the first node, would leave
      // the mark set and a later selection made by code would be taken for a keyboard move.
      QTimer::singleShot(0, this, [this] { keyNavigation_ = false; });
    }
    TreeView1_KeyDown(k);
  });
  connect(TreeView1, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
            // The current item also changes on mouse presses and when code selects a node. Those
            // are ignored here because itemClicked or the calling code loads the list itself;
            // reacting to them would send the list requests twice.
            if (!keyNavigation_ || !current) return;
            // The mark is cleared before the click is handled, so a further change of the current
            // item during the handling does not come back in here.
            keyNavigation_ = false;
            TreeView1_NodeClick(current);
          });
}

// Focus, drops, clicks, collapses, and the label edit that the whole-staff node refuses.
void DocMain::ConnectTreeNodes() {
  TreeView1->cancelLabelEdit = [this](QTreeWidgetItem* node) {
    // A null node stands for the selected one. Returning true refuses the edit.
    return controls::TreeView::Key(node ? node : TreeView1->Selected()) == "ALLUSER";
  };
  auto* te = TreeView1->events();
  connect(te, &controls::PaneEvents::focusIn, this, [this] { TreeView1_GotFocus(); });
  connect(te, &controls::PaneEvents::focusOut, this, [this] { TreeView1_LostFocus(); });
  connect(te, &controls::PaneEvents::dragOver, this,
          [this](QPoint pos) { TreeView1_DragOver(TreeView1->NodeAtPoint(pos)); });
  connect(te, &controls::PaneEvents::dropped, this,
          [this](const QMimeData* d) { TreeView1_DragDrop(d); });
  // The flag tells LabelEdited which pane the change came from: false for the tree, true for the
  // list. Qt emits this signal for any change to an item's data, not just for a finished label
  // edit, and the same holds for the model's dataChanged used for the list.
  connect(TreeView1, &QTreeWidget::itemChanged, this,
          [this](QTreeWidgetItem*, int) { LabelEdited(false); });
  connect(TreeView1, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* node) { TreeView1_NodeClick(node); });
  connect(TreeView1, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* node) {
    // Collapsing the branch that holds the selection selects the collapsed node.
    for (auto* n = TreeView1->Selected(); n; n = n->parent()) {
      // With C selected under B under A, collapsing A tests C (its parent is B), then B (its
      // parent is A), and selects A. When the selection lies outside the branch, or is the
      // collapsed node itself, the walk reaches the root and the selection stays.
      if (n->parent() == node) {
        TreeView1->Select(node);
        break;
      }
    }
    TreeView1_Collapse();
  });
}

void DocMain::ConnectList() {
  auto* le = ListView1->events();
  connect(le, &controls::PaneEvents::mouseDown, this,
          [this](Qt::MouseButton b, Qt::MouseButtons bs, QPoint pos) {
            listPressPos_ = pos;
            ListView1_MouseDown(b, bs, ListView1->RowAtPoint(pos));
          });
  connect(le, &controls::PaneEvents::mouseMove, this, [this](Qt::MouseButtons b, QPoint pos) {
    // A drag begins once the pointer has really moved, not on the jitter of a click.
    if ((pos - listPressPos_).manhattanLength() < QApplication::startDragDistance()) return;
    ListView1_MouseMove(b);
  });
  connect(le, &controls::PaneEvents::mouseUp, this,
          [this](Qt::MouseButton b, QPoint) { ListView1_MouseUp(b); });
  connect(le, &controls::PaneEvents::keyDown, this, [this](int k) { ListView1_KeyDown(k); });
  connect(le, &controls::PaneEvents::keyPress, this, [this](int k) { ListView1_KeyPress(k); });
  connect(le, &controls::PaneEvents::focusIn, this, [this] { ListView1_GotFocus(); });
  connect(le, &controls::PaneEvents::focusOut, this, [this] { ListView1_LostFocus(); });
  connect(le, &controls::PaneEvents::dragOver, this,
          [this](QPoint pos) { ListView1_DragOver(ListView1->RowAtPoint(pos)); });
  connect(le, &controls::PaneEvents::dropped, this,
          [this](const QMimeData* d) { ListView1_DragDrop(d); });
  connect(ListView1->ReportView()->model(), &QAbstractItemModel::dataChanged, this,
          [this] { LabelEdited(true); });
  connect(ListView1, &controls::ListView::columnClicked, this,
          [this](int pos) { ListView1_ColumnClick(pos); });
  connect(ListView1, &controls::ListView::itemClicked, this,
          [this](int row) { ListView1_ItemClick(row); });
  connect(ListView1, &controls::ListView::doubleClicked, this, [this] { ListView1_DblClick(); });
}

void DocMain::BuildPopup() {
  PUM_MENU1 = new QMenu(this);
  // Binds a menu text to a member function and returns the action, which is kept in a field so
  // that EnableItemCommands and SetPasteEnabled can switch it later.
  auto add = [this](const char* text, void (DocMain::*handler)()) {
    QAction* a = PUM_MENU1->addAction(QString::fromUtf8(text));
    connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return a;
  };
  PUM_Property = add("編集", &DocMain::PUM_Property_Click);
  PUM_CreateGroup = add("新規グループ", &DocMain::PUM_CreateGroup_Click);
  PUM_CreateUser = add("新規ユーザー", &DocMain::PUM_CreateUser_Click);
  PUM_MENU1->addSeparator();
  PUM_Cut = add("切り取り", &DocMain::PUM_Cut_Click);
  PUM_Copy = add("コピー", &DocMain::PUM_Copy_Click);
  PUM_Paste = add("貼り付け", &DocMain::PUM_Paste_Click);
  PUM_Delete = add("削除", &DocMain::PUM_Delete_Click);
  PUM_Rename = add("名前の変更", &DocMain::PUM_Rename_Click);
  PUM_MENU1->addSeparator();
  PUM_Search = add("検索", &DocMain::PUM_Search_Click);
  QMenu* view = PUM_MENU1->addMenu(QStringLiteral("表示"));
  auto addView = [this, view](const char* text, void (DocMain::*handler)()) {
    QAction* a = view->addAction(QString::fromUtf8(text));
    // Qt flips the mark of a checkable action before it emits triggered, so the handler already
    // sees the new state.
    a->setCheckable(true);
    connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return a;
  };
  PUM_ViewLarge = addView("大きいアイコン", &DocMain::PUM_ViewLarge_Click);
  PUM_ViewSmall = addView("小さいアイコン", &DocMain::PUM_ViewSmall_Click);
  PUM_ViewList = addView("一覧", &DocMain::PUM_ViewList_Click);
  PUM_ViewDetail = addView("詳細", &DocMain::PUM_ViewDetail_Click);
}

// Every button and separator is also recorded in toolbarButtons_ in the order of the calls below.
// SetPasteEnabled finds its button by position, so inserting, removing or moving an entry before
// "paste" changes which button it switches.
void DocMain::BuildToolbar() {
  Toolbar1 = new QToolBar(this);
  Toolbar1->setToolButtonStyle(Qt::ToolButtonTextOnly);
  auto button = [this](const char* key, const char* text) {
    QAction* a = Toolbar1->addAction(QString::fromUtf8(text));
    a->setData(QString::fromUtf8(key));
    const std::string k = key;
    connect(a, &QAction::triggered, this, [this, k] { Toolbar1_ButtonClick(k); });
    toolbarButtons_.push_back({k, a});
    return a;
  };
  auto separator = [this] {
    // A separator is recorded with an empty key so that it takes up a position like a button does;
    // the lookup by position recognises it by that empty key.
    toolbarButtons_.push_back({"", Toolbar1->addSeparator()});
  };
  button("newg", "新規ｸﾞﾙｰﾌﾟ");
  button("newu", "新規ﾕｰｻﾞｰ");
  separator();
  button("delete", "削除");
  separator();
  button("up", "上へ");
  button("property", "編集");
  separator();
  button("cut", "切り取り");
  button("copy", "ｺﾋﾟｰ");
  button("paste", "貼り付け");
  button("search", "検索");
  QAction* viewButton = button("view", "表示");
  auto* viewMenu = new QMenu(this);
  const char* entries[] = {"大きいアイコン", "小さいアイコン", "一覧", "詳細"};
  for (int i = 0; i < 4; ++i) {
    QAction* a = viewMenu->addAction(QString::fromUtf8(entries[i]));
    // The menu handler counts the entries from 1, so the four views arrive as 1 to 4 in the order
    // of the texts above.
    connect(a, &QAction::triggered, this, [this, i] { Toolbar1_ButtonMenuClick(i + 1); });
  }
  viewButton->setMenu(viewMenu);
  if (auto* tb = qobject_cast<QToolButton*>(Toolbar1->widgetForAction(viewButton))) {
    // This mode splits the button: its face still triggers the "view" action, and the arrow beside
    // it opens the menu.
    tb->setPopupMode(QToolButton::MenuButtonPopup);
  }
  QAction* hide = button("hide", "期間外ユーザー非表示");
  hide->setCheckable(true);
}

// Positions count from 1 and include the separators. Position 1 is "newg", position 3 is the first
// separator and gives nullptr, and so does any position outside 1 to the number of entries.
QAction* DocMain::ToolbarButton(int position) const {
  if (position < 1 || position > static_cast<int>(toolbarButtons_.size())) return nullptr;
  const auto& b = toolbarButtons_[position - 1];
  return b.first.empty() ? nullptr : b.second;
}

// An unknown key gives nullptr. SetHideButton and EnableItemCommands use the result without a
// test, so a key renamed in BuildToolbar must be renamed there too.
QAction* DocMain::ToolbarButton(const std::string& key) const {
  for (const auto& b : toolbarButtons_) {
    if (b.first == key) return b.second;
  }
  return nullptr;
}

void DocMain::SetHideButton(bool pressed) { ToolbarButton("hide")->setChecked(pressed); }

// ---------------------------------------------------------------------------------------------
// Helpers

std::string DocMain::GetRequestData(const std::string& query) {
  // The observer sees the query before it is sent, so it is told of requests that then fail as
  // well. The server and page come from UserDocument_Show, which must have run first.
  if (onRequest) onRequest(query);
  return docs::GetRequestData(strConnectServer, pubRequestASP, query);
}

// Used where a read failed, so there is nothing to settle. A failed change goes through
// ShowSettled instead, which also finds out whether it was carried out.
void DocMain::ShowFailure(const std::string& sentence, const std::string& reply,
                          const std::string& title, MsgIcon icon) {
  MsgBox(docs::FailureText(sentence, reply, strConnectServer), MsgButtons::Ok, icon, title);
}

// Reports a change whose reply failed, after reading back what the server holds. True means the
// read-back shows the change made, and callers then go on as after a success; on false they report
// failure to their own caller.
bool DocMain::ShowSettled(const std::string& sentence, const std::string& reply,
                          const std::string& change, const std::string& title,
                          const std::function<ReadBack()>& readBack, MsgIcon icon) {
  const Settled settled = SettleFailure(sentence, reply, change, strConnectServer, readBack);
  MsgBox(settled.text, MsgButtons::Ok, icon, title);
  return settled.Done();
}

// Tells the user and leads the browser back, but does not stop the start-up: the caller must
// return after it.
void DocMain::StartFailure(const std::string& text) {
  MsgBox(text, MsgButtons::Ok, MsgIcon::Critical, "所属情報 - 起動");
  if (browser_) browser_->GoBack();
}

// True for the "ALLUSER" node and its direct children. They are no sections, so a drop refuses
// them as target and as dragged node, and the list is filled from GetAllUser for them. A null node
// gives false.
bool DocMain::IsUserListNode(const QTreeWidgetItem* node) const {
  if (!node) return false;
  return controls::TreeView::Key(node) == "ALLUSER" || TreeView1->ParentKey(node) == "ALLUSER";
}

std::string DocMain::SelectedCode() const { return Code(TreeView1->SelectedKey()); }

std::optional<std::string> DocMain::MouseItemKey() const {
  if (!objMouseItem_) return std::nullopt;
  return objMouseItem_->key;
}

// Columns count from 1. A section's members show mail and period in columns 4 and 5, the user list
// shows display name and mail. Call it whenever the kind of list changes, or the values stand
// under the wrong captions.
void DocMain::SetListCaptions(bool userList) {
  ListView1->SetColumnCaption(4, userList ? "表示用名称" : "mail");
  ListView1->SetColumnCaption(5, userList ? "mail" : "有効期間");
}

// ---------------------------------------------------------------------------------------------
// Start-up and layout

void DocMain::UserDocument_Initialize() {
  strSortType = "0";
  flgDispinvalidUser = "0";
}

void DocMain::UserDocument_Show() {
  const std::string url = browser_ ? browser_->LocationURL() : "";
  const std::string name = browser_ ? browser_->LocationName() : "";
  InitialSetFlg& set = settings_;

  // The server is the text between the scheme's "://" and the next slash. With a scheme of four
  // letters the colon is at index 4 and the server starts at 7. Without a slash after it the whole
  // rest is taken, and an address that ends too early gives an empty server.
  const auto colon = url.find(':');
  if (colon != std::string::npos) {
    const std::string after = colon + 3 <= url.size() ? url.substr(colon + 3) : "";
    strConnectServer = after.substr(0, after.find('/'));
  }
  const auto slash = name.rfind('/');
  if (slash == std::string::npos) {
    StartFailure("処理フラグを認識できないため、起動できません。");
    return;
  }
  // The page name after the last slash, compared without case, decides the mode: DOCMAIN.VBD gives
  // "0" and any other ending gives "1". Mode "1" shows the banners and sends the back link to the
  // other administration page.
  set.DBFlg = text::ToUpperAscii(name.substr(slash + 1)) == "DOCMAIN.VBD" ? "0" : "1";
  const auto scheme = name.find("://");
  if (scheme == std::string::npos) {
    StartFailure("URLを認識できないため、起動できません。");
    return;
  }
  const std::string rest = name.substr(scheme + 3);
  const auto pathStart = rest.find('/');
  const std::string path = pathStart == std::string::npos ? "" : rest.substr(pathStart);
  // The position counts from 1, with 0 for not found, and the last "asp/" in the path is taken.
  // For the path "/app/asp/x.vbd" it is 6, so the first 6 - 1 + 4 = 9 characters, "/app/asp/",
  // become the base.
  const long asp = docs::InStrRev(path, std::string("asp/")).value_or(0);
  // Without "asp/" in the path the page cannot be found; the requests then fail visibly.
  const std::string base = asp > 0 ? path.substr(0, asp - 1 + 4) : path.substr(0, 3);
  pubRequestASP = base + "orgshift/Server/SHIFTSRV.ASP";

  // The four pane fields are the whole state of the layout: ApplyLayout reads them, dragging the
  // splitter replaces all four, and resizing the window replaces the list's width alone.
  const docs::PaneWidths panes = docs::InitialPanes(width(), kSplitterWidth);
  splitterLeft_ = panes.splitterLeft;
  treeWidth_ = panes.treeWidth;
  listLeft_ = panes.listLeft;
  listWidth_ = panes.listWidth;
  ApplyLayout();

  for (QLabel* banner : Image3) banner->setVisible(set.DBFlg == "1");

  // The post table is the first request: a session the server refuses there (a cookie file
  // from before the service restarted, one that ended) leads to the login, as no session
  // does, and the start-up goes on with the new one. A cancelled login ends the document.
  if (LoadPostTable(true) == kNotLoggedIn) {
    if (browser_) browser_->GoBack();
    return;
  }
  TreeView1->ClearNodes();
  // Without a tree there is no node whose contents could be listed, so the start-up ends here;
  // SetTopNode has already told the user. A failed post table, by contrast, does not stop it
  // unless the login was cancelled.
  if (SetTopNode() != 0) return;
  // Lists the selected node, which is the first one because SetTopNode has just selected it.
  SetListView();
  FormInitialize();

  TreeView1->setFocus();
  TreeView1->Select(TreeView1->NodeAt(1));
  PUM_ViewDetail->setChecked(true);
  SetPasteEnabled(false);
  flgSelectControl = 0;
  // The pressed node and row are kept as keys and texts, not as item pointers. RebuildTree
  // replaces the nodes, and a stored pointer would then dangle where a key can still be looked up.
  objMouseNode_ = TreeView1->Selected() ? std::optional(TreeView1->SelectedKey()) : std::nullopt;
  const int row = ListView1->SelectedRow();
  if (row >= 0) {
    objMouseItem_ = ItemRef{ListView1->Key(row), ListView1->Text(row), ListView1->Tag(row)};
  } else {
    objMouseItem_.reset();
  }
  TreeView1->setFocus();
}

void DocMain::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  UserDocument_Resize();
}

void DocMain::UserDocument_Resize() {
  // The tree keeps its width and the splitter its place when the window changes; the list alone
  // takes up the difference.
  const docs::ResizeLayout r =
      docs::Resize(width(), height(), treeWidth_, kSplitterWidth, Label4->sizeHint().width(), kPaneTop);
  listWidth_ = r.listWidth;
  ApplyLayout();
}

// Places everything from the four pane fields and the current size, and changes no field itself.
// Sizes are held at 0 or above, since a small window would otherwise give negative ones. The fixed
// numbers fit together: the rule starts at 38 and is 3 high, so the toolbar starts at 41 and runs
// down to kPaneTop.
void DocMain::ApplyLayout() {
  const int w = std::max(0, width());
  const int paneHeight = std::max(0, height() - kPaneTop);
  Image1->setGeometry(6, 4, 32, 32);
  Label3->setGeometry(44, 6, 110, 28);
  const QSize back = Label4->sizeHint();
  Label4->setGeometry(std::max(0, w - back.width() - 6), 12, back.width(), back.height());
  for (int i = 0; i < 7; ++i) Image3[i]->setGeometry(160 + i * 100, 10, 96, 20);
  Image2->setGeometry(0, 38, w, 3);
  Toolbar1->setGeometry(0, 41, w, kPaneTop - 41);
  TreeView1->setGeometry(0, kPaneTop, std::max(0, treeWidth_), paneHeight);
  Picture2->setGeometry(splitterLeft_, kPaneTop, kSplitterWidth, paneHeight);
  ListView1->setGeometry(std::max(0, listLeft_), kPaneTop, std::max(0, listWidth_), paneHeight);
}

void DocMain::Picture2_MouseDown(Qt::MouseButton button, int) {
  if (button != Qt::LeftButton) return;
  // Dragging moves this separate bar and leaves the panes as they are until the release, so they
  // are laid out once per drag. It is raised because it has to show above the tree and the list.
  const docs::DragBar bar = docs::DragBarOnPress(splitterLeft_, kSplitterWidth);
  Picture3->setGeometry(bar.left, kPaneTop, bar.width, std::max(0, height() - kPaneTop));
  Picture3->show();
  Picture3->raise();
}

void DocMain::Picture2_MouseMove(Qt::MouseButtons buttons, int x) {
  // The visible bar is the sign that a drag was begun by a left press; moves without one are
  // ignored. The splitter itself stays put meanwhile, so x remains relative to the unchanged
  // splitterLeft_.
  if (!(buttons & Qt::LeftButton) || !Picture3->isVisible()) return;
  Picture3->move(docs::DragBarLeft(splitterLeft_, x), Picture3->y());
}

void DocMain::Picture2_MouseUp(Qt::MouseButton button, int x) {
  if (button != Qt::LeftButton) return;
  Picture3->hide();
  const docs::PaneWidths p = docs::DropSplitter(splitterLeft_, x, width(), kSplitterWidth);
  splitterLeft_ = p.splitterLeft;
  treeWidth_ = p.treeWidth;
  listLeft_ = p.listLeft;
  listWidth_ = p.listWidth;
  ApplyLayout();
}

// Returning true consumes a press on the back link whatever the button, while Label4_MouseDown
// acts on the left one alone. All other events take their normal way.
bool DocMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Label4 && event->type() == QEvent::MouseButtonPress) {
    Label4_MouseDown(static_cast<QMouseEvent*>(event)->button());
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void DocMain::Label4_MouseDown(Qt::MouseButton button) {
  if (button != Qt::LeftButton || !browser_) return;
  browser_->NavigateTo(settings_.DBFlg == "1" ? "../../admin/AdmPre010.asp"
                                               : "../../admin/Adm010.asp",
                       "main");
}

// ---------------------------------------------------------------------------------------------
// Initial settings and post table

void DocMain::FormInitialize() {
  // A failure text is taken apart like the settings (its text stands for the colour).
  const ServerInformation info = client_.GetServerInformation().value;
  InitialSetFlg& s = settings_;
  s.gstrMailMode = info.mailMode;
  s.gstrMailUseFlg = info.mailUseFlg;
  s.gstrMailAddUseFlg = info.mailAddUseFlg;
  s.gstrMenu23Flg = info.menu23Flg;
  s.gstrMenu23Name = info.menu23Name;
  s.gstrMenu23Idx = info.menu23Idx;
  s.gstrMenu07Flg = info.menu07Flg;
  s.gstrMenu07Name = info.menu07Name;
  s.gstrMenu07Idx = info.menu07Idx;
  // A first token that names no colour (empty, or a failure text) gives the document's own
  // colour, never black.
  const auto v = ColourValue(info.backColour);
  // The lowest byte of the value is red, the next green, the third blue. So 255 gives pure red and
  // 65280, which is 255 times 256, gives pure green.
  backColour_ = v ? QColor(*v & 0xFF, (*v >> 8) & 0xFF, (*v >> 16) & 0xFF) : defaultColour_;
  QPalette pal = palette();
  pal.setColor(QPalette::Window, backColour_);
  setPalette(pal);
  update();
}

// Reloads the table without offering a login; a refused session is then reported like any other
// failure. The start-up is the one that passes true.
int DocMain::SetPostTable() { return LoadPostTable(false); }

// Returns 0 for an answer, -1 for a failure already shown, and kNotLoggedIn when the login was not
// renewed. The table is emptied first, so after a failure GetPostName finds no names and the list
// shows empty posts instead of old ones.
int DocMain::LoadPostTable(bool loginWhenRefused) {
  strPostTable_.clear();
  auto posts = client_.GetPostMaster();
  // The request is repeated after each renewed login for as long as the service refuses the
  // session. The loop ends with another kind of reply or when RenewSession gives up.
  while (loginWhenRefused && posts.Failed() && docs::IsSessionRefused(posts.error)) {
    if (!browser_ || !browser_->RenewSession(this)) return kNotLoggedIn;
    posts = client_.GetPostMaster();
  }
  if (posts.Failed()) {
    ShowFailure("役職コードマスタ情報取得でエラーが発生しました", posts.error, "所属情報");
    return -1;
  }
  // An empty reply leaves the count as it was.
  if (!posts.value) return 0;
  strPostTable_ = std::move(*posts.value);
  lngPostCount_ = static_cast<long long>(strPostTable_.size());
  return 0;
}

// An unknown code gives an empty text, so the caller cannot tell it from a post with no name.
std::string DocMain::GetPostName(const std::string& code) const {
  for (const auto& row : strPostTable_) {
    if (row.code == code) return row.name;
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Tree

int DocMain::SetTopNode() {
  // A rename in progress refers to a node of the tree that is being replaced, so it is dropped
  // before new nodes are added.
  renaming_.reset();
  const auto sections = client_.GetAllGroupList();
  if (sections.Failed()) {
    ShowFailure("グループ情報取得でエラーが発生しました", sections.error, "グループ情報");
    return -1;
  }
  for (const SectionRow& s : sections.value) {
    // A record before its parent, or a key already present, is skipped.
    if (s.parent == "9999") {
      // A parent of "9999" marks a top section. It gets picture 1, which is more than decoration:
      // TreeView1_DragDrop refuses to move a node that has picture 1.
      TreeView1->AddNode("G" + s.code, s.name, 1);
    } else if (!s.parent.empty() && !s.code.empty()) {
      TreeView1->AddNode("G" + s.code, s.name, 2, "G" + s.parent);
    }
  }
  // The user nodes come after all sections, with the kana rows last. RebuildTree counts back from
  // the end of the tree to find "ALLUSER", so nothing may be added after them without changing
  // that count.
  TreeView1->AddNode("ALLUSER", "ユーザー一覧", 3);
  for (const auto& row : KanaRows()) TreeView1->AddNode(row.key, row.text, 3, "ALLUSER");
  // There is a node even when the service returned no section, because "ALLUSER" has just been
  // added; it is then the first one itself.
  QTreeWidgetItem* first = TreeView1->NodeAt(1);
  TreeView1->Select(first);
  first->setExpanded(true);
  TreeView1->Node("ALLUSER")->setExpanded(true);
  return 0;
}

// Loads the list for a node: the whole staff, one kana row of it, or a section with its
// subsections and members. The list is cleared here because the loaders only add rows. The sort
// goes back to its start, so an order chosen for one node does not carry over to the next.
void DocMain::TreeView1_NodeClick(QTreeWidgetItem* node) {
  if (!node) return;
  if (TreeView1->Selected() != node) TreeView1->Select(node);
  ListView1->Clear();
  strSortColumn.clear();
  strSortType = "0";
  const std::string key = controls::TreeView::Key(node);
  if (key == "ALLUSER") {
    // An empty filter asks for all users, and a kana row passes its digit. The value stays set, so
    // a later refill of the user list uses the filter of the last clicked node.
    flgDispinvalidUser.clear();
    SetListCaptions(true);
    GetAllUser();
  } else if (TreeView1->ParentKey(node) == "ALLUSER") {
    flgDispinvalidUser = KanaDigit(key);
    SetListCaptions(true);
    GetAllUser();
  } else {
    SetListCaptions(false);
    GetCurrentLevel(Code(key));
  }
}

void DocMain::TreeView1_Collapse() {
  ListView1->Clear();
  GetCurrentLevel(SelectedCode());
}

void DocMain::TreeView1_GotFocus() { flgSelectControl = 0; }

void DocMain::TreeView1_LostFocus() { TreeView1->SetDropHighlight(nullptr); }

void DocMain::TreeView1_KeyDown(int keyCode) {
  if (keyCode == 93) ShowPopup();
}

// A press notes the node under the pointer and what should follow. The right button leaves the
// selection alone and asks for the menu, which opens on release; any other button selects the
// node, so that a drag starts from a selected one.
void DocMain::TreeView1_MouseDown(Qt::MouseButton button, QTreeWidgetItem* node) {
  flgServerPopup = false;
  flgItemDrag = false;
  objMouseNode_ = node ? std::optional(controls::TreeView::Key(node)) : std::nullopt;
  if (button == Qt::RightButton) {
    flgServerPopup = true;
  } else {
    flgItemDrag = true;
    if (node) TreeView1->Select(node);
  }
}

void DocMain::TreeView1_MouseMove(Qt::MouseButtons buttons, QTreeWidgetItem* node) {
  // Exactly the left button must be held: with a second button down no drag starts. The node under
  // the pointer is tested for presence only.
  if (buttons != Qt::LeftButton || !node) return;
  // The drag carries the pressed node (the press selected it).
  QTreeWidgetItem* pressed = objMouseNode_ ? TreeView1->Node(*objMouseNode_) : nullptr;
  if (!pressed) return;
  RunDrag("tree", ItemRef{*objMouseNode_, controls::TreeView::Text(pressed), ""}, TreeView1,
          ChartPicture(TreeView1->Image(pressed), 32));
}

void DocMain::RunDrag(const std::string& pane, const ItemRef& item, QWidget* source,
                      const QPixmap& picture) {
  // This must be set before runDrag, because the drop is handled while runDrag is still running
  // and reads it. It is a snapshot: the section listed and the row's record as they were at the
  // start stay available even if the list is refilled meanwhile.
  drag_ = DragRef{pane, item, listedSection_,
                  pane == "list" ? RowShown(item.key, item.text) : ShownUser{}};
  flgDragging = true;
  runDrag(source, ChartDragData(pane, item.key), picture);
  // Ended: dropped on this chart, on another window, or given up with Esc. Nothing of it may
  // stay for a later drop to act on.
  drag_.reset();
  flgDragging = false;
  TreeView1->SetDropHighlight(nullptr);
  ListView1->SetDropHighlight(-1);
}

// Gives the running drag if the dropped data belongs to it, by comparing pane and key with the
// payload. Data from another window is turned away even though its format matches. The result is a
// copy, so a drop can go on using it after TreeDropEnd has cleared drag_.
std::optional<DocMain::DragRef> DocMain::OwnDrag(const QMimeData* mime) const {
  if (!drag_ || !DropAllowed(mime)) return std::nullopt;
  if (mime->data(kChartMimeType).toStdString() != drag_->pane + "\n" + drag_->item.key) {
    return std::nullopt;
  }
  return drag_;
}

void DocMain::TreeView1_MouseUp(Qt::MouseButton) {
  // The commands are switched before the menu opens, so a right click on empty ground shows them
  // disabled.
  EnableItemCommands(objMouseNode_.has_value());
  if (flgServerPopup) ShowPopup();
}

void DocMain::TreeView1_DragOver(QTreeWidgetItem* node) {
  // The highlight is also the drop's target: TreeView1_DragDrop gets no position and reads the
  // highlighted node. While no drag of this chart is running nothing is highlighted, which leaves
  // a foreign drop without a target.
  if (drag_) TreeView1->SetDropHighlight(node);
}

void DocMain::TreeDropEnd(bool) {
  TreeView1->SetDropHighlight(nullptr);
  drag_.reset();
  flgDragging = false;
}

// Sorts a drop by where the item came from, the list or the tree, and then by its kind. Cases that
// make no sense end quietly, the others ask first, and after the answer the item is compared with
// the server before anything is sent. Each path ends in TreeDropEnd, which clears the highlight
// and the drag state.
void DocMain::TreeView1_DragDrop(const QMimeData* mime) {
  if (!DropAllowed(mime)) return;
  // A drop acts on the item its drag carries, and only on this chart's own running drag.
  const std::optional<DragRef> drag = OwnDrag(mime);
  if (!drag) return TreeDropEnd(false);
  QTreeWidgetItem* target = TreeView1->DropHighlight();
  if (!target) return TreeDropEnd(false);
  const std::string targetKey = controls::TreeView::Key(target);
  const std::string targetText = controls::TreeView::Text(target);
  const bool targetIsUserList = IsUserListNode(target);
  const std::string moveQuestion1 = "グループ 「";
  auto sectionQuestion = [&](const std::string& dragged) {
    return "グループ 「" + dragged + "」 を グループ「" + targetText +
           "」 内に移動します。よろしいですか？" + kCrLf + kCrLf + "※　グループ 「" + dragged +
           "」  内にあるグループ、及び所属しているユーザー全てが対象となります。";
  };
  if (drag->pane == "list") {
    const ItemRef& item = drag->item;
    if (item.key == targetKey) return TreeDropEnd(false);
    if (targetIsUserList) return TreeDropEnd(false);
    if (!item.key.empty() && item.key[0] == 'U') {
      // A member row carries the code of its section as its tag, so this catches a drop on the
      // section the member is already listed in.
      if (Code(targetKey) == item.tag) return TreeDropEnd(true);
      // Where the item was listed: a section's member moves out of it, a user of the user
      // list is added.
      const bool fromUserList = !drag->listed;
      const std::string question =
          fromUserList ? "ユーザー　「" + item.text + "」 を 「" + targetText +
                             "」 に登録します。よろしいですか？"
                       : "ユーザー 「" + item.text + "」 を 「" + targetText +
                             "」 に異動します。よろしいですか？";
      if (MsgBox(question, MsgButtons::OkCancel, MsgIcon::Question, "ユーザーの所属変更") !=
          MsgAnswer::Ok) {
        return TreeDropEnd(true);
      }
      // The check comes after the question, since another administrator may change the user while
      // the box is open. It tells the user itself when something differs.
      if (!StillTheUserShown(drag->shown)) return TreeDropEnd(true);
      if (fromUserList) {
        // pubFlgCutmode tells the client calls what to do, and it is set just before each of them:
        // 0 adds, 1 moves, and ChangeGroup takes 2 as a copy.
        pubFlgCutmode = 0;
        ChangeMember(Code(item.key), Code(targetKey), "");
      } else {
        pubFlgCutmode = 1;
        // The target is passed as a bare code but the source as a key with its "G"; ChangeMember
        // takes the letter off where it needs the code. The list is refilled whatever the outcome,
        // as a move that stopped half-way may have changed this section too.
        ChangeMember(Code(item.key), Code(targetKey), "G" + *drag->listed);
        RefillList();
      }
      return TreeDropEnd(true);
    }
    if (!item.key.empty() && item.key[0] == 'G') {
      if (Undeletable(Code(item.key))) return TreeDropEnd(true);
      QTreeWidgetItem* node = TreeView1->Node(item.key);
      if (node && node->parent() && controls::TreeView::Text(node->parent()) == targetText) {
        return TreeDropEnd(false);
      }
      if (MsgBox(sectionQuestion(item.text), MsgButtons::OkCancel, MsgIcon::Question,
                 "グループの移動") != MsgAnswer::Ok) {
        return TreeDropEnd(true);
      }
      if (!drag->listed) return TreeDropEnd(true);
      pubFlgCutmode = 1;
      const ShownSection shown = SectionShown(item.key, item.text, "G" + *drag->listed);
      ChangeGroup(Code(item.key), Code(targetKey), &shown);
      return TreeDropEnd(true);
    }
    return TreeDropEnd(true);
  }
  if (drag->pane == "tree") {
    // The node is looked up again by key, because the tree may have been rebuilt since the drag
    // began. If it is gone the drop ends without a message.
    QTreeWidgetItem* dragged = TreeView1->Node(drag->item.key);
    if (!dragged) return TreeDropEnd(false);
    const std::string draggedKey = controls::TreeView::Key(dragged);
    if (draggedKey == targetKey) return TreeDropEnd(false);
    if (targetIsUserList) return TreeDropEnd(false);
    if (IsUserListNode(dragged)) return TreeDropEnd(false);
    // Dropped on its present parent: there is nothing to move, so no question is asked.
    if (TreeView1->ParentKey(dragged) == targetKey) return TreeDropEnd(false);
    if (TreeView1->Image(dragged) == 1) return TreeDropEnd(false);
    if (Undeletable(Code(draggedKey))) return TreeDropEnd(true);
    if (MsgBox(sectionQuestion(controls::TreeView::Text(dragged)), MsgButtons::OkCancel,
               MsgIcon::Question, "グループの移動") != MsgAnswer::Ok) {
      return TreeDropEnd(true);
    }
    pubFlgCutmode = 1;
    const ShownSection shown =
        SectionShown(draggedKey, controls::TreeView::Text(dragged), TreeView1->ParentKey(dragged));
    ChangeGroup(Code(draggedKey), Code(targetKey), &shown);
    return TreeDropEnd(true);
  }
  TreeDropEnd(true);
}

// ---------------------------------------------------------------------------------------------
// Lists

int DocMain::GetSpecificGroup(const std::string& strGroupCD, std::vector<SectionRow>& groups) {
  auto got = client_.GetSpecificGroup(strGroupCD);
  // The rows are handed over even when the request failed, so the return value decides whether
  // they may be used: 0 for read, -1 for a failure already shown.
  groups = std::move(got.value);
  if (got.Failed()) {
    ShowFailure("グループ情報取得でエラーが発生しました", got.error, "グループ情報");
    return -1;
  }
  return 0;
}

int DocMain::GetSpecificMember(const std::string& strGroupCD, std::vector<MemberRow>& members) {
  auto got = client_.GetSpecificMember(strGroupCD, Order());
  members = std::move(got.value);
  if (got.Failed()) {
    ShowFailure("メンバー情報取得でエラーが発生しました", got.error, "所属情報");
    return -1;
  }
  return 0;
}

// Adds a section's subsections and then its members to the list, which the caller must have
// cleared. It also records what was shown, because later commands compare that record with the
// server. If the subsections cannot be read the members are still tried.
void DocMain::GetCurrentLevel(const std::string& strGroupCD) {
  listedSection_ = strGroupCD;
  listedMembers_.clear();
  listedUsers_.clear();
  membersListed_ = false;
  renaming_.reset();
  std::vector<SectionRow> groups;
  if (GetSpecificGroup(strGroupCD, groups) == 0) {
    for (const SectionRow& g : groups) {
      if (!g.parent.empty() && !g.code.empty()) ListView1->AddItem("G" + g.code, g.name, 2);
    }
  }
  std::vector<MemberRow> members;
  if (GetSpecificMember(strGroupCD, members) != 0) return;
  const std::string today = ShowDate(ymd(0));
  for (const MemberRow& m : members) {
    if (m.userId.empty()) continue;
    const std::string start = ShowDate(m.start);
    const std::string end = ShowEndDate(m.end);
    // The icon depends on the membership flag and on whether today lies in the period. All three
    // dates are passed in their displayed form, so they must go through the same formatting.
    const int icon = MemberIcon(m.secKbn, IsValidOn(start, end, today));
    const std::string post = m.postCode.empty() ? "" : GetPostName(m.postCode);
    ListView1->AddItem("U" + m.userId, m.name, icon, strGroupCD,
                       {m.userId, post, m.mail, start + "～" + end});
    // Kept with the raw values of the reply, since the later comparison is made against raw values
    // and not against the texts of the row.
    listedMembers_[m.userId] = m;
  }
  // Set once the members have been read. After a failed read it stays false, so SectionShown does
  // not mistake an unread section for one without members.
  membersListed_ = true;
}

void DocMain::SetListView() { GetCurrentLevel(SelectedCode()); }

// Lists the users under the current filter, with the count read first and the rows then fetched in
// pages. A failure part of the way leaves the rows fetched so far in the list and returns -1; a
// count of 0 is a success with an empty list. The filter is passed with the count request, not
// with the pages.
int DocMain::GetAllUser() {
  listedSection_.reset();
  listedMembers_.clear();
  listedUsers_.clear();
  membersListed_ = false;
  renaming_.reset();
  const auto count = client_.GetAllCount(flgDispinvalidUser);
  if (count.Failed()) {
    // A count that is not a number is reported like a failed one.
    ShowFailure("ユーザー情報の件数取得でエラーが発生しました", count.error, "ユーザー情報");
    return -1;
  }
  if (count.value <= 0) return 0;
  constexpr long long kPage = 200;
  // Rows count from 1. With 450 users the requests start at 1, 201 and 401, and the last one asks
  // for a full page although 50 rows are left.
  for (long long start = 1; start <= count.value; start += kPage) {
    const auto users = client_.GetAllUserList(Order(), start, kPage);
    if (users.Failed()) {
      ShowFailure("ユーザー情報取得でエラーが発生しました", users.error, "ユーザー情報");
      return -1;
    }
    for (const UserRow& u : users.value) {
      if (u.userId.empty()) continue;
      ListView1->AddItem("U" + u.userId, u.name, 3, u.updKbn,
                         {u.userId, u.postName, u.dspName, u.mail});
      listedUsers_[u.userId] = u;
    }
  }
  return 0;
}

// Loads again what the list shows now, which need not be what the tree has selected. No listed
// section means the user list was shown, and then the tree's selection decides. The code is copied
// first because GetCurrentLevel writes to listedSection_.
void DocMain::RefillList() {
  if (!listedSection_) return RefillForSelectedNode();
  const std::string code = *listedSection_;
  ListView1->Clear();
  GetCurrentLevel(code);
}

void DocMain::RefillForSelectedNode() {
  ListView1->Clear();
  if (IsUserListNode(TreeView1->Selected())) {
    GetAllUser();
  } else {
    GetCurrentLevel(SelectedCode());
  }
}

// ---------------------------------------------------------------------------------------------
// Organisation commands

int DocMain::ChangeMember(const std::string& strUserID, const std::string& strGroupCD,
                          const std::string& strGroupCD2) {
  // The two dates are today and yesterday. A membership that is ended by a move ends yesterday, so
  // the old and the new one do not overlap. The target is a bare code, the source a key with "G"
  // or empty when the user is just added, and pubFlgCutmode must have been set by the caller.
  const MemberChange c = client_.ChangeMember(strUserID, strGroupCD, strGroupCD2, pubFlgCutmode,
                                              Order(), ymd(0), ymd(-1));
  // Everything but Done ends in a message and -1. The first cases stop before any change was sent,
  // so one sentence is enough; the last group stopped among the changes, where the user has to
  // learn what was done, and MoveStoppedText works that out.
  switch (c.step) {
    case MemberStep::Done:
      return 0;
    case MemberStep::TargetListFailed:
    case MemberStep::SourceListFailed:
      ShowFailure("メンバー情報取得でエラーが発生しました", c.error, "所属情報");
      break;
    case MemberStep::AlreadyMember:
      MsgBox("ユーザー「" + c.name + "」は、既にこのグループに所属しています。", MsgButtons::Ok,
             MsgIcon::Exclamation, "所属情報");
      break;
    case MemberStep::SourceMissing:
      MsgBox("ユーザーの移動元の所属が見つかりません。" + kCrLf +
                 "一覧を更新してから、もう一度操作してください。",
             MsgButtons::Ok, MsgIcon::Exclamation, "所属情報");
      break;
    case MemberStep::SourceEnded:
      MsgBox("「" + SectionName(Code(strGroupCD2)) + "」の所属は " + ShowDate(c.sourceEnd) +
                 " で終了しています。" + kCrLf +
                 "終了した所属は移動・コピーできません（所属期間の履歴は変更しません）。" + kCrLf +
                 "「" + SectionName(strGroupCD) +
                 "」への所属は、ユーザー情報の所属情報で登録してください。",
             MsgButtons::Ok, MsgIcon::Exclamation, "所属情報");
      break;
    case MemberStep::AddFailed:
    case MemberStep::TargetNotOwn:
    case MemberStep::SourceChanged:
    case MemberStep::OldFailed:
    case MemberStep::UpdateFailed:
      MsgBox(MoveStoppedText(c, strUserID, strGroupCD, strGroupCD2), MsgButtons::Ok,
             MsgIcon::Exclamation, "所属情報");
      break;
  }
  return -1;
}

std::string DocMain::SectionName(const std::string& code) const {
  const std::string name = controls::TreeView::Text(TreeView1->Node("G" + code));
  // A section the tree does not show has no name there, so its code stands in for it and the
  // messages still name something.
  return name.empty() ? code : name;
}

// A move that stopped at one of its changes: the failure, then what the organisation holds as
// read back afterwards (a request whose reply was lost may have been carried out all the same),
// so the user knows what was done, what was not, and what to check.
std::string DocMain::MoveStoppedText(const MemberChange& c, const std::string& strUserID,
                                     const std::string& strGroupCD,
                                     const std::string& strGroupCD2) const {
  const std::string target = "「" + SectionName(strGroupCD) + "」";
  const std::string source = strGroupCD2.empty() ? "" : "「" + SectionName(Code(strGroupCD2)) + "」";
  const std::string user = "ユーザー「" + strUserID + "」";
  const std::string check = "ユーザー情報の所属情報で確認してください。";
  auto flag = [](const std::string& kbn) { return std::string(kbn == "1" ? "プライマリ" : "プライマリ以外"); };
  const std::string intended = target + "の所属の区分（" + flag(c.primary) + "）と所属期間（" +
                               ShowDate(c.start) + "～" + ShowEndDate(c.end) + "）";
  // The new membership as it stands, and whether it already has the flag and period the move
  // was to give it.
  const bool targetSet = c.targetNow && c.targetNow->secKbn == c.primary &&
                         c.targetNow->start == c.start && c.targetNow->end == c.end;
  std::string targetState;
  if (c.targetNow) {
    targetState = target + "の現在の所属：区分 " + flag(c.targetNow->secKbn) + "、所属期間 " +
                  ShowDate(c.targetNow->start) + "～" + ShowEndDate(c.targetNow->end);
    if (c.targetNow->secKbn != "1") targetState += "（プライマリの所属ではありません）";
  }
  std::string now = user + "の現在の所属：";
  // An absent heldAfter means the memberships could not be read back, while an empty one means
  // they were read and there are none. The branches below keep the two apart, because the first
  // proves nothing. The texts in "now" are joined by a mark placed before each entry but the
  // first.
  if (c.heldAfter) {
    if (c.heldAfter->empty()) now += "なし";
    for (size_t i = 0; i < c.heldAfter->size(); ++i) now += (i ? "、" : "") + (*c.heldAfter)[i];
  }
  const std::string unread = user + "の現在の所属を読み取れませんでした。";

  // Settle weighs two things: whether the service refused the request outright, and what the
  // read-back shows, if there was one. The text then adds what follows from the outcome, and stops
  // early when nothing could be read, since the lines after that describe memberships as read.
  if (c.step == MemberStep::AddFailed) {
    std::string text = docs::FailureText("所属情報の追加でエラーが発生しました", c.error,
                                         strConnectServer) + kCrLf + kCrLf;
    // The same rule as for a 207 answered OK: only the bare membership it makes shows it made.
    const Outcome outcome = Settle(RefusedByService(c.error),
                                   c.heldAfter ? std::optional<bool>(c.targetBare) : std::nullopt);
    text += OutcomeText(outcome, target + "への所属の追加");
    if (outcome == Outcome::NotDone) text += "所属は変更されていません。";
    if (outcome != Outcome::NotDone && !source.empty()) text += kCrLf + source + "の所属はそのままです。";
    if (!c.heldAfter) return text + kCrLf + UnreadText(user + "の現在の所属", c.readError, strConnectServer);
    if (outcome == Outcome::Done) return text + kCrLf + targetState + kCrLf + check + kCrLf + now;
    if (c.targetNow) {
      text += kCrLf + target + "の現在の所属：" +
              MembershipText(c.targetNow->secKbn, c.targetNow->postCode, c.targetNow->start,
                             c.targetNow->end);
      if (!c.targetBare) {
        text += kCrLf + "（この操作の追加でできる所属ではないため、他の管理者が登録したものかもしれません）";
      }
    }
    return text + kCrLf + now;
  }

  // A take-back: what of it was done, and where it stopped.
  std::string undone;
  // The text on the take-back is put together once, ahead of the branches, because several of them
  // end with it. It stays empty when none was tried.
  if (c.undoTried) {
    if (c.undone) {
      undone = "移動は取り消しました。";
      if (c.sourceRestored) {
        undone += kCrLf + source + "の所属を元の区分・役職・所属期間に戻しました。";
      }
      undone += kCrLf + (c.targetRemoved ? target + "に追加した所属を削除しました。"
                                         : target + "の所属は、既に他の管理者により削除されています。");
    } else {
      // A take-back request whose reply was not received may be carried out yet: only what was
      // read afterwards settles it, and only as done.
      const bool unknown = !RefusedByService(c.undoError);
      bool open = false;  // a step may be carried out yet: nothing is advised
      auto settle = [&](bool shownDone, const std::string& change) {
        const Outcome outcome =
            Settle(false, c.heldAfter ? std::optional<bool>(shownDone) : std::nullopt);
        // One open step is enough to withhold the closing advice, so the flag collects over all
        // steps and is not set back.
        open |= outcome == Outcome::Unknown;
        undone += kCrLf + OutcomeText(outcome, change);
        return outcome;
      };
      auto nowText = [&](const UserMembership& m) {
        return "（現在：" + MembershipText(m.secKbn, m.postCode, m.start, m.end) + "）";
      };
      undone = "移動を取り消せませんでした。" + kCrLf +
               docs::FailureText("取り消しの処理でエラーが発生しました", c.undoError, strConnectServer);
      if (c.sourceReAdded) undone += kCrLf + source + "の所属は登録し直しました。";
      // The take-back has three steps: register the source membership again (1), give it back its
      // flag, post and period (2), and delete the one added to the target (3). If step 2 got no
      // reply, its line is settled from what was read, step 1 is reported as done if it was
      // needed, and the target is reported as not deleted.
      if (c.undoFailedStep == 1 && unknown) {
        if (settle(c.sourceNow.has_value(), source + "の所属の登録し直し") == Outcome::Done) {
          undone += kCrLf + "区分・役職・所属期間は元に戻していません" + nowText(*c.sourceNow) + "。";
        }
      }
      if (c.sourceRestored) {
        undone += kCrLf + source + "の所属の区分・役職・所属期間は元に戻しました。";
      } else if (c.undoFailedStep == 2 && unknown) {
        const bool back = c.sourceNow && c.sourceNow->secKbn == c.primary &&
                          c.sourceNow->postCode == c.oldPost && c.sourceNow->start == c.oldStart &&
                          c.sourceNow->end == c.end;
        settle(back, source + "の所属の区分・役職・所属期間の復元");
        if (c.sourceNow) undone += nowText(*c.sourceNow);
      } else if (c.sourceReAdded) {
        undone += kCrLf + source + "の所属の区分・役職・所属期間は戻せていません。";
      }
      if (c.undoFailedStep == 3 && unknown) {
        // inTarget and inSource are read only where heldAfter is present, so the client must set
        // them together with it. A missing read-back goes in as not known, not as still there.
        settle(c.heldAfter && !*c.inTarget, target + "に追加した所属の削除");
      } else {
        undone += kCrLf + target + "の所属は、この取り消しでは削除していません。";
      }
      if (!open) undone += kCrLf + check;
    }
    undone += kCrLf + (c.heldAfter ? now : unread);
  }

  if (c.step == MemberStep::TargetNotOwn) {
    // The addition was accepted but could not be checked afterwards. The text therefore claims no
    // more than that, says that the source was left alone if there is one, and gives the cause of
    // the failed read.
    if (!c.heldAfter) {
      return target + "への所属の追加は受け付けられましたが、その後の所属を読み取れなかったため、" +
             (source.empty() ? "追加した所属を確認できていません。" : "移動を中止しました。") +
             kCrLf + (source.empty() ? "" : source + "の所属はそのままです。" + kCrLf) + check + kCrLf +
             docs::CauseInWords(c.readError, strConnectServer);
    }
    std::string text = target + "には、この操作の間に他の管理者が登録した所属があります。" +
                       (source.empty() ? "所属の追加を中止しました。" : "移動を中止しました。") +
                       kCrLf;
    if (!source.empty()) {
      text += (*c.inSource ? source + "の所属はそのままです。"
                           : source + "の所属はありません（他の管理者により削除されています）。") +
              kCrLf;
    }
    if (!c.targetNow) return text + target + "の所属は現在ありません。" + kCrLf + check + kCrLf + now;
    // The flag read now is the one this add's 207 left: on a membership that is there already
    // it sets the flag to non-primary and keeps post and period. What the other administrator
    // stored as the flag cannot be read any more, so it is never shown as theirs.
    text += target + "の現在の所属：区分 " + flag(c.targetNow->secKbn) + "、役職 " +
            (c.targetNow->postCode.empty() ? "なし" : c.targetNow->postCode) + "、所属期間 " +
            ShowDate(c.targetNow->start) + "～" + ShowEndDate(c.targetNow->end);
    if (c.targetNow->secKbn != "1") {
      text += kCrLf + "この操作の所属の追加で、この所属の区分がプライマリからプライマリ以外に変わった可能性があります" +
              "（役職と所属期間は変わりません）。" + kCrLf +
              "登録した管理者に確認し、プライマリの所属であった場合は、ユーザー情報の所属情報で区分を戻してください。";
    }
    return text + kCrLf + now;
  }

  if (c.step == MemberStep::SourceChanged) {
    return source + "の所属が、この操作の間に他の管理者によって変更または削除されています。移動を中止しました。" +
           kCrLf + kCrLf + undone;
  }

  // The cases with a take-back must be tested before the ones without: the same two steps appear
  // again further down, where the text instead describes a change that was left standing. A
  // transfer ends the old membership by an update and another move deletes it, which is why the
  // sentence depends on c.transfer.
  if (c.step == MemberStep::OldFailed && c.undoTried) {
    std::string meanwhile;
    if (c.sourceMeanwhile) {
      meanwhile = source + "の所属は、この操作の間に他の管理者によって" +
                  (c.inSource && *c.inSource ? "変更されています。" : "削除または移動されています。") +
                  kCrLf;
    }
    return docs::FailureText(c.transfer ? "所属情報の更新でエラーが発生しました"
                                        : "所属情報の削除でエラーが発生しました",
                             c.error, strConnectServer) +
           kCrLf + kCrLf + meanwhile + undone;
  }
  if (c.step == MemberStep::UpdateFailed && c.undoTried) {
    std::string text =
        docs::FailureText("所属情報の更新でエラーが発生しました", c.error, strConnectServer) +
        kCrLf + kCrLf;
    // A take-back that did not complete leaves what the move did: that list stays, with the
    // values the removed or ended membership held, so it can be entered again.
    if (!c.undone) text += DoneByMove(c, user, target, source) + kCrLf + kCrLf;
    return text + undone;
  }

  if (c.step == MemberStep::OldFailed) {
    // Nothing was taken back (the chart cannot tell its own new membership from another
    // administrator's): the message says what the organisation holds now, as read back.
    const bool sourceEnded = c.sourceNow && !c.sourceNow->end.empty() && c.sourceNow->end < ymd(0);
    // What counts as done depends on the kind of move. For a transfer the source must have an end
    // before today; an end set to yesterday meets that. Otherwise the source must be gone. Without
    // a read-back there is no evidence either way.
    const Outcome outcome = Settle(
        RefusedByService(c.error),
        c.heldAfter ? std::optional<bool>(c.transfer ? sourceEnded : !*c.inSource) : std::nullopt);
    std::string text =
        docs::FailureText(c.transfer ? "所属情報の更新でエラーが発生しました"
                                     : "所属情報の削除でエラーが発生しました",
                          c.error, strConnectServer) +
        kCrLf + kCrLf + target + "への所属の追加は済んでいます。" + kCrLf +
        OutcomeText(outcome, source + (c.transfer ? "の所属の終了" : "の所属の削除"));
    if (!c.heldAfter) {
      return text + kCrLf + UnreadText(user + "の現在の所属", c.readError, strConnectServer);
    }
    if (outcome == Outcome::Unknown) {
      // Either membership may still change when the request is carried out: what was read is
      // shown, and nothing is advised that would be wrong afterwards.
      text += kCrLf + target + "の所属の区分と所属期間は、この操作では設定していません。" + kCrLf +
              (c.targetNow ? targetState : target + "の所属は現在ありません。") + kCrLf +
              (c.sourceNow ? source + "の現在の所属：" +
                                 MembershipText(c.sourceNow->secKbn, c.sourceNow->postCode,
                                                c.sourceNow->start, c.sourceNow->end)
                           : source + "の所属は現在ありません。");
      return text + kCrLf + now;
    }
    // Five situations, tested from the most special: both held with the source ended by the
    // transfer, both held otherwise, target alone, source alone, and neither. The first must
    // precede the second, or the user would be told to delete a membership that is kept as
    // history.
    std::string holds;
    if (*c.inTarget && *c.inSource && c.transfer && sourceEnded) {
      // The transfer's end of the old membership was carried out: it is the history the
      // transfer keeps, not a membership to delete.
      holds = source + "の所属は " + ShowDate(c.sourceNow->end) + " で終了しています（履歴として残ります）。" +
              kCrLf + "次の設定はできていません。" + kCrLf + "・" + intended + kCrLf + targetState +
              kCrLf + check;
    } else if (*c.inTarget && *c.inSource) {
      holds = user + "は" + target + "と" + source + "の両方に所属しています。" + kCrLf +
              "ユーザー情報の所属情報で確認し、不要な所属があれば削除してください。";
    } else if (*c.inTarget) {
      holds = target + "の所属の区分と所属期間は、この操作では設定していません。" + kCrLf +
              targetState + kCrLf + check;
    } else if (*c.inSource) {
      holds = target + "の所属はありません。" + source + "の所属はそのままです。";
    } else {
      holds = user + "は" + target + "にも" + source + "にも所属していません。" + kCrLf +
              "ユーザー情報の所属情報で所属を登録してください。";
    }
    return text + kCrLf + kCrLf + holds + kCrLf + now;
  }

  // What is left here is the last step failing with no take-back: the membership was added and the
  // old one dealt with, but the new flag and period may not be set. The text lists the finished
  // changes first and then settles the open one by comparing flag, start and end with the intended
  // values.
  std::string text = docs::FailureText("所属情報の更新でエラーが発生しました", c.error,
                                       strConnectServer);
  text += kCrLf + kCrLf + DoneByMove(c, user, target, source);
  const Outcome outcome = Settle(RefusedByService(c.error),
                                 c.heldAfter ? std::optional<bool>(targetSet) : std::nullopt);
  text += kCrLf + OutcomeText(outcome, intended + "の設定");
  if (!c.heldAfter) {
    return text + kCrLf + UnreadText(user + "の現在の所属", c.readError, strConnectServer);
  }
  if (outcome == Outcome::Done) return text + kCrLf + now;
  text += kCrLf + (c.targetNow ? targetState : target + "の所属は現在ありません。");
  // A refusal settled it: the setting can be made on the membership page. Unknown: it may be
  // made yet, so nothing is advised.
  if (outcome == Outcome::NotDone) text += kCrLf + check;
  return text + kCrLf + now;
}

// The changes a move made before its last step failed, with what the source membership held.
std::string DocMain::DoneByMove(const MemberChange& c, const std::string& user,
                                const std::string& target, const std::string& source) const {
  std::string text = user + "について、次の変更は済んでいます。" + kCrLf + "・" + target + "への所属の追加";
  const std::string held = "（" + MembershipText(c.primary, c.oldPost, c.oldStart, c.end) + "）";
  if (c.oldRemoved) text += kCrLf + "・" + source + "の所属の削除" + held;
  if (c.oldEnded) text += kCrLf + "・" + source + "の所属を " + ShowDate(ymd(-1)) + " で終了" + held;
  return text;
}

int DocMain::DeleteMember(const std::string& strUserID, const std::string& strGroupCD) {
  // The client takes the section first and the user second, the reverse of this method's own
  // order. Both are strings, so a mix-up would compile.
  const Status sent = client_.DeleteMember(strGroupCD, strUserID);
  if (sent.Failed()) {
    // The reply failed, but the deletion may still have been made: if the membership can no longer
    // be found, it counts as done and 0 is returned. The panes are reloaded in either case.
    const bool done = ShowSettled(
        "メンバーの削除でエラーが発生しました", sent.error,
        "「" + SectionName(strGroupCD) + "」の所属の削除", "所属情報", [&] {
          return ReadMembership(client_, strUserID, strGroupCD,
                                [](const UserMembership* m) { return !m; });
        });
    ShowServerTruth(false);
    return done ? 0 : -1;
  }
  RefillList();
  return 0;
}

int DocMain::DeleteUser(const std::string& strUserID) {
  const Status sent = client_.DeleteUser(strUserID);
  if (sent.Failed()) {
    const bool done = ShowSettled(
        "ユーザーの削除でエラーが発生しました", sent.error, "ユーザー「" + strUserID + "」の削除",
        "ユーザー情報",
        [&] { return ReadUser(client_, strUserID, [](const UserProperty* u) { return !u; }); });
    ShowServerTruth(false);
    return done ? 0 : -1;
  }
  RefillList();
  return 0;
}

void DocMain::RebuildTree(const std::function<bool(QTreeWidgetItem*)>& match, bool expandMatch,
                          bool selectFirst) {
  // Loads the tree anew and selects the first node that match accepts. Nodes held from before are
  // invalid afterwards, so match should compare keys. If the sections cannot be read the tree
  // stays empty, which is why each NodeAt result is tested. With selectFirst the first node stays
  // selected when nothing matches.
  TreeView1->ClearNodes();
  SetTopNode();
  TreeView1->setFocus();
  if (QTreeWidgetItem* first = TreeView1->NodeAt(1)) {
    first->setExpanded(true);
    if (selectFirst) TreeView1->Select(first);
  }
  for (int i = 1; i <= TreeView1->NodeCount(); ++i) {
    QTreeWidgetItem* n = TreeView1->NodeAt(i);
    if (match(n)) {
      TreeView1->Select(n);
      if (expandMatch) n->setExpanded(true);
      break;
    }
  }
  // "ALLUSER" is found by counting back over ten kana rows. With 25 sections there are 36 nodes,
  // and 36 - 10 = 26 is the node right after the sections. A different number of kana rows needs a
  // different number here.
  if (QTreeWidgetItem* all = TreeView1->NodeAt(TreeView1->NodeCount() - 10)) {
    all->setExpanded(true);
  }
}

int DocMain::DeleteGroup(const std::string& strGroupCD, const std::string& strParentCD) {
  const Status sent = client_.DeleteGroup(strGroupCD);
  // A failed reply ends the method only if the read-back does not show the section gone; otherwise
  // it goes on as after a normal deletion.
  if (sent.Failed() &&
      !ShowSettled("グループの削除でエラーが発生しました", sent.error,
                   "グループ「" + SectionName(strGroupCD) + "」の削除", "グループ情報", [&] {
                     return ReadGroup(client_, strGroupCD,
                                      [](const GroupProperty* g) { return !g; });
                   })) {
    ShowServerTruth(true);
    return -1;
  }
  // The parent is compared with whole keys, so strParentCD must carry its "G", unlike strGroupCD.
  // If the parent is no longer there, the first node stays selected.
  RebuildTree([&](QTreeWidgetItem* n) { return controls::TreeView::Key(n) == strParentCD; },
              false, true);
  ListView1->Clear();
  GetCurrentLevel(SelectedCode());
  return false;
}

// Walks from the target up to the root looking for the moved section. With 30 under 20 under 10,
// moving 10 into 30 passes 30 and 20, meets 10 and gives true. The target itself counts as part of
// its subtree. A target the tree does not show gives false.
bool DocMain::IsInSubtree(const std::string& targetCode, const std::string& movedCode) const {
  for (QTreeWidgetItem* n = TreeView1->Node("G" + targetCode); n; n = n->parent()) {
    if (controls::TreeView::Key(n) == "G" + movedCode) return true;
  }
  return false;
}

int DocMain::ChangeGroup(const std::string& strGroupCD1, const std::string& strGroupCD2) {
  return ChangeGroup(strGroupCD1, strGroupCD2, nullptr);
}

int DocMain::ChangeGroup(const std::string& strGroupCD1, const std::string& strGroupCD2,
                         const ShownSection* shown) {
  const bool copy = pubFlgCutmode == 2;
  // A copy is let through because it creates a new section and leaves the original where it is, so
  // no loop can arise.
  if (!copy && (strGroupCD1 == strGroupCD2 || IsInSubtree(strGroupCD2, strGroupCD1))) {
    // A section cannot become its own ancestor.
    MsgBox("グループを、そのグループ自身または配下のグループ内に移動することはできません。",
           MsgButtons::Ok, MsgIcon::Exclamation, "グループの移動");
    return -1;
  }
  if (shown && !StillTheSectionShown(*shown)) return -1;
  // A copy's new section is told by its code from the sections the tree shows: the service
  // never gives a code twice.
  std::optional<std::vector<std::string>> before;
  // The codes must be collected before the request goes out; afterwards the new section could not
  // be told from the old ones. They are needed only for a copy whose reply fails.
  if (copy) {
    before.emplace();
    for (int i = 1; i <= TreeView1->NodeCount(); ++i) {
      const std::string key = controls::TreeView::Key(TreeView1->NodeAt(i));
      if (!key.empty() && key[0] == 'G') before->push_back(Code(key));
    }
  }
  const GroupChange c = client_.ChangeGroup(strGroupCD1, strGroupCD2, copy);
  // ChangeGroupFailed gives true when the read-back shows the change made after all. The method
  // then continues below as if the reply had been good.
  if (c.step != GroupStep::Done && !ChangeGroupFailed(c, strGroupCD1, strGroupCD2, before)) {
    // Whatever the message, the panes then show what the server holds.
    ShowServerTruth(true);
    return -1;
  }
  RebuildTree([&](QTreeWidgetItem* n) { return Code(controls::TreeView::Key(n)) == strGroupCD2; },
              true, false);
  flgNewMode = false;
  ListView1->Clear();
  GetCurrentLevel(strGroupCD2);
  return 0;
}

// Shows the message that fits the step where the change stopped, and returns true only when the
// change turns out to have been made. That can happen for the two steps that write, the move and
// the creation; the others stopped on a read or a check and give false.
bool DocMain::ChangeGroupFailed(const GroupChange& c, const std::string& strGroupCD1,
                                const std::string& strGroupCD2,
                                const std::optional<std::vector<std::string>>& before) {
  const std::string moved = "グループ「" + SectionName(strGroupCD1) + "」";
  const std::string under = "「" + SectionName(strGroupCD2) + "」";
  switch (c.step) {
    case GroupStep::Done:
      break;
    case GroupStep::MoveFailed:
      return ShowSettled("グループ情報更新でエラーが発生しました", c.error,
                         moved + "の" + under + "内への移動", "グループ情報", [&] {
                           // The move was made if the target's children as read now include the
                           // moved section.
                           return ReadChildren(client_, strGroupCD2, [&](const auto& rows) {
                             return std::any_of(rows.begin(), rows.end(), [&](const SectionRow& r) {
                               return r.code == strGroupCD1;
                             });
                           });
                         });
    case GroupStep::ReadFailed:
      ShowFailure("グループ情報取得でエラーが発生しました", c.error, "グループ情報");
      return false;
    case GroupStep::SourceMissing:
      MsgBox("コピー元のグループが見つかりません。", MsgButtons::Ok, MsgIcon::Exclamation,
             "グループ情報");
      return false;
    case GroupStep::BushoUsed:
      MsgBox("指定の部署コードは既に使われています。" + kCrLf + "違う部署コードを指定してください。",
             MsgButtons::Ok, MsgIcon::Exclamation, "グループ情報");
      return false;
    case GroupStep::CreateFailed:
      return ShowSettled(
          "グループの登録でエラーが発生しました", c.error, moved + "の" + under + "内へのコピー",
          "グループ情報",
          [&] { return NewSectionRead(client_, strGroupCD2, c.name, c.dspName, before); },
          MsgIcon::Exclamation);
  }
  return false;
}

void DocMain::ShowServerTruth(bool tree) {
  // The selected key is taken before the tree is cleared, as it is evaluated for the call. The
  // list is refilled afterwards, because its selection-based refill needs the new tree.
  if (tree) RebuildTreeSelecting(TreeView1->SelectedKey());
  RefillList();
}

DocMain::ShownUser DocMain::RowShown(const std::string& key, const std::string& text) const {
  // Takes down what the row showed: the membership when a section is listed, the user's record
  // when the user list is. If no record is found both stay empty, and for a section row
  // StillTheUserShown then refuses the command.
  ShownUser shown{Code(key), text, listedSection_, std::nullopt, std::nullopt};
  if (listedSection_) {
    if (auto m = listedMembers_.find(shown.userId); m != listedMembers_.end()) shown.member = m->second;
  } else if (auto u = listedUsers_.find(shown.userId); u != listedUsers_.end()) {
    shown.user = u->second;
  }
  return shown;
}

// Reads the user again and compares it with the row before a command acts on it. A row of the user
// list must match in name, post, display name, mail and update kind; a member row must match in
// name and mail and in the membership itself. False means the user has been told and nothing may
// be sent.
bool DocMain::StillTheUserShown(const ShownUser& shown) {
  const auto stored = client_.GetUserProperty(shown.userId);
  if (stored.Failed()) {
    ShowFailure("ユーザー情報取得でエラーが発生しました", stored.error, "ユーザー情報");
    return false;
  }
  bool same = stored.value && !stored.value->userId.empty() && stored.value->nameKj == shown.name;
  // The same name is not the same person (a user ID may be given again): what else the row
  // showed of the user must still hold.
  if (same && shown.user) {
    const UserProperty& u = *stored.value;
    same = u.postName == shown.user->postName && u.dspName == shown.user->dspName &&
           u.mail == shown.user->mail && u.updKbn == shown.user->updKbn;
  }
  if (same && shown.section) {
    // A membership row acts on that membership: it must still be there with the flag, post
    // and period the row showed, or the command would remove or move another one.
    same = false;
    const auto held = client_.GetUsersGroup(shown.userId);
    if (held.Failed()) {
      ShowFailure("所属情報取得でエラーが発生しました", held.error, "所属情報");
      RefillList();
      return false;
    }
    for (const UserMembership& m : held.value) {
      if (m.userId.empty() || m.sectionCode != *shown.section) continue;
      same = shown.member && stored.value->mail == shown.member->mail &&
             SameMembership(m, *shown.member);
    }
  }
  // Passing no record makes SameAsShown give its message, so a difference in any field leads to
  // the same words as a deleted user.
  if (SameAsShown(same ? stored.value : std::nullopt, shown.name)) return true;
  RefillList();
  return false;
}

DocMain::ShownSection DocMain::SectionShown(const std::string& key, const std::string& name,
                                            const std::string& parentKey) const {
  ShownSection shown{Code(key), name, Code(parentKey), std::nullopt};
  // The members are recorded only when the list shows this very section and has read it
  // completely. Otherwise they stay absent, and StillTheSectionShown checks the place and name
  // alone, because the user has seen no members to compare with.
  if (listedSection_ == shown.code && membersListed_) {
    shown.members.emplace();
    for (const auto& [id, m] : listedMembers_) shown.members->push_back(m);
  }
  return shown;
}

bool DocMain::StillTheSectionShown(const ShownSection& shown) {
  const auto under = client_.GetSpecificGroup(shown.parent);
  if (under.Failed()) {
    ShowFailure("グループ情報取得でエラーが発生しました", under.error, "グループ情報");
    return false;
  }
  // Still under the section it was shown under, with the name it was shown with.
  bool same = std::any_of(under.value.begin(), under.value.end(), [&](const SectionRow& r) {
    return r.code == shown.code && r.name == shown.name;
  });
  if (same && shown.members) {
    // A delete takes the section's memberships with it, a move carries them: they must be
    // the ones the list showed (the same users, flags, posts and periods).
    const auto now = client_.GetSpecificMember(shown.code, Order());
    if (now.Failed()) {
      ShowFailure("メンバー情報取得でエラーが発生しました", now.error, "所属情報");
      return false;
    }
    // The map points into now.value, so that result must live as long as the map. Rows without a
    // user ID are left out, as they were when the list was filled.
    std::map<std::string, const MemberRow*> read;
    for (const MemberRow& m : now.value) {
      if (!m.userId.empty()) read[m.userId] = &m;
    }
    // Equal counts and every shown member found mean that the two sets are the same. With A and B
    // shown and A and C read, the counts agree but B is missing, so the section counts as changed.
    same = read.size() == shown.members->size();
    for (const MemberRow& m : *shown.members) {
      const auto r = read.find(m.userId);
      same = same && r != read.end() && r->second->secKbn == m.secKbn &&
             r->second->postCode == m.postCode && r->second->start == m.start &&
             r->second->end == m.end;
    }
  }
  if (same) return true;
  MsgBox("グループ「" + shown.name + "」は、表示した後で削除、移動または変更されています。" + kCrLf +
             "現在の内容を表示します。確かめてから、もう一度操作してください。",
         MsgButtons::Ok, MsgIcon::Exclamation, "グループ情報");
  ShowServerTruth(true);
  return false;
}

bool DocMain::SameAsShown(const std::optional<UserProperty>& stored, const std::string& shownName) {
  if (stored && !stored->userId.empty() && stored->nameKj == shownName) return true;
  MsgBox("ユーザー「" + shownName + "」は、一覧を表示した後で削除されたか、変更されています。" + kCrLf +
             "一覧を更新してから、もう一度操作してください。",
         MsgButtons::Ok, MsgIcon::Exclamation, "ユーザー情報");
  return false;
}

// Compares with the record the dialog has loaded instead of asking the server again, so the dialog
// must have loaded this row's user first.
bool DocMain::SameUserAsShown(const UserProp& dialog, int row) {
  return SameAsShown(dialog.loaded, ListView1->Text(row));
}

// The common end of both order changes. A failure that the read-back does not clear up reloads the
// panes, the tree included when sections were ordered, and gives -1. Otherwise the list is
// refilled so that it shows the order the server now holds.
int DocMain::OrderDone(const Status& sent, const std::string& sentence, const std::string& title,
                       bool sections, const std::function<ReadBack()>& readBack) {
  if (sent.Failed() && !ShowSettled(sentence, sent.error, "表示順の変更", title, readBack)) {
    ShowServerTruth(sections);
    return -1;
  }
  RefillList();
  return 0;
}

int DocMain::SortGroup(const std::string& strGroupCD1, const std::string& strGroupCD2,
                       const std::string& strGroupCD3) {
  return OrderDone(client_.SortGroup(strGroupCD1, strGroupCD2, strGroupCD3),
                   "グループ表示順の更新でエラーが発生しました", "グループ情報", true, [&] {
                     return ReadChildren(client_, strGroupCD3, [&](const auto& rows) {
                       std::vector<std::string> codes;
                       for (const SectionRow& r : rows) codes.push_back(r.code);
                       // The order counts as changed if the first section now stands directly
                       // before the second among the children of the third. For 3 placed before 2,
                       // the children 1, 3, 2 show it made and 1, 2, 3 do not.
                       return DirectlyBefore(codes, strGroupCD1, strGroupCD2);
                     });
                   });
}

int DocMain::SortMember(const std::string& strUserID1, const std::string& strUserID2,
                        const std::string& strGroupCD) {
  return OrderDone(client_.SortMember(strUserID1, strUserID2, strGroupCD),
                   "所属表示順の更新でエラーが発生しました", "所属情報", false, [&] {
                     // Read back in the same way as for sections, but from the members of the one
                     // section, since the order belongs to the membership there.
                     return ReadMembers(client_, strGroupCD, [&](const auto& rows) {
                       std::vector<std::string> ids;
                       for (const MemberRow& r : rows) ids.push_back(r.userId);
                       return DirectlyBefore(ids, strUserID1, strUserID2);
                     });
                   });
}

// ---------------------------------------------------------------------------------------------
// Popup menu state and toolbar

void DocMain::ShowPopup() {
  ++popupShown_;
  // This call returns at once and leaves the menu open, so code after ShowPopup runs before a
  // command is chosen.
  PUM_MENU1->popup(QCursor::pos());
}

// Switches the menu entries and the toolbar buttons together so that they cannot disagree. Paste
// is left out because it depends on what was cut or copied, not on the pressed item;
// SetPasteEnabled handles it.
void DocMain::EnableItemCommands(bool enabled) {
  for (QAction* a : {PUM_Property, PUM_Cut, PUM_Copy, PUM_Delete}) a->setEnabled(enabled);
  for (const char* key : {"delete", "property", "cut", "copy"}) {
    ToolbarButton(key)->setEnabled(enabled);
  }
}

void DocMain::SetPasteEnabled(bool enabled) {
  PUM_Paste->setEnabled(enabled);
  // Position 11 is "paste": newg, newu, separator, delete, separator, up, property, separator, cut
  // and copy take the ten places before it.
  ToolbarButton(11)->setEnabled(enabled);
  pasteMixed_ = !enabled;
}

}  // namespace orgchart
