#pragma once
// Float samples to the 16-bit little-endian PCM the encoder programs read.
#include <cstddef>
#include <cstdint>

namespace platform::audio::enc {

// Scales by 32768, rounds to nearest (halves away from zero) and clips to
// -32768..32767 (NaN gives 0).
void FloatToS16(const float* in, std::int16_t* out, std::size_t count);

}  // namespace platform::audio::enc
