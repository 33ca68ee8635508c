#pragma once
// Port numbers as people type them: into a form, into a server address, into
// the port text of the built-in server. One grammar for all of them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::os {

// A port number typed into a form or found in an address: one to five
// decimal digits with blanks around them, 1 to 65535. Anything else (a sign,
// a blank inside, letters) is no port.
std::optional<std::uint16_t> ParsePortNumber(std::string_view text);

// The port a listening socket is asked for: a port number as above, or 0 for
// "any free port", which blank text and a zero ask for.
std::optional<std::uint16_t> ParseListenPort(std::string_view text);

}  // namespace platform::os
