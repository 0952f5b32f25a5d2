/*
 * Models the waveform cache as a list of byte ranges in ascending offset order. An allocation
 * rounds the size up to whole pages, asks getBestPosition for an offset and hands the entry to
 * memoryWrite, which drops what it overlaps and inserts it in order. The placement search reads
 * the end of the list and its gaps from that order, so a change to the list must keep it. Later
 * calls look an entry up by its range, because the handle a caller holds may have been dropped
 * since.
 */
#include "wavl/prefetch/cache.h"

#include <algorithm>
#include <iostream>

#include "base/utils/never_destroyed.h"
#include "wavl/common/error_messages.h"
#include "wavl/waveforms/waveform.h"

namespace tolva {

namespace {

char const* stateName(Cache::PointerState state) {
  switch (state) {
    case Cache::PointerState::ready:
      return "ready";
    case Cache::PointerState::lastPlayed:
      return "last played";
    case Cache::PointerState::playing:
      return "playing";
    case Cache::PointerState::free:
      return "free";
  }
  return "INVALID STATE";
}

[[noreturn]] void fail(ErrorMessageT message) { throw CacheException(errMsg[message]); }

std::string const& nameOf(Cache::Pointer const& entry) {
  static std::string const& none = neverDestroyed<std::string>();
  return entry.waveform ? entry.waveform->name : none;
}

}  // namespace

std::string Cache::Pointer::str() const {
  return std::to_string(offset) + " - " + std::to_string(static_cast<MemSize32>(offset + size - 1)) + " -> " +
         stateName(state);
}

Cache::Cache(MemSize32 size, int pageSize, bool fixedOffset)
    : size_(size), pageSize_(static_cast<MemSize32>(pageSize)), fixedOffset_(fixedOffset) {}

MemSize32 Cache::getFreeMemory() const {
  MemSize32 left = size_;
  for (auto const& entry : entries_) {
    if (entry->state == PointerState::free) continue;
    // Entries may add up to more than the cache, as getBestPosition places the first one without a
    // size check; returning 0 here keeps the unsigned subtraction from wrapping.
    if (entry->size > left) return 0;
    left -= entry->size;
  }
  return left;
}

std::shared_ptr<Cache> Cache::getScope() const {
  auto scope = std::make_shared<Cache>(size_, static_cast<int>(pageSize_), fixedOffset_);
  scope->entries_ = entries_;
  return scope;
}

Cache::Pointer::Ptr Cache::allocate(std::shared_ptr<WaveformIR> wave, MemSize32 size, LockMap const& lockMap,
                                    int divisor, bool noSplit) {
  MemSize32 const share = divisor > 0 ? getFreeMemory() / static_cast<MemSize32>(divisor) : 0;
  if (noSplit || share > size) return allocate(std::move(wave), size, lockMap, whole);
  // Nothing left to split into: the window count would divide by zero.
  if (share == 0 || size_ / 2 == 0) fail(ErrorMessageT::CacheMemoryFull);
  // Dividing by one more than size / share keeps the unrounded window below the share; the second
  // term wins when the share is near the whole cache. With a cache of 8192, a share of 2048 and
  // 5000 bytes, this is max(3, 1) = 3 windows of 1666 bytes, which 256-byte pages round up to
  // 2048.
  MemSize32 const windows = std::max(size / share + 1, size / (size_ / 2));
  auto entry = allocate(std::move(wave), size / windows, lockMap, window);
  MemSize32 const half = entry->size / 2;
  if (half == 0) fail(ErrorMessageT::CacheMemoryFull);
  // At offset 0 with halves of 1024 the two starts differ in bit 0x400, giving 0xFFFFFBFF; at
  // offset 1024 the carry makes both 0x400 and 0x800 differ, and both are cleared.
  entry->windowMask = ~(entry->offset ^ (entry->offset + half));
  entry->segmentCount = static_cast<std::int32_t>(size / half + 1);
  return entry;
}

Cache::Pointer::Ptr Cache::allocate(std::shared_ptr<WaveformIR> wave, MemSize32 size, LockMap const& lockMap,
                                    CacheType type) {
  // A window takes two pages so that each of its halves is a whole number of pages; a page size of
  // 0 turns the rounding off.
  MemSize32 const granule = type == window ? 2 * pageSize_ : pageSize_;
  if (granule != 0 && size % granule != 0) size += granule - size % granule;
  auto entry = getBestPosition(size, lockMap, false);
  // A new Pointer starts as free, which getFreeMemory would not count and the gap search would
  // overwrite.
  entry->state = PointerState::ready;
  entry->waveform = std::move(wave);
  memoryWrite(entry);
  return entry;
}

bool Cache::passedOver(Pointer const& entry, LockMap const& lockMap) const {
  if (entry.state == PointerState::free) return true;
  // A name mapped to true makes the range available to the gap search; an absent name or false
  // keeps it.
  auto const found = lockMap.find(nameOf(entry));
  return found != lockMap.end() && found->second;
}

Cache::Pointer::Ptr Cache::getBestPosition(MemSize32 size, LockMap const& lockMap, bool bestFit) {
  auto entry = std::make_shared<Pointer>();
  entry->size = size;
  // An empty model takes anything at 0; memoryWrite enters it.
  if (fixedOffset_ || entries_.empty()) return entry;
  if (!bestFit) {
    auto const& last = *entries_.back();
    MemSize32 const end = last.offset + last.size;
    if (end > size_) {
      entry->offset = size_;
      return entry;
    }
    if (size_ - end >= size) {
      entry->offset = end;
      return entry;
    }
    return getBestPosition(size, lockMap, true);
  }
  // Passed-over entries do not move previousEnd, so a gap can span them, and memoryWrite later
  // drops those it overlaps. With kept ranges 0-1023 and 2048-3071 and a free entry between, 512
  // bytes go to 1024.
  MemSize32 previousEnd = 0;
  MemSize32 bestOffset = size_;
  MemSize32 bestGap = size_;
  for (auto const& kept : entries_) {
    if (passedOver(*kept, lockMap)) continue;
    MemSize32 const gap = kept->offset - previousEnd;
    if (kept->offset >= previousEnd) {
      if (gap == size) {
        entry->offset = previousEnd;
        return entry;
      }
      if (gap > size && gap < bestGap) {
        bestOffset = previousEnd;
        bestGap = gap;
      }
    }
    previousEnd = kept->offset + kept->size;
  }
  if (bestOffset != size_) {
    entry->offset = bestOffset;
    return entry;
  }
  if (previousEnd > size_ || size_ - previousEnd < size) fail(ErrorMessageT::CacheMemoryFull);
  entry->offset = previousEnd;
  return entry;
}

void Cache::memoryWrite(Pointer::Ptr const& entry) {
  MemSize32 const begin = entry->offset;
  MemSize32 const end = entry->offset + entry->size;
  // Ranges are half-open, so neighbours that merely touch stay: writing 1024-2047 drops an entry
  // at 512 of 1024 bytes but not one at 0 of that size.
  std::erase_if(entries_, [&](Pointer::Ptr const& old) {
    if (old == entry) return true;  // entered once, however often written
    if (old->offset < begin) return old->offset + old->size > begin;
    return old->offset < end;
  });
  auto const at = std::find_if(entries_.begin(), entries_.end(),
                               [&](Pointer::Ptr const& old) { return old->offset > entry->offset; });
  entries_.insert(at, entry);
}

Cache::Pointer::Ptr Cache::findSame(Pointer::Ptr const& entry) const {
  if (!entry) return nullptr;
  for (auto const& held : entries_) {
    if (held->offset == entry->offset && held->size == entry->size && nameOf(*held) == nameOf(*entry)) return held;
  }
  return nullptr;
}

bool Cache::stillInMemory(Pointer::Ptr const& entry) const { return findSame(entry) != nullptr; }

void Cache::reuse(Pointer::Ptr const& entry) {
  if (auto held = findSame(entry)) held->state = PointerState::ready;
}

void Cache::resetPlay() {
  for (auto const& held : entries_) {
    if (held->state == PointerState::lastPlayed) {
      held->state = PointerState::free;
      return;
    }
    if (held->state == PointerState::playing) {
      held->state = PointerState::ready;
      return;
    }
  }
}

void Cache::play(Pointer::Ptr const& entry, PointerState mode) {
  if (!entry) fail(ErrorMessageT::PlayNullPointer);
  resetPlay();
  for (auto const& held : entries_) {
    if (held->offset == entry->offset && held->size == entry->size) {
      // Mode free does not release the range yet: lastPlayed keeps it occupied until the next
      // play, whose resetPlay turns it into free.
      held->state = mode == PointerState::free ? PointerState::lastPlayed : PointerState::playing;
      return;
    }
  }
}

void Cache::free(Pointer::Ptr const& entry) {
  if (!entry) fail(ErrorMessageT::FreeNullPointer);
  auto const at = std::find_if(entries_.begin(), entries_.end(), [&](Pointer::Ptr const& held) {
    return held->offset == entry->offset && held->size == entry->size;
  });
  if (at == entries_.end()) fail(ErrorMessageT::FreeModifiedPointer);
  entries_.erase(at);
}

void Cache::print() const {
  for (auto const& entry : entries_) std::cout << entry->str() << '\n';
}

}  // namespace tolva
