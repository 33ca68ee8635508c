#include "platform/audio/internal/compressor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace platform::audio::internal {
namespace {

constexpr double kHoldSeconds = 0.02;
constexpr double kMaxOutputGainDb = 60.0;
constexpr double kMinThresholdDb = -120.0;
constexpr double kMaxThresholdDb = 60.0;
// Peaks are read no louder than +120 dBFS, so an infinite sample cannot drive
// the gain reduction to infinity (it would never come back).
constexpr float kMaxPeak = 1e6f;
// Below this a decaying reduction is zero: no denormals in silence.
constexpr double kNegligibleDb = 1e-9;

// The coefficient of a one-pole smoother with time constant `seconds`.
double SmoothingCoefficient(double seconds, double rate) {
  return seconds > 0 ? std::exp(-1.0 / (seconds * rate)) : 0.0;
}

// Single precision is plenty for a gain, and much quicker per frame.
float DbToGain(double db) { return std::exp(static_cast<float>(db * (std::numbers::ln10 / 20))); }

}  // namespace

// ---- RunningPeak -----------------------------------------------------------------

RunningPeak::RunningPeak(std::size_t max_span)
    : ring_(std::bit_ceil(max_span + 1)), mask_(ring_.size() - 1) {}

float RunningPeak::Push(float value, std::size_t span) {
  // Values no larger than the new one can never be the largest again.
  while (size_ > 0 && At(size_ - 1).value <= value) --size_;
  At(size_) = {next_, value};
  ++size_;
  while (At(0).index + span <= next_) {
    head_ = (head_ + 1) & mask_;
    --size_;
  }
  ++next_;
  return At(0).value;
}

// ---- Compressor --------------------------------------------------------------------

Compressor::Compressor(DWORD freq, DWORD chans)
    : rate_(freq),
      chans_(chans),
      max_hold_frames_(std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(kHoldSeconds * freq)))),
      glide_(freq),
      record_{},
      settings_(Derive(BASS_BFX_COMPRESSOR2{})),
      peak_(max_hold_frames_),
      was_selected_(chans),
      selected_(chans) {
  Apply(settings_.Current());
}

Compressor::Settings Compressor::Derive(const BASS_BFX_COMPRESSOR2& r) const {
  Settings s;
  s.curve.output_gain_db = r.fGain;
  s.curve.threshold_db = r.fThreshold;
  s.curve.slope = 1.0 - 1.0 / r.fRatio;
  s.attack_coefficient = SmoothingCoefficient(r.fAttack / 1000.0, rate_);
  // The hold window delays the release; the smoother makes up for it, so the
  // release still covers 63 % of its change in the release time.
  const double release = r.fRelease / 1000.0;
  const double hold = std::min(kHoldSeconds, release / 4);
  s.hold_frames = std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(hold * rate_)), 1, max_hold_frames_);
  s.release_coefficient = SmoothingCoefficient(release - static_cast<double>(s.hold_frames - 1) / rate_, rate_);
  s.channels = SelectChannels(r.lChannel, chans_);
  return s;
}

int Compressor::SetParameters(const void* record) {
  const auto& r = *static_cast<const BASS_BFX_COMPRESSOR2*>(record);
  for (float v : {r.fGain, r.fThreshold, r.fRatio, r.fAttack, r.fRelease})
    if (!std::isfinite(v)) return BASS_ERROR_ILLPARAM;
  if (r.fRatio < 1 || r.fAttack < 0 || r.fRelease < 0) return BASS_ERROR_ILLPARAM;
  if (!SelectChannels(r.lChannel, chans_).valid) return BASS_ERROR_ILLPARAM;
  BASS_BFX_COMPRESSOR2 taken = r;
  taken.fGain = static_cast<float>(std::clamp<double>(r.fGain, -kMaxOutputGainDb, kMaxOutputGainDb));
  taken.fThreshold = static_cast<float>(std::clamp<double>(r.fThreshold, kMinThresholdDb, kMaxThresholdDb));
  std::lock_guard lock(control_);
  record_ = taken;
  settings_.Publish(Derive(taken));
  return BASS_OK;
}

int Compressor::GetParameters(void* record) const {
  std::lock_guard lock(control_);
  *static_cast<BASS_BFX_COMPRESSOR2*>(record) = record_;
  return BASS_OK;
}

void Compressor::Apply(const Settings& s) {
  // A change during a glide starts the next one from where this one got to.
  const float share = !gliding_ ? 1.0f : glide_at_ == 0 ? 0.0f : static_cast<float>(glide_.Share(glide_at_ - 1));
  for (DWORD c = 0; c < chans_; ++c) {
    was_selected_[c] = was_selected_[c] + (selected_[c] - was_selected_[c]) * share;
    selected_[c] = s.channels.Has(c) ? 1.0f : 0.0f;
  }
  if (!started_) {
    // No audio yet: nothing to glide from.
    now_ = s.curve;
    was_selected_ = selected_;
    gliding_ = false;
    return;
  }
  from_ = now_;
  glide_at_ = 0;
  gliding_ = true;
}

float Compressor::DetectPeak(const float* frame, const ChannelSelection& channels) const {
  float peak = 0;
  for (DWORD c = 0; c < chans_; ++c) {
    const float v = std::fabs(frame[c]);
    if (channels.Has(c) && v > peak) peak = v;  // a NaN never wins
  }
  return std::min(peak, kMaxPeak);
}

double Compressor::NextGainDb(float peak, const Settings& s, const Curve& curve) {
  if (peak != last_peak_) {
    last_peak_ = peak;
    level_db_ = 20 * std::log10(std::max(static_cast<double>(peak), 1e-10));
  }
  const double wanted = std::max(0.0, level_db_ - curve.threshold_db) * curve.slope;
  const double k = wanted > reduction_db_ ? s.attack_coefficient : s.release_coefficient;
  reduction_db_ = wanted + k * (reduction_db_ - wanted);
  if (wanted == 0 && reduction_db_ < kNegligibleDb) reduction_db_ = 0;
  return curve.output_gain_db - reduction_db_;
}

void Compressor::ApplyGain(float* frame, float gain, double share) const {
  for (DWORD c = 0; c < chans_; ++c) {
    // A channel joining or leaving the selection glides in or out, too.
    const float weight = was_selected_[c] + (selected_[c] - was_selected_[c]) * static_cast<float>(share);
    if (weight == 1.0f) {
      frame[c] *= gain;
    } else if (weight != 0.0f) {
      frame[c] *= 1.0f + weight * (gain - 1.0f);
    }
  }
}

void Compressor::Process(float* samples, std::size_t frames) {
  if (settings_.Update()) Apply(settings_.Current());
  started_ = true;
  const Settings& s = settings_.Current();
  for (std::size_t f = 0; f < frames; ++f) {
    float* frame = samples + f * chans_;
    double share = 1;
    if (gliding_) {
      share = glide_.Share(glide_at_++);
      auto mix = [share](double a, double b) { return a + (b - a) * share; };
      now_ = {mix(from_.output_gain_db, s.curve.output_gain_db), mix(from_.threshold_db, s.curve.threshold_db),
              mix(from_.slope, s.curve.slope)};
      if (glide_at_ == glide_.Frames()) {
        now_ = s.curve;
        was_selected_ = selected_;  // same size: no allocation
        gliding_ = false;
        share = 1;
      }
    }
    const double gain_db = NextGainDb(peak_.Push(DetectPeak(frame, s.channels), s.hold_frames), s, now_);
    if (gain_db != last_gain_db_) {
      last_gain_db_ = gain_db;
      gain_ = DbToGain(gain_db);
    }
    if (gain_ != 1.0f) ApplyGain(frame, gain_, share);  // at 1: untouched, bit-exact
  }
}

}  // namespace platform::audio::internal
