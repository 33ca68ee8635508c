// A small VST 2 effect for the host's tests, built in several shapes:
// FAKE_INPUTS inputs and FAKE_OUTPUTS outputs, output o = input (o modulo the
// input count) times the gain.
//   parameter 0 "Gain": 0..1 is a factor 0..2; unit "x", display "1.00";
//   parameter 1 "Poison": set above 0.5, the next block holds one NaN and one
//   infinity, after which it is back to 0;
//   parameter 2 "Slow": above 0.5, every process call takes a millisecond.
// What the host told it is kept in `fake_observations` for the tests to read
// (they reach it with dlopen(RTLD_NOLOAD) on the loaded file).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/audio/vst_host/vst_abi.h"

using namespace platform::audio::vst;

extern "C" {
struct FakeObservations {
  std::atomic<long> host_version{0};
  std::atomic<long> host_rate_at_entry{0};
  std::atomic<double> rate_set{0};
  std::atomic<long> block_size_set{0};
  std::atomic<long> largest_block{0};
  std::atomic<long> blocks_while_off{0};  // process calls while switched off
  std::atomic<int> instances{0};
};
__attribute__((visibility("default"))) FakeObservations fake_observations;
}

namespace {

struct FakeGain {
  PluginDescriptor descriptor{};
  std::atomic<float> gain{0.5f};
  std::atomic<float> poison{0.0f};
  std::atomic<float> slow{0.0f};
  std::atomic<bool> on{false};
};

FakeGain* Self(PluginDescriptor* d) { return static_cast<FakeGain*>(d->pluginObject); }

std::atomic<float>& Parameter(PluginDescriptor* d, std::int32_t index);

void WriteText(void* ptr, const char* text) { std::snprintf(static_cast<char*>(ptr), 64, "%s", text); }

std::intptr_t Dispatch(PluginDescriptor* d, std::int32_t op, std::int32_t index, std::intptr_t value, void* ptr,
                       float opt) {
  FakeGain* self = Self(d);
  switch (op) {
    case kPluginClose:
      delete self;
      fake_observations.instances--;
      return 1;
    case kPluginSetSampleRate:
      fake_observations.rate_set = opt;
      return 0;
    case kPluginSetBlockSize:
      fake_observations.block_size_set = static_cast<long>(value);
      return 0;
    case kPluginPowerChanged:
      self->on = value != 0;
      // Off for a while, so that a host that lets audio in meanwhile is seen.
      if (value == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      return 0;
    case kPluginParameterName:
      WriteText(ptr, index == 0 ? "Gain" : index == 1 ? "Poison" : "Slow");
      return 0;
    case kPluginParameterUnit:
      WriteText(ptr, index == 0 ? "x" : "");
      return 0;
    case kPluginParameterDisplay: {
      char text[32];
      const float v = Parameter(d, index);
      std::snprintf(text, sizeof text, "%.2f", index == 0 ? 2 * v : v);
      WriteText(ptr, text);
      return 0;
    }
    case kPluginEffectName:
      WriteText(ptr, "Fake Gain");
      return 1;
    case kPluginVendorName:
      WriteText(ptr, "Brenvoy Tests");
      return 1;
    default:
      return 0;
  }
}

std::atomic<float>& Parameter(PluginDescriptor* d, std::int32_t index) {
  return index == 0 ? Self(d)->gain : index == 1 ? Self(d)->poison : Self(d)->slow;
}

void SetParameter(PluginDescriptor* d, std::int32_t index, float value) { Parameter(d, index) = value; }

float GetParameter(PluginDescriptor* d, std::int32_t index) { return Parameter(d, index); }

void ProcessReplacing(PluginDescriptor* d, float** inputs, float** outputs, std::int32_t frames) {
  FakeGain* self = Self(d);
  if (!self->on) fake_observations.blocks_while_off++;
  long largest = fake_observations.largest_block;
  while (frames > largest && !fake_observations.largest_block.compare_exchange_weak(largest, frames)) {
  }
  const float factor = 2 * self->gain;
  for (int o = 0; o < FAKE_OUTPUTS; ++o) {
#if FAKE_INPUTS > 0
    const float* in = inputs[o % FAKE_INPUTS];
    for (int f = 0; f < frames; ++f) outputs[o][f] = in[f] * factor;
#else
    (void)inputs;
    std::fill(outputs[o], outputs[o] + frames, factor);
#endif
  }
  if (self->poison > 0.5f && frames > 1) {
    outputs[0][0] = std::numeric_limits<float>::quiet_NaN();
    outputs[FAKE_OUTPUTS - 1][frames - 1] = std::numeric_limits<float>::infinity();
    self->poison = 0;
  }
  if (self->slow > 0.5f) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!self->on) fake_observations.blocks_while_off++;  // switched off while it ran
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PluginDescriptor* VSTPluginMain(HostCallbackFn host) {
  fake_observations.host_version = static_cast<long>(host(nullptr, kHostInterfaceVersion, 0, 0, nullptr, 0));
  fake_observations.host_rate_at_entry = static_cast<long>(host(nullptr, kHostSampleRate, 0, 0, nullptr, 0));
  auto* self = new FakeGain;
  fake_observations.instances++;
  PluginDescriptor& d = self->descriptor;
  d.magic = kDescriptorMagic;
  d.dispatcher = &Dispatch;
  d.setParameter = &SetParameter;
  d.getParameter = &GetParameter;
  d.processReplacing = &ProcessReplacing;
  d.parameterCount = 3;
  d.programCount = 1;
  d.inputCount = FAKE_INPUTS;
  d.outputCount = FAKE_OUTPUTS;
  d.flags = kFlagReplacesOutput;
  d.pluginObject = self;
  d.uniqueId = 0x46616b65;
  return &d;
}
