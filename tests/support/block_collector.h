#pragma once
// What the capture tests share: a thread-safe collector of captured blocks
// with their arrival times, and waiting helpers.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace brenvoy::test {

class BlockCollector {
 public:
  using Clock = std::chrono::steady_clock;

  void AddFloat(const void* data, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const auto* f = static_cast<const float*>(data);
    samples_.insert(samples_.end(), f, f + bytes / sizeof(float));
    Mark(bytes / sizeof(float));
  }
  void AddInt16(const void* data, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const auto* s = static_cast<const std::int16_t*>(data);
    for (std::size_t i = 0; i < bytes / 2; ++i) samples_.push_back(static_cast<float>(s[i]) / 32768.0f);
    Mark(bytes / 2);
  }

  std::vector<float> Samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t Calls() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }
  std::size_t SampleCount() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // Samples delivered per second of wall time, measured between the first
  // block that arrived after `skip` and the last block.
  double SamplesPerSecond(std::chrono::milliseconds skip) {
    std::lock_guard lock(mutex_);
    if (arrivals_.size() < 3) return 0;
    std::size_t first = 0;
    while (first + 1 < arrivals_.size() && arrivals_[first].time - arrivals_.front().time < skip) ++first;
    const auto& a = arrivals_[first];
    const auto& b = arrivals_.back();
    double seconds = std::chrono::duration<double>(b.time - a.time).count();
    return seconds > 0 ? static_cast<double>(b.total - a.total) / seconds : 0;
  }
  // The longest wait between two blocks.
  std::chrono::milliseconds LongestGap() {
    std::lock_guard lock(mutex_);
    Clock::duration gap{};
    for (std::size_t i = 1; i < arrivals_.size(); ++i) gap = std::max(gap, arrivals_[i].time - arrivals_[i - 1].time);
    return std::chrono::duration_cast<std::chrono::milliseconds>(gap);
  }
  Clock::time_point LastArrival() {
    std::lock_guard lock(mutex_);
    return arrivals_.empty() ? Clock::time_point{} : arrivals_.back().time;
  }

 private:
  struct Arrival {
    Clock::time_point time;
    std::size_t total;  // samples so far, this block included
  };
  void Mark(std::size_t) { arrivals_.push_back({Clock::now(), samples_.size()}); }

  std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<Arrival> arrivals_;
};

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brenvoy::test
