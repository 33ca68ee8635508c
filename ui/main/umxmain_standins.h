#pragma once
// Stand-ins for the list view and the level meter of ui/controls until those
// land: the same calls the main window makes of them, nothing more.
#include <QPainter>
#include <QTreeWidget>
#include <QWidget>

#include <QDropEvent>

#include <algorithm>
#include <functional>

// A report list with check boxes whose drops only report where the dragged
// row should go; the owner moves its data and rebuilds the list.
class TWoxListView : public QTreeWidget {
 public:
  std::function<void(int row, bool checked)> OnCheckChanged;
  std::function<void(int from, int to)> OnDragDropMove;
  std::function<void()> OnDoubleClick;

  explicit TWoxListView(QWidget* parent = nullptr) : QTreeWidget(parent) {
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::InternalMove);
    connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
      if (column == 0 && OnCheckChanged) OnCheckChanged(indexOfTopLevelItem(item), item->checkState(0) == Qt::Checked);
    });
    connect(this, &QTreeWidget::itemDoubleClicked, this, [this] {
      if (OnDoubleClick) OnDoubleClick();
    });
  }
  int SelectedRow() const {
    const auto items = selectedItems();
    return items.isEmpty() ? -1 : indexOfTopLevelItem(items.first());
  }

 protected:
  void dropEvent(QDropEvent* event) override {
    event->ignore();
    if (event->source() != this) return;
    QTreeWidgetItem* target = itemAt(event->position().toPoint());
    if (OnDragDropMove) OnDragDropMove(SelectedRow(), target ? indexOfTopLevelItem(target) : -1);
  }
};

class TWoxLevelGraph2 : public QWidget {
 public:
  explicit TWoxLevelGraph2(QWidget* parent = nullptr) : QWidget(parent) {}
  double LevelL = 0, LevelR = 0;
  double Bottom_dB = -30, Max_dB = 0;
  void SetLevels(double l, double r) {
    LevelL = l;
    LevelR = r;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x2C, 0x2C, 0x2C));
    const int h = height();
    auto bar = [&](int x, int w, double level) {
      const int hh = static_cast<int>(h * std::clamp(level, 0.0, 1.0));
      p.fillRect(x, h - hh, w, hh, Qt::green);
    };
    bar(2, width() / 2 - 3, LevelL);
    bar(width() / 2 + 1, width() / 2 - 3, LevelR);
  }
};
