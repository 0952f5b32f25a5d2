#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace tolva::threading {

enum class ChannelStatus : std::uint32_t {
  ok = 0,      // a value was taken
  closed = 1,  // the channel is closed; nothing was taken
  timeout = 2  // the deadline passed with nothing to take
};

// A thread-safe queue without a capacity limit, for one consumer that blocks on
// it and producers that never wait. Closing it wakes every waiter, destroys what
// is queued and makes every later pop report `closed`; values pushed after the
// close are kept until the next clear or close but never handed out.
template <class T>
class UnboundedChannel {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    condition_.notify_one();
  }

  ChannelStatus pop(T& out) {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return takeFront(out);
  }

  ChannelStatus tryPopFor(T& out, std::chrono::microseconds timeout) {
    std::unique_lock lock(mutex_);
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    if (!condition_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); })) {
      return ChannelStatus::timeout;
    }
    return takeFront(out);
  }

  void clear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(items_);
    }
  }

  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(items_);
      closed_ = true;
    }
    condition_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  ChannelStatus takeFront(T& out) {
    if (closed_) {
      return ChannelStatus::closed;
    }
    out = std::move(items_.front());
    items_.pop_front();
    return ChannelStatus::ok;
  }

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tolva::threading
