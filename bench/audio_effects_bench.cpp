// The cost of the DSP chain's effects: 10 ms blocks (44.1 kHz stereo float)
// pushed into a push stream and read back, with a 10-band equaliser (every
// band boosting or cutting, none bypassed) and the compressor (the program's
// reset values: +4 dB, -16 dB, 5:1, 10 ms, 200 ms) in its chain at 49. The
// blocks are a tone whose level swells and falls (-30..0 dBFS, 2 Hz) so the
// compressor keeps attacking and releasing. Compared with the same blocks
// through the same stream without effects (a plain copy).
// Counters: "x_realtime" is seconds of audio per second of work on one core;
// "allocs_per_block" counts operator new on the reading thread once running.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/audio/bass.h"
#include "platform/audio/bass_fx.h"
#include "tests/support/allocation_counter.h"


namespace {

using brenvoy::test::g_allocations;
using brenvoy::test::t_counting;

constexpr DWORD kRate = 44100;
constexpr DWORD kBlockFrames = kRate / 100;
constexpr double kBlockSeconds = 0.01;
constexpr std::size_t kBlocks = 100;  // one second of material, played round

enum Chain { kPlain, kEqualiser, kCompressor, kBoth };

// One second of a 440 Hz tone whose level swings between -30 and 0 dBFS.
std::vector<float> Material() {
  std::vector<float> out(kBlocks * kBlockFrames * 2);
  for (std::size_t f = 0; f < out.size() / 2; ++f) {
    const double t = static_cast<double>(f) / kRate;
    const double level_db = -15 + 15 * std::sin(2 * 3.141592653589793 * 2 * t);
    const double v = std::pow(10.0, level_db / 20) * std::sin(2 * 3.141592653589793 * 440 * t);
    out[f * 2] = out[f * 2 + 1] = static_cast<float>(v);
  }
  return out;
}

void SetUpChain(HSTREAM stream, Chain chain) {
  if (chain == kEqualiser || chain == kBoth) {
    const HFX eq = BASS_ChannelSetFX(stream, BASS_FX_BFX_PEAKEQ, 49);
    const float centres[] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    for (int i = 0; i < 10; ++i) {
      const BASS_BFX_PEAKEQ band{i, 2.5f, 0, centres[i], (i % 2 ? -1.0f : 1.0f) * static_cast<float>(3 + i % 4 * 2),
                                 BASS_BFX_CHANALL};
      BASS_FXSetParameters(eq, &band);
    }
  }
  if (chain == kCompressor || chain == kBoth) {
    const HFX comp = BASS_ChannelSetFX(stream, BASS_FX_BFX_COMPRESSOR2, 49);
    const BASS_BFX_COMPRESSOR2 settings{4, -16, 5, 10, 200, BASS_BFX_CHANALL};
    BASS_FXSetParameters(comp, &settings);
  }
}

void BM_EffectsChain(benchmark::State& state) {
  const auto chain = static_cast<Chain>(state.range(0));
  BASS_Init(0, kRate, 0, nullptr, nullptr);
  BASS_SetDevice(0);
  const HSTREAM stream = BASS_StreamCreate(kRate, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
  SetUpChain(stream, chain);
  const auto material = Material();
  std::vector<float> out(kBlockFrames * 2);
  const auto bytes = static_cast<DWORD>(out.size() * sizeof(float));
  std::size_t block = 0;
  auto one_block = [&] {
    BASS_StreamPutData(stream, material.data() + block * kBlockFrames * 2, bytes);
    benchmark::DoNotOptimize(BASS_ChannelGetData(stream, out.data(), bytes));
    block = (block + 1) % kBlocks;
  };
  for (std::size_t i = 0; i < 2 * kBlocks; ++i) one_block();  // buffers find their sizes
  const long allocations_before = g_allocations.load();
  t_counting = true;
  for (auto _ : state) {
    one_block();
    benchmark::ClobberMemory();
  }
  t_counting = false;
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(iterations * kBlockSeconds, benchmark::Counter::kIsRate);
  state.counters["allocs_per_block"] = static_cast<double>(g_allocations.load() - allocations_before) / iterations;
  static const char* const kNames[] = {"plain copy", "10-band equaliser", "compressor", "equaliser + compressor"};
  state.SetLabel(kNames[chain]);
  BASS_StreamFree(stream);
  BASS_Free();
}
BENCHMARK(BM_EffectsChain)
    ->Arg(kPlain)
    ->Arg(kEqualiser)
    ->Arg(kCompressor)
    ->Arg(kBoth)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
