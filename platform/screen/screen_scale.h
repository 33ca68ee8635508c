#pragma once
// The pixels per inch of the screen the program's main window is on, and the
// scaling of pixel sizes and fonts designed at 96 pixels per inch to it.
// Called on the main thread, like everything that touches screens.
#include <QFont>

#include <cstdint>
#include <span>
#include <string_view>

namespace platform::screen {

// The resolution the forms and fonts are designed at.
inline constexpr int kDesignPPI = 96;

// number * numerator / denominator rounded to the nearest integer, halves
// away from zero; -1 for a denominator of 0 or a result past 32 bits.
std::int32_t MulDiv(std::int32_t number, std::int32_t numerator, std::int32_t denominator);

// Names the main window: the top-level widget with this object name. The
// window that is the main window sets it when it is created and sets it to ""
// when it goes; while none is named the primary screen counts.
void SetMainWindowName(std::string_view widgetName);

// Pixels per inch of the screen of the main window; without it, of the
// primary screen; without a screen (no graphical application), 96.
int GetCurrentPPI();

// Pixels designed at 96 pixels per inch, scaled to the current (or given)
// pixels per inch.
int ScaleByPPI(int pixels);
int ScaleByPPI(int pixels, int ppi);

// Fonts stored at designPPI: when that differs from the current (or given)
// pixels per inch, a font sized in pixels gets height x current / design. A
// font sized in points keeps its apparent size by itself and is left alone.
void ScaleFonts(std::span<QFont* const> fonts, int designPPI);
void ScaleFonts(std::span<QFont* const> fonts, int designPPI, int currentPPI);

}  // namespace platform::screen
