// UserDocument1: the folder-transfer document. The server pane (cabinets, folders and files of
// the groupware's shared cabinet, listed through the cabinet service and the FTP server) on the
// left, the local pane on the right, a splitter between them, one toolbar for both.
//
// The document's state lives in the fields below, named as the rest of the system names them;
// its controls are public so that tests can reach them as a user would.
//
// Every request to the cabinet service and the FTP server, and every copy of dropped files,
// runs on a worker thread in a TransferEngine of its own; the window learns the end from the
// worker's finished signal and goes on from there, and it refuses every other command
// meanwhile. Closing the window cancels the running work first.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "documents/filedrop/engine.h"
#include "documents/filedrop/imagelist.h"
#include "platform/inet/ftp.h"

#include <QTreeWidget>

class QAction;
class QCloseEvent;
class QMimeData;
class QThread;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QToolBar;
class QToolButton;

namespace host {
class BrowserHost;
}

namespace filedrop {

// Roles of the list items' data.
enum ItemRole { kKeyRole = Qt::UserRole + 1, kTagRole, kIconRole, kDimmedRole };

// The MIME type that marks the document's own drags (the panes' rows), so that a drop tells
// them apart from files offered by other programs.
inline constexpr const char* kOwnDragType = "application/x-filedrop-rows";

class UserDocument1;
class WindowUi;

// A list pane: a report-style list whose drags and drops go to the document's handlers.
class PaneList : public QTreeWidget {
  Q_OBJECT
 public:
  PaneList(UserDocument1* doc, int index, QWidget* parent);

  // Opens the item's name for editing. The edit ends with Enter or when the editor loses the
  // focus (the document's ItemEdited then gets the new name, once the editor is gone) or with
  // Escape (the old name stays); an unchanged name ends it as Escape does. The item shows its
  // old name until the document renamed it.
  void StartEdit(QTreeWidgetItem* item);
  bool Editing() const { return editing_.isValid(); }
  QTreeWidgetItem* ItemOf(const QModelIndex& index) const { return itemFromIndex(index); }
  // Fits the columns to their contents, the name column also to the rest of the pane.
  void FitColumns();

 protected:
  void startDrag(Qt::DropActions supported) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void StretchNameColumn();

  UserDocument1* doc_;
  int index_;  // 1 the server list, 2 the local list
  QPersistentModelIndex editing_;
  QString editOld_;
  int nameContentWidth_ = 0;
};

class UserDocument1 : public QWidget {
  Q_OBJECT
 public:
  explicit UserDocument1(host::BrowserHost& browser, QWidget* parent = nullptr);
  ~UserDocument1() override;

  // The FTP port of the server (21 unless the host's settings name another).
  void SetFtpPort(int port) { ftpOptions_.port = port; }
  // The FTP limits: connect timeout and the time a transfer may move no byte (seconds).
  void SetFtpTimeouts(long connectSeconds, long stallSeconds) {
    ftpOptions_.connectTimeoutSeconds = connectSeconds;
    ftpOptions_.stallTimeoutSeconds = stallSeconds;
  }
  // True while work runs on the worker: no other command starts then.
  bool Busy() const { return busy_; }
  // The end of a name edit in a pane (1 server, 2 local) with the typed name.
  void ItemEdited(int pane, QTreeWidgetItem* item, const QString& newText);

  // Life cycle.
  void UserDocument_Initialize();
  // Start-up from the page address: false when the address cannot be used (the document went
  // back in the browser); otherwise the service information is asked for and both panes are
  // listed when it comes (a failure then goes back in the browser).
  bool UserDocument_Show();
  void UserDocument_Terminate();

  // Server pane: lists strServerDir, then runs `then` (when the listing was shown).
  void SetServerList(std::function<void()> then = {});
  void ListView1_ItemClick(QTreeWidgetItem* item);
  void fncStrGetInetError();
  // Server navigation (the cabinet tree).
  void cmdHostDirUP_Click();
  void ImageCombo1_Click();
  void ListView1_DblClick();
  // Transfers between the panes, server delete and new folder.
  void Command2_Click();  // upload the local selection
  void Command3_Click();  // download the server selection
  void PUMSERVER_Delete_Click();
  void PUMSERVER_MakeFolder_Click();
  // Renaming in the server list: the start calls `proceed` when the edit may begin (for a
  // folder once the service gave its information); the end answers true when the edit was
  // cancelled (the old text stays), and reEdit tells that the edit opens again (a refused
  // name).
  void ListView1_BeforeLabelEdit(std::function<void()> proceed);
  bool ListView1_AfterLabelEdit(const std::string& NewString, bool& reEdit);
  // Tells that strBeforeEdit cannot take the new name: a file of that name exists.
  void NameClash();
  void PUMSERVER_Rename_Click();
  // Drops on the panes (data and effect: 1 copy, 2 move) and the data of a drag from a pane.
  void ListView1_OLEDragDrop(const QMimeData* mime, int effect);
  void ListView2_OLEDragDrop(const QMimeData* mime, int effect);
  QMimeData* DragData(int pane);
  // The pane (1 server, 2 local) of this window's drag in progress that `mime` carries; 0 for
  // anything else: another program's files, another window's rows, a drag that already ended.
  int OwnDragPane(const QMimeData* mime) const;
  // Called when a drag this window started has ended, dropped or not.
  void DragEnded() { strDragSource.clear(); }
  // The duplicate-folder question (frmDialog): no answer when closed without one. Tests
  // replace it.
  std::function<std::optional<DuplicateAnswer>(const std::string& folderName)> frmDialog;

  // Local pane: navigation, sort, opening, rename and delete.
  void ImageCombo2_Click();
  void cmdLocalDirUP_Click();
  void EnterLocalFolder(const std::string& name);
  void PUM1_Reflesh_Click();
  void ListView1_ColumnClick(int column);
  void ListView2_ColumnClick(int column);
  void ListView2_ItemClick(QTreeWidgetItem* item);
  void ListView2_DblClick();
  bool ListView2_AfterLabelEdit(const std::string& NewString, bool& reEdit);
  void PUM1_Rename_Click();
  void PUM1_DELETE_Click();
  void SelectAllLocal();
  // The properties dialog (frmOptions) of the current local item, or of the current folder.
  void PUM1_Property_Click();
  // Shows a dialog modally; tests replace it to read the dialog instead.
  std::function<void(QDialog&)> showModal;
  void SetLocalList();
  void GetFileTypeName(const std::string& ext, std::string& result);
  bool GetIconKey(const std::string& name);
  void SetImageList();
  // Toolbar, layout.
  void SetToolbarState();
  // The server popup's items for the current level, right and selection.
  void PrepareServerMenu();
  void Label4_MouseDown(int button);
  void Toolbar1_ButtonClick(int index);
  void Command1_Click();
  void Command4_Click();
  void PUMSERVER_Refresh_Click();
  void Picture2_MouseDown(int button, double x);
  void Picture2_MouseMove(int button, double x);
  void Picture2_MouseUp(int button, double x);
  void UserDocument_Resize();

  // Fields, by the names the rest of the system gives them.
  std::string strHostName, strRootDir, strRequestASP, strServerDir, strLocalDir;
  std::string strCabinetPath, strOpenFolderCD, strHostSelItem, strLocalSelItem;
  std::string strHttpBasePath, strCabinetRight, strDragSource, strBeforeEdit;
  bool flgLocalVisible = false, flgHostPopupShown = false, flgLocalPopupShown = false;
  bool flgHostRightButton = false, flgLocalRightButton = false;
  long lngSplitPos = 0;
  long lngFocusPane = 0;
  // The internet session: set by the first server listing; the commands need it.
  std::unique_ptr<inet::FtpSession> hInternet;
  // The server pane's last listing, handed to the engine's connections.
  std::string listedDir_;
  std::vector<inet::FtpFindData> listed_;

  // Controls.
  ImageList ImageList1;
  QToolBar* Toolbar1 = nullptr;
  std::vector<QAction*> buttons;  // index 1..16 (0 unused)
  PaneList* ListView1 = nullptr;
  PaneList* ListView2 = nullptr;
  QComboBox* ImageCombo1 = nullptr;
  QComboBox* ImageCombo2 = nullptr;
  QToolButton* cmdHostDirUP = nullptr;
  QToolButton* cmdLocalDirUP = nullptr;
  QFrame* Picture2 = nullptr;  // splitter
  QFrame* Picture3 = nullptr;  // drag bar
  QFrame* Image2 = nullptr;    // rule under the title
  QLabel* Image1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLineEdit* Text1 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QMenu* PUMSERVER_Top = nullptr;
  QMenu* PUM1_Top = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The window's controls, built once by the constructor in the order they stack.
  void BuildControls();
  void BuildTitle();
  void BuildToolbar();
  void BuildPanes();
  void ConnectPanes();
  void BuildServerMenu();
  void BuildLocalMenu();
  // The local path the properties dialog shows (the current item, else the current folder),
  // and whether it is a folder.
  std::string PropertyPath(bool& folder) const;
  void ApplyPaneLayout(double x, double floor, bool hiddenResize);
  void SetItemIcon(QTreeWidgetItem* item, int position);
  void AddComboItem(QComboBox* combo, const std::string& key, const std::string& text, int image);
  void ApplyRuleR();
  void CutBackComboTo(int index);
  // Runs `work` on an engine of its own on the worker and, when it has ended, `then` on the
  // window's thread (not when the window is closing); every other command is refused
  // meanwhile.
  void Run(TransferSite site, std::function<void(TransferEngine&)> work,
           std::function<void()> then);
  void Run(std::function<void(TransferEngine&)> work, std::function<void()> then);
  void WorkEnded();
  // Says that a command came while another one runs (and was not done).
  void RefuseWhileBusy();
  void SetBusy(bool busy);
  // Progress and failures of the running work, on the window's thread.
  void OnTransferEvent(const TransferEvent& event);
  void ShowFailure(const Failure& failure);
  std::optional<DuplicateAnswer> AskDuplicateFolder(const std::string& name);
  void ShowServerList(const ServerListing& listing, bool cabinetList);
  // The start-up's request for the service information (to the page's server), and its end
  // once the reply came.
  void RequestServiceInfo();
  void StartWith(const std::string& reply);
  std::string pageServer_;  // host[:port] of the page address
  TransferSite Site() const;
  std::string LocalPathOf(const std::string& name) const;
  struct UploadItem {
    std::string path, name;
    bool folder = false;
    QTreeWidgetItem* row = nullptr;  // the local pane's row, null for a dropped path
  };
  // The upload of a selection (fromOutside false) or of dropped paths; `drop` picks the drop's
  // messages.
  void Upload(const std::vector<UploadItem>& items, bool drop, bool fromOutside);
  void DownloadSelection();
  void AfterFileRename(const std::string& from, const std::string& NewString);
  void StartServerEdit(QTreeWidgetItem* item);
  void ServerItemEdited(QTreeWidgetItem* item, const QString& newText);
  void StartLocalEdit(QTreeWidgetItem* item);
  void LocalItemEdited(QTreeWidgetItem* item, const QString& newText);
  void RemoveLocalLevelsBelow(const std::string& path);
  void SortByColumn(QTreeWidget* list, int column);

  host::BrowserHost& browser_;
  inet::FtpSessionOptions ftpOptions_;
  bool dragging_ = false;
  bool busy_ = false;
  // The running work: its thread, its engine and the window's side of it, what follows its
  // end, and whether the window closes when it has ended.
  QThread* worker_ = nullptr;
  std::shared_ptr<WindowUi> ui_;
  std::unique_ptr<TransferEngine> engine_;
  std::function<void()> then_;
  bool closing_ = false;
  friend class WindowUi;
  // The rows of the running upload (by item) and the progress bar's state.
  std::vector<QTreeWidgetItem*> transferRows_;
  int fileBase_ = 0;
  bool countItems_ = false;
};

}  // namespace filedrop
