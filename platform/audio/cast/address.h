#pragma once
// The server address forms of a cast connection and the credential text.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::audio::cast {

enum class ServerKind { Shoutcast1, Icecast, Shoutcast2 };

struct CastAddress {
  ServerKind kind = ServerKind::Icecast;
  std::string host;
  std::uint16_t port = 0;
  std::string mount;  // Icecast: starts with "/"
  std::string sid;    // Shoutcast v2 stream id
};

// Tells the kinds apart the way the program classifies the same text: a "/"
// among the up to 100 characters from the first ":" on, or no ":" at all, is
// Icecast; otherwise a "," anywhere is Shoutcast v2, else Shoutcast v1. A
// leading "http://" is ignored. False for a text that names no usable host
// and port.
bool ParseCastAddress(std::string_view server, CastAddress& address);

// "user:password" gives both; a text without ":" is a password alone. The
// Shoutcast form "password:#sid" is no user name: it stays a password.
struct Credentials {
  std::string user;
  std::string password;
};
Credentials SplitCredentials(std::string_view pass);

}  // namespace platform::audio::cast
