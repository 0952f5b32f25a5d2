#include "binmsg/temporary_buffers.h"

#include "base/errors/qx_io_exceptions.h"

namespace tolva {

TemporaryBuffers::TemporaryBuffers(std::uint16_t firstId, std::size_t slotCapacity)
    : firstId_(firstId), slotCapacity_(slotCapacity), slots_(keptSlots) {
  for (auto& slot : slots_) {
    slot.reserve(slotCapacity_);
  }
}

std::uint16_t TemporaryBuffers::swapIn(JoinedBytes& data) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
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
  data.clear();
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
  while (slots_.size() > keptSlots && slots_.back().empty()) {
    slots_.pop_back();
  }
}

}  // namespace tolva
