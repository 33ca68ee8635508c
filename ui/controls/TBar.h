#pragma once
// Track bars. TTBar is a horizontal slider that tells its owner about mouse
// buttons and moves after its own handling. TLBar adds a caption label on
// its left and a value label on its right (both placed in the bar's parent)
// and holds a Value with Prec decimals: the track runs in steps of
// 10^-Prec, so with Prec 1 a range of 1..20 is the track 10..200.
#include <QLabel>
#include <QPointer>
#include <QSlider>

#include <functional>
#include <string>

class TTBar : public QSlider {
  Q_OBJECT

 public:
  explicit TTBar(QWidget* parent = nullptr);

  // Shift state is always none; x and y are in the bar's coordinates.
  using TMouseEvent =
      std::function<void(TTBar& sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y)>;
  using TMouseMoveEvent = std::function<void(TTBar& sender, Qt::KeyboardModifiers shift, int x, int y)>;
  // Runs before the bar's own wheel handling, which is skipped when the
  // handler sets `handled`.
  using TMouseWheelEvent = std::function<void(TTBar& sender, Qt::KeyboardModifiers shift,
                                              int wheelDelta, QPoint position, bool& handled)>;

  TMouseEvent OnMouseDown;   // left button
  TMouseEvent OnMouseUp;     // left button
  std::function<void(TTBar& sender)> OnMouseRight;  // right button down
  TMouseMoveEvent OnMouseMove;
  TMouseWheelEvent OnMouseWheel;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
};

class TLBar : public TTBar {
  Q_OBJECT

 public:
  explicit TLBar(QWidget* parent = nullptr);
  // The labels belong to the parent widget once they are placed there; the
  // bar deletes them when it goes first.
  ~TLBar() override;
  TLBar(const TLBar&) = delete;
  TLBar& operator=(const TLBar&) = delete;

  QString Caption() const;
  void SetCaption(const QString& caption);
  int LabelSpacing() const { return labelSpacing_; }
  void SetLabelSpacing(int spacing);

  float Value() const { return value_; }
  // Below MinValue (or not a number) gives MinValue; the track then moves to
  // the value and OnValueChange runs (twice when the track moved: once from
  // the track, once from here).
  void SetValue(float value);
  float MinValue() const { return minValue_; }
  void SetMinValue(float value);
  float MaxValue() const { return maxValue_; }
  void SetMaxValue(float value);
  int Prec() const { return prec_; }
  void SetPrec(int decimals);

  std::string _unit;
  // A "+" in front of values that are not negative.
  bool ShowSign = false;
  std::function<void(TLBar& sender)> OnValueChange;

  // After the form set the properties: takes the value from the track.
  void Loaded();
  // Value := track position / multiplier, the value label, OnValueChange.
  void UpdateValue();
  // Caption label left of the bar, value label right of it, both at the
  // bar's middle.
  void ArrangeLabels();

  const QLabel& CaptionLabel() const { return *captionLabel_; }
  const QLabel& ValueLabel() const { return *valueLabel_; }

 protected:
  void sliderChange(SliderChange change) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int Scaled(float value) const;
  void PlaceLabelsInParent();

  QPointer<QLabel> captionLabel_;
  QPointer<QLabel> valueLabel_;
  int multiplier_ = 1;
  int labelSpacing_ = 0;
  float value_ = 0;
  float minValue_ = 0;
  float maxValue_ = 0;
  int prec_ = 0;
};

// The value label's text: Value with `decimals` decimals, a space and the
// unit, written without the locale; with showSign a "+" before a value that
// is not negative.
std::string FormatBarValue(double value, int decimals, const std::string& unit, bool showSign);
