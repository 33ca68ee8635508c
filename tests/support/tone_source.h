#pragma once
// The capture callback's work, for tests and benchmarks of the output engine.
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/audio/bass.h"

namespace brenvoy::test {

// A main mixer at 44100 Hz stereo whose input push stream gets a 1 kHz tone
// every 20 ms; each block is then pulled through the main mixer, which runs
// the DSPs on it (the broadcast DSP among them). The tone's frequency can be
// switched, to mark a moment of the live audio.
class ToneSource {
 public:
  static constexpr double kRate = 44100;
  static constexpr double kFrequency = 1000;
  static constexpr double kAmplitude = 0.5;

  ToneSource() {
    mixer_ = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
    input_ = BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    BASS_Mixer_StreamAddChannel(mixer_, input_, BASS_MIXER_CHAN_LIMIT);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~ToneSource() {
    thread_.request_stop();
    thread_.join();
    BASS_StreamFree(mixer_);
    BASS_StreamFree(input_);
  }
  ToneSource(const ToneSource&) = delete;
  ToneSource& operator=(const ToneSource&) = delete;

  HSTREAM Mixer() const { return mixer_; }

  // Pushes `seconds` of tone through the mixer in one block.
  void PushSeconds(double seconds) {
    std::lock_guard guard(mutex_);
    Feed(static_cast<std::size_t>(seconds * kRate));
  }
  void Pause(bool paused) { paused_ = paused; }
  // The tone has `hz` from the next block on. Returns the moment of the
  // switch (the block goes through the mixer within 20 ms of it).
  std::chrono::steady_clock::time_point SwitchFrequency(double hz) {
    std::lock_guard guard(mutex_);
    frequency_ = hz;
    return std::chrono::steady_clock::now();
  }

 private:
  void Run(std::stop_token stop) {
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      next += std::chrono::milliseconds(20);
      if (!paused_) {
        std::lock_guard guard(mutex_);
        Feed(882);
      }
      std::this_thread::sleep_until(next);
    }
  }
  void Feed(std::size_t frames) {
    block_.resize(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
      const double v = kAmplitude * std::sin(phase_);
      block_[2 * f] = block_[2 * f + 1] = static_cast<float>(v);
      phase_ = std::fmod(phase_ + 2 * std::numbers::pi * frequency_ / kRate, 2 * std::numbers::pi);
    }
    const DWORD bytes = static_cast<DWORD>(block_.size() * sizeof(float));
    BASS_StreamPutData(input_, block_.data(), bytes);
    out_.resize(block_.size());
    BASS_ChannelGetData(mixer_, out_.data(), bytes);
  }

  HSTREAM mixer_ = 0;
  HSTREAM input_ = 0;
  std::mutex mutex_;
  std::vector<float> block_, out_;
  double frequency_ = kFrequency;
  double phase_ = 0;
  std::atomic<bool> paused_{false};
  std::jthread thread_;
};

}  // namespace brenvoy::test
