// The program body of pelmor: module start code in the fixed order, the
// single-instance check, then the module end code in reverse order.
//
// The main window is not written yet. Until it is, the program starts its
// modules (which reads, and at the end saves, the settings files in the data
// folder), says that it has no window and ends normally.
#include <QCoreApplication>

#include <cstdio>
#include <functional>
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
#include "platform/os/descriptor_limit.h"
#include "platform/os/process.h"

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

}  // namespace

int main(int argc, char** argv) {
  platform::os::IgnoreSigpipe();
  // Listeners of the built-in server, encoder pipes and cast connections all
  // take descriptors; the soft limit programs start with is far too low for a
  // station with many listeners.
  platform::os::RaiseDescriptorLimit();
  QCoreApplication app(argc, argv);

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
      {"broadcast_stats", BroadcastStatsInitialize, BroadcastStatsFinalize},
      {"jiv_audioengine", JivAudioEngineInitialize, JivAudioEngineFinalize},
      // Last, so it ends first: the title reader's thread uses the settings,
      // the output lock and the network-stream source's title.
      {"jiv_metadata", JivMetadataInitialize, JivMetadataFinalize},
  });

  holdsLock = CheckSingleInstance();
  if (!holdsLock) return 0;

  std::printf("Brenvoy: settings are in %s\n", DataFolder.c_str());
  std::puts("Brenvoy: the main window is not built yet, so there is nothing to show; ending.");
  return 0;
}
