#pragma once
// Hidden message windows: a handler that runs on the main thread and receives
// messages posted or sent to its handle from any thread.
//
// A handle is a 32-bit number that is never reused within the process (0 is
// "no window"), so a message meant for a destroyed window never reaches a
// newer one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform::os {

using WindowHandle = std::uint32_t;

using MessageHandler = std::function<std::intptr_t(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam)>;

struct WindowState;

// Created, used and destroyed on the main thread. Destroying the window drops
// every message still posted to it and releases every thread still waiting in
// a send to it (those sends return 0 / nothing).
class MessageWindow {
 public:
  explicit MessageWindow(MessageHandler handler);
  ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  WindowHandle Handle() const { return handle_; }

 private:
  WindowHandle handle_ = 0;
  std::shared_ptr<WindowState> state_;
};

// True while a window with this handle exists.
bool IsWindow(WindowHandle window);

// Queues a message for the window's handler and returns at once (any thread).
// False when the window does not exist; a message still queued when the
// window is destroyed is dropped. Posted messages are delivered by the main
// thread's event loop in the order posted.
bool PostMessage(WindowHandle window, std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam);

// Runs the window's handler on the main thread and returns its result. On the
// main thread the handler runs at once; on another thread the call waits until
// the main thread handled it (from its event loop or a serving wait). Returns
// 0 when the window does not exist or is destroyed before it handled the
// message; the parameters need to stay valid only until the call returns.
std::intptr_t SendMessage(WindowHandle window, std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam);

// As SendMessage, but gives up after `timeout`: then, or when the window does
// not exist or is destroyed first, returns nothing. A message not yet handled
// at the time-out is withdrawn; one whose handler is already running is waited
// for and its result returned.
std::optional<std::intptr_t> SendMessageTimeout(WindowHandle window, std::uint32_t msg, std::uintptr_t wparam,
                                                std::intptr_t lparam, std::chrono::milliseconds timeout);

}  // namespace platform::os
