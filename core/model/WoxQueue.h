#pragma once
// A fixed-capacity ring buffer that keeps the newest `Size` values, oldest
// first. Each output keeps its hour of listener counts in one. It takes no
// lock of its own: callers hold the output lock where outputs are concerned.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Raised by TWoxQueue for an add to a queue without capacity and for a slot
// outside its array.
class EWoxQueueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
class TWoxQueue {
 public:
  TWoxQueue() = default;

  std::int32_t Size() const { return static_cast<std::int32_t>(FItems.size()); }

  // A different size reallocates the array and empties the queue; the same
  // size keeps the contents.
  void SetSize(std::int32_t size) {
    if (size == Size()) return;
    FItems.assign(static_cast<std::size_t>(size < 0 ? 0 : size), T{});
    FStart = 0;
    FPosition = -1;
  }

  std::int32_t Count() const {
    if (FPosition < 0) return 0;
    return ((FPosition - FStart + Size()) % Size()) + 1;
  }

  // Appends a value; when the queue is full the oldest value is dropped.
  void Add(const T& value) {
    if (Size() == 0) throw EWoxQueueError("Queue size is zero.");
    const bool heldSomething = FPosition >= 0;
    FPosition = (FPosition + 1) % Size();
    if (FPosition < 0 || FPosition >= Size()) {
      throw EWoxQueueError("Index out of range (" + std::to_string(FPosition) + "/" +
                           std::to_string(Size()) + ")");
    }
    FItems[static_cast<std::size_t>(FPosition)] = value;
    if (heldSomething && FPosition == FStart) FStart = (FStart + 1) % Size();
  }

  // The i-th value counted from the oldest.
  const T& Items(std::int32_t index) const { return FItems[CheckedSlot(index)]; }
  void SetItems(std::int32_t index, const T& value) { FItems[CheckedSlot(index)] = value; }

 private:
  std::size_t CheckedSlot(std::int32_t index) const {
    const std::int32_t slot = Size() == 0 ? index : (FStart + index) % Size();
    if (slot < 0 || slot >= Size()) {
      throw EWoxQueueError("Index out of range (" + std::to_string(slot) + " " +
                           std::to_string(index) + "/" + std::to_string(FStart) + "/" +
                           std::to_string(Size()) + ")");
    }
    return static_cast<std::size_t>(slot);
  }

  std::vector<T> FItems;
  std::int32_t FStart = 0;
  std::int32_t FPosition = -1;  // newest value; -1 while empty
};
