// Counting the allocations of a piece of work. A program that links the
// library allocation_counter gets a global operator new that counts every
// allocation made while counting is on (for every thread, or for the
// calling thread alone) and otherwise just allocates.
#pragma once

#include <atomic>

namespace brenvoy::test {

// Counting on for every thread.
extern std::atomic<bool> g_counting;
// Counting on for the calling thread.
extern thread_local bool t_counting;
// Allocations counted so far.
extern std::atomic<long> g_allocations;

}  // namespace brenvoy::test
