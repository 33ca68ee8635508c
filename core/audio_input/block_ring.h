#pragma once
// A ring of whole blocks of bytes between one producer and one consumer.
//
// The producer (a capture device's callback, often on a real-time thread)
// copies each block in, or drops it whole when there is no room: it never
// waits for the consumer. The consumer reads each block in place, in order,
// and releases it once done. All memory is taken (and touched) when the ring
// is made; Push, Front and Pop never allocate, lock or enter the system.
//
// Each block takes an 8-byte header plus its bytes rounded up to 8. A block
// that does not fit before the end of the memory leaves a wrap mark there and
// starts again at the beginning, so a block is always contiguous.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

class TBlockRing {
 public:
  struct TBlock {
    const std::byte* data = nullptr;
    std::size_t size = 0;
  };

  // `capacity` bytes of memory, headers included (rounded up to 8).
  explicit TBlockRing(std::size_t capacity)
      : FCapacity(RoundUp(capacity < kHeader * 2 ? kHeader * 2 : capacity)),
        FMemory(std::make_unique<std::byte[]>(FCapacity)) {}  // zeroed: every page is in memory
  TBlockRing(const TBlockRing&) = delete;
  TBlockRing& operator=(const TBlockRing&) = delete;

  std::size_t Capacity() const noexcept { return FCapacity; }
  // The memory one block of `bytes` takes.
  static constexpr std::size_t Footprint(std::size_t bytes) noexcept { return kHeader + RoundUp(bytes); }

  // Producer: copies the block in; false (nothing stored) when it does not
  // fit in the room left.
  bool Push(const void* data, std::size_t bytes) noexcept {
    const std::size_t need = Footprint(bytes);
    if (bytes > kMaxBlock || need > FCapacity) return false;
    std::size_t head = FHead.load(std::memory_order_relaxed);
    const std::size_t room = FCapacity - (head - FTail.load(std::memory_order_acquire));
    std::size_t pos = head % FCapacity;
    const std::size_t toEnd = FCapacity - pos;
    if ((need <= toEnd ? need : toEnd + need) > room) return false;
    if (need > toEnd) {
      WriteHeader(pos, kWrapMark);
      head += toEnd;
      pos = 0;
    }
    if (bytes > 0) std::memcpy(FMemory.get() + pos + kHeader, data, bytes);
    WriteHeader(pos, static_cast<std::uint32_t>(bytes));
    FHead.store(head + need, std::memory_order_release);
    return true;
  }

  // Consumer: the oldest block, left in place until Pop; false when the ring
  // is empty.
  bool Front(TBlock& block) noexcept {
    std::size_t tail = FTail.load(std::memory_order_relaxed);
    const std::size_t head = FHead.load(std::memory_order_acquire);
    while (tail != head) {
      const std::size_t pos = tail % FCapacity;
      const std::uint32_t size = ReadHeader(pos);
      if (size == kWrapMark) {
        tail += FCapacity - pos;
        FTail.store(tail, std::memory_order_release);
        continue;
      }
      block = {FMemory.get() + pos + kHeader, size};
      FFrontFootprint = Footprint(size);
      return true;
    }
    return false;
  }
  // Consumer: releases the block Front gave.
  void Pop() noexcept {
    if (FFrontFootprint == 0) return;
    FTail.store(FTail.load(std::memory_order_relaxed) + FFrontFootprint, std::memory_order_release);
    FFrontFootprint = 0;
  }
  // Consumer: nothing left to read.
  bool Empty() const noexcept {
    return FTail.load(std::memory_order_relaxed) == FHead.load(std::memory_order_acquire);
  }

 private:
  static constexpr std::size_t kHeader = 8;
  static constexpr std::uint32_t kWrapMark = 0xFFFFFFFFu;
  static constexpr std::size_t kMaxBlock = kWrapMark - 1;

  static constexpr std::size_t RoundUp(std::size_t bytes) noexcept { return (bytes + 7) & ~std::size_t{7}; }
  void WriteHeader(std::size_t pos, std::uint32_t size) noexcept { std::memcpy(FMemory.get() + pos, &size, 4); }
  std::uint32_t ReadHeader(std::size_t pos) const noexcept {
    std::uint32_t size;
    std::memcpy(&size, FMemory.get() + pos, 4);
    return size;
  }

  const std::size_t FCapacity;
  const std::unique_ptr<std::byte[]> FMemory;
  // Running byte counts (never wrapped): written by the producer / consumer
  // only, each on its own cache line.
  alignas(64) std::atomic<std::size_t> FHead{0};
  alignas(64) std::atomic<std::size_t> FTail{0};
  std::size_t FFrontFootprint = 0;  // consumer only
};
