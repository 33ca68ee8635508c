// The ring between a capture callback and the delivery thread: blocks come out
// whole and in order across the end of the memory, a full ring refuses whole
// blocks and takes them again once there is room, and a producer and a
// consumer on two threads never see a torn or reordered block.
#include "core/audio_input/block_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace brenvoy::test {
namespace {

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> block(size);
  for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return block;
}

std::vector<std::uint8_t> PopBlock(TBlockRing& ring) {
  TBlockRing::TBlock block;
  if (!ring.Front(block)) return {};
  std::vector<std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(block.data),
                                reinterpret_cast<const std::uint8_t*>(block.data) + block.size);
  ring.Pop();
  return out;
}

TEST(BlockRing, BlocksOfEverySizeComeOutWholeAndInOrderAcrossTheEndOfTheMemory) {
  TBlockRing ring(1000);  // rounded to 1000: blocks land on every offset of it
  const std::size_t sizes[] = {1, 7, 8, 9, 100, 333, 0, 500, 64, 250};
  std::uint32_t pushed = 0;
  std::uint32_t popped = 0;
  // Many rounds, two blocks in flight, so the blocks wrap at every place.
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 2; ++i, ++pushed) {
      const auto block = Pattern(sizes[pushed % std::size(sizes)], pushed);
      ASSERT_TRUE(ring.Push(block.data(), block.size())) << "block " << pushed;
    }
    for (int i = 0; i < 2; ++i, ++popped) {
      TBlockRing::TBlock front;
      ASSERT_TRUE(ring.Front(front));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(front.data) % 8, 0u);
      ASSERT_EQ(PopBlock(ring), Pattern(sizes[popped % std::size(sizes)], popped)) << "block " << popped;
    }
    EXPECT_TRUE(ring.Empty());
  }
}

TEST(BlockRing, AFullRingRefusesWholeBlocksAndTakesThemAgainOnceThereIsRoom) {
  // Room for exactly four 56-byte blocks (64 bytes each with the header).
  TBlockRing ring(4 * TBlockRing::Footprint(56));
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(ring.Push(Pattern(56, i).data(), 56));
  EXPECT_FALSE(ring.Push(Pattern(56, 9).data(), 56));
  EXPECT_FALSE(ring.Push(Pattern(1, 9).data(), 1));
  // One block out: one fits again, in order after the others.
  EXPECT_EQ(PopBlock(ring), Pattern(56, 0));
  ASSERT_TRUE(ring.Push(Pattern(56, 4).data(), 56));
  for (std::uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(PopBlock(ring), Pattern(56, i));
  EXPECT_TRUE(ring.Empty());
  EXPECT_TRUE(PopBlock(ring).empty());

  // A block that would have to wrap needs the room before the end as well:
  // in a fresh ring, 3 blocks in and 2 out leave 64 bytes at the end and 128
  // at the start.
  TBlockRing wrapping(4 * TBlockRing::Footprint(56));
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(wrapping.Push(Pattern(56, i).data(), 56));
  PopBlock(wrapping);
  PopBlock(wrapping);
  EXPECT_FALSE(wrapping.Push(Pattern(128, 7).data(), 128));  // 136 of the 192 free, but 64 + 136 with the wrap
  ASSERT_TRUE(wrapping.Push(Pattern(56, 5).data(), 56));     // fits before the end
  ASSERT_TRUE(wrapping.Push(Pattern(56, 6).data(), 56));     // at the start
  EXPECT_EQ(PopBlock(wrapping), Pattern(56, 2));
  EXPECT_EQ(PopBlock(wrapping), Pattern(56, 5));
  EXPECT_EQ(PopBlock(wrapping), Pattern(56, 6));

  // A block larger than the whole ring never fits.
  EXPECT_FALSE(ring.Push(Pattern(300, 1).data(), 300));
}

TEST(BlockRing, AProducerAndAConsumerOnTwoThreadsSeeEveryBlockIntactAndInOrder) {
  TBlockRing ring(4096);
  constexpr std::uint32_t kBlocks = 200000;
  std::atomic<std::uint32_t> refused{0};
  std::thread producer([&] {
    std::vector<std::uint32_t> block;
    for (std::uint32_t n = 0; n < kBlocks;) {
      // Each block: its sequence number repeated, 1 to 60 words long.
      block.assign(1 + n % 60, n);
      if (ring.Push(block.data(), block.size() * 4)) {
        ++n;
      } else {
        refused.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
      }
    }
  });
  std::uint32_t expected = 0;
  std::string fault;
  while (expected < kBlocks && fault.empty()) {
    TBlockRing::TBlock block;
    if (!ring.Front(block)) {
      std::this_thread::yield();
      continue;
    }
    const auto* words = reinterpret_cast<const std::uint32_t*>(block.data);
    if (block.size != (1 + expected % 60) * 4) fault = "size of block " + std::to_string(expected);
    for (std::size_t i = 0; fault.empty() && i < block.size / 4; ++i) {
      if (words[i] != expected) fault = "content of block " + std::to_string(expected);
    }
    ring.Pop();
    ++expected;
  }
  producer.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(expected, kBlocks);
  EXPECT_TRUE(ring.Empty());
}

}  // namespace
}  // namespace brenvoy::test
