/*
 * Converts text between UTF-8 and UTF-16 with its own bit arithmetic, and from Windows-1252
 * through iconv. Both UTF-8 entry points share one decoding loop that takes a code point at a time
 * and appends it as one or two units; they differ only in whether a bad sequence ends the
 * conversion or becomes U+FFFD. The way back from UTF-16 has no lossy form and fails on an
 * unpaired surrogate.
 */
#include "platform/forms/text_codec.h"

#include <cerrno>
#include <iconv.h>
#include <memory>

namespace platform::forms {
namespace {

// Decodes one UTF-8 sequence at `pos`; returns the code point or -1 when the
// sequence is invalid (overlong forms, surrogates and values past U+10FFFF included).
long DecodeOne(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int extra = 0;
  long cp = 0;
  // The smallest code point that needs this sequence length. The bytes C0 80 decode to 0, which is
  // below 0x80, and are refused as overlong.
  long minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return -1;
  }
  if (pos + extra >= s.size()) {
    ++pos;
    return -1;
  }
  for (int i = 1; i <= extra; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: E2
      // 41 42 gives one error, then "A" and "B".
      ++pos;
      return -1;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // The position moves past the whole sequence before the range test, so a well-formed but
  // forbidden value counts as one error, not one per byte.
  pos += static_cast<std::size_t>(extra) + 1;
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

void AppendUnits(std::u16string& out, long cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // U+1F600 leaves 0xF600 here; its upper ten bits give D83D and its lower ten DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

std::optional<std::u16string> Decode(std::string_view utf8, bool strict) {
  std::u16string out;
  // Enough for any input, since no UTF-8 sequence yields more units than it has bytes.
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    long cp = DecodeOne(utf8, pos);
    if (cp < 0) {
      if (strict) return std::nullopt;
      cp = 0xFFFD;
    }
    AppendUnits(out, cp);
  }
  return out;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8) { return Decode(utf8, true); }

// Decode returns nothing only in strict mode, so the result can be dereferenced here.
std::u16string Utf8ToUtf16Lossy(std::string_view utf8) { return *Decode(utf8, false); }

std::optional<std::string> Utf16ToUtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    unsigned long cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Reverses the split and steps over the low half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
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
  return out;
}

std::optional<std::string> Windows1252ToUtf8(std::string_view bytes) {
  iconv_t raw = iconv_open("UTF-8", "WINDOWS-1252");
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Takes ownership only after the test for -1, which iconv_open returns on failure and which must
  // not be closed.
  std::unique_ptr<void, IconvCloser> cd(raw);
  // A Windows-1252 character takes at most three bytes in UTF-8, as the euro sign does: 80 becomes
  // E2 82 AC.
  std::string out(bytes.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* dst = out.data();
  std::size_t outLeft = out.size();
  if (iconv(raw, &in, &inLeft, &dst, &outLeft) == static_cast<std::size_t>(-1)) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace platform::forms
