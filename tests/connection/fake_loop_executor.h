#pragma once

#include <algorithm>
#include <memory>

#include <kj/async.h>
#include <kj/debug.h>
#include <kj/timer.h>

#include "async/any_executor.h"
#include "async/io_provider.h"

namespace tolva::testing {

// An event loop on the test's thread whose timer jumps to its next deadline
// whenever the loop has nothing else to do: a wait that only a time-out can
// end ends at once, and at the deadline it would have had.
struct FakeLoop final : kj_asio::IoProvider {
  kj::EventLoop loop;
  kj::WaitScope waitScope{loop};
  kj::TimerImpl clock{kj::systemPreciseMonotonicClock().now()};
  // Calls handed to the loop through an executor.
  int trips = 0;

  ~FakeLoop() noexcept override {}

  kj::Network& network() override { KJ_FAIL_REQUIRE("no network in this test"); }
  kj::Timer& timer() override { return clock; }
  kj::Own<kj::AsyncIoStream> wrapSocketFd(kj::AutoCloseFd) override { KJ_FAIL_REQUIRE("no sockets in this test"); }

  // Runs the loop until the promise settles, moving time on when idle.
  template <class T>
  T settle(kj::Promise<T>& promise) {
    while (!promise.poll(waitScope)) {
      KJ_IF_MAYBE(next, clock.nextEvent()) {
        // A deadline taken from the real clock may lie behind earlier jumps.
        clock.advanceTo(std::max(*next, clock.now()));
      } else {
        KJ_FAIL_REQUIRE("the promise can never settle");
      }
    }
    return promise.wait(waitScope);
  }
};

class FakeLoopExecutor {
 public:
  explicit FakeLoopExecutor(std::shared_ptr<FakeLoop> loop) : loop_(std::move(loop)) {}

  void execute(kj::Function<void()> fn) {
    ++loop_->trips;
    fn();
  }
  void execute(kj::Function<kj::Promise<void>()> fn) {
    ++loop_->trips;
    auto promise = fn();
    loop_->settle(promise);
  }
  kj_asio::Hopefully<void> executeAsync(kj::Function<void()> fn) {
    fn();
    return utils::ts::ok();
  }
  kj_asio::IoProvider& ioProvider() { return *loop_; }
  kj_asio::AsyncBehavior asyncBehavior() const { return kj_asio::AsyncBehavior::Immediate; }

 private:
  std::shared_ptr<FakeLoop> loop_;
};

}  // namespace tolva::testing
