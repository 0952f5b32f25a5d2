// A throw inside the adapter's poll fiber, caught there as a failed read is:
// AddressSanitizer clears the poison of the frames the throw left, on the
// fiber's stack and on the thread's after the fiber ended. Without the marks
// ASan takes the thread's stack for the fiber's, refuses the clearing and keeps
// those redzones poisoned, which later reads report as overflows.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "connection/async_connection_adapter.h"
#include "connection/fiber_stack_marks.h"
#include "connection/stub_connections.h"

#ifdef TOLVA_FIBER_STACK_MARKS
#include <sanitizer/asan_interface.h>
#endif

namespace tolva {
namespace {

#ifdef TOLVA_FIBER_STACK_MARKS

// A frame with a redzone that throws: `redzone` is left pointing just past its
// buffer, poisoned for as long as the frame lives.
[[gnu::noinline]] void throwFromAFrame(char const** redzone) {
  char volatile buffer[64] = {};
  *redzone = const_cast<char const*>(buffer) + sizeof buffer;
  throw std::runtime_error("from a frame that its epilogue never leaves");
}

// Whether the poison of the frame a caught throw left was cleared.
[[gnu::noinline]] bool throwClearsTheFramesItLeaves() {
  char const* redzone = nullptr;
  try {
    throwFromAFrame(&redzone);
  } catch (std::runtime_error const&) {
  }
  return __asan_address_is_poisoned(redzone) == 0;
}

// A poll that waits once, then throws and catches on its fiber.
class ThrowingPollConnection : public testing::RefusingConnection {
 public:
  bool pollWithYield(QXEvent&, std::chrono::milliseconds, ExecutionFlow const& flow) override {
    flow.suspendFor(wait);
    clearedOnFiber = throwClearsTheFramesItLeaves();
    return false;
  }
  std::chrono::milliseconds wait{1};
  bool clearedOnFiber = false;
};

class FiberStackMarks : public ::testing::Test {
 protected:
  // Polls to the end; whether the throw on the fiber cleared its frame.
  bool pollClears() {
    polling->clearedOnFiber = false;
    std::move(adapter.poll(event, std::chrono::milliseconds(1))).wait(executor.waitScope()).unwrap();
    return polling->clearedOnFiber;
  }

  AsyncConnectionAdapter::Executor executor;
  ThrowingPollConnection* polling = nullptr;
  AsyncConnectionAdapter adapter{executor, [this] {
                                   auto connection = std::make_unique<ThrowingPollConnection>();
                                   polling = connection.get();
                                   return connection;
                                 }()};
  QXEvent event{};
};

TEST_F(FiberStackMarks, ThrowsInAPollFiberClearTheFramesTheyLeave) {
  ASSERT_TRUE(throwClearsTheFramesItLeaves()) << "the check itself, on the thread's stack";
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_TRUE(pollClears()) << "poll " << poll;
    EXPECT_TRUE(throwClearsTheFramesItLeaves()) << "on the thread's stack after poll " << poll;
  }
}

// The fiber is cancelled at its wait and unwinds there; its stack serves the next poll.
TEST_F(FiberStackMarks, APollDroppedAtItsWaitLeavesBothStacksClean) {
  polling->wait = std::chrono::milliseconds(60000);
  {
    auto dropped = adapter.poll(event, std::chrono::milliseconds(10000));
    ASSERT_FALSE(dropped.poll(executor.waitScope()));
  }
  EXPECT_TRUE(throwClearsTheFramesItLeaves());
  polling->wait = std::chrono::milliseconds(1);
  EXPECT_TRUE(pollClears());
  EXPECT_TRUE(throwClearsTheFramesItLeaves());
}

#else

TEST(FiberStackMarks, NeedAnAsanBuild) { GTEST_SKIP() << "a build without ASan"; }

#endif

}  // namespace
}  // namespace tolva
