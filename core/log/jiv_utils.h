#pragma once
// The reporting path for code that must not touch the user interface: lines
// and title changes travel as messages to the report window (the program's
// hidden message window), whose handlers log and act on the main thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/os/message_window.h"

// Word parameter 0; long parameter the address of a `const std::string`
// holding the line as UTF-8, valid only while the message is handled (read it
// with LogLineFromParam).
inline constexpr std::uint32_t MsgLogLine = 0x8086;
// Both parameters 0.
inline constexpr std::uint32_t MsgTitleChanged = 0x8190;

// The window that receives MsgLogLine and MsgTitleChanged; 0 until set.
extern std::atomic<platform::os::WindowHandle> ReportWnd;

void SetReportWindow(platform::os::WindowHandle window);

// Any thread. Removes every CR and LF from the text and sends it as
// MsgLogLine to the report window: at once on the main thread, else queued
// for the main thread (the queued call keeps its own copy) while the caller
// returns at once. Without a report window, or when the window is gone by the
// time the line would be sent, the line is dropped and written to standard
// error; it never ends the program.
void ReportError(const std::string& text);

// Any thread, never waits: posts MsgTitleChanged to the report window when
// there is one (a post to a window that is gone is dropped).
void NotifyTitleChanged();

// The line carried by a MsgLogLine's long parameter.
const std::string& LogLineFromParam(std::intptr_t lparam);
