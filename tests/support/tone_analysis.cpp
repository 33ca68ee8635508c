#include "tests/support/tone_analysis.h"

#include <cmath>
#include <filesystem>

namespace brenvoy::test {

ToneStats AnalyseTone(const std::vector<float>& samples, int chans, int channel, double rate) {
  ToneStats stats;
  const std::size_t frames = samples.size() / static_cast<std::size_t>(chans);
  if (frames < 2) return stats;
  auto at = [&](std::size_t i) { return static_cast<double>(samples[i * static_cast<std::size_t>(chans) + channel]); };
  double sum_sq = 0;
  double first_crossing = -1;
  double last_crossing = -1;
  std::size_t crossings = 0;
  std::size_t silent_run = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    double v = at(i);
    sum_sq += v * v;
    stats.peak = std::max(stats.peak, std::fabs(v));
    silent_run = std::fabs(v) < 1e-4 ? silent_run + 1 : 0;
    stats.longest_silence = std::max(stats.longest_silence, silent_run);
    if (i > 0 && at(i - 1) < 0 && v >= 0) {
      double t = static_cast<double>(i - 1) + (-at(i - 1)) / (v - at(i - 1));
      if (first_crossing < 0) first_crossing = t;
      last_crossing = t;
      ++crossings;
    }
  }
  stats.rms_db = 20 * std::log10(std::sqrt(sum_sq / static_cast<double>(frames)) + 1e-30);
  if (crossings >= 2) stats.frequency = static_cast<double>(crossings - 1) * rate / (last_crossing - first_crossing);
  return stats;
}

std::size_t FirstSoundFrame(const std::vector<float>& samples, int chans, int channel, float threshold) {
  const std::size_t frames = samples.size() / static_cast<std::size_t>(chans);
  for (std::size_t i = 0; i < frames; ++i) {
    if (std::fabs(samples[i * static_cast<std::size_t>(chans) + channel]) > threshold) return i;
  }
  return frames;
}

double SineRmsDb(double amplitude) { return 20 * std::log10(amplitude / std::sqrt(2.0)); }

namespace {
int CountEntries(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}
}  // namespace

int CountThreads() { return CountEntries("/proc/self/task"); }
int CountDescriptors() { return CountEntries("/proc/self/fd"); }

}  // namespace brenvoy::test
