#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/utils/clock.h"

namespace tolva::testing {

// A clock that moves only when told, or by a fixed step on every reading. Any thread may read it while another
// moves it; it counts its readings, so that a test can tell whether the reader has looked at it since a move.
class ManualClock {
 public:
  explicit ManualClock(std::chrono::nanoseconds stepPerReading = std::chrono::nanoseconds(0))
      : state_(std::make_shared<State>()) {
    state_->step = stepPerReading.count();
  }
  TimeTracker::ClockFunction function() const {
    auto state = state_;
    return [state] {
      ++state->readings;
      auto const now = state->now.fetch_add(state->step) + state->step;
      return TimeTracker::TimePoint(std::chrono::nanoseconds(now));
    };
  }
  void advance(std::chrono::nanoseconds by) { state_->now += by.count(); }
  void setStep(std::chrono::nanoseconds step) { state_->step = step.count(); }
  std::uint64_t readings() const { return state_->readings; }

 private:
  struct State {
    std::atomic<std::int64_t> now{1000000000};
    std::atomic<std::int64_t> step{0};
    std::atomic<std::uint64_t> readings{0};
  };
  std::shared_ptr<State> state_;
};

}  // namespace tolva::testing
