/*
 * Reads the wall clock, turns floating-point timestamps into unsigned ones, and keeps the shared
 * clock reading from which interval timers start.
 */
#include "base/utils/clock.h"

#include <cmath>
#include <limits>

namespace tolva {

std::uint64_t timestamp() {
  auto const now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::uint64_t castDoubleTimestamp(double value) {
  // Converting an out-of-range double to an integer is undefined behaviour;
  // saturate instead.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // NaN fails both comparisons below and would reach the cast.
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= limit) {
    return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (value < -limit) {
    return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  }
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

std::uint64_t castDoubleTimestampReferenced(double offset, std::uint64_t reference) {
  // Unsigned addition wraps, so a negative offset subtracts: reference 100 with offset -2.7 gives
  // 98.
  auto const sum = reference + castDoubleTimestamp(offset);
  constexpr std::uint64_t topFourBits = 0xF000000000000000ULL;
  return (sum & topFourBits) != 0 ? 0 : sum;
}

TimeTracker::TimeTracker() : lastUpdate_(Clock::now()) {}

// clock_ must stay declared before lastUpdate_, because now() already calls it during this
// initialisation.
TimeTracker::TimeTracker(ClockFunction clock) : clock_(std::move(clock)), lastUpdate_(now()) {}

TimeTracker::TimePoint TimeTracker::updateTime() {
  lastUpdate_ = now();
  return lastUpdate_;
}

IntervalTimer TimeTracker::startIntervalTimer(std::chrono::nanoseconds interval, std::uint64_t callsPerRefresh) {
  return IntervalTimer(shared_from_this(), interval, callsPerRefresh);
}

}  // namespace tolva
