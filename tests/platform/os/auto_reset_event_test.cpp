#include "platform/os/auto_reset_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/platform/os/deadlock_guard.h"

namespace platform::os {
namespace {

using namespace std::chrono_literals;

TEST(AutoResetEventTest, SetsBeforeAWaitCountOnceAndTheWaitClearsTheEvent) {
  AutoResetEvent event;
  EXPECT_FALSE(event.WaitFor(10ms)) << "a new event is clear";
  event.Set();
  event.Set();
  EXPECT_TRUE(event.WaitFor(0ms));
  EXPECT_FALSE(event.WaitFor(20ms)) << "two Sets before one Wait count once";
}

TEST(AutoResetEventTest, WaitForGivesUpAfterItsTimeOut) {
  AutoResetEvent event;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.WaitFor(50ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 2s);
}

// A producer announces each item and sets the event; the waiter must see
// every item without a lost wake-up, whether it sleeps or is busy at the time.
TEST(AutoResetEventTest, NoWakeUpIsLostBetweenASetterAndASleepingWaiter) {
  DeadlockGuard guard(30s);
  constexpr int kItems = 200000;
  AutoResetEvent event;
  std::atomic<int> produced{0};
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      produced.fetch_add(1);
      event.Set();
      if (i % 1000 == 0) std::this_thread::sleep_for(50us);  // let the waiter fall asleep now and then
    }
  });
  int seen = 0;
  while (seen < kItems) {
    event.Wait();
    seen = produced.load();
  }
  producer.join();
  EXPECT_EQ(seen, kItems);
}

TEST(AutoResetEventTest, ASleepingWaiterWakesPromptly) {
  AutoResetEvent event;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    event.Wait();
    woke = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke.load());
  const auto start = std::chrono::steady_clock::now();
  event.Set();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace platform::os
