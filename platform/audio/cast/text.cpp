#include "platform/audio/cast/text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace platform::audio::cast {

std::string StripLineBreaks(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  // Text in the system code page is cut at a byte, UTF-8 between characters.
  out.resize(IsValidUtf8(out) ? platform::os::Utf8CutLength(out, max_bytes) : std::min(out.size(), max_bytes));
  return out;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Titles in the system code page may hold the bytes Windows-1252 leaves
// undefined; they must still go out, so they become U+FFFD.
std::string ToUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  return platform::os::Windows1252ToUtf8Lossy(text);
}

std::string Utf8ToLatin1(std::string_view text) {
  if (!IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = *platform::os::DecodeUtf8(text, pos);
    out += cp < 0x100 ? static_cast<char>(cp) : '?';
  }
  return out;
}

std::string CleanTitle(std::string_view title) {
  // Text in the system code page is cut at a byte; UTF-8 only between characters.
  const std::size_t keep =
      IsValidUtf8(title) ? platform::os::Utf8CutLength(title, kMaxTitleBytes) : std::min(title.size(), kMaxTitleBytes);
  std::string out(title.substr(0, keep));
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return out;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  return platform::os::ToLower(text).find(platform::os::ToLower(part)) != std::string::npos;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace platform::audio::cast
