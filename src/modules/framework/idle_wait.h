#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolva {

// The pause of a module thread between its passes, which a request from
// another thread ends early: the request is served on the pass that follows
// rather than after the rest of the pause. A wake that comes while the thread
// is not pausing ends its next pause at once, so none is lost.
class IdleWait {
 public:
  void sleepFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    if (duration.count() > 0) condition_.wait_for(lock, duration, [this] { return woken_; });
    woken_ = false;
  }

  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    condition_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool woken_ = false;
};

}  // namespace tolva
