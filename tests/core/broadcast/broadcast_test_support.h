#pragma once
// The output engine under test: a main mixer fed with a 1 kHz tone the way the
// capture callback feeds it, a report window whose handler plays the report
// window's part for MsgOutputEvent, a recorder of the engine's log lines, and
// a listener that decodes what a server or the built-in server sends.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/broadcast/broadcast_main.h"
#include "core/model/BaseType.h"
#include "platform/audio/bass.h"
#include "platform/audio/bass_enc.h"
#include "platform/audio/enc/encoder.h"
#include "platform/os/main_thread.h"
#include "platform/os/message_window.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"
#include "tests/support/tone_analysis.h"
#include "tests/support/tone_source.h"

namespace brenvoy::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs the main thread's event loop (posted messages, timers and main-thread
// calls) until `done` or the time-out; returns the last value of `done`.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    platform::os::ServeMainThreadCalls();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

inline void PumpFor(std::chrono::milliseconds time) {
  PumpUntil([] { return false; }, time);
}

// The engine's log lines with the moment each arrived.
class LogRecorder {
 public:
  struct Line {
    Clock::time_point time;
    std::string text;
  };

  // A line may have come from a layer thread that was never joined: taking
  // the lock orders its write before the lines go.
  ~LogRecorder() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }

  TLogTextProc Proc() {
    return [this](const std::string& text) {
      std::lock_guard guard(mutex_);
      lines_.push_back({Clock::now(), text});
    };
  }
  std::vector<Line> Lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  int Count(const std::string& part) const {
    int n = 0;
    for (const auto& line : Lines()) n += line.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // The first line holding `part` among the lines from `from` on.
  std::optional<Line> Find(const std::string& part, std::size_t from = 0) const {
    const auto lines = Lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].text.find(part) != std::string::npos) return lines[i];
    }
    return std::nullopt;
  }
  std::size_t Size() const {
    std::lock_guard guard(mutex_);
    return lines_.size();
  }
  std::string All() const {
    std::string out;
    for (const auto& line : Lines()) out += line.text + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// One MsgOutputEvent as the report window got it.
struct OutputEvent {
  std::uintptr_t token = 0;
  std::intptr_t failed = 0;
  std::int32_t index = -1;  // where the token led when it was handled
};

// The engine with its settings, report window, log and tone source.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    ASSERT_TRUE(BASS_SetDevice(0));
    base_ = std::make_unique<TBaseTypeModule>();
    settings_ = std::make_unique<TBroadcastSettings>();
    settings_->bEnableBroadcast(true);
    programFolder_ = MakeTempDir("app").string() + "/";
    dataFolder_ = MakeTempDir("data").string() + "/";
    window_ = std::make_unique<platform::os::MessageWindow>(
        [this](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) -> std::intptr_t {
          if (msg != MsgOutputEvent) return 0;
          OutputEvent event{wparam, lparam, OutputEventTarget(wparam)};
          {
            std::lock_guard guard(eventsMutex_);
            events_.push_back(event);
          }
          HandleOutputEvent(wparam, lparam);
          return 0;
        });
    module_ = std::make_unique<TBroadcastMainModule>();
    InitBroadcast(settings_.get(), log_.Proc(), programFolder_, dataFolder_, nullptr, window_->Handle());
    tone_ = std::make_unique<ToneSource>();
    AttachBroadcastSource(tone_->Mixer(), 0);
  }

  void TearDown() override {
    module_.reset();
    // A stopped built-in server reports its listeners gone from its own
    // thread, through the client callback that takes the output lock: the
    // module end waits for those threads, so that lock and the settings can go.
    EXPECT_TRUE(platform::audio::enc::WaitForEncoderThreads(0s)) << "an encoder thread outlived the module end";
    tone_.reset();
    window_.reset();
    settings_.reset();
    base_.reset();
    BASS_SetDevice(0);
    BASS_Free();
  }

  TBroadcastOutput& AddOutput(const std::string& server, std::int32_t format = ofMP3) {
    TOutputsLockGuard lock;
    TBroadcastOutput& output = settings_->BOutputs().Add();
    output.bEnabled(true);
    output.sServer(server);
    output.iFormat(format);
    output.ReconnectMS(800);
    return output;
  }
  std::int32_t IndexOf(const TBroadcastOutput& output) {
    TOutputsLockGuard lock;
    return settings_->BOutputs().IndexOf(&output);
  }
  // Running: connected, with a feed thread and an encoder.
  bool Running(const TBroadcastOutput& output) {
    TOutputsLockGuard lock;
    return output.ReaderThrd != nullptr && output.hEncoder != 0;
  }
  bool WaitRunning(const TBroadcastOutput& output, std::chrono::milliseconds timeout = 10s) {
    return PumpUntil([&] { return Running(output); }, timeout);
  }
  HENCODE Encoder(const TBroadcastOutput& output) {
    TOutputsLockGuard lock;
    return output.hEncoder;
  }
  // Seconds of audio the output's feed thread has read from the output mixer.
  double MixedSeconds(const TBroadcastOutput& output) {
    TOutputsLockGuard lock;
    const QWORD bytes = BASS_ChannelGetPosition(output.MixChan, BASS_POS_BYTE);
    return bytes == static_cast<QWORD>(-1) ? -1.0 : BASS_ChannelBytes2Seconds(output.MixChan, bytes);
  }
  // Seconds of audio waiting in the output's push stream.
  double QueuedSeconds(const TBroadcastOutput& output) {
    TOutputsLockGuard lock;
    const DWORD bytes = BASS_StreamPutData(output.SplitChan, nullptr, 0);
    return bytes == 0xFFFFFFFFu ? -1.0 : BASS_ChannelBytes2Seconds(output.SplitChan, bytes);
  }
  std::vector<OutputEvent> Events() {
    std::lock_guard guard(eventsMutex_);
    return events_;
  }
  std::string ServerLog() {
    std::ifstream in(dataFolder_ + "Log/internalserver.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<TBaseTypeModule> base_;
  std::unique_ptr<TBroadcastSettings> settings_;
  std::string programFolder_;
  std::string dataFolder_;
  LogRecorder log_;
  std::mutex eventsMutex_;
  std::vector<OutputEvent> events_;
  std::unique_ptr<platform::os::MessageWindow> window_;
  std::unique_ptr<TBroadcastMainModule> module_;
  std::unique_ptr<ToneSource> tone_;
};

// What a listener decoded from a stream.
struct Decoded {
  int rate = 0;
  int chans = 0;
  std::vector<float> samples;
  ToneStats left;
};

// Probes the stream's format with ffprobe and decodes `seconds` of it with
// ffmpeg (as 32-bit float at its own rate and channel count).
inline bool DecodeListener(const std::string& url, double seconds, Decoded& out) {
  const std::string probe = RunAndCapture({"ffprobe", "-v", "error", "-rw_timeout", "8000000", "-show_entries",
                                           "stream=sample_rate,channels", "-of", "csv=p=0", url});
  if (std::sscanf(probe.c_str(), "%d,%d", &out.rate, &out.chans) != 2) return false;
  const std::string pcm = RunAndCapture({"ffmpeg", "-v", "error", "-rw_timeout", "8000000", "-i", url, "-t",
                                         std::to_string(seconds), "-f", "f32le", "-"});
  out.samples.resize(pcm.size() / sizeof(float));
  std::memcpy(out.samples.data(), pcm.data(), out.samples.size() * sizeof(float));
  if (out.chans <= 0 || out.samples.size() < static_cast<std::size_t>(out.rate * out.chans / 2)) return false;
  // The first half second may hold the encoder's start and the server's burst joint.
  const std::size_t skip = static_cast<std::size_t>(out.rate / 2) * static_cast<std::size_t>(out.chans);
  std::vector<float> steady(out.samples.begin() + static_cast<std::ptrdiff_t>(skip), out.samples.end());
  out.left = AnalyseTone(steady, out.chans, 0, out.rate);
  return true;
}

}  // namespace brenvoy::test
