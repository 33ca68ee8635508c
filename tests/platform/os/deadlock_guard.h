#pragma once
// Ends the test program with a message when a test has not finished in time,
// so that a deadlock shows up as a failure instead of a hang.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform::os {

class DeadlockGuard {
 public:
  explicit DeadlockGuard(std::chrono::milliseconds limit)
      : watcher_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "DeadlockGuard: test still running after %lld ms\n",
                         static_cast<long long>(limit.count()));
            std::_Exit(99);
          }
        }) {}
  ~DeadlockGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    watcher_.join();
  }
  DeadlockGuard(const DeadlockGuard&) = delete;
  DeadlockGuard& operator=(const DeadlockGuard&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watcher_;  // last: starts after the members it uses
};

}  // namespace platform::os
