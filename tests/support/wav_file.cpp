/*
 * Builds the whole tone in memory as interleaved left and right floats, then writes a fixed
 * 44-byte RIFF header followed by those samples. The header numbers go through two helpers that
 * emit the low byte first, in the order the format lays down, while the samples are written as
 * they lie in memory.
 */
#include "tests/support/wav_file.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <vector>

namespace brenvoy::test {
namespace {
void Put32(std::ofstream& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put16(std::ofstream& out, std::uint16_t v) {
  out.put(static_cast<char>(v & 0xff));
  out.put(static_cast<char>(v >> 8));
}
}  // namespace

void WriteToneWav(const std::filesystem::path& file, int rate, double left_hz, double right_hz, double amplitude,
                  double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::vector<float> samples(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    samples[2 * i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * left_hz * t));
    samples[2 * i + 1] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * right_hz * t));
  }
  const std::uint32_t data_bytes = frames * 2 * 4;
  std::ofstream out(file, std::ios::binary);
  out.write("RIFF", 4);
  // The size field counts what follows it: 36 more header bytes plus the samples.
  Put32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  Put32(out, 16);
  Put16(out, 3);  // IEEE float
  Put16(out, 2);
  Put32(out, static_cast<std::uint32_t>(rate));
  // Bytes per second: two channels of 4 bytes make 8 per frame, so 48000 gives 384000.
  Put32(out, static_cast<std::uint32_t>(rate) * 8);
  Put16(out, 8);
  Put16(out, 32);
  out.write("data", 4);
  Put32(out, data_bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
}

}  // namespace brenvoy::test
