/*
 * Builds a tree pane and a list pane on Qt's item views, addressing images and columns by position
 * from 1, list rows from 0 and nodes by key. Each item carries its own key and image number in
 * item data, so lookups read them back from the items. One event filter per view turns raw mouse,
 * key, focus and drag events into signals of the pane's PaneEvents object. The tree keeps its own
 * order and key index beside Qt's items, and these must change together. The list shows one model
 * through two views that share a selection, so switching views keeps items and selection.
 */
#include "platform/controls/controls.h"
#include "platform/controls/qtext.h"

#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QListView>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>

namespace controls {

namespace {

// Tree nodes store the key and image number under these roles in column 0; list rows store all
// four in their first cell.
constexpr int kKeyRole = Qt::UserRole + 1;
constexpr int kTagRole = Qt::UserRole + 2;
constexpr int kImageRole = Qt::UserRole + 3;
constexpr int kGhostRole = Qt::UserRole + 4;

std::string S(const QString& s) { return s.toStdString(); }

const QBrush kDropBrush(QColor(0, 120, 215));
const QBrush kDropText(Qt::white);

// Forwards a view's events to PaneEvents; takes over drags so that the view's own drop
// handling (which would move items) never runs.
class Forwarder : public QObject {
 public:
  // The view becomes the parent of the filter, so the filter is destroyed with it and needs no
  // owner of its own.
  Forwarder(QAbstractItemView* view, PaneEvents* events, QString mimeType)
      : QObject(view), view_(view), viewport_(view->viewport()), events_(events),
        mime_(std::move(mimeType)) {}

  // Mouse, key and focus events are signalled first and then return false, so the view still
  // handles them afterwards. Drag and drop events return true and end here.
  bool eventFilter(QObject* watched, QEvent* e) override {
    // The viewport is compared as it was at installation: while the view is being destroyed
    // its children still send events, and the view's own members may no longer be called.
    if (watched == viewport_) {
      switch (e->type()) {
        case QEvent::MouseButtonPress: {
          auto* m = static_cast<QMouseEvent*>(e);
          emit events_->mouseDown(m->button(), m->buttons(), m->position().toPoint());
          break;
        }
        case QEvent::MouseMove: {
          auto* m = static_cast<QMouseEvent*>(e);
          emit events_->mouseMove(m->buttons(), m->position().toPoint());
          break;
        }
        case QEvent::MouseButtonRelease: {
          auto* m = static_cast<QMouseEvent*>(e);
          emit events_->mouseUp(m->button(), m->position().toPoint());
          break;
        }
        case QEvent::DragEnter:
        case QEvent::DragMove: {
          // Enter events derive from move events in Qt, so one cast serves both. Both must be
          // accepted: a refused enter would keep the later moves and the drop from arriving.
          auto* d = static_cast<QDragMoveEvent*>(e);
          if (d->mimeData() && d->mimeData()->hasFormat(mime_)) {
            d->acceptProposedAction();
            emit events_->dragOver(d->position().toPoint());
          } else {
            d->ignore();
          }
          return true;
        }
        case QEvent::DragLeave:
          // Consumed without a signal, so receivers of PaneEvents are not told that a drag has
          // left the pane.
          return true;
        case QEvent::Drop: {
          auto* d = static_cast<QDropEvent*>(e);
          if (d->mimeData() && d->mimeData()->hasFormat(mime_)) {
            d->acceptProposedAction();
            // The data belongs to the running drag; a receiver has to copy what it needs before
            // its slot returns.
            emit events_->dropped(d->mimeData());
          } else {
            d->ignore();
          }
          return true;
        }
        default:
          break;
      }
    } else if (watched == view_) {
      switch (e->type()) {
        case QEvent::KeyPress: {
          auto* k = static_cast<QKeyEvent*>(e);
          int key = k->key();
          // The menu key is reported as 93; other keys keep their Qt::Key value, so handlers of
          // keyDown compare with Qt's constants.
          if (key == Qt::Key_Menu) key = 93;
          emit events_->keyDown(key);
          // Return and the keypad's Enter both become 13. Other keys send the first UTF-16 unit of
          // their text, for example 97 for a small a. A key without text, such as an arrow, sends
          // keyDown alone.
          if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            emit events_->keyPress(13);
          } else if (!k->text().isEmpty()) {
            emit events_->keyPress(k->text().at(0).unicode());
          }
          break;
        }
        case QEvent::FocusIn:
          emit events_->focusIn();
          break;
        case QEvent::FocusOut:
          emit events_->focusOut();
          break;
        default:
          break;
      }
    }
    return false;
  }

 private:
  QAbstractItemView* view_;
  QObject* viewport_;
  PaneEvents* events_;
  QString mime_;
};

}  // namespace

void ForwardEvents(QAbstractItemView* view, PaneEvents* events, const QString& mimeType) {
  // One filter serves both objects because Qt delivers keys and focus to the view but mouse and
  // drag events to its viewport.
  auto* f = new Forwarder(view, events, mimeType);
  view->installEventFilter(f);
  view->viewport()->installEventFilter(f);
  view->viewport()->setAcceptDrops(true);
  view->setDragDropMode(QAbstractItemView::NoDragDrop);
  // Turning off the view's own drag and drop can also clear this flag on the viewport, so it has
  // to be set after the mode. Without it no drag event would reach the filter.
  view->viewport()->setAcceptDrops(true);
}

// Pictures added this way have an empty key, so the returned position is what tells them apart.
int ImageList::Add(const QPixmap& small, const QPixmap& large) {
  QIcon icon(small);
  icon.addPixmap(large);
  return Add("", icon);
}

// The count after appending is the new picture's position: the first one gets 1. Duplicate keys
// are accepted, and IndexOf then finds the earliest.
int ImageList::Add(const std::string& key, const QIcon& icon) {
  images_.push_back({key, icon});
  return Count();
}

// Because positions start at 1, 0 is free to mean "not found". Passing that 0 on to At gives an
// empty icon, so an unknown key shows no picture.
int ImageList::IndexOf(const std::string& key) const {
  for (size_t i = 0; i < images_.size(); ++i) {
    if (images_[i].key == key) return static_cast<int>(i) + 1;
  }
  return 0;
}

// With three pictures, At(3) reads images_[2], while At(0) and At(4) fall outside the range and
// give an empty icon.
QIcon ImageList::At(int position) const {
  return position >= 1 && position <= Count() ? images_[position - 1].icon : QIcon();
}

std::string ImageList::KeyAt(int position) const {
  return position >= 1 && position <= Count() ? images_[position - 1].key : "";
}

// ---------------------------------------------------------------------------------------------

TreeView::TreeView(ImageList* images, const QString& dragMimeType, QWidget* parent)
    : QTreeWidget(parent), images_(images), events_(new PaneEvents) {
  events_->setParent(this);
  setHeaderHidden(true);
  setColumnCount(1);
  // Clicks and keys do not open the label editor; an edit starts through StartLabelEdit.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setIconSize(QSize(16, 16));
  ForwardEvents(this, events_, dragMimeType);
}

// Both refusals come before the item is created, so a false result leaves the tree, order_ and
// byKey_ as they were.
bool TreeView::AddNode(const std::string& key, const std::string& text, int image,
                       const std::string& parentKey) {
  if (Node(key)) return false;
  QTreeWidgetItem* parent = nullptr;
  if (!parentKey.empty()) {
    parent = Node(parentKey);
    if (!parent) return false;
  }
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
  item->setText(0, Q(text));
  item->setData(0, kKeyRole, Q(key));
  // Tree items are not editable by default; without this flag StartLabelEdit could not open an
  // editor.
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  SetImage(item, image);
  // Both containers hold plain pointers to items the tree owns. Remove nodes through ClearNodes,
  // since deleting an item directly would leave stale pointers here.
  order_.push_back(item);
  byKey_.insert(Q(key), item);
  return true;
}

// The pointers are dropped before clear() deletes the items. A handler that runs on the selection
// change during clear() then finds no nodes instead of ones about to vanish.
void TreeView::ClearNodes() {
  dropHighlight_ = nullptr;
  order_.clear();
  byKey_.clear();
  clear();
}

QTreeWidgetItem* TreeView::NodeAt(int position) const {
  if (position < 1 || position > NodeCount()) return nullptr;
  return order_[position - 1];
}

QTreeWidgetItem* TreeView::Node(const std::string& key) const {
  return byKey_.value(Q(key), nullptr);
}

std::string TreeView::Key(const QTreeWidgetItem* node) {
  return node ? S(node->data(0, kKeyRole).toString()) : "";
}

std::string TreeView::Text(const QTreeWidgetItem* node) {
  return node ? S(node->text(0)) : "";
}

int TreeView::Image(const QTreeWidgetItem* node) const {
  return node ? node->data(0, kImageRole).toInt() : 0;
}

// The number is stored even when there is no image list or no such position, so Image() answers
// what was set although the icon is empty.
void TreeView::SetImage(QTreeWidgetItem* node, int image) {
  if (!node) return;
  node->setData(0, kImageRole, image);
  node->setIcon(0, images_ ? images_->At(image) : QIcon());
}

std::string TreeView::ParentKey(const QTreeWidgetItem* node) const {
  return node && node->parent() ? Key(node->parent()) : "";
}

QTreeWidgetItem* TreeView::Selected() const {
  const auto items = selectedItems();
  if (!items.isEmpty()) return items.first();
  return nullptr;
}

// Current and selected are separate states in Qt, and Selected() reads only the selection, so both
// are set. A null node leaves the present selection alone.
void TreeView::Select(QTreeWidgetItem* node) {
  if (!node) return;
  setCurrentItem(node);
  node->setSelected(true);
}

// At most one node is painted at a time. Repeated calls with the same node, as happen while a drag
// moves across it, return at once; null just removes the highlight. Empty brushes give the old
// node back its default colours.
void TreeView::SetDropHighlight(QTreeWidgetItem* node) {
  if (dropHighlight_ == node) return;
  if (dropHighlight_) {
    dropHighlight_->setBackground(0, QBrush());
    dropHighlight_->setForeground(0, QBrush());
  }
  dropHighlight_ = node;
  if (node) {
    node->setBackground(0, kDropBrush);
    node->setForeground(0, kDropText);
  }
}

QTreeWidgetItem* TreeView::NodeAtPoint(QPoint viewportPos) const {
  // As the platform's tree hit test: a node is hit on its picture and label and beyond, not on
  // the indentation and the expander in front of it.
  QTreeWidgetItem* node = itemAt(viewportPos);
  if (!node || viewportPos.x() < visualItemRect(node).left()) return nullptr;
  return node;
}

void TreeView::StartLabelEdit(QTreeWidgetItem* node) {
  if (!node) return;
  setCurrentItem(node);
  editItem(node, 0);
}

// Qt also calls this for events that merely might start an edit. Checking the trigger first means
// cancelLabelEdit is asked only when one would really begin; the explicit call from StartLabelEdit
// arrives as AllEditTriggers and passes that check.
bool TreeView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  const bool wouldEdit = trigger == AllEditTriggers || (editTriggers() & trigger);
  if (wouldEdit && cancelLabelEdit && cancelLabelEdit(itemFromIndex(index))) return false;
  return QTreeWidget::edit(index, trigger, event);
}

// ---------------------------------------------------------------------------------------------

ListView::ListView(ImageList* images, const QString& dragMimeType, QWidget* parent)
    : QWidget(parent), images_(images), events_(new PaneEvents) {
  events_->setParent(this);
  model_ = new QStandardItemModel(this);
  stack_ = new QStackedWidget(this);
  report_ = new QTreeView(stack_);
  icons_ = new QListView(stack_);
  report_->setModel(model_);
  icons_->setModel(model_);
  // setModel gives each view a new selection model, so sharing has to come after both calls. From
  // here on the selection and current item are common to both views, and the selection methods can
  // use report_ whichever view is shown.
  icons_->setSelectionModel(report_->selectionModel());
  for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(report_),
                               static_cast<QAbstractItemView*>(icons_)}) {
    v->setSelectionMode(QAbstractItemView::ExtendedSelection);
    v->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ForwardEvents(v, events_, dragMimeType);
    connect(v, &QAbstractItemView::clicked, this,
            [this](const QModelIndex& i) { emit itemClicked(i.row()); });
    connect(v, &QAbstractItemView::doubleClicked, this, [this] { emit doubleClicked(); });
  }
  report_->setRootIsDecorated(false);
  report_->setUniformRowHeights(true);
  report_->setSortingEnabled(false);
  report_->setIconSize(QSize(16, 16));
  // Header clicks are signalled only if sections are clickable. They are passed on as
  // columnClicked with positions from 1, and the rows are not reordered here.
  report_->header()->setSectionsClickable(true);
  report_->header()->setSortIndicatorShown(false);
  connect(report_->header(), &QHeaderView::sectionClicked, this,
          [this](int logical) { emit columnClicked(logical + 1); });
  icons_->setMovement(QListView::Static);
  icons_->setResizeMode(QListView::Adjust);
  stack_->addWidget(report_);
  stack_->addWidget(icons_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(stack_);
  SetView(Report);
}

// Captions live both in columns_ and in the model's header, so SetColumnCaption updates both. The
// column count is set first because widths apply only to existing sections.
void ListView::SetColumns(const std::vector<Column>& columns) {
  columns_ = columns;
  model_->setColumnCount(static_cast<int>(columns.size()));
  for (size_t i = 0; i < columns.size(); ++i) {
    model_->setHeaderData(static_cast<int>(i), Qt::Horizontal, Q(columns[i].caption));
    report_->setColumnWidth(static_cast<int>(i), columns[i].width);
  }
}

int ListView::ColumnCount() const { return static_cast<int>(columns_.size()); }

std::string ListView::ColumnKey(int position) const {
  if (position < 1 || position > ColumnCount()) return "";
  return columns_[position - 1].key;
}

std::string ListView::ColumnCaption(int position) const {
  if (position < 1 || position > ColumnCount()) return "";
  return columns_[position - 1].caption;
}

void ListView::SetColumnCaption(int position, const std::string& caption) {
  if (position < 1 || position > ColumnCount()) return;
  columns_[position - 1].caption = caption;
  model_->setHeaderData(position - 1, Qt::Horizontal, Q(caption));
}

int ListView::AddItem(const std::string& key, const std::string& text, int icon,
                      const std::string& tag, const std::vector<std::string>& subItems) {
  QList<QStandardItem*> row;
  auto* first = new QStandardItem(Q(text));
  first->setData(Q(key), kKeyRole);
  first->setData(Q(tag), kTagRole);
  first->setData(icon, kImageRole);
  first->setData(false, kGhostRole);
  first->setIcon(images_ ? images_->At(icon) : QIcon());
  first->setEditable(true);
  row.append(first);
  // Short rows are padded with empty cells. With four columns and two sub-items, max(4, 3) gives
  // four cells: the label, subItems[0], subItems[1] and an empty one. More sub-items than columns
  // make the row, and with it the model, wider.
  const int columns = std::max(ColumnCount(), 1 + static_cast<int>(subItems.size()));
  for (int c = 1; c < columns; ++c) {
    auto* sub = new QStandardItem(c - 1 < static_cast<int>(subItems.size()) ? Q(subItems[c - 1]) : "");
    sub->setEditable(false);
    row.append(sub);
  }
  model_->appendRow(row);
  return model_->rowCount() - 1;
}

void ListView::Clear() {
  // The highlight is a row number, so it must be forgotten with the rows; otherwise a new item in
  // that row would count as already highlighted and not be painted.
  dropHighlight_ = -1;
  model_->removeRows(0, model_->rowCount());
}

int ListView::Count() const { return model_->rowCount(); }

// Rows and columns count from 0 here. A row out of range gives null, which the readers above turn
// into an empty string, 0 or false.
QStandardItem* ListView::ItemAt(int row, int column) const {
  if (row < 0 || row >= Count()) return nullptr;
  return model_->item(row, column);
}

std::string ListView::Key(int row) const {
  auto* i = ItemAt(row);
  return i ? S(i->data(kKeyRole).toString()) : "";
}

std::string ListView::Text(int row) const {
  auto* i = ItemAt(row);
  return i ? S(i->text()) : "";
}

std::string ListView::Tag(int row) const {
  auto* i = ItemAt(row);
  return i ? S(i->data(kTagRole).toString()) : "";
}

int ListView::Icon(int row) const {
  auto* i = ItemAt(row);
  return i ? i->data(kImageRole).toInt() : 0;
}

// Columns count from 1 with the label as the first, so column 2 is model column 1, the first
// sub-item.
std::string ListView::SubItem(int row, int column) const {
  auto* i = ItemAt(row, column - 1);
  return i ? S(i->text()) : "";
}

// AddItem does not refuse a key already in use, unlike the tree, so the first matching row is
// returned.
int ListView::FindKey(const std::string& key) const {
  for (int r = 0; r < Count(); ++r) {
    if (Key(r) == key) return r;
  }
  return -1;
}

// Only the shown icon and text colour change. Icon(row) still holds the image number, so the
// normal picture can be fetched again when the ghosting ends. Both sizes are greyed, so the large
// icon view has a ghosted form too.
void ListView::SetGhosted(int row, bool ghosted) {
  auto* i = ItemAt(row);
  if (!i) return;
  i->setData(ghosted, kGhostRole);
  const QIcon base = images_ ? images_->At(Icon(row)) : QIcon();
  if (ghosted) {
    QIcon ghost(base.pixmap(16, QIcon::Disabled));
    ghost.addPixmap(base.pixmap(32, QIcon::Disabled));
    i->setIcon(ghost);
    i->setForeground(QBrush(Qt::gray));
  } else {
    i->setIcon(base);
    i->setForeground(QBrush());
  }
}

bool ListView::Ghosted(int row) const {
  auto* i = ItemAt(row);
  return i && i->data(kGhostRole).toBool();
}

std::vector<int> ListView::SelectedRows() const {
  // A row counts when its first column is selected: the report view selects whole rows, the
  // icon and list views only the first column (whole rows only would miss their selection).
  std::vector<int> rows;
  for (const auto& idx : report_->selectionModel()->selectedIndexes()) {
    if (idx.column() == 0) rows.push_back(idx.row());
  }
  // The selection model lists indexes in no promised row order; sorting lets SelectedRow take the
  // topmost with front().
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The current row can lie outside the selection, so it counts only if selected. With rows 2 and 5
// selected, a current row of 5 gives 5, but a current row of 3 gives 2.
int ListView::SelectedRow() const {
  const auto rows = SelectedRows();
  if (rows.empty()) return -1;
  const QModelIndex current = report_->selectionModel()->currentIndex();
  if (current.isValid() && std::find(rows.begin(), rows.end(), current.row()) != rows.end()) {
    return current.row();
  }
  return rows.front();
}

void ListView::Select(int row, bool only) {
  if (row < 0 || row >= Count()) return;
  QItemSelectionModel* sel = report_->selectionModel();
  const QItemSelection whole(model_->index(row, 0),
                             model_->index(row, std::max(0, model_->columnCount() - 1)));
  sel->select(whole, only ? QItemSelectionModel::ClearAndSelect : QItemSelectionModel::Select);
  // NoUpdate moves the current item without touching the selection just made; with only set to
  // false, the rows selected earlier stay selected.
  sel->setCurrentIndex(model_->index(row, 0), QItemSelectionModel::NoUpdate);
}

void ListView::ClearSelection() { report_->selectionModel()->clearSelection(); }

// The old row is restored before the new one is painted, and a row out of range ends up as -1,
// meaning no highlight.
void ListView::SetDropHighlight(int row) {
  if (row == dropHighlight_) return;
  auto paint = [this](int r, bool on) {
    for (int c = 0; c < model_->columnCount(); ++c) {
      if (auto* i = ItemAt(r, c)) {
        i->setBackground(on ? kDropBrush : QBrush());
        // A ghosted row's first cell keeps its grey text both while highlighted and afterwards;
        // resetting it here would lose the ghosted look.
        if (c > 0 || !Ghosted(r)) i->setForeground(on ? kDropText : QBrush());
      }
    }
  };
  if (dropHighlight_ >= 0) paint(dropHighlight_, false);
  dropHighlight_ = (row >= 0 && row < Count()) ? row : -1;
  if (dropHighlight_ >= 0) paint(dropHighlight_, true);
}

// The point must be in the viewport coordinates of the view now shown, which is how PaneEvents
// reports positions.
int ListView::RowAtPoint(QPoint viewportPos) const {
  const QModelIndex i = ActiveView()->indexAt(viewportPos);
  return i.isValid() ? i.row() : -1;
}

void ListView::SetView(View view) {
  view_ = view;
  if (view == Report) {
    stack_->setCurrentWidget(report_);
    return;
  }
  icons_->setViewMode(view == LargeIcons ? QListView::IconMode : QListView::ListMode);
  icons_->setIconSize(view == LargeIcons ? QSize(32, 32) : QSize(16, 16));
  // Both icon views fill rows from left to right, while List runs downwards and wraps into the
  // next column.
  icons_->setFlow(view == SmallIcons || view == LargeIcons ? QListView::LeftToRight
                                                           : QListView::TopToBottom);
  icons_->setWrapping(true);
  // An empty size removes the fixed grid left by the large icons, so smaller items are spaced by
  // their own size.
  icons_->setGridSize(view == LargeIcons ? QSize(96, 64) : QSize());
  // Changing the view mode makes a list view with static items refuse drops; drops go to the
  // pane's own handlers in every view.
  icons_->viewport()->setAcceptDrops(true);
  stack_->setCurrentWidget(icons_);
}

void ListView::StartLabelEdit(int row) {
  if (row < 0 || row >= Count()) return;
  ActiveView()->setCurrentIndex(model_->index(row, 0));
  // An explicit edit call works although the edit triggers are off. Column 0 is used because only
  // the first cell of a row is editable.
  ActiveView()->edit(model_->index(row, 0));
}

QAbstractItemView* ListView::ActiveView() const {
  return view_ == Report ? static_cast<QAbstractItemView*>(report_)
                         : static_cast<QAbstractItemView*>(icons_);
}

// The drag object takes ownership of the data, and Qt disposes of the drag after exec. The
// resulting action is not returned, so the caller does not learn from here whether a drop took
// place.
void StartDrag(QWidget* source, QMimeData* data, const QPixmap& picture) {
  auto* drag = new QDrag(source);
  drag->setMimeData(data);
  if (!picture.isNull()) drag->setPixmap(picture);
  drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
}

}  // namespace controls
