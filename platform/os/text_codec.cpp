/*
 * Converts by walking the input once, turning it into code points and appending each one in the
 * target encoding. DecodeAll, EncodeAll and ConvertWindows1252 hold the loops behind the strict
 * and lossy pairs: their flag decides whether invalid input ends the conversion with nullopt or
 * puts U+FFFD in its place. UTF-8 input goes through DecodeUtf8, which moves the position forward
 * even when it fails, and the loops rely on that to end.
 */
#include "platform/os/text_codec.h"

#include <array>
#include <cstdint>

namespace platform::os {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // The 20 bits left after the subtraction are split in two halves: U+1F600 gives 0xF600, hence
    // 0xD83D and 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

std::optional<std::u16string> DecodeAll(std::string_view utf8, bool lossy) {
  std::u16string out;
  // Enough for the whole result: a byte yields at most one unit, and a four-byte sequence only
  // two.
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto cp = DecodeUtf8(utf8, pos);
    if (!cp && !lossy) return std::nullopt;
    AppendUtf16(out, cp.value_or(kReplacement));
  }
  return out;
}

std::optional<std::string> EncodeAll(std::u16string_view units, bool lossy) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (IsHighSurrogate(cp) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      // The increment consumes the low surrogate, so the loop does not meet it again as an
      // unpaired one. 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
      if (!lossy) return std::nullopt;
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// Code points of the bytes 0x80..0x9F (0 = undefined); the other bytes are
// their own code points.
constexpr std::array<std::uint16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::optional<char32_t> Windows1252CodePoint(unsigned char byte) {
  if (byte < 0x80 || byte >= 0xA0) return byte;
  // Zero can mark a gap because byte 0 itself has already returned above.
  if (kCp1252High[byte - 0x80] == 0) return std::nullopt;
  return kCp1252High[byte - 0x80];
}

std::optional<std::string> ConvertWindows1252(std::string_view bytes, bool lossy) {
  std::string out;
  out.reserve(bytes.size());
  for (const unsigned char byte : bytes) {
    const auto cp = Windows1252CodePoint(byte);
    if (!cp && !lossy) return std::nullopt;
    AppendUtf8(out, cp.value_or(kReplacement));
  }
  return out;
}

// The byte of `cp` in Windows-1252, nothing when the code page lacks it.
std::optional<char> Windows1252Byte(char32_t cp) {
  // Code points 0x80..0x9F are left out here: those byte values stand for other characters, such
  // as 0x80 for U+20AC, so the table is searched instead.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (std::size_t i = 0; i < kCp1252High.size(); ++i) {
    if (kCp1252High[i] != 0 && kCp1252High[i] == cp) return static_cast<char>(0x80 + i);
  }
  return std::nullopt;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes 0xE2 0x82 0xAC: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// `pos` must lie inside `text`, since the lead byte is read without a check.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int extra = 0;
  char32_t cp = 0;
  // The smallest value that needs this length; a lower result is an overlong form, as 0xC0 0x80 is
  // for 0.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (pos + extra >= text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (int i = 1; i <= extra; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: 0xE2
      // "AB" loses no letter.
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // Moved before the value is checked, so an encoded surrogate such as 0xED 0xA0 0x80 gives one
  // replacement, not three.
  pos += static_cast<std::size_t>(extra) + 1;
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!DecodeUtf8(text, pos)) return false;
  }
  return true;
}

std::size_t Utf8CutLength(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text.size();
  // `text[cut]` is the first byte dropped; while it is a continuation byte, the cut would split a
  // sequence. For "a" plus the three bytes of U+20AC and a limit of 3, the cut backs up to 1.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a continuation byte
  return cut;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8) { return DecodeAll(utf8, false); }

// Dereferencing is sound because DecodeAll returns nullopt only when `lossy` is false.
std::u16string Utf8ToUtf16Lossy(std::string_view utf8) { return *DecodeAll(utf8, true); }

std::optional<std::string> Utf16ToUtf8(std::u16string_view units) { return EncodeAll(units, false); }

std::string Utf16ToUtf8Lossy(std::u16string_view units) { return *EncodeAll(units, true); }

std::optional<std::string> Windows1252ToUtf8(std::string_view bytes) { return ConvertWindows1252(bytes, false); }

std::string Windows1252ToUtf8Lossy(std::string_view bytes) { return *ConvertWindows1252(bytes, true); }

std::string Utf8ToWindows1252Lossy(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto cp = DecodeUtf8(utf8, pos);
    out.push_back(cp ? Windows1252Byte(*cp).value_or('?') : '?');
  }
  return out;
}

}  // namespace platform::os
