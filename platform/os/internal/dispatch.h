#pragma once
// Shared machinery of main_thread, message_window and timer: synchronous calls
// that the main thread serves from its event loop and from its waits.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::os::internal {

// A call that a waiting thread handed to the main thread.
class SyncCall {
 public:
  enum class State { Pending, Running, Done, Dropped };

  explicit SyncCall(std::function<void()> fn) : fn_(std::move(fn)) {}

  // Main thread: runs the call unless it was dropped. True when it ran to its end.
  void Run();
  // Any thread: drops the call unless it already runs or ran. Returns the
  // state after that.
  State Drop();
  // Waits until the call ran or was dropped, or the deadline passed. At the
  // deadline a pending call is dropped; a running one is waited for, because
  // its caller's data must outlive it. Returns the final state.
  State Wait(std::chrono::steady_clock::time_point deadline);
  bool Completed() const;  // ran without an escaping exception

 private:
  std::function<void()> fn_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Pending;
  bool threw_ = false;
};

// Hands a synchronous call to the main thread. False when there is no main
// thread (the call is then dropped).
bool EnqueueSync(const std::shared_ptr<SyncCall>& call);

// Puts `fn` on the main thread's event loop (served by the loop only, never by
// waits). False when there is no main thread.
bool PostToEventLoop(std::function<void()> fn);

// Runs `fn`, catching and reporting anything it throws. True when it returned.
bool RunGuarded(const std::function<void()>& fn, const char* what);

// A deadline `timeout` from now, saturated so that huge time-outs mean "never".
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout);

// Wakes a main thread that waits in WaitServingMainThread.
void WakeMainThreadWaiters();

// How many calls wait for the main thread right now (for tests).
std::size_t PendingMainThreadCalls();

}  // namespace platform::os::internal
