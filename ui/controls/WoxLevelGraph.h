#pragma once
// The stereo level meter: two segmented bars (left and right channel) with a
// falling display, and a decibel scale between them. The owner feeds the
// levels (1.0 = full scale) and repaints on a timer; every paint lets a bar
// that stands above its level fall one step, so a full-scale bar empties in
// 15 paints.
//
// The arithmetic of the drawing is kept in small functions of
// level_graph so that it can be checked without a widget.
#include <QImage>
#include <QWidget>

#include <vector>

#include "ui/controls/wox_ui_utils.h"

namespace level_graph {

// Levels are held as integers: the level x kFullScale, to the nearest.
inline constexpr int kFullScale = 32768;

// The pixel layout of one paint for a control of the given size at the given
// pixels per inch. Pixel sizes are designed at 96 pixels per inch.
struct TGeometry {
  int width = 0;
  int height = 0;
  int margin = 0;     // around the bars
  int step = 0;       // the lit top edge moves in these steps unless smooth
  int pitch = 0;      // distance of the lines between segments
  int barHeight = 0;  // h
  int barWidth = 0;   // w
  int fallStep = 0;   // pixels a bar falls per paint
  int scale1 = 1;     // one designed pixel, scaled

  int LeftX() const { return margin; }
  int RightX() const { return width - margin - barWidth; }
};
TGeometry Geometry(int width, int height, int ppi);

// The integer level of a level of 1.0 = full scale, to the nearest (halves to
// even). Not-a-number and negative levels are 0; huge ones are held at a
// level that lies far above any scale.
int LevelToInt(float level);

// 20 x log10(level / full scale) in decibels; bottomDB - 1 for a level of 0
// (and below), which lies below the scale.
double LevelToDB(int level, int bottomDB);

// The lit height the level's decibel value asks for: h at maxDB, 0 at
// bottomDB, more than h above full scale, below 0 under the scale.
int TargetHeight(double dB, int barHeight, int maxDB, int bottomDB);

// The displayed height after one paint: rises at once to the target, falls
// from above by fallStep.
int NextDisplayedHeight(int displayed, int target, int fallStep);

// Rows from the top of the bar down to the lit part: at least 0, and a
// whole number of steps unless smooth.
int LitOffset(int barHeight, int displayed, int step, bool smooth);

// The rows of the lines that cut the bars into segments.
std::vector<int> SegmentLineRows(const TGeometry& geometry);

// A decibel value of the scale and the row of its label box.
struct TScaleLabel {
  int dB = 0;
  double y = 0;
};
// The labels of the scale between maxDB (top) and bottomDB for a control of
// the given height and text height: maxDB, then every value at or below 0 dB
// that lies more than 1.5 text heights below the label before, and always
// 0 dB. None when bottomDB lies above maxDB.
std::vector<TScaleLabel> ScaleLabels(int maxDB, int bottomDB, int height, int textHeight);

// The row of the 0 dB mark across the bars when maxDB lies above 0.
int ZeroMarkRow(const TGeometry& geometry, int maxDB, int bottomDB);

}  // namespace level_graph

class TWoxLevelGraph2 : public QWidget {
  Q_OBJECT

 public:
  explicit TWoxLevelGraph2(QWidget* parent = nullptr);

  // Colours as settings hold them (red in the low byte). Plain fields: a
  // change shows at the next paint.
  TColor BackColor = 0;
  TColor FrameColor = 0;
  TColor GradLow = 65280;  // kept for the forms that set them; not drawn
  TColor GradHigh = 255;
  TColor LevelFrameColor = 0;
  // Brightness (0..255) of the unlit bars.
  int BackgroundLevelIntensity = 170;
  // Set once a level went above full scale; only the owner clears it.
  bool HitTopLevel = false;

  bool SmoothLevel() const { return smoothLevel_; }
  void SetSmoothLevel(bool smooth);
  float LevelL() const { return levelL_; }
  float LevelR() const { return levelR_; }
  void SetLevelL(float level);
  void SetLevelR(float level);
  int Bottom_dB() const { return bottomDB_; }
  int Max_dB() const { return maxDB_; }
  void SetBottom_dB(int dB);
  void SetMax_dB(int dB);

  // The colour of the scale's text (the palette's window text).
  TColor FontColor() const;
  void SetFontColor(TColor color);

  // Levels and displayed heights to 0, then a repaint.
  void Reset();

  // Draws the next frame into an off-screen image of the control's size and
  // moves falling bars one step, as every paint does. paintEvent shows it.
  QImage Paint();

  double LevelToDB(int level) const { return level_graph::LevelToDB(level, bottomDB_); }
  // The displayed lit heights in pixels (below 0 once a bar has emptied).
  int DisplayedHeightL() const { return fll_; }
  int DisplayedHeightR() const { return frl_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void DrawBars(QPainter& painter, const level_graph::TGeometry& geometry);
  void DrawSegmentLines(QPainter& painter, const level_graph::TGeometry& geometry);
  void DrawBarFrames(QPainter& painter, const level_graph::TGeometry& geometry);
  void DrawScale(QPainter& painter, const level_graph::TGeometry& geometry);

  bool smoothLevel_ = false;
  float levelL_ = 0;
  float levelR_ = 0;
  int leftLev_ = 0;
  int rightLev_ = 0;
  int fll_ = 0;
  int frl_ = 0;
  int bottomDB_ = -30;
  int maxDB_ = 0;
};
