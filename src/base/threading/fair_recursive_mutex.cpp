#include "base/threading/fair_recursive_mutex.h"

#include <utility>

#include "base/errors/assertion.h"

namespace tolva::threading {

namespace {
// How often a first waiter that was outrun looks whether the mutex is free.
constexpr std::chrono::microseconds kOutrunLook{100};
}  // namespace

FairRecursiveMutex::FairRecursiveMutex(std::chrono::nanoseconds handOverBound, Clock clock)
    : bound_(handOverBound), clock_(std::move(clock)) {}

bool FairRecursiveMutex::handOverDue() const { return clock_() - firstSince_ >= bound_; }

void FairRecursiveMutex::take(std::thread::id self) {
  owner_ = self;
  depth_ = 1;
}

void FairRecursiveMutex::popFirst() {
  line_.pop_front();
  if (!line_.empty()) firstSince_ = clock_();
}

void FairRecursiveMutex::lock() {
  std::unique_lock lock(mutex_);
  auto const self = std::this_thread::get_id();
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return;
  }
  if (depth_ == 0 && (line_.empty() || !handOverDue())) {
    take(self);
    return;
  }
  Waiter me{self};
  line_.push_back(&me);
  if (line_.size() == 1) firstSince_ = clock_();
  // Only the first waiter takes a mutex that became free; the others wait for their turn at the front.
  while (!me.handedOver && !(depth_ == 0 && line_.front() == &me)) {
    // Woken as the first, and the mutex was taken again before this thread ran: its holder is busy.
    if (me.woken && line_.front() == &me) me.outrun = true;
    me.woken = false;
    // Once the hand-over is due, the holder's next unlock hands the mutex over and wakes this thread: looking
    // again by itself would only spin behind a long hold.
    if (me.outrun && !handOverDue()) {
      me.wake.wait_for(lock, kOutrunLook);
    } else {
      me.wake.wait(lock);
    }
  }
  if (me.handedOver) return;
  popFirst();
  take(self);
}

bool FairRecursiveMutex::try_lock() {
  std::lock_guard const lock(mutex_);
  auto const self = std::this_thread::get_id();
  if (depth_ > 0) {
    if (owner_ != self) return false;
    ++depth_;
    return true;
  }
  if (!line_.empty() && handOverDue()) return false;
  take(self);
  return true;
}

void FairRecursiveMutex::unlock() {
  std::lock_guard const lock(mutex_);
  TOLVA_ASSERT(depth_ > 0 && owner_ == std::this_thread::get_id(), "a hold released by the thread that took it");
  if (--depth_ > 0) return;
  owner_ = std::thread::id();
  if (line_.empty()) return;
  Waiter& first = *line_.front();
  if (handOverDue()) {
    popFirst();
    first.handedOver = true;
    take(first.thread);
  }
  // A first waiter that was outrun looks again by itself; waking it at every unlock of a busy holder would cost
  // the holder a system call and the mutex a contended step each time.
  if (!first.handedOver && first.outrun) return;
  // Under the mutex: the waiter, once it runs, returns and its record is gone.
  if (!std::exchange(first.woken, true)) first.wake.notify_one();
}

}  // namespace tolva::threading
