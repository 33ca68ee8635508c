#include "ui/controls/wox_ui_utils.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <chrono>
#include <memory>

#include "tests/support/temp_env.h"

namespace {

QFont MakeFont(const QString& family, qreal points, bool bold = false) {
  QFont font(family);
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

TEST(WidgetToolboxTest, SetFormFontKeepsSizeDifferencesAndExtraStyles) {
  for (bool all : {false, true}) {
    QWidget form;
    form.setFont(MakeFont("DejaVu Sans", 10));
    auto* inherits = new QLabel("plain", &form);
    auto* larger = new QLabel("larger", &form);
    larger->setFont(MakeFont("DejaVu Sans", 12, true));
    auto* container = new QWidget(&form);
    auto* nested = new QLineEdit(container);
    nested->setFont(MakeFont("DejaVu Sans", 8));
    auto* otherFamily = new QLabel("mono", &form);
    otherFamily->setFont(MakeFont("DejaVu Sans Mono", 11));

    SetFormFont(form, MakeFont("Liberation Sans", 9), all);

    EXPECT_EQ(form.font().family(), "Liberation Sans");
    EXPECT_EQ(inherits->font().family(), "Liberation Sans");
    EXPECT_DOUBLE_EQ(inherits->font().pointSizeF(), 9);
    EXPECT_EQ(larger->font().family(), "Liberation Sans");
    EXPECT_DOUBLE_EQ(larger->font().pointSizeF(), 11);
    EXPECT_TRUE(larger->font().bold());
    EXPECT_DOUBLE_EQ(nested->font().pointSizeF(), 7);
    EXPECT_FALSE(nested->font().bold());
    if (all) {
      EXPECT_EQ(otherFamily->font().family(), "Liberation Sans");
      EXPECT_DOUBLE_EQ(otherFamily->font().pointSizeF(), 10);
    } else {
      EXPECT_EQ(otherFamily->font().family(), "DejaVu Sans Mono");
      EXPECT_DOUBLE_EQ(otherFamily->font().pointSizeF(), 11);
    }
  }
}

TEST(WidgetToolboxTest, SetVistaFontGivesNinePoints) {
  QWidget form;
  form.setFont(MakeFont("DejaVu Sans", 12));
  auto* title = new QLabel("title", &form);
  title->setFont(MakeFont("DejaVu Sans", 14, true));
  SetVistaFont(form);
  EXPECT_EQ(form.font().pointSize(), 9);
  EXPECT_DOUBLE_EQ(title->font().pointSizeF(), 11);
  EXPECT_TRUE(title->font().bold());
}

TEST(WidgetToolboxTest, PlaceLabelAfter) {
  for (bool keepRightEdge : {false, true}) {
    QWidget form;
    QLabel caption("Peak listeners:", &form);
    caption.setGeometry(10, 5, 200, 20);
    QLabel value("12", &form);
    value.setGeometry(50, 5, 300, 20);  // right edge at 350

    PlaceLabelAfter(caption, value, keepRightEdge);

    const int expectedLeft =
        10 + QFontMetrics(caption.font()).horizontalAdvance(caption.text()) + ScaleByPPI(6);
    EXPECT_EQ(value.x(), expectedLeft);
    EXPECT_EQ(value.y(), 5);
    EXPECT_EQ(value.width(), keepRightEdge ? 350 - expectedLeft : 300);
  }
}

TEST(WidgetToolboxTest, CenterAndEnsureOnScreen) {
  QScreen* primary = QGuiApplication::primaryScreen();
  ASSERT_NE(primary, nullptr);
  QWidget form;
  form.resize(300, 200);
  CenterFormOnMonitor(form, nullptr);
  const QRect work = primary->availableGeometry();
  EXPECT_EQ(form.pos(), QPoint(std::max(0, work.width() / 2 - 150),
                               std::max(0, work.height() / 2 - 100)));

  CenterFormOnMonitor(form, primary);
  const QRect monitor = primary->geometry();
  EXPECT_EQ(form.pos(), QPoint(monitor.width() / 2 + monitor.left() - 150,
                               monitor.height() / 2 + monitor.top() - 100));

  form.move(monitor.right() + 5000, monitor.bottom() + 5000);
  EnsureFormOnScreen(form);
  EXPECT_TRUE(monitor.intersects(form.frameGeometry()));

  form.move(monitor.left() + 10, monitor.top() + 10);
  EnsureFormOnScreen(form);  // already visible: stays
  EXPECT_EQ(form.pos(), QPoint(monitor.left() + 10, monitor.top() + 10));
}

TEST(WidgetToolboxTest, ButtonCaptionsFromHintsAndEnabling) {
  QWidget form;
  auto* bare = new QPushButton(&form);
  bare->setToolTip("Start");
  auto* captioned = new QPushButton("Stop", &form);
  captioned->setToolTip("Stop the output");
  auto* tool = new QToolButton(&form);
  tool->setToolTip("Tool");
  SetButtonCaptionsFromHints(form);
  EXPECT_EQ(bare->text(), "Start");
  EXPECT_EQ(captioned->text(), "Stop");
  EXPECT_EQ(tool->text(), "");  // not a push button

  QWidget* controls[] = {bare, captioned, nullptr};
  SetControlsEnabled(controls, false);
  EXPECT_FALSE(bare->isEnabled());
  EXPECT_FALSE(captioned->isEnabled());
  EXPECT_TRUE(tool->isEnabled());
  SetControlsEnabled(controls, true);
  EXPECT_TRUE(bare->isEnabled());
}

QIcon HalfWhiteIcon() {
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QPainter painter(&image);
  painter.fillRect(0, 0, 8, 16, Qt::white);
  painter.end();
  return QIcon(QPixmap::fromImage(image));
}

TEST(WidgetToolboxTest, ButtonGlyphsScaleOnlyAbove150Percent) {
  const struct {
    int ppi;
    int side;  // 0: left alone
  } cases[] = {{96, 0}, {144, 0}, {145, 24}, {192, 32}};
  for (const auto& c : cases) {
    QWidget control;
    auto* panel = new QWidget(&control);
    auto* button = new QPushButton(panel);  // inside a nested container
    button->setIcon(HalfWhiteIcon());
    button->setIconSize(QSize(16, 16));
    auto* noGlyph = new QToolButton(&control);

    ScaleButtonGlyphs(control, c.ppi);

    EXPECT_TRUE(noGlyph->icon().isNull());
    if (c.side == 0) {
      EXPECT_EQ(button->iconSize(), QSize(16, 16)) << c.ppi;
      continue;
    }
    EXPECT_EQ(button->iconSize(), QSize(c.side, c.side)) << c.ppi;
    const QImage glyph = button->icon().pixmap(button->iconSize()).toImage();
    ASSERT_EQ(glyph.size(), QSize(c.side, c.side));
    EXPECT_EQ(qAlpha(glyph.pixel(1, c.side / 2)), 0) << "white is transparent";
    EXPECT_EQ(glyph.pixel(c.side - 2, c.side / 2), 0xFFFF0000u);
  }
}

// Answers the next modal folder dialog: picks `folder`, or cancels when empty.
// It first lets the dialog finish listing its start folder (or waits 3 s), as
// a listing that arrives after the answer changes the dialog's selection.
void AnswerFolderDialog(const QString& startFolder, const QString& folder) {
  QTimer::singleShot(0, [startFolder, folder] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Select Directory");
    auto listed = std::make_shared<bool>(false);
    if (auto* model = dialog->findChild<QFileSystemModel*>()) {
      QObject::connect(model, &QFileSystemModel::directoryLoaded, dialog,
                       [listed, startFolder](const QString& path) {
                         if (path == startFolder) *listed = true;
                       });
    }
    auto* poll = new QTimer(dialog);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    QObject::connect(poll, &QTimer::timeout, dialog, [=] {
      if (!*listed && std::chrono::steady_clock::now() < deadline) return;
      poll->stop();
      if (folder.isEmpty()) {
        dialog->reject();
        return;
      }
      dialog->setDirectory(folder);  // nothing selected inside: the folder itself
      static_cast<QDialog*>(dialog)->accept();  // runs the file dialog's own accept
    });
    poll->start(10);
  });
}

TEST(WidgetToolboxTest, SelectFolder) {
  const std::string start = brenvoy::test::MakeTempDir("start").string();
  const std::string chosen = brenvoy::test::MakeTempDir("chosen").string();

  std::string folder = start;
  AnswerFolderDialog(QString::fromStdString(start), QString());
  EXPECT_FALSE(SelectFolder(folder));
  EXPECT_EQ(folder, start);

  AnswerFolderDialog(QString::fromStdString(start), QString::fromStdString(chosen));
  EXPECT_TRUE(SelectFolder(folder));
  EXPECT_EQ(folder, chosen);
}

}  // namespace
