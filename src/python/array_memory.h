#pragma once

#include <cstddef>

#include "python/numpy_api.h"

namespace tolva::pydetail {

// Memory of large numpy arrays, kept after their arrays die for the arrays of
// the next poll.
//
// A stream at full rate fills hundreds of megabytes of arrays every second.
// Memory fresh from the kernel costs far more than the writes themselves (each
// page is faulted in and zeroed first), so the buffers of large arrays come from
// blocks the process already has: an array that dies gives its block back, and
// the next poll's arrays of about the same size take it again. The arrays are
// ordinary numpy arrays owning their data (numpy frees them through the handler
// they were made with), only their memory is recycled.
//
// What is kept idle is bounded by what one poll needed: the largest total of
// the last few `ArrayMemoryScope`s (one per poll). Blocks beyond it go back to
// the kernel at once; outside any poll nothing is kept.
//
// Everything is guarded by one mutex: arrays die on any thread.

// Arrays of at least this many bytes take their memory from the kept blocks:
// mapped blocks from 1 MiB on, blocks of the heap below (a record of a few
// thousand samples takes such arrays, a poll thousands of them).
inline constexpr std::size_t kKeptArrayBytes = std::size_t{16} << 10;

// Makes an array like PyArray_New(&PyArray_Type, rank, dims, typenum, ...)
// with uninitialised data, its memory recycled when it is large enough (where
// numpy cannot take a handler, large ones are advised onto huge pages
// instead). A new reference, or nullptr with a Python error set.
PyObject* newRecycledArray(int rank, npy_intp const* dims, int typenum);

// One poll's arrays: while it lives, the bytes its thread's large arrays take
// are counted, and when it ends they set how much idle memory is worth keeping.
class ArrayMemoryScope {
 public:
  ArrayMemoryScope() noexcept;
  ~ArrayMemoryScope();
  ArrayMemoryScope(ArrayMemoryScope const&) = delete;
  ArrayMemoryScope& operator=(ArrayMemoryScope const&) = delete;

  std::size_t bytes() const noexcept { return bytes_; }
  void count(std::size_t bytes) noexcept { bytes_ += bytes; }

 private:
  ArrayMemoryScope* outer_;
  std::size_t bytes_ = 0;
};

// The state of the kept memory, for tests.
struct ArrayMemoryState {
  std::size_t heldBlocks = 0;  // blocks under live arrays
  std::size_t idleBlocks = 0;  // blocks kept for the next arrays
  std::size_t idleBytes = 0;
  std::size_t keepLimit = 0;  // idle bytes kept at most
};
ArrayMemoryState arrayMemoryState();

}  // namespace tolva::pydetail
