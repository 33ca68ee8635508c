/*
 * Keeps an owning list of item records and, separately, a tree widget used as a flat list with
 * check boxes and row dragging. The widget reports what the user does through callbacks: clicks
 * reach OnRowChecked through edit, the space bar through ToggleByUser, and a drop reaches
 * OnRowMoved. A drag carries the view's token and a row number, written by RowDragData and checked
 * again by DraggedRow at each drag event. The view never reorders its rows itself, so the owner
 * has to do that in OnRowMoved. SharedItemList is null before WoxListViewInitialize and after
 * WoxListViewFinalize.
 */
#include "ui/controls/WoxListView.h"

#include <QCoreApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>

#include <algorithm>
#include <stdexcept>
#include <string>

// ---------------------------------------------------------------------------
// TPVItemList

std::unique_ptr<TPVItemList> SharedItemList;

// The caller passes the count, so that Insert can allow one position more than the other methods.
void TPVItemList::CheckIndex(int index, int count) const {
  if (index < 0 || index >= count) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
}

// The swap leaves the list empty and moves ownership of the records to the caller, so pointers
// from Get stay valid as long as the caller keeps the result.
std::vector<TVirtualItemPtr> TPVItemList::Clear() {
  std::vector<TVirtualItemPtr> items;
  items.swap(list_);
  return items;
}

// Frees the records, which makes pointers from Get dangle. What PData and EventObj point to is not
// freed.
void TPVItemList::FullClear() { list_.clear(); }

int TPVItemList::Add(TVirtualItemPtr item) {
  list_.push_back(std::move(item));
  return Count() - 1;
}

void TPVItemList::Insert(int index, TVirtualItemPtr item) {
  // An index equal to Count is valid and appends.
  CheckIndex(index, Count() + 1);
  list_.insert(list_.begin() + index, std::move(item));
}

TVirtualItemPtr TPVItemList::Delete(int index) {
  CheckIndex(index, Count());
  // The record is moved out before the erase, which would otherwise free it.
  TVirtualItemPtr item = std::move(list_[index]);
  list_.erase(list_.begin() + index);
  return item;
}

void TPVItemList::Exchange(int index1, int index2) {
  CheckIndex(index1, Count());
  CheckIndex(index2, Count());
  std::swap(list_[index1], list_[index2]);
}

// Compares addresses, not contents: a copy of a record in the list gives -1.
int TPVItemList::IndexOf(const TVirtualItem* item) const {
  const auto found = std::find_if(list_.begin(), list_.end(),
                                  [item](const TVirtualItemPtr& own) { return own.get() == item; });
  return found == list_.end() ? -1 : static_cast<int>(found - list_.begin());
}

PVItem TPVItemList::Get(int index) const {
  CheckIndex(index, Count());
  return list_[index].get();
}

// Only the owning pointers move, so pointers from Get stay valid while indexes change. The
// comparison has to be consistent (a before b and b before c means a before c), as
// std::stable_sort requires, and each entry is dereferenced, so the list must hold no null record.
void TPVItemList::SortList(const TCompare& compare) {
  std::stable_sort(list_.begin(), list_.end(), [&compare](const TVirtualItemPtr& a, const TVirtualItemPtr& b) {
    return compare(*a, *b) < 0;
  });
}

// A second call would replace the list and free the first one with its records.
void WoxListViewInitialize() { SharedItemList = std::make_unique<TPVItemList>(); }

void WoxListViewFinalize() {
  if (SharedItemList) SharedItemList->FullClear();
  SharedItemList.reset();
}

// ---------------------------------------------------------------------------
// TWoxListView

namespace {

constexpr const char* kRowDragFormat = "application/x-brenvoy-list-row";

// Which view a drag came from: the process and the view's address. A drop of
// another view's or another program's row is refused.
QByteArray ViewToken(const TWoxListView* view) {
  // An address alone could occur in two processes, hence the process id. The token must not
  // contain a semicolon, because DraggedRow splits the data there and expects exactly two parts.
  return QByteArray::number(QCoreApplication::applicationPid()) + ":" +
         QByteArray::number(reinterpret_cast<quintptr>(view));
}

// Rows are not drop-enabled for Qt's own handling; dragMoveEvent and dropEvent decide by RowAt
// instead.
constexpr Qt::ItemFlags kRowFlags =
    Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsDragEnabled;

}  // namespace

TWoxListView::TWoxListView(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setDragDropMode(QAbstractItemView::InternalMove);
  setDropIndicatorShown(true);
  header()->setStretchLastSection(false);
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
    // The callback is tested at each double click, so the owner may set it at any time after
    // construction.
    if (OnRowDoubleClicked) OnRowDoubleClicked(indexOfTopLevelItem(item));
  });
}

void TWoxListView::SetColumns(std::span<const TColumn> columns) {
  // Set first, because setHeaderLabels can add columns but does not remove surplus ones, and a
  // width needs an existing column.
  setColumnCount(static_cast<int>(columns.size()));
  QStringList titles;
  for (const TColumn& column : columns) titles << column.title;
  setHeaderLabels(titles);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    setColumnWidth(static_cast<int>(i), columns[i].width);
  }
}

void TWoxListView::SetColumnTitle(int column, const QString& title) {
  headerItem()->setText(column, title);
}

std::vector<int> TWoxListView::ColumnWidths() const {
  std::vector<int> widths;
  for (int i = 0; i < columnCount(); ++i) widths.push_back(columnWidth(i));
  return widths;
}

void TWoxListView::SetColumnWidths(std::span<const int> widths) {
  // A list of another length is accepted: surplus widths are ignored, and columns without a width
  // keep theirs.
  const int count = std::min(static_cast<int>(widths.size()), columnCount());
  for (int i = 0; i < count; ++i) setColumnWidth(i, widths[i]);
}

QTreeWidgetItem* TWoxListView::Row(int row) const {
  QTreeWidgetItem* item = topLevelItem(row);
  // topLevelItem returns null for a row outside the list; the exception keeps the cell and check
  // box methods from using that null.
  if (!item) throw std::out_of_range("List row out of bounds (" + std::to_string(row) + ")");
  return item;
}

int TWoxListView::AddRow(const QStringList& cells, bool checked) {
  auto* item = new QTreeWidgetItem(cells);  // the view owns it from addTopLevelItem on
  item->setFlags(kRowFlags);
  // Set before the item joins the view, so that no itemChanged signal is sent for it.
  item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
  addTopLevelItem(item);
  return RowCount() - 1;
}

void TWoxListView::SetCellText(int row, int column, const QString& text) { Row(row)->setText(column, text); }

QString TWoxListView::CellText(int row, int column) const { return Row(row)->text(column); }

void TWoxListView::SetRowChecked(int row, bool checked) {
  Row(row)->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

bool TWoxListView::RowChecked(int row) const { return Row(row)->checkState(0) == Qt::Checked; }

void TWoxListView::ClearRows() { clear(); }

int TWoxListView::SelectedRow() const {
  const QList<QTreeWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? -1 : indexOfTopLevelItem(selected.front());
}

void TWoxListView::SetSelectedRow(int row) {
  if (row < 0 || row >= RowCount()) {
    // This leaves the current item as it was, so the space bar, which works on the current row,
    // can still toggle it.
    clearSelection();
    return;
  }
  setCurrentItem(topLevelItem(row));
}

// Every user change of a check box (a click on it, the space bar through the
// view's own key handling) passes through here; changes from code do not.
bool TWoxListView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  // Child items and invalid indexes give -1 and are passed on without a report.
  const int row = index.isValid() && !index.parent().isValid() ? index.row() : -1;
  const bool before = row >= 0 && RowChecked(row);
  const bool result = QTreeWidget::edit(index, trigger, event);
  // The base call may toggle the box or do nothing, so the state is compared before and after. The
  // row count is checked again because handlers run during that call may have removed rows, and
  // RowChecked would then throw.
  if (row >= 0 && row < RowCount() && RowChecked(row) != before && OnRowChecked) {
    OnRowChecked(row, !before);
  }
  return result;
}

void TWoxListView::ToggleByUser(int row) {
  const bool checked = !RowChecked(row);
  SetRowChecked(row, checked);
  // Runs last, since the owner may rebuild the list in it.
  if (OnRowChecked) OnRowChecked(row, checked);
}

// The space bar toggles the row's check box wherever the focus cell is.
void TWoxListView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
    const QModelIndex current = currentIndex();
    if (current.isValid() && !current.parent().isValid()) {
      // The base class is skipped for this key: its own handling could toggle the box a second
      // time through edit.
      ToggleByUser(current.row());
      event->accept();
      return;
    }
  }
  QTreeWidget::keyPressEvent(event);
}

std::unique_ptr<QMimeData> TWoxListView::RowDragData(int row) const {
  auto data = std::make_unique<QMimeData>();
  data->setData(kRowDragFormat, ViewToken(this) + ";" + QByteArray::number(row));
  return data;
}

int TWoxListView::DraggedRow(const QMimeData* data) const {
  if (!data || !data->hasFormat(kRowDragFormat)) return -1;
  const QList<QByteArray> parts = data->data(kRowDragFormat).split(';');
  if (parts.size() != 2 || parts[0] != ViewToken(this)) return -1;
  bool ok = false;
  const int row = parts[1].toInt(&ok);
  // The number was written when the drag began, so it is checked against the rows the list has
  // now.
  return ok && row >= 0 && row < RowCount() ? row : -1;
}

int TWoxListView::RowAt(QPoint position) const {
  const QModelIndex index = indexAt(position);
  return index.isValid() && !index.parent().isValid() ? index.row() : -1;
}

// One row at a time; the view moves nothing, so the drag never ends in a
// removal of the source.
void TWoxListView::startDrag(Qt::DropActions /*supportedActions*/) {
  const int row = SelectedRow();
  if (row < 0) return;
  auto* drag = new QDrag(this);  // Qt deletes it when the drag ends
  // The drag takes ownership of the data, hence release().
  drag->setMimeData(RowDragData(row).release());
  drag->exec(Qt::MoveAction);
}

void TWoxListView::dragEnterEvent(QDragEnterEvent* event) {
  // Only the origin is checked on entering; whether a row lies under the pointer is left to
  // dragMoveEvent.
  if (DraggedRow(event->mimeData()) < 0) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::MoveAction);
  event->accept();
}

void TWoxListView::dragMoveEvent(QDragMoveEvent* event) {
  const QPoint at = event->position().toPoint();
  if (DraggedRow(event->mimeData()) < 0 || RowAt(at) < 0) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::MoveAction);
  event->accept();
}

void TWoxListView::dropEvent(QDropEvent* event) {
  stopAutoScroll();
  // The base dropEvent is not called, so the auto-scroll and the dragging state are ended here,
  // also for a refused drop.
  setState(NoState);
  viewport()->update();
  const int source = DraggedRow(event->mimeData());
  const int target = RowAt(event->position().toPoint());
  if (source < 0 || target < 0 || source == target) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::MoveAction);
  event->accept();
  // Dropping row 4 on row 1 reports (4, 1) with the rows still in their old order. It comes after
  // the event is settled, so the owner can rebuild the list here.
  if (OnRowMoved) OnRowMoved(source, target);
}
