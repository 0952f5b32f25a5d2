/*
 * Feeds one output stream from a deque that the two push methods fill and pump empties, one write
 * at a time; a push wakes a pump that found nothing to send. streamBytes_ covers the droppable
 * items still in the deque, and its changes go through countStream too, which keeps the shared
 * total in step.
 */
#include "sim/outbound_queue.h"

#include <algorithm>

namespace tolva::sim {

OutboundQueue::OutboundQueue(kj::AsyncOutputStream& out, std::size_t streamCapBytes, std::atomic<std::size_t>* total)
    : out_(out), cap_(streamCapBytes), total_(total) {}

OutboundQueue::~OutboundQueue() { countStream(0, streamBytes_); }

void OutboundQueue::countStream(std::size_t added, std::size_t removed) {
  if (!total_) return;
  if (added > 0) total_->fetch_add(added, std::memory_order_relaxed);
  if (removed > 0) total_->fetch_sub(removed, std::memory_order_relaxed);
}

void OutboundQueue::pushReply(kj::Array<kj::byte> bytes) {
  items_.push_back(Item{kj::mv(bytes), false});
  wake();
}

void OutboundQueue::pushStream(kj::Array<kj::byte> bytes) {
  streamBytes_ += bytes.size();
  countStream(bytes.size(), 0);
  items_.push_back(Item{kj::mv(bytes), true});
  // The item being written is no longer in the deque, so everything here may go.
  while (streamBytes_ > cap_) {
    // Replies are passed over. With a cap of 100, 60 and 30 queued and 50 pushed make 140, so the
    // 60 goes and 80 stay. A push larger than the cap drops itself too.
    auto it = std::find_if(items_.begin(), items_.end(), [](Item const& item) { return item.droppable; });
    if (it == items_.end()) break;
    streamBytes_ -= it->bytes.size();
    countStream(0, it->bytes.size());
    droppedBytes_ += it->bytes.size();
    ++droppedItems_;
    items_.erase(it);
  }
  wake();
}

void OutboundQueue::wake() {
  KJ_IF_MAYBE(waiter, waiter_) {
    (*waiter)->fulfill();
    waiter_ = nullptr;
  }
}

kj::Promise<void> OutboundQueue::pump() {
  if (items_.empty()) {
    auto paf = kj::newPromiseAndFulfiller<void>();
    waiter_ = kj::mv(paf.fulfiller);
    return paf.promise.then([this] { return pump(); });
  }
  auto item = kj::mv(items_.front());
  items_.pop_front();
  if (item.droppable) {
    streamBytes_ -= item.bytes.size();
    countStream(0, item.bytes.size());
  }
  auto promise = out_.write(item.bytes.begin(), item.bytes.size());
  // The write reads the buffer until it completes, so the promise keeps the array; moving it does
  // not move the bytes.
  return promise.attach(kj::mv(item.bytes)).then([this] { return pump(); });
}

}  // namespace tolva::sim
