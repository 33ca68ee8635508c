/*
 * Drives the about box as a user would, through clicks, synthesized key events and a modal loop,
 * and checks its texts, its keys, how it closes and where it appears. The last test renders it and
 * the log window to images. In each test the owner widget is built on the stack before its box, so
 * the box is destroyed before its parent. LangFilePath is shared global state, which the
 * translation test swaps and restores.
 */
#include "ui/main/frm_about.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>

#include "core/log/wox_logger.h"
#include "core/model/jiv_settings.h"
#include "core/util/wox_utils.h"
#include "ui/main/frm_log.h"

namespace {

// sendEvent delivers synchronously, so an exception thrown by the key handler comes back to the
// caller, which the EXPECT_THROW checks rely on. It takes no ownership, so the event can live on
// the stack.
void ReleaseKey(QWidget& target, int key, bool autoRepeat = false) {
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(), autoRepeat);
  QApplication::sendEvent(&target, &release);
}

TEST(TfrmAbout, ShowsTheProductNameAndTheProgramVersion) {
  QWidget owner;
  TfrmAbout about(&owner);
  EXPECT_EQ(about.objectName(), "frmAbout");
  EXPECT_EQ(about.windowTitle(), "About Brenvoy");
  EXPECT_EQ(about.Label1->text(), "Brenvoy");
  EXPECT_EQ(about.Label1->font().pixelSize(), 32);
  EXPECT_TRUE(about.Label1->font().bold());
  const QString version = about.Label4->text();
  EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+\\.\\d+$").match(version).hasMatch()) << version.toStdString();
  // The expected version is read from the running executable, so a version bump needs no edit
  // here.
  EXPECT_EQ(version.toStdString(), GetFileVersionStr(QApplication::applicationFilePath().toStdString()));
  EXPECT_EQ(about.Button1->text(), "OK");
  EXPECT_TRUE(about.Button1->isDefault());
}

// Releasing F8 or F9 raises the two errors, whichever control has the focus;
// other keys, and the repeats of a held key, raise nothing.
TEST(TfrmAbout, ReleasingF8OrF9RaisesDivisionByZeroOrAccessViolation) {
  QWidget owner;
  TfrmAbout about(&owner);
  about.show();
  for (QWidget* target : {static_cast<QWidget*>(about.Button1), static_cast<QWidget*>(about.Label1),
                          static_cast<QWidget*>(&about)}) {
    const std::string name = target->objectName().toStdString();
    EXPECT_THROW(ReleaseKey(*target, Qt::Key_F8), EDivByZero) << name;
    EXPECT_THROW(ReleaseKey(*target, Qt::Key_F9), EAccessViolation) << name;
    EXPECT_NO_THROW(ReleaseKey(*target, Qt::Key_F7)) << name;
    EXPECT_NO_THROW(ReleaseKey(*target, Qt::Key_A)) << name;
    EXPECT_NO_THROW(ReleaseKey(*target, Qt::Key_F8, true)) << name;
  }
  // Both are ordinary errors with their own texts.
  try {
    // Called without a box. An exception not derived from std::runtime_error would escape the
    // catch and fail the test.
    TfrmAbout::FormKeyUp(Qt::Key_F8);
    ADD_FAILURE() << "nothing raised";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Division by zero");
  }
  EXPECT_TRUE(about.isVisible()) << "the box itself goes on";
}

// OK (the default button, so also Enter) and Escape close the modal box.
TEST(TfrmAbout, OkEnterAndEscapeCloseTheModalBox) {
  QWidget owner;
  owner.show();
  struct Case {
    const char* how;
    std::function<void(TfrmAbout&)> close;
  };
  const Case cases[] = {
      {"click", [](TfrmAbout& about) { about.Button1->click(); }},
      {"Enter", [](TfrmAbout& about) {
         QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
         QApplication::sendEvent(about.Button1, &press);
       }},
      {"Escape", [](TfrmAbout& about) {
         // The key goes to the button, as it would with real focus; Qt passes a key event the
         // button ignores on to its parent.
         QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(about.Button1, &press);
       }},
  };
  for (const Case& c : cases) {
    TfrmAbout about(&owner);
    bool closedByCase = false;
    // Queued before exec(), so it runs inside the modal loop; closing the box earlier would leave
    // exec() waiting. With the box as context, destroying it cancels pending timers, so the 5 s
    // one never touches a dead box.
    QTimer::singleShot(0, &about, [&] {
      c.close(about);
      closedByCase = true;
    });
    // A box that does not close ends the loop after a while all the same.
    QTimer::singleShot(5000, &about, [&] { about.done(42); });
    // 42 differs from the standard dialog results 0 and 1, so it can only mean the timeout ended
    // the loop.
    const int result = about.exec();
    EXPECT_TRUE(closedByCase) << c.how;
    EXPECT_NE(result, 42) << c.how << " did not close the box";
    EXPECT_TRUE(about.isHidden()) << c.how;
  }
}

TEST(TfrmAbout, CentredOnItsOwnerAndTranslatedWhenShown) {
  const std::string saved = LangFilePath;
  LangFilePath = (std::filesystem::path(BRENVOY_SOURCE_DIR) / "res/Lang/De/pelmor.ini").string();
  QWidget owner;
  owner.setGeometry(200, 150, 800, 500);
  owner.show();
  TfrmAbout about(&owner);
  about.show();
  // Restored before the checks, so the German texts must already have been taken by the end of
  // show().
  LangFilePath = saved;
  EXPECT_EQ(about.windowTitle(), "Über Brenvoy");
  EXPECT_EQ(about.Button1->text(), "OK");
  const QPoint offset = about.frameGeometry().center() - owner.frameGeometry().center();
  // The length is |x| + |y|: an offset of (2, -1) gives 3 and passes, (3, 2) gives 5 and fails.
  // The slack absorbs integer rounding of the centres.
  EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
}

// Pictures of both windows for a reviewer (written where
// BRENVOY_SCREENSHOT_DIR points, under a real X server as well as here).
TEST(WindowPictures, LogAndAboutWindowsDrawTheirContents) {
  QWidget main;
  main.setGeometry(80, 60, 640, 280);
  main.setWindowTitle("Brenvoy");
  main.show();
  TfrmLog log(&main);
  log.Lines().Add("2026-12-18 03:30:00  Output 1 connected", false);
  log.Lines().Add("2026-12-18 03:30:05  Output 2: Cannot connect to the server (Connection refused)", true);
  log.Lines().Add("2026-12-18 03:30:06  Output 3 connected", false);
  log.ShowFrm();
  TfrmAbout about(&main);
  about.show();
  QApplication::processEvents();

  const char* folder = std::getenv("BRENVOY_SCREENSHOT_DIR");
  for (QWidget* window : {static_cast<QWidget*>(&log), static_cast<QWidget*>(&about)}) {
    // grab() renders the widget itself, so overlapping windows do not spoil the picture.
    const QImage picture = window->grab().toImage();
    ASSERT_FALSE(picture.isNull());
    // A drawn window has text on its background: more than one colour.
    bool varied = false;
    // The top-left pixel stands for the background. Every second pixel is compared with it, and
    // the first difference stops both loops.
    const QRgb first = picture.pixel(0, 0);
    for (int y = 0; y < picture.height() && !varied; y += 2)
      for (int x = 0; x < picture.width() && !varied; x += 2) varied = picture.pixel(x, y) != first;
    EXPECT_TRUE(varied) << window->objectName().toStdString();
    // Without the variable the drawing checks still run and nothing is written. The folder must
    // already exist, since save() does not create it.
    if (folder != nullptr) {
      EXPECT_TRUE(picture.save(QString::fromUtf8(folder) + "/" + window->objectName() + ".png"));
    }
  }
}

}  // namespace
