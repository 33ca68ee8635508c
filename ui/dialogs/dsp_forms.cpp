/*
 * Places DSP windows over the main window and passes them to the host's hooks.
 */
#include "ui/dialogs/dsp_forms.h"

#include <QApplication>
#include <QMainWindow>

#include "core/dsp/qvx_plugins.h"

void CenterOnMainForm(QWidget& window) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* main = qobject_cast<QMainWindow*>(widget);
    if (main == nullptr || !main->isVisible()) continue;
    const QRect frame = main->frameGeometry();
    // A frame centred on (960, 540) puts a 400 by 300 window at (760, 390). Without a visible main
    // window nothing moves.
    window.move(frame.center() - QPoint(window.width() / 2, window.height() / 2));
    return;
  }
}

void TranslateDSPForm(QWidget& form, const std::string& section) {
  if (TranslateFormHook) TranslateFormHook(&form, section, false);
  if (PrepareFormHook) PrepareFormHook(&form);
}
