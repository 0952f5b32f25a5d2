// The recursive mutex that goes to its waiters in the order they came.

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

TEST(FairRecursiveMutex, AHolderThatLocksAgainQueuesBehindTheWaiters) {
  FairRecursiveMutex mutex;
  std::vector<std::string> order;
  mutex.lock();
  // The holder may lock it again, and try it, as often as it likes.
  mutex.lock();
  EXPECT_TRUE(mutex.try_lock());
  auto first = waiter(mutex, order, "first");
  auto second = waiter(mutex, order, "second");
  // Another thread finds it taken.
  bool taken = false;
  std::thread([&] { taken = !mutex.try_lock(); }).join();
  EXPECT_TRUE(taken);
  mutex.unlock();
  mutex.unlock();
  // Still held once: nobody else got in.
  EXPECT_TRUE(order.empty());
  mutex.unlock();
  mutex.lock();
  order.push_back("holder again");
  mutex.unlock();
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "holder again"}));
  // Free, and nobody waits: another thread takes it at once.
  bool free = false;
  std::thread([&] {
    free = mutex.try_lock();
    if (free) mutex.unlock();
  }).join();
  EXPECT_TRUE(free);
}

}  // namespace
}  // namespace tolva
