// The recursive mutex whose waiters wait a bounded time: a free mutex is taken at once until the first waiter
// has waited the hand-over bound, then it goes to the waiters in the order they came.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/threading/fair_recursive_mutex.h"
#include "support/thread_state.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using threading::FairRecursiveMutex;
using namespace std::chrono_literals;

// A clock that moves only by hand.
struct HandClock {
  std::atomic<std::chrono::steady_clock::duration> elapsed{};
  FairRecursiveMutex::Clock reading() {
    return [this] { return std::chrono::steady_clock::time_point(elapsed.load()); };
  }
  void advance(std::chrono::steady_clock::duration by) { elapsed = elapsed.load() + by; }
};

// Starts a thread that locks `mutex`, notes `name` in `order` and unlocks; returns once it waits for the mutex.
std::thread waiter(FairRecursiveMutex& mutex, std::vector<std::string>& order, std::string name) {
  std::atomic<pid_t> tid{0};
  std::thread thread([&mutex, &order, &tid, name] {
    tid = ::gettid();
    std::lock_guard const held(mutex);
    order.push_back(name);
  });
  EXPECT_TRUE(testing::waitUntil(
      name + " waiting", [&] { return tid != 0 && testing::sleeping(tid); }, [] { std::this_thread::sleep_for(1ms); }));
  return thread;
}

bool takenByAnotherThread(FairRecursiveMutex& mutex) {
  bool taken = false;
  std::thread([&] {
    taken = mutex.try_lock();
    if (taken) mutex.unlock();
  }).join();
  return taken;
}

TEST(FairRecursiveMutex, OnceTheFirstWaiterHasWaitedTheBoundTheWaitersGoInTheOrderTheyCame) {
  HandClock clock;
  FairRecursiveMutex mutex(1ms, clock.reading());
  std::vector<std::string> order;
  mutex.lock();
  // The holder may lock it again, and try it, as often as it likes.
  mutex.lock();
  EXPECT_TRUE(mutex.try_lock());
  auto first = waiter(mutex, order, "first");
  auto second = waiter(mutex, order, "second");
  EXPECT_FALSE(takenByAnotherThread(mutex));
  clock.advance(1ms);
  mutex.unlock();
  mutex.unlock();
  // Still held once: nobody else got in.
  EXPECT_TRUE(order.empty());
  // The last unlock hands it to the first waiter: the holder that locks it again queues behind both.
  mutex.unlock();
  mutex.lock();
  order.push_back("holder again");
  mutex.unlock();
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "holder again"}));
  // Free, and nobody waits: another thread takes it at once.
  EXPECT_TRUE(takenByAnotherThread(mutex));
}

TEST(FairRecursiveMutex, AFreeMutexIsTakenAtOnceWhileTheFirstWaiterHasWaitedLessThanTheBound) {
  HandClock clock;
  FairRecursiveMutex mutex(1ms, clock.reading());
  // The waiter, woken by the unlock, may run before the holder tries again; then the case is tried afresh.
  bool takenBack = false;
  for (int attempt = 0; attempt < 20 && !takenBack; ++attempt) {
    std::vector<std::string> order;
    mutex.lock();
    auto other = waiter(mutex, order, "waiter");
    mutex.unlock();
    takenBack = mutex.try_lock();
    if (takenBack) {
      // Once the waiter has been first for the bound, the next unlock hands it the mutex.
      clock.advance(1ms);
      mutex.unlock();
      mutex.lock();
      EXPECT_EQ(order, std::vector<std::string>{"waiter"});
    } else {
      mutex.lock();
    }
    mutex.unlock();
    other.join();
  }
  EXPECT_TRUE(takenBack);
}

}  // namespace
}  // namespace tolva
