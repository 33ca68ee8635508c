// The program body of pelmor: module start code in the fixed order, the
// single-instance check, the crash-report hook, the windows and the message
// loop, then the module end code in reverse order.
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/audio_input/jiv_audioengine.h"
#include "core/broadcast/broadcast_main.h"
#include "core/broadcast/broadcast_stats.h"
#include "core/broadcast/broadcast_title.h"
#include "core/dsp/qvx_plugins.h"
#include "core/log/wox_logger.h"
#include "core/model/BaseType.h"
#include "core/model/jiv_settings.h"
#include "core/title/jiv_metadata.h"
#include "core/util/wox_utils.h"
#include "platform/crash/crash_report.h"
#include "platform/os/descriptor_limit.h"
#include "platform/os/message_box.h"
#include "platform/os/process.h"
#include "ui/controls/WoxListView.h"
#include "ui/dialogs/frm_dspmanager.h"
#include "ui/main/frm_log.h"
#include "ui/main/frm_stats.h"
#include "ui/main/umxmain.h"
#include "ui/main/umxmain_watchdog.h"

namespace {

// One module's start and end code.
struct ModuleStep {
  const char* name;
  std::function<void()> start;
  std::function<void()> end;
};

// Runs the start code of every module in order and, when it goes out of
// scope, the end code in the reverse order.
class ModuleList {
 public:
  explicit ModuleList(std::vector<ModuleStep> steps) : steps_(std::move(steps)) {
    for (auto& step : steps_) {
      if (step.start) step.start();
      ++started_;
    }
  }
  ~ModuleList() {
    while (started_ > 0) {
      auto& step = steps_[--started_];
      if (step.end) step.end();
    }
  }
  ModuleList(const ModuleList&) = delete;
  ModuleList& operator=(const ModuleList&) = delete;

 private:
  std::vector<ModuleStep> steps_;
  std::size_t started_ = 0;
};

// The class name an exception is known by ("EAccessViolation", ...).
std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// An exception that escapes an event handler is reported instead of ending
// the program: the crash reporter writes its report and the main window's
// hook decides whether the watchdog restarts the program.
class TPelmorApplication : public QApplication {
 public:
  using QApplication::QApplication;
  std::function<void(const std::string& className, const std::string& message)> OnException;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
      Report(ClassNameOf(typeid(error)), error.what());
    } catch (...) {
      Report("Exception", "An unknown exception was raised.");
    }
    return false;
  }

 private:
  void Report(const std::string& className, const std::string& message) {
    if (OnException) OnException(className, message);
  }
};

void ShowMessageBox(const std::string& text, const std::string& caption, platform::os::MessageIcon icon) {
  QMessageBox::Icon qtIcon = QMessageBox::NoIcon;
  switch (icon) {
    case platform::os::MessageIcon::Information:
      qtIcon = QMessageBox::Information;
      break;
    case platform::os::MessageIcon::Warning:
      qtIcon = QMessageBox::Warning;
      break;
    case platform::os::MessageIcon::Error:
      qtIcon = QMessageBox::Critical;
      break;
    case platform::os::MessageIcon::None:
      break;
  }
  QMessageBox box(qtIcon, QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
  box.exec();
}

// Whether a watchdog restart is wanted after a fatal error; read inside a
// signal handler, so a plain lock-free flag copied from the settings.
std::atomic<bool> g_restartOnFatalError{false};

// After each crash report. Inside a fatal-signal handler it may only store a
// lock-free value: a fatal class with the watchdog option on turns every
// later probe answer to 0. (The main window's hook logs the exceptions that
// escape an event handler.)
void StoreBugReportHook(const char* className, const char* /*message*/) {
  static constexpr const char* kFatal[] = {"EAccessViolation", "EOutOfMemory", "EOutOfResources", "EInvalidPointer"};
  if (!g_restartOnFatalError.load()) return;
  for (const char* fatal : kFatal) {
    if (std::strcmp(className, fatal) == 0) WatchdogHealth = 0;
  }
}

// SIGINT and SIGTERM (Ctrl+C in a terminal, the end of a session) close the
// main window the orderly way, so the outputs stop and the settings are
// saved. The handler only writes a byte; the main thread does the rest.
int g_signalPipe[2] = {-1, -1};

void OnEndSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

bool InstallEndSignals() {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = &OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::os::IgnoreSigpipe();
  // Listeners of the built-in server, encoder pipes and cast connections all
  // take descriptors; the soft limit programs start with is far too low for a
  // station with many listeners.
  platform::os::RaiseDescriptorLimit();
  TPelmorApplication app(argc, argv);
  QApplication::setApplicationName("Brenvoy");
  QApplication::setQuitOnLastWindowClosed(false);
  // Settings problems found while the modules start are shown in real boxes.
  platform::os::SetMessageBoxHandler(&ShowMessageBox);

  // Only the copy that holds the single-instance lock writes the settings.
  bool holdsLock = false;
  ModuleList modules({
      {"BaseType", BaseTypeInitialize, BaseTypeFinalize},
      {"BaseType (classes)", BaseTypeRegisterClasses, nullptr},
      {"wox_utils (lists)", WoxUtilsInitializeLists, WoxUtilsFinalizeLists},
      {"wox_utils (system)", WoxUtilsInitializeSystem, WoxUtilsFinalizeSystem},
      {"qvx_plugins", QvxPluginsInitialize, QvxPluginsFinalize},
      {"qvx_plugins (lists)", QvxPluginsInitializeLists, QvxPluginsFinalizeLists},
      {"jiv_settings", [] { JivSettingsInitialize(); }, [&] { JivSettingsFinalize(holdsLock); }},
      {"broadcast_title", BroadcastTitleInitialize, BroadcastTitleFinalize},
      {"broadcast_main", BroadcastMainInitialize, BroadcastMainFinalize},
      {"wox_logger", nullptr, WoxLoggerFinalize},
      {"WoxListView", WoxListViewInitialize, WoxListViewFinalize},
      {"broadcast_stats", BroadcastStatsInitialize, BroadcastStatsFinalize},
      {"jiv_audioengine", JivAudioEngineInitialize, JivAudioEngineFinalize},
      // Ends before the audio input: the title reader's thread uses the
      // settings, the output lock and the network-stream source's title.
      {"jiv_metadata", JivMetadataInitialize, JivMetadataFinalize},
      {"umxmain", nullptr, [] { TotalListenersCaption.clear(); }},
      // Ends first: its timer reads the settings and the statistics.
      {"frm_stats", FrmStatsInitialize, FrmStatsFinalize},
  });

  holdsLock = CheckSingleInstance();
  if (!holdsLock) return 0;
  g_restartOnFatalError = PelmorIni && PelmorIni->IsWatchdog;
  platform::crash::InstallCrashReporter(DataFolder, &StoreBugReportHook);

  {
    TForm4 form;
    TfrmLog log(&form);
    TDSPManagerFrm dsp(&form);
    form.SetDSPWindow(&dsp);
    app.OnException = [&form](const std::string& className, const std::string& message) {
      platform::crash::ReportException(className, message);
      bool handled = true;
      form.MadExException(className, message, handled);
    };
    form.SetLogWindow(&log.Lines(), [&log] { log.ShowFrm(); });
    std::unique_ptr<QSocketNotifier> endSignals;
    if (InstallEndSignals()) {
      endSignals = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
      QObject::connect(endSignals.get(), &QSocketNotifier::activated, &form, [&form] {
        char bytes[16];
        while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        form.CloseWithoutAsking();
      });
    }
    form.show();
    // The main window's close handler stops everything, saves and ends the
    // loop; other windows left open do not keep the program running.
    app.exec();
    app.OnException = nullptr;
  }
  return 0;
}
