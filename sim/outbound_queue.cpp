#include "sim/outbound_queue.h"

#include <algorithm>

namespace tolva::sim {

OutboundQueue::OutboundQueue(kj::AsyncOutputStream& out, std::size_t streamCapBytes)
    : out_(out), cap_(streamCapBytes) {}

void OutboundQueue::pushReply(kj::Array<kj::byte> bytes) {
  items_.push_back(Item{kj::mv(bytes), false});
  wake();
}

void OutboundQueue::pushStream(kj::Array<kj::byte> bytes) {
  streamBytes_ += bytes.size();
  items_.push_back(Item{kj::mv(bytes), true});
  // The item being written is no longer in the deque, so everything here may go.
  while (streamBytes_ > cap_) {
    auto it = std::find_if(items_.begin(), items_.end(), [](Item const& item) { return item.droppable; });
    if (it == items_.end()) break;
    streamBytes_ -= it->bytes.size();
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
  if (item.droppable) streamBytes_ -= item.bytes.size();
  auto promise = out_.write(item.bytes.begin(), item.bytes.size());
  return promise.attach(kj::mv(item.bytes)).then([this] { return pump(); });
}

}  // namespace tolva::sim
