// The capture path through the delivery thread may not allocate once it runs
// steadily: a capture callback copies each block into the ring and wakes the
// delivery thread, which queues it in the input stream and reads the main
// mixer, whose DSPs run inside the read (the level meter, the broadcast DSP
// taking the output lock, and one handing the block to four outputs' push
// streams); the outputs' mixers are then read as 16-bit, as the feed threads
// read them. Counted through the global operator new of this test program,
// on every thread, only while the steady state runs.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <thread>
#include <vector>

#include "core/audio_input/jiv_audioengine.h"
#include "core/broadcast/broadcast_main.h"
#include "core/model/BaseType.h"
#include "platform/audio/bass.h"
#include "tests/core/audio_input/input_test_support.h"
#include "tests/support/allocation_counter.h"


namespace brenvoy::test {
namespace {

constexpr int kOutputs = 4;
constexpr DWORD kFloatDecode = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;

struct Outputs {
  HSTREAM push[kOutputs] = {};
  HSTREAM mixer[kOutputs] = {};
  std::atomic<long> blocks{0};  // blocks through the main mixer
};

void HandToOutputs(HDSP, DWORD, void* buffer, DWORD length, void* user) {
  auto* outputs = static_cast<Outputs*>(user);
  for (HSTREAM push : outputs->push) BASS_StreamPutData(push, buffer, length);
  outputs->blocks.fetch_add(1, std::memory_order_release);
}

class DeliveryAllocTest : public AudioInputFixture {
 protected:
  TBaseTypeModule base_;  // the output lock of the broadcast DSP
};

TEST_F(DeliveryAllocTest, DeliveryThreadAndCallbacksDoNotAllocateOnceRunning) {
  struct Case {
    const char* what;
    DWORD rate;
    DWORD flags;
  };
  const Case cases[] = {
      {"float device at 48 kHz, resampled (WASAPI, ASIO)", 48000, kFloatDecode},
      {"16-bit device at the mixer's rate (recording)", 44100, BASS_STREAM_DECODE},
  };
  BASS_Init(0, 44100, 0, nullptr, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool is_float = (c.flags & BASS_SAMPLE_FLOAT) != 0;
    MixerChan = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode);
    InputChan = BASS_StreamCreate(c.rate, 2, c.flags, STREAMPROC_PUSH, nullptr);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(MixerChan, InputChan, BASS_MIXER_CHAN_LIMIT));
    Outputs outputs;
    for (int i = 0; i < kOutputs; ++i) {
      outputs.push[i] = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
      outputs.mixer[i] = BASS_Mixer_StreamCreate(48000, 2, BASS_STREAM_DECODE);
      ASSERT_TRUE(BASS_Mixer_StreamAddChannel(outputs.mixer[i], outputs.push[i], 0));
    }
    BASS_ChannelSetDSP(MixerChan, &LevelMeterDSP, nullptr, -1000);
    BASS_ChannelSetDSP(MixerChan, &BroadcastDSPProc, nullptr, 0);
    BASS_ChannelSetDSP(MixerChan, &HandToOutputs, &outputs, -1);
    StartInputDelivery(std::size_t{c.rate} * 2 * (is_float ? 4 : 2));

    // 10 ms blocks of a tone, made before anything is counted.
    const DWORD frames = c.rate / 100;
    std::vector<float> tone(frames * 2);
    std::vector<std::int16_t> tone16(frames * 2);
    for (DWORD f = 0; f < frames; ++f) {
      const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * f / c.rate));
      tone[2 * f] = tone[2 * f + 1] = v;
      tone16[2 * f] = tone16[2 * f + 1] = static_cast<std::int16_t>(v * 32767);
    }
    std::vector<std::int16_t> feed(51200 / 2);
    long produced = 0;
    long waited_out = 0;
    g_allocations = 0;
    // The device's thread; after each block it waits for the delivery and
    // then reads the outputs, as their feed threads would.
    std::thread device([&] {
      for (long b = 0; b < 1200; ++b) {
        if (b == 200) g_counting = true;  // once the buffers found their sizes
        const long before = outputs.blocks.load(std::memory_order_acquire);
        if (is_float) {
          ASIOInputProc(TRUE, 0, tone.data(), frames * 8, nullptr);
        } else {
          RecordInputProc(1, tone16.data(), frames * 4, nullptr);
        }
        // (The resampler's first blocks may give the mixer nothing to run on.)
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(b < 200 ? 50 : 2000);
        while (outputs.blocks.load(std::memory_order_acquire) == before && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        if (g_counting && outputs.blocks.load() == before) ++waited_out;
        for (int i = 0; i < kOutputs; ++i) {
          const DWORD queued = BASS_StreamPutData(outputs.push[i], nullptr, 0);
          const QWORD len =
              BASS_ChannelSeconds2Bytes(outputs.mixer[i], BASS_ChannelBytes2Seconds(outputs.push[i], queued));
          produced += BASS_ChannelGetData(outputs.mixer[i], feed.data(), static_cast<DWORD>(std::min<QWORD>(len, 51200)));
        }
      }
      g_counting = false;
    });
    device.join();
    EXPECT_EQ(waited_out, 0);
    EXPECT_GT(produced, 0);
    EXPECT_EQ(GetInputCaptureStats().overrunBlocks, 0u);
    EXPECT_NE(LevelMeterValue.load(), 0);
    EXPECT_EQ(g_allocations.load(), 0);

    StopInputDelivery();
    BASS_StreamFree(MixerChan.exchange(0));
    BASS_StreamFree(InputChan.exchange(0));
    for (int i = 0; i < kOutputs; ++i) {
      BASS_StreamFree(outputs.push[i]);
      BASS_StreamFree(outputs.mixer[i]);
    }
  }
}

}  // namespace
}  // namespace brenvoy::test
