/*
 * Measures one channel of interleaved float audio, where the sample of frame i lies at i * chans +
 * channel. AnalyseTone takes level, peak and silence in one pass and the frequency from short
 * pieces, while ToneBreaks tests each frame against the two before it. ExpectSteadyTone joins the
 * parts: it finds the first sound, cuts out one second after it and checks what AnalyseTone
 * reports for that window.
 */
#include "tests/support/tone_analysis.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#include <gtest/gtest.h>

namespace brenvoy::test {

namespace {

// Frequency from the interpolated rising zero crossings of frames [from, to).
double CrossingFrequency(const std::vector<float>& samples, int chans, int channel, double rate, std::size_t from,
                         std::size_t to) {
  auto at = [&](std::size_t i) { return static_cast<double>(samples[i * static_cast<std::size_t>(chans) + channel]); };
  double first = -1;
  double last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (at(i - 1) < 0 && at(i) >= 0) {
      // A straight line between the two samples places the crossing: -0.2 at frame 10 and 0.6 at
      // frame 11 give 10 + 0.2 / 0.8 = 10.25. The divisor is above zero, as the first sample is
      // negative and the second is not.
      double t = static_cast<double>(i - 1) + (-at(i - 1)) / (at(i) - at(i - 1));
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  // n crossings span n - 1 periods: 11 crossings over 441 frames at 44100 Hz give 10 * 44100 / 441
  // = 1000 Hz. A single crossing has no span to divide by and yields 0.
  return crossings >= 2 ? static_cast<double>(crossings - 1) * rate / (last - first) : 0;
}

}  // namespace

ToneStats AnalyseTone(const std::vector<float>& samples, int chans, int channel, double rate) {
  ToneStats stats;
  const std::size_t frames = samples.size() / static_cast<std::size_t>(chans);
  if (frames < 2) return stats;
  double sum_sq = 0;
  std::size_t silent_run = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    double v = samples[i * static_cast<std::size_t>(chans) + channel];
    sum_sq += v * v;
    stats.peak = std::max(stats.peak, std::fabs(v));
    silent_run = std::fabs(v) < 1e-4 ? silent_run + 1 : 0;
    stats.longest_silence = std::max(stats.longest_silence, silent_run);
  }
  // The tiny addend keeps the logarithm finite: pure digital silence comes out as -600 dB.
  stats.rms_db = 20 * std::log10(std::sqrt(sum_sq / static_cast<double>(frames)) + 1e-30);
  // The median of 100 ms pieces: one phase jump (a block the machine was too
  // busy to deliver in time) spoils one piece, not the estimate.
  const auto piece = static_cast<std::size_t>(rate / 10);
  std::vector<double> estimates;
  // A tail shorter than a piece is left out: at 44100 Hz, 11000 frames make two pieces of 4410,
  // and 2180 frames do not count for the frequency.
  for (std::size_t from = 0; from + piece <= frames; from += piece) {
    estimates.push_back(CrossingFrequency(samples, chans, channel, rate, from, from + piece));
  }
  if (estimates.empty()) {
    stats.frequency = CrossingFrequency(samples, chans, channel, rate, 0, frames);
  } else {
    // Only the middle element has to be in place, so a full sort is not needed. With an even count
    // it is the upper of the two middle ones: the sixth smallest of 10.
    std::nth_element(estimates.begin(), estimates.begin() + static_cast<long>(estimates.size() / 2), estimates.end());
    stats.frequency = estimates[estimates.size() / 2];
  }
  return stats;
}

std::vector<std::size_t> ToneBreaks(const std::vector<float>& samples, int chans, int channel, double rate, double hz,
                                    double tolerance) {
  std::vector<std::size_t> breaks;
  const std::size_t frames = samples.size() / static_cast<std::size_t>(chans);
  // The recurrence holds for a sine of any amplitude and phase, so neither has to be known; for
  // 1000 Hz at 44100 Hz the factor is about 1.98.
  const double twice_cos = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  const auto merge = static_cast<std::size_t>(rate / 100);
  auto at = [&](std::size_t i) { return static_cast<double>(samples[i * static_cast<std::size_t>(chans) + channel]); };
  std::size_t last_off = 0;  // the latest frame off the recurrence
  for (std::size_t i = 2; i < frames; ++i) {
    if (std::fabs(at(i) - (twice_cos * at(i - 1) - at(i - 2))) <= tolerance) continue;
    // The distance counts from the latest frame that was off, not from the start of the break, so
    // a long disturbance stays one entry. At 44100 Hz merge is 441: frames 1000, 1001, 1400 and
    // 1900 being off give the entries 1000 and 1900.
    if (breaks.empty() || i - last_off > merge) breaks.push_back(i);
    last_off = i;
  }
  return breaks;
}

std::size_t FirstSoundFrame(const std::vector<float>& samples, int chans, int channel, float threshold) {
  const std::size_t frames = samples.size() / static_cast<std::size_t>(chans);
  for (std::size_t i = 0; i < frames; ++i) {
    if (std::fabs(samples[i * static_cast<std::size_t>(chans) + channel]) > threshold) return i;
  }
  return frames;
}

void ExpectSteadyTone(const std::vector<float>& samples, int chans, int channel, double rate, double hz,
                      double amplitude) {
  const auto frames = samples.size() / static_cast<std::size_t>(chans);
  // If nothing sounds, the first sound is the frame count itself, so the check below fails.
  const std::size_t start = FirstSoundFrame(samples, chans, channel) + static_cast<std::size_t>(rate / 10);
  const auto length = static_cast<std::size_t>(rate);
  // ASSERT leaves this function on failure, which keeps the copy below inside the samples; the
  // calling test goes on.
  ASSERT_LE(start + length, frames) << "less than a second of tone arrived on channel " << channel;
  std::vector<float> window(samples.begin() + static_cast<long>(start * static_cast<std::size_t>(chans)),
                            samples.begin() + static_cast<long>((start + length) * static_cast<std::size_t>(chans)));
  auto stats = AnalyseTone(window, chans, channel, rate);
  EXPECT_NEAR(stats.frequency, hz, 1.0) << "channel " << channel;
  EXPECT_NEAR(stats.rms_db, SineRmsDb(amplitude), 0.5) << "channel " << channel;
  // At 44100 Hz the limit is 220.5, so a run of 220 quiet frames passes and one of 221 fails.
  EXPECT_LT(static_cast<double>(stats.longest_silence), rate * 0.005) << "channel " << channel;
}

// The RMS of a sine is its peak over the square root of 2: 0.5 gives about 0.354, or -9.03 dB.
double SineRmsDb(double amplitude) { return 20 * std::log10(amplitude / std::sqrt(2.0)); }

}  // namespace brenvoy::test
