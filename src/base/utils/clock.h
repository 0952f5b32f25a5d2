#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/utils/shared_maker.h"

namespace tolva {

class IntervalTimer;

// Current wall-clock time in whole seconds since the Unix epoch.
std::uint64_t timestamp();

// second - first for device timestamps, as a signed count: the subtraction wraps
// modulo 2^64 and the result is read as two's complement, so an earlier second
// stamp gives a negative difference (deltaTimestamp(5, 3) == -2).
// Inline: binary searches over samples call it for every probe.
inline std::int64_t deltaTimestamp(std::uint64_t first, std::uint64_t second) {
  return static_cast<std::int64_t>(second - first);
}

// The value truncated toward zero to a signed 64-bit number, returned unsigned.
// Values outside the signed 64-bit range saturate at its limits.
std::uint64_t castDoubleTimestamp(double value);

// reference + offset (truncated toward zero); 0 when the sum has any of its top
// four bits set, which includes every negative sum.
std::uint64_t castDoubleTimestampReferenced(double offset, std::uint64_t reference);

// One remembered reading of the monotonic clock that many timers share, so that
// one clock reading serves every timer of a session, connection or module.
// Timers are started only from a tracker owned by a shared pointer.
class TimeTracker : public std::enable_shared_from_this<TimeTracker>, public SharedMaker<TimeTracker> {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
  // Where readings come from; the steady clock unless a test supplies a clock
  // of its own that it advances by hand.
  using ClockFunction = std::function<TimePoint()>;

  TimeTracker();
  explicit TimeTracker(ClockFunction clock);

  TimePoint updateTime();
  TimePoint lastUpdateTime() const { return lastUpdate_; }
  // Reads the clock without storing the reading.
  TimePoint now() const { return clock_ ? clock_() : Clock::now(); }
  ClockFunction const& clock() const { return clock_; }

  // A timer sharing this tracker; its period starts at the last update, the
  // clock is not read anew. Throws std::bad_weak_ptr when no shared pointer owns
  // the tracker.
  IntervalTimer startIntervalTimer(std::chrono::nanoseconds interval, std::uint64_t callsPerRefresh = 0);

 private:
  ClockFunction clock_;
  TimePoint lastUpdate_;
};

}  // namespace tolva

// Timers are what trackers are for; spare callers the second include.
#include "base/utils/interval_timer.h"
