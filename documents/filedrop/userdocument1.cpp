/*
 * Builds and drives a two-pane file window: a server folder on the left, a local folder on the
 * right, with a toolbar, a draggable splitter and popup menus. The constructor creates the
 * controls and icons; UserDocument_Show then reads the page address and asks the service for its
 * settings, and StartWith uses the reply to colour the panes and fill both lists. Server work is
 * handed to Run as two functions, one that talks to the server and one that shows the result,
 * joined by a shared buffer. The last clicked row, the pane in focus, the cabinet's right and the
 * busy flag are shared state that decides which commands are open. strServerDir being equal to
 * strRootDir means that the left pane shows the list of cabinets and not a folder inside one.
 */
#include "documents/filedrop/userdocument1.h"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QStandardPaths>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include <cmath>
#include <ctime>

#include "documents/common/transport.h"
#include "documents/filedrop/display.h"
#include "documents/filedrop/rules.h"
#include "documents/filedrop/shared.h"
#include "platform/controls/qtext.h"
#include "platform/host/host.h"
#include "platform/host/prompter.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"

namespace filedrop {
namespace {

using controls::Q;
using controls::WaitCursor;

const char kStartTitle[] = "共有書庫 - 起動";

// Takes red from bits 16-23, green from 8-15 and blue from 0-7 after the swap: a swapped value of
// 0x112233 gives red 17, green 34, blue 51.
QColor ColourOf(uint32_t bgr) {
  uint32_t rgb = BgrToRgb(bgr);
  return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// Both roles are set because lists and combos draw their background from Base, while plain widgets
// and frames draw it from Window. Without autoFillBackground a plain child widget would show its
// parent's colour instead.
void Paint(QWidget* w, uint32_t bgr) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, ColourOf(bgr));
  pal.setColor(QPalette::Base, ColourOf(bgr));
  w->setPalette(pal);
  w->setAutoFillBackground(true);
}

// The toolbar's buttons by position; the positions between them are separators.
struct ToolbarButton {
  // Counted from 1. The same number is the slot in `buttons` and the case in Toolbar1_ButtonClick,
  // so moving a button means changing those places too.
  int index;
  const char* key;
  const char* tip;
  // Position in ImageList1. SetImageList repeats these numbers in a table of its own, so a changed
  // picture has to be entered in both.
  int image;
};
const ToolbarButton kToolbarButtons[] = {
    {1, "Create", "フォルダの作成", 6}, {3, "Reload", "更新", 2},
    {4, "Local", "ローカルの表示・非表示", 1}, {6, "DownLoad", "ダウンロード", 3},
    {7, "Upload", "アップロード", 4}, {9, "Cut", "切取り", 7},
    {10, "Copy", "コピー", 8}, {11, "Paste", "貼付け", 9},
    {12, "Delete", "削除", 10}, {14, "Property", "プロパティ", 11}};

// How the local path combo shows a drive: its kind's name and picture.
struct DriveShown {
  // Shown when the drive has no label of its own; StartWith adds the path in brackets, so an
  // unlabelled fixed drive at "/" reads "ﾛｰｶﾙ ﾃﾞｨｽｸ(/)".
  const char* kind;
  int image;
};
DriveShown ShownAs(shell::DriveType type) {
  switch (type) {
    case shell::DriveType::Removable: return {"ﾘﾑｰﾊﾞﾌﾞﾙ ﾃﾞｨｽｸ", 13};
    case shell::DriveType::Fixed: return {"ﾛｰｶﾙ ﾃﾞｨｽｸ", 14};
    case shell::DriveType::Network: return {"ﾈｯﾄﾜｰｸ ﾄﾞﾗｲﾌﾞ", 15};
    case shell::DriveType::CdRom: return {"CD-ROM ﾄﾞﾗｲﾌﾞ", 16};
    case shell::DriveType::RamDisk: return {"RAM ﾄﾞﾗｲﾌﾞ", 17};
    default: return {"不明なドライブ", 11};
  }
}

// Gives both lists the same four columns and behaviour. It is a template so that the caller gets
// its own list type back and can assign the result straight to the member.
template <class List>
List* SetUpList(List* list, const QStringList& headers) {
  list->setColumnCount(4);
  list->setHeaderLabels(headers);
  list->setRootIsDecorated(false);
  // Lets Qt measure one row and reuse the height, which matters in folders with many rows; it
  // holds as long as no row is given a taller icon or text.
  list->setUniformRowHeights(true);
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setIconSize(QSize(16, 16));
  // Names are edited only through the rename commands (F2, the popup, a new folder).
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->header()->setStretchLastSection(false);
  list->setColumnWidth(0, 100);
  list->setColumnWidth(1, 50);
  list->setColumnWidth(2, 100);
  list->setColumnWidth(3, 120);
  // Size texts are padded to one width; a fixed-pitch font keeps them aligned.
  list->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  return list;
}

}  // namespace

// The controls have to exist before UserDocument_Initialize, since that puts icons on them.
// Nothing is requested from the server here; that starts with UserDocument_Show.
UserDocument1::UserDocument1(host::BrowserHost& browser, QWidget* parent)
    : QWidget(parent), browser_(browser) {
  setWindowTitle("filedrop");
  // Temporary names of uploads are written down on this machine, so that the next upload into a
  // folder removes those a killed or cut-off run of the tool left on the server.
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  // With no writable data folder the upload record folder keeps its default value, and the window
  // still opens.
  if (!data.isEmpty()) {
    QDir().mkpath(data);
    ftpOptions_.uploadRecordDir = (data + "/upload-names").toStdString();
  }
  BuildControls();
  UserDocument_Initialize();
}

// BuildPanes comes before ConnectPanes because the connections need the lists, combos and up
// buttons to exist.
void UserDocument1::BuildControls() {
  BuildTitle();
  BuildToolbar();
  BuildPanes();
  ConnectPanes();
  BuildServerMenu();
  BuildLocalMenu();
}

void UserDocument1::BuildTitle() {
  Image1 = new QLabel(this);
  Image1->setGeometry(4, 2, 30, 30);
  Label3 = new QLabel("共有書庫", this);
  QFont titleFont = Label3->font();
  titleFont.setPointSize(titleFont.pointSize() + 4);
  titleFont.setBold(true);
  Label3->setFont(titleFont);
  Label3->setGeometry(40, 4, 200, 26);
  Label4 = new QLabel("[ 戻　る ]", this);
  // The x of 0 is provisional: UserDocument_Resize moves the label to the right edge. A QLabel has
  // no clicked signal, so its press is caught in eventFilter.
  Label4->setGeometry(0, 10, 70, 18);
  Label4->setCursor(Qt::PointingHandCursor);
  Label4->installEventFilter(this);
  Image2 = new QFrame(this);
  Image2->setFrameShape(QFrame::HLine);
  Image2->setGeometry(3, 32, 100, 3);
  // Stays hidden and holds the location text, which StartWith copies into the visible Text1.
  Label2 = new QLabel(this);
  Label2->hide();
}

// Positions 1 to 15 of `buttons` are the toolbar's buttons and separators, 16 the path box.
void UserDocument1::BuildToolbar() {
  Toolbar1 = new QToolBar(this);
  Toolbar1->setIconSize(QSize(16, 16));
  Toolbar1->setGeometry(3, 36, 100, 28);
  // 17 slots let positions 1 to 16 be used as indexes directly; slot 0 stays null.
  buttons.assign(17, nullptr);
  for (int i = 1; i <= 15; ++i) {
    // Still null after the search means that the table has no button at this position: 2, 5, 8, 13
    // and 15 become separators.
    const ToolbarButton* def = nullptr;
    for (const ToolbarButton& d : kToolbarButtons) {
      if (d.index == i) def = &d;
    }
    if (!def) {
      buttons[i] = Toolbar1->addSeparator();
      continue;
    }
    QAction* a = Toolbar1->addAction(ImageList1.At(def->image), Q(def->tip));
    a->setObjectName(def->key);
    a->setToolTip(Q(def->tip));
    // Button 4 is a toggle: Qt flips its check mark on a click, while Command4_Click flips
    // flgLocalVisible. The two have to stay in step, which is why a splitter drop sets the check
    // mark too.
    if (i == 4) a->setCheckable(true);
    connect(a, &QAction::triggered, this, [this, i] { Toolbar1_ButtonClick(i); });
    buttons[i] = a;
  }
  // The toolbar takes over the box; the action it returns goes into slot 16.
  Text1 = new QLineEdit(Toolbar1);
  Text1->setReadOnly(true);
  buttons[16] = Toolbar1->addWidget(Text1);
}

// The two panes (path combo, up button and list each), the splitter between them, the bar
// that shows it being dragged, and the progress bar.
void UserDocument1::BuildPanes() {
  ImageCombo1 = new QComboBox(this);
  ImageCombo1->setToolTip("ホストディレクトリ階層を移動します");
  ImageCombo1->setIconSize(QSize(16, 16));
  ImageCombo2 = new QComboBox(this);
  ImageCombo2->setToolTip("ローカルディレクトリ階層を移動します");
  ImageCombo2->setIconSize(QSize(16, 16));
  cmdHostDirUP = new QToolButton(this);
  cmdHostDirUP->setToolTip("上へ");
  cmdLocalDirUP = new QToolButton(this);
  cmdLocalDirUP->setToolTip("上へ");

  // The 1 and 2 are the values that lngFocusPane also uses for the server and local pane.
  ListView1 = SetUpList(new PaneList(this, 1, this), {"ホストファイル名", "サイズ", "種類", "更新日時"});
  ListView2 = SetUpList(new PaneList(this, 2, this), {"ローカルファイル名", "サイズ", "種類", "更新日時"});
  // The filter goes on both the list and its viewport because Qt delivers key and focus events to
  // the list but mouse events to the viewport; eventFilter tells the two apart.
  for (QTreeWidget* list : {ListView1, ListView2}) {
    list->installEventFilter(this);
    list->viewport()->installEventFilter(this);
  }
  ImageCombo1->installEventFilter(this);
  ImageCombo2->installEventFilter(this);
  for (QTreeWidget* list : {static_cast<QTreeWidget*>(ListView1), static_cast<QTreeWidget*>(ListView2)}) {
    // A header emits sectionClicked only while its sections are clickable, and the column click
    // handlers depend on that signal.
    list->header()->setSectionsClickable(true);
    list->header()->setSortIndicatorShown(false);
  }

  Picture2 = new QFrame(this);
  Picture2->setCursor(Qt::SplitHCursor);
  Picture2->installEventFilter(this);
  Picture3 = new QFrame(this);
  // This grey has three equal bytes, so swapping red and blue leaves it unchanged.
  Paint(Picture3, 0x808080);
  Picture3->hide();

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setTextVisible(false);
}

void UserDocument1::ConnectPanes() {
  // The item click comes with the press, before the release that clears the selection of a
  // press on no item.
  connect(ListView1, &QTreeWidget::itemPressed, this,
          [this](QTreeWidgetItem* item) { ListView1_ItemClick(item); });
  connect(ListView1, &QTreeWidget::itemDoubleClicked, this, [this] { ListView1_DblClick(); });
  connect(cmdHostDirUP, &QToolButton::clicked, this, [this] { cmdHostDirUP_Click(); });
  // `activated` is sent for a choice by the user but not for setCurrentIndex, so StartWith can
  // preset both combos without starting a change of folder.
  connect(ImageCombo1, &QComboBox::activated, this, [this] { ImageCombo1_Click(); });
  connect(ImageCombo2, &QComboBox::activated, this, [this] { ImageCombo2_Click(); });
  connect(cmdLocalDirUP, &QToolButton::clicked, this, [this] { cmdLocalDirUP_Click(); });
  connect(ListView2, &QTreeWidget::itemPressed, this,
          [this](QTreeWidgetItem* item) { ListView2_ItemClick(item); });
  connect(ListView2, &QTreeWidget::itemDoubleClicked, this, [this] { ListView2_DblClick(); });
  connect(ListView1->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { ListView1_ColumnClick(column); });
  connect(ListView2->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { ListView2_ColumnClick(column); });
}

// PrepareServerMenu and SetToolbarState find some actions by the object names given here, and
// PrepareServerMenu reaches others by position. An action added or moved in this menu shifts those
// positions, so its index numbers have to follow.
void UserDocument1::BuildServerMenu() {
  PUMSERVER_Top = new QMenu(this);
  QAction* refresh = PUMSERVER_Top->addAction("最新の表示に更新");
  connect(refresh, &QAction::triggered, this, [this] { PUMSERVER_Refresh_Click(); });
  PUMSERVER_Top->addSeparator();
  for (const char* t : {"切り取り", "コピー", "貼り付け"}) PUMSERVER_Top->addAction(t)->setEnabled(false);
  PUMSERVER_Top->addSeparator();
  QAction* del = PUMSERVER_Top->addAction("削除");
  del->setObjectName("PUMSERVER_Delete");
  connect(del, &QAction::triggered, this, [this] { PUMSERVER_Delete_Click(); });
  PUMSERVER_Top->addSeparator();
  QAction* ren = PUMSERVER_Top->addAction("名前の変更");
  ren->setObjectName("PUMSERVER_Rename");
  connect(ren, &QAction::triggered, this, [this] { PUMSERVER_Rename_Click(); });
  PUMSERVER_Top->addSeparator();
  QAction* mk = PUMSERVER_Top->addAction("フォルダの作成");
  mk->setObjectName("PUMSERVER_MakeFolder");
  connect(mk, &QAction::triggered, this, [this] { PUMSERVER_MakeFolder_Click(); });
}

// Unlike the server menu, this one has no preparation step before it opens, so its actions need no
// object names.
void UserDocument1::BuildLocalMenu() {
  PUM1_Top = new QMenu(this);
  connect(PUM1_Top->addAction("最新の表示に更新"), &QAction::triggered, this,
          [this] { PUM1_Reflesh_Click(); });
  PUM1_Top->addSeparator();
  for (const char* t : {"切り取り", "コピー", "貼り付け"}) PUM1_Top->addAction(t)->setEnabled(false);
  PUM1_Top->addSeparator();
  connect(PUM1_Top->addAction("削除"), &QAction::triggered, this, [this] { PUM1_DELETE_Click(); });
  PUM1_Top->addSeparator();
  connect(PUM1_Top->addAction("名前の変更"), &QAction::triggered, this,
          [this] { PUM1_Rename_Click(); });
  PUM1_Top->addSeparator();
  connect(PUM1_Top->addAction("プロパティ"), &QAction::triggered, this,
          [this] { PUM1_Property_Click(); });
}

void UserDocument1::UserDocument_Initialize() {
  SetImageList();
  // The window starts with the server pane alone; while this is false UserDocument_Resize holds
  // the splitter at the right edge.
  flgLocalVisible = false;
}

// Clearing the list also drops the icons that GetIconKey added for file types, so positions stored
// in rows made earlier no longer hold after another call.
void UserDocument1::SetImageList() {
  ImageList1.Clear();
  FillImageList(ImageList1);
  // The toolbar and the up buttons show the design pictures.
  const int images[] = {0, 6, 0, 2, 1, 0, 3, 4, 0, 7, 8, 9, 10, 0, 11};
  // Index and toolbar position are the same here; a 0 marks a separator. For example i = 4 gives
  // the toggle picture 1, which StartWith later replaces with picture 30.
  for (int i = 1; i < static_cast<int>(std::size(images)); ++i) {
    if (buttons.size() > static_cast<size_t>(i) && buttons[i] && images[i]) {
      buttons[i]->setIcon(ImageList1.At(images[i]));
    }
  }
  if (cmdHostDirUP) cmdHostDirUP->setIcon(ImageList1.At(5));
  if (cmdLocalDirUP) cmdLocalDirUP->setIcon(ImageList1.At(5));
  if (Image1) Image1->setPixmap(ImageList1.At(1).pixmap(30, 30));
}

// The key goes in as the item's user data, apart from the visible text: for the folders and drives
// it is the path, so the text can be a friendly name.
void UserDocument1::AddComboItem(QComboBox* combo, const std::string& key, const std::string& text,
                                 int image) {
  combo->addItem(ImageList1.At(image), Q(text), Q(key));
}

// True means only that the request for the settings was handed over; the panes are filled later by
// StartWith. An address that cannot be parsed shows a message, goes back a page and returns false.
bool UserDocument1::UserDocument_Show() {
  Location loc;
  if (!ParseLocation(browser_.LocationURL(), browser_.LocationName(), loc)) {
    host::MsgBox("URLを認識できないため、起動できません。", host::MsgButtons::Ok,
                 host::MsgIcon::Critical, kStartTitle);
    browser_.GoBack();
    return false;
  }
  // Both members have to be set before the request, since RequestServiceInfo builds its site from
  // them.
  strRequestASP = loc.requestASP;
  pageServer_ = loc.firstServer;
  RequestServiceInfo();
  return true;
}

// Asks the server the page came from, because strHostName is not known until the reply is parsed.
// The reply lives in a shared string: the first function fills it, the second passes it to
// StartWith, and it lasts as long as either of them holds it.
void UserDocument1::RequestServiceInfo() {
  TransferSite first;
  first.hostName = pageServer_;
  first.requestASP = strRequestASP;
  auto reply = std::make_shared<std::string>();
  // One record of the service's address, folder and three colours: another program's text
  // (an empty reply included) is not it.
  Run(
      first,
      [reply](TransferEngine& e) { *reply = docs::CheckRecord(e.Request("ReqNo=01"), "ctccc"); },
      [this, reply] { StartWith(*reply); });
}

// Second half of the start-up, run with the reply to RequestServiceInfo. A refused session is
// tested before parsing, since such a reply holds no settings and would otherwise end in the error
// message. What follows has an order as well: colours and folders, then the layout, then the two
// lists.
void UserDocument1::StartWith(const std::string& reply) {
  // A session the service refuses (a cookie file from before it restarted, one that ended)
  // leads to the login, as no session does, and the start-up asks again with the new one. A
  // cancelled login ends the document.
  if (docs::IsSessionRefused(reply)) {
    if (browser_.RenewSession(this)) {
      // This ends in StartWith again, so a second refusal brings up the login once more;
      // cancelling it leaves the loop.
      RequestServiceInfo();
    } else {
      browser_.GoBack();
    }
    return;
  }
  ServiceInfo info;
  // Without the server's address and folder nothing can be listed: a failed or short reply
  // ends the document instead of listing from empty values.
  if (!ParseServiceInfo(reply, info)) {
    host::MsgBox(ReplyAnd(reply, pageServer_, "共有書庫の情報を取得できないため、起動できません。"),
                 host::MsgButtons::Ok, host::MsgIcon::Critical, kStartTitle);
    browser_.GoBack();
    return;
  }
  strHostName = info.hostName;
  strRootDir = info.rootDir;
  Paint(this, info.mainColor);
  Paint(Picture2, info.mainColor);
  Paint(ListView1, info.serverColor);
  Paint(ImageCombo1, info.serverColor);
  Paint(ListView2, info.localColor);
  Paint(ImageCombo2, info.localColor);
  // Starting at the root makes the first listing the list of cabinets. SetServerList,
  // ListView1_ItemClick, SetToolbarState and PrepareServerMenu repeat this comparison, so both
  // strings have to be kept in the same spelling.
  strServerDir = strRootDir;

  shell::Provider& provider = shell::CurrentProvider();
  const std::string desktop = provider.DesktopFolder();
  if (!desktop.empty()) {
    // A desktop without its own folder shows the home folder: the entry then says so.
    const bool home = QDir(Q(desktop)) == QDir::home();
    const std::string shown = home ? QDir::home().dirName().toStdString() : "デスクトップ";
    // dirName is empty when the home folder is the file system root; the path itself is then the
    // text, so the entry is not blank.
    AddComboItem(ImageCombo2, desktop, shown.empty() ? desktop : shown, home ? 20 : 18);
    strLocalDir = desktop;
  } else {
    AddComboItem(ImageCombo2, "デスクトップ", "デスクトップ", 18);
  }
  const std::string documents = provider.DocumentsFolder();
  AddComboItem(ImageCombo2, documents.empty() ? "マイドキュメント" : documents, "マイドキュメント", 21);
  for (const shell::Drive& d : provider.Drives()) {
    const DriveShown shown = ShownAs(d.type);
    const std::string name = d.label.empty() ? shown.kind : d.label;
    AddComboItem(ImageCombo2, d.path, name + "(" + d.path + ")", shown.image);
  }
  AddComboItem(ImageCombo1, strRootDir, "共有書庫", 1);
  ImageCombo2->setCurrentIndex(0);
  ImageCombo1->setCurrentIndex(0);
  buttons[4]->setIcon(ImageList1.At(30));

  const double W = width();
  // Remembers the middle as the place to which Command4_Click opens the local pane; the splitter
  // itself starts at the right edge.
  lngSplitPos = RoundEven(W / 2);
  const double x = W - 4;
  Picture2->move(static_cast<int>(x), Picture2->y());
  ApplyPaneLayout(x, 0, true);
  // Applies to very narrow windows. At a width of 12, x is 8 and x - 4 is not above 4, so the list
  // gets 8 pixels here; at 13 the width from ApplyPaneLayout stands.
  if (!(x - 4 > 4)) ListView1->resize(static_cast<int>(std::max(W - 4, 0.0)), ListView1->height());

  ListView1->clear();
  Label2->setText("共有書庫");
  Text1->setText(Label2->text());
  SetLocalList();
  SetServerList();
}

void UserDocument1::UserDocument_Terminate() {
  hInternet.reset();
}

// ---------------------------------------------------------------------------------------------
// Server pane

void UserDocument1::SetItemIcon(QTreeWidgetItem* item, int position) {
  item->setIcon(0, ImageList1.At(position));
  // The position is stored beside the icon because a QIcon cannot tell which entry of ImageList1
  // it came from.
  item->setData(0, kIconRole, position);
}

// Lists strServerDir into the left pane. ShowServerList appends its rows, so the caller has to
// clear ListView1 first. `then` runs after the result has been shown, and also after a failed
// listing whose error message was shown, so it must not assume that there are new rows.
void UserDocument1::SetServerList(std::function<void()> then) {
  const bool cabinetList = strServerDir == strRootDir;
  ListView1->headerItem()->setText(0, cabinetList ? "キャビネット名" : "ファイル名");
  // Assigning the new session destroys the previous one.
  hInternet = std::make_unique<inet::FtpSession>(ftpOptions_);
  auto listing = std::make_shared<ServerListing>();
  // Folder, list kind and open folder are captured as copies, so the job works on the values of
  // this moment even if the members change before it is done.
  Run([listing, dir = strServerDir, cabinetList, open = strOpenFolderCD](TransferEngine& e) {
        *listing = e.ListServer(dir, cabinetList, open);
      },
      [this, listing, cabinetList, then = std::move(then)] {
        ShowServerList(*listing, cabinetList);
        if (then) then();
      });
}

// Turns a finished listing into rows, or into a message when it failed. On failure it returns
// before listedDir_ and listed_ are touched, so these still describe the last listing that worked.
void UserDocument1::ShowServerList(const ServerListing& listing, bool cabinetList) {
  switch (listing.status) {
    case ServerListing::kServiceFailed:
      host::MsgBox(ReplyAnd(listing.reply, strHostName, kListFailed), host::MsgButtons::Ok,
                   host::MsgIcon::None, kServiceTitle);
      return;
    case ServerListing::kNoConnection:
      host::MsgBox("ＦＴＰ接続が確立していません。", host::MsgButtons::Ok, host::MsgIcon::Critical,
                   kServiceTitle);
      return;
    case ServerListing::kListingFailed:
      host::MsgBox(InetErrorText(listing.error, listing.reply), host::MsgButtons::Ok,
                   host::MsgIcon::None, "");
      return;
    case ServerListing::kListed:
      break;
  }
  listedDir_ = listing.listedDir;
  listed_ = listing.listed;
  size_t widest = 0;
  QList<QTreeWidgetItem*> rowsMade;
  for (const ServerEntry& e : listing.entries) {
    auto* item = new QTreeWidgetItem;
    rowsMade.append(item);
    item->setText(0, Q(e.name));
    item->setText(3, Q(FormatDate(e.lastWrite.year, e.lastWrite.month, e.lastWrite.day,
                                  e.lastWrite.hour, e.lastWrite.minute)));
    if (e.kind != ServerEntry::kFile) {
      // The first letter of the key tells folders (D) from files (F), and the rest is the server's
      // code; ListView1_ItemClick cuts the letter off again.
      item->setData(0, kKeyRole, Q("D" + e.code));
      SetItemIcon(item, cabinetList ? 1 : 19);
      // Packs right and base path into one text that is split at the first comma: "Z,/docs" gives
      // "Z" and "/docs". The path may hold further commas, the right may not.
      if (cabinetList) item->setData(0, kTagRole, Q(e.right + "," + e.basePath));
      item->setText(2, cabinetList ? "キャビネット" : kFolderType);
      continue;
    }
    // Keyed by the file's own name on the server (its bytes where two names read alike), which
    // every command of the row sends.
    item->setData(0, kKeyRole, Q("F" + e.code));
    // 26 is the picture for a file with none of its own. ICO, EXE and LNK files are looked up by
    // name, others by extension, and an EXE without a picture gets 25. IndexOf gives 0 for a
    // missing key, so 0 counts as not found.
    int icon = 26;
    const bool known = GetIconKey(e.name);
    const std::string ext = UpperExtension(e.name);
    if (ext == "ICO" || ext == "EXE" || ext == "LNK") {
      if (known && ImageList1.IndexOf(e.name)) icon = ImageList1.IndexOf(e.name);
      else if (!known && ext == "EXE") icon = 25;
    } else if (!ext.empty() && known && ImageList1.IndexOf(ext)) {
      icon = ImageList1.IndexOf(ext);
    }
    SetItemIcon(item, icon);
    const std::string kb = KbNumber(e.size);
    // The longest number is known only after the last row, so the size texts are padded in a
    // second loop. Numbers of 1 and 5 characters leave 5 here.
    widest = std::max(widest, kb.size());
    item->setText(1, Q(kb + " KB"));
    item->setText(2, Q(TypeNameFor(e.name, [this](const std::string& x) {
      std::string r;
      GetFileTypeName(x, r);
      return r;
    })));
  }
  // The rows are finished before they go into the list in one step: a big folder would
  // otherwise update the view once per row and per text.
  for (QTreeWidgetItem* item : rowsMade) {
    item->setText(1, Q(PadSize(item->text(1).toStdString(), widest)));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  }
  // The rows were made without a parent; from here on the list owns and deletes them.
  ListView1->addTopLevelItems(rowsMade);
  ListView1->FitColumns();
}

// Receives a finished name edit and passes it on by pane number, 1 for the server and 2 for the
// local list.
void UserDocument1::ItemEdited(int pane, QTreeWidgetItem* item, const QString& newText) {
  // An edit begun before a command that ends while it runs: the name stays, and the user
  // learns why.
  if (busy_) {
    RefuseWhileBusy();
    return;
  }
  if (pane == 1) ServerItemEdited(item, newText);
  if (pane == 2) LocalItemEdited(item, newText);
}

void UserDocument1::ListView1_ItemClick(QTreeWidgetItem* item) {
  if (!item) return;
  // Drops the D or F in front: "Freport.txt" becomes "report.txt". substr(1) throws on an empty
  // string, so each row of this list needs a key, even if it is just the letter.
  strHostSelItem = item->data(0, kKeyRole).toString().toStdString().substr(1);
  // Right and base path are taken over only while cabinets are listed. Inside a cabinet the rows
  // carry no such tag, and the values of the cabinet clicked last stay in force for the toolbar
  // and the popup.
  if (strServerDir == strRootDir) {
    const std::string tag = item->data(0, kTagRole).toString().toStdString();
    const size_t comma = tag.find(',');
    strCabinetRight = tag.substr(0, comma);
    // Without a comma the whole tag is the right, and the path is empty.
    strHttpBasePath = comma == std::string::npos ? "" : tag.substr(comma + 1);
  }
  lngFocusPane = 1;
  SetToolbarState();
  buttons[6]->setEnabled(true);
}

// Shows the error that inet recorded last, so it has to be called before another inet call can
// replace that record.
void UserDocument1::fncStrGetInetError() {
  host::MsgBox(InetErrorText(inet::LastError(), inet::LastResponseInfo()), host::MsgButtons::Ok,
               host::MsgIcon::None, "");
}

void UserDocument1::PUMSERVER_Refresh_Click() {
  // Leaves before the list is cleared, so a refresh during a running command does not empty the
  // pane.
  if (busy_) return;
  ListView1->clear();
  SetServerList();
}

void UserDocument1::Command1_Click() {
  if (busy_) return;
  ListView1->clear();
  ListView2->clear();
  SetLocalList();
  SetServerList();
}

// ---------------------------------------------------------------------------------------------
// Local pane

void UserDocument1::GetFileTypeName(const std::string& ext, std::string& result) {
  result = shell::CurrentProvider().TypeName(ext);
}

// More than a test: a picture found for the first time is added to ImageList1, and true means that
// the key is now there. ICO, EXE and LNK files use `name` itself as key, other files their
// upper-case extension, so callers have to look up the position with that same key.
bool UserDocument1::GetIconKey(const std::string& name) {
  const std::string ext = UpperExtension(name);
  if (ext == "ICO") {
    if (ImageList1.IndexOf(name)) return true;
    QIcon icon(Q(name));
    QPixmap pm(Q(name));
    if (pm.isNull()) return false;
    // Fits the picture into 16 by 16 and keeps its shape: one of 32 by 16 becomes 16 by 8.
    ImageList1.Add(name, QIcon(pm.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    return true;
  }
  if (ext == "EXE" || ext == "LNK") {
    // Programs and shortcuts of this desktop carry no icon of their own in the file.
    return ImageList1.IndexOf(name) != 0;
  }
  // Files without an extension, or with one ending in an underscore such as "EX_", keep the
  // caller's default picture.
  if (ext.empty() || ext.back() == '_') return false;
  // An extension already in the list is answered from there, so the desktop is not asked again for
  // each file of that type.
  if (ImageList1.IndexOf(ext)) return true;
  QIcon icon = shell::CurrentProvider().TypeIcon(ext);
  if (icon.isNull()) return false;
  ImageList1.Add(ext, Draw16(icon));
  return true;
}

// Lists strLocalDir into the right pane, folders above files. A first pass makes the rows and
// finds the widest size; a second pads the sizes and picks the icons. The pane is cleared before
// the folder is checked, so a missing folder leaves it empty behind the message.
void UserDocument1::SetLocalList() {
  ListView2->clear();
  size_t widest = 0;
  WaitCursor wait;
  std::string dir = strLocalDir;
  // The ending slash is needed where `full` joins folder and name. An empty folder becomes "/",
  // the file system root.
  if (dir.empty() || dir.back() != '/') dir += "/";
  QDir qdir(Q(dir));
  if (!qdir.exists()) {
    // Lifts the wait cursor while the message waits for an answer, then puts it back so that the
    // stack of override cursors is as deep as before.
    QApplication::restoreOverrideCursor();
    host::MsgBox("エラー番号: 76\r\nパスが見つかりません。\r\n", host::MsgButtons::OkCancel,
                 host::MsgIcon::Critical, kServiceTitle);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    return;
  }
  // Hidden (dot) files stay out of the pane, as a desktop file manager shows a folder.
  const QDir::Filters hidden = QDir::System | QDir::NoDotAndDotDot;
  for (const QFileInfo& fi : qdir.entryInfoList(QDir::Dirs | hidden, QDir::NoSort)) {
    auto* item = new QTreeWidgetItem(ListView2);
    item->setText(0, fi.fileName());
    item->setData(0, kKeyRole, "D" + fi.fileName());
    SetItemIcon(item, 19);
    item->setText(2, kFolderType);
    item->setText(3, fi.lastModified().toString("yyyy/MM/dd HH:mm"));
  }
  for (const QFileInfo& fi : qdir.entryInfoList(QDir::Files | hidden, QDir::NoSort)) {
    auto* item = new QTreeWidgetItem(ListView2);
    item->setText(0, fi.fileName());
    item->setData(0, kKeyRole, "F" + fi.fileName());
    SetItemIcon(item, 26);
    const std::string name = fi.fileName().toStdString();
    item->setText(2, Q(TypeNameFor(name, [this](const std::string& x) {
      std::string r;
      GetFileTypeName(x, r);
      return r;
    })));
    const std::string kb = KbNumber(fi.size());
    widest = std::max(widest, kb.size());
    item->setText(1, Q(kb + " KB"));
    item->setText(3, fi.lastModified().toString("yyyy/MM/dd HH:mm"));
  }
  for (int i = 0; i < ListView2->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = ListView2->topLevelItem(i);
    item->setText(1, Q(PadSize(item->text(1).toStdString(), widest)));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    // Folder rows already have their icon; the kind column is what marks them here, so both places
    // have to use the same text.
    if (item->text(2) == kFolderType) continue;
    const std::string full = dir + item->text(0).toStdString();
    const std::string ext = UpperExtension(full);
    // Gets the full path, so an ICO file can be read from disk and two of the same name in
    // different folders get separate keys.
    const bool known = GetIconKey(full);
    if (ext != "EXE" && ext != "ICO" && ext != "LNK") {
      if (known && ImageList1.IndexOf(ext)) SetItemIcon(item, ImageList1.IndexOf(ext));
    } else if (known && ImageList1.IndexOf(full)) {
      SetItemIcon(item, ImageList1.IndexOf(full));
    } else if (!known && ext == "EXE") {
      SetItemIcon(item, 25);
    }
  }  ListView2->FitColumns();
}

// ---------------------------------------------------------------------------------------------
// Toolbar and layout

void UserDocument1::SetToolbarState() {
  auto selected = [](QTreeWidget* list) { return !list->selectedItems().isEmpty(); };
  auto set = [this](int i, bool on) { buttons[i]->setEnabled(on); };
  if (busy_) return;  // the running command keeps every other one off
  const bool atList = strServerDir == strRootDir;
  QAction* makeFolder = PUMSERVER_Top->findChild<QAction*>("PUMSERVER_MakeFolder");
  // 0 stands for the path combos, 1 for the server list, 2 for the local list. Refresh and the
  // pane toggle are on in all three; the rest depends on the selection and, for the server, on the
  // folder and the cabinet's right.
  switch (lngFocusPane) {
    case 0:
      for (int i : {1, 6, 7, 9, 10, 11, 12, 14}) set(i, false);
      set(3, true);
      set(4, true);
      break;
    case 1:
      if (atList) {
        set(1, false);
      } else if (strCabinetRight == "Z") {
        set(1, true);
      }
      set(3, true);
      set(4, true);
      set(6, selected(ListView1));
      set(7, false);
      for (int i : {9, 10, 11}) set(i, false);
      set(12, !atList && selected(ListView1));
      set(14, false);
      // Keeps the popup's entry in line with the toolbar: inside a cabinet, making a folder needs
      // the right "Z".
      if (!atList && makeFolder) makeFolder->setEnabled(strCabinetRight == "Z");
      break;
    case 2:
      for (int i : {1, 6, 9, 10, 11}) set(i, false);
      set(3, true);
      set(4, true);
      set(7, selected(ListView2));
      set(12, selected(ListView2));
      set(14, true);
      break;
    default:
      break;
  }
}

void UserDocument1::Label4_MouseDown(int button) {
  // The back link: the folder pages of the groupware, in the frame "main".
  if (button == 1) browser_.NavigateTo("../../../../folder/folder_base.asp", "main");
}

// Sets the popup up from the current folder, right and selection, so it has to run just before the
// menu opens. With "Z" delete, rename and make folder are on. With "R" delete and rename are shown
// greyed and make folder is hidden. Other rights allow delete and rename, unless the first
// selected row counts as a folder.
void UserDocument1::PrepareServerMenu() {
  auto action = [this](const char* name) { return PUMSERVER_Top->findChild<QAction*>(name); };
  const QList<QAction*> all = PUMSERVER_Top->actions();
  // Order: refresh, sep0, cut, copy, paste, sep1, delete, sep2, rename, sep3, make folder.
  for (int i = 2; i <= 4; ++i) all[i]->setEnabled(false);
  const bool atList = strServerDir == strRootDir;
  // Runs each time so that entries hidden by an earlier call come back. In the cabinet list just
  // refresh and the greyed cut, copy and paste remain.
  for (int i = 5; i < all.size(); ++i) all[i]->setVisible(!atList);
  if (atList) return;
  QAction* del = action("PUMSERVER_Delete");
  QAction* ren = action("PUMSERVER_Rename");
  QAction* mk = action("PUMSERVER_MakeFolder");
  if (strCabinetRight == "Z") {
    del->setEnabled(true);
    ren->setEnabled(true);
    mk->setEnabled(true);
    return;
  }
  // Position 9 is the separator above make folder; it goes too, so that the menu does not end in a
  // line.
  all[9]->setVisible(false);
  mk->setVisible(false);
  bool allowed = strCabinetRight != "R";
  if (ListView1->topLevelItemCount() > 0) {
    QTreeWidgetItem* sel = ListView1->selectedItems().isEmpty() ? nullptr : ListView1->selectedItems().first();
    if (sel && sel->text(2) == "ファイル フォルダ") allowed = false;
  }
  del->setEnabled(allowed);
  ren->setEnabled(allowed);
}

// Gets the position from kToolbarButtons. Delete serves both panes and follows lngFocusPane, so it
// does nothing while a path combo has the focus.
void UserDocument1::Toolbar1_ButtonClick(int index) {
  switch (index) {
    case 1:
      PUMSERVER_MakeFolder_Click();
      break;
    case 3:
      Command1_Click();
      break;
    case 4:
      Command4_Click();
      break;
    case 6:
      Command3_Click();
      break;
    case 7:
      Command2_Click();
      break;
    case 12:
      if (lngFocusPane == 1) PUMSERVER_Delete_Click();
      if (lngFocusPane == 2) PUM1_DELETE_Click();
      break;
    case 14:
      PUM1_Property_Click();
      break;
    default:
      break;
  }
}

// Lays out both panes for a splitter whose left edge is at x. The splitter itself is not moved, so
// callers do that themselves; tops and heights stay as they are.
void UserDocument1::ApplyPaneLayout(double x, double floor, bool hiddenResize) {
  PaneConstants c;
  c.width = width();
  c.splitterWidth = Picture2->width();
  c.imageCombo1Left = ImageCombo1->x();
  c.upButtonWidth = cmdHostDirUP->width();
  const PaneGeometry g = PaneLayout(x, c, floor, hiddenResize);
  // Rounds to the nearest pixel and turns negative sizes into 0: 100.5 becomes 101, -3 becomes 0.
  auto px = [](double v) { return static_cast<int>(std::lround(std::max(v, 0.0))); };
  ListView1->resize(px(g.listView1Width), ListView1->height());
  ListView2->move(px(g.listView2Left), ListView2->y());
  ListView2->resize(px(g.listView2Width), ListView2->height());
  ImageCombo1->resize(px(g.imageCombo1Width), ImageCombo1->height());
  cmdHostDirUP->move(px(g.hostUpLeft), cmdHostDirUP->y());
  ImageCombo2->move(px(g.imageCombo2Left), ImageCombo2->y());
  ImageCombo2->resize(px(g.imageCombo2Width), ImageCombo2->height());
  cmdLocalDirUP->move(px(g.localUpLeft), cmdLocalDirUP->y());
}

// Fits everything to the window's current size. The order matters: the local list takes the width
// that the server list leaves, and the splitter and progress bar use the server list's new height.
void UserDocument1::UserDocument_Resize() {
  const int W = width(), H = height();
  auto nz = [](int v) { return std::max(v, 0); };
  Image2->resize(nz(W - 6), 3);
  Label4->move(W - Label4->width() - 6, Label4->y());
  Toolbar1->resize(nz(W - 6), Toolbar1->height());
  // The last button stretches over the rest of the toolbar, holding the location text.
  int left = 0;
  for (int i = 1; i <= 15; ++i) {
    if (QWidget* w = Toolbar1->widgetForAction(buttons[i])) left += w->sizeHint().width() + 1;
  }
  // The path box gets what the buttons leave, but at least 40 pixels, so it stays visible in a
  // narrow window.
  Text1->setFixedWidth(std::max(nz(Toolbar1->width() - left - 16), 40));
  // With the local pane closed the splitter follows the right edge. With it open the splitter
  // stays put, and the local list takes up the change in width.
  if (!flgLocalVisible) {
    Picture2->move(W - 4, Picture2->y());
    ApplyPaneLayout(W - 4, 0, true);
  }
  ListView2->resize(nz(W - ListView1->width() - Picture2->width() - 6), nz(H - 100));
  // With the list's top at 89, a window 600 high gives a list of 500 that ends at 589; the
  // progress bar then starts at 591 and its 9 pixels reach 600.
  ListView1->resize(ListView1->width(), nz(H - 100));
  Picture2->resize(Picture2->width(), nz(ImageCombo1->height() + ListView1->height()));
  ImageCombo2->resize(nz(ListView2->width() - cmdLocalDirUP->width() - 5), ImageCombo2->height());
  // Places the up button 2 pixels after the combo, or at the window's edge when that would lie
  // beyond it.
  const int s = ImageCombo2->x() + ImageCombo2->width() + 2;
  cmdLocalDirUP->move(s > W ? W : s, cmdLocalDirUP->y());
  Label2->resize(nz(W - 186), Label2->height());
  ProgressBar1->move(ProgressBar1->x(), ListView1->y() + ListView1->height() + 2);
  ProgressBar1->resize(nz(W - 6), ProgressBar1->height());
}

void UserDocument1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // First sizing: design positions.
  if (ListView1->y() != 89) {
    ImageCombo1->setGeometry(2, 67, 100, 22);
    ImageCombo2->setGeometry(0, 67, 100, 22);
    cmdHostDirUP->setGeometry(0, 67, 39, 22);
    cmdLocalDirUP->setGeometry(0, 67, 39, 22);
    ListView1->setGeometry(2, 89, 100, 100);
    ListView2->setGeometry(0, 89, 100, 100);
    Picture2->setGeometry(0, 65, 2, 100);
    ProgressBar1->setGeometry(3, 0, 100, 9);
  }
  UserDocument_Resize();
}

// Opens or closes the local pane by moving the splitter through the positions that ToggleSteps
// returns. Both panes are laid out at each one, and the last position is where the splitter stays.
void UserDocument1::Command4_Click() {
  flgLocalVisible = !flgLocalVisible;
  for (double i : ToggleSteps(flgLocalVisible, width(), Picture2->x(), lngSplitPos)) {
    Picture2->move(static_cast<int>(i), Picture2->y());
    ApplyPaneLayout(i, 10, false);
  }
}

void UserDocument1::Picture2_MouseDown(int button, double) {
  if (button != 1) return;
  Picture3->setGeometry(Picture2->x() - 10, Picture2->y(), Picture2->width() * 2, Picture2->height());
  Picture3->show();
  // Without this the bar could be drawn behind the lists.
  Picture3->raise();
}

void UserDocument1::Picture2_MouseMove(int button, double x) {
  if (button != 1) return;
  // x is measured from the splitter, which stays in place during the drag, so the sum is a window
  // position: with the splitter at 400 and x at -50 the bar goes to 350.
  Picture3->move(static_cast<int>(Picture2->x() + x), Picture3->y());
}

// The panes change only here, when the button is let go; until then just the grey bar moves. The
// drop also decides whether the local pane counts as open, and the new place is remembered for the
// next toggle.
void UserDocument1::Picture2_MouseUp(int button, double x) {
  if (button != 1) return;
  Picture3->hide();
  const SplitterDrop d = DropSplitterAt(Picture2->x(), x, width());
  flgLocalVisible = d.localVisible;
  // setChecked does not send `triggered`, so this corrects the button without running
  // Command4_Click.
  buttons[4]->setChecked(d.localVisible);
  lngSplitPos = d.splitPos;
  Picture2->move(static_cast<int>(d.splitterLeft), Picture2->y());
  ApplyPaneLayout(d.splitterLeft, 0, false);
}

// Sees the watched controls' events before they do. True ends an event here, as for the splitter,
// F2, Ctrl+A and the back link. Presses and releases in the lists are just noted and passed on,
// since Qt still has to select the row and send itemPressed, which sets the item that the release
// then checks.
bool UserDocument1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Picture2) {
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseMove ||
        event->type() == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(event);
      // A move event names no button in button(), and a release no longer lists its button in
      // buttons(). Joining the two recognises the left button in all three events; anything else
      // counts as 2.
      const int button = (me->buttons() | me->button()) & Qt::LeftButton ? 1 : 2;
      const double x = me->position().x();
      if (event->type() == QEvent::MouseButtonPress) Picture2_MouseDown(button, x);
      if (event->type() == QEvent::MouseMove) Picture2_MouseMove(button, x);
      if (event->type() == QEvent::MouseButtonRelease) Picture2_MouseUp(button, x);
      return true;
    }
  }
  if (event->type() == QEvent::FocusIn) {
    if (watched == ImageCombo1 || watched == ImageCombo2) lngFocusPane = 0;
    else if (watched == ListView1) lngFocusPane = 1;
    else if (watched == ListView2) lngFocusPane = 2;
    else return QWidget::eventFilter(watched, event);
    SetToolbarState();
  }
  // A press in a list forgets the last clicked item; the click that follows on an item sets it
  // again, so an empty value means the press hit no item.
  if (watched == ListView1->viewport() && event->type() == QEvent::MouseButtonPress) {
    strHostSelItem.clear();
    flgHostPopupShown = false;
    flgHostRightButton = static_cast<QMouseEvent*>(event)->button() == Qt::RightButton;
  }
  if (watched == ListView2->viewport() && event->type() == QEvent::MouseButtonPress) {
    strLocalSelItem.clear();
    flgLocalPopupShown = false;
    flgLocalRightButton = static_cast<QMouseEvent*>(event)->button() == Qt::RightButton;
  }
  if ((watched == ListView1->viewport() || watched == ListView2->viewport()) &&
      event->type() == QEvent::MouseButtonRelease) {
    const bool server = watched == ListView1->viewport();
    auto* me = static_cast<QMouseEvent*>(event);
    // No item was pressed, so the release is on empty space and removes the selection before the
    // menu and toolbar are worked out from it.
    if ((server ? strHostSelItem : strLocalSelItem).empty()) (server ? ListView1 : ListView2)->clearSelection();
    bool& right = server ? flgHostRightButton : flgLocalRightButton;
    if (right && busy_) right = false;  // no menu of commands while one runs
    if (right) {
      // Reset before exec, because exec handles further events until the menu closes, and a
      // release among them must not open a second menu.
      right = false;
      if (server) PrepareServerMenu();
      (server ? PUMSERVER_Top : PUM1_Top)->exec(me->globalPosition().toPoint());
      (server ? flgHostPopupShown : flgLocalPopupShown) = true;
    }
    lngFocusPane = server ? 1 : 2;
    SetToolbarState();
  }
  if (watched == ListView1 && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_F2) {
    PUMSERVER_Rename_Click();
    return true;
  }
  if (watched == ListView2 && event->type() == QEvent::KeyPress) {
    auto* ke = static_cast<QKeyEvent*>(event);
    if (ke->key() == Qt::Key_F2) {
      PUM1_Rename_Click();
      return true;
    }
    // Needs Ctrl alone, so Ctrl+Shift+A passes through. Returning true keeps Qt's own select-all
    // from running as well.
    if (ke->key() == Qt::Key_A && ke->modifiers() == Qt::ControlModifier) {
      SelectAllLocal();
      return true;
    }
  }
  if (watched == Label4 && event->type() == QEvent::MouseButtonPress) {
    Label4_MouseDown(static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton ? 1 : 2);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace filedrop
