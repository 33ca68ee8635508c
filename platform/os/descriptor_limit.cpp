/*
 * Reads and raises the soft RLIMIT_NOFILE limit of the process; both functions return 0 when it
 * cannot be read.
 */
#include "platform/os/descriptor_limit.h"

#include <sys/resource.h>

#include <limits>

namespace platform::os {
namespace {

std::uint64_t AsCount(rlim_t value) {
  // No limit becomes the largest 64-bit count, so callers can compare results as plain numbers.
  if (value == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return AsCount(limit.rlim_cur);
}

std::uint64_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return AsCount(limit.rlim_cur);
}

}  // namespace platform::os
