#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/utils/clock.h"

namespace tolva {

// Expiry test of one period against a shared TimeTracker. `expired` never reads
// the clock; `expiredAfterUpdate` reads it only on every (callsPerRefresh + 1)-th
// call, so that loops testing a timer on every pass stay cheap.
class IntervalTimer {
 public:
  using TimePoint = TimeTracker::TimePoint;

  // A timer on a tracker of its own, with a zero interval.
  IntervalTimer();
  IntervalTimer(std::shared_ptr<TimeTracker> tracker, std::chrono::nanoseconds interval,
                std::uint64_t callsPerRefresh);

  IntervalTimer(IntervalTimer&&) noexcept = default;
  IntervalTimer& operator=(IntervalTimer&&) noexcept = default;

  bool expired() const;
  bool expiredAfterUpdate();
  void updateTime();
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }
  void updateExpiryPoint();
  // Starts a new period one interval after the tracker's last update; call
  // updateTime first for a period that starts now.
  void restart();
  TimePoint lastUpdateTime() const { return tracker_->lastUpdateTime(); }

 private:
  std::shared_ptr<TimeTracker> tracker_;
  std::chrono::nanoseconds interval_{0};
  TimePoint expiryPoint_{};
  std::uint64_t callsPerRefresh_ = 0;
  std::uint64_t callCounter_ = 0;
  bool stopped_ = false;
  mutable bool lastAnswer_ = false;
};

// A timer on a new tracker of its own, expiring one interval from now.
IntervalTimer makeStandAloneIntervalTimer(std::chrono::nanoseconds interval);

}  // namespace tolva
