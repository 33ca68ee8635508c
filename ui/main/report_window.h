#pragma once
// The program's hidden report window: the one place where other threads hand
// work to the main thread. Worker threads' log lines (MsgLogLine), the output
// engine's connection results (MsgOutputEvent) and the notice that the title
// changed (MsgTitleChanged) arrive here; the title is also handed to every
// output from here, every 2 s and after such a notice.
//
// Everything here runs on the main thread.
#include <cstdint>
#include <string>

#include "platform/os/message_window.h"

class TQVXWndProc {
 public:
  // Creates the hidden window when there is none. The main window calls it
  // at its creation, before it makes the window the report window.
  static void Init();
  // Destroys the window; messages still posted to it are dropped.
  static void DeInit();

  // What the window does with a message: the three messages above, 0 for
  // anything else.
  static std::intptr_t WndProc(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam);
  // MsgOutputEvent: a failed start stops its output, a connected one is logged.
  static void WMOutputEvent(std::uintptr_t wParam, std::intptr_t lParam);
  // Starts the title reader once, takes its title and hands it to every
  // output (their NewTitle, under the output lock) and to the title updater.
  static void DistributeTitle();

  // The title distributed last; the status window shows it as the track.
  static const std::string& TrackTitle();
};

// The hidden window's handle, 0 while there is none.
extern platform::os::WindowHandle MessageWnd;
