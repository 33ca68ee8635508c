#pragma once
// The compressor effect: feed-forward, hard knee, one gain for all the
// channels it acts on (stereo-linked).
//
// How it measures and reacts:
// - Level: the sample peak in dBFS (|x| = 1 is 0 dB) of the loudest selected
//   channel, held over a short window (20 ms, or a quarter of the release
//   time when that is shorter) so that the gaps between a waveform's peaks do
//   not read as a falling level: a steady tone gets a steady gain.
// - Static curve: above the threshold the output level rises by 1/ratio dB
//   per dB; the gain reduction is (level - threshold) * (1 - 1/ratio).
// - Attack and release are time constants of the gain reduction in dB: after
//   a step in level the reduction covers 1 - 1/e (63 %) of its change in the
//   attack time (growing) or in the release time (shrinking; counted from the
//   moment the level falls, the hold window included).
// - The output gain (fGain) is added after the reduction.
// - A change of output gain, threshold, ratio or channels glides (Glide) from
//   the old setting to the new, so it makes no click; new attack and release
//   times apply at once (they change speeds, not levels).
// - Until its first SetParameters the compressor runs with the record's own
//   defaults: output gain 0 dB, threshold 0 dB, ratio 1 (no compression),
//   attack 10 ms, release 200 ms, all channels; that leaves audio untouched.
// - Records are taken whole or refused: a non-finite value, a ratio below 1,
//   a negative attack or release, or a channel selector naming no channel of
//   the stream are refused. The output gain is clamped to +-60 dB and the
//   threshold to -120..+60 dB.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/audio/bass_fx.h"
#include "platform/audio/internal/effects.h"
#include "platform/audio/internal/latest_value.h"

namespace platform::audio::internal {

// The largest of the last `span` values pushed, in constant time per value
// on average (a queue of the values that can still become the largest),
// in storage fixed at construction.
class RunningPeak {
 public:
  explicit RunningPeak(std::size_t max_span);
  // Adds the next value; returns the largest of the last `span` values
  // (1 <= span <= max_span; the span may change from call to call).
  float Push(float value, std::size_t span);

 private:
  struct Entry {
    std::uint64_t index;
    float value;
  };
  Entry& At(std::size_t i) { return ring_[(head_ + i) & mask_]; }
  std::vector<Entry> ring_;  // a power of two long, so wrapping is a mask
  std::size_t mask_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t next_ = 0;
};

class Compressor final : public Effect {
 public:
  Compressor(DWORD freq, DWORD chans);

  void Process(float* samples, std::size_t frames) override;
  int SetParameters(const void* record) override;
  int GetParameters(void* record) const override;

 private:
  // The settings that move levels: these glide when changed.
  struct Curve {
    double output_gain_db = 0;
    double threshold_db = 0;
    double slope = 0;  // 1 - 1/ratio
  };
  // A record turned into what the audio side runs with.
  struct Settings {
    Curve curve;
    double attack_coefficient = 0;
    double release_coefficient = 0;
    std::size_t hold_frames = 1;
    ChannelSelection channels;
  };
  Settings Derive(const BASS_BFX_COMPRESSOR2& record) const;
  void Apply(const Settings& settings);
  float DetectPeak(const float* frame, const ChannelSelection& channels) const;
  // The gain (dB) for the next frame, from its held peak.
  double NextGainDb(float peak, const Settings& s, const Curve& curve);
  void ApplyGain(float* frame, float gain, double share) const;

  const double rate_;
  const DWORD chans_;
  const std::size_t max_hold_frames_;
  const Glide glide_;

  // Control side.
  mutable std::mutex control_;
  BASS_BFX_COMPRESSOR2 record_;
  LatestValue<Settings> settings_;

  // Audio side (preallocated).
  RunningPeak peak_;
  double reduction_db_ = 0;
  float last_peak_ = -1;  // the peak `level_db_` was worked out for
  double level_db_ = 0;
  Curve from_;  // where the glide started
  Curve now_;   // in use
  std::size_t glide_at_ = 0;
  bool gliding_ = false;
  std::vector<float> was_selected_;  // per channel, 1 or 0, at the glide's start
  std::vector<float> selected_;      // per channel, now
  double last_gain_db_ = 0;
  float gain_ = 1;
  bool started_ = false;
};

}  // namespace platform::audio::internal
