#pragma once

#include <cstdint>
#include <vector>

namespace tolva {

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
  std::uint16_t swapIn(std::vector<std::uint8_t>& data);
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
  std::vector<std::vector<std::uint8_t>> slots_;
};

}  // namespace tolva
