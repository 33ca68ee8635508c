#pragma once
// Peak memory of a piece of work, for tests that bound what hostile input may
// cost.
#include <cstddef>
#include <functional>
#include <optional>

namespace brenvoy::test {

// How many times the memory of the same work a sanitizer build takes (shadow
// memory, quarantined blocks): bounds in tests are multiplied by it.
inline constexpr std::size_t kSanitizerMemoryFactor =
#if defined(__SANITIZE_THREAD__)
    6;
#elif defined(__SANITIZE_ADDRESS__)
    2;
#else
    1;
#endif

// Runs `work` in a forked child and returns how far the child's peak resident
// memory (VmHWM, reset through /proc/self/clear_refs just before) rose above
// what it held when `work` began, in bytes. Nothing when the child could not
// measure or did not finish (it crashed, or `work` threw). The child ends with
// _exit, so `work` must not rely on anything run at process end.
std::optional<std::size_t> PeakMemoryGrowth(const std::function<void()>& work);

}  // namespace brenvoy::test
