/*
 * Finds the pixel density of the screen showing a remembered main window and scales pixel and font
 * sizes by it. The window's name is the only state kept. Each density query searches the top-level
 * windows afresh, so a move to another screen counts from the next call. Overloads without a
 * density look it up first, and all scaling goes through MulDiv.
 */
#include "platform/screen/screen_scale.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <cmath>
#include <cstdlib>
#include <string>

namespace platform::screen {

namespace {

// Set and read on the main thread only.
std::string& MainWindowName() {
  static std::string name;
  return name;
}

// The native window of a top-level widget carries the widget's object name
// followed by "Window".
QScreen* ScreenOfWindowNamed(const std::string& widgetName) {
  if (widgetName.empty()) return nullptr;
  const QString windowName = QString::fromStdString(widgetName) + QLatin1String("Window");
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (window->objectName() == windowName) return window->screen();
  }
  return nullptr;
}

}  // namespace

std::int32_t MulDiv(std::int32_t number, std::int32_t numerator, std::int32_t denominator) {
  if (denominator == 0) return -1;
  const std::int64_t product = static_cast<std::int64_t>(number) * numerator;
  std::int64_t quotient = product / denominator;
  const std::int64_t remainder = product % denominator;
  // Division truncates toward zero, so a remainder of at least half the divisor moves one further
  // out: 7 * 120 / 96 gives 8, remainder 72, hence 9.
  if (std::llabs(remainder) * 2 >= std::llabs(static_cast<std::int64_t>(denominator))) {
    // The sign comes from the operands because a truncated quotient of 0 has none: -1 * 1 / 2 must
    // give -1.
    quotient += ((product < 0) != (denominator < 0)) ? -1 : 1;
  }
  if (quotient > INT32_MAX || quotient < INT32_MIN) return -1;
  return static_cast<std::int32_t>(quotient);
}

void SetMainWindowName(std::string_view widgetName) { MainWindowName() = widgetName; }

int GetCurrentPPI() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return kDesignPPI;
  QScreen* screen = ScreenOfWindowNamed(MainWindowName());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return kDesignPPI;
  return static_cast<int>(std::lround(screen->logicalDotsPerInch()));
}

int ScaleByPPI(int pixels) { return ScaleByPPI(pixels, GetCurrentPPI()); }

int ScaleByPPI(int pixels, int ppi) { return MulDiv(pixels, ppi, kDesignPPI); }

void ScaleFonts(std::span<QFont* const> fonts, int designPPI) {
  ScaleFonts(fonts, designPPI, GetCurrentPPI());
}

// Changes the fonts in place, so a repeated call scales again: from 96 to 120, 12 becomes 15, then
// 19.
void ScaleFonts(std::span<QFont* const> fonts, int designPPI, int currentPPI) {
  if (designPPI == currentPPI || designPPI <= 0) return;
  for (QFont* font : fonts) {
    // Qt reports a pixel size of -1 for a font sized in points.
    if (!font || font->pixelSize() <= 0) continue;
    const std::int32_t scaled = MulDiv(font->pixelSize(), currentPPI, designPPI);
    if (scaled > 0) font->setPixelSize(scaled);
  }
}

}  // namespace platform::screen
