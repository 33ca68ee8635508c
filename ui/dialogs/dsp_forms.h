#pragma once
// What the DSP windows share: placing a window over the main window, and
// translating it through the plug-in host's hooks.
#include <string>

class QWidget;

// Centres the window on the program's main window while that one is shown.
void CenterOnMainForm(QWidget& window);

// The plug-in host's translate hook (the section, frames not included), then
// its prepare hook; hooks that were not given are skipped.
void TranslateDSPForm(QWidget& form, const std::string& section);
