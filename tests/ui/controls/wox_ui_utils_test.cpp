// The widget-free parts of the widget toolbox: scaling arithmetic, window
// placement and help references.
#include "ui/controls/wox_ui_utils.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(UiUtilsTest, MulDivRoundsHalvesAwayFromZero) {
  const struct {
    std::int32_t number, numerator, denominator, result;
  } cases[] = {
      {16, 144, 96, 24},  {16, 120, 96, 20},  {6, 120, 96, 8},     // 7.5 -> 8
      {5, 120, 96, 6},    {-6, 120, 96, -8},  {6, -120, 96, -8},   // -7.5 -> -8
      {1, 1, 3, 0},       {2, 1, 3, 1},       {7, 96, 96, 7},
      {1, 1, 0, -1},      {INT_MAX, 2, 1, -1}, {INT_MAX, 96, 96, INT_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.result)
        << c.number << "*" << c.numerator << "/" << c.denominator;
  }
}

TEST(UiUtilsTest, ScaleByPPI) {
  const struct {
    int pixels, ppi, scaled;
  } cases[] = {
      {16, 96, 16}, {16, 144, 24}, {16, 192, 32}, {6, 120, 8}, {0, 144, 0}, {-16, 144, -24},
  };
  for (const auto& c : cases) EXPECT_EQ(ScaleByPPI(c.pixels, c.ppi), c.scaled) << c.ppi;
  // Without a graphical application there is no screen: 96 pixels per inch.
  EXPECT_EQ(GetCurrentPPI(), 96);
  EXPECT_EQ(ScaleByPPI(16), 16);
}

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
  EXPECT_EQ(HelpFileTarget("::/topic.htm"), "");
  EXPECT_FALSE(ShowHelpFile("::/topic.htm"));
}

}  // namespace
