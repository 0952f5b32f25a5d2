#pragma once

#include <cstdint>

namespace tolva::testing {

// Counts the heap memory that operator new hands out on the calling thread
// while it lives, as the allocator takes it (its header and rounding
// included), until that memory is given back on whatever thread. An
// independent measure of what a container really holds.
class HeapCount {
 public:
  HeapCount();
  HeapCount(HeapCount const&) = delete;
  HeapCount& operator=(HeapCount const&) = delete;
  ~HeapCount();

  // Bytes counted and not given back yet.
  std::int64_t liveBytes() const noexcept;
};

}  // namespace tolva::testing
