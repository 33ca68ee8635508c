#pragma once
// Conversions between the program's UTF-8 texts, UTF-16 code units (component
// text, the wide-character entry points of the audio layer) and the
// Windows-1252 bytes of older files and of callers using the system code page.
// Each conversion comes strict (nullopt for invalid input) or lossy (invalid
// input becomes U+FFFD), as the caller's format demands.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::os {

// Appends the UTF-8 bytes of `cp` (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

// Decodes the UTF-8 sequence at `pos` and moves `pos` past it. Invalid
// sequences (overlong forms, surrogates and values past U+10FFFF included)
// give nullopt; `pos` then moves one byte when the sequence is cut short or
// malformed, and past the whole sequence when only its value is invalid.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& pos);

bool IsValidUtf8(std::string_view text);

// The longest length up to `max_bytes` at which `text` can be cut without
// splitting a UTF-8 sequence.
std::size_t Utf8CutLength(std::string_view text, std::size_t max_bytes);

// Strict: nullopt for any byte sequence that is not valid UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);
// Lenient: every invalid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16Lossy(std::string_view utf8);

// Strict: nullopt when the units hold an unpaired surrogate.
std::optional<std::string> Utf16ToUtf8(std::u16string_view units);
// Lenient: every unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8Lossy(std::u16string_view units);

// Strict: nullopt for the bytes the code page leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D).
std::optional<std::string> Windows1252ToUtf8(std::string_view bytes);
// Lenient: the undefined bytes become U+FFFD.
std::string Windows1252ToUtf8Lossy(std::string_view bytes);

// UTF-8 to Windows-1252: every character the code page lacks, and every byte
// of an invalid UTF-8 sequence, becomes "?"; nothing else is lost.
std::string Utf8ToWindows1252Lossy(std::string_view utf8);

}  // namespace platform::os
