/*
 * Turns a plug-in file into a running audio effect. Create loads and checks it, then switches it
 * on; the destructor undoes this in reverse. Process runs audio without the control lock and meets
 * Resume only through two atomic flags, while texts, parameters and the editor go through calls_.
 */
#include "platform/audio/vst_host/vst_effect.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <thread>

namespace platform::audio::vst {
namespace {

// More buffers than this is no effect this host can run sensibly; the limit
// also bounds what one instance allocates.
constexpr int kMaxPins = 256;

// Both pin counts must be 1 to 256, which keeps the runner's channel mapping free of a zero
// divisor. The last test mirrors BlockRunner::Process: when the replacing call is not usable, the
// adding one must exist.
bool IsEffect(const PluginDescriptor& plugin) {
  if ((plugin.flags & kFlagIsInstrument) != 0) return false;
  if (plugin.inputCount <= 0 || plugin.outputCount <= 0) return false;
  if (plugin.inputCount > kMaxPins || plugin.outputCount > kMaxPins) return false;
  if (plugin.dispatcher == nullptr || plugin.getParameter == nullptr || plugin.setParameter == nullptr) return false;
  const bool replaces = (plugin.flags & kFlagReplacesOutput) != 0 && plugin.processReplacing != nullptr;
  return replaces || plugin.processAdding != nullptr;
}

// Copies `text` into a fixed field, cut to fit with its terminator.
template <std::size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  const std::size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
  // Clears at least one byte, as length is at most N - 1: a 10-character text in an 8-byte field
  // leaves 7 characters and one zero.
  std::memset(field + length, 0, N - length);
}

}  // namespace

std::unique_ptr<VstEffect> VstEffect::Create(const std::string& path, double sample_rate, int channels, int* error) {
  // On the heap because the plug-in's descriptor keeps its address: moving the pointer into the
  // effect leaves that address unchanged.
  auto context = std::make_unique<HostContext>();
  context->sampleRate = sample_rate;
  context->maxBlockFrames = kMaxBlockFrames;
  LoadedPlugin loaded = LoadPlugin(path, context.get(), error);
  if (loaded.plugin == nullptr) return nullptr;
  if (!IsEffect(*loaded.plugin)) {
    // An instrument or an analyser is a valid plug-in: it is closed properly.
    loaded.plugin->dispatcher(loaded.plugin, kPluginClose, 0, 0, nullptr, 0);
    *error = BASS_ERROR_FILEFORM;
    return nullptr;
  }
  std::string stem = std::filesystem::path(path).stem().string();
  std::unique_ptr<VstEffect> effect(new VstEffect(std::move(loaded), std::move(context), std::move(stem), channels));
  effect->SwitchOn();
  *error = BASS_OK;
  return effect;
}

// calls_ and runner_ read the member loaded_, since the parameter has been moved from by then;
// loaded_ must therefore be declared before both.
VstEffect::VstEffect(LoadedPlugin loaded, std::unique_ptr<HostContext> context, std::string file_stem, int channels)
    : context_(std::move(context)),
      loaded_(std::move(loaded)),
      file_stem_(std::move(file_stem)),
      calls_(loaded_.plugin),
      runner_(channels, loaded_.plugin->inputCount, loaded_.plugin->outputCount, kMaxBlockFrames) {}

// The editor's thread also dispatches into the plug-in, so it is joined before the plug-in is
// stopped and closed. The library stays loaded until loaded_ is destroyed, after this body.
VstEffect::~VstEffect() {
  editor_.reset();  // no other thread can be in EmbedEditor: this is the last owner
  SwitchOff();
  calls_.Dispatch(kPluginClose);
}

// Rate and block size are set while the power is still off. The block size is the same limit the
// runner cuts its pieces to.
void VstEffect::SwitchOn() {
  calls_.Dispatch(kPluginOpen);
  calls_.Dispatch(kPluginSetSampleRate, 0, 0, nullptr, static_cast<float>(context_->sampleRate));
  calls_.Dispatch(kPluginSetBlockSize, 0, kMaxBlockFrames);
  calls_.Dispatch(kPluginPowerChanged, 0, 1);
  calls_.Dispatch(kPluginStartProcessing);
}

void VstEffect::SwitchOff() {
  calls_.Dispatch(kPluginStopProcessing);
  calls_.Dispatch(kPluginPowerChanged, 0, 0);
}

void VstEffect::Process(float* block, std::size_t frames) {
  // Raised before switched_off_ is read, while Resume writes switched_off_ before reading busy_.
  // With sequentially consistent atomics at least one side sees the other; weaker ordering could
  // let both go ahead.
  busy_.store(true);
  // While switched off, the block passes through unchanged and is not counted as silenced.
  if (!switched_off_.load()) {
    bool finite = false;
    try {
      finite = runner_.Run(loaded_.plugin, block, frames);
    } catch (...) {
      // Pieces done before the exception are already in the block, so all of it is cleared. finite
      // is still false, which counts the block below.
      std::fill(block, block + frames * static_cast<std::size_t>(runner_.Channels()), 0.0f);
    }
    if (!finite) silenced_blocks_.fetch_add(1, std::memory_order_relaxed);
  }
  busy_.store(false);
}

BASS_VST_INFO VstEffect::Info() {
  BASS_VST_INFO info{};
  std::string name = calls_.Text(kPluginEffectName);
  if (name.empty()) name = calls_.Text(kPluginProductName);
  if (name.empty()) name = file_stem_;
  CopyField(info.effectName, name);
  CopyField(info.vendorName, calls_.Text(kPluginVendorName));
  info.hasEditor = HasEditor() ? TRUE : FALSE;
  // Plug-ins measure their editor by making it, which needs a display (one
  // without it crashes); without one the size stays unknown (0).
  if (info.hasEditor && X11DisplayReachable()) {
    EditorRect* rect = nullptr;
    calls_.Dispatch(kPluginEditorRect, 0, 0, &rect);
    // An unset, empty or inverted rectangle leaves the size at 0. The subtraction is done in int,
    // so left -20000 and right 20000 give 40000 without 16-bit overflow.
    if (rect != nullptr && rect->right > rect->left && rect->bottom > rect->top) {
      info.editorWidth = static_cast<DWORD>(rect->right - rect->left);
      info.editorHeight = static_cast<DWORD>(rect->bottom - rect->top);
    }
  }
  return info;
}

int VstEffect::ParameterCount() const { return loaded_.plugin->parameterCount; }

float VstEffect::GetParameter(int index) { return calls_.GetParameter(index); }

void VstEffect::SetParameter(int index, float value) { calls_.SetParameter(index, std::clamp(value, 0.0f, 1.0f)); }

// Each text takes the lock separately, so the display text can reflect a value set between these
// calls.
BASS_VST_PARAM_INFO VstEffect::ParameterInfo(int index) {
  BASS_VST_PARAM_INFO info{};
  CopyField(info.name, calls_.Text(kPluginParameterName, index));
  CopyField(info.unit, calls_.Text(kPluginParameterUnit, index));
  CopyField(info.display, calls_.Text(kPluginParameterDisplay, index));
  return info;
}

// Restarts the plug-in's processing without closing it. Waiting for busy_ with the lock held
// cannot deadlock, because Process never takes that lock.
void VstEffect::Resume() {
  auto hold = calls_.Hold();
  switched_off_.store(true);
  while (busy_.load()) std::this_thread::yield();
  calls_.DispatchHeld(kPluginStopProcessing);
  calls_.DispatchHeld(kPluginPowerChanged, 0, 0);
  calls_.DispatchHeld(kPluginPowerChanged, 0, 1);
  calls_.DispatchHeld(kPluginStartProcessing);
  // Cleared last, so no block enters the plug-in until it has been started again.
  switched_off_.store(false);
}

bool VstEffect::HasEditor() const { return (loaded_.plugin->flags & kFlagHasEditor) != 0; }

bool VstEffect::EmbedEditor(std::uintptr_t parent) {
  if (!HasEditor()) return false;
  std::lock_guard guard(editor_mutex_);
  // The old editor closes first, even if the new one then fails to open. This joins its thread,
  // which may be waiting for the call lock, so it must not run under Hold().
  editor_.reset();
  if (parent == 0) return true;
  editor_ = EditorSession::Open(calls_, parent);
  return editor_ != nullptr;
}

}  // namespace platform::audio::vst
