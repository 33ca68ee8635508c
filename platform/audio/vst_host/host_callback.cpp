#include "platform/audio/vst_host/host_callback.h"

#include <cmath>
#include <cstring>

namespace platform::audio::vst {
namespace {

thread_local const HostContext* t_loading = nullptr;

const HostContext* ContextOf(const PluginDescriptor* plugin) {
  if (plugin != nullptr && plugin->hostWord1 != 0) return reinterpret_cast<const HostContext*>(plugin->hostWord1);
  return t_loading;
}

// The vendor and product texts have room for 64 bytes with the terminator.
std::intptr_t WriteHostText(void* ptr, const char* text) {
  if (ptr == nullptr) return 0;
  std::strncpy(static_cast<char*>(ptr), text, 63);
  static_cast<char*>(ptr)[63] = '\0';
  return 1;
}

}  // namespace

void SetLoadingContext(const HostContext* context) { t_loading = context; }

std::intptr_t HostCallback(PluginDescriptor* plugin, std::int32_t operation, std::int32_t /*index*/,
                           std::intptr_t /*value*/, void* ptr, float /*opt*/) {
  const HostContext* context = ContextOf(plugin);
  switch (operation) {
    case kHostInterfaceVersion:
      return kHostVersion;
    case kHostSampleRate:
      return context != nullptr ? std::lround(context->sampleRate) : 0;
    case kHostBlockSize:
      return context != nullptr ? context->maxBlockFrames : 0;
    case kHostVendorName:
      return WriteHostText(ptr, "Harvoli");
    case kHostProductName:
      return WriteHostText(ptr, "Brenvoy");
    case kHostVendorVersion:
      return 1;
    case kHostLanguage:
      return 1;  // English
    case kHostAutomationState:
      return 1;  // automation is not recorded
    // Everything else is answered "not supported": no transport (a plug-in
    // asking for timing information gets none), no editor resizing by the
    // plug-in, no change of the input and output count while loaded, and
    // parameter changes from the editor need no reaction because the values
    // are read from the plug-in whenever they are wanted.
    default:
      return 0;
  }
}

}  // namespace platform::audio::vst
