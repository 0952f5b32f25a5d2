#include "base/threading/writer_first_shared_mutex.h"

#include "base/errors/assertion.h"

namespace tolva::threading {

void WriterFirstSharedMutex::lock() {
  std::unique_lock lock(mutex_);
  ++exclusiveWaiting_;
  changed_.wait(lock, [this] { return !exclusive_ && shared_ == 0; });
  --exclusiveWaiting_;
  exclusive_ = true;
}

bool WriterFirstSharedMutex::try_lock() {
  std::lock_guard const lock(mutex_);
  if (exclusive_ || shared_ != 0) return false;
  exclusive_ = true;
  return true;
}

void WriterFirstSharedMutex::unlock() {
  {
    std::lock_guard const lock(mutex_);
    TOLVA_ASSERT(exclusive_, "an exclusive hold released that was not taken");
    exclusive_ = false;
  }
  changed_.notify_all();
}

void WriterFirstSharedMutex::lock_shared() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return sharedMayEnter(); });
  ++shared_;
}

bool WriterFirstSharedMutex::try_lock_shared() {
  std::lock_guard const lock(mutex_);
  if (!sharedMayEnter()) return false;
  ++shared_;
  return true;
}

void WriterFirstSharedMutex::unlock_shared() {
  bool last = false;
  {
    std::lock_guard const lock(mutex_);
    TOLVA_ASSERT(shared_ != 0, "a shared hold released that was not taken");
    last = --shared_ == 0;
  }
  // Only an exclusive waiter waits for the count to reach zero.
  if (last) changed_.notify_all();
}

}  // namespace tolva::threading
