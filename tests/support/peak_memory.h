#pragma once
// Peak memory of a piece of work, for tests that bound what hostile input may
// cost.
#include <cstddef>
#include <functional>
#include <optional>

namespace brenvoy::test {

// Runs `work` in a forked child and returns how far the child's peak resident
// memory (VmHWM, reset through /proc/self/clear_refs just before) rose above
// what it held when `work` began, in bytes. Nothing when the child could not
// measure or did not finish (it crashed, or `work` threw). The child ends with
// _exit, so `work` must not rely on anything run at process end.
std::optional<std::size_t> PeakMemoryGrowth(const std::function<void()>& work);

}  // namespace brenvoy::test
