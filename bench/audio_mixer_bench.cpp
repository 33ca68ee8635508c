// The capture path's cost: one 10 ms block (44.1 kHz stereo float) through
// the main mixer with DSPs at 49, 0 (hands the block to 16 output push
// streams, as the broadcast DSP does) and -1000 (a peak meter), then 16
// output mixers at 48 kHz that resample and convert to 16-bit, read the way
// the output feed reads them. Compared with libsoxr alone doing the same
// conversion. Counters: "x_realtime" is seconds of audio per second of work
// for the whole chain; "x_realtime_per_output" divides the work by 16.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/audio/bass.h"

namespace {

constexpr int kOutputs = 16;
constexpr DWORD kInRate = 44100;
constexpr DWORD kOutRate = 48000;
// 44100 / 100 is exactly 441 frames, or 3528 bytes of stereo float, so kBlockSeconds is exact as
// well.
constexpr DWORD kBlockFrames = kInRate / 100;
constexpr double kBlockSeconds = 0.01;

// At 1000 Hz the 441 frames hold exactly ten periods, so the same block can be queued over and
// over without a jump at the seam.
std::vector<float> ToneBlock() {
  std::vector<float> block(kBlockFrames * 2);
  for (DWORD f = 0; f < kBlockFrames; ++f)
    block[f * 2] = block[f * 2 + 1] = static_cast<float>(0.5 * std::sin(2 * 3.141592653589793 * 1000 * f / kInRate));
  return block;
}

struct Outputs {
  std::array<HSTREAM, kOutputs> push{};
  std::array<HSTREAM, kOutputs> mixer{};
};

// Works in place on interleaved floats. Length is in bytes, hence the division by 4.
void ChainGain(HDSP, DWORD, void* buffer, DWORD length, void*) {
  auto* s = static_cast<float*>(buffer);
  for (DWORD i = 0; i < length / 4; ++i) s[i] *= 0.9f;
}

// Queues the block in each output's push stream. The user pointer is the Outputs that
// BM_CaptureBlockTo16Outputs fills, so it must live as long as the main mixer is read.
void Broadcast(HDSP, DWORD, void* buffer, DWORD length, void* user) {
  for (HSTREAM p : static_cast<Outputs*>(user)->push) BASS_StreamPutData(p, buffer, length);
}

std::uint32_t g_level = 0;
// Packs the right peak into the high 16 bits and the left into the low 16. Clamping to 1.0 first
// keeps each at 32767 or less, so neither spills into the other: a peak of 0.45 on both sides
// gives 14745 in each half.
void LevelMeter(HDSP, DWORD, void* buffer, DWORD length, void*) {
  const auto* s = static_cast<const float*>(buffer);
  float left = 0, right = 0;
  for (DWORD i = 0; i + 1 < length / 4; i += 2) {
    left = std::max(left, std::abs(s[i]));
    right = std::max(right, std::abs(s[i + 1]));
  }
  g_level = static_cast<std::uint32_t>(std::min(right, 1.0f) * 32767) << 16 |
            static_cast<std::uint32_t>(std::min(left, 1.0f) * 32767);
}

void BM_CaptureBlockTo16Outputs(benchmark::State& state) {
  BASS_Init(0, kInRate, 0, nullptr, nullptr);
  BASS_SetDevice(0);
  const HSTREAM main_mixer = BASS_Mixer_StreamCreate(kInRate, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
  const HSTREAM input = BASS_StreamCreate(kInRate, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
  // The limit flag stops the mixer at what the input holds, so the 5 % over-read below is not
  // padded with silence.
  BASS_Mixer_StreamAddChannel(main_mixer, input, BASS_MIXER_CHAN_LIMIT);
  Outputs outs;
  for (int i = 0; i < kOutputs; ++i) {
    outs.mixer[i] = BASS_Mixer_StreamCreate(kOutRate, 2, BASS_STREAM_DECODE);  // 16-bit out, for the encoder
    outs.push[i] = BASS_StreamCreate(kInRate, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    BASS_Mixer_StreamAddChannel(outs.mixer[i], outs.push[i], 0);
  }
  // BASS runs the higher priority first, so the outputs and the meter both get samples already
  // scaled by 0.9.
  BASS_ChannelSetDSP(main_mixer, ChainGain, nullptr, 49);
  BASS_ChannelSetDSP(main_mixer, Broadcast, &outs, 0);
  BASS_ChannelSetDSP(main_mixer, LevelMeter, nullptr, -1000);

  const auto block = ToneBlock();
  // Room for 882 frames, while a read with one block queued asks for about 463.
  std::vector<float> main_out(kBlockFrames * 2 * 2);
  std::vector<std::int16_t> feed(51200 / 2);
  for (auto _ : state) {
    const DWORD queued = BASS_StreamPutData(input, block.data(), static_cast<DWORD>(block.size() * 4));
    const QWORD want = BASS_ChannelSeconds2Bytes(main_mixer, BASS_ChannelBytes2Seconds(input, queued) * 1.05);
    // This read runs the three DSPs, so Broadcast has filled the push streams before the loop
    // below looks at them.
    benchmark::DoNotOptimize(BASS_ChannelGetData(main_mixer, main_out.data(), static_cast<DWORD>(want)));
    for (int i = 0; i < kOutputs; ++i) {
      // A null put of zero bytes adds nothing and returns the bytes queued.
      const DWORD q = BASS_StreamPutData(outs.push[i], nullptr, 0);
      // Byte counts differ between the two formats, so the size goes through seconds: 3528 queued
      // bytes are 0.01 s, which is 480 frames or 1920 bytes at 48 kHz in 16-bit.
      const QWORD wanted = BASS_ChannelSeconds2Bytes(outs.mixer[i], BASS_ChannelBytes2Seconds(outs.push[i], q));
      // The cap is the size of feed in bytes, so a longer queue cannot overrun it.
      const DWORD len = static_cast<DWORD>(std::min<QWORD>(wanted, 51200));
      benchmark::DoNotOptimize(BASS_ChannelGetData(outs.mixer[i], feed.data(), len));
    }
    benchmark::ClobberMemory();
  }
  const double audio = static_cast<double>(state.iterations()) * kBlockSeconds;
  state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
  // One iteration yields 10 ms for each of the 16 outputs, so the audio is multiplied where the
  // work would be divided.
  state.counters["x_realtime_per_output"] = benchmark::Counter(audio * kOutputs, benchmark::Counter::kIsRate);
  BASS_Free();
}
BENCHMARK(BM_CaptureBlockTo16Outputs)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// libsoxr alone: the same rate and quality, 10 ms blocks, float to 16-bit.
void BM_SoxrAlonePerOutput(benchmark::State& state) {
  soxr_error_t error = nullptr;
  // Float on both sides: the step to 16-bit is done by hand in the loop, inside the measured time.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t soxr = soxr_create(kInRate, kOutRate, 2, &error, &io, &quality, &runtime);
  const auto block = ToneBlock();
  std::vector<float> out(kBlockFrames * 2 * 2);
  std::vector<std::int16_t> pcm(out.size());
  for (auto _ : state) {
    std::size_t idone = 0, odone = 0;
    // Lengths here are frames, not samples. The number produced can differ from call to call
    // because the resampler keeps some input back, so the loop below goes by odone.
    soxr_process(soxr, block.data(), kBlockFrames, &idone, out.data(), out.size() / 2, &odone);
    for (std::size_t i = 0; i < odone * 2; ++i) {
      // A sample of 1.0 scales to 32768, one more than 16 bits hold, so the clamp must come before
      // the cast.
      const float v = std::clamp(out[i] * 32768.0f, -32768.0f, 32767.0f);
      // The cast cuts towards zero, so adding half with the sign of v rounds to nearest: 100.6
      // becomes 101.1 and then 101.
      pcm[i] = static_cast<std::int16_t>(v + (v < 0 ? -0.5f : 0.5f));
    }
    benchmark::DoNotOptimize(pcm.data());
  }
  soxr_delete(soxr);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SoxrAlonePerOutput)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
