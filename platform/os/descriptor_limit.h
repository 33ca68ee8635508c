#pragma once
// The process's limit on open descriptors.
//
// Every listener of the built-in server, every encoder pipe and every cast
// connection takes a descriptor. The soft limit many systems start programs
// with (1024) is far below what the hard limit allows, so the program raises
// it once at start; children inherit the raised limit.
#include <cstdint>

namespace platform::os {

// Raises the soft limit on open descriptors to the hard limit. Returns the
// soft limit in force afterwards (unchanged when raising failed).
std::uint64_t RaiseDescriptorLimit();

// The soft limit on open descriptors now in force.
std::uint64_t DescriptorLimit();

}  // namespace platform::os
