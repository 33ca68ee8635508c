/*
 * Builds and parses Ultravox messages: a caller appends received bytes to a buffer, takes whole
 * messages off its front and then reads the answer text from the payload.
 */
#include "platform/audio/cast/ultravox.h"

namespace platform::audio::cast {

std::string EncodeUvox(std::uint16_t type, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 7);
  out += static_cast<char>(0x5A);
  out += '\0';
  out += static_cast<char>(type >> 8);
  out += static_cast<char>(type & 0xFF);
  // The length field has 16 bits, so the caller must keep the payload within kUvoxMaxPayload.
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xFF);
  out += payload;
  out += '\0';
  return out;
}

UvoxTake TakeUvox(std::string& buffer, UvoxMessage& message) {
  if (buffer.empty()) return UvoxTake::NeedMore;
  if (static_cast<unsigned char>(buffer[0]) != 0x5A) return UvoxTake::Malformed;
  if (buffer.size() < 6) return UvoxTake::NeedMore;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(buffer[i])); };
  const std::size_t length = (byte(4) << 8) | byte(5);
  if (length > kUvoxMaxPayload) return UvoxTake::Malformed;
  // The buffer is left untouched until the message is complete, so the caller can append and
  // retry; a 5-byte payload needs 12 bytes.
  if (buffer.size() < 6 + length + 1) return UvoxTake::NeedMore;
  if (buffer[6 + length] != '\0') return UvoxTake::Malformed;
  message.type = static_cast<std::uint16_t>((byte(2) << 8) | byte(3));
  message.payload = buffer.substr(6, length);
  buffer.erase(0, 6 + length + 1);
  return UvoxTake::Taken;
}

std::string UvoxText(const UvoxMessage& message) {
  // Without a NUL, find gives npos and substr keeps the whole payload.
  const auto nul = message.payload.find('\0');
  return message.payload.substr(0, nul);
}

}  // namespace platform::audio::cast
