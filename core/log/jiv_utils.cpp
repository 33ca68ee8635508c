/*
 * Turns an error text into a single line and brings it to the report window, directly on the main
 * thread or through a queued call from elsewhere. Lines that cannot be delivered go to standard
 * error.
 */
#include "core/log/jiv_utils.h"

#include <algorithm>
#include <cstdio>

#include "platform/os/main_thread.h"

std::atomic<platform::os::WindowHandle> ReportWnd{0};

namespace {

void DropLine(const std::string& line) { std::fprintf(stderr, "Brenvoy (not logged): %s\n", line.c_str()); }

// On the main thread, where windows are made and destroyed, so the window
// cannot go between the check and the send.
void SendLogLine(platform::os::WindowHandle window, const std::string& line) {
  if (!platform::os::IsWindow(window)) {
    DropLine(line);
    return;
  }
  // Passes the address of the caller's string, which works because SendMessage returns only after
  // the message is handled.
  platform::os::SendMessage(window, MsgLogLine, 0, reinterpret_cast<std::intptr_t>(&line));
}

}  // namespace

void SetReportWindow(platform::os::WindowHandle window) { ReportWnd = window; }

void ReportError(const std::string& text) {
  std::string line = text;
  std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
  // Read once, so the check and the send use the same window even if another thread changes
  // ReportWnd.
  const platform::os::WindowHandle window = ReportWnd;
  if (window == 0) {
    DropLine(line);
    return;
  }
  if (platform::os::IsMainThread()) {
    SendLogLine(window, line);
    return;
  }
  if (!platform::os::QueueInMainThread([window, line] { SendLogLine(window, line); })) DropLine(line);
}

void NotifyTitleChanged() {
  const platform::os::WindowHandle window = ReportWnd;
  if (window != 0) platform::os::PostMessage(window, MsgTitleChanged, 0, 0);
}

const std::string& LogLineFromParam(std::intptr_t lparam) { return *reinterpret_cast<const std::string*>(lparam); }
