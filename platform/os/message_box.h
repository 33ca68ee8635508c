#pragma once
// Message boxes of the program's lower layers. The user interface installs a
// handler that shows a real box on the main thread; until then (and in tests)
// the text goes to standard error, so no message is ever lost or blocks.
#include <functional>
#include <string>

namespace platform::os {

enum class MessageIcon { None, Information, Warning, Error };

using MessageBoxHandler =
    std::function<void(const std::string& text, const std::string& caption, MessageIcon icon)>;

// Shows a message (main thread). Returns once the user closed it.
void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon);

// Installs the handler; an empty handler restores the standard-error fallback.
void SetMessageBoxHandler(MessageBoxHandler handler);

}  // namespace platform::os
