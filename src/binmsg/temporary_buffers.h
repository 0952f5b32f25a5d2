#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/errors/assertion.h"

namespace tolva {

// The bytes of one block joined from several receives. Room set aside
// before the bytes arrive is never written first (a zero fill would cost as
// much as the copy into it), and a receive may write into it in place: at
// data() + size(), up to capacity(), counted by grow().
class JoinedBytes {
 public:
  JoinedBytes() = default;
  JoinedBytes(JoinedBytes&& other) noexcept { swap(other); }
  JoinedBytes& operator=(JoinedBytes&& other) noexcept {
    JoinedBytes(std::move(other)).swap(*this);
    return *this;
  }

  std::uint8_t* data() noexcept { return data_.get(); }
  std::uint8_t const* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { size_ = 0; }
  // Room for `bytes` in all, the bytes held moved along; never less room.
  void reserve(std::size_t bytes);
  void append(std::uint8_t const* bytes, std::size_t n);
  // Counts `n` bytes written into the room after the ones held.
  void grow(std::size_t n) noexcept {
    TOLVA_ASSERT(size_ + n <= capacity_, "bytes counted within the room");
    size_ += n;
  }
  void swap(JoinedBytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The data of blocks that arrived over several receives, each under a 16-bit
// id from firstId upwards. Slots are recycled by swapping vectors, so a steady
// stream of split blocks reuses the same storage.
class TemporaryBuffers {
 public:
  // The kept slots are there from the start, each with room for
  // `slotCapacity` bytes: blocks no larger than that are joined without
  // allocating, as long as no more than keptSlots of them wait at once.
  // A slot that had to grow beyond it gets storage of that size again when
  // it is freed, so the kept slots hold keptSlots * slotCapacity bytes.
  // With no slotCapacity, slots keep whatever storage they grew to.
  explicit TemporaryBuffers(std::uint16_t firstId, std::size_t slotCapacity = 0);

  // Takes the bytes of `data` (which comes back empty, possibly with spare
  // storage) and returns their id. Throws QXIOInternalException when the ids
  // are used up; `data` then keeps its bytes.
  std::uint16_t swapIn(JoinedBytes& data);
  std::uint8_t const* data(std::uint16_t id) const { return slots_[id - firstId_].data(); }
  // Slots kept with their storage when free: enough for the blocks split
  // while a fast stream waits for its poll, so that they allocate nothing.
  static constexpr std::size_t keptSlots = 16;
  // Frees the slot for reuse; trailing free slots beyond the first keptSlots go.
  // Freeing a slot that grew beyond slotCapacity allocates its new storage.
  void clear(std::uint16_t id);

  std::size_t slotCount() const noexcept { return slots_.size(); }

 private:
  std::uint16_t firstId_;
  std::size_t slotCapacity_;
  std::vector<JoinedBytes> slots_;
};

}  // namespace tolva
