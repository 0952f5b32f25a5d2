#pragma once

#include <cstdint>
#include <vector>

namespace tolva {

// The data of blocks that arrived over several receives, each under a 16-bit
// id from firstId upwards. Slots are recycled by swapping vectors, so a steady
// stream of split blocks reuses the same storage.
class TemporaryBuffers {
 public:
  // The kept slots' places are there from the start: a new slot moves no
  // others.
  explicit TemporaryBuffers(std::uint16_t firstId) : firstId_(firstId) { slots_.reserve(keptSlots); }

  // Takes the bytes of `data` (which comes back empty, possibly with spare
  // storage) and returns their id. Throws QXIOInternalException when the ids
  // are used up; `data` then keeps its bytes.
  std::uint16_t swapIn(std::vector<std::uint8_t>& data);
  std::uint8_t const* data(std::uint16_t id) const { return slots_[id - firstId_].data(); }
  // Slots kept with their storage when free: enough for the blocks split
  // while a fast stream waits for its poll, so that they allocate nothing.
  static constexpr std::size_t keptSlots = 16;
  // Frees the slot for reuse; trailing free slots beyond the first keptSlots go.
  void clear(std::uint16_t id);

  std::size_t slotCount() const noexcept { return slots_.size(); }

 private:
  std::uint16_t firstId_;
  std::vector<std::vector<std::uint8_t>> slots_;
};

}  // namespace tolva
