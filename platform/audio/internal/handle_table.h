#pragma once
// The table that maps the layer's 32-bit handles to the objects behind them
// (channels, encoders, the split groups of a source). A look-up hands out a
// shared owner, so an object taken out of the table by one thread stays
// valid for another that found it just before; a stale or 0 handle finds
// nothing. The table's lock is never held while a callback runs; the only
// lock taken inside it is an object's own short lock, by the conditions given
// to TakeIf and Select (which only read the object).
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/audio/bass_defs.h"

namespace platform::audio::internal {

template <typename T>
class HandleTable {
 public:
  using Pointer = std::shared_ptr<T>;

  Pointer Find(DWORD handle) const {
    if (handle == 0) return nullptr;
    std::shared_lock lock(mutex_);
    const auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  void Insert(DWORD handle, Pointer object) {
    std::unique_lock lock(mutex_);
    objects_.insert_or_assign(handle, std::move(object));
  }

  // The object of `handle`, made by `make` and inserted when there is none.
  template <typename Make>
  Pointer FindOrInsert(DWORD handle, Make&& make) {
    std::unique_lock lock(mutex_);
    Pointer& slot = objects_[handle];
    if (!slot) slot = make();
    return slot;
  }

  // Takes the object of `handle` out of the table; null when it was not there
  // (so of two threads taking the same handle, exactly one gets it).
  Pointer Take(DWORD handle) {
    return TakeIf(handle, [](const T&) { return true; });
  }

  // Takes the object of `handle` out only when `condition` holds for it.
  template <typename Condition>
  Pointer TakeIf(DWORD handle, Condition&& condition) {
    std::unique_lock lock(mutex_);
    const auto it = objects_.find(handle);
    if (it == objects_.end() || !condition(*it->second)) return nullptr;
    Pointer object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

  // Every object for which `condition` holds, in no particular order.
  template <typename Condition>
  std::vector<Pointer> Select(Condition&& condition) const {
    std::shared_lock lock(mutex_);
    std::vector<Pointer> result;
    for (const auto& [handle, object] : objects_)
      if (condition(*object)) result.push_back(object);
    return result;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<DWORD, Pointer> objects_;
};

}  // namespace platform::audio::internal
