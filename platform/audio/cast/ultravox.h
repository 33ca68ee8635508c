#pragma once
// Ultravox 2.1 framing as Shoutcast v2 uses it: 0x5A, 0x00, type (16-bit big
// endian), payload length (16-bit big endian), payload, 0x00.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::audio::cast {

inline constexpr std::size_t kUvoxMaxPayload = 16377;

struct UvoxMessage {
  std::uint16_t type = 0;
  std::string payload;
};

std::string EncodeUvox(std::uint16_t type, std::string_view payload);

enum class UvoxTake { Taken, NeedMore, Malformed };
// Takes one message from the front of a byte stream buffer.
UvoxTake TakeUvox(std::string& buffer, UvoxMessage& message);

// A server answer's text: the payload up to its terminating NUL.
std::string UvoxText(const UvoxMessage& message);

}  // namespace platform::audio::cast
