#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "base/threading/unbounded_channel.h"
#include "modules/daq/trigger_meta_data.h"

namespace tolva::detail {

// Complete triggers on their way from the module thread to the spectrum worker.
class MetaDataProcessingQueue {
 public:
  using Item = std::shared_ptr<TriggerMetaData>;

  // Pushes a copy of the pointer after dropping the oldest queued triggers so
  // that at most `cap` are queued afterwards (with a throttled warning);
  // returns how many were dropped.
  std::size_t push(Item const& trigger, std::size_t cap);
  // Drops the oldest triggers until fewer than `limit` are queued; returns how
  // many were dropped. Ends early on a closed channel, which hands nothing out.
  std::size_t dropOldTriggers(std::size_t limit);
  threading::ChannelStatus pop(Item& trigger) { return channel_.pop(trigger); }
  void clear() { channel_.clear(); }
  void close() { channel_.close(); }
  std::size_t size() const { return channel_.size(); }

 private:
  threading::UnboundedChannel<Item> channel_;
};

// Finished triggers from the worker back to the module thread, which polls it.
class MetaDataReadyQueue {
 public:
  void push(std::shared_ptr<TriggerMetaData> const& trigger);
  // The oldest finished trigger, or an empty pointer at once when there is none.
  std::shared_ptr<TriggerMetaData> pop();
  void clear();

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<TriggerMetaData>> items_;
};

struct MetaDataQueuePair {
  std::shared_ptr<MetaDataProcessingQueue> processing = std::make_shared<MetaDataProcessingQueue>();
  std::shared_ptr<MetaDataReadyQueue> ready = std::make_shared<MetaDataReadyQueue>();
};

// Discards the triggers in flight in both queues; closes nothing, so a trigger
// the worker is computing still arrives in the ready queue afterwards.
void clear(MetaDataQueuePair const& queues);

}  // namespace tolva::detail
