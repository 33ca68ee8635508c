// The entry points of libbass_vst.so. Each effect is a DSP of the program's
// own audio layer on its channel, set and removed through the layer's calls
// that the program exports to this library; every call sets the layer's
// per-thread error code like the layer's own calls do.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/audio/bass.h"
#include "platform/audio/bass_vst.h"
#include "platform/audio/bass_vst_report.h"
#include "platform/audio/error.h"
#include "platform/audio/vst_host/utf16_path.h"
#include "platform/audio/vst_host/vst_effect.h"

#define VST_HOST_ENTRY extern "C" __attribute__((visibility("default")))

namespace platform::audio::vst {
namespace {

// An effect on its channel.
struct Placement {
  DWORD channel = 0;
  HDSP dsp = 0;
  std::shared_ptr<VstEffect> effect;
};

// The loaded effects by handle. It lives from the first effect to the
// library's unloading; unloading with effects still loaded takes them off
// their channels first, so no channel is left calling into unmapped code.
class EffectTable {
 public:
  ~EffectTable() {
    for (auto& [handle, placement] : placements_) BASS_ChannelRemoveDSP(placement.channel, placement.dsp);
  }

  void Add(DWORD handle, Placement placement) {
    std::lock_guard guard(mutex_);
    placements_.emplace(handle, std::move(placement));
  }

  // A shared owner, so that the effect outlives a call on it that overlaps
  // its removal.
  std::shared_ptr<VstEffect> Find(DWORD handle) {
    std::lock_guard guard(mutex_);
    const auto at = placements_.find(handle);
    return at == placements_.end() ? nullptr : at->second.effect;
  }

  // Takes the effect out when it is on `channel`.
  std::optional<Placement> Take(DWORD handle, DWORD channel) {
    std::lock_guard guard(mutex_);
    const auto at = placements_.find(handle);
    if (at == placements_.end() || at->second.channel != channel) return std::nullopt;
    Placement placement = std::move(at->second);
    placements_.erase(at);
    return placement;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<DWORD, Placement> placements_;
};

EffectTable& Effects() {
  static EffectTable table;
  return table;
}

void RunEffect(HDSP /*dsp*/, DWORD /*channel*/, void* buffer, DWORD length, void* user) {
  auto* effect = static_cast<VstEffect*>(user);
  const std::size_t frame_bytes = sizeof(float) * static_cast<std::size_t>(effect->Channels());
  effect->Process(static_cast<float*>(buffer), length / frame_bytes);
}

std::optional<std::string> PathText(const void* path, DWORD flags) {
  if (path == nullptr) return std::nullopt;
  if ((flags & BASS_VST_UNICODE) != 0) return Utf16ToUtf8(static_cast<const char16_t*>(path));
  return std::string(static_cast<const char*>(path));
}

DWORD SetEffect(DWORD channel, const void* path, DWORD flags, int priority) {
  BASS_CHANNELINFO format;
  if (!BASS_ChannelGetInfo(channel, &format)) return 0;  // the layer set the code
  if (format.chans == 0 || format.freq == 0) return Fail(BASS_ERROR_FORMAT, DWORD{0});
  const std::optional<std::string> file = PathText(path, flags);
  if (!file) return Fail(BASS_ERROR_ILLPARAM, DWORD{0});
  int error = BASS_OK;
  std::shared_ptr<VstEffect> effect =
      VstEffect::Create(*file, static_cast<double>(format.freq), static_cast<int>(format.chans), &error);
  if (!effect) return Fail(error, DWORD{0});
  const HDSP dsp = BASS_ChannelSetDSP(channel, &RunEffect, effect.get(), priority);
  if (dsp == 0) return 0;
  const DWORD handle = NewHandle();
  Effects().Add(handle, Placement{channel, dsp, std::move(effect)});
  return Succeed(handle);
}

BOOL RemoveEffect(DWORD channel, DWORD vst) {
  std::optional<Placement> placement = Effects().Take(vst, channel);
  if (!placement) return Fail(BASS_ERROR_HANDLE, FALSE);
  // A freed channel took the DSP with it; either way the effect no longer
  // runs once this returns, and it is unloaded here (or after a call on it
  // that is still running on another thread).
  BASS_ChannelRemoveDSP(channel, placement->dsp);
  placement->effect.reset();
  return Succeed(TRUE);
}

// Runs `call` on the effect `vst`, or fails with BASS_ERROR_HANDLE. Nothing a
// plug-in throws crosses into the program.
template <typename Result, typename Call>
Result WithEffect(DWORD vst, Result failure, Call call) {
  try {
    std::shared_ptr<VstEffect> effect = Effects().Find(vst);
    if (!effect) return Fail(BASS_ERROR_HANDLE, failure);
    return call(*effect);
  } catch (...) {
    return Fail(BASS_ERROR_UNKNOWN, failure);
  }
}

}  // namespace
}  // namespace platform::audio::vst

using platform::audio::Fail;
using platform::audio::Succeed;
using platform::audio::vst::VstEffect;
using platform::audio::vst::WithEffect;

VST_HOST_ENTRY DWORD BASS_VST_ChannelSetDSP(DWORD channel, const void* path, DWORD flags, int priority) {
  try {
    return platform::audio::vst::SetEffect(channel, path, flags, priority);
  } catch (...) {
    return Fail(BASS_ERROR_UNKNOWN, DWORD{0});
  }
}

VST_HOST_ENTRY BOOL BASS_VST_ChannelRemoveDSP(DWORD channel, DWORD vst) {
  try {
    return platform::audio::vst::RemoveEffect(channel, vst);
  } catch (...) {
    return Fail(BASS_ERROR_UNKNOWN, FALSE);
  }
}

VST_HOST_ENTRY BOOL BASS_VST_EmbedEditor(DWORD vst, std::uintptr_t parent) {
  return WithEffect(vst, FALSE, [parent](VstEffect& effect) {
    if (!effect.HasEditor()) return Fail(BASS_ERROR_NOTAVAIL, FALSE);
    return effect.EmbedEditor(parent) ? Succeed(TRUE) : Fail(BASS_ERROR_NOTAVAIL, FALSE);
  });
}

VST_HOST_ENTRY BOOL BASS_VST_GetInfo(DWORD vst, BASS_VST_INFO* info) {
  return WithEffect(vst, FALSE, [info](VstEffect& effect) {
    if (info == nullptr) return Fail(BASS_ERROR_ILLPARAM, FALSE);
    *info = effect.Info();
    return Succeed(TRUE);
  });
}

VST_HOST_ENTRY float BASS_VST_GetParam(DWORD vst, int index) {
  return WithEffect(vst, -1.0f, [index](VstEffect& effect) {
    if (!effect.ValidParameter(index)) return Fail(BASS_ERROR_ILLPARAM, -1.0f);
    return Succeed(effect.GetParameter(index));
  });
}

VST_HOST_ENTRY BOOL BASS_VST_SetParam(DWORD vst, int index, float value) {
  return WithEffect(vst, FALSE, [index, value](VstEffect& effect) {
    if (!effect.ValidParameter(index)) return Fail(BASS_ERROR_ILLPARAM, FALSE);
    effect.SetParameter(index, value);
    return Succeed(TRUE);
  });
}

VST_HOST_ENTRY int BASS_VST_GetParamCount(DWORD vst) {
  return WithEffect(vst, 0, [](VstEffect& effect) { return Succeed(effect.ParameterCount()); });
}

VST_HOST_ENTRY BOOL BASS_VST_Resume(DWORD vst) {
  return WithEffect(vst, FALSE, [](VstEffect& effect) {
    effect.Resume();
    return Succeed(TRUE);
  });
}

VST_HOST_ENTRY BOOL BASS_VST_GetParamInfo(DWORD vst, int index, BASS_VST_PARAM_INFO* info) {
  return WithEffect(vst, FALSE, [index, info](VstEffect& effect) {
    if (info == nullptr || !effect.ValidParameter(index)) return Fail(BASS_ERROR_ILLPARAM, FALSE);
    *info = effect.ParameterInfo(index);
    return Succeed(TRUE);
  });
}

VST_HOST_ENTRY DWORD BASS_VST_GetSilencedBlocks(DWORD vst) {
  return WithEffect(vst, DWORD{0xFFFFFFFF}, [](VstEffect& effect) { return Succeed(effect.SilencedBlocks()); });
}

// The entry points have exactly the types the program resolves them as.
static_assert(std::is_same_v<decltype(&BASS_VST_ChannelSetDSP), BASS_VST_ChannelSetDSP_t>);
static_assert(std::is_same_v<decltype(&BASS_VST_ChannelRemoveDSP), BASS_VST_ChannelRemoveDSP_t>);
static_assert(std::is_same_v<decltype(&BASS_VST_EmbedEditor), BASS_VST_EmbedEditor_t>);
static_assert(std::is_same_v<decltype(&BASS_VST_GetInfo), BASS_VST_GetInfo_t>);
static_assert(std::is_same_v<decltype(&BASS_VST_GetParam), BASS_VST_GetParam_t>);
static_assert(std::is_same_v<decltype(&BASS_VST_SetParam), BASS_VST_SetParam_t>);
static_assert(std::is_same_v<decltype(&BASS_VST_GetParamCount), BASS_VST_GetParamCount_t>);
static_assert(std::is_same_v<decltype(&BASS_VST_Resume), BASS_VST_Resume_t>);
static_assert(std::is_same_v<decltype(&BASS_VST_GetParamInfo), BASS_VST_GetParamInfo_t>);
static_assert(std::is_same_v<decltype(&BASS_VST_GetSilencedBlocks), BASS_VST_GetSilencedBlocks_t>);
