// The screen that counts is the main window's, found by the name the main
// window gives: two offscreen screens (offscreen_screens.json), the primary
// at 96 and a second at 144 pixels per inch.
#include "platform/screen/screen_scale.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace {

using namespace platform::screen;

class MainWindowScreenTest : public testing::Test {
 protected:
  void SetUp() override {
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 2) << "the offscreen platform did not read offscreen_screens.json";
    ASSERT_EQ(QGuiApplication::primaryScreen()->logicalDotsPerInch(), 96);
    second_ = screens[0] == QGuiApplication::primaryScreen() ? screens[1] : screens[0];
    ASSERT_EQ(second_->logicalDotsPerInch(), 144);
  }
  void TearDown() override { SetMainWindowName(""); }

  // A top-level widget on the second screen.
  void ShowOnSecondScreen(QWidget& form, const char* name) {
    form.setObjectName(name);
    form.setScreen(second_);
    form.setGeometry(second_->geometry().adjusted(100, 100, -800, -500));
    form.show();
    ASSERT_EQ(form.screen(), second_);
  }

  QScreen* second_ = nullptr;
};

TEST_F(MainWindowScreenTest, TheNamedMainWindowsScreenCounts) {
  QWidget mainForm;
  ShowOnSecondScreen(mainForm, "MainForm");
  // No main window named: the primary screen.
  EXPECT_EQ(GetCurrentPPI(), 96);
  SetMainWindowName("MainForm");
  EXPECT_EQ(GetCurrentPPI(), 144);
  EXPECT_EQ(ScaleByPPI(16), 24);
  QFont font;
  font.setPixelSize(12);
  QFont* fonts[] = {&font};
  ScaleFonts(fonts, 96);
  EXPECT_EQ(font.pixelSize(), 18);
}

TEST_F(MainWindowScreenTest, AnotherWindowOrAMainWindowThatIsGoneGivesThePrimaryScreen) {
  SetMainWindowName("MainForm");
  {
    QWidget other;
    ShowOnSecondScreen(other, "OtherForm");
    EXPECT_EQ(GetCurrentPPI(), 96);
  }
  {
    QWidget mainForm;
    ShowOnSecondScreen(mainForm, "MainForm");
    EXPECT_EQ(GetCurrentPPI(), 144);
  }
  EXPECT_EQ(GetCurrentPPI(), 96);
}

}  // namespace
