/*
 * Maps numeric handles to shared window states and brings messages for them to the main thread. A
 * post goes through the event loop and holds its window weakly. A send runs the handler directly
 * when already on the main thread; otherwise it queues a synchronous call, records it in the
 * window's state and waits. Destroying a window unregisters the handle first, then marks the state
 * dead and drops the recorded calls, which wakes their senders.
 */
#include "platform/os/message_window.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "platform/os/internal/dispatch.h"
#include "platform/os/main_thread.h"

namespace platform::os {

struct WindowState {
  explicit WindowState(MessageHandler h) : handler(std::move(h)) {}

  MessageHandler handler;
  std::atomic<bool> alive{true};
  std::mutex mutex;  // guards pending_sends and the change of `alive`
  // Weak, so a finished send is not kept alive by the window it went to.
  std::vector<std::weak_ptr<internal::SyncCall>> pending_sends;
};

namespace {

class WindowRegistry {
 public:
  static WindowRegistry& Instance() {
    static WindowRegistry registry;
    return registry;
  }

  WindowHandle Add(std::shared_ptr<WindowState> state) {
    std::lock_guard lock(mutex_);
    // Checked before the increment: handles run from 1 to 4294967295, and wrapping round would
    // yield 0 and then handles already given out.
    if (last_handle_ == std::numeric_limits<WindowHandle>::max()) {
      throw std::runtime_error("No window handle left");
    }
    const WindowHandle handle = ++last_handle_;
    windows_.emplace(handle, std::move(state));
    return handle;
  }

  void Remove(WindowHandle handle) {
    std::lock_guard lock(mutex_);
    windows_.erase(handle);
  }

  std::shared_ptr<WindowState> Find(WindowHandle handle) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(handle);
    return it == windows_.end() ? nullptr : it->second;
  }

 private:
  WindowRegistry() = default;

  std::mutex mutex_;
  std::unordered_map<WindowHandle, std::shared_ptr<WindowState>> windows_;
  WindowHandle last_handle_ = 0;
};

// Main thread. The caller holds `state`, so a handler that destroys its own
// window finishes on a live object.
std::intptr_t Deliver(const std::shared_ptr<WindowState>& state, std::uint32_t msg, std::uintptr_t wparam,
                      std::intptr_t lparam) {
  // A queued closure can still hold the state after its window is destroyed; the handler must not
  // run then.
  if (!state->alive) return 0;
  return state->handler(msg, wparam, lparam);
}

std::optional<std::intptr_t> SendUntil(WindowHandle window, std::uint32_t msg, std::uintptr_t wparam,
                                       std::intptr_t lparam, std::chrono::steady_clock::time_point deadline) {
  const std::shared_ptr<WindowState> state = WindowRegistry::Instance().Find(window);
  if (!state) return std::nullopt;
  if (IsMainThread()) return Deliver(state, msg, wparam, lparam);

  // The call may only run while we wait below, so it can write our local.
  std::intptr_t result = 0;
  auto call = std::make_shared<internal::SyncCall>(
      [&result, state, msg, wparam, lparam] { result = Deliver(state, msg, wparam, lparam); });
  {
    // Checking and recording under one lock leaves no gap: either the destructor finds this call
    // in the list and drops it, or this send sees the window dead and never queues.
    std::lock_guard lock(state->mutex);
    if (!state->alive) return std::nullopt;
    // Calls of finished sends have expired; clearing them here keeps the list from growing with
    // every send.
    std::erase_if(state->pending_sends, [](const auto& weak) { return weak.expired(); });
    state->pending_sends.push_back(call);
  }
  if (!internal::EnqueueSync(call)) return std::nullopt;
  // On time-out a pending call is marked dropped and will not run later, while a running one is
  // waited for, so the reference to the local result stays valid.
  call->Wait(deadline);
  if (!call->Completed()) return std::nullopt;
  return result;
}

}  // namespace

MessageWindow::MessageWindow(MessageHandler handler)
    : state_(std::make_shared<WindowState>(std::move(handler))) {
  handle_ = WindowRegistry::Instance().Add(state_);
}

MessageWindow::~MessageWindow() {
  WindowRegistry::Instance().Remove(handle_);
  std::vector<std::weak_ptr<internal::SyncCall>> pending;
  {
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
    pending.swap(state_->pending_sends);
  }
  // Release every thread still waiting in a send to this window.
  for (const auto& weak : pending) {
    // Drop changes only a pending call. A handler that destroys its own window is already running,
    // so its sender still gets the result.
    if (const auto call = weak.lock()) call->Drop();
  }
}

bool IsWindow(WindowHandle window) { return window != 0 && WindowRegistry::Instance().Find(window) != nullptr; }

bool PostMessage(WindowHandle window, std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
  const std::shared_ptr<WindowState> state = WindowRegistry::Instance().Find(window);
  if (!state) return false;
  return internal::PostToEventLoop([weak = std::weak_ptr<WindowState>(state), msg, wparam, lparam] {
    if (const auto target = weak.lock()) Deliver(target, msg, wparam, lparam);
  });
}

std::intptr_t SendMessage(WindowHandle window, std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
  // A failed send and a handler that returned 0 look the same here; SendMessageTimeout keeps them
  // apart.
  return SendUntil(window, msg, wparam, lparam, std::chrono::steady_clock::time_point::max()).value_or(0);
}

std::optional<std::intptr_t> SendMessageTimeout(WindowHandle window, std::uint32_t msg, std::uintptr_t wparam,
                                                std::intptr_t lparam, std::chrono::milliseconds timeout) {
  return SendUntil(window, msg, wparam, lparam, internal::DeadlineAfter(timeout));
}

}  // namespace platform::os
