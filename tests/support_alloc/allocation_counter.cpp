// The replacement of the global operator new behind allocation_counter.h. It
// lives in a library of its own: only the programs that count allocations
// link it, so every other program keeps the standard allocator.
#include "tests/support/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace brenvoy::test {
std::atomic<bool> g_counting{false};
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
}  // namespace brenvoy::test

namespace {
void* Allocate(std::size_t size) noexcept {
  using namespace brenvoy::test;
  if (g_counting.load(std::memory_order_relaxed) || t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
}  // namespace

// Every unaligned form, so that a sanitizer's own versions never pair with ours.
void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
