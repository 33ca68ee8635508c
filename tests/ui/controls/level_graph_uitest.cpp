// The level meter's pixels: what a level of 0, full scale and above full
// scale look like, the fall, the segment steps and the scale, drawn at the
// main window's settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include "ui/controls/WoxLevelGraph.h"

namespace {

using level_graph::TGeometry;

constexpr TColor kBackColor = 2894892;   // 0x2C2C2C
constexpr TColor kFontColor = 15329769;  // 0xE9E9E9

struct Meter {
  TWoxLevelGraph2 graph;
  TGeometry g;

  Meter() {
    graph.resize(49, 187);
    graph.BackColor = kBackColor;
    graph.FrameColor = 0;
    graph.LevelFrameColor = 0;
    graph.SetBottom_dB(-30);
    graph.SetMax_dB(0);
    graph.SetFontColor(kFontColor);
    g = level_graph::Geometry(49, 187, GetCurrentPPI());
  }
  QImage Paint(float level) {
    graph.SetLevelL(level);
    graph.SetLevelR(level);
    return graph.Paint();
  }
};

QColor Mix(QColor top, QColor bottom, double share) {
  const auto c = [share](double a, double b) { return a + (b - a) * share; };
  return QColor::fromRgbF(c(top.redF(), bottom.redF()), c(top.greenF(), bottom.greenF()),
                          c(top.blueF(), bottom.blueF()));
}

// The colour of the bars' gradient at row y: the bottom colour's share
// follows the blend 0, .7, .7, .8, .9, .9, .9, 1, 1, 1 over the ninths.
QColor GradientAt(QColor top, QColor bottom, int gradientTop, int height, int y) {
  static constexpr std::array<double, 10> blend = {0, 0.7, 0.7, 0.8, 0.9, 0.9, 0.9, 1, 1, 1};
  const double position = std::clamp((y + 0.5 - gradientTop) / height, 0.0, 1.0) * 9;
  const int i = std::min(8, static_cast<int>(position));
  const double share = blend[i] + (blend[i + 1] - blend[i]) * (position - i);
  return Mix(top, bottom, share);
}

int Distance(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

enum class Cell { Lit, Unlit, Other };

// Whether the bar pixel at (x, y) shows the lit or the unlit gradient.
Cell BarCell(const QImage& image, const TGeometry& g, int x, int y) {
  const QColor pixel = image.pixelColor(x, y);
  const QColor lit = GradientAt(QColor(255, 50, 50), QColor(0, 255, 0), g.margin - 1, g.barHeight, y);
  const QColor unlit = GradientAt(QColor(170, 0, 0), QColor(0, 170, 0), g.margin, g.barHeight, y);
  constexpr int kTolerance = 12;
  if (Distance(pixel, lit) <= kTolerance) return Cell::Lit;
  if (Distance(pixel, unlit) <= kTolerance) return Cell::Unlit;
  return Cell::Other;
}

bool IsSegmentLine(const TGeometry& g, int y) {
  const auto rows = level_graph::SegmentLineRows(g);
  return std::find(rows.begin(), rows.end(), y) != rows.end();
}

// The topmost lit row of the bar at column x, or -1; every row of the bar
// must be lit or unlit (or a segment line when not smooth).
int LitTopRow(const QImage& image, const TGeometry& g, int x, bool smooth = false) {
  int top = -1;
  for (int y = g.margin; y < g.margin + g.barHeight; ++y) {
    if (!smooth && IsSegmentLine(g, y)) {
      EXPECT_EQ(image.pixelColor(x, y), QColor(Qt::black)) << "line row " << y;
      continue;
    }
    const Cell cell = BarCell(image, g, x, y);
    EXPECT_NE(cell, Cell::Other) << "x " << x << " y " << y << " " << image.pixelColor(x, y).name().toStdString();
    if (cell == Cell::Lit && top < 0) top = y;
    if (cell == Cell::Unlit && top >= 0) ADD_FAILURE() << "unlit row " << y << " below lit row " << top;
  }
  return top;
}

std::array<int, 2> BarColumns(const TGeometry& g) {
  return {g.LeftX() + g.barWidth / 2, g.RightX() + g.barWidth / 2};
}

TEST(LevelGraphPaintTest, BackgroundFrameAndColoursAsSettingsHoldThem) {
  Meter meter;
  const QImage image = meter.Paint(0);
  ASSERT_EQ(image.size(), QSize(49, 187));
  EXPECT_EQ(image.format(), QImage::Format_ARGB32);
  EXPECT_EQ(image.pixelColor(2, 100), QColor(0x2C, 0x2C, 0x2C));
  EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black));    // frame
  EXPECT_EQ(image.pixelColor(48, 186), QColor(Qt::black));
  // Bar frames one pixel around the bars.
  EXPECT_EQ(image.pixelColor(meter.g.LeftX() - 1, 100), QColor(Qt::black));
  EXPECT_EQ(image.pixelColor(meter.g.LeftX() + meter.g.barWidth, 100), QColor(Qt::black));

  // Red sits in the low byte: 0x0000FF is red, 0xFF0000 blue.
  meter.graph.BackColor = 0x0000FF;
  meter.graph.FrameColor = 0xFF0000;
  const QImage coloured = meter.graph.Paint();
  EXPECT_EQ(coloured.pixelColor(2, 100), QColor(255, 0, 0));
  EXPECT_EQ(coloured.pixelColor(0, 50), QColor(0, 0, 255));
}

TEST(LevelGraphPaintTest, LevelZeroFullScaleAndAboveFullScale) {
  const struct {
    float level;
    int litTop;  // -1: nothing lit
    bool hitTop;
  } cases[] = {
      {0.0f, -1, false},
      {1.0f, 5, false},   // the whole bar from the top margin down
      {0.5f, 38, false},  // -6 dB: 35 rows down, to the step of 3 above
      {2.0f, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Meter meter;
    const QImage image = meter.Paint(c.level);
    for (int x : BarColumns(meter.g)) EXPECT_EQ(LitTopRow(image, meter.g, x), c.litTop) << x;
    EXPECT_EQ(meter.graph.HitTopLevel, c.hitTop);
  }
}

TEST(LevelGraphPaintTest, AboveFullScaleMarksTheHitForGood) {
  Meter meter;
  meter.Paint(1.0f);
  EXPECT_FALSE(meter.graph.HitTopLevel);
  meter.Paint(1.01f);
  EXPECT_TRUE(meter.graph.HitTopLevel);
  for (int i = 0; i < 30; ++i) meter.Paint(0);
  meter.graph.Reset();
  meter.graph.Paint();
  EXPECT_TRUE(meter.graph.HitTopLevel);  // only the owner clears it
}

TEST(LevelGraphPaintTest, AFullBarFallsOneStepPerPaintAndIsEmptyAfterFifteen) {
  Meter meter;
  meter.Paint(1.0f);
  meter.graph.SetLevelL(0);
  meter.graph.SetLevelR(0);
  const int fall = meter.g.fallStep;  // 12 at the main window's size
  for (int paint = 1; paint <= 15; ++paint) {
    SCOPED_TRACE(paint);
    const QImage image = meter.graph.Paint();
    const int expected = paint < 15 ? meter.g.margin + (paint * fall / 3) * 3 : -1;
    for (int x : BarColumns(meter.g)) EXPECT_EQ(LitTopRow(image, meter.g, x), expected);
  }
  // The channels fall on their own: the right one, fed again, jumps back.
  meter.graph.SetLevelR(1.0f);
  const QImage image = meter.graph.Paint();
  EXPECT_EQ(LitTopRow(image, meter.g, BarColumns(meter.g)[0]), -1);
  EXPECT_EQ(LitTopRow(image, meter.g, BarColumns(meter.g)[1]), meter.g.margin);
}

TEST(LevelGraphPaintTest, LitEdgeMovesInStepsOfThreeUnlessSmooth) {
  for (bool smooth : {false, true}) {
    SCOPED_TRACE(smooth ? "smooth" : "segmented");
    bool offStep = false;
    for (int i = 1; i <= 40; ++i) {
      Meter meter;
      meter.graph.SetSmoothLevel(smooth);
      const float level = std::pow(10.0f, -i * 0.7f / 20);  // 0.7 dB apart
      const QImage image = meter.Paint(level);
      const int exact = meter.g.barHeight -
                        level_graph::TargetHeight(meter.graph.LevelToDB(level_graph::LevelToInt(level)),
                                                  meter.g.barHeight, 0, -30);
      const int top = LitTopRow(image, meter.g, BarColumns(meter.g)[0], smooth);
      ASSERT_GE(top, 0) << level;
      const int offset = top - meter.g.margin;
      if (smooth) {
        EXPECT_EQ(offset, exact) << level;
        offStep = offStep || offset % 3 != 0;
      } else {
        EXPECT_EQ(offset % 3, 0) << level;
        EXPECT_EQ(offset, exact / 3 * 3) << level;
      }
    }
    // Smooth bars stop between steps too.
    EXPECT_EQ(offStep, smooth);
  }
}

TEST(LevelGraphPaintTest, SegmentLinesOnlyWhenNotSmooth) {
  Meter meter;
  const int x = BarColumns(meter.g)[0];
  const QImage segmented = meter.Paint(1.0f);
  EXPECT_EQ(segmented.pixelColor(x, 7), QColor(Qt::black));
  EXPECT_EQ(segmented.pixelColor(x, 178), QColor(Qt::black));
  EXPECT_EQ(BarCell(segmented, meter.g, x, 8), Cell::Lit);
  meter.graph.SetSmoothLevel(true);
  const QImage smooth = meter.graph.Paint();
  EXPECT_EQ(BarCell(smooth, meter.g, x, 7), Cell::Lit);
  EXPECT_EQ(BarCell(smooth, meter.g, x, 178), Cell::Lit);
}

// Rows of the gap between the bars that hold text of the font colour.
std::vector<int> TextRows(const QImage& image, const TGeometry& g) {
  std::vector<int> rows;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = g.LeftX() + g.barWidth + 1; x < g.RightX() - 1; ++x) {
      if (Distance(image.pixelColor(x, y), ColorFromTColor(kFontColor)) < 60) {
        rows.push_back(y);
        break;
      }
    }
  }
  return rows;
}

TEST(LevelGraphPaintTest, ScaleLabelsStandBetweenTheBars) {
  Meter meter;
  const QImage image = meter.Paint(0.5f);
  const std::vector<int> rows = TextRows(image, meter.g);
  ASSERT_FALSE(rows.empty());
  // The "0" at the top, the last label above the bottom margin, and gaps
  // between the labels.
  EXPECT_LT(rows.front(), 12);
  EXPECT_GT(rows.back(), 150);
  int groups = 1;
  for (std::size_t i = 1; i < rows.size(); ++i) groups += rows[i] - rows[i - 1] > 1 ? 1 : 0;
  EXPECT_GE(groups, 5);
  // No text on the bars.
  for (int y = meter.g.margin; y < meter.g.margin + meter.g.barHeight; ++y) {
    if (IsSegmentLine(meter.g, y)) continue;
    for (int x : BarColumns(meter.g)) EXPECT_NE(BarCell(image, meter.g, x, y), Cell::Other) << y;
  }

  // A scale whose bottom lies above its top draws no text.
  meter.graph.SetBottom_dB(5);
  EXPECT_TRUE(TextRows(meter.graph.Paint(), meter.g).empty());
}

TEST(LevelGraphPaintTest, ZeroDecibelMarkAboveZeroShowsTheHit) {
  Meter meter;
  meter.graph.SetMax_dB(6);
  const int y0 = level_graph::ZeroMarkRow(meter.g, 6, -30);
  const QImage before = meter.Paint(0.5f);
  EXPECT_EQ(before.pixelColor(meter.g.LeftX(), y0), QColor(0, 255, 0));
  EXPECT_EQ(before.pixelColor(meter.g.RightX() + 1, y0), QColor(0, 255, 0));
  const QImage after = meter.Paint(1.5f);
  EXPECT_TRUE(meter.graph.HitTopLevel);
  EXPECT_EQ(after.pixelColor(meter.g.LeftX(), y0), QColor(255, 0, 0));
  // With 0 dB at the top there is no mark.
  meter.graph.SetMax_dB(0);
  const QImage none = meter.graph.Paint();
  EXPECT_NE(none.pixelColor(meter.g.LeftX(), y0), QColor(255, 0, 0));
}

TEST(LevelGraphPaintTest, TheWidgetShowsTheFrameItDraws) {
  Meter meter;
  meter.graph.SetLevelL(1.0f);
  meter.graph.SetLevelR(0);
  const QImage shown = meter.graph.grab().toImage();
  ASSERT_EQ(shown.size(), QSize(49, 187));
  EXPECT_EQ(LitTopRow(shown, meter.g, BarColumns(meter.g)[0]), meter.g.margin);
  EXPECT_EQ(LitTopRow(shown, meter.g, BarColumns(meter.g)[1]), -1);
  // The paint moved the fall on like any other.
  EXPECT_EQ(meter.graph.DisplayedHeightL(), meter.g.barHeight);
  meter.graph.SetLevelL(0);
  (void)meter.graph.grab();
  EXPECT_EQ(meter.graph.DisplayedHeightL(), meter.g.barHeight - meter.g.fallStep);
  meter.graph.Reset();
  EXPECT_EQ(meter.graph.DisplayedHeightL(), 0);
}

// The form font passes the meter by: it keeps the font of its scale.
TEST(LevelGraphPaintTest, KeepsItsFontWhenTheFormFontChanges) {
  QWidget form;
  form.setFont(QFont("DejaVu Sans", 10));
  auto* graph = new TWoxLevelGraph2(&form);
  QFont scale("DejaVu Sans", 7);
  graph->setFont(scale);
  auto* label = new QLabel("level", &form);
  label->setFont(QFont("DejaVu Sans", 12));
  SetFormFont(form, QFont("DejaVu Sans", 9), true);
  EXPECT_DOUBLE_EQ(graph->font().pointSizeF(), 7);
  EXPECT_DOUBLE_EQ(label->font().pointSizeF(), 11);  // others keep their difference
}

}  // namespace
