/*
 * Stores joined blocks in slots whose position gives their id. swapIn trades a filled JoinedBytes
 * for the storage of a free slot, and clear makes the slot free again while keeping the storage
 * bounded.
 */
#include "binmsg/temporary_buffers.h"

#include <algorithm>
#include <cstring>

#include "base/errors/qx_io_exceptions.h"

namespace tolva {

void JoinedBytes::reserve(std::size_t bytes) {
  if (bytes <= capacity_) {
    return;
  }
  auto room = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  if (size_ > 0) {
    std::memcpy(room.get(), data_.get(), size_);
  }
  data_ = std::move(room);
  capacity_ = bytes;
}

void JoinedBytes::append(std::uint8_t const* bytes, std::size_t n) {
  if (size_ + n > capacity_) {
    // Doubling keeps the number of moves low when many small parts arrive: a full 100-byte storage
    // that gets 10 more bytes grows to 200, not to 110.
    reserve(std::max(size_ + n, 2 * capacity_));
  }
  if (n > 0) {
    std::memcpy(data_.get() + size_, bytes, n);
  }
  size_ += n;
}

TemporaryBuffers::TemporaryBuffers(std::uint16_t firstId, std::size_t slotCapacity)
    : firstId_(firstId), slotCapacity_(slotCapacity), slots_(keptSlots) {
  for (auto& slot : slots_) {
    slot.reserve(slotCapacity_);
  }
}

std::uint16_t TemporaryBuffers::swapIn(JoinedBytes& data) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // Being empty is what marks a slot as free, so data without bytes would not hold its slot.
    if (slots_[i].empty()) {
      slots_[i].swap(data);
      return static_cast<std::uint16_t>(firstId_ + i);
    }
  }
  std::size_t const id = firstId_ + slots_.size();
  if (id > 0xFFFF) {
    BOOST_THROW_EXCEPTION(QXIOInternalException("Temporary buffer id is too large."));
  }
  slots_.push_back(std::move(data));
  return static_cast<std::uint16_t>(id);
}

void TemporaryBuffers::clear(std::uint16_t id) {
  auto& slot = slots_[id - firstId_];
  slot.clear();
  if (slotCapacity_ > 0 && slot.capacity() > slotCapacity_ && id - firstId_ < keptSlots) {
    JoinedBytes fresh;
    fresh.reserve(slotCapacity_);
    slot.swap(fresh);
  }
  // Only slots at the end can go: removing one in the middle would shift the ids of those after
  // it.
  while (slots_.size() > keptSlots && slots_.back().empty()) {
    slots_.pop_back();
  }
}

}  // namespace tolva
