// brenvoy_guard: the watchdog and restart helper of pelmor (see guard.h). It
// has no window; its error boxes are its only user interface.
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/process.h"
#include "watchdog/guard.h"

namespace {

// A box needs a screen someone looks at. Without one (a service, a test on
// Qt's offscreen platform) a box could never be closed and would stop the
// guard for good, so the text goes to standard error alone.
bool CanShowBoxes() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr) {
    const std::string_view name(platform);
    if (name.starts_with("offscreen") || name.starts_with("minimal")) return false;
  }
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

class ErrorBoxes {
 public:
  ErrorBoxes(int& argc, char** argv) : argc_(argc), argv_(argv) {}

  void Show(const std::string& text, const std::string& caption) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    if (!CanShowBoxes()) return;
    // Made at the first box: a guard that never fails never talks to the display.
    if (!app_) app_ = std::make_unique<QApplication>(argc_, argv_);
    QMessageBox::critical(nullptr, QString::fromStdString(caption), QString::fromStdString(text));
  }

 private:
  int& argc_;
  char** argv_;
  std::unique_ptr<QApplication> app_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::os::IgnoreSigpipe();
  ErrorBoxes boxes(argc, argv);
  watchdog::GuardOptions options;
  options.showError = [&boxes](const std::string& text, const std::string& caption) { boxes.Show(text, caption); };
  return watchdog::RunGuard(std::vector<std::string>(argv + 1, argv + argc), options);
}
