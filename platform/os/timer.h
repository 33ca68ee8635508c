#pragma once
// Timers that fire on the main thread, from its event loop. Timers are
// created, changed and ended on the main thread; on another thread SetTimer
// returns 0 and Timer::Start does nothing. Timers due at the same time fire in
// the order they were started. A callback may end its own timer or others.
#include <chrono>
#include <cstdint>
#include <functional>

namespace platform::os {

// Identifies a timer; never reused within the process; 0 is "no timer".
using TimerId = std::uint32_t;

// Starts a timer that calls `callback` every `interval` until KillTimer.
TimerId SetTimer(std::chrono::milliseconds interval, std::function<void()> callback);
// Starts a timer that calls `callback` once after `interval`.
TimerId SetOneShotTimer(std::chrono::milliseconds interval, std::function<void()> callback);
// Ends a timer; false when it does not exist (never did, or ended already).
bool KillTimer(TimerId id);
bool IsTimerActive(TimerId id);

// A timer owned by one object: stopped when the object goes. Its callback may
// stop or restart it, but must not destroy the Timer object itself.
class Timer {
 public:
  Timer() = default;
  Timer(std::chrono::milliseconds interval, bool repeating, std::function<void()> callback)
      : interval_(interval), repeating_(repeating), callback_(std::move(callback)) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Changes take effect at the next Start; a running timer is restarted.
  void SetInterval(std::chrono::milliseconds interval);
  void SetRepeating(bool repeating) { repeating_ = repeating; }
  void SetCallback(std::function<void()> callback) { callback_ = std::move(callback); }

  // (Re)starts the timer from now.
  void Start();
  void Stop();
  // A one-shot timer is inactive once it has fired.
  bool IsActive() const { return IsTimerActive(id_); }
  std::chrono::milliseconds Interval() const { return interval_; }

 private:
  std::chrono::milliseconds interval_{0};
  bool repeating_ = true;
  std::function<void()> callback_;
  TimerId id_ = 0;
};

}  // namespace platform::os
