#pragma once
// What the host tells a plug-in about itself, and the callback that tells it.
#include <cstdint>

#include "platform/audio/vst_host/vst_abi.h"

namespace platform::audio::vst {

// One instance's view of its host. Fixed before the plug-in first asks, so the
// callback reads it from any thread (the audio thread among them) unlocked.
struct HostContext {
  double sampleRate = 44100;
  std::int32_t maxBlockFrames = 0;
};

// The host callback of every instance. It finds the instance's context in the
// descriptor's first host word, or, during the entry point's run (before that
// word is set), in the context LoadPlugin names for the loading thread.
std::intptr_t HostCallback(PluginDescriptor* plugin, std::int32_t operation, std::int32_t index,
                           std::intptr_t value, void* ptr, float opt);

// Makes `context` the one the callback answers with on this thread while an
// entry point runs; null ends that.
void SetLoadingContext(const HostContext* context);

}  // namespace platform::audio::vst
