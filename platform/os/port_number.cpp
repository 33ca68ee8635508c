/*
 * Parses typed port numbers through one shared digit reader, on top of which each public function
 * sets its own range.
 */
#include "platform/os/port_number.h"

#include "platform/os/ascii.h"

namespace platform::os {
namespace {

// The value of one to five decimal digits with blanks around them.
std::optional<unsigned> SmallDecimal(std::string_view text) {
  text = Trim(text);
  // Five digits give at most 99999, so the sum cannot overflow. Leading zeros count: "00080" is
  // 80, but "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::uint16_t> ParsePortNumber(std::string_view text) {
  const auto value = SmallDecimal(text);
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint16_t> ParseListenPort(std::string_view text) {
  // Blank text must be caught first, because SmallDecimal refuses it.
  if (Trim(text).empty()) return std::uint16_t{0};
  const auto value = SmallDecimal(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace platform::os
