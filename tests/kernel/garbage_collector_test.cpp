/*
 * Checks when and on which thread a collector destroys the objects in its custody. Pointers reach
 * an object through lock(); the last release leaves its destruction to the collector's event loop,
 * and the collector's own end destroys what remains.
 */
#include <thread>

#include <gtest/gtest.h>
#include <kj/async.h>

#include "async/garbage_collector.h"

namespace tolva::kernel_test {
namespace {

// Notes the thread that destroys it.
struct Tracked {
  explicit Tracked(std::thread::id& destroyedOn) : destroyedOn_(destroyedOn) {}
  ~Tracked() { destroyedOn_ = std::this_thread::get_id(); }
  int value = 42;
  std::thread::id& destroyedOn_;
};

TEST(KernelGarbageCollector, TheLastPointerReleasedElsewhereHandsTheObjectBackToItsLoop) {
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  kj_asio::GarbageCollector collector;
  std::thread::id destroyedOn;
  std::optional<kj_asio::CrossThreadSharedPtr<Tracked>> shared;
  shared.emplace(collector.doTakeIntoCustody(std::make_unique<Tracked>(destroyedOn)));
  auto copy = *shared;
  // `copy` is now the last pointer, so the thread below makes the final release.
  shared.reset();
  EXPECT_EQ(copy.lock()->value, 42);

  std::thread([&] {
    EXPECT_EQ(copy.lock()->value, 42);
    auto gone = std::move(copy);
  }).join();
  // A default id means the destructor has not run; poll() then runs it on this thread.
  EXPECT_EQ(destroyedOn, std::thread::id());  // not on the releasing thread
  waitScope.poll();
  EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

TEST(KernelGarbageCollector, ObjectsGoWithTheCollectorAndTheirPointersSeeThat) {
  std::thread::id destroyedOn;
  std::optional<kj_asio::CrossThreadUniquePtr<Tracked>> pointer;
  {
    // Locals end in reverse order, so the collector goes before its loop.
    kj::EventLoop loop;
    kj::WaitScope waitScope(loop);
    kj_asio::GarbageCollector collector;
    pointer.emplace(collector.doTakeIntoCustody(std::make_unique<Tracked>(destroyedOn)));
  }
  EXPECT_EQ(destroyedOn, std::this_thread::get_id());
  EXPECT_FALSE(pointer->lock());
  pointer.reset();  // releasing after the collector is harmless
}

}  // namespace
}  // namespace tolva::kernel_test
