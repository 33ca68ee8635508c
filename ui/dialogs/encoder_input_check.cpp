/*
 * Sorts typed text into the kind of output it describes and returns the first fault found, or
 * None. CheckServerAddress handles blanks and foreign characters first, then picks the Windows
 * Media, built-in or ordinary server check by the text's prefix. The checks below it rely on that
 * order: they cut up the address without looking for blanks again. Ports go through ParsePort and
 * limits through SmallNumber, so the number rules are the same everywhere.
 */
#include "ui/dialogs/encoder_input_check.h"

#include <algorithm>
#include <cstddef>

#include "platform/os/text_codec.h"

namespace {

bool IsDigits(std::string_view text) {
  // An empty text fails explicitly, since all_of is true for an empty range. Signs and blanks fail
  // as well.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number of at most 9 digits (so it never overflows); nullopt else.
std::optional<int> SmallNumber(std::string_view text) {
  // Nine digits give at most 999999999, which fits an int; leading zeros count towards the nine.
  if (!IsDigits(text) || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool IsBlank(std::string_view text) {
  // True for empty text too, which lets an empty address pass as a statistics-only output.
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

bool HasBlank(std::string_view text) {
  return text.find_first_of(" \t\r\n") != std::string_view::npos;
}

TInputFault CheckHost(std::string_view host) {
  if (host.empty()) return TInputFault::NoHost;
  if (!std::all_of(host.begin(), host.end(), IsHostChar)) return TInputFault::BadHost;
  return TInputFault::None;
}

// "WMA=" server "/" publishing point (push) or "WMA=" port ";" limit (pull).
TInputFault CheckWindowsMedia(std::string_view address) {
  if (!address.starts_with("WMA=")) return TInputFault::BadWindowsMedia;
  const std::string_view rest = address.substr(4);
  const auto slash = rest.rfind('/');
  if (slash != std::string_view::npos) {
    const std::string_view server = rest.substr(0, slash);
    const std::string_view point = rest.substr(slash + 1);
    // A web address ("http://host:port/point") ends its scheme in "//".
    const bool serverEmpty = server.empty() || server.ends_with(":/") || server.ends_with(":");
    return serverEmpty || point.empty() ? TInputFault::BadWindowsMedia : TInputFault::None;
  }
  const auto semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) return TInputFault::BadWindowsMedia;
  // No slash means the pull form: "8080;10" is port 8080 with limit 10.
  if (!ParsePort(rest.substr(0, semicolon))) return TInputFault::BadPort;
  const auto limit = SmallNumber(rest.substr(semicolon + 1));
  return limit && *limit >= 1 && *limit <= 50 ? TInputFault::None : TInputFault::BadWindowsMedia;
}

// "[IA]" or "[IL]", ":", port, and optionally ":" and a listener limit 0..1000.
TInputFault CheckInternal(std::string_view address) {
  if (!address.starts_with("[IA]:") && !address.starts_with("[IL]:")) return TInputFault::BadInternal;
  // Both prefixes are five characters long, the colon included.
  std::string_view rest = address.substr(5);
  const auto colon = rest.find(':');
  // Without a second colon, npos makes the port the whole rest.
  const std::string_view port = rest.substr(0, colon);
  if (!ParsePort(port)) return TInputFault::BadPort;
  if (colon == std::string_view::npos) return TInputFault::None;
  const std::string_view limitText = rest.substr(colon + 1);
  if (limitText.find(':') != std::string_view::npos) return TInputFault::SeveralColons;
  const auto limit = SmallNumber(limitText);
  // "[IA]:8000:" has an empty limit, which is no number and so is refused; leaving out the second
  // colon as well is fine.
  return limit && *limit <= 1000 ? TInputFault::None : TInputFault::BadInternal;
}

// host [":" port] then "/" mount (Icecast), or host ":" port ["," id] (Shoutcast).
TInputFault CheckServer(std::string_view address) {
  // Counted over the whole address, so a colon inside the mount is counted too.
  if (std::count(address.begin(), address.end(), ':') > 1) return TInputFault::SeveralColons;
  if (std::count(address.begin(), address.end(), ',') > 1) return TInputFault::SeveralCommas;
  // The host ends at the first colon or slash. A comma is not a divider here, so "host,1" is
  // checked as a host name and gives BadHost.
  const auto hostEnd = address.find_first_of(":/");
  const std::string_view host = address.substr(0, hostEnd);
  if (const TInputFault fault = CheckHost(host); fault != TInputFault::None) return fault;
  if (hostEnd == std::string_view::npos) return TInputFault::EmptyMount;  // a bare host is Icecast without mount
  std::string_view rest = address.substr(hostEnd);
  bool hasPort = false;
  if (rest.front() == ':') {
    const auto portEnd = rest.find_first_of("/,", 1);
    if (!ParsePort(rest.substr(1, portEnd == std::string_view::npos ? std::string_view::npos : portEnd - 1)))
      return TInputFault::BadPort;
    hasPort = true;
    rest = portEnd == std::string_view::npos ? std::string_view() : rest.substr(portEnd);
  }
  if (rest.empty()) return TInputFault::None;  // Shoutcast v1
  if (rest.front() == ',') {
    if (!hasPort) return TInputFault::BadPort;
    // Digits alone are required, with no bound on their number; "host:8000," fails because the id
    // is empty.
    return IsDigits(rest.substr(1)) ? TInputFault::None : TInputFault::BadStreamId;
  }
  // rest begins with "/": the mount point, which needs more than its "/".
  if (rest.find(',') != std::string_view::npos) return TInputFault::BadStreamId;
  return rest.size() > 1 ? TInputFault::None : TInputFault::EmptyMount;
}

}  // namespace

std::optional<int> ParsePort(std::string_view text) {
  const auto port = SmallNumber(text);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return port;
}

bool IsPlainAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // char may be signed; without the cast, bytes from 0x80 up would be negative.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7E;
  });
}

bool IsStationText(std::string_view text) {
  // Once the text is known to be valid UTF-8, bytes from 0x80 up belong to longer characters, so
  // the test below need look only for ASCII control codes.
  if (!platform::os::IsValidUtf8(text)) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

TInputFault CheckServerAddress(std::string_view address) {
  if (IsBlank(address)) return TInputFault::None;
  // Comes before the ASCII test so that a tab or line break is reported as Spaces, not as
  // NotPlainText.
  if (HasBlank(address)) return TInputFault::Spaces;
  if (!IsPlainAscii(address)) return TInputFault::NotPlainText;
  // Every output whose text begins "WMA" counts as Windows Media.
  if (address.starts_with("WMA")) return CheckWindowsMedia(address);
  // The prefixes are case-sensitive: "wma=..." goes to CheckServer, where "=" is not a host
  // character.
  if (address.starts_with("[I")) return CheckInternal(address);
  return CheckServer(address);
}

TInputFault CheckRelayHost(std::string_view host) {
  if (HasBlank(host)) return TInputFault::Spaces;
  if (!IsPlainAscii(host)) return TInputFault::NotPlainText;
  // A single colon is already too many here, as the relay host takes no port.
  if (std::count(host.begin(), host.end(), ':') > 0) return TInputFault::SeveralColons;
  if (std::count(host.begin(), host.end(), ',') > 0) return TInputFault::SeveralCommas;
  // An empty host gives NoHost, unlike an empty server address, which passes.
  return CheckHost(host);
}
