#pragma once
// A plug-in's own editor, open inside a window of the program. The editor
// lives on a thread of its own, which opens it, keeps calling its idle
// operation (plug-ins on Linux handle their window's events there) and closes
// it: every call of the editor comes from that one thread, and the program's
// user interface thread never runs plug-in drawing code.
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "platform/audio/vst_host/plugin_calls.h"

namespace platform::audio::vst {

class EditorSession {
 public:
  // Opens the editor inside the X11 window `parent`; null when there is no X
  // display, `parent` is no window on it, or the plug-in does not open its
  // editor. The plug-in talks to the display named by $DISPLAY.
  static std::unique_ptr<EditorSession> Open(PluginCalls& calls, std::uintptr_t parent);

  // Closes the editor (before its parent window goes: the plug-in's window
  // is a child of it) and ends the thread.
  ~EditorSession();
  EditorSession(const EditorSession&) = delete;
  EditorSession& operator=(const EditorSession&) = delete;

 private:
  explicit EditorSession(PluginCalls& calls) : calls_(calls) {}
  void Run(std::stop_token stop, std::uintptr_t parent, std::promise<bool>& opened);

  PluginCalls& calls_;
  std::jthread thread_;
};

// Whether the X display named by $DISPLAY answers.
bool X11DisplayReachable();
// Whether `window` is a window on the X display named by $DISPLAY.
bool IsX11Window(std::uintptr_t window);

}  // namespace platform::audio::vst
