/*
 * Checks a signal that settles the waits pending at the moment it fires and remembers nothing for
 * later ones. Tests register named waits, fire, reject or destroy the signal, and then turn the
 * loop so that the outcomes land in a shared list, whose order is compared.
 */
#include "async/kj_signal.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kj/debug.h>

#include "event_loop_fixture.h"

namespace tolva::kj_asio {
namespace {

class KjSignalTest : public testing::EventLoopTest {
 protected:
  // Writes the name on success, or the name and the description on failure. Eager evaluation lets
  // this happen without a wait on the result, but the caller must keep the promise, as dropping it
  // cancels the wait.
  kj::Promise<void> recorded(KjSignal& signal, std::string name) {
    return signal.wait().then([this, name]() { completed.push_back(name); },
                              [this, name](kj::Exception&& e) {
                                completed.push_back(name + ": " + e.getDescription().cStr());
                              })
        .eagerlyEvaluate(nullptr);
  }
  // The empty event is queued behind the continuations that are already ready, so they have run
  // when this returns.
  void turn() { kj::evalLater([] {}).wait(waitScope); }

  std::vector<std::string> completed;
};

TEST_F(KjSignalTest, FulfilCompletesTheWaitsThatExistInOrder) {
  KjSignal signal;
  signal.fulfill();  // nobody waits: nothing happens, nothing is remembered
  auto a = recorded(signal, "a");
  auto dropped = recorded(signal, "dropped");
  auto b = recorded(signal, "b");
  auto c = recorded(signal, "c");
  // Cancelling a wait takes it out of the queue at once, which leaves 3 of 4.
  dropped = nullptr;
  EXPECT_EQ(signal.queue().size(), 3u);
  signal.fulfill();
  EXPECT_TRUE(signal.empty());
  turn();
  EXPECT_EQ(completed, (std::vector<std::string>{"a", "b", "c"}));

  // The earlier fulfill does not count for a wait that starts afterwards.
  auto later = signal.wait();
  EXPECT_FALSE(later.poll(waitScope));
}

TEST_F(KjSignalTest, FulfilOneCompletesOnlyTheFirst) {
  KjSignal signal;
  auto a = recorded(signal, "a");
  auto b = recorded(signal, "b");
  signal.fulfillOne();
  turn();
  EXPECT_EQ(completed, (std::vector<std::string>{"a"}));
  // Only b still waits here, so a is not recorded a second time.
  signal.fulfill();
  turn();
  EXPECT_EQ(completed, (std::vector<std::string>{"a", "b"}));
}

TEST_F(KjSignalTest, RejectAndDestructionFailTheWaiters) {
  {
    KjSignal signal;
    auto a = recorded(signal, "a");
    auto b = recorded(signal, "b");
    signal.reject(KJ_EXCEPTION(DISCONNECTED, "lost"));
    turn();
    EXPECT_EQ(completed, (std::vector<std::string>{"a: lost", "b: lost"}));
  }
  completed.clear();
  auto signal = std::make_unique<KjSignal>();
  auto a = recorded(*signal, "a");
  auto b = recorded(*signal, "b");
  // The waiters move along with the signal, so their rejection comes when the new holder is
  // destroyed.
  std::optional<KjSignal> moved(std::in_place, std::move(*signal));
  signal.reset();  // a moved-from signal has no waiters to reject
  turn();
  EXPECT_TRUE(completed.empty());
  moved.reset();
  turn();
  EXPECT_EQ(completed, (std::vector<std::string>{"a: Awaited value will not be produced.",
                                                 "b: Awaited value will not be produced."}));
}

}  // namespace
}  // namespace tolva::kj_asio
