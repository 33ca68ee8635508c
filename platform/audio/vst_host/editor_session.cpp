#include "platform/audio/vst_host/editor_session.h"

#include <pthread.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

namespace platform::audio::vst {
namespace {

// How often the editor gets its idle call: smooth enough for meters and
// knobs, rare enough to cost nothing.
constexpr auto kIdleInterval = std::chrono::milliseconds(30);

}  // namespace

bool X11DisplayReachable() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool connected = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return connected;
}

bool IsX11Window(std::uintptr_t window) {
  if (window == 0 || window > UINT32_MAX) return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool connected = xcb_connection_has_error(connection) == 0;
  bool exists = false;
  if (connected) {
    xcb_generic_error_t* error = nullptr;
    const auto cookie = xcb_get_window_attributes(connection, static_cast<xcb_window_t>(window));
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(connection, cookie, &error);
    exists = reply != nullptr;
    std::free(reply);
    std::free(error);
  }
  xcb_disconnect(connection);
  return exists;
}

std::unique_ptr<EditorSession> EditorSession::Open(PluginCalls& calls, std::uintptr_t parent) {
  // A plug-in whose parent window is not there would meet an X error, which
  // ends the whole program unless the plug-in handles it.
  if (!IsX11Window(parent)) return nullptr;
  std::unique_ptr<EditorSession> session(new EditorSession(calls));
  std::promise<bool> opened;
  std::future<bool> result = opened.get_future();
  session->thread_ = std::jthread([raw = session.get(), parent, opened = std::move(opened)](
                                      std::stop_token stop) mutable { raw->Run(stop, parent, opened); });
  if (!result.get()) return nullptr;
  return session;
}

void EditorSession::Run(std::stop_token stop, std::uintptr_t parent, std::promise<bool>& opened) {
  pthread_setname_np(pthread_self(), "vst editor");
  const bool open = calls_.Dispatch(kPluginEditorOpen, 0, 0, reinterpret_cast<void*>(parent)) != 0;
  opened.set_value(open);
  if (!open) return;
  // Waits between idle calls that end early when the session closes.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    calls_.Dispatch(kPluginEditorIdle);
    wake.wait_for(lock, stop, kIdleInterval, [] { return false; });
  }
  calls_.Dispatch(kPluginEditorClose);
}

EditorSession::~EditorSession() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace platform::audio::vst
