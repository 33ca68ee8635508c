// The capture path may not allocate once it runs steadily: one capture block
// through the main mixer (DSPs at 49, 0 and -1000, the one at 0 handing the
// block to the outputs' push streams), then each output mixer resampled and
// read as 16-bit. Nor may the effects, while their parameters change. Counted
// through the global operator new of this binary: on every thread, or on the
// one thread that asked.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "platform/audio/bass_fx.h"

#include "tests/platform/audio/audio_test_util.h"
#include "tests/support/allocation_counter.h"


namespace {

using brenvoy::test::AudioTest;
using brenvoy::test::g_allocations;
using brenvoy::test::g_counting;
using brenvoy::test::t_counting;
constexpr DWORD kFloatDecode = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;
constexpr int kOutputs = 4;

struct Outputs {
  HSTREAM push[kOutputs] = {};
  HSTREAM mixer[kOutputs] = {};
};

void Gain(HDSP, DWORD, void* buffer, DWORD length, void*) {
  auto* s = static_cast<float*>(buffer);
  for (DWORD i = 0; i < length / 4; ++i) s[i] *= 0.9f;
}

void Broadcast(HDSP, DWORD, void* buffer, DWORD length, void* user) {
  for (HSTREAM p : static_cast<Outputs*>(user)->push) BASS_StreamPutData(p, buffer, length);
}

TEST_F(AudioTest, CapturePathDoesNotAllocateOnceRunning) {
  struct Case {
    const char* what;
    DWORD input_rate;
    DWORD input_flags;
  };
  const std::vector<Case> cases = {
      {"float input at 48 kHz, resampled", 48000, kFloatDecode},
      {"16-bit input at the mixer's rate", 44100, BASS_STREAM_DECODE},
  };
  for (const auto& c : cases) {
    const HSTREAM main_mixer = BASS_Mixer_StreamCreate(44100, 2, kFloatDecode | BASS_MIXER_NONSTOP);
    const HSTREAM input = BASS_StreamCreate(c.input_rate, 2, c.input_flags, STREAMPROC_PUSH, nullptr);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(main_mixer, input, BASS_MIXER_CHAN_LIMIT));
    Outputs outs;
    for (int i = 0; i < kOutputs; ++i) {
      outs.push[i] = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
      outs.mixer[i] = BASS_Mixer_StreamCreate(48000, 2, BASS_STREAM_DECODE);
      ASSERT_TRUE(BASS_Mixer_StreamAddChannel(outs.mixer[i], outs.push[i], 0));
    }
    BASS_ChannelSetDSP(main_mixer, Gain, nullptr, 49);
    BASS_ChannelSetDSP(main_mixer, Broadcast, &outs, 0);
    BASS_ChannelSetDSP(main_mixer, Gain, nullptr, -1000);

    const DWORD block_frames = c.input_rate / 100;
    const auto tone = brenvoy::test::Sine(1000, c.input_rate, block_frames, 2, 0.5);
    std::vector<std::int16_t> tone16(tone.size());
    std::transform(tone.begin(), tone.end(), tone16.begin(), [](float v) { return static_cast<std::int16_t>(v * 32767); });
    const bool is_float = c.input_flags & BASS_SAMPLE_FLOAT;
    std::vector<float> sink(8192);
    std::vector<std::int16_t> feed(51200 / 2);
    long produced = 0;
    g_allocations = 0;
    for (int b = 0; b < 1200; ++b) {
      if (b == 200) g_counting = true;  // after the buffers found their sizes
      const DWORD queued = is_float ? BASS_StreamPutData(input, tone.data(), block_frames * 8)
                                    : BASS_StreamPutData(input, tone16.data(), block_frames * 4);
      const QWORD want = BASS_ChannelSeconds2Bytes(main_mixer, BASS_ChannelBytes2Seconds(input, queued) * 1.05);
      produced += BASS_ChannelGetData(main_mixer, sink.data(), static_cast<DWORD>(want));
      for (int i = 0; i < kOutputs; ++i) {
        const DWORD q = BASS_StreamPutData(outs.push[i], nullptr, 0);
        const QWORD len = BASS_ChannelSeconds2Bytes(outs.mixer[i], BASS_ChannelBytes2Seconds(outs.push[i], q));
        produced += BASS_ChannelGetData(outs.mixer[i], feed.data(), static_cast<DWORD>(std::min<QWORD>(len, 51200)));
      }
    }
    g_counting = false;
    EXPECT_GT(produced, 0) << c.what;
    EXPECT_EQ(g_allocations.load(), 0) << c.what;
    BASS_StreamFree(main_mixer);
    BASS_StreamFree(input);
    for (int i = 0; i < kOutputs; ++i) {
      BASS_StreamFree(outs.push[i]);
      BASS_StreamFree(outs.mixer[i]);
    }
  }
}

// The effects of the DSP chain (a ten-band equaliser and the compressor) on
// a stream read on its own thread, while the main thread keeps changing their
// parameters: the reading thread allocates nothing once running.
TEST_F(AudioTest, EffectsDoNotAllocateOnTheReadingThreadWhileParametersChange) {
  const HSTREAM stream = BASS_StreamCreate(44100, 2, kFloatDecode, STREAMPROC_PUSH, nullptr);
  const HFX eq = BASS_ChannelSetFX(stream, BASS_FX_BFX_PEAKEQ, 49);
  const HFX comp = BASS_ChannelSetFX(stream, BASS_FX_BFX_COMPRESSOR2, 49);
  ASSERT_NE(eq, 0u);
  ASSERT_NE(comp, 0u);
  constexpr float kCentres[] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
  for (int i = 0; i < 10; ++i) {
    const BASS_BFX_PEAKEQ band{i, 2.5f, 0, kCentres[i], static_cast<float>(i - 5), BASS_BFX_CHANALL};
    ASSERT_TRUE(BASS_FXSetParameters(eq, &band));
  }
  const BASS_BFX_COMPRESSOR2 settings{4, -16, 5, 10, 200, BASS_BFX_CHANALL};
  ASSERT_TRUE(BASS_FXSetParameters(comp, &settings));

  std::atomic<bool> running{true};
  std::atomic<long> read_blocks{0};
  std::atomic<long> counted_allocations{-1};
  std::jthread reader([&] {
    const auto tone = brenvoy::test::Sine(300, 44100, 441, 2, 0.8);
    std::vector<float> out(tone.size());
    const auto bytes = static_cast<DWORD>(tone.size() * sizeof(float));
    const long before = g_allocations.load();
    for (long b = 0; running || b < 1000; ++b) {
      if (b == 100) t_counting = true;  // after the buffers found their sizes
      BASS_StreamPutData(stream, tone.data(), bytes);
      if (BASS_ChannelGetData(stream, out.data(), bytes) == bytes) ++read_blocks;
    }
    t_counting = false;
    counted_allocations = g_allocations.load() - before;
  });
  // Enough changes must fall into the counted reads, however the two threads
  // are scheduled on a busy machine: read on until they have.
  long changes = 0;
  long changesWhileCounting = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((read_blocks < 1000 || changesWhileCounting < 100) && std::chrono::steady_clock::now() < deadline) {
    const bool counting = read_blocks > 100;
    const int i = static_cast<int>(changes % 10);
    const BASS_BFX_PEAKEQ band{i, 2.5f, 0, kCentres[i], static_cast<float>(changes % 25 - 12), BASS_BFX_CHANALL};
    const long before = changes;
    changes += BASS_FXSetParameters(eq, &band);
    const BASS_BFX_COMPRESSOR2 c{static_cast<float>(changes % 7), static_cast<float>(-(changes % 30)), 5, 10, 200,
                                 BASS_BFX_CHANALL};
    changes += BASS_FXSetParameters(comp, &c);
    if (counting) changesWhileCounting += changes - before;
    std::this_thread::yield();
  }
  running = false;
  reader.join();
  EXPECT_GE(changesWhileCounting, 100);
  EXPECT_EQ(counted_allocations.load(), 0);
  BASS_StreamFree(stream);
}

}  // namespace
