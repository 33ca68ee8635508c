/*
 * Exercises the toolbox on live widgets: fonts, placement, button captions and glyphs, the modal
 * folder dialog, running a program through pkexec, and colour conversion. The blocking calls need
 * their counterpart arranged beforehand: AnswerFolderDialog queues the answer before SelectFolder
 * opens its dialog, and FakePkexec changes PATH before RunElevated looks for pkexec. PATH belongs
 * to the whole process, so the tests that change it set the old value again before they end.
 */
#include "ui/controls/wox_ui_utils.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "platform/os/main_thread.h"
#include "tests/support/temp_env.h"

namespace {

QFont MakeFont(const QString& family, qreal points, bool bold = false) {
  QFont font(family);
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

// Children keep their distance in points from the form's old size of 10: 12 becomes 9 + 2 = 11 and
// 8 becomes 9 - 2 = 7. The flag matters for a child whose family differs from the form's: with
// true, its 11 becomes 10 in the new family, with false it is left alone.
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
  // The title was 2 points above the form, so it ends at 9 + 2 = 11.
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

    // The gap starts at the end of the caption's text, not of its 200 pixel wide box. With the
    // right edge kept, the value is resized to end at 350; otherwise it keeps its width of 300.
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
  // With no screen given, the position comes from the size of the primary screen's work area and
  // is clamped at 0.
  CenterFormOnMonitor(form, nullptr);
  const QRect work = primary->availableGeometry();
  EXPECT_EQ(form.pos(), QPoint(std::max(0, work.width() / 2 - 150),
                               std::max(0, work.height() / 2 - 100)));

  // With a screen given, its full geometry counts, including its offset on the desktop.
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

  // The null entry has to be skipped.
  QWidget* controls[] = {bare, captioned, nullptr};
  SetControlsEnabled(controls, false);
  EXPECT_FALSE(bare->isEnabled());
  EXPECT_FALSE(captioned->isEnabled());
  EXPECT_TRUE(tool->isEnabled());
  SetControlsEnabled(controls, true);
  EXPECT_TRUE(bare->isEnabled());
}

// White on the left half and red on the right, so the column of a pixel tells which colour it
// started with.
QIcon HalfWhiteIcon() {
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QPainter painter(&image);
  painter.fillRect(0, 0, 8, 16, Qt::white);
  painter.end();
  return QIcon(QPixmap::fromImage(image));
}

// 144 ppi is 150 percent of 96 and still leaves the glyph alone. Above that the side is 16 * ppi /
// 96 in whole pixels: 145 gives 24 and 192 gives 32.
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
    // Both sampled columns keep away from the middle, where scaling may blend white and red.
    EXPECT_EQ(qAlpha(glyph.pixel(1, c.side / 2)), 0) << "white is transparent";
    EXPECT_EQ(glyph.pixel(c.side - 2, c.side / 2), 0xFFFF0000u);
  }
}

// Answers the next modal folder dialog: picks `folder`, or cancels when empty.
// It first lets the dialog finish listing its start folder (or waits 3 s), as
// a listing that arrives after the answer changes the dialog's selection.
void AnswerFolderDialog(const QString& startFolder, const QString& folder) {
  // Must be queued before SelectFolder blocks: the timer then fires in the dialog's own event
  // loop, with the dialog as the active modal widget. The strings are captured by value because
  // this function has returned by then.
  QTimer::singleShot(0, [startFolder, folder] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Select Directory");
    // Shared, as both callbacks below outlive this one.
    auto listed = std::make_shared<bool>(false);
    if (auto* model = dialog->findChild<QFileSystemModel*>()) {
      QObject::connect(model, &QFileSystemModel::directoryLoaded, dialog,
                       [listed, startFolder](const QString& path) {
                         if (path == startFolder) *listed = true;
                       });
    }
    // Owned by the dialog, so the polling ends with it at the latest.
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
      // QFileDialog declares accept protected, so the call goes through the public one of QDialog
      // and is dispatched virtually.
      static_cast<QDialog*>(dialog)->accept();  // runs the file dialog's own accept
    });
    poll->start(10);
  });
}

TEST(WidgetToolboxTest, SelectFolder) {
  const std::string start = brenvoy::test::MakeTempDir("start").string();
  const std::string chosen = brenvoy::test::MakeTempDir("chosen").string();

  // The string is both input and output: a cancelled dialog must leave the start folder in it.
  std::string folder = start;
  AnswerFolderDialog(QString::fromStdString(start), QString());
  EXPECT_FALSE(SelectFolder(folder));
  EXPECT_EQ(folder, start);

  AnswerFolderDialog(QString::fromStdString(start), QString::fromStdString(chosen));
  EXPECT_TRUE(SelectFolder(folder));
  EXPECT_EQ(folder, chosen);
}

// Puts a stand-in for pkexec first on PATH while it lives.
class FakePkexec {
 public:
  explicit FakePkexec(const std::string& body) : folder_(brenvoy::test::MakeTempDir("pkexec")) {
    const std::filesystem::path script = folder_ / "pkexec";
    // The temporary stream closes the script at the end of this statement. Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    if (const char* path = std::getenv("PATH")) oldPath_ = path;
    // Put in front of the old path, not in its place, so the script still finds sleep, seq and
    // dirname.
    setenv("PATH", (folder_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakePkexec() { setenv("PATH", oldPath_.c_str(), 1); }
  // A copy would restore PATH when it dies, while the original is still in use.
  FakePkexec(const FakePkexec&) = delete;
  FakePkexec& operator=(const FakePkexec&) = delete;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string oldPath_;
};

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Exit codes 126 and 127 and death by a signal count as failed elevation. Code 1 gives true, as
// the elevation itself worked.
TEST(WidgetToolboxTest, RunElevatedWaitsForPkexecAndFailsWhenElevationDoes) {
  struct Case {
    const char* what;
    const char* pkexec;  // the stand-in's body
    bool result;
  } cases[] = {
      // Like pkexec after the user agreed: runs the program and ends with its code.
      {"agreed", "sleep 0.3; \"$@\"; exit 0", true},
      {"agreed, the program itself ends with a code", "exit 1", true},
      {"prompt dismissed", "sleep 0.3; exit 126", false},
      {"not authorised or the program not found", "exit 127", false},
      {"pkexec killed", "kill -9 $$", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The arguments are written next to the script, one per line, before the case's body runs, so
    // they are recorded even when the body kills the shell.
    FakePkexec pkexec(std::string("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"; ") + c.pkexec);
    const std::filesystem::path marker = pkexec.folder() / "ran";
    // The quotes keep the path together as one argument and are gone when pkexec receives it, as
    // the args file shows.
    EXPECT_EQ(RunElevated(nullptr, "/usr/bin/touch", "\"" + marker.string() + "\""), c.result);
    // Returned only after pkexec had ended: what it did is all done.
    EXPECT_EQ(ReadText(pkexec.folder() / "args"), "/usr/bin/touch\n" + marker.string() + "\n");
    // Only the first body runs "$@", so only there does touch create the marker.
    EXPECT_EQ(std::filesystem::exists(marker), std::string(c.what) == "agreed");
  }
  {
    SCOPED_TRACE("no pkexec at all");
    // Copied into a string below, since setenv may invalidate the pointer from getenv.
    const char* path = std::getenv("PATH");
    const std::string oldPath = path ? path : "";
    setenv("PATH", brenvoy::test::MakeTempDir("nopkexec").c_str(), 1);
    EXPECT_FALSE(RunElevated(nullptr, "/usr/bin/true"));
    setenv("PATH", oldPath.c_str(), 1);
  }
}

// If RunElevated blocked the main thread, the queued call could not create the marker. The script
// would then use up its 100 rounds of 0.05 s and exit with 127, and the result would be false.
TEST(WidgetToolboxTest, RunElevatedKeepsServingTheMainThreadWhileItWaits) {
  // The stand-in ends only after a call a worker handed to the main thread has
  // run there (or gives up after five seconds).
  FakePkexec pkexec("for i in $(seq 100); do [ -e \"$1\" ] && exit 0; sleep 0.05; done; exit 127");
  const std::filesystem::path marker = pkexec.folder() / "served";
  // Declared after the script and the marker, so the thread is joined before they are destroyed.
  // The queued call gets its own copy of the path, as it may run after the worker has ended.
  std::jthread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::os::QueueInMainThread([marker] { std::ofstream(marker) << "x"; });
  });
  // The marker's path stands in the program's place. The script receives it as $1 and only checks
  // that it exists.
  EXPECT_TRUE(RunElevated(nullptr, marker.string()));
}

// Red sits in the lowest byte and blue in the third: 0x00123456 gives red 0x56, green 0x34 and
// blue 0x12. With a top byte of 0xFF the value picks a palette colour instead, and with 0x05 it
// gives transparent.
TEST(ColourTest, SettingsColoursToScreenColours) {
  const struct {
    TColor color;
    QColor expected;
  } cases[] = {
      {0x000000FF, QColor(255, 0, 0)},
      {0x0000FF00, QColor(0, 255, 0)},
      {0x00FF0000, QColor(0, 0, 255)},
      {2894892, QColor(0x2C, 0x2C, 0x2C)},
      {15329769, QColor(0xE9, 0xE9, 0xE9)},
      {0x00123456, QColor(0x56, 0x34, 0x12)},
      {clNone, QColor(Qt::transparent)},
      {0x05000000, QColor(Qt::transparent)},
      {0xFF00000F, QGuiApplication::palette().color(QPalette::Button)},      // button face
      {0xFF00000D, QGuiApplication::palette().color(QPalette::Highlight)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColorFromTColor(c.color), c.expected) << std::hex << c.color;
  }
  EXPECT_EQ(TColorFromColor(QColor(0x56, 0x34, 0x12)), 0x00123456u);
  EXPECT_EQ(TColorFromColor(ColorFromTColor(15329769)), 15329769u);
}

}  // namespace
