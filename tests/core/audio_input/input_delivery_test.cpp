// The delivery between the capture callbacks and the main mixer, without a
// device: the test plays the device by calling the callbacks from a thread of
// its own, and holds the output lock the way the main thread does while it
// starts outputs or saves the settings.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_input/jiv_audioengine.h"
#include "core/broadcast/broadcast_main.h"
#include "core/model/BaseType.h"
#include "platform/audio/bass.h"
#include "tests/core/audio_input/input_test_support.h"

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;

constexpr DWORD kRate = 44100;
constexpr DWORD kBlockFrames = 441;  // 10 ms
constexpr std::size_t kFloatBytesPerSecond = kRate * 2 * sizeof(float);

// A stereo float tone, block `index` of an endless one.
std::vector<float> ToneBlock(std::size_t index) {
  std::vector<float> block(kBlockFrames * 2);
  for (std::size_t f = 0; f < kBlockFrames; ++f) {
    const double t = static_cast<double>(index * kBlockFrames + f) / kRate;
    block[2 * f] = block[2 * f + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
  }
  return block;
}

// The input built as the set-up builds it for a device at the mixer's rate,
// with the broadcast DSP on the main mixer (so the delivery waits for the
// output lock like the real one) and a tap.
class DeliveryTest : public AudioInputFixture {
 protected:
  void SetUp() override {
    AudioInputFixture::SetUp();
    BASS_Init(0, kRate, 0, nullptr, nullptr);
    BASS_SetDevice(0);
    MixerChan = BASS_Mixer_StreamCreate(kRate, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_NE(MixerChan.load(), 0u);
    ASSERT_NE(BASS_ChannelSetDSP(MixerChan, &BroadcastDSPProc, nullptr, 0), 0u);
    tap_ = std::make_unique<MixerTap>(kRate * 2 * 20);
    tap_->Attach(MixerChan);
    ResetInputCaptureStats();
  }
  void TearDown() override {
    devices_.clear();  // a device that got stuck ends once the lock is free
    tap_.reset();
    AudioInputFixture::TearDown();
  }
  void MakeInput(DWORD flags, std::size_t bytesPerSecond) {
    InputChan = BASS_StreamCreate(kRate, 2, BASS_STREAM_DECODE | flags, STREAMPROC_PUSH, nullptr);
    ASSERT_NE(InputChan.load(), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(MixerChan, InputChan, BASS_MIXER_CHAN_LIMIT));
    StartInputDelivery(bytesPerSecond);
  }
  // The device: blocks `first` .. `first + count` of the tone through the
  // ASIO callback, from a thread of its own. False when the callbacks did not
  // get through them within 10 s (they waited for something).
  bool DeviceDelivers(std::size_t first, std::size_t count) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    devices_.emplace_back([first, count, done] {
      for (std::size_t i = first; i < first + count; ++i) {
        auto block = ToneBlock(i);
        ASIOInputProc(TRUE, 0, block.data(), static_cast<DWORD>(block.size() * sizeof(float)), nullptr);
      }
      *done = true;
    });
    if (!report_.WaitFor([&] { return done->load(); }, 10s)) return false;
    devices_.back().join();
    return true;
  }
  bool WaitForFrames(std::size_t frames, std::chrono::milliseconds timeout = 10s) {
    return report_.WaitFor([&] { return tap_->Frames() >= frames; }, timeout);
  }

  TBaseTypeModule base_;  // the output lock
  std::unique_ptr<MixerTap> tap_;
  std::vector<std::jthread> devices_;
};

TEST_F(DeliveryTest, EachCallbackOnlyHandsItsBlockOnAndTheMixerIsReadOnTheDeliveryThread) {
  // Recording delivers 16-bit blocks; WASAPI and ASIO float ones.
  struct Case {
    const char* family;
    DWORD flags;
    std::size_t bytesPerFrame;
    std::function<void(void* block, DWORD bytes)> callback;
  };
  const Case cases[] = {
      {"recording", 0, 4, [](void* b, DWORD n) { EXPECT_TRUE(RecordInputProc(1, b, n, nullptr)); }},
      {"WASAPI", BASS_SAMPLE_FLOAT, 8, [](void* b, DWORD n) { EXPECT_EQ(WASAPIInputProc(b, n, nullptr), 1u); }},
      {"ASIO", BASS_SAMPLE_FLOAT, 8, [](void* b, DWORD n) { EXPECT_EQ(ASIOInputProc(TRUE, 0, b, n, nullptr), 1u); }},
  };
  // The names of the threads the mixer's DSPs run on.
  struct ThreadNames {
    std::mutex mutex;
    std::set<std::string> names;
    static void Proc(HDSP, DWORD, void*, DWORD, void* user) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      auto* self = static_cast<ThreadNames*>(user);
      std::lock_guard lock(self->mutex);
      self->names.insert(name);
    }
  } dsp_threads;
  ASSERT_NE(BASS_ChannelSetDSP(MixerChan, &ThreadNames::Proc, &dsp_threads, 10), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    MakeInput(c.flags, kRate * c.bytesPerFrame);
    const std::size_t frames_before = tap_->Frames();
    std::thread device([&] {
      pthread_setname_np(pthread_self(), "TestDevice");
      for (std::size_t i = 0; i < 100; ++i) {
        const auto tone = ToneBlock(i);
        if (c.bytesPerFrame == 8) {
          auto block = tone;
          c.callback(block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
        } else {
          std::vector<std::int16_t> block(tone.size());
          for (std::size_t s = 0; s < tone.size(); ++s) block[s] = static_cast<std::int16_t>(tone[s] * 32767);
          c.callback(block.data(), static_cast<DWORD>(block.size() * sizeof(std::int16_t)));
        }
      }
    });
    device.join();
    // A second of tone, whole and in order, came out of the mixer.
    ASSERT_TRUE(WaitForFrames(frames_before + kRate)) << tap_->Frames() - frames_before;
    const auto samples = tap_->Samples();
    const std::vector<float> out(samples.begin() + static_cast<long>(frames_before * 2), samples.end());
    ASSERT_EQ(out.size(), kRate * 2u);
    for (std::size_t i = 0; i < 100; ++i) {
      const auto tone = ToneBlock(i);
      for (std::size_t s = 0; s < tone.size(); ++s) {
        ASSERT_NEAR(out[i * tone.size() + s], tone[s], 1e-4) << "block " << i << " sample " << s;
      }
    }
    EXPECT_EQ(GetInputCaptureStats().blocks, 100u);
    EXPECT_EQ(GetInputCaptureStats().overrunBlocks, 0u);
    ResetInputCaptureStats();
    StopInputDelivery();
    BASS_StreamFree(InputChan.exchange(0));
  }
  std::lock_guard lock(dsp_threads.mutex);
  EXPECT_EQ(dsp_threads.names, std::set<std::string>{"InputDelivery"});
  EXPECT_EQ(report_.lines(), std::vector<std::string>{});
}

TEST_F(DeliveryTest, HeldOutputLockNeverHoldsUpTheCallbacksAndAFullRingDropsWholeBlocksLoggedOncePerEpisode) {
  MakeInput(BASS_SAMPLE_FLOAT, kFloatBytesPerSecond);
  const std::size_t ring_blocks =
      InputRingBytes(kFloatBytesPerSecond) / (8 + kBlockFrames * 2 * sizeof(float));  // 8-byte header each
  std::size_t next = 0;
  std::size_t accepted = 0;
  {
    OutputLockHolder held;
    // Five seconds of audio while the delivery waits for the lock: all kept.
    ASSERT_TRUE(DeviceDelivers(next, 500)) << "a capture callback waited for the output lock";
    next += 500;
    EXPECT_EQ(GetInputCaptureStats().overrunBlocks, 0u);
    // Beyond what the ring holds: whole blocks are dropped and counted, one
    // episode, and nothing is logged while the delivery cannot catch up.
    ASSERT_TRUE(DeviceDelivers(next, ring_blocks + 50 - 500));
    next = ring_blocks + 50;
    const TInputCaptureStats stats = GetInputCaptureStats();
    EXPECT_EQ(stats.overrunBlocks, 50u);  // the first block waits inside the delivery, in its place
    EXPECT_EQ(stats.overrunEpisodes, 1u);
    EXPECT_EQ(stats.blocks, next);
    accepted = next - stats.overrunBlocks;
    // Not one callback waited for the lock.
    EXPECT_LT(stats.longestCallbackNs, 50'000'000u);
    report_.WaitFor([] { return false; }, 300ms);
    EXPECT_EQ(report_.CountStartingWith("Input buffer overrun"), 0);
  }
  // The delivery catches up with what was kept, then logs the overrun once.
  ASSERT_TRUE(WaitForFrames(accepted * kBlockFrames));
  const std::string first_line =
      "Input buffer overrun: " + std::to_string(GetInputCaptureStats().overrunBlocks) + " blocks of audio dropped.";
  ASSERT_TRUE(report_.WaitFor([&] { return report_.Count(first_line) == 1; }, 2000ms)) << first_line;
  // The blocks that came out are the first ones, whole: the drops were at the end.
  const auto samples = tap_->Samples();
  ASSERT_EQ(samples.size(), accepted * kBlockFrames * 2);
  for (const std::size_t i : {std::size_t{0}, accepted / 2, accepted - 1}) {
    EXPECT_EQ(std::vector<float>(samples.begin() + static_cast<long>(i * kBlockFrames * 2),
                                 samples.begin() + static_cast<long>((i + 1) * kBlockFrames * 2)),
              ToneBlock(i))
        << "block " << i;
  }

  // Audio flows again, with no further line.
  ASSERT_TRUE(DeviceDelivers(next, 100));
  next += 100;
  ASSERT_TRUE(WaitForFrames((accepted + 100) * kBlockFrames));
  report_.WaitFor([] { return false; }, 200ms);
  EXPECT_EQ(report_.CountStartingWith("Input buffer overrun"), 1);

  // A second overrun is a second episode with a line of its own.
  ResetInputCaptureStats();
  {
    OutputLockHolder held;
    ASSERT_TRUE(DeviceDelivers(next, ring_blocks + 1));
    next += ring_blocks + 1;
  }
  const auto second = GetInputCaptureStats();
  EXPECT_EQ(second.overrunEpisodes, 1u);
  ASSERT_GE(second.overrunBlocks, 1u);
  const std::string second_line = "Input buffer overrun: " + std::to_string(second.overrunBlocks) +
                                  (second.overrunBlocks == 1 ? " block" : " blocks") + " of audio dropped.";
  ASSERT_TRUE(report_.WaitFor([&] { return report_.Count(second_line) == 1; }, 10000ms)) << second_line;
  EXPECT_EQ(report_.CountStartingWith("Input buffer overrun"), 2);
}

// DSPs slower than real time: the delivery never catches up, so the overrun
// never ends; it is logged once when it has lasted 10 s, and not again when
// it finally ends.
TEST_F(DeliveryTest, AnOverrunTheDeliveryCannotCatchUpWithIsLoggedOnceAfterTenSeconds) {
  auto clock = std::make_shared<ManualInputClock>(1000);
  SetInputClock(clock);
  MakeInput(BASS_SAMPLE_FLOAT, kFloatBytesPerSecond);
  BASS_ChannelSetDSP(MixerChan, [](HDSP, DWORD, void*, DWORD, void*) { std::this_thread::sleep_for(1ms); }, nullptr,
                     20);
  // The device runs flat out, far faster than the DSPs.
  std::jthread device([](std::stop_token stop) {
    for (std::size_t i = 0; !stop.stop_requested(); ++i) {
      auto block = ToneBlock(i % 100);
      ASIOInputProc(TRUE, 0, block.data(), static_cast<DWORD>(block.size() * sizeof(float)), nullptr);
    }
  });
  ASSERT_TRUE(report_.WaitFor([] { return GetInputCaptureStats().overrunBlocks > 0; }, 10s));
  report_.WaitFor([] { return false; }, 300ms);
  EXPECT_EQ(report_.CountStartingWith("Input buffer overrun"), 0) << "the overrun has not lasted yet";
  clock->Advance(9000);
  report_.WaitFor([] { return false; }, 300ms);
  EXPECT_EQ(report_.CountStartingWith("Input buffer overrun"), 0) << "9 s is not long enough";
  clock->Advance(1100);
  ASSERT_TRUE(report_.WaitFor([&] { return report_.CountStartingWith("Input buffer overrun") == 1; }, 5s));
  device.request_stop();
  device.join();
  // The delivery now drains the ring (the mixer's output stops growing): the
  // episode ends without a second line.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (std::size_t frames = 0; std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(300ms);
    const std::size_t now = tap_->Frames();
    if (now == frames) break;
    frames = now;
  }
  report_.WaitFor([] { return false; }, 300ms);
  EXPECT_EQ(GetInputCaptureStats().overrunEpisodes, 1u);
  EXPECT_EQ(report_.CountStartingWith("Input buffer overrun"), 1);
}

TEST_F(DeliveryTest, FreeingTheInputWhileTheDeliveryIsBehindEndsAtOnceAndLaterCallbacksGoNowhere) {
  MakeInput(BASS_SAMPLE_FLOAT, kFloatBytesPerSecond);
  // Each block takes 5 ms to pass the DSPs: 5 s of audio would take 2.5 s.
  BASS_ChannelSetDSP(MixerChan, [](HDSP, DWORD, void*, DWORD, void*) { std::this_thread::sleep_for(5ms); }, nullptr,
                     20);
  ASSERT_TRUE(DeviceDelivers(0, 500));
  ASSERT_TRUE(WaitForFrames(kBlockFrames));
  const auto t0 = std::chrono::steady_clock::now();
  tap_.reset();
  FreeInputSource(true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(MixerChan.load(), 0u);
  // A callback that still comes (a device closing late) is counted and dropped.
  auto block = ToneBlock(0);
  EXPECT_EQ(WASAPIInputProc(block.data(), static_cast<DWORD>(block.size() * sizeof(float)), nullptr), 1u);
  EXPECT_EQ(GetInputCaptureStats().blocks, 501u);
}

}  // namespace
}  // namespace brenvoy::test
