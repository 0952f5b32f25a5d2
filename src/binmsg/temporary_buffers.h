#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tolva {

// An allocator whose containers leave new elements of trivial types
// unwritten: a joined block is sized before its bytes are received or copied
// into it, and zero-filling it first would cost as much as the copy.
template <class T>
class UninitializedAllocator : public std::allocator<T> {
 public:
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() noexcept = default;
  template <class U>
  UninitializedAllocator(UninitializedAllocator<U> const&) noexcept {}

  template <class U>
  void construct(U* pointer) noexcept {
    ::new (static_cast<void*>(pointer)) U;
  }
  template <class U, class... Args>
  void construct(U* pointer, Args&&... args) {
    ::new (static_cast<void*>(pointer)) U(std::forward<Args>(args)...);
  }
};

// The bytes of one block joined from several receives.
using JoinedBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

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
