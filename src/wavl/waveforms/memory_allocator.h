#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "wavl/common/device_constants.h"

namespace tolva {

struct MemoryBlock {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // behind the last byte
  bool valid = false;
  bool cached = false;  // the block's first lines were reserved in the cache
};

// First-fit placement of waveforms in device memory for FIFO play. The
// waveform cache is direct-mapped: the memory line at address a falls on
// cache line (a mod cacheSize) / lineSize. Blocks are only added; reserved
// cache lines stay reserved for the allocator's life.
class MemoryAllocator {
 public:
  static constexpr std::uint32_t unusedCacheLine = 0xFFFFFFFF;

  MemoryAllocator(DeviceConstants const& constants, std::uint32_t regionBase);

  // Keeps the block's head in the cache: small blocks share a line an earlier
  // block reserved, others reserve their own head lines.
  MemoryBlock allocateCLAligned(std::uint32_t size);
  // A block that is reloaded into the cache; its head only avoids `protectedLines`.
  MemoryBlock allocateReloadingCL(std::uint32_t size, std::set<std::uint32_t> const& protectedLines);

  using GapTest = std::function<std::optional<MemoryBlock>(std::uint32_t gapStart, std::uint32_t gapEnd)>;
  MemoryBlock allocateFirstSuitableFreeBlock(GapTest const& test);

  std::deque<MemoryBlock> const& allocated() const { return blocks_; }
  std::uint32_t cacheLineOf(std::uint32_t address) const { return (address % cacheSize_) / lineSize_; }
  std::uint32_t reloadLines() const { return reloadLines_; }
  std::uint32_t lineSize() const { return lineSize_; }

 private:
  std::optional<MemoryBlock> shareLine(std::uint32_t size, std::uint32_t gapStart, std::uint32_t gapEnd) const;
  std::optional<MemoryBlock> reserveLines(std::uint32_t size, std::uint32_t gapStart, std::uint32_t gapEnd);
  std::optional<MemoryBlock> avoidLines(std::uint32_t size, std::set<std::uint32_t> const& protectedLines,
                                        std::uint32_t gapStart, std::uint32_t gapEnd) const;

  std::uint32_t granule_;
  std::uint32_t base_;
  std::uint32_t limit_ = 0xFFFFFFFF;
  std::uint32_t cacheSize_;
  std::uint32_t lineSize_;
  std::uint32_t reloadLines_;
  std::vector<std::uint32_t> lines_;
  std::uint32_t freeLines_;
  std::deque<MemoryBlock> blocks_;
};

}  // namespace tolva
