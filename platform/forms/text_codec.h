#pragma once
// Conversions between the program's UTF-8 texts, the UTF-16 code units that
// component text codes characters by, and the Windows-1252 bytes of older
// files without a byte-order mark.
#include <optional>
#include <string>
#include <string_view>

namespace platform::forms {

// Strict: nullopt for any byte sequence that is not valid UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);
// Lenient: every invalid byte becomes U+FFFD.
std::u16string Utf8ToUtf16Lossy(std::string_view utf8);
// nullopt when the units hold an unpaired surrogate.
std::optional<std::string> Utf16ToUtf8(std::u16string_view units);
// Windows-1252 bytes to UTF-8 (iconv); nullopt for bytes the code page leaves undefined.
std::optional<std::string> Windows1252ToUtf8(std::string_view bytes);

}  // namespace platform::forms
