#pragma once
// An auto-reset event for one waiting thread: Set() from any thread (a
// real-time audio callback included) never blocks, never allocates and makes
// a system call only when the waiter actually sleeps; Wait() returns once per
// Set() that happened since the last return (several Sets before a Wait count
// as one) and clears the event.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform::os {

class AutoResetEvent {
 public:
  AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  // Signals the event; wakes the waiter when it sleeps.
  void Set() noexcept;
  // Sleeps until the event is set, then clears it.
  void Wait() noexcept;
  // As Wait, but gives up after `timeout`; true when the event was set.
  bool WaitFor(std::chrono::nanoseconds timeout) noexcept;

 private:
  // 0: clear; 1: set. The waiter sleeps on this word.
  std::atomic<std::uint32_t> state_{0};
  // The waiter is about to sleep or sleeps: Set must wake it.
  std::atomic<bool> sleeping_{false};
};

}  // namespace platform::os
