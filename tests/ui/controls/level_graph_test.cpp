// The level meter's arithmetic: layout, levels, the fall and the scale.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ui/controls/WoxLevelGraph.h"

namespace {

using namespace level_graph;

TEST(LevelGraphGeometryTest, LayoutAtTheMainWindowsSizeAndScaled) {
  const struct {
    int width, height, ppi;
    int margin, step, pitch, barHeight, barWidth, fallStep;
  } cases[] = {
      {49, 187, 96, 5, 3, 3, 176, 10, 12},
      // 192 ppi: every designed pixel doubled; (98 - 20) / 4 = 19.5 goes to
      // the even 20.
      {98, 374, 192, 10, 6, 5, 352, 20, 23},
      // (28 - 10) / 4 = 4.5 goes to the even 4, not 5.
      {28, 100, 96, 5, 3, 3, 89, 4, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.ppi);
    const TGeometry g = Geometry(c.width, c.height, c.ppi);
    EXPECT_EQ(g.margin, c.margin);
    EXPECT_EQ(g.step, c.step);
    EXPECT_EQ(g.pitch, c.pitch);
    EXPECT_EQ(g.barHeight, c.barHeight);
    EXPECT_EQ(g.barWidth, c.barWidth);
    EXPECT_EQ(g.fallStep, c.fallStep);
    EXPECT_EQ(g.LeftX(), c.margin);
    EXPECT_EQ(g.RightX(), c.width - c.margin - c.barWidth);
  }
}

TEST(LevelGraphLevelTest, LevelsToIntegersAndDecibels) {
  const struct {
    float level;
    int integer;
    double dB;  // with Bottom_dB -30
  } cases[] = {
      {0.0f, 0, -31},
      {-0.5f, 0, -31},
      {std::numeric_limits<float>::quiet_NaN(), 0, -31},
      {1.0f, 32768, 0},
      {0.5f, 16384, -6.0206},
      {2.0f, 65536, 6.0206},
      {0.5f / 32768, 0, -31},      // half a step: to the even 0
      {1.5f / 32768, 2, -84.2884},  // to the even 2
      {std::numeric_limits<float>::infinity(), 32768000, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const int integer = LevelToInt(c.level);
    EXPECT_EQ(integer, c.integer);
    EXPECT_NEAR(LevelToDB(integer, -30), c.dB, 1e-4);
  }
}

TEST(LevelGraphLevelTest, TargetHeightsOnTheMainWindowsScale) {
  const int h = 176;
  const struct {
    double dB;
    int maxDB, bottomDB;
    int target;
  } cases[] = {
      {-31, 0, -30, -6},         // a level of 0 lies below the bar
      {-30, 0, -30, 0},
      {0, 0, -30, 176},          // full scale fills the bar
      {-6.0206, 0, -30, 141},
      {-15, 0, -30, 88},
      {6.0206, 0, -30, 211},     // above full scale: above the bar
      {0, 6, -30, 147},          // with room above 0 dB
      {-3, -3, -3, 176},         // an empty range: full or nothing
      {-4, -3, -3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dB);
    EXPECT_EQ(TargetHeight(c.dB, h, c.maxDB, c.bottomDB), c.target);
  }
}

TEST(LevelGraphLevelTest, AFullBarFallsToNothingInFifteenPaintsInWholeSteps) {
  const TGeometry g = Geometry(49, 187, 96);
  const int empty = TargetHeight(LevelToDB(0, -30), g.barHeight, 0, -30);
  int displayed = NextDisplayedHeight(0, g.barHeight, g.fallStep);
  ASSERT_EQ(displayed, g.barHeight);  // rises at once
  for (int paint = 1; paint <= 15; ++paint) {
    displayed = NextDisplayedHeight(displayed, empty, g.fallStep);
    EXPECT_EQ(displayed, g.barHeight - paint * g.fallStep) << paint;
    const int offset = LitOffset(g.barHeight, displayed, g.step, false);
    EXPECT_EQ(offset % g.step, 0);
    EXPECT_EQ(g.barHeight - offset > 0, paint < 15) << "lit after paint " << paint;
  }
  // Below its level a bar rises at once and stays.
  EXPECT_EQ(NextDisplayedHeight(displayed, empty, g.fallStep), displayed - g.fallStep);
  EXPECT_EQ(NextDisplayedHeight(empty - 10, empty, g.fallStep), empty);
  EXPECT_EQ(NextDisplayedHeight(empty, empty, g.fallStep), empty);
}

TEST(LevelGraphLevelTest, LitOffsetsInStepsUnlessSmooth) {
  const struct {
    int displayed;
    bool smooth;
    int offset;
  } cases[] = {
      {176, false, 0}, {170, false, 6}, {169, false, 6}, {168, false, 6}, {167, false, 9},
      {169, true, 7},  {211, false, 0}, {211, true, 0},  {-6, false, 180}, {-6, true, 182},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.displayed << (c.smooth ? " smooth" : ""));
    EXPECT_EQ(LitOffset(176, c.displayed, 3, c.smooth), c.offset);
  }
}

TEST(LevelGraphScaleTest, SegmentLinesCutTheBarsIntoEqualSegments) {
  const TGeometry g = Geometry(49, 187, 96);
  const std::vector<int> rows = SegmentLineRows(g);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), 7);   // the first line below the top margin
  EXPECT_EQ(rows.back(), 178);  // the last within h + 3
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i] - rows[i - 1], g.pitch);
  EXPECT_EQ(rows.size(), 58u);
}

TEST(LevelGraphScaleTest, LabelsFitOneAndAHalfTextHeightsApart) {
  struct Expected {
    int dB;
    double y;
  };
  const struct {
    const char* what;
    int maxDB, bottomDB, height, textHeight;
    std::vector<Expected> labels;
  } cases[] = {
      // (187 - 15) / 30 = 5.73 px per dB: every fourth value is more than
      // 22.5 px below the one before; -30 lies too close to -28.
      {"main window",
       0, -30, 187, 15,
       {{0, 3}, {4, 25.933}, {8, 48.867}, {12, 71.8}, {16, 94.733}, {20, 117.667}, {24, 140.6},
        {28, 163.533}}},
      // Values above 0 dB but the top one are left out; 0 dB is always drawn.
      {"room above 0 dB", 6, -6, 100, 30, {{6, 3}, {0, 38}}},
      {"bottom above top", -10, -5, 187, 15, {}},
      {"one value", -5, -5, 187, 15, {{5, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto labels = ScaleLabels(c.maxDB, c.bottomDB, c.height, c.textHeight);
    ASSERT_EQ(labels.size(), c.labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      EXPECT_EQ(std::abs(labels[i].dB), c.labels[i].dB) << i;
      EXPECT_NEAR(labels[i].y, c.labels[i].y, 1e-3) << i;
    }
  }
}

TEST(LevelGraphScaleTest, ZeroDecibelMarkRow) {
  const TGeometry g = Geometry(49, 187, 96);
  // rnd(6 x 176 / 36) = 29, down to a multiple of 3 = 27, + 3.
  EXPECT_EQ(ZeroMarkRow(g, 6, -30), 30);
  // rnd(3 x 176 / 33) = 16 -> 15 + 3.
  EXPECT_EQ(ZeroMarkRow(g, 3, -30), 18);
}

}  // namespace
