/*
 * Keeps a process-wide, mutex-guarded map from lower-cased class names to factories, which
 * registration fills and object creation looks up by name.
 */
#include "platform/forms/class_registry.h"

#include <map>
#include <mutex>

#include "platform/os/ascii.h"

namespace platform::forms {
namespace {

using platform::os::ToLower;

struct Registry {
  // Guards `classes`; it is not recursive, so nothing that may call back into the registry can run
  // while it is held.
  std::mutex mutex;
  std::map<std::string, PersistentFactory> classes;
};

// Created on first use, so no start-up code runs before main().
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterClass(std::string_view className, PersistentFactory factory) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.classes[ToLower(className)] = std::move(factory);
}

void UnregisterClass(std::string_view className) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.classes.erase(ToLower(className));
}

bool IsClassRegistered(std::string_view className) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.classes.contains(ToLower(className));
}

std::unique_ptr<Persistent> CreateRegisteredObject(std::string_view className) {
  PersistentFactory factory;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.classes.find(ToLower(className));
    if (it == r.classes.end()) return nullptr;
    // Copied so that the factory runs after the lock is released: it may then use the registry
    // itself, and a concurrent UnregisterClass cannot destroy it mid-call.
    factory = it->second;
  }
  // An empty factory can be registered; calling it would throw std::bad_function_call, so it gives
  // null like an unknown name.
  return factory ? factory() : nullptr;
}

}  // namespace platform::forms
