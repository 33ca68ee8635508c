#pragma once
#include <filesystem>

namespace brenvoy::test {

// Writes a stereo 32-bit float WAV file with a sine tone of `left_hz` on the
// left and `right_hz` on the right, peak `amplitude`.
void WriteToneWav(const std::filesystem::path& file, int rate, double left_hz, double right_hz, double amplitude,
                  double seconds);

}  // namespace brenvoy::test
