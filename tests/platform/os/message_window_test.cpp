/*
 * Checks windows that exist only to receive messages: posts are queued for the main thread, while
 * sends wait for the handler's answer. Workers post or send to a window's handle, and the main
 * thread delivers by running the event loop or by serving calls. A recording handler notes the
 * arguments and the thread, and its computed answer shows that a reply belongs to its message. The
 * remaining tests cover windows that vanish before, during or after a delivery.
 */
#include "platform/os/message_window.h"

#include <gtest/gtest.h>

#include <QEventLoop>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/os/internal/dispatch.h"
#include "platform/os/main_thread.h"
#include "tests/platform/os/deadlock_guard.h"

namespace platform::os {
namespace {

using namespace std::chrono_literals;

// `lparam` is stored as a bare number; when it carries an address, the test must keep the object
// alive until it looks at it.
struct Received {
  std::uint32_t msg;
  std::uintptr_t wparam;
  std::intptr_t lparam;
  std::thread::id thread;
};

// A window that records what it gets and answers msg + wparam.
struct RecordingWindow {
  // Declared before `window`, so it exists before the handler can run and is destroyed after the
  // window.
  std::vector<Received> received;
  // The handler holds `this`, so a RecordingWindow must stay at its address for as long as its
  // window lives.
  std::unique_ptr<MessageWindow> window = std::make_unique<MessageWindow>(
      [this](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) -> std::intptr_t {
        received.push_back({msg, wparam, lparam, std::this_thread::get_id()});
        return static_cast<std::intptr_t>(msg + wparam);
      });
  WindowHandle Handle() const { return window->Handle(); }
};

// Returns both when `done` holds and when the time is up, without saying which, so callers check
// the result themselves.
void RunEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QEventLoop loop;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) loop.processEvents(QEventLoop::AllEvents, 1);
}

// Waits (without serving) until a worker's call is queued for the main thread.
bool WaitForPendingCall() {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Only looks at the count: serving here would deliver the very call that the test wants to keep
  // waiting.
  while (internal::PendingMainThreadCalls() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(MessageWindowTest, PostsFromAnyThreadArriveOnTheMainThreadInOrder) {
  DeadlockGuard guard(10s);
  RecordingWindow target;
  std::thread worker([&] {
    for (std::uintptr_t i = 0; i < 100; ++i) {
      // Post 3 carries 3 and -3, which shows that negative values survive and that the two
      // parameters stay together.
      EXPECT_TRUE(PostMessage(target.Handle(), 0x8086, i, -static_cast<std::intptr_t>(i)));
    }
  });
  // A plain join is enough, because a post does not wait for the main thread.
  worker.join();
  EXPECT_TRUE(target.received.empty()) << "a post must not run inside the poster's call";
  RunEventLoopUntil([&] { return target.received.size() == 100; }, 5s);
  ASSERT_EQ(target.received.size(), 100u);
  for (std::uintptr_t i = 0; i < 100; ++i) {
    EXPECT_EQ(target.received[i].wparam, i);
    EXPECT_EQ(target.received[i].lparam, -static_cast<std::intptr_t>(i));
    EXPECT_EQ(target.received[i].thread, std::this_thread::get_id());
  }
}

TEST(MessageWindowTest, PostsToAWindowThatIsGoneAreDropped) {
  RecordingWindow target;
  const WindowHandle handle = target.Handle();
  int late_calls = 0;
  {
    MessageWindow short_lived([&](std::uint32_t, std::uintptr_t, std::intptr_t) -> std::intptr_t {
      ++late_calls;
      return 0;
    });
    // The post is accepted while the window lives, but the block ends before the event loop has
    // run, so it is still queued when its window goes.
    EXPECT_TRUE(PostMessage(short_lived.Handle(), 1, 0, 0));
  }
  PostMessage(handle, 2, 0, 0);  // a marker that the event loop got this far
  RunEventLoopUntil([&] { return !target.received.empty(); }, 5s);
  // The marker was posted later, so once it has arrived the earlier post has had its turn. Without
  // it, zero calls could merely mean that the loop had not got there yet.
  EXPECT_EQ(late_calls, 0);
  EXPECT_FALSE(PostMessage(0, 1, 0, 0));
}

TEST(MessageWindowTest, HandlesAreNeverReused) {
  WindowHandle previous = 0;
  for (int i = 0; i < 50; ++i) {
    MessageWindow window([](std::uint32_t, std::uintptr_t, std::intptr_t) -> std::intptr_t { return 0; });
    // Each window is gone before the next is made, yet the handles must keep rising. Starting from
    // 0 also shows that the first handle is not 0, which stands for no window.
    EXPECT_GT(window.Handle(), previous);
    EXPECT_TRUE(IsWindow(window.Handle()));
    previous = window.Handle();
  }
  EXPECT_FALSE(IsWindow(previous));
  EXPECT_FALSE(IsWindow(0));
}

TEST(MessageWindowTest, SendOnTheMainThreadRunsAtOnce) {
  RecordingWindow target;
  EXPECT_EQ(SendMessage(target.Handle(), 10, 5, 0), 15);
  ASSERT_EQ(target.received.size(), 1u);
  // A time-out of zero still gets the answer 10 + 1 = 11, because on the main thread there is
  // nothing to wait for.
  EXPECT_EQ(SendMessageTimeout(target.Handle(), 10, 1, 0, 0ms), 11);
  EXPECT_EQ(SendMessage(0, 10, 5, 0), 0);
}

TEST(MessageWindowTest, SendFromAWorkerWaitsForTheMainThreadsAnswer) {
  DeadlockGuard guard(10s);
  RecordingWindow target;
  std::intptr_t answer = 0;
  std::string text = "line";
  std::thread worker([&] {
    // The parameter may point at the sender's data: it is used before the send returns.
    answer = SendMessage(target.Handle(), 0x8086, 0, reinterpret_cast<std::intptr_t>(&text));
  });
  JoinServingMainThread(worker);
  EXPECT_EQ(answer, 0x8086);
  ASSERT_EQ(target.received.size(), 1u);
  EXPECT_EQ(target.received[0].thread, std::this_thread::get_id());
  // `text` belongs to the test body and not to the worker, so the address is still good after the
  // join.
  EXPECT_EQ(*reinterpret_cast<std::string*>(target.received[0].lparam), "line");
}

TEST(MessageWindowTest, DestroyingTheWindowReleasesAWaitingSend) {
  DeadlockGuard guard(10s);
  auto target = std::make_unique<RecordingWindow>();
  std::atomic<bool> returned{false};
  // Starts at -1 to tell "no answer yet" from the 0 of a send whose window went away. Had the
  // handler run, the answer would be 7 + 7 = 14.
  std::intptr_t answer = -1;
  // The handle is copied before the thread starts, so the worker never touches `target` while the
  // main thread destroys its window.
  std::thread worker([&, handle = target->Handle()] {
    answer = SendMessage(handle, 7, 7, 0);
    returned = true;
  });
  // Without this wait the window could be gone before the send began, and the test would only
  // cover sending to a dead handle.
  ASSERT_TRUE(WaitForPendingCall());
  target->window.reset();  // destroyed while the send waits
  // The worker returns without any help from the main thread.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned);
  worker.join();
  EXPECT_EQ(answer, 0);
  // Gives anything left of the released send a chance to run, so the empty record below means
  // something.
  ServeMainThreadCalls();
  EXPECT_TRUE(target->received.empty());
}

TEST(MessageWindowTest, ASendThatTimesOutIsWithdrawn) {
  DeadlockGuard guard(10s);
  RecordingWindow target;
  // Starts with a value, so that an empty result must come from the send.
  std::optional<std::intptr_t> timed_out = 1;
  std::thread worker([&] { timed_out = SendMessageTimeout(target.Handle(), 3, 0, 0, 30ms); });
  worker.join();  // the main thread serves nothing meanwhile
  EXPECT_FALSE(timed_out.has_value());
  ServeMainThreadCalls();
  // The condition never holds, so the loop runs for the full 20 ms. Together with the serving call
  // above, this tries both ways in which the withdrawn message could still arrive.
  RunEventLoopUntil([] { return false; }, 20ms);
  EXPECT_TRUE(target.received.empty()) << "a withdrawn message must never reach the handler";

  std::optional<std::intptr_t> answered;
  std::thread second([&] { answered = SendMessageTimeout(target.Handle(), 3, 4, 0, 5s); });
  JoinServingMainThread(second);
  EXPECT_EQ(answered, 7);
}

TEST(MessageWindowTest, AHandlerMayDestroyItsOwnWindow) {
  std::unique_ptr<MessageWindow> window;
  int calls = 0;
  window = std::make_unique<MessageWindow>([&](std::uint32_t, std::uintptr_t, std::intptr_t) -> std::intptr_t {
    ++calls;
    // Destroys the window whose handler is running. `calls` is counted before this, and afterwards
    // only a constant is returned, so the closure uses none of its captures once its window is
    // gone.
    window.reset();
    return 5;
  });
  const WindowHandle handle = window->Handle();
  EXPECT_EQ(SendMessage(handle, 1, 0, 0), 5);
  // The handle is dead by now: the answer is 0 and the handler is not entered a second time.
  EXPECT_EQ(SendMessage(handle, 1, 0, 0), 0);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace platform::os
