#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tolva::threading {

// A recursive mutex that goes to its waiters in the order they came: a thread
// that unlocks it and locks it again at once queues behind the threads already
// waiting. std::recursive_mutex makes no such promise, and on a busy machine
// two threads that call an object in a loop hand it to each other for as long
// as they keep calling, while a third caller waits. The holder may lock it
// again; it is free once every lock of the holder is undone. Meets the
// Lockable requirements: std::lock_guard and std::unique_lock take it.
class FairRecursiveMutex {
 public:
  FairRecursiveMutex() = default;
  FairRecursiveMutex(FairRecursiveMutex const&) = delete;
  FairRecursiveMutex& operator=(FairRecursiveMutex const&) = delete;

  void lock();
  // Takes it when this thread holds it or nobody holds it or waits for it.
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  // Each waiter draws the next ticket; the mutex goes to the ticket `serving_`.
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
  std::thread::id owner_;
  std::size_t depth_ = 0;
};

}  // namespace tolva::threading
