#include "ui/main/frm_log.h"

#include <QAbstractListModel>
#include <QColor>
#include <QListView>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <functional>

#include "ui/controls/wox_ui_utils.h"
#include "ui/lang/lang_1.h"

// Shows a TLogLines list, which tells of its changes only after they are
// made: the model keeps the number of rows it has announced and moves it
// along in the same steps (oldest lines gone first, then new lines at the
// end), so a view never asks for a row the model has not announced.
class TLogLinesModel : public QAbstractListModel {
 public:
  explicit TLogLinesModel(QObject* parent) : QAbstractListModel(parent) {
    lines_.SetOnChange([this](const TLogLinesChange& change) { Apply(change); });
  }
  ~TLogLinesModel() override { lines_.SetOnChange(nullptr); }

  TLogLines& Lines() { return lines_; }

  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : shown_; }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= shown_) return {};
    const TLogLine& line = lines_.Lines()[static_cast<std::size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole:
      case Qt::ToolTipRole:
        return QString::fromStdString(line.caption);
      case Qt::ForegroundRole:
        if (line.error) return QColor(Qt::red);
        return {};
      default:
        return {};
    }
  }

  // Called after new rows were announced.
  std::function<void()> onRowsAdded;

 private:
  void Apply(const TLogLinesChange& change) {
    const int removed = std::min(static_cast<int>(change.removed_front), shown_);
    if (removed > 0) {
      beginRemoveRows({}, 0, removed - 1);
      shown_ -= removed;
      endRemoveRows();
    }
    const int total = static_cast<int>(lines_.Count());
    if (total > shown_) {
      beginInsertRows({}, shown_, total - 1);
      shown_ = total;
      endInsertRows();
      if (onRowsAdded) onRowsAdded();
    }
  }

  TLogLines lines_;
  int shown_ = 0;
};

namespace {
constexpr int kDesignClientWidth = 643;
constexpr int kDesignClientHeight = 161;
constexpr int kDesignHeight = 175;
}  // namespace

TfrmLog::TfrmLog(QWidget* mainForm) : mainForm_(mainForm) {
  setObjectName("frmLog");
  setWindowTitle("Log");
  // A window of its own that never ends the program when it is closed.
  setWindowFlag(Qt::Window);
  setAttribute(Qt::WA_QuitOnClose, false);

  model_ = new TLogLinesModel(this);
  ListView1 = new QListView(this);
  ListView1->setObjectName("ListView1");
  ListView1->setModel(model_);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setUniformItemSizes(true);
  ListView1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  ListView1->setAccessibleName("Log");
  model_->onRowsAdded = [this] { ScrollToNewest(); };

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(ListView1);
  setFocusProxy(ListView1);
  resize(ScaleByPPI(kDesignClientWidth), ScaleByPPI(kDesignClientHeight));
}

TfrmLog::~TfrmLog() = default;

TLogLines& TfrmLog::Lines() { return model_->Lines(); }

void TfrmLog::ShowFrm() {
  show();
  raise();
  activateWindow();
  PlaceBelowMainForm();
}

void TfrmLog::PlaceBelowMainForm() {
  if (mainForm_ == nullptr) return;
  const QRect main = mainForm_->frameGeometry();
  // The target is the outer rectangle; the window is placed by its client
  // area inside the frame the window system gives it (known once shown).
  const QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  const QRect outer(main.left(), main.top() + main.height(), main.width(), ScaleByPPI(kDesignHeight));
  const QRect client = outer.marginsRemoved(frame);
  setGeometry(client.left(), client.top(), std::max(1, client.width()), std::max(1, client.height()));
}

void TfrmLog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void TfrmLog::FormShow() {
  SetVistaFont(*this);
  TranslateFormCaptions(*this, "Log", false);
  ListView1->scrollToBottom();
}

void TfrmLog::ScrollToNewest() {
  if (isVisible()) ListView1->scrollToBottom();
}
