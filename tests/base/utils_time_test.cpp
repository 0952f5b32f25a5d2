/*
 * Checks timestamp arithmetic, floating-point comparison, time formatting and interval timers.
 * Timers measure against the last clock reading stored in their TimeTracker, so time passes for
 * them only when that reading is updated. The timer tests therefore let the real clock move on
 * with tick(), update the tracker directly or through a timer, and then ask for expiry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/utils/clock.h"
#include "base/utils/format_time.h"
#include "base/utils/interval_timer.h"
#include "base/utils/numeric.h"
#include "base/utils/steady_sleep.h"

namespace tolva {
namespace {

TEST(Timestamps, DeltaAndCasts) {
  EXPECT_EQ(deltaTimestamp(5, 3), -2);
  EXPECT_EQ(deltaTimestamp(3, 5), 2);
  // The difference is taken across the wrap: from 2^64 - 1 through 0 to 1 are 2 steps.
  EXPECT_EQ(deltaTimestamp(std::numeric_limits<std::uint64_t>::max(), 1), 2);
  EXPECT_EQ(castDoubleTimestamp(12.9), 12u);
  // -1.5 truncates toward zero to -1 and keeps that bit pattern as an unsigned value, while 1e300
  // stops at the largest signed 64-bit number.
  EXPECT_EQ(castDoubleTimestamp(-1.5), static_cast<std::uint64_t>(-1));
  EXPECT_EQ(castDoubleTimestamp(1e300), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  // The value is added to the reference: 5 - 10 would be negative and is held at 0, and 100 + 2.5
  // gives 102.
  EXPECT_EQ(castDoubleTimestampReferenced(-10.0, 5), 0u);
  EXPECT_EQ(castDoubleTimestampReferenced(2.5, 100), 102u);
  EXPECT_EQ(castDoubleTimestampReferenced(0.0, 1ULL << 60), 0u);
  EXPECT_GT(timestamp(), 1600000000u);
}

TEST(FloatComparison, AlmostEqual) {
  // This is the gap between 1.0 and the next double, so neighbours count as equal and values two
  // steps apart do not.
  double const eps = std::ldexp(1.0, -52);
  double const inf = std::numeric_limits<double>::infinity();
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // The smallest normal double is about 2.2e-308: 1e-310 lies below it and passes as zero, 1e-300
  // lies above it and does not.
  struct Case {
    double a, b;
    bool equal;
  } const cases[] = {
      {1.0, 1.0 + eps, true}, {0.0, 0.0, true},          {0.0, 1e-310, true},   {inf, inf, true},
      {-inf, -inf, true},     {1.0, 1.0 + 2 * eps, false}, {inf, -inf, false},  {1.0, -1.0, false},
      {nan, nan, false},      {0.0, 1e-300, false},      {1.0, inf, false},     {inf, 1.0, false},
      {0.0, -0.0, true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(almostEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(floatEqual(0.0, -0.0));
  EXPECT_FALSE(floatEqual(nan, nan));
  EXPECT_TRUE(floatEqual(1.5f, 1.5f));
}

TEST(FormatTime, Layouts) {
  EXPECT_EQ(formatTime(0, true, false), "19700101_000000");
  EXPECT_EQ(formatTime(0, false, false), "1970/01/01 00:00:00");
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds, counted from the start of the second day.
  EXPECT_EQ(formatTime(86400 + 3723, true, true), "19700102_010203");  // TZ=UTC in tests
  boost::posix_time::ptime const t(boost::gregorian::date(2024, 1, 31), boost::posix_time::time_duration(23, 59, 59));
  EXPECT_EQ(formatTime(t, "%Y-%m-%d"), "2024-01-31");
  EXPECT_EQ(formatTime(boost::posix_time::ptime(), true), "not-a-date-time");
  EXPECT_THROW(formatTime(std::numeric_limits<std::int64_t>::max(), true, false), std::out_of_range);
}

// Sleeps long enough that the monotonic clock visibly advances between readings.
void tick() { steadySleep(std::chrono::milliseconds(1)); }

TEST(IntervalTimer, ExpiresOnlyAgainstTrackerTime) {
  auto timer = makeStandAloneIntervalTimer(std::chrono::milliseconds(0));
  tick();
  EXPECT_FALSE(timer.expired());  // the tracker has not been refreshed
  timer.updateTime();
  EXPECT_TRUE(timer.expired());
}

TEST(IntervalTimer, RefreshesClockEveryNthCall) {
  auto tracker = TimeTracker::makeShared();
  // With a count of 2, two calls use the stored time and the third reads the clock, hence the
  // changes at calls 3 and 6.
  auto timer = tracker->startIntervalTimer(std::chrono::hours(1), 2);
  std::vector<bool> refreshed;
  for (int call = 1; call <= 6; ++call) {
    auto const before = tracker->lastUpdateTime();
    tick();
    EXPECT_FALSE(timer.expiredAfterUpdate());
    refreshed.push_back(tracker->lastUpdateTime() != before);
  }
  EXPECT_EQ(refreshed, (std::vector<bool>{false, false, true, false, false, true}));

  auto everyCall = tracker->startIntervalTimer(std::chrono::hours(1), 0);
  auto const before = tracker->lastUpdateTime();
  tick();
  everyCall.expiredAfterUpdate();
  EXPECT_NE(tracker->lastUpdateTime(), before);
}

TEST(IntervalTimer, StopFreezesAnswerAndRestartMeasuresFromLastUpdate) {
  auto tracker = TimeTracker::makeShared();
  auto timer = tracker->startIntervalTimer(std::chrono::milliseconds(0));
  // No time has passed in the tracker, and a zero interval must be exceeded, not just reached.
  EXPECT_FALSE(timer.expired());
  timer.stop();
  tick();
  tracker->updateTime();
  // Without the stop, the zero interval would have expired with this update.
  EXPECT_FALSE(timer.expired());
  EXPECT_FALSE(timer.expiredAfterUpdate());
  EXPECT_TRUE(timer.stopped());

  auto const last = tracker->lastUpdateTime();
  auto longTimer = tracker->startIntervalTimer(std::chrono::hours(1));
  longTimer.stop();
  longTimer.restart();
  EXPECT_FALSE(longTimer.stopped());
  EXPECT_EQ(longTimer.lastUpdateTime(), last);  // restart does not read the clock
  timer.restart();
  EXPECT_FALSE(timer.expired());
  tick();
  timer.updateTime();
  EXPECT_TRUE(timer.expired());
}

TEST(IntervalTimer, NeedsSharedOwnedTracker) {
  // Starting a timer needs shared ownership of the tracker, which a plain local object cannot
  // give.
  TimeTracker unowned;
  EXPECT_THROW(unowned.startIntervalTimer(std::chrono::milliseconds(1)), std::bad_weak_ptr);
  IntervalTimer standalone;
  EXPECT_FALSE(standalone.expired());
}

}  // namespace
}  // namespace tolva
