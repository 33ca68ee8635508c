// Screen scaling without a graphical application: the arithmetic, and 96
// pixels per inch when there is no screen.
#include "platform/screen/screen_scale.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace platform::screen;

TEST(ScreenScalingTest, MulDivRoundsHalvesAwayFromZero) {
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

TEST(ScreenScalingTest, ScaleByPPI) {
  const struct {
    int pixels, ppi, scaled;
  } cases[] = {
      {16, 96, 16}, {16, 144, 24}, {16, 192, 32}, {6, 120, 8}, {0, 144, 0}, {-16, 144, -24},
  };
  for (const auto& c : cases) EXPECT_EQ(ScaleByPPI(c.pixels, c.ppi), c.scaled) << c.ppi;
  // Without a graphical application there is no screen: 96 pixels per inch,
  // whatever window is named as the main one.
  SetMainWindowName("MainForm");
  EXPECT_EQ(GetCurrentPPI(), 96);
  SetMainWindowName("");
  EXPECT_EQ(GetCurrentPPI(), 96);
  EXPECT_EQ(ScaleByPPI(16), 16);
}

TEST(ScreenScalingTest, ScaleFontsScalesPixelSizedFontsOnly) {
  QFont pixels;
  pixels.setPixelSize(12);
  QFont points;
  points.setPointSize(9);
  QFont* fonts[] = {&pixels, &points, nullptr};
  ScaleFonts(fonts, 96, 96);  // same pixels per inch: nothing changes
  EXPECT_EQ(pixels.pixelSize(), 12);
  ScaleFonts(fonts, 96, 144);
  EXPECT_EQ(pixels.pixelSize(), 18);
  EXPECT_EQ(points.pointSize(), 9);
  ScaleFonts(fonts, 144, 120);
  EXPECT_EQ(pixels.pixelSize(), 15);
  ScaleFonts(fonts, 0, 120);  // no design value: left alone
  EXPECT_EQ(pixels.pixelSize(), 15);
  ScaleFonts(fonts, 96);  // no screen: the current value is 96 as well
  EXPECT_EQ(pixels.pixelSize(), 15);
}

}  // namespace
