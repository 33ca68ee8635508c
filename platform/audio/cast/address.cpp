/*
 * Turns server text into a CastAddress and password text into Credentials. ParseCastAddress
 * settles the kind from the punctuation, cuts off the mount or stream id, and hands the front part
 * to SplitHostPort, which leaves the digits to ParsePort. A false result can leave the address
 * partly filled, so callers must not use it then.
 */
#include "platform/audio/cast/address.h"

#include "platform/audio/cast/text.h"

namespace platform::audio::cast {
namespace {

bool ParsePort(std::string_view text, std::uint16_t& port) {
  text = Trim(text);
  // Five digits at most keep the value at 99999 or below, so it cannot overflow before the range
  // check.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Splits "host:port" (host may be a bracketed IPv6 literal).
bool SplitHostPort(std::string_view text, std::string& host, std::uint16_t& port, bool port_required) {
  text = Trim(text);
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets are dropped: "[::1]:8000" gives host "::1" and rest ":8000".
    host.assign(text.begin() + 1, text.begin() + static_cast<std::ptrdiff_t>(close));
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    host = std::string(Trim(text.substr(0, colon)));
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (host.empty()) return false;
  // Without a port in the text the caller's `port` stays as it was, which is how "host/live" keeps
  // Icecast's 8000.
  if (rest.empty()) return !port_required;
  if (rest.front() != ':') return false;
  return ParsePort(rest.substr(1), port);
}

}  // namespace

bool ParseCastAddress(std::string_view server, CastAddress& address) {
  address = {};
  server = Trim(server);
  if (StartsWithNoCase(server, "http://")) server.remove_prefix(7);
  const auto colon = server.find(':');
  bool icecast = colon == std::string_view::npos;
  if (!icecast) icecast = server.substr(colon, 100).find('/') != std::string_view::npos;

  if (icecast) {
    address.kind = ServerKind::Icecast;
    const auto slash = server.find('/', server.find(']') == std::string_view::npos ? 0 : server.find(']'));
    address.mount = slash == std::string_view::npos ? "/" : std::string(Trim(server.substr(slash)));
    address.port = 8000;
    return SplitHostPort(server.substr(0, slash), address.host, address.port, false);
  }
  const auto comma = server.find(',');
  if (comma != std::string_view::npos) {
    address.kind = ServerKind::Shoutcast2;
    // "host:8000,2" gives sid "2", while "host:8000," falls back to "1".
    address.sid = std::string(Trim(server.substr(comma + 1)));
    if (address.sid.empty()) address.sid = "1";
    return SplitHostPort(server.substr(0, comma), address.host, address.port, true);
  }
  address.kind = ServerKind::Shoutcast1;
  return SplitHostPort(server, address.host, address.port, true);
}

Credentials SplitCredentials(std::string_view pass) {
  const auto colon = pass.find(':');
  // A colon at the very end is within range for substr, which gives an empty view, so "user:"
  // yields an empty password.
  if (colon == std::string_view::npos || pass.substr(colon + 1, 1) == "#") return {"", std::string(pass)};
  return {std::string(pass.substr(0, colon)), std::string(pass.substr(colon + 1))};
}

}  // namespace platform::audio::cast
