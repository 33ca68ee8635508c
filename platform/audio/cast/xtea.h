#pragma once
// XTEA (32 rounds, delta 0x9E3779B9) as Shoutcast v2 servers use it to
// protect the source login: key = the server's cipher key padded with zeros
// to 16 bytes (four big-endian words); text padded with zeros to whole 8-byte
// blocks (two big-endian words each); every enciphered block as "%08x%08x".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::audio::cast {

void XteaEncipherBlock(std::uint32_t& v0, std::uint32_t& v1, const std::array<std::uint32_t, 4>& key);

std::string XteaEncipherHex(std::string_view text, std::string_view key);

}  // namespace platform::audio::cast
