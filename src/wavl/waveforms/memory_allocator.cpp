/*
 * Places blocks first-fit in the gaps of an address-ordered list. The two allocate calls for cache
 * lines wrap a gap test and hand it to allocateFirstSuitableFreeBlock, which offers gaps from low
 * to high addresses and stores the first block a test returns. The reserving test also changes
 * lines_ and freeLines_ when it accepts a gap, so its block must be kept; the other two tests only
 * read. An invalid block means that no gap fitted.
 */
#include "wavl/waveforms/memory_allocator.h"

#include <algorithm>

namespace tolva {
namespace {

// Rounds up to a multiple of `step`; nothing when that passes 2^32 - 1.
std::optional<std::uint32_t> roundUp(std::uint32_t value, std::uint32_t step) {
  // The sum is taken in 64 bits so that it can't wrap; `step` must not be 0. For example, value
  // 100 and step 64 give 163 / 64 * 64 = 128.
  std::uint64_t const rounded = (static_cast<std::uint64_t>(value) + step - 1) / step * step;
  if (rounded > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(rounded);
}

// Callers have checked that `size` fits between `start` and the end of the gap, so the sum can't
// wrap.
MemoryBlock block(std::uint32_t start, std::uint32_t size, bool cached) {
  return MemoryBlock{start, static_cast<std::uint32_t>(start + size), true, cached};
}

}  // namespace

MemoryAllocator::MemoryAllocator(DeviceConstants const& constants, std::uint32_t regionBase)
    : granule_(constants.allocationGranule),
      base_(regionBase),
      cacheSize_(constants.waveformCacheSize),
      lineSize_(constants.cacheLineSize),
      reloadLines_(constants.fifoWaveformLineLimit),
      lines_(constants.waveformCacheSize / constants.cacheLineSize, unusedCacheLine),
      freeLines_(static_cast<std::uint32_t>(lines_.size())) {}

MemoryBlock MemoryAllocator::allocateFirstSuitableFreeBlock(GapTest const& test) {
  if (blocks_.empty()) {
    if (auto found = test(base_, limit_)) {
      blocks_.push_back(*found);
      return *found;
    }
    return {};
  }
  // Inserting behind block i keeps the list sorted, which the gap arithmetic relies on. Space that
  // alignment skipped below the first block is not offered again.
  for (std::size_t i = 0; i + 1 < blocks_.size(); ++i) {
    if (auto found = test(blocks_[i].end, blocks_[i + 1].start)) {
      blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(i + 1), *found);
      return *found;
    }
  }
  if (auto found = test(blocks_.back().end, limit_)) {
    blocks_.push_back(*found);
    return *found;
  }
  return {};
}

MemoryBlock MemoryAllocator::allocateCLAligned(std::uint32_t size) {
  // Sharing is tried over all gaps before a new line is reserved, which spares free cache lines.
  if (size < lineSize_) {
    MemoryBlock const shared =
        allocateFirstSuitableFreeBlock([&](std::uint32_t s, std::uint32_t e) { return shareLine(size, s, e); });
    if (shared.valid) return shared;
  }
  return allocateFirstSuitableFreeBlock([&](std::uint32_t s, std::uint32_t e) { return reserveLines(size, s, e); });
}

MemoryBlock MemoryAllocator::allocateReloadingCL(std::uint32_t size, std::set<std::uint32_t> const& protectedLines) {
  return allocateFirstSuitableFreeBlock(
      [&](std::uint32_t s, std::uint32_t e) { return avoidLines(size, protectedLines, s, e); });
}

std::optional<MemoryBlock> MemoryAllocator::shareLine(std::uint32_t size, std::uint32_t gapStart,
                                                      std::uint32_t gapEnd) const {
  auto const start = roundUp(gapStart, granule_);
  if (!start || *start > gapEnd || gapEnd - *start < size) return std::nullopt;
  std::uint32_t const memoryLine = *start / lineSize_ * lineSize_;
  if (lines_[cacheLineOf(*start)] != memoryLine) return std::nullopt;
  std::uint64_t const lineEnd = static_cast<std::uint64_t>(*start / lineSize_ + 1) * lineSize_;
  // The block must not run past its shared line. With granule 16 and line size 64, a gap from 100
  // gives start 112 and line end 128, so 16 bytes fit and 20 don't.
  if (lineEnd < gapEnd && lineEnd - *start < size) return std::nullopt;
  return block(*start, size, false);
}

std::optional<MemoryBlock> MemoryAllocator::reserveLines(std::uint32_t size, std::uint32_t gapStart,
                                                         std::uint32_t gapEnd) {
  // Only the first candidate is rounded to the larger step; later ones move on by one line.
  std::uint32_t const step = size <= lineSize_ ? lineSize_ : reloadLines_ * lineSize_;
  auto rounded = roundUp(gapStart, step);
  if (!rounded || *rounded >= gapEnd) return std::nullopt;
  std::uint32_t start = *rounded;
  for (;;) {
    if (gapEnd - start < size) return std::nullopt;
    // With no free line left, searching further is pointless, so the block is placed uncached.
    if (size == 0 || freeLines_ == 0) return block(start, size, freeLines_ != 0);
    std::uint32_t const window = std::min(reloadLines_ * lineSize_, size);
    std::uint32_t const pos = start % cacheSize_;
    if (static_cast<std::uint64_t>(pos) + window <= cacheSize_) {
      std::uint32_t const first = pos / lineSize_;
      std::uint32_t const last = (pos + window - 1) / lineSize_;
      bool free = true;
      for (std::uint32_t l = first; l <= last && free; ++l) free = lines_[l] == unusedCacheLine;
      if (free) {
        std::uint32_t const memoryLine = start / lineSize_ * lineSize_;
        for (std::uint32_t l = first; l <= last; ++l) lines_[l] = memoryLine + (l - first) * lineSize_;
        freeLines_ -= std::min(freeLines_, last - first + 1);
        return block(start, size, true);
      }
    }
    if (gapEnd - start < lineSize_) return std::nullopt;
    std::uint64_t const next = static_cast<std::uint64_t>(start) + lineSize_;
    // `start` stays below gapEnd, or the unsigned differences above would wrap.
    if (next > 0xFFFFFFFFull || next >= gapEnd) return std::nullopt;
    start = static_cast<std::uint32_t>(next);
  }
}

std::optional<MemoryBlock> MemoryAllocator::avoidLines(std::uint32_t size,
                                                       std::set<std::uint32_t> const& protectedLines,
                                                       std::uint32_t gapStart, std::uint32_t gapEnd) const {
  auto rounded = roundUp(gapStart, lineSize_);
  if (!rounded || *rounded >= gapEnd) return std::nullopt;
  std::uint32_t start = *rounded;
  for (;;) {
    if (gapEnd - start < size) return std::nullopt;
    if (reloadLines_ == 0 || protectedLines.empty()) return block(start, size, false);
    bool clear = true;
    // Checks reloadLines_ lines whatever the block's size, cut off at the end of the gap. Nothing
    // is reserved here.
    for (std::uint32_t k = 0; k < reloadLines_ && clear; ++k) {
      std::uint64_t const address = static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(k) * lineSize_;
      if (address >= gapEnd) break;
      clear = !protectedLines.contains(cacheLineOf(static_cast<std::uint32_t>(address)));
    }
    if (clear) return block(start, size, false);
    if (gapEnd - start < lineSize_) return std::nullopt;
    std::uint64_t const next = static_cast<std::uint64_t>(start) + lineSize_;
    if (next > 0xFFFFFFFFull || next >= gapEnd) return std::nullopt;
    start = static_cast<std::uint32_t>(next);
  }
}

}  // namespace tolva
