#pragma once
// Plug-in paths come as UTF-16 from the program's callers.
#include <optional>
#include <string>
#include <string_view>

namespace platform::audio::vst {

// UTF-8 of UTF-16 text; none when it holds an unpaired surrogate.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

}  // namespace platform::audio::vst
