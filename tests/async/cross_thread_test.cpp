/*
 * Runs values and failures through the cross-thread value, the signal and the std promise pair,
 * with producers on plain threads or on the test's own. The kj tests take promises on the test
 * thread, settle the source and then drive the fixture's wait scope, so continuations run on the
 * loop that asked. The std tests need no loop, as their get blocks.
 */
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kj/debug.h>

#include "async/cross_thread_value.h"
#include "async/std_promise.h"
#include "event_loop_fixture.h"

namespace tolva::kj_asio {
namespace {

using CrossThreadValueTest = testing::EventLoopTest;

// Returns the description of the kj rejection, or "not rejected" when the wait yields a value;
// other exception types pass through.
std::string rejectionOf(kj::Promise<int>&& promise, kj::WaitScope& waitScope) {
  try {
    promise.wait(waitScope);
  } catch (kj::Exception const& e) {
    return e.getDescription().cStr();
  }
  return "not rejected";
}

TEST_F(CrossThreadValueTest, WaitersGetCopiesInArrivalOrderWhenAnotherThreadSets) {
  CrossThreadValue<int> value;
  std::vector<std::string> order;
  auto first = value.get().then([&](int v) { order.push_back("first " + std::to_string(v)); });
  auto second = value.get().then([&](int v) { order.push_back("second " + std::to_string(v)); });
  std::thread producer([&] { value.set(5); });
  // The set has returned before this thread turns its loop, so the waiters run in the wait below
  // and order is touched by this thread alone.
  producer.join();
  kj::joinPromises(kj::arr(kj::mv(first), kj::mv(second))).wait(waitScope);
  EXPECT_EQ(order, (std::vector<std::string>{"first 5", "second 5"}));
  EXPECT_EQ(value.get().wait(waitScope), 5);  // already set: resolved at once
}

TEST_F(CrossThreadValueTest, RejectionIsFinalAndReplacesAValue) {
  CrossThreadValue<int> rejectedFirst;
  rejectedFirst.reject(KJ_EXCEPTION(FAILED, "launch failed"));
  // A value set after a rejection changes nothing, while below a second set replaces the first (1,
  // then 2).
  rejectedFirst.set(1);
  EXPECT_EQ(rejectionOf(rejectedFirst.get(), waitScope), "launch failed");

  CrossThreadValue<int> setFirst;
  setFirst.set(1);
  setFirst.set(2);
  EXPECT_EQ(setFirst.get().wait(waitScope), 2);
  setFirst.reject(KJ_EXCEPTION(FAILED, "gone"));
  EXPECT_EQ(rejectionOf(setFirst.get(), waitScope), "gone");
}

TEST_F(CrossThreadValueTest, DestroyingAnUnsetValueRejectsItsWaiters) {
  auto value = std::make_unique<CrossThreadValue<int>>();
  auto first = value->get();
  auto second = value->get();
  value.reset();
  EXPECT_EQ(rejectionOf(kj::mv(first), waitScope), "Awaited value will not be produced.");
  EXPECT_EQ(rejectionOf(kj::mv(second), waitScope), "Awaited value will not be produced.");
}

TEST_F(CrossThreadValueTest, SignalStaysFulfilled) {
  CrossThreadSignal signal;
  auto early = signal.wait();
  signal.fulfill();
  signal.fulfill();
  early.wait(waitScope);
  EXPECT_TRUE(signal.wait().poll(waitScope));
}

TEST(StdPromise, DeliversOnceAndCachesTheOutcome) {
  auto [promise, fulfiller] = utils::makePromiseAndFulfiller<std::string>();
  // The init-capture gives the lambda an ordinary reference, since C++17 does not let it capture a
  // structured binding by name.
  std::thread producer([&fulfiller = fulfiller] {
    fulfiller.fulfill("context");
    fulfiller.fulfill("ignored");
  });
  EXPECT_EQ(promise.get(), "context");
  producer.join();
  // The join above puts this read after the second fulfill, so "ignored" would show here if it had
  // replaced the outcome.
  EXPECT_EQ(promise.get(), "context");

  auto rejected = utils::makePromiseAndFulfiller<int>();
  rejected.fulfiller.reject(Exception("launch"));
  rejected.fulfiller.fulfill(3);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(
        try { rejected.promise.get(); } catch (Exception const& e) {
          EXPECT_STREQ(e.what(), "launch");
          // Rethrown so that EXPECT_THROW still sees the exception after its text is checked.
          throw;
        },
        Exception);
  }
}

TEST(StdPromise, DroppedFulfillerBreaksThePromise) {
  auto pair = std::make_unique<utils::PromiseAndFulfiller<int>>(utils::makePromiseAndFulfiller<int>());
  // Moved out first, so the reset destroys the fulfiller while the promise lives on.
  auto promise = std::move(pair->promise);
  pair.reset();
  EXPECT_THROW(promise.get(), std::future_error);
}

}  // namespace
}  // namespace tolva::kj_asio
