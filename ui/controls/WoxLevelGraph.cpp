/*
 * Draws a two-channel level meter into an image and shows it. A setter turns the float level into
 * an integer; at paint time that becomes decibels, a target height, a displayed height that falls
 * gradually, and the offset where the lit part starts. The displayed heights fll_ and frl_ carry
 * over between paints, so a call of Paint from outside paintEvent also advances the fall. Geometry
 * is worked out once per paint and shared by the drawing methods. DrawBars must run before
 * DrawScale, because it sets HitTopLevel, which chooses the colour of the 0 dB mark.
 */
#include "ui/controls/WoxLevelGraph.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace level_graph {

namespace {

int Rnd(double value) { return static_cast<int>(std::nearbyint(value)); }

// Far above any scale (+60 dB) and still far from the end of int.
constexpr double kHighestLevel = 1000.0;

}  // namespace

TGeometry Geometry(int width, int height, int ppi) {
  const auto scaled = [ppi](int pixels) { return ScaleByPPI(pixels, ppi); };
  TGeometry g;
  g.width = width;
  g.height = height;
  g.margin = scaled(5);
  // A step of 0 pixels (a resolution far below any screen's) would divide by 0.
  g.step = std::max(1, scaled(3));
  g.pitch = 1 + scaled(2);
  g.scale1 = scaled(1);
  // The whole steps that fit between the margins, less one scaled pixel. For height 200, margin 5,
  // step 3 and scale1 1: 190 / 3 gives 63 steps, so 63 * 3 - 1 = 188, and fallStep becomes 188 /
  // 15, rounded to 13.
  g.barHeight = ((height - 2 * g.margin) / g.step) * g.step - g.scale1;
  g.fallStep = Rnd(g.barHeight / 15.0);
  g.barWidth = Rnd((width - 2 * g.margin) / 4.0);
  return g;
}

int LevelToInt(float level) {
  if (!(level > 0)) return 0;  // also not-a-number
  // The cap comes before the conversion, so even an infinite level fits an int: 1000 * 32768 =
  // 32768000.
  return Rnd(std::min(static_cast<double>(level), kHighestLevel) * kFullScale);
}

double LevelToDB(int level, int bottomDB) {
  // The logarithm of 0 is minus infinity, which TargetHeight could not convert to an int; a finite
  // value just under the scale can be.
  if (level <= 0) return bottomDB - 1;
  return 20 * std::log10(static_cast<double>(level) / kFullScale);
}

int TargetHeight(double dB, int barHeight, int maxDB, int bottomDB) {
  const int range = bottomDB - maxDB;
  // An empty range shows the bar either full or empty.
  if (range == 0) return dB >= maxDB ? barHeight : 0;
  // The range is negative on a normal scale, and so is dB - maxDB, so the quotient is the distance
  // from the top. With a height of 188 and a scale of 0 to -30, -6.02 dB gives 188 - 38 = 150, and
  // silence (-31 dB) gives 188 - 194 = -6.
  return barHeight - Rnd((dB - maxDB) * barHeight / range);
}

int NextDisplayedHeight(int displayed, int target, int fallStep) {
  if (displayed <= target) return target;
  // The fall does not stop at the target: from 150 towards 145 with a step of 13 it gives 137, and
  // the next call returns 145.
  return displayed - fallStep;
}

int LitOffset(int barHeight, int displayed, int step, bool smooth) {
  int offset = std::max(0, barHeight - displayed);
  // Rounding the offset down makes the lit part taller, never shorter: an offset of 38 with step 3
  // becomes 36.
  if (!smooth) offset = (offset / step) * step;
  return offset;
}

std::vector<int> SegmentLineRows(const TGeometry& g) {
  std::vector<int> rows;
  const int count = Rnd(static_cast<double>(g.barHeight) / g.pitch);
  const int lowest = g.barHeight + g.step;
  // Rows start at scale1, above the bars, so a few extra rounds are needed to reach the bottom;
  // the test below drops rows outside the bars. With margin 5, pitch 3 and barHeight 188 the rows
  // kept are 7, 10, ... 190.
  for (int i = 0; i <= count + 3; ++i) {
    const int y = g.scale1 + g.pitch * i;
    if (g.margin < y && y <= lowest) rows.push_back(y);
  }
  return rows;
}

std::vector<TScaleLabel> ScaleLabels(int maxDB, int bottomDB, int height, int textHeight) {
  std::vector<TScaleLabel> labels;
  if (bottomDB > maxDB) return labels;
  const int range = std::abs(bottomDB - maxDB);
  double last = -100;
  for (int d = maxDB; d >= bottomDB; --d) {
    if (d != maxDB && d > 0) continue;
    const double y =
        range == 0 ? 3.0 : std::abs(d - maxDB) * static_cast<double>(height - textHeight) / range + 3;
    // With a scale of 0 to -30, height 200 and text height 20, one decibel is 6 pixels and the gap
    // must exceed 30, so the labels are 0, -6, -12 and so on to -30. The 0 dB label is exempt from
    // the gap, as it may follow closely on a positive maxDB.
    if (y - last > 1.5 * textHeight || d == 0) {
      labels.push_back({d, y});
      last = y;
    }
  }
  return labels;
}

int ZeroMarkRow(const TGeometry& g, int maxDB, int bottomDB) {
  const int range = bottomDB - maxDB;
  // Needs bottomDB != maxDB, which DrawScale ensures. For 6 to -30 dB and a bar of 188 the
  // distance is 31, cut to 30, plus a step of 3 gives row 33.
  return (Rnd(-static_cast<double>(maxDB) * g.barHeight / range) / 3) * 3 + g.step;
}

}  // namespace level_graph

namespace {

using level_graph::TGeometry;

QColor Opaque(TColor color) {
  QColor result = ColorFromTColor(color);
  result.setAlpha(255);
  return result;
}

// The blend of the bars' gradients: the share of the bottom colour at the
// positions 0, 1/9, ... 1 from the top. Most of the bar stays near the bottom
// colour; the top colour shows only in the upper ninths.
constexpr std::array<double, 10> kBlendFactors = {0, 0.7, 0.7, 0.8, 0.9, 0.9, 0.9, 1, 1, 1};

QColor Mix(const QColor& top, const QColor& bottom, double share) {
  const auto channel = [share](int a, int b) {
    return static_cast<int>(std::nearbyint(a + (b - a) * share));
  };
  return QColor(channel(top.red(), bottom.red()), channel(top.green(), bottom.green()),
                channel(top.blue(), bottom.blue()));
}

QBrush BarGradient(const QColor& top, const QColor& bottom, int y, int height) {
  QLinearGradient gradient(0, y, 0, y + height);
  gradient.setSpread(QGradient::ReflectSpread);
  for (std::size_t i = 0; i < kBlendFactors.size(); ++i) {
    // At position 3/9 the share is 0.8, so the lit bar's (255, 50, 50) over (0, 255, 0) gives (51,
    // 214, 10).
    gradient.setColorAt(static_cast<double>(i) / (kBlendFactors.size() - 1),
                        Mix(top, bottom, kBlendFactors[i]));
  }
  return QBrush(gradient);
}

QPen OnePixelPen(const QColor& color) { return QPen(color, 1); }

}  // namespace

// WA_OpaquePaintEvent tells Qt not to clear the background first, so Paint has to cover each
// pixel; it does so by filling the image with an opaque BackColor.
TWoxLevelGraph2::TWoxLevelGraph2(QWidget* parent) : QWidget(parent) {
  // The whole control is drawn on every paint.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TWoxLevelGraph2::SetSmoothLevel(bool smooth) {
  smoothLevel_ = smooth;
  update();
}

// update() only schedules a paint, so setting both channels in a row normally costs one paint and
// one step of the fall.
void TWoxLevelGraph2::SetLevelL(float level) {
  levelL_ = level;
  leftLev_ = level_graph::LevelToInt(level);
  update();
}

void TWoxLevelGraph2::SetLevelR(float level) {
  levelR_ = level;
  rightLev_ = level_graph::LevelToInt(level);
  update();
}

void TWoxLevelGraph2::SetBottom_dB(int dB) {
  bottomDB_ = dB;
  update();
}

void TWoxLevelGraph2::SetMax_dB(int dB) {
  maxDB_ = dB;
  update();
}

TColor TWoxLevelGraph2::FontColor() const {
  return TColorFromColor(palette().color(QPalette::WindowText));
}

void TWoxLevelGraph2::SetFontColor(TColor color) {
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, Opaque(color));
  setPalette(colours);
}

// Zeroing the displayed heights makes the bars vanish at once instead of falling. HitTopLevel
// stays as it is.
void TWoxLevelGraph2::Reset() {
  levelL_ = levelR_ = 0;
  leftLev_ = rightLev_ = 0;
  fll_ = frl_ = 0;
  update();
}

QImage TWoxLevelGraph2::Paint() {
  const TGeometry g = level_graph::Geometry(width(), height(), GetCurrentPPI());
  // At least 1 x 1, because a QImage without pixels is null and cannot be painted on.
  QImage image(std::max(1, g.width), std::max(1, g.height), QImage::Format_ARGB32);
  // The scale's font in points comes out at the control's resolution.
  const int dotsPerMeter = static_cast<int>(std::lround(logicalDpiY() / 0.0254));
  image.setDotsPerMeterX(dotsPerMeter);
  image.setDotsPerMeterY(dotsPerMeter);
  image.fill(Opaque(BackColor));

  QPainter painter(&image);
  painter.setPen(OnePixelPen(Opaque(FrameColor)));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(0, 0, g.width - g.scale1, g.height - g.scale1);
  DrawBars(painter, g);
  if (!smoothLevel_) DrawSegmentLines(painter, g);
  DrawBarFrames(painter, g);
  DrawScale(painter, g);
  return image;
}

void TWoxLevelGraph2::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.drawImage(0, 0, Paint());
}

void TWoxLevelGraph2::DrawBars(QPainter& painter, const TGeometry& g) {
  const int m = g.margin;
  const int h = g.barHeight;
  const int w = g.barWidth;
  const int intensity = std::clamp(BackgroundLevelIntensity, 0, 255);
  const QBrush unlit = BarGradient(QColor(intensity, 0, 0), QColor(0, intensity, 0), m, h);
  painter.fillRect(QRect(g.LeftX(), m, w, h), unlit);
  painter.fillRect(QRect(g.RightX(), m, w, h), unlit);

  // A level of exactly 1.0 gives 32768 and does not count as over; only a larger one does.
  if (leftLev_ > level_graph::kFullScale || rightLev_ > level_graph::kFullScale) HitTopLevel = true;

  const QBrush lit = BarGradient(QColor(255, 50, 50), QColor(0, 255, 0), m - 1, h);
  const auto drawChannel = [&](int level, int& displayed, int x) {
    const double dB = LevelToDB(level);
    const int target = level_graph::TargetHeight(dB, h, maxDB_, bottomDB_);
    // The new height is written back through the reference to fll_ or frl_, which is how the fall
    // continues at the next paint.
    displayed = level_graph::NextDisplayedHeight(displayed, target, g.fallStep);
    const int offset = level_graph::LitOffset(h, displayed, g.step, smoothLevel_);
    if (h - offset > 0) painter.fillRect(QRect(x, m + offset, w, h - offset), lit);
  };
  drawChannel(leftLev_, fll_, g.LeftX());
  drawChannel(rightLev_, frl_, g.RightX());
}

void TWoxLevelGraph2::DrawSegmentLines(QPainter& painter, const TGeometry& g) {
  painter.setPen(OnePixelPen(Opaque(LevelFrameColor)));
  for (const int y : level_graph::SegmentLineRows(g)) {
    painter.drawLine(g.margin, y, g.margin + g.barWidth, y);
    painter.drawLine(g.width - g.margin, y, g.RightX(), y);
  }
}

void TWoxLevelGraph2::DrawBarFrames(QPainter& painter, const TGeometry& g) {
  painter.setPen(OnePixelPen(Opaque(LevelFrameColor)));
  painter.setBrush(Qt::NoBrush);
  // With a one-pixel pen drawRect covers one pixel more than the given size, so this outline lies
  // just outside the bar and hides none of it.
  painter.drawRect(g.LeftX() - 1, g.margin - 1, g.barWidth + 1, g.barHeight + 1);
  painter.drawRect(g.RightX() - 1, g.margin - 1, g.barWidth + 1, g.barHeight + 1);
}

void TWoxLevelGraph2::DrawScale(QPainter& painter, const TGeometry& g) {
  if (bottomDB_ > maxDB_) return;
  QFont scaleFont(font().family());
  // A font set in pixels reports a point size of -1, so its pixel size is used instead.
  if (font().pointSizeF() > 0) {
    scaleFont.setPointSizeF(font().pointSizeF());
  } else {
    scaleFont.setPixelSize(font().pixelSize());
  }
  painter.setFont(scaleFont);
  const int textHeight =
      static_cast<int>(QFontMetricsF(scaleFont, painter.device()).height()) + 2;
  // The label box reaches 4 scaled pixels over each bar, which leaves room for the digits when the
  // gap is narrow.
  const int boxX = g.margin + g.barWidth - ScaleByPPI(4);
  const int boxWidth = g.width - 2 * g.margin - 2 * g.barWidth + ScaleByPPI(8);
  const int boxHeight = ScaleByPPI(10);
  const QColor textColour = Opaque(FontColor());
  const QPen markPen = OnePixelPen(HitTopLevel ? QColor(255, 0, 0) : QColor(0, 255, 0));

  for (const auto& label : level_graph::ScaleLabels(maxDB_, bottomDB_, g.height, textHeight)) {
    painter.setPen(textColour);
    // The digits are taller than the box: they stand centred on it, uncut.
    painter.drawText(QRectF(boxX, label.y, boxWidth, boxHeight),
                     Qt::AlignCenter | Qt::TextDontClip, QString::number(std::abs(label.dB)));
  }
  if (maxDB_ > 0 && bottomDB_ <= 0) {
    const int y0 = level_graph::ZeroMarkRow(g, maxDB_, bottomDB_);
    painter.setPen(markPen);
    painter.drawLine(g.margin - 1, y0, g.margin + g.barWidth, y0);
    painter.drawLine(g.width - g.margin, y0, g.RightX() - 1, y0);
  }
}
