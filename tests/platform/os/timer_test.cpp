/*
 * Runs timers against a real Qt event loop on the thread that runs the tests and checks order,
 * repetition, ids, thread ownership and the owning Timer class. Callbacks run while one of the two
 * loop helpers processes events, so a test sets its timers first and then drives the loop, either
 * until a condition holds or for a fixed span that shows nothing more happens. Callbacks and
 * checks share plain variables without locks because both run on that one thread.
 */
#include "platform/os/timer.h"

#include <gtest/gtest.h>

#include <QEventLoop>

#include <thread>
#include <vector>

#include "tests/platform/os/deadlock_guard.h"

namespace platform::os {
namespace {

using namespace std::chrono_literals;

void RunEventLoopFor(std::chrono::milliseconds span) {
  QEventLoop loop;
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) loop.processEvents(QEventLoop::AllEvents, 1);
}

// Returns without a word when the timeout passes first, so the caller must check the condition
// again afterwards.
void RunEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QEventLoop loop;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) loop.processEvents(QEventLoop::AllEvents, 1);
}

TEST(TimerTest, OneShotTimersFireOnTheMainThreadInTheOrderTheyAreDue) {
  DeadlockGuard guard(10s);
  std::vector<int> fired;
  std::vector<std::thread::id> threads;
  const auto record = [&](int n) {
    return [&, n] {
      fired.push_back(n);
      threads.push_back(std::this_thread::get_id());
    };
  };
  // Set out of order, so firing in creation order would fail. The two timers due at 45 ms record
  // 45 and 46, which shows that equal due times keep the order of setting.
  const TimerId late = SetOneShotTimer(60ms, record(60));
  const TimerId early = SetOneShotTimer(10ms, record(10));
  const TimerId middle = SetOneShotTimer(30ms, record(30));
  const TimerId same_a = SetOneShotTimer(45ms, record(45));
  const TimerId same_b = SetOneShotTimer(45ms, record(46));
  EXPECT_TRUE(late && early && middle && same_a && same_b);
  EXPECT_TRUE(IsTimerActive(early));
  RunEventLoopUntil([&] { return fired.size() == 5; }, 5s);
  EXPECT_EQ(fired, (std::vector<int>{10, 30, 45, 46, 60}));
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_FALSE(IsTimerActive(early)) << "a one-shot timer ends after it fired";
  EXPECT_FALSE(KillTimer(early));
}

TEST(TimerTest, ARepeatingTimerRunsUntilItKillsItself) {
  DeadlockGuard guard(10s);
  int ticks = 0;
  TimerId id = 0;
  // The callback takes id by reference, because its value exists only after SetTimer has returned.
  id = SetTimer(5ms, [&] {
    if (++ticks == 3) {
      EXPECT_TRUE(KillTimer(id));
    }
  });
  ASSERT_NE(id, 0u);
  RunEventLoopUntil([&] { return ticks >= 3; }, 5s);
  // Leaves room for about eight more 5 ms periods, so a timer that survived its kill would raise
  // the count.
  RunEventLoopFor(40ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(IsTimerActive(id));
}

TEST(TimerTest, IdsAreNeverReused) {
  const TimerId first = SetTimer(1000ms, [] {});
  ASSERT_TRUE(KillTimer(first));
  const TimerId second = SetTimer(1000ms, [] {});
  EXPECT_GT(second, first);
  EXPECT_FALSE(KillTimer(first));
  EXPECT_TRUE(KillTimer(second));
}

TEST(TimerTest, TimersBelongToTheMainThread) {
  // Both start with the values the checks reject, so the test passes only if the worker's calls
  // overwrite them.
  TimerId from_worker = 1;
  bool killed = true;
  const TimerId mine = SetTimer(1000ms, [] {});
  std::thread([&] {
    from_worker = SetTimer(5ms, [] {});
    killed = KillTimer(mine);
  }).join();
  EXPECT_EQ(from_worker, 0u);
  EXPECT_FALSE(killed);
  EXPECT_TRUE(KillTimer(mine));
}

TEST(TimerTest, AnOwnedTimerStopsWithItsOwner) {
  DeadlockGuard guard(10s);
  int ticks = 0;
  {
    Timer timer(5ms, true, [&] { ++ticks; });
    timer.Start();
    EXPECT_TRUE(timer.IsActive());
    RunEventLoopUntil([&] { return ticks >= 2; }, 5s);
  }
  const int at_destruction = ticks;
  RunEventLoopFor(30ms);
  EXPECT_EQ(ticks, at_destruction);
}

TEST(TimerTest, AnOwnedOneShotTimerCanBeRestartedAndStopped) {
  DeadlockGuard guard(10s);
  int ticks = 0;
  Timer timer(10ms, false, [&] { ++ticks; });
  timer.Start();
  RunEventLoopUntil([&] { return ticks == 1; }, 5s);
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(timer.IsActive());
  timer.Start();
  timer.Stop();
  RunEventLoopFor(30ms);
  EXPECT_EQ(ticks, 1);
  // A callback that restarts its own timer.
  timer.SetCallback([&] {
    // One outside start gives three firings: the count goes from 1 to 2 and 3, restarting each
    // time, and at 4 the timer is left stopped.
    if (++ticks < 4) timer.Start();
  });
  timer.Start();
  RunEventLoopUntil([&] { return ticks == 4; }, 5s);
  EXPECT_EQ(ticks, 4);
}

}  // namespace
}  // namespace platform::os
