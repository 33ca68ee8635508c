#pragma once
// The toolbox routines that work on widgets: pixels per inch and scaling,
// form fonts, label placement, window placement on the monitors, button
// captions and glyphs, the folder picker, the help viewer and elevated starts.
#include <QColor>
#include <QFont>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/screen/screen_scale.h"

class QAbstractButton;
class QLabel;
class QScreen;
class QWidget;

// The toolbox's screen scaling lives below the user interface: settings that
// hold fonts scale them too.
using platform::screen::GetCurrentPPI;
using platform::screen::MulDiv;
using platform::screen::ScaleByPPI;
using platform::screen::ScaleFonts;

// A colour as settings and form files hold it: red in the low byte, then
// green and blue. A system colour has 0xFF in the high byte and its index in
// the low byte; clNone marks "no colour".
using TColor = std::uint32_t;
inline constexpr TColor clNone = 0x1FFFFFFF;
// The opaque colour. A system colour is the application palette's colour of
// the same use (window, text, button face, highlight, ...); "none" and any
// other value with a high byte are transparent.
QColor ColorFromTColor(TColor color);
TColor TColorFromColor(const QColor& color);

// Opens a document or an address with the desktop's handler (xdg-open), not
// waiting for it. False for an empty target, one that xdg-open would take as
// an option (a leading "-"), or when xdg-open cannot be started.
bool ShellOpen(std::string_view target);

// Gives the form (a window or a frame-like container) the font. Every
// control inside it that has a font of its own (and, unless `all`, the same
// family as the form) keeps its size difference to the form font and its
// extra styles; a control of class "TWoxLevelGraph2" is left alone, as is
// (unless `all`) one with another family.
void SetFormFont(QWidget& form, const QFont& font, bool all);

// The platform's user-interface font at 9 points, with SetFormFont (all: no).
void SetVistaFont(QWidget& form);

// Moves `second` to label's left + the width of label's text + ScaleByPPI(6);
// with keepRightEdge its right edge stays where it was.
void PlaceLabelAfter(const QLabel& label, QLabel& second, bool keepRightEdge);

// The top-left corner that centres a form of `form` size: on the monitor when
// one is given, else on the work area (its size only), raised to at least 0.
QPoint CenteredFormPosition(QSize form, const std::optional<QRect>& monitor, QRect workArea);
void CenterFormOnMonitor(QWidget& form, QScreen* monitor = nullptr);

// Whether the window rectangle lies (partly) on one of the monitors.
bool LiesOnAnyMonitor(QRect window, const QList<QRect>& monitors);
// When the form lies on no monitor, centres it on the primary screen.
void EnsureFormOnScreen(QWidget& form);

// Every push button of the form without a caption takes its tool tip as caption.
void SetButtonCaptionsFromHints(QWidget& form);

void SetControlsEnabled(std::span<QWidget* const> controls, bool enabled);

// Above 150 % scale, rescales the icon of every button inside the control
// (descending into every container) to ScaleByPPI(16) square, white transparent.
void ScaleButtonGlyphs(QWidget& control);
void ScaleButtonGlyphs(QWidget& control, int ppi);
void ScaleButtonGlyph(QAbstractButton& button, int ppi);

// The folder picker ("Select Directory") starting at the folder; on success
// the chosen folder replaces the text.
bool SelectFolder(std::string& folder);

// The file part of a help reference "file::/topic".
std::string HelpFileTarget(std::string_view helpReference);
// Opens the help file with the desktop's viewer (xdg-open). The viewer cannot
// be sent to a topic, so the file opens at its start.
bool ShowHelpFile(std::string_view helpReference);

// Runs the program with the parameters through the desktop's elevation prompt
// (pkexec), arguments split without a shell, and waits for pkexec to end
// (pkexec stays until the program has ended). False when the user declined,
// was not authorised, or the program could not be started.
bool RunElevated(QWidget* owner, std::string_view program, std::string_view parameters = {});
