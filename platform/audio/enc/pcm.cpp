#include "platform/audio/enc/pcm.h"

#include <bit>
#include <cmath>

namespace platform::audio::enc {

static_assert(std::endian::native == std::endian::little, "the PCM written to encoders is little-endian");

void FloatToS16(const float* in, std::int16_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    float v = in[i] * 32768.0f;
    if (!(v > -32768.0f)) v = std::isnan(v) ? 0.0f : -32768.0f;  // also catches NaN
    if (v > 32767.0f) v = 32767.0f;
    out[i] = static_cast<std::int16_t>(std::lrintf(v));
  }
}

}  // namespace platform::audio::enc
