#pragma once

// The time of a module thread under test, moved by hand together with the simulated server's clocks: the
// module reads a manual clock instead of the steady clock, and its sleeps are counted. No wall time needs to
// pass for a module's periods and time-outs to end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/utils/steady_sleep.h"
#include "modules/framework/basic_core_module.h"
#include "sim/sim_server.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace tolva::testing {

// A move of the time is taken up once the module thread has read its clock or gone idle (slept) since: it has
// seen the new time, or has nothing to do that the time could change.
class ModuleTime {
 public:
  // `device`'s clock gives the ticks a move counts in.
  explicit ModuleTime(sim::SimServer& server, std::string device = "dev1234")
      : server_(server), device_(std::move(device)) {}

  // Before the module's thread starts: the module reads this clock, and sleeps as it would, counted.
  void install(BasicCoreModule& module) const {
    module.setSteadyClock(clock_.function());
    module.setSleepFunction([sleeps = sleeps_](std::chrono::milliseconds duration) {
      ++*sleeps;
      steadySleep(duration);
    });
  }

  // Moves the server's clocks by `ticks` of the device's clock and the module's clock by as long, and waits
  // until the module has taken the move up.
  ::testing::AssertionResult advance(std::uint64_t ticks) {
    auto const before = looks();
    server_.advance(ticks);
    clock_.advance(duration(ticks));
    countMove();
    return takenUp(before);
  }
  // Moves the module's clock alone (time passes, no data come), and waits until the module has taken it up.
  ::testing::AssertionResult advanceModule(std::chrono::nanoseconds by) {
    auto const before = looks();
    clock_.advance(by);
    countMove();
    return takenUp(before);
  }
  // The moves made so far. Another thread (a reader that reads once a move) waits for the one after `seen`
  // and gets the count then.
  std::uint64_t moves() const { return moves_.load(); }
  std::uint64_t awaitMoveAfter(std::uint64_t seen) const {
    moves_.wait(seen);
    return moves_.load();
  }
  // Wakes the threads that wait for a move, as a move would (to let them see that they are to end).
  void release() { countMove(); }
  // How long `ticks` of the device's clock last.
  std::chrono::nanoseconds duration(std::uint64_t ticks) const {
    double const clockbase = server_.core().instruments().clockbase(device_);
    return std::chrono::nanoseconds(std::llround(static_cast<double>(ticks) / clockbase * 1e9));
  }

 private:
  std::uint64_t looks() const { return clock_.readings() + sleeps_->load(); }
  void countMove() {
    ++moves_;
    moves_.notify_all();
  }
  ::testing::AssertionResult takenUp(std::uint64_t before) const {
    return waitUntil("the module thread to take the move of its clock up", [&] { return looks() > before; });
  }

  sim::SimServer& server_;
  std::string device_;
  ManualClock clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> sleeps_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> moves_{0};
};

}  // namespace tolva::testing
