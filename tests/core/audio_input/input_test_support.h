#pragma once
// What the audio input tests share: a clock the test advances by hand, a
// report window that collects the lines given to ReportError, a holder of the
// output lock, a module fixture, and a DSP that records what passes through
// the main mixer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_input/jiv_audioengine.h"
#include "core/log/jiv_utils.h"
#include "core/model/BaseType.h"
#include "core/model/jiv_settings.h"
#include "platform/audio/bass.h"
#include "platform/os/main_thread.h"
#include "platform/os/message_window.h"

namespace brenvoy::test {

// A clock that stands still until the test moves it. Sleepers wake once the
// clock reached the end of their sleep (or when they are stopped).
class ManualInputClock final : public TInputClock {
 public:
  explicit ManualInputClock(std::uint64_t start) : now_(start) {}

  std::uint64_t Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool Sleep(std::uint32_t ms, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    const std::uint64_t until = now_ + ms;
    wake_times_.push_back(until);
    const bool woke = changed_.wait(lock, stop, [&] { return now_ >= until; });
    wake_times_.erase(std::find(wake_times_.begin(), wake_times_.end(), until));
    return woke;
  }
  void Advance(std::uint64_t ms) {
    {
      std::lock_guard lock(mutex_);
      now_ += ms;
    }
    changed_.notify_all();
  }
  // Threads asleep on this clock, and those of them whose sleep is over but
  // that have not woken yet.
  int Sleepers() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(wake_times_.size());
  }
  int DueSleepers() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(wake_times_.begin(), wake_times_.end(),
                                          [&](std::uint64_t t) { return t <= now_; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t now_;
  std::vector<std::uint64_t> wake_times_;
};

// The program's report window: every MsgLogLine is kept, in order.
class ReportLines {
 public:
  ReportLines()
      : window_([this](std::uint32_t msg, std::uintptr_t, std::intptr_t lparam) -> std::intptr_t {
          if (msg == MsgLogLine) lines_.push_back(LogLineFromParam(lparam));
          return 0;
        }) {
    SetReportWindow(window_.Handle());
  }
  ~ReportLines() { SetReportWindow(0); }

  const std::vector<std::string>& lines() const { return lines_; }
  int Count(const std::string& text) const {
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), text));
  }
  int CountStartingWith(const std::string& prefix) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // Serves the main thread until `pred` holds or `timeout` passed.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    return platform::os::WaitServingMainThread([&] { return pred(); }, timeout);
  }

 private:
  std::vector<std::string> lines_;  // main thread
  platform::os::MessageWindow window_;
};

// Holds the output lock on a thread of its own until released, as the main
// thread does while it starts an output.
class OutputLockHolder {
 public:
  OutputLockHolder() {
    thread_ = std::jthread([this] {
      TOutputsLockGuard held;
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  ~OutputLockHolder() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::jthread thread_;  // last
};

inline constexpr const char* kStallLine = "Input device stalled. Attempt to reinit device.";

// The audio input module started with fresh settings; everything it opened is
// released at the end.
class AudioInputFixture : public testing::Test {
 protected:
  void SetUp() override {
    JivAudioEngineInitialize();
    PelmorIni = std::make_unique<TPelmorIni>();
    SetInputErrorPanel([this](bool visible) { panel_events_.push_back(visible); });
  }
  void TearDown() override {
    ReleaseAudioDevices();
    SetInputErrorPanel({});
    JivAudioEngineFinalize();
    SetInputClock(nullptr);
    SetInputReinitAction({});
    PelmorIni.reset();
  }

  TPelmorIni& ini() { return *PelmorIni; }

  ReportLines report_;
  std::vector<bool> panel_events_;
};

// Records every block that passes through the main mixer (as the broadcast DSP
// sees it) with the time it passed.
class MixerTap {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MixerTap(std::size_t reserve_samples) { samples_.reserve(reserve_samples); }
  ~MixerTap() { Detach(); }

  void Attach(HSTREAM mixer) {
    mixer_ = mixer;
    dsp_ = BASS_ChannelSetDSP(mixer, &Proc, this, 0);
  }
  void Detach() {
    if (dsp_ != 0) BASS_ChannelRemoveDSP(mixer_, dsp_);
    dsp_ = 0;
  }

  std::vector<float> Samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t Frames() {
    std::lock_guard lock(mutex_);
    return samples_.size() / 2;
  }
  int Blocks() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(times_.size());
  }
  // Frames per second of wall time between the first block after `skip` and
  // the last one.
  double FramesPerSecond(std::chrono::milliseconds skip) {
    std::lock_guard lock(mutex_);
    if (times_.size() < 3) return 0;
    std::size_t first = 0;
    while (first + 1 < times_.size() && times_[first].time - times_.front().time < skip) ++first;
    const double seconds = std::chrono::duration<double>(times_.back().time - times_[first].time).count();
    return seconds > 0 ? static_cast<double>(times_.back().frames - times_[first].frames) / seconds : 0;
  }

 private:
  struct Mark {
    Clock::time_point time;
    std::size_t frames;  // after this block
  };
  static void Proc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    auto* self = static_cast<MixerTap*>(user);
    const auto* f = static_cast<const float*>(buffer);
    std::lock_guard lock(self->mutex_);
    self->samples_.insert(self->samples_.end(), f, f + length / sizeof(float));
    self->times_.push_back({Clock::now(), self->samples_.size() / 2});
  }

  std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<Mark> times_;
  HSTREAM mixer_ = 0;
  HDSP dsp_ = 0;
};

}  // namespace brenvoy::test
