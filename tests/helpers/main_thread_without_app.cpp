// Checks that main-thread calls never hang when there is no application
// object: before it exists, and for a worker whose call is still waiting when
// it is destroyed. Exits 0 when every check holds, else prints what failed.
#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/os/internal/dispatch.h"
#include "platform/os/main_thread.h"
#include "platform/os/message_window.h"
#include "platform/os/timer.h"

namespace os = platform::os;
using namespace std::chrono_literals;

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

// Waits up to five seconds; a hang ends the helper with its own code.
void WaitOrDie(const std::atomic<bool>& flag, const char* what) {
  for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(1ms);
  if (!flag) {
    std::fprintf(stderr, "HANG: %s\n", what);
    std::_Exit(3);
  }
}

void ChecksWithoutApplication(const char* phase) {
  std::fprintf(stderr, "checks %s\n", phase);
  Check(!os::IsMainThread(), "no thread is the main thread");
  bool ran = false;
  Check(!os::RunInMainThread([&] { ran = true; }), "RunInMainThread reports that nothing ran");
  Check(!os::QueueInMainThread([&] { ran = true; }), "QueueInMainThread reports the closure dropped");
  Check(!ran, "no closure ran");
  Check(os::SetTimer(10ms, [] {}) == 0, "no timer without an event loop");

  os::MessageWindow window([](std::uint32_t, std::uintptr_t, std::intptr_t) -> std::intptr_t { return 9; });
  Check(!os::PostMessage(window.Handle(), 1, 0, 0), "a post without an event loop is refused");
  std::atomic<bool> returned{false};
  std::intptr_t answer = -1;
  std::thread sender([&] {
    answer = os::SendMessage(window.Handle(), 1, 0, 0);
    returned = true;
  });
  WaitOrDie(returned, "a send without a main thread");
  sender.join();
  Check(answer == 0, "a send without a main thread answers 0");
}

}  // namespace

int main(int argc, char** argv) {
  ChecksWithoutApplication("before the application object");
  std::atomic<bool> returned{false};
  bool result = true;
  std::thread worker;
  {
    QCoreApplication app(argc, argv);
    Check(os::IsMainThread(), "the application's thread is the main thread");
    worker = std::thread([&] {
      result = os::RunInMainThread([] { std::fprintf(stderr, "FAILED: a dropped call ran\n"); });
      returned = true;
    });
    for (int i = 0; i < 5000 && os::internal::PendingMainThreadCalls() == 0; ++i) std::this_thread::sleep_for(1ms);
    Check(os::internal::PendingMainThreadCalls() == 1, "the worker's call waits for the main thread");
    // The application object goes while the worker still waits.
  }
  WaitOrDie(returned, "a worker whose call waited when the application object went");
  worker.join();
  Check(!result, "the dropped call reports that it did not run");
  ChecksWithoutApplication("after the application object");
  return failures == 0 ? 0 : 1;
}
