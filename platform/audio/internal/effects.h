#pragma once
// The effects the layer runs in a channel's processing chain. Each effect has
// a control side (parameters set and read on any thread, serialised by the
// effect) and an audio side (Process, on the reading thread). The two meet
// only through preallocated, lock-free hand-overs: Process never waits for a
// lock, never allocates, and changes parameters smoothly.
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/audio/bass_defs.h"

namespace platform::audio::internal {

class Effect {
 public:
  virtual ~Effect() = default;
  // Audio side: changes `frames` interleaved frames in place.
  virtual void Process(float* samples, std::size_t frames) = 0;
  // Control side: takes or fills the record of the effect's type; returns
  // BASS_OK or the error code of a refused record.
  virtual int SetParameters(const void* record) = 0;
  virtual int GetParameters(void* record) const = 0;
};

// The effect of `type` (BASS_FX_BFX_*) for a channel of `freq` and `chans`;
// null for a type the layer does not have.
std::unique_ptr<Effect> MakeEffect(DWORD type, DWORD freq, DWORD chans);

// The channels a record's lChannel selects: BASS_BFX_CHANALL (-1) is every
// channel, any other value a mask of channels (1 = the first, 2 = the second,
// 3 = both, ...). Not valid when it selects no channel or names one the
// channel does not have.
struct ChannelSelection {
  bool valid = false;
  bool all = false;
  DWORD mask = 0;
  bool Has(DWORD channel) const { return all || (channel < 32 && (mask >> channel) & 1); }
};
ChannelSelection SelectChannels(int l_channel, DWORD chans);

// Seconds over which a parameter change moves from the old setting to the new.
inline constexpr double kParameterRampSeconds = 0.02;

// The path of a parameter change: a raised-cosine glide over
// kParameterRampSeconds. It leaves the old setting and reaches the new one
// with zero speed, so the change shows neither a step nor a kink.
class Glide {
 public:
  explicit Glide(DWORD freq);
  std::size_t Frames() const { return weights_.size(); }
  // The share of the way covered at frame `step` (0-based) of the glide; the
  // last frame's share is exactly 1.
  double Share(std::size_t step) const { return weights_[step]; }

 private:
  std::vector<double> weights_;
};

}  // namespace platform::audio::internal
