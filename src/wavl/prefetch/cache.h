#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolva {

struct WaveformIR;

// Offsets and sizes of the waveform cache, in bytes.
using MemSize32 = std::uint32_t;

// A failure of the cache model; the planner reports it as its own error.
class CacheException : public std::exception {
 public:
  explicit CacheException(std::string message) : message_(std::move(message)) {}
  char const* what() const noexcept override { return message_.empty() ? "Cache Exception" : message_.c_str(); }

 private:
  std::string message_;
};

// The instrument's waveform cache as the planner replays it: byte ranges,
// the waveform each holds and its play state, never any samples. Entries are
// shared handles, so a trial copy for a branch or loop body (getScope) keeps
// its own list while state changes reach every holder.
class Cache {
 public:
  enum class PointerState : std::int32_t { ready = 0, lastPlayed = 1, playing = 2, free = 3 };
  // A whole waveform (granule: one page) or a split-playback window (two).
  enum CacheType : std::int32_t { whole = 0, window = 1 };
  using LockMap = std::unordered_map<std::string, bool>;

  struct Pointer {
    using Ptr = std::shared_ptr<Pointer>;
    MemSize32 offset = 0;
    MemSize32 size = 0;
    // Of a split-playback window: all ones but the address bits in which its
    // two halves differ; 0 otherwise.
    MemSize32 windowMask = 0;
    // Of a split-playback window: the halves the whole waveform needs, plus one.
    std::int32_t segmentCount = 1;
    std::shared_ptr<WaveformIR> waveform;
    PointerState state = PointerState::free;

    bool isSplitWindow() const { return segmentCount >= 2; }
    // "<first> - <last> -> <state>"
    std::string str() const;
  };

  Cache(MemSize32 size, int pageSize, bool fixedOffset);

  MemSize32 getSize() const { return size_; }
  int getPageSize() const { return static_cast<int>(pageSize_); }
  // The size less every entry that is not free; never below 0.
  MemSize32 getFreeMemory() const;
  // A model with its own list of the same entries.
  std::shared_ptr<Cache> getScope() const;

  // Places a waveform whole, or as a split-playback window when it does not
  // fit into its share (the free memory divided by `divisor`) and splitting
  // is allowed. A share of 0 leaves no room for a window: "cache memory full".
  Pointer::Ptr allocate(std::shared_ptr<WaveformIR> wave, MemSize32 size, LockMap const& lockMap, int divisor,
                        bool noSplit);
  Pointer::Ptr allocate(std::shared_ptr<WaveformIR> wave, MemSize32 size, LockMap const& lockMap, CacheType type);
  // A new entry of `size` bytes at the place found for it: behind the last
  // entry, else in the smallest gap, else behind the last entry that stays.
  Pointer::Ptr getBestPosition(MemSize32 size, LockMap const& lockMap, bool bestFit);
  // Enters an entry, dropping every entry it overlaps.
  void memoryWrite(Pointer::Ptr const& entry);
  // Whether the same range still holds the same waveform.
  bool stillInMemory(Pointer::Ptr const& entry) const;
  void reuse(Pointer::Ptr const& entry);
  // Ends the previous play and marks this entry as playing (or last played,
  // for mode free).
  void play(Pointer::Ptr const& entry, PointerState mode);
  void resetPlay();
  void free(Pointer::Ptr const& entry);
  void print() const;

  std::vector<Pointer::Ptr> const& entries() const { return entries_; }

 private:
  Pointer::Ptr findSame(Pointer::Ptr const& entry) const;
  bool passedOver(Pointer const& entry, LockMap const& lockMap) const;

  MemSize32 size_;
  MemSize32 pageSize_;
  bool fixedOffset_;
  std::vector<Pointer::Ptr> entries_;
};

}  // namespace tolva
