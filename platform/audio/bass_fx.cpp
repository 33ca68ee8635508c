// The effects add-on: an effect is an element of its channel's one processing
// chain (internal/channel.h), so it runs in priority order among the DSP
// callbacks and plug-ins, and its FX handle is the handle of that element.
#include "platform/audio/bass_fx.h"

#include <memory>

#include "platform/audio/error.h"
#include "platform/audio/internal/channel.h"
#include "platform/audio/internal/effects.h"
#include "platform/audio/internal/handle_table.h"

namespace platform::audio {
namespace {

// Shared by the FX table and the chain element, so whichever lets go last
// (a read still holding an old snapshot of the chain, say) frees the effect.
struct FxEntry {
  DWORD channel = 0;
  DWORD chans = 0;
  std::unique_ptr<internal::Effect> effect;
  DWORD free_hook = 0;  // control side only
};

// HFX -> effect. An entry leaves the table when the effect is removed, or
// when its channel is freed (a free hook of the channel).
internal::HandleTable<FxEntry>& TheEffects() {
  static internal::HandleTable<FxEntry> table;
  return table;
}

void RunEffect(HDSP, DWORD, void* buffer, DWORD length, void* user) {
  const auto* fx = static_cast<const FxEntry*>(user);
  fx->effect->Process(static_cast<float*>(buffer), length / sizeof(float) / fx->chans);
}

// The effect of a live FX handle: null when the handle is stale, its effect
// was removed or its channel freed.
std::shared_ptr<FxEntry> FindEffect(HFX handle) {
  auto fx = TheEffects().Find(handle);
  if (!fx || !FindChannel(fx->channel)) return nullptr;
  return fx;
}

}  // namespace
}  // namespace platform::audio

using namespace platform::audio;

HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) {
  internal::ChannelFormat format;
  if (!internal::GetChannelFormat(handle, format)) return Fail(BASS_ERROR_HANDLE, HFX{0});
  auto fx = std::make_shared<FxEntry>();
  fx->channel = handle;
  fx->chans = format.chans;
  fx->effect = internal::MakeEffect(type, format.freq, format.chans);
  if (!fx->effect) return Fail(BASS_ERROR_ILLTYPE, HFX{0});
  const HFX h = internal::AddChainElement(handle, RunEffect, fx.get(), priority, fx);
  if (h == 0) return Fail(BASS_ERROR_HANDLE, HFX{0});
  TheEffects().Insert(h, fx);
  // In the table before the hook exists, so a free racing with this call
  // always finds the entry it is to take out.
  fx->free_hook = internal::AddFreeHook(handle, [h] { TheEffects().Take(h); });
  if (fx->free_hook == 0) {
    TheEffects().Take(h);
    internal::RemoveChainElement(handle, h);
    return Fail(BASS_ERROR_HANDLE, HFX{0});
  }
  return Succeed(h);
}

BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx) {
  if (!FindChannel(handle)) return Fail(BASS_ERROR_HANDLE, FALSE);
  const auto entry = TheEffects().TakeIf(fx, [handle](const FxEntry& e) { return e.channel == handle; });
  if (!entry) return Fail(BASS_ERROR_HANDLE, FALSE);
  internal::RemoveChainElement(handle, fx);
  internal::RemoveFreeHook(handle, entry->free_hook);
  return Succeed(TRUE);
}

BOOL BASS_FXSetParameters(HFX handle, const void* params) {
  const auto fx = FindEffect(handle);
  if (!fx) return Fail(BASS_ERROR_HANDLE, FALSE);
  if (!params) return Fail(BASS_ERROR_ILLPARAM, FALSE);
  const int error = fx->effect->SetParameters(params);
  return error == BASS_OK ? Succeed(TRUE) : Fail(error, FALSE);
}

BOOL BASS_FXGetParameters(HFX handle, void* params) {
  const auto fx = FindEffect(handle);
  if (!fx) return Fail(BASS_ERROR_HANDLE, FALSE);
  if (!params) return Fail(BASS_ERROR_ILLPARAM, FALSE);
  const int error = fx->effect->GetParameters(params);
  return error == BASS_OK ? Succeed(TRUE) : Fail(error, FALSE);
}
