#pragma once
// The peaking equaliser effect: up to 12 bands, each a second-order peaking
// filter per channel (the audio-cookbook design, bandwidth in octaves taken
// through its relation for the digital filter), run in double precision.
//
// Choices made here:
// - A band at 0 dB is no filter at all: it leaves the samples untouched, so a
//   flat equaliser is bit-exact.
// - A centre at or above half the sample rate is a peak the channel cannot
//   carry: such a band passes the signal through unchanged.
// - A changed band glides its coefficients from the old filter to the new
//   one (Glide; each coefficient on the same path, and the stability region
//   of a biquad's poles is convex, so every filter on the way is stable): no
//   click.
// - Records are taken whole or refused: lBand outside 0..11, a non-finite
//   value, a negative Q, a bandwidth of 0 or less where it is used (Q 0), a
//   centre below 1 Hz or a channel selector naming no channel of the stream
//   are refused; gains are clamped to +-60 dB.
#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio/bass_fx.h"
#include "platform/audio/internal/effects.h"
#include "platform/audio/internal/latest_value.h"

namespace platform::audio::internal {

// y = b0 x + b1 x' + b2 x'' - a1 y' - a2 y'' (a0 normalised to 1).
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  bool IsIdentity() const { return b0 == 1 && b1 == 0 && b2 == 0 && a1 == 0 && a2 == 0; }
  bool operator==(const Biquad&) const = default;
};

// The peaking filter of a band: `q` when above 0, else `bandwidth_octaves`.
// The identity for a gain of 0 dB or a centre at or above half of `rate`.
Biquad PeakingBiquad(double rate, double centre, double gain_db, double q, double bandwidth_octaves);

class PeakingEqualiser final : public Effect {
 public:
  static constexpr int kBands = 12;

  PeakingEqualiser(DWORD freq, DWORD chans);

  void Process(float* samples, std::size_t frames) override;
  int SetParameters(const void* record) override;
  int GetParameters(void* record) const override;

 private:
  // What the audio side is to run: one filter per band and the channels it
  // acts on (a band never set is the identity).
  struct BandTarget {
    Biquad filter;
    ChannelSelection channels;
  };
  using Targets = std::array<BandTarget, kBands>;

  // One band on one channel: the coefficients in use, the glide from where
  // the last change found them to the latest target, and the filter's state
  // (transposed direct form II).
  struct Section {
    Biquad now;
    Biquad from;
    Biquad target;
    std::size_t glide_at = 0;  // frames of the glide done; done when == its length
    bool gliding = false;
    double z1 = 0;
    double z2 = 0;
    // Nothing to do: the identity, reached, with its state flushed.
    bool Idle() const { return !gliding && now.IsIdentity() && z1 == 0 && z2 == 0; }
  };

  Targets BuildTargets() const;
  void Retarget(const Targets& targets);
  // One channel's chunk `x` through a gliding band, or through steady ones.
  void RunGliding(Section& section, double* x, std::size_t n) const;
  static void RunSteady(const std::array<Section*, kBands>& active, int count, double* x, std::size_t n);

  const double rate_;
  const DWORD chans_;
  const Glide glide_;

  // Control side.
  mutable std::mutex control_;
  std::array<std::optional<BASS_BFX_PEAKEQ>, kBands> bands_;
  LatestValue<Targets> targets_;

  // Audio side (preallocated).
  std::vector<Section> sections_;  // [band * chans + channel]
  std::vector<double> work_;       // one channel of one chunk
  bool started_ = false;           // audio has flowed: changes ramp from now on
};

}  // namespace platform::audio::internal
