#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include "base/threading/exception_carrier.h"
#include "base/threading/notifier.h"
#include "base/threading/task_queue.h"
#include "support/thread_state.h"
#include "support/wait_until.h"

namespace tolva::threading {
namespace {

using namespace std::chrono_literals;

std::exception_ptr numbered(int n) { return std::make_exception_ptr(std::runtime_error(std::to_string(n))); }

std::string textOf(std::exception_ptr const& e) {
  try {
    std::rethrow_exception(e);
  } catch (std::exception const& x) {
    return x.what();
  }
}

TEST(ExceptionCarrier, KeepsTheOldestUpToItsCapacity) {
  ExceptionCarrier carrier(1024);
  for (int i = 0; i < 1025; ++i) {
    carrier.handleException(numbered(i));
  }
  for (int i = 0; i < 1024; ++i) {
    auto const e = carrier.popException();
    ASSERT_TRUE(e);
    ASSERT_EQ(textOf(e), std::to_string(i));
  }
  EXPECT_EQ(carrier.popException(), nullptr);
  EXPECT_NO_THROW(carrier.rethrowException());
}

TEST(ExceptionCarrier, StopDropsNewOnesAndRestartForgetsStoredOnes) {
  ExceptionCarrier carrier(8);
  carrier.transferException(numbered(1));
  carrier.transferException(numbered(2));
  carrier.stop();
  carrier.transferException(numbered(3));
  try {
    carrier.rethrowException();
    FAIL() << "nothing rethrown";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "1");
  }
  carrier.restart();
  EXPECT_EQ(carrier.popException(), nullptr);
  carrier.transferException(numbered(4));
  EXPECT_EQ(textOf(carrier.popException()), "4");
}

struct Listener : detail::Notifiable {
  int notifications = 0;
  int lastId = -2;
  int nextId = 7;

 protected:
  void doGetNotifiedFrom(Notifier const& notifier) override {
    ++notifications;
    lastId = notifier.id();
  }
  int doRegisterNotifier() override { return nextId++; }
};

TEST(Notifier, TellsItsTargetUntilTheTargetIsGone) {
  Notifier outliving;
  {
    Listener listener;
    Notifier notifier(listener);
    EXPECT_EQ(notifier.id(), 7);
    ExceptionCarrier carrier(notifier, 1);
    carrier.transferException(numbered(1));
    carrier.transferException(numbered(2));  // full: dropped, nobody told
    EXPECT_EQ(listener.notifications, 1);
    EXPECT_EQ(listener.lastId, 7);
    outliving.swap(notifier);
    EXPECT_EQ(notifier.id(), -1);
  }
  EXPECT_EQ(outliving.id(), 7);
  outliving.notify();  // the target is gone: nothing happens
  Notifier().notify();
}

class FunctionTask : public Task {
 public:
  explicit FunctionTask(std::function<void()> f) : f_(std::move(f)) {}

 private:
  void doExecute() override { f_(); }
  std::function<void()> f_;
};

std::unique_ptr<Task> task(std::function<void()> f) { return std::make_unique<FunctionTask>(std::move(f)); }

TEST(TaskQueue, WaitFlushReportsWhetherAWorkerRanTheQueue) {
  TaskQueue queue;
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.waitFlush(5000ms));

  queue.addTask(task([] {}));
  EXPECT_FALSE(queue.empty());
  EXPECT_FALSE(queue.waitFlush(50ms));  // no worker runs it

  int runs = 0;
  queue.addTask(task([&] { ++runs; }));
  // The worker runs the queue once this thread sleeps in its wait: the drain has to wake it.
  pid_t const waiter = ::gettid();
  std::atomic<bool> waiting{false};
  std::thread worker([&] {
    EXPECT_TRUE(testing::waitUntil(
        "the waiter asleep", [&] { return waiting && testing::sleeping(waiter); },
        [] { std::this_thread::sleep_for(1ms); }));
    queue.executeAll();
  });
  waiting = true;
  EXPECT_TRUE(queue.waitFlush(testing::kPatience));
  worker.join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(queue.empty());
}

// A task that waits (for a server that does not answer) holds up no waiter
// beyond its time-out: the waiter is told the queue has not run, and once the
// task ends the queue counts as run.
TEST(TaskQueue, AWaiterKeepsToItsTimeOutWhileATaskRuns) {
  TaskQueue queue;
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  queue.addTask(task([&] {
    running = true;
    while (!release) std::this_thread::yield();
  }));
  std::atomic<bool> checked{false};
  std::thread worker([&] { queue.executeAll(); });
  // Lets the task end once the waiter is back, or at the latest after the
  // patience, so that a waiter held up by the task fails instead of hanging.
  std::thread releaser([&] {
    static_cast<void>(
        testing::waitUntil("the waiter", [&] { return checked.load(); }, [] { std::this_thread::sleep_for(1ms); }));
    release = true;
  });
  ASSERT_TRUE(testing::waitUntil("the task", [&] { return running.load(); }, [] { std::this_thread::yield(); }));
  EXPECT_FALSE(queue.empty());
  EXPECT_FALSE(queue.waitFlush(50ms));
  checked = true;
  releaser.join();
  EXPECT_TRUE(queue.waitFlush(testing::kPatience));
  EXPECT_TRUE(queue.empty());
  worker.join();
}

// Two API threads setting at once both wait for the same drain; each must
// come back when it happens, not at the end of its time-out.
TEST(TaskQueue, ADrainWakesEveryWaiter) {
  for (int round = 0; round < 5; ++round) {
    TaskQueue queue;
    queue.addTask(task([] {}));
    std::atomic<int> waiting{0};
    std::atomic<int> back{0};
    auto waiter = [&] {
      ++waiting;
      EXPECT_TRUE(queue.waitFlush(2 * testing::kPatience));
      ++back;
    };
    std::thread a(waiter);
    std::thread b(waiter);
    ASSERT_TRUE(testing::waitUntil("both waiters", [&] { return waiting == 2; }, [] { std::this_thread::yield(); }));
    queue.executeAll();
    EXPECT_TRUE(testing::waitUntil("both waiters back", [&] { return back == 2; }, [] { std::this_thread::yield(); }));
    a.join();
    b.join();
  }
}

TEST(TaskQueue, RethrowsTheFirstFailureInOrder) {
  struct Case {
    bool firstThrows;
    bool secondThrows;
    std::string firstCall;   // text thrown by the first rethrowException, "" for none
    std::string secondCall;
  } const cases[] = {
      {true, false, "first", ""},
      {false, true, "second", ""},
      {true, true, "first", "second"},
  };
  for (auto const& c : cases) {
    TaskQueue queue;
    queue.addTask(task([&] { if (c.firstThrows) throw std::runtime_error("first"); }));
    queue.addTask(task([&] { if (c.secondThrows) throw std::runtime_error("second"); }));
    EXPECT_NO_THROW(queue.rethrowException());  // not run yet: the futures stay

    queue.executeAll();
    for (auto const& expected : {c.firstCall, c.secondCall}) {
      std::string thrown;
      try {
        queue.rethrowException();
      } catch (std::runtime_error const& e) {
        thrown = e.what();
      }
      EXPECT_EQ(thrown, expected);
    }
    EXPECT_NO_THROW(queue.rethrowException());
  }
}

TEST(TaskQueue, ExecuteMarksTheTask) {
  FunctionTask t([] {});
  EXPECT_FALSE(t.executed());
  t.execute();
  EXPECT_TRUE(t.executed());
}

}  // namespace
}  // namespace tolva::threading
