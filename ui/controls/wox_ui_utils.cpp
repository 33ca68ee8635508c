/*
 * Holds independent helpers for widgets: fonts, placement, colours, button glyphs, and programs
 * started through the desktop. Where a calculation can stand alone it is split from the part that
 * touches a window or screen, as CenteredFormPosition is from CenterFormOnMonitor and
 * LiesOnAnyMonitor from EnsureFormOnScreen. Glyphs go from QImage to the toolbox bitmap for
 * scaling and back again. The functions keep no state between calls, so the order in which they
 * are used is up to the caller.
 */
#include "ui/controls/wox_ui_utils.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/util/wox_imageresize.h"
#include "core/util/wox_utils.h"
#include "platform/os/main_thread.h"
#include "platform/os/process.h"

namespace {

constexpr int kDesignPPI = platform::screen::kDesignPPI;
// Side of a button glyph in pixels at the design resolution; ScaleButtonGlyph scales it to the
// real one.
constexpr int kGlyphDesignSize = 16;
constexpr int kLabelGap = 6;
// Compared with the meta-object's class name, so this code needs no header of that control.
constexpr const char* kLevelGraphClass = "TWoxLevelGraph2";

// The styles `control` has that `form` lacks.
struct ExtraStyles {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikeOut = false;
};

// Qt's 32-bit ARGB format has the pixel layout of platform::image::Pixel.
platform::image::Bitmap ToBitmap(const QImage& image) {
  // Converting first makes the row cast below valid whatever format the image came in.
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  platform::image::Bitmap bitmap(argb.width(), argb.height());
  for (int y = 0; y < bitmap.Height(); ++y) {
    const auto* row = reinterpret_cast<const platform::image::Pixel*>(argb.constScanLine(y));
    for (int x = 0; x < bitmap.Width(); ++x) bitmap.At(x, y) = row[x];
  }
  return bitmap;
}

QImage ToQImage(const platform::image::Bitmap& bitmap) {
  QImage image(bitmap.Width(), bitmap.Height(), QImage::Format_ARGB32);
  for (int y = 0; y < bitmap.Height(); ++y) {
    auto* row = reinterpret_cast<platform::image::Pixel*>(image.scanLine(y));
    for (int x = 0; x < bitmap.Width(); ++x) row[x] = bitmap.At(x, y);
  }
  return image;
}

ExtraStyles StylesBeyond(const QFont& control, const QFont& form) {
  // Works in one direction: a bold form with a plain control gives bold = false, so the control's
  // lack of a style is not remembered.
  return {control.bold() && !form.bold(), control.italic() && !form.italic(),
          control.underline() && !form.underline(), control.strikeOut() && !form.strikeOut()};
}

// The size difference and extra styles of one control's font, kept across a
// change of the form font.
struct TFontDiff {
  double Sz = 0;  // points
  ExtraStyles FS;
  QWidget* C = nullptr;
};

}  // namespace

void SetFormFont(QWidget& form, const QFont& font, bool all) {
  // The old form font is read before anything changes, because the differences are measured
  // against it. Collecting and applying are separate passes: form.setFont can alter the fonts of
  // the controls inside, which would spoil the later measurements.
  const QFont formFont = form.font();
  std::vector<TFontDiff> kept;
  for (QWidget* control : form.findChildren<QWidget*>()) {
    if (QLatin1String(control->metaObject()->className()) == QLatin1String(kLevelGraphClass)) {
      continue;
    }
    if (!control->testAttribute(Qt::WA_SetFont)) continue;  // follows its parent's font
    const QFont own = control->font();
    if (!all && own.family() != formFont.family()) continue;
    TFontDiff diff;
    // A font sized in pixels reports a point size of -1. The difference then stays 0 and the
    // control simply gets the new form font's size.
    if (own.pointSizeF() > 0 && formFont.pointSizeF() > 0) {
      diff.Sz = own.pointSizeF() - formFont.pointSizeF();
    }
    diff.FS = StylesBeyond(own, formFont);
    diff.C = control;
    kept.push_back(diff);
  }
  form.setFont(font);
  for (const TFontDiff& diff : kept) {
    QFont changed = font;
    // A 12-point control on a 9-point form has Sz = 3 and becomes 13 points on a 10-point form. A
    // sum of 0 or less is not a usable size, so the form's size is kept instead.
    if (changed.pointSizeF() > 0 && changed.pointSizeF() + diff.Sz > 0) {
      changed.setPointSizeF(changed.pointSizeF() + diff.Sz);
    }
    if (diff.FS.bold) changed.setBold(true);
    if (diff.FS.italic) changed.setItalic(true);
    if (diff.FS.underline) changed.setUnderline(true);
    if (diff.FS.strikeOut) changed.setStrikeOut(true);
    diff.C->setFont(changed);
  }
}

void SetVistaFont(QWidget& form) {
  if (!IsWindowsVistaOrLater()) return;
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSize(9);
  // Passing false leaves controls with another font family as they are.
  SetFormFont(form, font, false);
}

void PlaceLabelAfter(const QLabel& label, QLabel& second, bool keepRightEdge) {
  // The text is measured, not the label's width, as the label may be wider than its text.
  const int textWidth = QFontMetrics(label.font()).horizontalAdvance(label.text());
  const int left = label.x() + textWidth + ScaleByPPI(kLabelGap);
  const QRect old = second.geometry();
  if (keepRightEdge) {
    // With label at 10, a text 50 wide and a gap of 6, left is 66. A second label at 80 that is
    // 100 wide gets width 80 + 100 - 66 = 114, so its right edge stays at 180.
    second.setGeometry(left, old.y(), old.x() + old.width() - left, old.height());
  } else {
    second.move(left, old.y());
  }
}

QPoint CenteredFormPosition(QSize form, const std::optional<QRect>& monitor, QRect workArea) {
  if (monitor) {
    // A monitor starting at 1920 and 1920 wide puts an 800 wide form at 960 + 1920 - 400 = 2480.
    return {monitor->width() / 2 + monitor->left() - form.width() / 2,
            monitor->height() / 2 + monitor->top() - form.height() / 2};
  }
  // A form wider than the work area would start left of 0: 1000 / 2 - 1200 / 2 = -100 becomes 0,
  // which keeps its title bar reachable.
  return {std::max(0, workArea.width() / 2 - form.width() / 2),
          std::max(0, workArea.height() / 2 - form.height() / 2)};
}

void CenterFormOnMonitor(QWidget& form, QScreen* monitor) {
  std::optional<QRect> monitorRect;
  if (monitor) monitorRect = monitor->geometry();
  // Without a primary screen this stays empty, and a form without a given monitor lands at (0, 0).
  QRect workArea;
  if (QScreen* primary = QGuiApplication::primaryScreen()) workArea = primary->availableGeometry();
  form.move(CenteredFormPosition(form.size(), monitorRect, workArea));
}

bool LiesOnAnyMonitor(QRect window, const QList<QRect>& monitors) {
  for (const QRect& monitor : monitors) {
    // One shared pixel is enough, so a form that is mostly off the screen still counts as visible.
    if (monitor.intersects(window)) return true;
  }
  return false;
}

void EnsureFormOnScreen(QWidget& form) {
  QList<QRect> monitors;
  for (QScreen* screen : QGuiApplication::screens()) monitors.append(screen->geometry());
  // The frame is tested, title bar included, so a form whose border alone reaches a monitor is not
  // moved.
  if (LiesOnAnyMonitor(form.frameGeometry(), monitors)) return;
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return;
  const QRect screen = primary->geometry();
  form.move(screen.left() + (screen.width() - form.width()) / 2,
            screen.top() + (screen.height() - form.height()) / 2);
}

void SetButtonCaptionsFromHints(QWidget& form) {
  for (QPushButton* button : form.findChildren<QPushButton*>()) {
    if (button->text().isEmpty()) button->setText(button->toolTip());
  }
}

void SetControlsEnabled(std::span<QWidget* const> controls, bool enabled) {
  for (QWidget* control : controls) {
    // Null entries are allowed and skipped.
    if (control) control->setEnabled(enabled);
  }
}

void ScaleButtonGlyphs(QWidget& control) { ScaleButtonGlyphs(control, GetCurrentPPI()); }

void ScaleButtonGlyphs(QWidget& control, int ppi) {
  // The percentage is a whole number, rounded down: anything below 151 % leaves the icons as they
  // are.
  if (ppi * 100 / kDesignPPI <= 150) return;
  for (QAbstractButton* button : control.findChildren<QAbstractButton*>()) {
    ScaleButtonGlyph(*button, ppi);
  }
}

void ScaleButtonGlyph(QAbstractButton& button, int ppi) {
  const QIcon icon = button.icon();
  if (icon.isNull()) return;
  const QList<QSize> sizes = icon.availableSizes();
  // The last size the icon lists is the source; an icon that lists none is drawn at the button's
  // own icon size.
  const QSize sourceSize = sizes.isEmpty() ? button.iconSize() : sizes.last();
  const QImage glyph = icon.pixmap(sourceSize).toImage();
  if (glyph.isNull()) return;
  const int side = ScaleByPPI(kGlyphDesignSize, ppi);
  const QImage scaled =
      ToQImage(CreateScaledBitmap(ToBitmap(glyph), side, side, std::nullopt, true));
  button.setIcon(QIcon(QPixmap::fromImage(scaled)));
  // Without the new icon size the button would still draw the larger glyph at its old size.
  button.setIconSize(scaled.size());
}

bool SelectFolder(std::string& folder) {
  QWidget* owner = QApplication::activeWindow();
  const QString chosen = QFileDialog::getExistingDirectory(
      owner, QStringLiteral("Select Directory"), QString::fromStdString(folder),
      QFileDialog::ShowDirsOnly);
  // An empty result means the user cancelled; `folder` is then left untouched.
  if (chosen.isEmpty()) return false;
  folder = chosen.toStdString();
  return true;
}

std::string HelpFileTarget(std::string_view helpReference) {
  const auto topic = helpReference.find("::/");
  // "guide.chm::/intro.htm" gives "guide.chm". Without "::/" find returns npos and the whole
  // reference is the file.
  return std::string(helpReference.substr(0, topic));
}

bool ShowHelpFile(std::string_view helpReference) {
  return ShellOpen(HelpFileTarget(helpReference));
}

bool ShellOpen(std::string_view target) {
  if (target.empty() || target.front() == '-') return false;
  std::string error;
  // The target is one element of the argument list, so blanks in it need no quoting. The error
  // text is dropped; callers learn only success or failure.
  return StartProgram({"xdg-open", std::string(target)}, nullptr, error);
}

namespace {

// The palette colours that stand for the system colours the forms use, by
// their index.
std::optional<QPalette::ColorRole> SystemColorRole(int index) {
  // An index that is not listed gives nullopt, which ColorFromTColor turns into transparent.
  switch (index) {
    case 5: return QPalette::Base;               // window background
    case 8: return QPalette::Text;               // window text
    case 13: return QPalette::Highlight;
    case 14: return QPalette::HighlightedText;
    case 15: return QPalette::Button;            // button face
    case 16: return QPalette::Mid;               // button shadow
    case 17: return QPalette::PlaceholderText;   // grey text
    case 18: return QPalette::ButtonText;
    case 20: return QPalette::Light;             // button highlight
    case 23: return QPalette::ToolTipText;
    case 24: return QPalette::ToolTipBase;
    default: return std::nullopt;
  }
}

}  // namespace

QColor ColorFromTColor(TColor color) {
  // The high byte picks the case: 0 is a plain colour, 0xFF a system colour. clNone has 0x1F there
  // and falls through to transparent.
  const std::uint32_t kind = color >> 24;
  if (kind == 0) {
    return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                  static_cast<int>((color >> 16) & 0xFF));
  }
  if (kind == 0xFF) {
    // 0xFF00000F, for example, has index 15 and becomes the palette's button colour.
    if (const auto role = SystemColorRole(static_cast<int>(color & 0xFF))) {
      QColor system = QGuiApplication::palette().color(*role);
      // Palette colours may be translucent, as placeholder text often is, but the result has to be
      // opaque.
      system.setAlpha(255);
      return system;
    }
  }
  return QColor(Qt::transparent);
}

TColor TColorFromColor(const QColor& color) {
  // toRgb comes first because the colour may be held in another model, such as HSV. Alpha has no
  // place in a TColor and is dropped.
  const QColor rgb = color.toRgb();
  return static_cast<TColor>(rgb.red()) | static_cast<TColor>(rgb.green()) << 8 |
         static_cast<TColor>(rgb.blue()) << 16;
}

bool RunElevated(QWidget* /*owner*/, std::string_view program, std::string_view parameters) {
  if (program.empty()) return false;
  std::vector<std::string> argv = {"pkexec", std::string(program)};
  for (std::string& argument : platform::os::SplitCommandLine(parameters)) {
    argv.push_back(std::move(argument));
  }
  platform::os::Process elevation;
  std::string error;
  if (!StartProgram(std::move(argv), &elevation, error)) return false;
  // Only pkexec's end tells whether the user agreed: 126 when the prompt was
  // dismissed, 127 when authorisation failed or the program could not be run.
  // The main thread keeps serving the calls of other threads meanwhile.
  std::optional<platform::os::ExitStatus> status;
  // An hour is the length of one round, not a limit: when a round ends without a result the next
  // begins. The check itself does not block, and it stores the status that is read below.
  while (!platform::os::WaitServingMainThread(
      [&] { return (status = elevation.WaitFor(std::chrono::milliseconds(0))).has_value(); },
      std::chrono::hours(1))) {
  }
  constexpr int kPkexecDismissed = 126;
  constexpr int kPkexecNotAuthorised = 127;
  // Other exit codes count as a successful start, even a program's own error code such as 1. An
  // end that was not a normal exit gives false.
  return status->exited && status->code != kPkexecDismissed && status->code != kPkexecNotAuthorised;
}
