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
    flow.suspendFor(std::chrono::milliseconds(1));
    clearedOnFiber = throwClearsTheFramesItLeaves();
    return false;
  }
  bool clearedOnFiber = false;
};

TEST(FiberStackMarks, ThrowsInAPollFiberClearTheFramesTheyLeave) {
  ASSERT_TRUE(throwClearsTheFramesItLeaves()) << "the check itself, on the thread's stack";
  AsyncConnectionAdapter::Executor executor;
  auto connection = std::make_unique<ThrowingPollConnection>();
  auto* polling = connection.get();
  AsyncConnectionAdapter adapter(executor, std::move(connection));
  QXEvent event{};
  for (int poll = 0; poll < 3; ++poll) {
    polling->clearedOnFiber = false;
    std::move(adapter.poll(event, std::chrono::milliseconds(1))).wait(executor.waitScope()).unwrap();
    EXPECT_TRUE(polling->clearedOnFiber) << "poll " << poll;
    EXPECT_TRUE(throwClearsTheFramesItLeaves()) << "on the thread's stack after poll " << poll;
  }
}

#else

TEST(FiberStackMarks, ThrowsInAPollFiberClearTheFramesTheyLeave) { GTEST_SKIP() << "a build without ASan"; }

#endif

}  // namespace
}  // namespace tolva
