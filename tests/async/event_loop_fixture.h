#pragma once

#include <memory>

#include <gtest/gtest.h>
#include <kj/async-io.h>

namespace tolva::testing {

// A kj I/O context for one test. kj's destructors may throw, which a gtest
// fixture's implicit destructor must not, so the context is held by pointer.
class EventLoopTest : public ::testing::Test {
 protected:
  std::unique_ptr<kj::AsyncIoContext> io = std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  kj::WaitScope& waitScope = io->waitScope;

  void TearDown() override { io.reset(); }
};

}  // namespace tolva::testing
