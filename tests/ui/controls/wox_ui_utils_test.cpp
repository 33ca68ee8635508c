// The widget-free parts of the widget toolbox: window placement and help
// references.
#include "ui/controls/wox_ui_utils.h"

#include <gtest/gtest.h>

namespace {

// Without a monitor the form is centred on the work area and clamped at 0; with one it is centred
// on that monitor, offset included, and not clamped. Sizes are halved before subtracting: a width
// of 801 gives 960 - 400 = 560, where halving the difference would give 559.
TEST(UiUtilsTest, CenteredFormPosition) {
  const QRect workArea(0, 0, 1920, 1040);
  const struct {
    QSize form;
    std::optional<QRect> monitor;
    QPoint expected;
  } cases[] = {
      {{800, 600}, std::nullopt, {560, 220}},
      {{801, 601}, std::nullopt, {560, 220}},            // integer halves
      {{2400, 1200}, std::nullopt, {0, 0}},              // raised to 0
      {{800, 600}, QRect(1920, 0, 1280, 1024), {2160, 212}},
      {{800, 600}, QRect(-1280, 100, 1280, 1024), {-1040, 312}},
      {{2400, 1200}, QRect(1920, 0, 1280, 1024), {1920 + 640 - 1200, 512 - 600}},  // not raised
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CenteredFormPosition(c.form, c.monitor, workArea), c.expected)
        << c.form.width() << "x" << c.form.height();
  }
}

TEST(UiUtilsTest, LiesOnAnyMonitor) {
  // The second monitor ends at x 3199 and y 1023, so the form at (3000, 900) still overlaps it by
  // 200 by 124 pixels.
  const QList<QRect> monitors = {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
  EXPECT_TRUE(LiesOnAnyMonitor(QRect(100, 100, 800, 600), monitors));
  EXPECT_TRUE(LiesOnAnyMonitor(QRect(3000, 900, 800, 600), monitors));  // partly on the second
  EXPECT_TRUE(LiesOnAnyMonitor(QRect(-700, -500, 800, 600), monitors));  // a corner visible
  EXPECT_FALSE(LiesOnAnyMonitor(QRect(3300, 0, 800, 600), monitors));
  EXPECT_FALSE(LiesOnAnyMonitor(QRect(0, 1100, 800, 600), monitors));
  EXPECT_FALSE(LiesOnAnyMonitor(QRect(0, 0, 800, 600), {}));
}

TEST(UiUtilsTest, HelpFileTarget) {
  EXPECT_EQ(HelpFileTarget("/opt/brenvoy/Lang/En/help.chm::/metadata.html"),
            "/opt/brenvoy/Lang/En/help.chm");
  EXPECT_EQ(HelpFileTarget("/opt/help.chm"), "/opt/help.chm");
  // A reference that starts with the separator names no file, and ShowHelpFile then returns false.
  EXPECT_EQ(HelpFileTarget("::/topic.htm"), "");
  EXPECT_FALSE(ShowHelpFile("::/topic.htm"));
}

}  // namespace
