// Blocking calls of other threads on one event-loop thread: each waits on its
// own until its call settled, a waiting call holds nobody else up, failures
// reach their caller, and the loop's end fails what still waits.

#include "async/loop_inbox.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kj/debug.h>

#include "async/dedicated_thread_executor.h"
#include "async/execution_setup.h"
#include "async/kj_io_context_thread.h"
#include "base/threading/call_interruption.h"

namespace tolva::kj_asio {
namespace {

struct NoHandler : threading::ExceptionHandler {
  void doHandleException(std::exception_ptr const&) override {}
};

std::string failureOf(std::function<void()> const& call) {
  try {
    call();
  } catch (kj::Exception const& e) {
    return e.getDescription().cStr();
  }
  return "no failure";
}

TEST(LoopInbox, WaitingCallsHoldNoOtherCallUp) {
  NoHandler handler;
  auto thread = spawnKjThread("capnp_conn", handler);
  DedicatedThreadExecutor executor(thread);
  // Calls that wait on the loop until the test lets them go, from many threads.
  kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> release;
  kj::Maybe<kj::ForkedPromise<void>> released;
  executor.run([&] {
    auto paf = kj::newPromiseAndFulfiller<void>();
    release = kj::mv(paf.fulfiller);
    released = paf.promise.fork();
  });
  constexpr int kWaiting = 40;
  std::atomic<int> started{0};
  std::atomic<int> settled{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&] {
      executor.wait([&]() -> kj::Promise<void> {
        ++started;
        return KJ_ASSERT_NONNULL(released).addBranch();
      });
      ++settled;
    });
  }
  // Calls of this thread, in order, while all of those wait.
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) executor.run([&order, i] { order.push_back(i); });
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(settled.load(), 0);
  // Every waiting call reached the loop before it is let go.
  while (started.load() < kWaiting) executor.run([] {});
  executor.run([&] { KJ_ASSERT_NONNULL(release)->fulfill(); });
  for (auto& t : waiting) t.join();
  EXPECT_EQ(settled.load(), kWaiting);
  executor.run([&] {
    released = nullptr;
    release = nullptr;
  });
}

// The loop wakes a caller after it let go of the caller's lock: the caller may
// have returned by then, made its next call, or ended its thread. Every call
// still returns once, with its own result.
TEST(LoopInbox, CallersThatComeAndGoEachGetTheirOwnResult) {
  NoHandler handler;
  auto thread = spawnKjThread("capnp_conn", handler);
  DedicatedThreadExecutor executor(thread);
  constexpr int kThreads = 16;
  constexpr int kCalls = 500;
  std::atomic<long> sum{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        int result = -1;
        // Every other call waits for a later turn of the loop.
        executor.wait([&, i]() -> kj::Promise<void> {
          if (i % 2 == 0) {
            result = i;
            return kj::READY_NOW;
          }
          return kj::evalLater([&result, i] { result = i; });
        });
        ASSERT_EQ(result, i);
        sum += result;
      }
    });
  }
  // Threads that make one call each and end at once.
  for (int t = 0; t < 4 * kThreads; ++t) {
    std::thread([&] { executor.run([&] { ++sum; }); }).join();
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(sum.load(), long{kThreads} * kCalls * (kCalls - 1) / 2 + 4 * kThreads);
}

// A thread's thread-local objects go in the reverse order they were made: one made before the thread's first call
// goes after what the inbox keeps for the thread, and may still call the loop then, as the statics of a program,
// which go after the main thread's thread-local objects, may end a session.
struct CallsAtItsEnd {
  DedicatedThreadExecutor* executor = nullptr;
  std::atomic<int>* served = nullptr;
  ~CallsAtItsEnd() {
    if (executor == nullptr) return;
    for (int i = 0; i < 3; ++i) executor->run([this] { ++*served; });
  }
};

TEST(LoopInbox, CallsFromAThreadsLastDestructorsAreServed) {
  NoHandler handler;
  DedicatedThreadExecutor executor(spawnKjThread("capnp_conn", handler));
  std::atomic<int> served{0};
  for (int round = 0; round < 2; ++round) {
    std::thread([&] {
      thread_local CallsAtItsEnd atEnd;
      atEnd.executor = &executor;
      atEnd.served = &served;
      executor.run([&] { ++served; });
    }).join();
  }
  EXPECT_EQ(served.load(), 8);
}

TEST(LoopInbox, FailuresReachTheirCaller) {
  NoHandler handler;
  DedicatedThreadExecutor executor(spawnKjThread("capnp_conn", handler));
  EXPECT_EQ(failureOf([&] { executor.run([] { kj::throwFatalException(KJ_EXCEPTION(FAILED, "refused at once")); }); }),
            "refused at once");
  EXPECT_EQ(
      failureOf([&] { executor.wait([]() -> kj::Promise<void> { return KJ_EXCEPTION(FAILED, "rejected later"); }); }),
      "rejected later");
  EXPECT_NE(failureOf([&] { executor.run([] { throw std::runtime_error("not kj's"); }); }).find("not kj's"),
            std::string::npos);
  // The loop goes on serving.
  int answer = 0;
  executor.run([&answer] { answer = 7; });
  EXPECT_EQ(answer, 7);
}

TEST(LoopInbox, ACallOnTheLoopThreadRunsThere) {
  NoHandler handler;
  DedicatedThreadExecutor executor(spawnKjThread("capnp_conn", handler));
  std::thread::id outer, inner;
  executor.run([&] {
    outer = std::this_thread::get_id();
    executor.run([&] { inner = std::this_thread::get_id(); });
  });
  EXPECT_EQ(outer, inner);
  EXPECT_NE(outer, std::this_thread::get_id());
}

TEST(LoopInbox, TheLoopsEndFailsWhatWaitsAndWhatComesLater) {
  NoHandler handler;
  auto thread = spawnKjThread("capnp_conn", handler);
  DedicatedThreadExecutor executor(thread);
  std::atomic<bool> reached{false};
  std::string failure;
  std::thread waiting([&] {
    failure = failureOf([&] {
      executor.wait([&]() -> kj::Promise<void> {
        reached = true;
        return kj::NEVER_DONE;
      });
    });
  });
  while (!reached.load()) executor.run([] {});
  thread->stop();
  waiting.join();
  EXPECT_EQ(failure, "The event loop ended before the call settled.");
  EXPECT_EQ(failureOf([&] { executor.run([] {}); }), "The event loop ended before the call settled.");
}


// Throws once the test asks.
class AskedCheck final : public threading::InterruptionCheck {
 public:
  void check() override {
    if (asked.load()) BOOST_THROW_EXCEPTION(threading::CallInterrupted());
  }
  std::atomic<bool> asked{false};
};

TEST(LoopInbox, AnInterruptedCallIsDroppedOnTheLoopBeforeItsCallerGoesOn) {
  NoHandler handler;
  DedicatedThreadExecutor executor(spawnKjThread("capnp_conn", handler));
  AskedCheck check;
  std::atomic<bool> reached{false};
  std::atomic<bool> dropped{false};
  bool droppedWhenThrown = false;
  bool interrupted = false;
  std::thread caller([&] {
    threading::ScopedInterruptionCheck const scope(check);
    try {
      executor.waitInterruptibly([&]() -> kj::Promise<void> {
        reached = true;
        return kj::Promise<void>(kj::NEVER_DONE).attach(kj::defer([&] { dropped = true; }));
      });
    } catch (threading::CallInterrupted const&) {
      interrupted = true;
      droppedWhenThrown = dropped.load();
    }
  });
  while (!reached.load()) executor.run([] {});
  check.asked = true;
  caller.join();
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(droppedWhenThrown);
  // The loop serves on.
  int answer = 0;
  executor.run([&answer] { answer = 7; });
  EXPECT_EQ(answer, 7);
}

}  // namespace
}  // namespace tolva::kj_asio
