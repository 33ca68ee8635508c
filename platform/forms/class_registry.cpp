#include "platform/forms/class_registry.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace platform::forms {
namespace {

std::string Folded(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Registry {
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
  r.classes[Folded(className)] = std::move(factory);
}

void UnregisterClass(std::string_view className) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.classes.erase(Folded(className));
}

bool IsClassRegistered(std::string_view className) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.classes.contains(Folded(className));
}

std::unique_ptr<Persistent> CreateRegisteredObject(std::string_view className) {
  PersistentFactory factory;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.classes.find(Folded(className));
    if (it == r.classes.end()) return nullptr;
    factory = it->second;
  }
  return factory ? factory() : nullptr;
}

}  // namespace platform::forms
