/*
 * Passes control calls to the plug-in's function pointers, one at a time under a single mutex.
 * Dispatch locks and then goes through DispatchHeld, and Text builds on Dispatch.
 */
#include "platform/audio/vst_host/plugin_calls.h"

#include <array>

namespace platform::audio::vst {
namespace {

// Plug-ins write longer texts than the interface's nominal 8, 32 or 64 bytes;
// this is far more than any writes.
constexpr std::size_t kTextBufferBytes = 512;

}  // namespace

// Takes no lock itself: the mutex is not recursive, so a caller that has Hold() would deadlock in
// Dispatch.
std::intptr_t PluginCalls::DispatchHeld(std::int32_t operation, std::int32_t index, std::intptr_t value, void* ptr,
                                        float opt) {
  return plugin_->dispatcher(plugin_, operation, index, value, ptr, opt);
}

std::intptr_t PluginCalls::Dispatch(std::int32_t operation, std::int32_t index, std::intptr_t value, void* ptr,
                                    float opt) {
  std::lock_guard guard(mutex_);
  return DispatchHeld(operation, index, value, ptr, opt);
}

std::string PluginCalls::Text(std::int32_t operation, std::int32_t index) {
  // Zero-filled, so an operation that writes nothing gives an empty string. At most 511 characters
  // survive, as the last byte is forced to zero.
  std::array<char, kTextBufferBytes> buffer{};
  Dispatch(operation, index, 0, buffer.data(), 0);
  buffer.back() = '\0';
  return buffer.data();
}

float PluginCalls::GetParameter(std::int32_t index) {
  std::lock_guard guard(mutex_);
  return plugin_->getParameter(plugin_, index);
}

void PluginCalls::SetParameter(std::int32_t index, float value) {
  std::lock_guard guard(mutex_);
  plugin_->setParameter(plugin_, index, value);
}

}  // namespace platform::audio::vst
