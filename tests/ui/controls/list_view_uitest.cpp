// The output list view: check boxes that report only the user's changes,
// drag and drop that reports the rows instead of moving them, selection and
// columns.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QWindow>

#include <memory>
#include <utility>
#include <vector>

#include "ui/controls/WoxListView.h"

namespace {

// The view with the output list's five columns and three rows, shown.
struct OutputList : TWoxListView {
  std::vector<std::pair<int, bool>> checks;
  std::vector<std::pair<int, int>> moves;
  std::vector<int> doubleClicks;

  OutputList() {
    const TColumn columns[] = {
        {"On", 40}, {"Encoder", 220}, {"Status", 100}, {"Listeners", 70}, {"Max Listeners", 90}};
    SetColumns(columns);
    resize(560, 300);
    Fill({true, false, true});
    OnRowChecked = [this](int row, bool checked) { checks.emplace_back(row, checked); };
    OnRowMoved = [this](int source, int target) { moves.emplace_back(source, target); };
    OnRowDoubleClicked = [this](int row) { doubleClicks.push_back(row); };
    show();
  }

  // What the main window does on every refresh: all rows anew.
  void Fill(const std::vector<bool>& on) {
    ClearRows();
    for (std::size_t i = 0; i < on.size(); ++i) {
      AddRow({"", QString("MP3 %1").arg(i), "off", "0", "n/a"}, on[i]);
    }
  }

  QPoint CellCentre(int row, int column) const {
    return visualRect(model()->index(row, column)).center();
  }

  QPoint CheckBoxCentre(int row) {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QModelIndex index = model()->index(row, 0);
    option.rect = visualRect(index);
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    option.checkState = RowChecked(row) ? Qt::Checked : Qt::Unchecked;
    return style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this).center();
  }

  void Mouse(QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), viewport()->mapToGlobal(QPointF(at)), Qt::LeftButton, held,
                      Qt::NoModifier);
    QApplication::sendEvent(viewport(), &event);
  }
  void ClickAt(QPoint at) {
    Mouse(QEvent::MouseButtonPress, at, Qt::LeftButton);
    Mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
  }
  void DoubleClickAt(QPoint at) {
    ClickAt(at);
    Mouse(QEvent::MouseButtonDblClick, at, Qt::LeftButton);
    Mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
  }
  void Key(int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(this, &press);
  }

  // Drops the data at the point of the viewport; whether the drop was taken.
  bool DropAt(const QMimeData& data, QPoint at) {
    QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport(), &enter);
    QDropEvent drop(QPointF(at), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport(), &drop);
    return drop.isAccepted();
  }
};

TEST(ListViewTest, ColumnsWithTitlesAndWidthsAndARowStyle) {
  OutputList list;
  ASSERT_EQ(list.columnCount(), 5);
  EXPECT_EQ(list.headerItem()->text(0), "On");
  EXPECT_EQ(list.headerItem()->text(4), "Max Listeners");
  EXPECT_EQ(list.ColumnWidths(), (std::vector<int>{40, 220, 100, 70, 90}));
  const int widths[] = {50, 200, 110};
  list.SetColumnWidths(widths);
  EXPECT_EQ(list.ColumnWidths(), (std::vector<int>{50, 200, 110, 70, 90}));
  list.SetColumnTitle(2, "Zustand");
  EXPECT_EQ(list.headerItem()->text(2), "Zustand");

  EXPECT_EQ(list.RowCount(), 3);
  EXPECT_EQ(list.CellText(1, 1), "MP3 1");
  EXPECT_FALSE(list.rootIsDecorated());
  EXPECT_EQ(list.selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(list.selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(list.editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_THROW(list.CellText(3, 0), std::out_of_range);
}

TEST(ListViewTest, RebuildsFromCodeRaiseNoCheckEvent) {
  OutputList list;
  list.Fill({false, true, false, true});
  list.SetRowChecked(0, true);
  list.SetRowChecked(1, false);
  list.SetCellText(2, 2, "connected");
  EXPECT_TRUE(list.RowChecked(0));
  EXPECT_FALSE(list.RowChecked(1));
  EXPECT_TRUE(list.checks.empty());
}

TEST(ListViewTest, UserClicksOnTheCheckBoxReportTheRowAndState) {
  OutputList list;
  list.ClickAt(list.CheckBoxCentre(1));
  EXPECT_TRUE(list.RowChecked(1));
  list.ClickAt(list.CheckBoxCentre(0));
  EXPECT_FALSE(list.RowChecked(0));
  EXPECT_EQ(list.checks, (std::vector<std::pair<int, bool>>{{1, true}, {0, false}}));
  // A click elsewhere in the row selects it and leaves the box alone.
  list.ClickAt(list.CellCentre(2, 1));
  EXPECT_TRUE(list.RowChecked(2));
  EXPECT_EQ(list.SelectedRow(), 2);
  EXPECT_EQ(list.checks.size(), 2u);
}

TEST(ListViewTest, KeyboardSpaceTogglesArrowsMoveTheSelection) {
  OutputList list;
  list.setFocus();
  EXPECT_EQ(list.SelectedRow(), -1);
  list.SetSelectedRow(0);
  EXPECT_EQ(list.SelectedRow(), 0);
  list.Key(Qt::Key_Down);
  EXPECT_EQ(list.SelectedRow(), 1);
  list.Key(Qt::Key_Space, " ");
  EXPECT_TRUE(list.RowChecked(1));
  list.Key(Qt::Key_Down);
  list.Key(Qt::Key_Down);  // stays on the last row
  EXPECT_EQ(list.SelectedRow(), 2);
  list.Key(Qt::Key_Space, " ");
  EXPECT_FALSE(list.RowChecked(2));
  list.Key(Qt::Key_Up);
  EXPECT_EQ(list.SelectedRow(), 1);
  EXPECT_EQ(list.checks, (std::vector<std::pair<int, bool>>{{1, true}, {2, false}}));
  list.SetSelectedRow(-1);
  EXPECT_EQ(list.SelectedRow(), -1);
}

TEST(ListViewTest, DoubleClickReportsTheRow) {
  OutputList list;
  list.DoubleClickAt(list.CellCentre(2, 1));
  EXPECT_EQ(list.doubleClicks, std::vector<int>{2});
}

TEST(ListViewTest, DropOfARowOntoAnotherReportsBothAndMovesNothing) {
  OutputList list;
  EXPECT_TRUE(list.DropAt(*list.RowDragData(0), list.CellCentre(2, 1)));
  EXPECT_EQ(list.moves, (std::vector<std::pair<int, int>>{{0, 2}}));
  // The view itself left the rows as they were: the owner rebuilds them.
  EXPECT_EQ(list.CellText(0, 1), "MP3 0");
  EXPECT_EQ(list.CellText(2, 1), "MP3 2");
  EXPECT_EQ(list.RowCount(), 3);

  EXPECT_TRUE(list.DropAt(*list.RowDragData(2), list.CellCentre(1, 3)));
  EXPECT_EQ(list.moves.back(), std::make_pair(2, 1));
}

TEST(ListViewTest, DropsThatReportNothing) {
  OutputList list;
  const QPoint belowTheRows(100, list.viewport()->height() - 5);
  ASSERT_FALSE(list.indexAt(belowTheRows).isValid());
  EXPECT_FALSE(list.DropAt(*list.RowDragData(0), belowTheRows));
  EXPECT_FALSE(list.DropAt(*list.RowDragData(1), list.CellCentre(1, 1)));  // onto itself

  // Another view's row, another program's data, a row that is gone.
  OutputList other;
  EXPECT_FALSE(list.DropAt(*other.RowDragData(0), list.CellCentre(2, 1)));
  QMimeData text;
  text.setText("0");
  EXPECT_FALSE(list.DropAt(text, list.CellCentre(2, 1)));
  const std::unique_ptr<QMimeData> stale = list.RowDragData(2);
  list.Fill({true, false});
  EXPECT_FALSE(list.DropAt(*stale, list.CellCentre(0, 1)));

  EXPECT_TRUE(list.moves.empty());
  EXPECT_TRUE(other.moves.empty());
  EXPECT_EQ(list.RowCount(), 2);
}

}  // namespace

namespace {

// A real drag: the mouse takes row 0 and lets go over row 2, the events
// arriving at the window as the platform sends them. The offscreen platform
// ends every drag at once; ctest runs this test again on a virtual X server
// (test_setup.cmake), where it must not skip.
TEST(ListViewWindowTest, MouseDragOfARowReportsTheDrop) {
  if (QGuiApplication::platformName() == "offscreen") {
    if (qEnvironmentVariableIsSet("BRENVOY_NEEDS_DRAG")) FAIL() << "no platform with drag and drop";
    GTEST_SKIP() << "the offscreen platform has no drag and drop";
  }
  OutputList list;
  QWindow* window = list.window()->windowHandle();
  ASSERT_NE(window, nullptr);
  const QPoint from = list.CellCentre(0, 1);
  const QPoint to = list.CellCentre(2, 1);
  const auto toWindow = [&](QPoint viewportPoint) {
    return QPointF(list.viewport()->mapTo(list.window(), viewportPoint));
  };
  const auto post = [&](QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    const QPointF local = toWindow(at);
    QCoreApplication::postEvent(window, new QMouseEvent(type, local, window->mapToGlobal(local),
                                                        Qt::LeftButton, held, Qt::NoModifier));
  };
  list.Mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
  // Queued for the drag's own event loop, which the next move starts.
  post(QEvent::MouseMove, to, Qt::LeftButton);
  post(QEvent::MouseButtonRelease, to, Qt::NoButton);
  // The first move arms the drag, the second, far enough, starts it.
  list.Mouse(QEvent::MouseMove, from + QPoint(0, 1), Qt::LeftButton);
  list.Mouse(QEvent::MouseMove, from + QPoint(0, QApplication::startDragDistance() + 5), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(list.moves, (std::vector<std::pair<int, int>>{{0, 2}}));
  EXPECT_EQ(list.RowCount(), 3);
  EXPECT_EQ(list.CellText(0, 1), "MP3 0");
}

}  // namespace
