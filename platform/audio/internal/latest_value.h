#pragma once
// Hands the newest value of a settings record from a control thread to one
// real-time reader without a lock the reader could wait on, and without
// allocating: three preallocated slots. The writer fills the slot it owns and
// swaps it with the shared middle slot; the reader swaps the middle slot with
// its own when the middle one holds something it has not seen. Values the
// reader never picked up are simply overwritten by newer ones.
//
// One writer at a time (callers serialise their writers); one reader.
#include <array>
#include <atomic>

namespace platform::audio::internal {

template <typename T>
class LatestValue {
 public:
  explicit LatestValue(const T& initial) : slots_{initial, initial, initial} {}
  LatestValue(const LatestValue&) = delete;
  LatestValue& operator=(const LatestValue&) = delete;

  // Writer: publishes a complete value (the slot it writes into holds an old
  // one, so the whole record is copied in).
  void Publish(const T& value) {
    slots_[write_] = value;
    write_ = middle_.exchange(write_ | kFresh, std::memory_order_acq_rel) & kIndex;
  }

  // Reader: takes the newest published value when there is one it has not
  // seen; true when it did. Never blocks.
  bool Update() {
    if (!(middle_.load(std::memory_order_acquire) & kFresh)) return false;
    read_ = middle_.exchange(read_, std::memory_order_acq_rel) & kIndex;
    return true;
  }

  // Reader: the value last taken by Update (the initial one before that).
  const T& Current() const { return slots_[read_]; }

 private:
  static constexpr unsigned kIndex = 3;
  static constexpr unsigned kFresh = 4;
  std::array<T, 3> slots_;
  unsigned write_ = 0;
  std::atomic<unsigned> middle_{1};
  unsigned read_ = 2;
};

}  // namespace platform::audio::internal
