#include "platform/audio/enc/pcm.h"

#include <bit>

namespace platform::audio::enc {

static_assert(std::endian::native == std::endian::little, "the PCM written to encoders is little-endian");

void FloatToS16(const float* in, std::int16_t* out, std::size_t count) {
  // Written without library calls so that the compiler can vectorise it.
  for (std::size_t i = 0; i < count; ++i) {
    float v = in[i] * 32768.0f;
    v = v == v ? v : 0.0f;  // NaN
    v = v > 32767.0f ? 32767.0f : v;
    v = v < -32768.0f ? -32768.0f : v;
    out[i] = static_cast<std::int16_t>(static_cast<int>(v + (v >= 0.0f ? 0.5f : -0.5f)));
  }
}

}  // namespace platform::audio::enc
