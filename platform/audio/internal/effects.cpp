/*
 * Holds what the effects have in common: the choice of effect for a type, the table of weights a
 * parameter change glides along, and the check that turns a record's channel selector into a
 * selection.
 */
#include "platform/audio/internal/effects.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/audio/bass_fx.h"
#include "platform/audio/internal/compressor.h"
#include "platform/audio/internal/peaking_eq.h"

namespace platform::audio::internal {

std::unique_ptr<Effect> MakeEffect(DWORD type, DWORD freq, DWORD chans) {
  switch (type) {
    case BASS_FX_BFX_PEAKEQ:
      return std::make_unique<PeakingEqualiser>(freq, chans);
    case BASS_FX_BFX_COMPRESSOR2:
      return std::make_unique<Compressor>(freq, chans);
    default:
      return nullptr;
  }
}

// At 44100 Hz the table has 882 weights; the minimum of one keeps back() valid at very low rates.
Glide::Glide(DWORD freq) : weights_(std::max(1L, std::lround(kParameterRampSeconds * freq))) {
  const auto n = static_cast<double>(weights_.size());
  for (std::size_t i = 0; i < weights_.size(); ++i)
    weights_[i] = (1 - std::cos(std::numbers::pi * static_cast<double>(i + 1) / n)) / 2;
  weights_.back() = 1;
}

ChannelSelection SelectChannels(int l_channel, DWORD chans) {
  ChannelSelection selection;
  if (l_channel == BASS_BFX_CHANALL) {
    selection.valid = selection.all = true;
    return selection;
  }
  const DWORD mask = static_cast<DWORD>(l_channel);
  // Shifting by the full 32 bits would be undefined, hence the branch. Two channels give 3, so
  // selector 3 passes and 4 is refused.
  const DWORD existing = chans >= 32 ? ~DWORD{0} : (DWORD{1} << chans) - 1;
  selection.valid = l_channel > 0 && (mask & ~existing) == 0;
  selection.mask = selection.valid ? mask : 0;
  return selection;
}

}  // namespace platform::audio::internal
