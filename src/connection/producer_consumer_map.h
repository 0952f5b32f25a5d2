#pragma once

#include <map>
#include <optional>
#include <utility>

#include <kj/async.h>

#include "async/kj_signal.h"

namespace tolva::kj_asio {

// An ordered map that consumers on the event loop wait on and take turns
// through: each turn yields the entry after the one handed out last, wrapping
// round to the first. Loop thread only.
template <class K, class V>
class ProducerConsumerMap {
 public:
  using Map = std::map<K, V>;

  // Ready at once when an entry exists; otherwise waits for the next produce.
  // Dropping the promise leaves the waiter queue.
  kj::Promise<void> waitNotEmpty() const {
    if (!entries_.empty()) {
      return kj::READY_NOW;
    }
    return waiters_.wait();
  }

  // Inserts unless the key is present (then the entry stays as it is), and
  // wakes the oldest waiter.
  void produce(K const& key, V value) {
    entries_.try_emplace(key, std::move(value));
    if (!waiters_.empty()) {
      waiters_.fulfillOne();
    }
  }

  // Wakes the oldest waiter as produce does, for a key known to be present.
  void notify() {
    if (!waiters_.empty()) {
      waiters_.fulfillOne();
    }
  }

  // The entry after the last one handed out, else the first; none when empty.
  typename Map::iterator takeTurn() {
    if (entries_.empty()) {
      return entries_.end();
    }
    auto next = lastKey_ ? entries_.upper_bound(*lastKey_) : entries_.begin();
    if (next == entries_.end()) {
      next = entries_.begin();
    }
    lastKey_ = next->first;
    return next;
  }

  void erase(typename Map::iterator position) { entries_.erase(position); }
  void erase(K const& key) { entries_.erase(key); }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  Map entries_;
  std::optional<K> lastKey_;
  mutable KjSignal waiters_;
};

}  // namespace tolva::kj_asio
