/*
 * Tests a period against the last time its tracker recorded, so an answer is only as fresh as the
 * tracker's last update. Stopping freezes the latest answer until a restart, which also moves the
 * expiry point.
 */
#include "base/utils/interval_timer.h"

namespace tolva {

IntervalTimer::IntervalTimer() : tracker_(TimeTracker::makeShared()), expiryPoint_(tracker_->lastUpdateTime()) {}

IntervalTimer::IntervalTimer(std::shared_ptr<TimeTracker> tracker, std::chrono::nanoseconds interval,
                             std::uint64_t callsPerRefresh)
    : tracker_(std::move(tracker)), interval_(interval), callsPerRefresh_(callsPerRefresh) {
  updateExpiryPoint();
}

bool IntervalTimer::expired() const {
  if (stopped_) {
    return lastAnswer_;
  }
  // The comparison is strict: at exactly the expiry point the period still runs.
  lastAnswer_ = tracker_->lastUpdateTime() > expiryPoint_;
  return lastAnswer_;
}

bool IntervalTimer::expiredAfterUpdate() {
  if (stopped_) {
    return lastAnswer_;
  }
  // With callsPerRefresh_ at 2, two calls only count and the third updates the tracker; with 0,
  // each call does.
  if (callCounter_ == callsPerRefresh_) {
    callCounter_ = 0;
    tracker_->updateTime();
  } else {
    ++callCounter_;
  }
  return expired();
}

IntervalTimer makeStandAloneIntervalTimer(std::chrono::nanoseconds interval) {
  return TimeTracker::makeShared()->startIntervalTimer(interval, 0);
}

void IntervalTimer::updateTime() { tracker_->updateTime(); }

void IntervalTimer::updateExpiryPoint() { expiryPoint_ = tracker_->lastUpdateTime() + interval_; }

void IntervalTimer::restart() {
  stopped_ = false;
  callCounter_ = 0;
  updateExpiryPoint();
}

}  // namespace tolva
