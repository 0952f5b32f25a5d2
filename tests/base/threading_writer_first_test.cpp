// The shared mutex whose waiting exclusive holder bars new shared holders.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/threading/writer_first_shared_mutex.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using threading::WriterFirstSharedMutex;

TEST(WriterFirstSharedMutex, AWaitingExclusiveHolderBarsNewSharedHoldersAndGetsInWhenTheOldOnesLeave) {
  WriterFirstSharedMutex mutex;
  std::shared_lock first(mutex);
  // Shared holders share while nobody waits for the exclusive hold.
  EXPECT_TRUE(mutex.try_lock_shared());
  mutex.unlock_shared();
  EXPECT_FALSE(mutex.try_lock());

  std::atomic<bool> exclusive{false};
  std::thread remover([&] {
    std::unique_lock const alone(mutex);
    exclusive = true;
  });
  // Once the remover waits, a new shared holder is refused although only shared holders hold the mutex.
  EXPECT_TRUE(testing::waitUntil(
      "the exclusive waiter",
      [&] {
        if (!mutex.try_lock_shared()) return true;
        mutex.unlock_shared();
        return false;
      },
      [] { std::this_thread::yield(); }));
  EXPECT_FALSE(exclusive.load());
  first.unlock();
  remover.join();
  EXPECT_TRUE(exclusive.load());
  // Free again, for either kind of holder.
  EXPECT_TRUE(mutex.try_lock_shared());
  mutex.unlock_shared();
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock_shared());
  mutex.unlock();
}

}  // namespace
}  // namespace tolva
