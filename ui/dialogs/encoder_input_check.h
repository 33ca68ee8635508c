#pragma once
// Checks of what the user types into the output editor before anything is
// written: a server address that the connection thread could never use, a
// port beyond 16 bits, or a station text that a server's HTTP headers cannot
// carry is refused with a message instead of being stored.
#include <optional>
#include <string_view>

enum class TInputFault {
  None,
  Spaces,           // blanks inside an address
  NotPlainText,     // characters outside printable ASCII
  SeveralColons,    // more than one ":" where one separates host and port
  SeveralCommas,    // more than one "," (Shoutcast v2 has one stream id)
  NoHost,           // nothing before the port or mount
  BadHost,          // a host name with characters other than letters, digits, "-", "." and "_"
  BadPort,          // a port that is missing, not a number, 0 or above 65535
  EmptyMount,       // an Icecast address without a mount point
  BadStreamId,      // a Shoutcast v2 stream id that is not a number
  BadInternal,      // a built-in server address other than "[IA]"/"[IL]" ":" port [":" limit 0..1000]
  BadWindowsMedia,  // a "WMA" address that is neither "WMA=" server "/" point nor "WMA=" port ";" limit 1..50
};

// The port text as a number 1..65535 (decimal digits only); nullopt else.
std::optional<int> ParsePort(std::string_view text);

// Printable ASCII only (0x20..0x7E); empty text passes.
bool IsPlainAscii(std::string_view text);

// A station text (name, genre, address, ...): valid UTF-8 without control
// characters, which would break the header line it is sent in. Letters of
// any language pass: each server kind gets them in its own encoding.
bool IsStationText(std::string_view text);

// An output's server text. Empty or blank text is a statistics-only output
// and passes.
TInputFault CheckServerAddress(std::string_view address);

// The relay server's host name of the statistics page (no port, no path).
TInputFault CheckRelayHost(std::string_view host);
