#pragma once
// The list view of the main window's outputs (TWoxListView) and the item
// records of the program's virtual lists (TVirtualItem, TPVItemList).
#include <QTreeWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Item records

enum class TWoxItemFlag : std::uint8_t { ifDuplicate = 1, ifNonExistent = 2 };
using TWoxItemFlags = std::uint8_t;  // a set of TWoxItemFlag bits

struct TVirtualItem {
  std::string Caption;
  std::array<std::string, 26> SubItems;
  std::int32_t ImageIndex = 0;
  bool Mark1 = false;
  bool Mark3 = false;
  TWoxItemFlags Flags = 0;
  std::int32_t ItemID = 0;
  std::string GroupName;
  bool IsGroupHeader = false;
  bool IsGroupMinimized = false;
  std::int32_t StrmID = 0;
  void* PData = nullptr;  // not owned
  bool CheckedIntro = false;
  double TempStartTime = 0;  // time of day, in days
  double Expires = 0;        // date and time, in days
  double LastPlayed = 0;
  bool PlayOnExpire = false;
  std::string BroadcastTitle;
  std::string OriginalTitle;
  std::int32_t CueIn = 0;
  std::int32_t FadeIn = 0;
  std::int32_t FadeOut = 0;
  std::int32_t CueOut = 0;
  std::int32_t Mix = 0;
  double Level = 0;
  std::string Identifier;
  std::int64_t Duration = 0;
  std::string DTMFExit;
  void* EventObj = nullptr;  // not owned
  std::int32_t EventId = 0;
  std::int32_t ItemLevel = 0;
  std::int32_t Listeners = 0;

  bool Has(TWoxItemFlag flag) const { return (Flags & static_cast<TWoxItemFlags>(flag)) != 0; }
};
using PVItem = TVirtualItem*;
using TVirtualItemPtr = std::unique_ptr<TVirtualItem>;

// An ordered list of item records that owns the records in it. Taking a
// record out (Delete, Clear) hands it back to the caller instead of freeing
// it; FullClear and the list's end free the records still in it. An index
// outside the list throws std::out_of_range.
class TPVItemList {
 public:
  TPVItemList() = default;
  virtual ~TPVItemList() = default;
  TPVItemList(const TPVItemList&) = delete;
  TPVItemList& operator=(const TPVItemList&) = delete;

  // Takes every record out, in order, without freeing it.
  [[nodiscard]] virtual std::vector<TVirtualItemPtr> Clear();
  // Frees every record, then empties the list.
  void FullClear();

  int Count() const { return static_cast<int>(list_.size()); }
  // Returns the new record's index.
  int Add(TVirtualItemPtr item);
  // index 0..Count.
  void Insert(int index, TVirtualItemPtr item);
  // Takes the record out and hands it back.
  [[nodiscard]] TVirtualItemPtr Delete(int index);
  void Exchange(int index1, int index2);
  // -1 when the record is not in the list.
  int IndexOf(const TVirtualItem* item) const;
  PVItem Get(int index) const;
  PVItem operator[](int index) const { return Get(index); }
  // Orders the records by the comparison (negative, zero or positive like
  // strcmp); records that compare equal keep their order.
  using TCompare = std::function<int(const TVirtualItem& a, const TVirtualItem& b)>;
  void SortList(const TCompare& compare);

 private:
  void CheckIndex(int index, int count) const;

  std::vector<TVirtualItemPtr> list_;
};

// Exists from module start to module end.
extern std::unique_ptr<TPVItemList> SharedItemList;

// Module start and end, from the program's ordered module list: the start
// creates SharedItemList, the end frees it with its records. (The COM set-up
// of other desktops has no counterpart here.)
void WoxListViewInitialize();
void WoxListViewFinalize();

class TWoxListViewModule {
 public:
  TWoxListViewModule() { WoxListViewInitialize(); }
  ~TWoxListViewModule() { WoxListViewFinalize(); }
  TWoxListViewModule(const TWoxListViewModule&) = delete;
  TWoxListViewModule& operator=(const TWoxListViewModule&) = delete;
};

// ---------------------------------------------------------------------------
// The list view

// A read-only list in report style: columns with titles, a check box in the
// first column of every row, whole rows selected one at a time. The user may
// drag one row onto another: the view moves nothing itself but reports the
// two rows, so that the owner reorders its data and rebuilds the list.
//
// OnRowChecked runs only when the user changes a check box (a click, the
// space bar); filling or changing rows from code never raises it.
class TWoxListView : public QTreeWidget {
  Q_OBJECT

 public:
  explicit TWoxListView(QWidget* parent = nullptr);

  struct TColumn {
    QString title;
    int width = 0;
  };
  void SetColumns(std::span<const TColumn> columns);
  void SetColumnTitle(int column, const QString& title);
  std::vector<int> ColumnWidths() const;
  void SetColumnWidths(std::span<const int> widths);

  int RowCount() const { return topLevelItemCount(); }
  // Adds a row with the cells' texts; returns its index.
  int AddRow(const QStringList& cells, bool checked);
  void SetCellText(int row, int column, const QString& text);
  QString CellText(int row, int column) const;
  void SetRowChecked(int row, bool checked);
  bool RowChecked(int row) const;
  void ClearRows();

  // -1 when no row is selected.
  int SelectedRow() const;
  void SetSelectedRow(int row);

  std::function<void(int row, bool checked)> OnRowChecked;
  // A row dropped onto another row (never onto itself).
  std::function<void(int sourceRow, int targetRow)> OnRowMoved;
  std::function<void(int row)> OnRowDoubleClicked;

  // What a drag of the row carries. Only this view's own data is accepted
  // in a drop.
  std::unique_ptr<QMimeData> RowDragData(int row) const;

 protected:
  using QTreeWidget::edit;
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void startDrag(Qt::DropActions supportedActions) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QTreeWidgetItem* Row(int row) const;
  // The dragged row when the data is a drag of this view's, else -1.
  int DraggedRow(const QMimeData* data) const;
  int RowAt(QPoint position) const;
  void ToggleByUser(int row);
};
