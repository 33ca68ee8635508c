#pragma once
// The calls into a plug-in made outside the audio thread (parameters, texts,
// editor, power). They are made one at a time: plug-ins expect their control
// calls from one thread at a time, and the program makes them from the main
// thread and the editor's thread. The audio thread never takes this lock.
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/audio/vst_host/vst_abi.h"

namespace platform::audio::vst {

class PluginCalls {
 public:
  explicit PluginCalls(PluginDescriptor* plugin) : plugin_(plugin) {}

  const PluginDescriptor& Descriptor() const { return *plugin_; }

  std::intptr_t Dispatch(std::int32_t operation, std::int32_t index = 0, std::intptr_t value = 0,
                         void* ptr = nullptr, float opt = 0);
  // The text that a name, unit or display operation writes.
  std::string Text(std::int32_t operation, std::int32_t index = 0);
  float GetParameter(std::int32_t index);
  void SetParameter(std::int32_t index, float value);

  // Holds the calls off while the caller does something that must not
  // overlap with them.
  std::unique_lock<std::mutex> Hold() { return std::unique_lock(mutex_); }
  // The same calls for a caller holding Hold().
  std::intptr_t DispatchHeld(std::int32_t operation, std::int32_t index = 0, std::intptr_t value = 0,
                             void* ptr = nullptr, float opt = 0);

 private:
  PluginDescriptor* plugin_;
  std::mutex mutex_;
};

}  // namespace platform::audio::vst
