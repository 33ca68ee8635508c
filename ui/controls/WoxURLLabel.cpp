/*
 * Turns a text label into a link: the constructor sets the look once, and the press and release
 * handlers together decide whether Click runs.
 */
#include "ui/controls/WoxURLLabel.h"

#include <QMouseEvent>

#include "ui/controls/wox_ui_utils.h"

namespace {

// Red is the low byte, so this is red 0, green 0, blue 128.
constexpr TColor kNavy = 0x800000;

}  // namespace

TWoxURLLabel::TWoxURLLabel(QWidget* parent) : QLabel(parent) {
  QFont underlined = font();
  underlined.setUnderline(true);
  setFont(underlined);
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, ColorFromTColor(kNavy));
  setPalette(colours);
  setCursor(Qt::PointingHandCursor);
}

void TWoxURLLabel::Click() {
  if (OnClick) {
    OnClick(*this);
    return;
  }
  ShellOpen(URL);
}

void TWoxURLLabel::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  QLabel::mousePressEvent(event);
}

// A click is a left press and release on the label, as with a button.
void TWoxURLLabel::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = pressed_ && event->button() == Qt::LeftButton &&
                     rect().contains(event->position().toPoint());
  pressed_ = false;
  QLabel::mouseReleaseEvent(event);
  // Click comes last, after the state is reset, as OnClick may run any code.
  if (click) Click();
}
