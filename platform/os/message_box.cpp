/*
 * Routes a message to the installed handler, or to standard error while none is set, with a mutex
 * guarding the shared handler.
 */
#include "platform/os/message_box.h"

#include <cstdio>
#include <mutex>

namespace platform::os {
namespace {
std::mutex g_mutex;
MessageBoxHandler g_handler;

const char* IconWord(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Information: return "information";
    case MessageIcon::Warning: return "warning";
    case MessageIcon::Error: return "error";
    case MessageIcon::None: break;
  }
  return "message";
}
}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard lock(g_mutex);
  g_handler = std::move(handler);
}

void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) {
  MessageBoxHandler handler;
  {
    std::lock_guard lock(g_mutex);
    // The copy lets the handler run without the lock, so it may itself show a message or replace
    // the handler without deadlocking.
    handler = g_handler;
  }
  if (handler) {
    handler(text, caption, icon);
    return;
  }
  std::fprintf(stderr, "[%s] %s%s%s\n", IconWord(icon), caption.c_str(), caption.empty() ? "" : ": ",
               text.c_str());
}

}  // namespace platform::os
