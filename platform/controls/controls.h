// Adapters that give Qt's tree and list widgets what the documents rely on from the common
// controls: items found by key, image indices into an image list (16 and 32 pixel forms), a
// Tag per list item, the selected and the drop-highlighted item, the four list views (large
// icons, small icons, list, report) over one set of items that never sorts itself, label
// editing that a handler may cancel, and the mouse, key, focus and drop events as signals.
#pragma once

#include <QHash>
#include <QIcon>
#include <QMimeData>
#include <QPixmap>
#include <QTreeWidget>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QListView;
class QStackedWidget;
class QStandardItemModel;
class QTreeView;
class QStandardItem;

namespace controls {

// Pictures addressed by position from 1 or by key. A picture may hold several sizes (the
// chart's 16 and 32 pixel forms); a view takes the one that fits its icon size.
class ImageList {
 public:
  int Count() const { return static_cast<int>(images_.size()); }
  // Appends a picture in its small (16) and large (32) forms; answers its position.
  int Add(const QPixmap& small, const QPixmap& large);
  // Appends a picture under a key (which may be empty); answers its position.
  int Add(const std::string& key, const QIcon& icon);
  // The first position whose key equals `key` exactly (letter case included); 0 when none.
  int IndexOf(const std::string& key) const;
  // An empty icon, or an empty key, for a position that does not exist.
  QIcon At(int position) const;
  std::string KeyAt(int position) const;
  void Clear() { images_.clear(); }

 private:
  struct Image {
    std::string key;
    QIcon icon;
  };
  std::vector<Image> images_;
};

// Mouse, key, focus and drag events of a pane, in the pane's own terms.
class PaneEvents : public QObject {
  Q_OBJECT
 signals:
  void mouseDown(Qt::MouseButton button, Qt::MouseButtons buttons, QPoint pos);
  void mouseMove(Qt::MouseButtons buttons, QPoint pos);
  void mouseUp(Qt::MouseButton button, QPoint pos);
  void keyDown(int key);
  void keyPress(int key);
  void focusIn();
  void focusOut();
  // Only for drags that carry the accepted MIME type.
  void dragOver(QPoint pos);
  void dropped(const QMimeData* data);
};

// Installs the event forwarding of a view onto PaneEvents; drops are accepted only when they
// carry mimeType (anything else, such as text or files from another program, is ignored).
void ForwardEvents(QAbstractItemView* view, PaneEvents* events, const QString& mimeType);

class TreeView : public QTreeWidget {
  Q_OBJECT
 public:
  TreeView(ImageList* images, const QString& dragMimeType, QWidget* parent = nullptr);

  // Adds a node as the last root, or the last child of parentKey. False (nothing added) when
  // the key is already present or the parent does not exist.
  bool AddNode(const std::string& key, const std::string& text, int image,
               const std::string& parentKey = "");
  void ClearNodes();
  int NodeCount() const { return static_cast<int>(order_.size()); }
  // Nodes in the order they were added (position 1 is the first).
  QTreeWidgetItem* NodeAt(int position) const;
  QTreeWidgetItem* Node(const std::string& key) const;
  static std::string Key(const QTreeWidgetItem* node);
  static std::string Text(const QTreeWidgetItem* node);
  int Image(const QTreeWidgetItem* node) const;
  void SetImage(QTreeWidgetItem* node, int image);
  std::string ParentKey(const QTreeWidgetItem* node) const;

  QTreeWidgetItem* Selected() const;
  std::string SelectedKey() const { return Key(Selected()); }
  void Select(QTreeWidgetItem* node);

  QTreeWidgetItem* DropHighlight() const { return dropHighlight_; }
  void SetDropHighlight(QTreeWidgetItem* node);
  // The node whose picture or label lies under the point; nothing on empty space and on the
  // indentation and expander of a row.
  QTreeWidgetItem* NodeAtPoint(QPoint viewportPos) const;

  // Starts editing the label of a node; the before-edit hook may cancel it.
  void StartLabelEdit(QTreeWidgetItem* node);
  std::function<bool(QTreeWidgetItem*)> cancelLabelEdit;  // true: refuse the edit
  bool Editing() const { return state() == EditingState; }

  PaneEvents* events() const { return events_; }

 protected:
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;

 private:
  ImageList* images_;
  std::vector<QTreeWidgetItem*> order_;
  QHash<QString, QTreeWidgetItem*> byKey_;
  QTreeWidgetItem* dropHighlight_ = nullptr;
  PaneEvents* events_;
};

struct Column {
  std::string key;
  std::string caption;
  int width = 100;
};

// The list pane: one model shown by a report view (columns) or a list view (large icons,
// small icons, list).
class ListView : public QWidget {
  Q_OBJECT
 public:
  enum View { LargeIcons = 0, SmallIcons = 1, List = 2, Report = 3 };
  ListView(ImageList* images, const QString& dragMimeType, QWidget* parent = nullptr);

  void SetColumns(const std::vector<Column>& columns);
  int ColumnCount() const;
  std::string ColumnKey(int position) const;  // position from 1
  std::string ColumnCaption(int position) const;
  void SetColumnCaption(int position, const std::string& caption);

  // Adds an item at the end; sub-items are columns 2 onward. Returns its row.
  int AddItem(const std::string& key, const std::string& text, int icon,
              const std::string& tag = "", const std::vector<std::string>& subItems = {});
  void Clear();
  int Count() const;
  std::string Key(int row) const;
  std::string Text(int row) const;
  std::string Tag(int row) const;
  int Icon(int row) const;
  std::string SubItem(int row, int column) const;  // column from 2
  int FindKey(const std::string& key) const;       // -1 when absent
  void SetGhosted(int row, bool ghosted);
  bool Ghosted(int row) const;

  std::vector<int> SelectedRows() const;
  int SelectedRow() const;  // the current selected row, -1 when none
  void Select(int row, bool only = true);
  void ClearSelection();

  int DropHighlight() const { return dropHighlight_; }
  void SetDropHighlight(int row);
  int RowAtPoint(QPoint viewportPos) const;

  void SetView(View view);
  View CurrentView() const { return view_; }
  void StartLabelEdit(int row);

  QAbstractItemView* ActiveView() const;
  QTreeView* ReportView() const { return report_; }
  PaneEvents* events() const { return events_; }

 signals:
  void columnClicked(int position);  // from 1
  void itemClicked(int row);
  void doubleClicked();

 private:
  QStandardItem* ItemAt(int row, int column = 0) const;
  ImageList* images_;
  QStandardItemModel* model_;
  QStackedWidget* stack_;
  QTreeView* report_;
  QListView* icons_;
  View view_ = Report;
  int dropHighlight_ = -1;
  std::vector<Column> columns_;
  PaneEvents* events_;
};

// Starts a drag of data from a widget (blocks until dropped or abandoned).
void StartDrag(QWidget* source, QMimeData* data, const QPixmap& picture);

}  // namespace controls
