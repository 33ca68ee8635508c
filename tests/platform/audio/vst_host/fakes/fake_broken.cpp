// Libraries that are no usable VST 2 plug-in, one per BROKEN_* shape: an entry
// point that makes nothing, one that throws, one whose descriptor has the
// wrong magic, and a library with no entry point at all.
#include <stdexcept>

#include "platform/audio/vst_host/vst_abi.h"

using namespace platform::audio::vst;

#if defined(BROKEN_NO_ENTRY)
extern "C" __attribute__((visibility("default"))) int not_a_plugin() { return 42; }
#else
extern "C" __attribute__((visibility("default"))) PluginDescriptor* VSTPluginMain(HostCallbackFn /*host*/) {
#if defined(BROKEN_NULL)
  return nullptr;
#elif defined(BROKEN_THROWS)
  throw std::runtime_error("no instance");
#elif defined(BROKEN_MAGIC)
  static PluginDescriptor g_descriptor{};
  g_descriptor.magic = ('P' << 24) | ('t' << 16) | ('s' << 8) | 'V';  // the magic backwards
  g_descriptor.inputCount = 2;
  g_descriptor.outputCount = 2;
  return &g_descriptor;
#endif
}
#endif
