#include "base/threading/fair_recursive_mutex.h"

#include "base/errors/assertion.h"

namespace tolva::threading {

void FairRecursiveMutex::lock() {
  std::unique_lock lock(mutex_);
  auto const self = std::this_thread::get_id();
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return;
  }
  auto const ticket = nextTicket_++;
  released_.wait(lock, [&] { return depth_ == 0 && serving_ == ticket; });
  owner_ = self;
  depth_ = 1;
}

bool FairRecursiveMutex::try_lock() {
  std::lock_guard const lock(mutex_);
  auto const self = std::this_thread::get_id();
  if (depth_ > 0) {
    if (owner_ != self) return false;
    ++depth_;
    return true;
  }
  if (serving_ != nextTicket_) return false;
  ++nextTicket_;
  owner_ = self;
  depth_ = 1;
  return true;
}

void FairRecursiveMutex::unlock() {
  {
    std::lock_guard const lock(mutex_);
    TOLVA_ASSERT(depth_ > 0 && owner_ == std::this_thread::get_id(), "a hold released by the thread that took it");
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
    ++serving_;
  }
  released_.notify_all();
}

}  // namespace tolva::threading
