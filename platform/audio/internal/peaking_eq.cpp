#include "platform/audio/internal/peaking_eq.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform::audio::internal {
namespace {

// Frames per pass over one channel: the chunk is copied into double
// precision once, runs through every band, and is rounded back once.
constexpr std::size_t kChunkFrames = 256;
constexpr double kMaxGainDb = 60.0;
constexpr double kMinCentreHz = 1.0;
// The cookbook's alpha spans many orders of magnitude at the extremes (a huge
// bandwidth, a centre just below half the rate, a tiny or huge Q). Kept in a
// range where the coefficients stay finite and the poles inside the circle.
constexpr double kMinAlpha = 1e-6;
constexpr double kMaxAlpha = 1e8;

// One sample through one filter (transposed direct form II).
double Step(const Biquad& c, double in, double& z1, double& z2) {
  const double out = c.b0 * in + z1;
  z1 = c.b1 * in - c.a1 * out + z2;
  z2 = c.b2 * in - c.a2 * out;
  return out;
}

// The filter `share` of the way from `a` to `b`.
Biquad Between(const Biquad& a, const Biquad& b, double share) {
  auto mix = [share](double x, double y) { return x + (y - x) * share; };
  return {mix(a.b0, b.b0), mix(a.b1, b.b1), mix(a.b2, b.b2), mix(a.a1, b.a1), mix(a.a2, b.a2)};
}

}  // namespace

Biquad PeakingBiquad(double rate, double centre, double gain_db, double q, double bandwidth_octaves) {
  if (gain_db == 0 || centre >= rate / 2) return {};
  const double a = std::pow(10.0, gain_db / 40);
  const double w0 = 2 * std::numbers::pi * centre / rate;
  const double sin_w0 = std::sin(w0);
  const double cos_w0 = std::cos(w0);
  double alpha;
  if (q > 0) {
    alpha = sin_w0 / (2 * q);
  } else {
    // Bandwidth between the half-gain (in dB) frequencies, with the factor
    // w0 / sin(w0) that carries the analogue relation over the bilinear map.
    const double x = std::min(std::numbers::ln2 / 2 * bandwidth_octaves * w0 / sin_w0, 700.0);
    alpha = sin_w0 * std::sinh(x);
  }
  alpha = std::clamp(alpha, kMinAlpha, kMaxAlpha);
  const double a0 = 1 + alpha / a;
  return {(1 + alpha * a) / a0, -2 * cos_w0 / a0, (1 - alpha * a) / a0, -2 * cos_w0 / a0, (1 - alpha / a) / a0};
}

PeakingEqualiser::PeakingEqualiser(DWORD freq, DWORD chans)
    : rate_(freq),
      chans_(chans),
      glide_(freq),
      targets_(Targets{}),
      sections_(static_cast<std::size_t>(kBands) * chans),
      work_(kChunkFrames) {}

int PeakingEqualiser::SetParameters(const void* record) {
  const auto& r = *static_cast<const BASS_BFX_PEAKEQ*>(record);
  if (r.lBand < 0 || r.lBand >= kBands) return BASS_ERROR_ILLPARAM;
  if (!std::isfinite(r.fBandwidth) || !std::isfinite(r.fQ) || !std::isfinite(r.fCenter) || !std::isfinite(r.fGain))
    return BASS_ERROR_ILLPARAM;
  if (r.fQ < 0 || (r.fQ == 0 && !(r.fBandwidth > 0))) return BASS_ERROR_ILLPARAM;
  if (r.fCenter < kMinCentreHz) return BASS_ERROR_ILLPARAM;
  if (!SelectChannels(r.lChannel, chans_).valid) return BASS_ERROR_ILLPARAM;
  BASS_BFX_PEAKEQ band = r;
  band.fGain = static_cast<float>(std::clamp<double>(r.fGain, -kMaxGainDb, kMaxGainDb));
  std::lock_guard lock(control_);
  bands_[band.lBand] = band;
  targets_.Publish(BuildTargets());
  return BASS_OK;
}

int PeakingEqualiser::GetParameters(void* record) const {
  auto& r = *static_cast<BASS_BFX_PEAKEQ*>(record);
  if (r.lBand < 0 || r.lBand >= kBands) return BASS_ERROR_ILLPARAM;
  std::lock_guard lock(control_);
  const auto& band = bands_[r.lBand];
  if (!band) return BASS_ERROR_ILLPARAM;
  r = *band;
  return BASS_OK;
}

PeakingEqualiser::Targets PeakingEqualiser::BuildTargets() const {
  Targets targets{};
  for (int b = 0; b < kBands; ++b) {
    if (!bands_[b]) continue;
    const BASS_BFX_PEAKEQ& band = *bands_[b];
    targets[b].filter = PeakingBiquad(rate_, band.fCenter, band.fGain, band.fQ, band.fBandwidth);
    targets[b].channels = SelectChannels(band.lChannel, chans_);
  }
  return targets;
}

void PeakingEqualiser::Retarget(const Targets& targets) {
  for (int b = 0; b < kBands; ++b) {
    for (DWORD c = 0; c < chans_; ++c) {
      Section& s = sections_[static_cast<std::size_t>(b) * chans_ + c];
      const Biquad target = targets[b].channels.Has(c) ? targets[b].filter : Biquad{};
      if (target == s.target) continue;
      s.target = target;
      if (!started_) {
        // No audio yet: nothing to glide from.
        s.now = target;
        s.gliding = false;
      } else {
        s.from = s.now;
        s.glide_at = 0;
        s.gliding = true;
      }
    }
  }
}

void PeakingEqualiser::RunGliding(Section& s, double* x, std::size_t n) const {
  std::size_t i = 0;
  for (; i < n && s.gliding; ++i) {
    s.now = Between(s.from, s.target, glide_.Share(s.glide_at));
    x[i] = Step(s.now, x[i], s.z1, s.z2);
    if (++s.glide_at == glide_.Frames()) {
      s.now = s.target;  // exactly, whatever the rounding on the way
      s.gliding = false;
    }
  }
  const Biquad c = s.now;
  for (; i < n; ++i) x[i] = Step(c, x[i], s.z1, s.z2);
}

void PeakingEqualiser::RunSteady(const std::array<Section*, kBands>& active, int count, double* x, std::size_t n) {
  // Every band for one sample before the next sample, so the processor
  // overlaps the bands' recurrences instead of waiting on each in turn.
  std::array<Biquad, kBands> c;
  std::array<double, kBands> z1, z2;
  for (int k = 0; k < count; ++k) c[k] = active[k]->now, z1[k] = active[k]->z1, z2[k] = active[k]->z2;
  for (std::size_t i = 0; i < n; ++i) {
    double v = x[i];
    for (int k = 0; k < count; ++k) v = Step(c[k], v, z1[k], z2[k]);
    x[i] = v;
  }
  for (int k = 0; k < count; ++k) active[k]->z1 = z1[k], active[k]->z2 = z2[k];
}

void PeakingEqualiser::Process(float* samples, std::size_t frames) {
  if (targets_.Update()) Retarget(targets_.Current());
  started_ = true;
  for (std::size_t done = 0; done < frames; done += kChunkFrames) {
    const std::size_t n = std::min(kChunkFrames, frames - done);
    float* chunk = samples + done * chans_;
    for (DWORD c = 0; c < chans_; ++c) {
      std::array<Section*, kBands> active;
      int count = 0;
      bool gliding = false;
      for (int b = 0; b < kBands; ++b) {
        Section& s = sections_[static_cast<std::size_t>(b) * chans_ + c];
        if (s.Idle()) continue;
        active[count++] = &s;
        gliding = gliding || s.gliding;
      }
      if (count == 0) continue;  // untouched: bit-exact
      for (std::size_t i = 0; i < n; ++i) work_[i] = chunk[i * chans_ + c];
      if (gliding) {
        for (int k = 0; k < count; ++k) RunGliding(*active[k], work_.data(), n);
      } else {
        RunSteady(active, count, work_.data(), n);
      }
      for (std::size_t i = 0; i < n; ++i) chunk[i * chans_ + c] = static_cast<float>(work_[i]);
      // A non-finite input sample would otherwise leave a filter ringing
      // with NaN for good; it starts afresh instead.
      for (int k = 0; k < count; ++k)
        if (!std::isfinite(active[k]->z1) || !std::isfinite(active[k]->z2)) active[k]->z1 = active[k]->z2 = 0;
    }
  }
}

}  // namespace platform::audio::internal
