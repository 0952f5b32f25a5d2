#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolva {

// Payload buffers of vector transfers, kept after their records die for the
// transfers of the next poll.
//
// A stream at full rate assembles hundreds of megabytes of records for one
// poll, and all of them die once the poll's result is made. Handed back to the
// allocator, that memory goes back to the system (the heap shrinks) and the
// next poll's records take it afresh, page fault by page fault. So a buffer of
// at least kKeptVectorBufferBytes is kept when its record dies, and the next
// transfer of about its size takes it.
//
// What is kept idle is bounded by what one poll needed: the largest total of
// the last few `VectorBufferScope`s (one per poll), or of the one under way on
// the thread where a buffer comes back. Buffers beyond it are freed at once;
// after a few polls that took none, nothing is kept.
//
// Everything is guarded by one mutex: records die on any thread.

inline constexpr std::size_t kKeptVectorBufferBytes = std::size_t{64} << 10;

// An empty buffer with room for `bytes`: a kept one of about that size (at
// most twice), else a new one.
std::vector<std::uint8_t> takeVectorBuffer(std::size_t bytes);

// `buffer` shared by records: when the last of them lets go, the buffer is
// kept for later transfers (or freed).
std::shared_ptr<std::vector<std::uint8_t>> shareVectorBuffer(std::vector<std::uint8_t> buffer);

// One poll: while it lives, the bytes its thread's transfers take are counted,
// and when it ends they set how much idle memory is worth keeping.
class VectorBufferScope {
 public:
  VectorBufferScope() noexcept;
  ~VectorBufferScope();
  VectorBufferScope(VectorBufferScope const&) = delete;
  VectorBufferScope& operator=(VectorBufferScope const&) = delete;

  void count(std::size_t bytes) noexcept { bytes_ += bytes; }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  VectorBufferScope* outer_;
  std::size_t bytes_ = 0;
};

// The kept buffers, for tests.
struct VectorBufferState {
  std::size_t idleBuffers = 0;
  std::size_t idleBytes = 0;
  std::size_t keepLimit = 0;
};
VectorBufferState vectorBufferState();

}  // namespace tolva
