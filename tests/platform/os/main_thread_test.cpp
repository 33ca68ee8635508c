/*
 * Checks how worker threads hand closures to the main thread, which runs them while it waits in a
 * serving call or from Qt's event loop. In the usual pattern a worker asks for calls while the
 * test body, which is the main thread, serves them and then compares what the closures recorded.
 * Where the two sides could block each other, a DeadlockGuard turns the hang into a failure. The
 * last test runs a separate helper program and judges it by its exit code.
 */
#include "platform/os/main_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "tests/platform/os/deadlock_guard.h"

namespace platform::os {
namespace {

using namespace std::chrono_literals;

// `order++` hands out 0 and then 1, and -1 would mean that a closure had not run. Even the queued
// call must have run by the time it returns here.
TEST(MainThreadTest, OnTheMainThreadCallsRunAtOnce) {
  ASSERT_TRUE(IsMainThread());
  int order = 0;
  int run_at = -1;
  int queued_at = -1;
  EXPECT_TRUE(RunInMainThread([&] { run_at = order++; }));
  EXPECT_TRUE(QueueInMainThread([&] { queued_at = order++; }));
  EXPECT_EQ(run_at, 0);
  EXPECT_EQ(queued_at, 1);
}

TEST(MainThreadTest, AWorkerIsNotTheMainThread) {
  bool worker_says = true;
  std::thread([&] { worker_says = IsMainThread(); }).join();
  EXPECT_FALSE(worker_says);
}

// A worker that needs the main thread while the main thread waits for it.
TEST(MainThreadTest, JoiningAWorkerThatCallsRunInMainThreadDoesNotDeadlock) {
  // Declared first and so destroyed last: the time limit also covers the join in the destructor of
  // `second`.
  DeadlockGuard guard(10s);
  const auto main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  bool seen_after_return = false;
  std::thread worker([&] {
    int value = 0;
    EXPECT_TRUE(RunInMainThread([&] {
      ran_on = std::this_thread::get_id();
      value = 42;
    }));
    seen_after_return = value == 42;  // the call had finished when it returned
  });
  // A plain join would block here while the worker waits for this thread to run its closure.
  JoinServingMainThread(worker);
  EXPECT_FALSE(worker.joinable());
  EXPECT_EQ(ran_on, main_id);
  EXPECT_TRUE(seen_after_return);

  std::jthread second([&] { RunInMainThread([&] { ran_on = std::this_thread::get_id(); }); });
  // Clearing this after the thread has started cannot wipe out its result, because the closure
  // runs only once this thread serves calls.
  ran_on = {};
  JoinServingMainThread(second);
  EXPECT_EQ(ran_on, main_id);
}

TEST(MainThreadTest, WaitServingReturnsWhenTheWorkerIsDoneAndTimesOutOtherwise) {
  DeadlockGuard guard(10s);
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    // `finished` is set only after five calls have been served, so the wait below must run
    // closures and not merely sleep.
    for (int i = 0; i < 5; ++i) RunInMainThread([] {});
    finished = true;
  });
  EXPECT_TRUE(WaitServingMainThread([&] { return finished.load(); }, 5s));
  worker.join();

  const auto start = std::chrono::steady_clock::now();
  // The condition never holds, so only the time-out can end this wait. No upper bound is checked,
  // as a busy machine may take longer.
  EXPECT_FALSE(WaitServingMainThread([] { return false; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(MainThreadTest, QueuedAndSynchronousCallsRunInTheOrderHandedOver) {
  DeadlockGuard guard(10s);
  std::vector<int> order;  // touched by the main thread only
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    for (int i = 0; i < 300; ++i) {
      // Every fiftieth call, 49, 99 and so on up to 299, waits for its result; the others are only
      // queued. A waiting call that overtook the queued ones would put 49 ahead of smaller
      // numbers.
      if (i % 50 == 49) {
        RunInMainThread([&order, i] { order.push_back(i); });
      } else {
        QueueInMainThread([&order, i] { order.push_back(i); });
      }
    }
    finished = true;
  });
  EXPECT_TRUE(WaitServingMainThread([&] { return finished && order.size() == 300; }, 5s));
  worker.join();
  ASSERT_EQ(order.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(order[i], i);
}

TEST(MainThreadTest, TheEventLoopRunsQueuedCalls) {
  DeadlockGuard guard(10s);
  std::atomic<int> ran{0};
  std::thread worker([&] {
    for (int i = 0; i < 10; ++i) QueueInMainThread([&] { ++ran; });
  });
  worker.join();  // plain join: the calls are queued, not waited for
  QEventLoop loop;
  // The limit on turns ends the loop if a call got lost, and the check below then fails.
  for (int spins = 0; ran < 10 && spins < 5000; ++spins) {
    loop.processEvents(QEventLoop::AllEvents, 1);
  }
  EXPECT_EQ(ran, 10);
}

TEST(MainThreadTest, ManyWorkersAreServedOneCallAtATime) {
  DeadlockGuard guard(20s);
  long counter = 0;  // unsynchronised on purpose: only the main thread touches it
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) EXPECT_TRUE(RunInMainThread([&] { ++counter; }));
    });
  }
  for (auto& worker : workers) JoinServingMainThread(worker);
  // 8 workers with 200 calls each make 1600. Two closures running at once could lose an increment
  // and leave the total short.
  EXPECT_EQ(counter, 8 * 200);
}

TEST(MainThreadTest, AnExceptionStaysOnTheMainThread) {
  DeadlockGuard guard(10s);
  // Starts as true, so the false expected below can only come from the call.
  bool run_result = true;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    run_result = RunInMainThread([] { throw std::runtime_error("closure failed"); });
    // An int is not a std::exception, so a handler for that type alone would let this one through.
    QueueInMainThread([] { throw 7; });
    finished = true;
  });
  EXPECT_TRUE(WaitServingMainThread([&] { return finished.load(); }, 5s));
  worker.join();
  // The worker did not wait for its queued closure, so that may still be pending when `finished`
  // is set. Serving here makes sure it throws before the checks.
  ServeMainThreadCalls();
  EXPECT_FALSE(run_result);
  int after = 0;
  // After two throwing closures the next call must still be served as usual.
  std::thread next([&] { RunInMainThread([&] { after = 1; }); });
  JoinServingMainThread(next);
  EXPECT_EQ(after, 1);
}

// The application object cannot be destroyed inside this test program, so a
// helper program runs those checks.
TEST(MainThreadTest, WithoutAnApplicationObjectNothingHangs) {
  IgnoreSigpipe();
  // The helper is expected in the same folder as this test program, whatever the current directory
  // is.
  const auto helper = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "main_thread_without_app";
  ASSERT_TRUE(std::filesystem::exists(helper)) << helper;
  ProcessOptions options;
  options.argv = {helper.string()};
  options.stderr_mode = StdioMode::Pipe;
  std::error_code error;
  Process process = Process::Start(options, error);
  ASSERT_TRUE(process.Valid()) << error.message();
  std::string output;
  char buffer[512];
  // Reads until the helper closes its error stream, and only then waits for it. In the other order
  // a helper with much to say could fill the pipe and never end. The text explains a failure in
  // the checks below.
  for (ssize_t n; (n = read(process.Stderr().Get(), buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  const auto status = process.WaitFor(10s);
  ASSERT_TRUE(status.has_value()) << output;
  EXPECT_TRUE(status->exited) << output;
  EXPECT_EQ(status->code, 0) << output;
}

}  // namespace
}  // namespace platform::os
