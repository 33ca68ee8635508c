#pragma once
// Checks that no callback runs after the call that stops it has returned:
// the callback counts itself as late when it starts or ends after Closed().
#include <atomic>
#include <chrono>
#include <thread>

namespace brenvoy::test {

class CallbackGuard {
 public:
  // To be called from the callback; stays inside for `hold` so that a stop
  // racing with it is caught.
  void Enter(std::chrono::microseconds hold = std::chrono::microseconds(500)) {
    calls_.fetch_add(1);
    if (closed_.load()) late_.fetch_add(1);
    std::this_thread::sleep_for(hold);
    if (closed_.load()) late_.fetch_add(1);
  }
  void Closed() { closed_ = true; }
  void Reopen() {
    closed_ = false;
    calls_ = 0;
  }
  int calls() const { return calls_.load(); }
  int late() const { return late_.load(); }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<int> calls_{0};
  std::atomic<int> late_{0};
};

}  // namespace brenvoy::test
