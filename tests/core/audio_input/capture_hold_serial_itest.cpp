// A capture device must never wait for the output lock. A JACK capture and a
// PulseAudio loopback capture each feed an Icecast output (FLAC, so the
// listener gets the very samples) that an ffmpeg listener decodes, while the
// main thread holds the output lock as it does when it starts an encoder or
// saves the settings: for 2 s nothing may show (no JACK xrun, no long
// callback, no gap in the listener's tone); a 10 s hold outlasts the ring, so
// blocks are dropped, counted and logged once, and the stream comes back.
#include <jack/jack.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_input/jiv_audioengine.h"
#include "core/broadcast/broadcast_main.h"
#include "core/model/BaseType.h"
#include "core/util/funcs_bass.h"
#include "platform/os/message_window.h"
#include "tests/core/audio_input/input_test_support.h"
#include "tests/core/broadcast/broadcast_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/icecast_server.h"
#include "tests/support/jack_server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_env.h"
#include "tests/support/tone_analysis.h"

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;

constexpr double kToneHz = 1000;
constexpr double kAmplitude = 0.5;
constexpr int kRate = 44100;

// A client of its own on the test's JACK server that counts the xruns the
// server reports to every client.
class XrunCounter {
 public:
  explicit XrunCounter(const std::string& server) {
    jack_status_t status{};
    const std::string name = "xruns_" + std::to_string(getpid());
    client_ = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                               server.c_str());
    if (client_ == nullptr) return;
    jack_set_xrun_callback(
        client_,
        [](void* user) {
          static_cast<std::atomic<int>*>(user)->fetch_add(1);
          return 0;
        },
        &xruns_);
    active_ = jack_activate(client_) == 0;
  }
  ~XrunCounter() {
    if (client_ == nullptr) return;
    if (active_) jack_deactivate(client_);
    jack_client_close(client_);
  }
  XrunCounter(const XrunCounter&) = delete;
  XrunCounter& operator=(const XrunCounter&) = delete;

  bool Active() const { return active_; }
  int Count() const { return xruns_.load(); }

 private:
  jack_client_t* client_ = nullptr;
  bool active_ = false;
  std::atomic<int> xruns_{0};
};

// An ffmpeg listener that decodes `seconds` of a mount (32-bit float at the
// stream's own rate and channel count) on a thread of its own.
class BackgroundListener {
 public:
  BackgroundListener(const std::string& url, double seconds) {
    thread_ = std::jthread([this, url, seconds] {
      // Waits out a long hold of the source without giving up. The stream's
      // time stamps start where the listener joined, after a guess of 0 for
      // the first pages: counting the samples instead makes -t mean `seconds`
      // of audio.
      const std::string pcm =
          RunAndCapture({"ffmpeg", "-v", "error", "-rw_timeout", "30000000", "-i", url, "-af", "asetpts=N/SR/TB", "-t",
                         std::to_string(seconds), "-f", "f32le", "-"});
      samples_.resize(pcm.size() / sizeof(float));
      std::memcpy(samples_.data(), pcm.data(), samples_.size() * sizeof(float));
      done_ = true;
    });
  }
  bool Done() const { return done_.load(); }
  // Once Done.
  const std::vector<float>& Samples() const { return samples_; }

 private:
  std::vector<float> samples_;
  std::atomic<bool> done_{false};
  std::jthread thread_;  // last
};

enum class Family { Jack, PulseLoopback };

class CaptureHoldTest : public AudioInputFixture, public testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    AudioInputFixture::SetUp();
    if (GetParam() == Family::Jack) {
      jack_.emplace();
      const std::string client = jack_->PlayTone(kToneHz, 0, kAmplitude);
      ini().DevType = 2;
      ini().DevID = jack_->name();
      ini().AsioChan0 = ToneChannel(client);
      ASSERT_GE(ini().AsioChan0, 0);
      xruns_ = std::make_unique<XrunCounter>(jack_->name());
      ASSERT_TRUE(xruns_->Active());
    } else {
      pulse_.emplace();
      pulse_->PlayTone(kToneHz, kToneHz, kAmplitude, 120);
      // The first-run default: the loopback device of the default output.
    }
    server_.SetSourceTimeout(60);  // the hold is the capture's business, not the server's
    ASSERT_TRUE(server_.Start()) << server_.Error();

    ASSERT_TRUE(InitInputSource(true)) << (report_.lines().empty() ? "" : report_.lines().back());
    settings_ = std::make_unique<TBroadcastSettings>();
    settings_->bEnableBroadcast(true);
    window_ = std::make_unique<platform::os::MessageWindow>(
        [](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) -> std::intptr_t {
          if (msg == MsgOutputEvent) HandleOutputEvent(wparam, lparam);
          return 0;
        });
    engine_ = std::make_unique<TBroadcastMainModule>();
    InitBroadcast(settings_.get(), log_.Proc(), MakeTempDir("app").string() + "/", MakeTempDir("data").string() + "/",
                  nullptr, window_->Handle());
    AttachBroadcastSource(MixerChan, 0);
    {
      TOutputsLockGuard lock;
      output_ = &settings_->BOutputs().Add();
      output_->bEnabled(true);
      output_->sServer("127.0.0.1:" + std::to_string(server_.Port()) + "/live");
      output_->sPassword(IcecastServer::kSourcePassword);
      output_->iFormat(ofFLAC);
      output_->iSampleRate(kRate);
      output_->iChannels(2);
      output_->iBitrate(0);
      output_->iEncoding(meAuto);
      output_->ReconnectMS(1500);
    }
    StartOutput(0);
    ASSERT_TRUE(PumpUntil(
        [&] {
          TOutputsLockGuard lock;
          return output_->ReaderThrd != nullptr && output_->hEncoder != 0;
        },
        10s))
        << log_.All();
    PumpFor(1000ms);
  }

  void TearDown() override {
    // The device and the delivery first: nothing may reach the outputs while
    // the engine ends them.
    FreeInputSource(false);
    engine_.reset();
    window_.reset();
    AudioInputFixture::TearDown();
    settings_.reset();
    xruns_.reset();
    jack_.reset();
    pulse_.reset();
  }

  int ToneChannel(const std::string& client) {
    const int device = FindASIODevice(jack_->name(), "");
    std::vector<std::string> lines, second;
    GetASIOInputChannels(device, lines, second);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].ends_with(client + ":out_1")) return static_cast<int>(i);
    }
    return -1;
  }

  int Xruns() const { return xruns_ ? xruns_->Count() : 0; }

  // The main thread holds the output lock for `time` and does nothing else.
  static void HoldOutputLock(std::chrono::milliseconds time) {
    TOutputsLockGuard held;
    std::this_thread::sleep_for(time);
  }

  // What a listener decoded: at least `seconds` of the tone, and from half a
  // second on (the server's burst joint) no silence and no break on either side.
  static void ExpectUnbrokenTone(const std::vector<float>& samples, double seconds) {
    ASSERT_GE(samples.size(), static_cast<std::size_t>(seconds * kRate * 2)) << "the listener got too little";
    const std::vector<float> steady(samples.begin() + kRate, samples.end());
    for (int channel = 0; channel < 2; ++channel) {
      SCOPED_TRACE(channel);
      const ToneStats stats = AnalyseTone(steady, 2, channel, kRate);
      EXPECT_NEAR(stats.frequency, kToneHz, 1.0);
      EXPECT_NEAR(stats.rms_db, SineRmsDb(kAmplitude), 1.0);
      EXPECT_LT(stats.longest_silence, static_cast<std::size_t>(kRate / 200));
      const auto breaks = ToneBreaks(steady, 2, channel, kRate, kToneHz, 0.02);
      EXPECT_TRUE(breaks.empty()) << breaks.size() << " breaks, the first at "
                                  << (breaks.empty() ? 0.0 : (static_cast<double>(breaks[0]) + kRate / 2) / kRate)
                                  << " s";
    }
  }

  std::optional<JackServer> jack_;
  std::optional<PulseServer> pulse_;
  std::unique_ptr<XrunCounter> xruns_;
  IcecastServer server_;
  TBaseTypeModule base_;
  std::unique_ptr<TBroadcastSettings> settings_;
  std::unique_ptr<platform::os::MessageWindow> window_;
  std::unique_ptr<TBroadcastMainModule> engine_;
  LogRecorder log_;
  TBroadcastOutput* output_ = nullptr;
};

TEST_P(CaptureHoldTest, HoldingTheOutputLockForTwoSecondsCostsNoXrunNoLongCallbackAndNoGap) {
  BackgroundListener listener(server_.Url("/live"), 12);
  PumpFor(4000ms);  // the listener is well into the stream

  const int xruns_before = Xruns();
  ResetInputCaptureStats();
  HoldOutputLock(2000ms);
  // (A callback that had to wait counts once it has returned.)
  PumpFor(300ms);
  const TInputCaptureStats stats = GetInputCaptureStats();
  const int xruns = Xruns() - xruns_before;

  EXPECT_GT(stats.blocks, 50u) << "the device kept delivering during the hold";
  EXPECT_LT(stats.longestCallbackNs, 1'000'000u);
  EXPECT_EQ(stats.overrunBlocks, 0u);
  EXPECT_EQ(xruns, 0);
  ASSERT_TRUE(PumpUntil([&] { return listener.Done(); }, 30s));
  ExpectUnbrokenTone(listener.Samples(), 11);
  EXPECT_EQ(report_.CountStartingWith("Input buffer overrun"), 0);
  EXPECT_EQ(report_.Count(kStallLine), 0);
  RecordProperty("longest_callback_ns", std::to_string(stats.longestCallbackNs));
  std::printf("longest capture callback during the hold: %.1f us, %llu blocks, %d xruns\n",
              static_cast<double>(stats.longestCallbackNs) / 1000.0, static_cast<unsigned long long>(stats.blocks),
              xruns);
}

TEST_P(CaptureHoldTest, AHoldLongerThanTheRingDropsBlocksLogsTheOverrunOnceAndTheStreamComesBack) {
  const int xruns_before = Xruns();
  ResetInputCaptureStats();
  HoldOutputLock(10000ms);
  report_.WaitFor([] { return false; }, 300ms);
  const TInputCaptureStats held = GetInputCaptureStats();
  // A callback that waited would cost the graph a hundred xruns a second; over
  // ten seconds a busy machine may cost it one or two of its own.
  EXPECT_LT(Xruns() - xruns_before, 5);
  EXPECT_LT(held.longestCallbackNs, 1'000'000u);
  // Some 5 s of a 10 s hold did not fit.
  EXPECT_GT(held.overrunBlocks, 0u);
  EXPECT_EQ(held.overrunEpisodes, 1u);

  // Once the delivery has caught up, one line tells how much was lost.
  const std::string line = "Input buffer overrun: " + std::to_string(held.overrunBlocks) + " blocks of audio dropped.";
  ASSERT_TRUE(report_.WaitFor([&] { return report_.Count(line) == 1; }, 10s))
      << line << " / " << (report_.lines().empty() ? "" : report_.lines().back());
  // A listener that comes now hears the tone, unbroken.
  PumpFor(3000ms);
  BackgroundListener listener(server_.Url("/live"), 4);
  ASSERT_TRUE(PumpUntil([&] { return listener.Done(); }, 30s));
  SCOPED_TRACE("engine log: " + log_.All());
  SCOPED_TRACE("icecast log: " + server_.ErrorLog());
  ExpectUnbrokenTone(listener.Samples(), 3.5);
  EXPECT_EQ(report_.CountStartingWith("Input buffer overrun"), 1);
  // The device delivered all along: a held-up delivery is no stalled device.
  EXPECT_EQ(report_.Count(kStallLine), 0);
  EXPECT_EQ(GetInputCaptureStats().overrunEpisodes, 1u);
  std::printf("dropped %llu blocks, longest capture callback %.1f us\n",
              static_cast<unsigned long long>(held.overrunBlocks), static_cast<double>(held.longestCallbackNs) / 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Families, CaptureHoldTest, testing::Values(Family::Jack, Family::PulseLoopback),
                         [](const testing::TestParamInfo<Family>& info) {
                           return info.param == Family::Jack ? std::string("Jack") : std::string("PulseLoopback");
                         });

}  // namespace
}  // namespace brenvoy::test
