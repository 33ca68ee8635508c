/*
 * Keeps the slider's whole-number track position, the decimal value and two labels beside the bar
 * in step. Setters turn decimals into track positions through Scaled; when the track moves,
 * sliderChange calls UpdateValue, which derives the value from the track, rewrites its label and
 * tells the owner. The labels normally live outside the bar, so its moves, resizes, parent
 * changes, showing and hiding are passed on to them by hand.
 */
#include "ui/controls/TBar.h"

#include <QEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <array>
#include <charconv>
#include <cmath>

namespace {

// Halves go to the even neighbour in the default rounding mode: 2.5 gives 2 and 3.5 gives 4. The
// result has to fit in an int.
int Rnd(double value) { return static_cast<int>(std::nearbyint(value)); }

// A track position for the value; values past the range of int (which no
// bar shows) are held at its ends.
int TrackPosition(double scaled) {
  // clamp would let NaN through, and converting NaN to int is undefined.
  if (std::isnan(scaled)) return 0;
  constexpr double kLimit = 2e9;
  return Rnd(std::clamp(scaled, -kLimit, kLimit));
}

}  // namespace

// ---------------------------------------------------------------------------
// TTBar

TTBar::TTBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  // Moves are reported with no button held, too.
  setMouseTracking(true);
}

void TTBar::mousePressEvent(QMouseEvent* event) {
  QSlider::mousePressEvent(event);
  const QPoint at = event->position().toPoint();
  if (event->button() == Qt::LeftButton && OnMouseDown) {
    OnMouseDown(*this, Qt::LeftButton, Qt::NoModifier, at.x(), at.y());
  } else if (event->button() == Qt::RightButton && OnMouseRight) {
    OnMouseRight(*this);
  }
}

void TTBar::mouseReleaseEvent(QMouseEvent* event) {
  QSlider::mouseReleaseEvent(event);
  const QPoint at = event->position().toPoint();
  if (event->button() == Qt::LeftButton && OnMouseUp) {
    OnMouseUp(*this, Qt::LeftButton, Qt::NoModifier, at.x(), at.y());
  }
}

void TTBar::mouseMoveEvent(QMouseEvent* event) {
  QSlider::mouseMoveEvent(event);
  const QPoint at = event->position().toPoint();
  if (OnMouseMove) OnMouseMove(*this, Qt::NoModifier, at.x(), at.y());
}

void TTBar::wheelEvent(QWheelEvent* event) {
  bool handled = false;
  if (OnMouseWheel) {
    // The delta is in eighths of a degree, so one notch of a common mouse wheel gives 120 or -120.
    OnMouseWheel(*this, event->modifiers(), event->angleDelta().y(), event->position().toPoint(),
                 handled);
  }
  if (handled) {
    // An accepted event is not offered to the parent widget, which might otherwise scroll.
    event->accept();
    return;
  }
  QSlider::wheelEvent(event);
}

// ---------------------------------------------------------------------------
// TLBar

std::string FormatBarValue(double value, int decimals, const std::string& unit, bool showSign) {
  // The largest double has 309 digits before the point. With sign and point that leaves room for
  // 89 decimals; if the text does not fit, to_chars fails and "0" is written instead.
  std::array<char, 400> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                          std::chars_format::fixed, std::max(0, decimals));
  std::string text = showSign && value >= 0 ? "+" : "";
  if (error == std::errc()) {
    text.append(digits.data(), end);
  } else {
    text += "0";
  }
  return text + " " + unit;
}

TLBar::TLBar(QWidget* parent) : TTBar(parent) {
  captionLabel_ = new QLabel(tr("Caption"), this);
  captionLabel_->setObjectName("CaptionLabel");
  captionLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  captionLabel_->adjustSize();
  valueLabel_ = new QLabel(this);
  valueLabel_->setObjectName("ValueLabel");
  setTickPosition(QSlider::NoTicks);
  PlaceLabelsInParent();
}

TLBar::~TLBar() {
  // The parent may have deleted the labels already. The QPointer is then null, and deleting null
  // does nothing.
  delete captionLabel_.data();
  delete valueLabel_.data();
}

QString TLBar::Caption() const { return captionLabel_->text(); }

void TLBar::SetCaption(const QString& caption) {
  captionLabel_->setText(caption);
  // The caption is placed by its right end, so its new width has to be known before the labels are
  // arranged.
  captionLabel_->adjustSize();
  ArrangeLabels();
}

void TLBar::SetLabelSpacing(int spacing) {
  labelSpacing_ = spacing;
  ArrangeLabels();
}

int TLBar::Scaled(float value) const { return TrackPosition(static_cast<double>(value) * multiplier_); }

void TLBar::SetValue(float value) {
  // NaN fails every comparison, so it needs its own test.
  if (std::isnan(value) || value < minValue_) value = minValue_;
  // Stored here because setValue reports nothing when the track already stands at that position.
  // If it moves, UpdateValue replaces this with the track's value: with multiplier 10, 2.54
  // becomes position 25 and then 2.5.
  value_ = value;
  setValue(Scaled(value));  // UpdateValue runs first when the position moves
  if (OnValueChange) OnValueChange(*this);
}

void TLBar::SetMinValue(float value) {
  minValue_ = value;
  setMinimum(Scaled(value));
}

void TLBar::SetMaxValue(float value) {
  maxValue_ = value;
  setMaximum(Scaled(value));
}

void TLBar::SetPrec(int decimals) {
  prec_ = decimals;
  multiplier_ = Rnd(std::pow(10.0, decimals));
  // The limits are kept as decimals so that they can be rescaled: a maximum of 20 is track 200
  // with one decimal and 2000 with two.
  setMaximum(Scaled(maxValue_));
  setMinimum(Scaled(minValue_));
}

void TLBar::Loaded() { UpdateValue(); }

void TLBar::UpdateValue() {
  // A negative Prec can make the multiplier 0.
  value_ = multiplier_ == 0 ? static_cast<float>(maximum())
                            : static_cast<float>(value()) / static_cast<float>(multiplier_);
  valueLabel_->setText(QString::fromStdString(FormatBarValue(value_, prec_, _unit, ShowSign)));
  valueLabel_->adjustSize();
  if (OnValueChange) OnValueChange(*this);
}

void TLBar::ArrangeLabels() {
  if (!captionLabel_ || !valueLabel_) return;
  // Centres the caption and lifts it by 2 pixels: a bar 30 high and a label 16 high give 15 - 8 -
  // 2 = 5. The value label uses the same offset, so their tops line up.
  const int a = height() / 2 - captionLabel_->height() / 2 - 2;
  captionLabel_->move(x() - captionLabel_->width() - labelSpacing_, y() + a);
  valueLabel_->move(x() + width() + labelSpacing_, y() + a);
}

// Runs before the track's own valueChanged.
void TLBar::sliderChange(SliderChange change) {
  if (change == SliderValueChange) UpdateValue();
  TTBar::sliderChange(change);
}

void TLBar::moveEvent(QMoveEvent* event) {
  TTBar::moveEvent(event);
  ArrangeLabels();
}

void TLBar::resizeEvent(QResizeEvent* event) {
  TTBar::resizeEvent(event);
  ArrangeLabels();
}

void TLBar::changeEvent(QEvent* event) {
  TTBar::changeEvent(event);
  if (event->type() == QEvent::ParentChange) PlaceLabelsInParent();
}

void TLBar::showEvent(QShowEvent* event) {
  TTBar::showEvent(event);
  // A sibling does not follow the bar's visibility, so the labels are shown and hidden explicitly.
  if (captionLabel_) captionLabel_->setVisible(true);
  if (valueLabel_) valueLabel_->setVisible(true);
}

void TLBar::hideEvent(QHideEvent* event) {
  TTBar::hideEvent(event);
  if (captionLabel_) captionLabel_->setVisible(false);
  if (valueLabel_) valueLabel_->setVisible(false);
}

// The labels sit beside the bar, so they live in its parent.
void TLBar::PlaceLabelsInParent() {
  QWidget* home = parentWidget() ? parentWidget() : this;
  for (QLabel* label : {captionLabel_.data(), valueLabel_.data()}) {
    if (!label) continue;
    label->setParent(home);
    // setParent hides a widget, so visibility has to be set again after it.
    label->setVisible(home != this || isVisible());
  }
  ArrangeLabels();
}
