#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include <kj/array.h>
#include <kj/async-io.h>
#include <kj/async.h>

namespace tolva::sim {

// What a connection has yet to send, written out in order. Replies are never
// dropped; stream data beyond the cap is, oldest first, and counted, so that a
// client that stops reading cannot make the server grow without bound.
// Senders ask first whether a batch fits (streamFits) and drop the ones that
// do not unmade.
class OutboundQueue {
 public:
  // `total`, when given, counts the stream bytes queued here along with those of other queues.
  OutboundQueue(kj::AsyncOutputStream& out, std::size_t streamCapBytes, std::atomic<std::size_t>* total = nullptr);
  ~OutboundQueue();
  OutboundQueue(OutboundQueue const&) = delete;
  OutboundQueue& operator=(OutboundQueue const&) = delete;

  void pushReply(kj::Array<kj::byte> bytes);
  void pushStream(kj::Array<kj::byte> bytes);

  // Whether `bytes` more of stream data stay within the cap. A sender drops
  // what does not before it makes it (refuseStream): made and queued, it
  // would push out older data that cost as much to make.
  bool streamFits(std::size_t bytes) const noexcept { return streamBytes_ + bytes <= cap_; }
  // Counts stream data dropped before it was queued.
  void refuseStream(std::size_t bytes) noexcept {
    ++droppedItems_;
    droppedBytes_ += bytes;
  }

  std::uint64_t droppedItems() const { return droppedItems_; }
  std::uint64_t droppedBytes() const { return droppedBytes_; }
  std::size_t queuedStreamBytes() const { return streamBytes_; }
  std::size_t queuedItems() const { return items_.size(); }

  // Writes everything queued, for as long as the connection lives; fails when
  // the stream does.
  kj::Promise<void> pump();

 private:
  struct Item {
    kj::Array<kj::byte> bytes;
    bool droppable;
  };
  void wake();
  void countStream(std::size_t added, std::size_t removed);

  kj::AsyncOutputStream& out_;
  std::size_t const cap_;
  std::atomic<std::size_t>* const total_;
  std::deque<Item> items_;
  std::size_t streamBytes_ = 0;
  std::uint64_t droppedItems_ = 0;
  std::uint64_t droppedBytes_ = 0;
  kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> waiter_;
};

}  // namespace tolva::sim
