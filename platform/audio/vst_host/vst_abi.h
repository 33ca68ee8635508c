#pragma once
// The binary interface between a VST 2 host and a plug-in on x86-64 Linux:
// the descriptor record a plug-in hands out, the two call-back directions and
// their operation numbers. Only what this host uses or must answer is named;
// the numbers and the record layout are fixed by the plug-ins already built.
#include <cstddef>
#include <cstdint>

namespace platform::audio::vst {

struct PluginDescriptor;

// Host to plug-in (the descriptor's `dispatcher`) and plug-in to host: one
// signature for both directions. `index`, `value`, `ptr` and `opt` mean what
// the operation says; unused ones are 0.
using DispatchFn = std::intptr_t (*)(PluginDescriptor* plugin, std::int32_t operation, std::int32_t index,
                                     std::intptr_t value, void* ptr, float opt);
using HostCallbackFn = DispatchFn;
// Audio: one buffer per input and per output, `frames` samples each.
using ProcessFn = void (*)(PluginDescriptor* plugin, float** inputs, float** outputs, std::int32_t frames);
using ProcessDoubleFn = void (*)(PluginDescriptor* plugin, double** inputs, double** outputs, std::int32_t frames);
using SetParameterFn = void (*)(PluginDescriptor* plugin, std::int32_t index, float value);
using GetParameterFn = float (*)(PluginDescriptor* plugin, std::int32_t index);

// What the library's entry point ("VSTPluginMain", or "main" in older
// plug-ins) returns: a new instance, or null when it cannot make one.
using EntryPointFn = PluginDescriptor* (*)(HostCallbackFn host);

// The four characters "VstP" read as a big-endian number.
inline constexpr std::int32_t kDescriptorMagic = ('V' << 24) | ('s' << 16) | ('t' << 8) | 'P';

struct PluginDescriptor {
  std::int32_t magic;
  DispatchFn dispatcher;
  // Adds into the outputs instead of replacing them; from plug-ins older than
  // the replacing call, used only when that one is missing.
  ProcessFn processAdding;
  SetParameterFn setParameter;
  GetParameterFn getParameter;
  std::int32_t programCount;
  std::int32_t parameterCount;
  std::int32_t inputCount;
  std::int32_t outputCount;
  std::int32_t flags;
  // The two words the host may use for itself; this host keeps its instance
  // in the first.
  std::intptr_t hostWord1;
  std::intptr_t hostWord2;
  std::int32_t latencyFrames;
  std::int32_t unusedQualities1;
  std::int32_t unusedQualities2;
  float unusedRatio;
  void* pluginObject;
  void* userObject;
  std::int32_t uniqueId;
  std::int32_t pluginVersion;
  ProcessFn processReplacing;
  ProcessDoubleFn processDoubleReplacing;
  char spare[56];
};

// The layout plug-ins were built against.
static_assert(offsetof(PluginDescriptor, dispatcher) == 8);
static_assert(offsetof(PluginDescriptor, programCount) == 40);
static_assert(offsetof(PluginDescriptor, flags) == 56);
static_assert(offsetof(PluginDescriptor, hostWord1) == 64);
static_assert(offsetof(PluginDescriptor, pluginObject) == 96);
static_assert(offsetof(PluginDescriptor, uniqueId) == 112);
static_assert(offsetof(PluginDescriptor, processReplacing) == 120);
static_assert(sizeof(PluginDescriptor) == 192);

// Bits of `flags`.
inline constexpr std::int32_t kFlagHasEditor = 1 << 0;
inline constexpr std::int32_t kFlagReplacesOutput = 1 << 4;
inline constexpr std::int32_t kFlagIsInstrument = 1 << 8;

// Operations the host asks of the plug-in through `dispatcher`.
enum PluginOperation : std::int32_t {
  kPluginOpen = 0,
  kPluginClose = 1,
  kPluginParameterUnit = 6,     // ptr: text buffer
  kPluginParameterDisplay = 7,  // ptr: text buffer
  kPluginParameterName = 8,     // ptr: text buffer
  kPluginSetSampleRate = 10,    // opt: frames per second
  kPluginSetBlockSize = 11,     // value: most frames one process call gets
  kPluginPowerChanged = 12,     // value: 1 switched on (resume), 0 off (suspend)
  kPluginEditorRect = 13,       // ptr: where to store a pointer to an EditorRect
  kPluginEditorOpen = 14,       // ptr: the parent window (an X11 window id)
  kPluginEditorClose = 15,
  kPluginEditorIdle = 19,
  kPluginEffectName = 45,   // ptr: text buffer
  kPluginVendorName = 47,   // ptr: text buffer
  kPluginProductName = 48,  // ptr: text buffer
  kPluginStartProcessing = 71,
  kPluginStopProcessing = 72,
};

// Questions and notices the plug-in sends to the host callback.
enum HostOperation : std::int32_t {
  kHostParameterChanged = 0,  // index, opt: the value set from the editor
  kHostInterfaceVersion = 1,
  kHostCurrentPluginId = 2,
  kHostIdle = 3,
  kHostTransportInfo = 7,  // returns a pointer to timing information, or 0 (none here)
  kHostInputsOutputsChanged = 13,
  kHostResizeEditor = 15,
  kHostSampleRate = 16,
  kHostBlockSize = 17,
  kHostInputLatency = 18,
  kHostOutputLatency = 19,
  kHostProcessLevel = 23,
  kHostAutomationState = 24,
  kHostVendorName = 32,   // ptr: text buffer of 64 bytes
  kHostProductName = 33,  // ptr: text buffer of 64 bytes
  kHostVendorVersion = 34,
  kHostCanDo = 37,
  kHostLanguage = 38,
  kHostUpdateDisplay = 42,
  kHostBeginEdit = 43,
  kHostEndEdit = 44,
};

// The interface version this host speaks (2.4).
inline constexpr std::intptr_t kHostVersion = 2400;

// The editor's area in pixels, as the plug-in reports it.
struct EditorRect {
  std::int16_t top;
  std::int16_t left;
  std::int16_t bottom;
  std::int16_t right;
};

}  // namespace platform::audio::vst
