/*
 * Enciphers login texts with XTEA and writes them as lower-case hex. Each 8-byte block is
 * enciphered on its own with the same key, so no state passes between blocks or calls.
 */
#include "platform/audio/cast/xtea.h"

#include <cstdio>

namespace platform::audio::cast {
namespace {

std::uint32_t BigEndianWord(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// Works in place and relies on unsigned wrap-around. The sum must advance between the two halves,
// since each picks its key word from it.
void XteaEncipherBlock(std::uint32_t& v0, std::uint32_t& v1, const std::array<std::uint32_t, 4>& key) {
  constexpr std::uint32_t kDelta = 0x9E3779B9;
  std::uint32_t sum = 0;
  for (int round = 0; round < 32; ++round) {
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    sum += kDelta;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
  }
}

std::string XteaEncipherHex(std::string_view text, std::string_view key) {
  // A shorter key is filled up with zero bytes; bytes past the sixteenth are ignored.
  unsigned char key_bytes[16] = {};
  for (std::size_t i = 0; i < key.size() && i < 16; ++i) key_bytes[i] = static_cast<unsigned char>(key[i]);
  const std::array<std::uint32_t, 4> k = {BigEndianWord(key_bytes), BigEndianWord(key_bytes + 4),
                                          BigEndianWord(key_bytes + 8), BigEndianWord(key_bytes + 12)};
  std::string out;
  for (std::size_t pos = 0; pos < text.size(); pos += 8) {
    // Zeros pad the last block: 10 bytes of text give two blocks and 32 hex digits, while empty
    // text gives an empty string.
    unsigned char block[8] = {};
    for (std::size_t i = 0; i < 8 && pos + i < text.size(); ++i) block[i] = static_cast<unsigned char>(text[pos + i]);
    std::uint32_t v0 = BigEndianWord(block);
    std::uint32_t v1 = BigEndianWord(block + 4);
    XteaEncipherBlock(v0, v1, k);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", v0, v1);
    out += hex;
  }
  return out;
}

}  // namespace platform::audio::cast
