#pragma once
// Settings classes registered by their class name, so that an object can be
// created from the name a file gives. Registration happens in the module start
// code of the module that owns the class and is undone in its end code.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/forms/persistent.h"

namespace platform::forms {

using PersistentFactory = std::function<std::unique_ptr<Persistent>()>;

// Registers (or replaces) a class; names are compared without regard to case.
void RegisterClass(std::string_view className, PersistentFactory factory);
void UnregisterClass(std::string_view className);
bool IsClassRegistered(std::string_view className);
// A new object of the class; nullptr when it is not registered.
std::unique_ptr<Persistent> CreateRegisteredObject(std::string_view className);

}  // namespace platform::forms
