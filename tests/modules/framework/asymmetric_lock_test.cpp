// The request slot between API threads and a module thread: requests that time out stay pending and are
// served in the order they came, each with its own value and failure, and the time-out bounds a wait that
// finds a service under way.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/framework/asymmetric_lock.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

struct SlotFixture : ::testing::Test {
  SlotFixture() {
    slot.posted = [this] { ++posts; };
  }
  AsymmetricLock<std::string> slot{"subscribe", {}};
  std::atomic<int> posts{0};
  std::mutex servedMutex;
  std::vector<std::string> served;

  void serve(std::function<void(std::string const&)> const& also = {}) {
    slot.serve([&](std::string const& value) {
      {
        std::lock_guard lock(servedMutex);
        served.push_back(value);
      }
      if (also) also(value);
    });
  }
};

TEST_F(SlotFixture, ATimedOutRequestIsServedBeforeTheOneAfterItEachWithItsOwnValueAndFailure) {
  EXPECT_FALSE(slot.request("/a", 0ns));
  EXPECT_TRUE(slot.requested);
  auto second = std::async(std::launch::async, [&] { return slot.request("/b", testing::kPatience); });
  ASSERT_TRUE(testing::waitUntil("the second request", [&] { return posts == 2; }));
  // The late service of the first fails; the second's requester gets its own outcome, not that failure.
  serve([](std::string const& value) {
    if (value == "/a") throw std::runtime_error("no such path /a");
  });
  EXPECT_TRUE(second.get());
  EXPECT_EQ(served, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(slot.requested);
  // Nothing is left over for the next request: it is served and returns without the old failure.
  auto third = std::async(std::launch::async, [&] { return slot.request("/c", testing::kPatience); });
  ASSERT_TRUE(testing::waitUntil("the third request", [&] { return posts == 3; }));
  serve();
  EXPECT_TRUE(third.get());
}

TEST_F(SlotFixture, TheTimeOutBoundsAWaitThatFindsAServiceUnderWay) {
  EXPECT_FALSE(slot.request("/a", 0ns));
  std::promise<void> returned;
  auto const released = returned.get_future().share();
  std::atomic<bool> started{false};
  // The late service of the first request holds the server until the second requester has returned.
  auto server = std::async(std::launch::async, [&] {
    serve([&](std::string const&) {
      started = true;
      released.wait_for(testing::kPatience);
    });
  });
  ASSERT_TRUE(testing::waitUntil("the service under way", [&] { return started.load(); }));
  auto const asked = std::chrono::steady_clock::now();
  bool const servedInTime = slot.request("/b", 50ms);
  auto const waited = std::chrono::steady_clock::now() - asked;
  returned.set_value();
  server.get();
  EXPECT_FALSE(servedInTime);
  EXPECT_LT(waited, testing::kPatience / 2);
  // The second request stays pending and is served on the next pass.
  EXPECT_TRUE(slot.requested);
  serve();
  EXPECT_EQ(served, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(slot.requested);
}

}  // namespace
}  // namespace tolva
