#pragma once
// Small text helpers shared by the cast clients and the built-in server.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/ascii.h"
#include "platform/os/text_codec.h"

namespace platform::audio::cast {

// The text with every CR and LF removed: a station text can never start a
// header line of its own. Capped at `max_bytes` (header lines of some servers
// must stay under 4096 bytes).
std::string StripLineBreaks(std::string_view text, std::size_t max_bytes = 1024);

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string UrlEncode(std::string_view text);

std::string Base64(std::string_view bytes);

using platform::os::IsValidUtf8;

// Titles reach the layer in UTF-8 or in the system code page (Windows-1252),
// as the caller chose. Valid UTF-8 is kept; anything else is read as
// Windows-1252 and converted.
std::string ToUtf8(std::string_view text);

// UTF-8 text to Latin-1, characters beyond it as '?'. Text that is not valid
// UTF-8 is taken to be in the system code page already and kept.
std::string Utf8ToLatin1(std::string_view text);

// The longest title sent anywhere, in bytes: more than any player shows, and
// well inside one ICY metadata block (4080 bytes) and a request line.
inline constexpr std::size_t kMaxTitleBytes = 1024;

// A title as every server gets it: control characters (CR and LF above all,
// which could end a request or header line) become spaces, and the text is
// capped at kMaxTitleBytes without splitting a UTF-8 character. The bytes are
// otherwise kept as they are, in whichever encoding the caller chose.
std::string CleanTitle(std::string_view title);

// Escapes &, <, >, " and ' for XML text and attribute values.
std::string XmlEscape(std::string_view text);

// Whether `part` (ASCII) occurs in `text`, letter case ignored.
bool ContainsNoCase(std::string_view text, std::string_view part);

using platform::os::EqualsNoCase;
using platform::os::StartsWithNoCase;
using platform::os::Trim;

}  // namespace platform::audio::cast
