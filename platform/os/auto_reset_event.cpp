#include "platform/os/auto_reset_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace platform::os {
namespace {

// The event sits on a futex directly: std::atomic::wait spins and yields
// before it sleeps, which costs more than a whole audio feed waking fifty
// times a second, and it has no time-out.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* relative) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}

void FutexWakeOne(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

timespec ToTimespec(std::chrono::nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

}  // namespace

void AutoResetEvent::Set() noexcept {
  // Only a sleeping waiter needs the system call. The waiter announces its
  // sleep before it checks the state one last time, so either it sees this
  // store or this load sees its announcement.
  if (state_.exchange(1) == 0 && sleeping_.load()) FutexWakeOne(state_);
}

void AutoResetEvent::Wait() noexcept {
  while (state_.exchange(0) == 0) {
    sleeping_.store(true);
    if (state_.load() == 0) FutexWait(state_, 0, nullptr);
    sleeping_.store(false);
  }
}

bool AutoResetEvent::WaitFor(std::chrono::nanoseconds timeout) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (state_.exchange(0) == 0) {
    const auto left = deadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    const timespec relative = ToTimespec(left);
    sleeping_.store(true);
    if (state_.load() == 0) FutexWait(state_, 0, &relative);
    sleeping_.store(false);
  }
  return true;
}

}  // namespace platform::os
