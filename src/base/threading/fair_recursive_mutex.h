#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tolva::threading {

// A recursive mutex whose waiters wait a bounded time. std::recursive_mutex
// makes no promise: on a busy machine two threads that call an object in a
// loop hand it to each other for as long as they keep calling, while a third
// caller waits. A mutex that goes strictly in arrival order keeps the third
// caller's turn, but every hand-over then waits for a sleeping thread to wake,
// which costs most of the call rate of a few busy callers.
//
// This one does both. A free mutex is taken at once by whoever asks for it,
// the holder that locks it again included, as long as the first of the
// waiters has been first for less than the hand-over bound (1 ms unless
// given). Once it has, the next unlock hands the mutex to it, and nobody else
// takes it meanwhile. Waiters go in the order they came: the first waiter in
// line is the only one that takes a mutex that became free (it is woken, or,
// once a busy holder has outrun it, looks every 100 us until the hand-over
// is due, and then sleeps until the hand-over wakes it). A waiter with k
// others before it therefore waits about k times the longest hold, the bound
// and a wake-up, however busy the other callers are.
//
// The holder may lock it again; it is free once every lock of the holder is
// undone. Meets the Lockable requirements: std::lock_guard and
// std::unique_lock take it.
class FairRecursiveMutex {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` is read only while threads wait (tests move it by hand).
  explicit FairRecursiveMutex(std::chrono::nanoseconds handOverBound = std::chrono::milliseconds(1),
                              Clock clock = [] { return std::chrono::steady_clock::now(); });
  FairRecursiveMutex(FairRecursiveMutex const&) = delete;
  FairRecursiveMutex& operator=(FairRecursiveMutex const&) = delete;

  void lock();
  // Takes it when this thread holds it, or when it is free and the first
  // waiter has not yet waited the bound.
  bool try_lock();
  void unlock();

 private:
  // A thread in line, on its own stack while it waits in lock().
  struct Waiter {
    std::thread::id const thread;
    std::condition_variable wake;
    // Set by an unlock that handed the mutex to this waiter.
    bool handedOver = false;
    // Woken and not yet back asleep: a further unlock need not wake it again.
    bool woken = false;
    // Woken as the first waiter, it found the mutex taken again: it no longer waits to be woken by an unlock
    // but looks every 100 us (a hand-over still wakes it).
    bool outrun = false;
  };

  // The steps below run under `mutex_`.
  // Whether the first waiter has been first for the bound: the mutex is then
  // handed to it, not taken by another.
  bool handOverDue() const;
  void take(std::thread::id self);
  // Takes the first waiter out of the line; the next one is first from now.
  void popFirst();

  std::chrono::nanoseconds const bound_;
  Clock const clock_;
  std::mutex mutex_;
  std::deque<Waiter*> line_;
  // Since when the first waiter has been first.
  std::chrono::steady_clock::time_point firstSince_;
  std::thread::id owner_;
  std::size_t depth_ = 0;
};

}  // namespace tolva::threading
