/*
 * Carries triggers to a worker through a capped channel and back through a mutex-guarded deque. A
 * full channel gives up its oldest entries, so the newest trigger gets in.
 */
#include "modules/daq/meta_data_queues.h"

#include <chrono>

#include "base/logging/logger_throttle.h"

namespace tolva::detail {

std::size_t MetaDataProcessingQueue::push(Item const& trigger, std::size_t cap) {
  // Taken before the drop: afterwards the size is normally below the cap and the warning would be
  // lost.
  bool const full = channel_.size() >= cap;
  std::size_t const dropped = dropOldTriggers(cap);
  if (full) {
    logging::detail::ThrottledLogRecord(logging::Severity::warning, std::chrono::seconds(5))
        << "Too many triggers accumulated on processing queue. Excessive triggers dropped.";
  }
  channel_.push(trigger);
  return dropped;
}

std::size_t MetaDataProcessingQueue::dropOldTriggers(std::size_t limit) {
  std::size_t dropped = 0;
  // With limit 3 and 5 queued, three are dropped and two stay. The zero wait covers a consumer
  // emptying the channel between the size check and the pop.
  while (channel_.size() >= limit) {
    Item item;
    if (channel_.tryPopFor(item, std::chrono::microseconds(0)) != threading::ChannelStatus::ok) {
      break;
    }
    ++dropped;
  }
  return dropped;
}

void MetaDataReadyQueue::push(std::shared_ptr<TriggerMetaData> const& trigger) {
  std::lock_guard lock(mutex_);
  items_.push_back(trigger);
}

std::shared_ptr<TriggerMetaData> MetaDataReadyQueue::pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) {
    return {};
  }
  auto front = std::move(items_.front());
  items_.pop_front();
  return front;
}

void MetaDataReadyQueue::clear() {
  // Declared before the lock and so destroyed after it: the triggers are released with the mutex
  // already free.
  std::deque<std::shared_ptr<TriggerMetaData>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(items_);
}

void clear(MetaDataQueuePair const& queues) {
  queues.processing->clear();
  queues.ready->clear();
}

}  // namespace tolva::detail
