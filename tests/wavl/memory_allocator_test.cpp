/*
 * Checks where the allocator places blocks in a cache of 256 lines and whether it marks them
 * cached. The fixture gives each test a new allocator starting at address 0, but blocks within one
 * test build on those placed before them, so the order of calls decides the expected addresses.
 */
#include <gtest/gtest.h>

#include "wavl/waveforms/memory_allocator.h"

namespace tolva {
namespace {

class AllocatorTest : public ::testing::Test {
 protected:
  DeviceConstants constants = getDeviceConstants(AwgDeviceTypeBrenik);  // 256 lines of 4096 bytes
  MemoryAllocator allocator{constants, 0};
};

TEST_F(AllocatorTest, SmallBlocksShareTheLineAnEarlierBlockReserved) {
  auto const first = allocator.allocateCLAligned(1000);
  EXPECT_TRUE(first.valid);
  EXPECT_TRUE(first.cached);
  EXPECT_EQ(first.start, 0u);
  EXPECT_EQ(first.end, 1000u);
  auto const second = allocator.allocateCLAligned(500);
  EXPECT_EQ(second.start, 1024u);
  EXPECT_EQ(second.end, 1524u);
  EXPECT_FALSE(second.cached);
  // The second block ends at 1524 and 3500 more bytes would run past 4096, so this one opens the
  // next line and counts as cached again.
  auto const third = allocator.allocateCLAligned(3500);
  EXPECT_EQ(third.start, 4096u);
  EXPECT_TRUE(third.cached);
  auto const large = allocator.allocateCLAligned(10000);
  EXPECT_EQ(large.start % 8192, 0u);
  EXPECT_TRUE(large.cached);
  EXPECT_EQ(allocator.allocated().size(), 4u);
}

TEST_F(AllocatorTest, FullCacheStillPlacesBlocksUncached) {
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(allocator.allocateCLAligned(4096).cached);
  // The loop used up the 256 lines, so this block lands directly behind them.
  auto const next = allocator.allocateCLAligned(4096);
  EXPECT_TRUE(next.valid);
  EXPECT_FALSE(next.cached);
  EXPECT_EQ(next.start, 256u * 4096);
}

TEST_F(AllocatorTest, ReloadingBlocksAvoidProtectedLines) {
  std::set<std::uint32_t> everyLine;
  for (std::uint32_t l = 0; l < 256; ++l) everyLine.insert(l);
  EXPECT_FALSE(allocator.allocateReloadingCL(100, everyLine).valid);
  auto const block = allocator.allocateReloadingCL(100, {0, 1, 2});
  EXPECT_EQ(block.start, 3u * 4096);
  EXPECT_FALSE(block.cached);
}

}  // namespace
}  // namespace tolva
