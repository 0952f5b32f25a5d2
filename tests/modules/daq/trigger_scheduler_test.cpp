// When the data acquisition module cuts its rows, from what the streams have delivered, period by period: the
// reach of each stream is given by hand, no clock is read.
#include <cctype>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/daq/trigger_scheduler.h"

namespace tolva::daq_scheduler {
namespace {

using detail::CutDecision;
using detail::FrameShape;
using detail::StreamReach;
using detail::TriggerScheduler;

struct Period {
  std::vector<StreamReach> streams;
  std::uint64_t ready;
  bool holdRing;
  bool shortRows;
  // The period comes this many times in a row, each with the same decision, the first stream 100 ticks
  // further each time unless it stands still.
  std::uint32_t times = 1;
  bool leadStandsStill = false;
};

struct ReadinessCase {
  std::string name;
  std::vector<std::uint64_t> triggers;
  FrameShape frame;
  std::uint64_t boundary;
  std::vector<Period> periods;
};

// Frames of 100 ticks from their trigger; the oldest buffer ends at 2000 unless a case says otherwise.
constexpr FrameShape kFrame{0, 100, 0};
constexpr std::uint32_t kIdle = TriggerScheduler::idlePeriods;
constexpr std::uint32_t kHeld = TriggerScheduler::mostHeldPeriods;

StreamReach at(std::uint64_t newest, std::uint64_t spacing = 10) { return StreamReach{newest, spacing, true}; }
StreamReach notStarted() { return StreamReach{0, 0, false}; }

std::vector<ReadinessCase> const kReadiness = {
    {"a frame beyond the oldest buffer is not due", {2500}, kFrame, 2000, {{{at(9000)}, 0, false, false}}},
    {"nothing is due before the ring has turned", {1000}, kFrame, 1, {{{at(9000)}, 0, false, false}}},
    {"a due frame every stream delivered is ready", {1000, 1500, 2500}, kFrame, 2000,
     {{{at(3000), at(1600)}, 2, false, false}}},
    {"its last sample and a spacing beyond reach the end", {1000}, kFrame, 2000,
     {{{at(1090, 10)}, 1, false, false}}},
    {"a coarser stream's next sample is not due before the end", {1000}, kFrame, 2000,
     {{{at(3000), at(1050, 60)}, 1, false, false}}},
    {"a stream out of step holds the ring; its samples come, the row is cut", {1000}, kFrame, 2000,
     {{{at(3000), at(1050)}, 0, true, false}, {{at(3100), at(1150)}, 1, false, false}}},
    {"the frames after one that waits wait behind it", {1000, 1500}, kFrame, 2000,
     {{{at(3000), at(1050)}, 0, true, false}, {{at(3100), at(1450)}, 1, true, false},
      {{at(3200), at(1700)}, 2, false, false}}},
    {"a frame past every stream's newest sample waits: nothing is lost by that", {1950}, kFrame, 2000,
     {{{at(2000), at(2000)}, 0, true, false}, {{at(2100), at(2100)}, 1, false, false}}},
    {"a stream not started yet holds rows back until it counts as stopped", {1000}, kFrame, 2000,
     {{{at(3000), notStarted()}, 0, true, false},
      {{at(3100), notStarted()}, 0, true, false, kIdle - 2},
      {{at(5000), notStarted()}, 1, false, false}}},
    {"a stream that stopped: the rows are cut short of it", {1000}, kFrame, 2000,
     {{{at(3000), at(1050)}, 0, true, false},
      {{at(3100), at(1050)}, 0, true, false, kIdle - 1},
      {{at(5000), at(1050)}, 1, false, true}}},
    {"a period in which no stream delivered makes none idle", {1000}, kFrame, 2000,
     {{{at(3000), at(1050)}, 0, true, false}, {{at(3000), at(1050)}, 0, true, false, kIdle + 2, true}}},
    {"a wait is bounded", {1000}, kFrame, 2000,
     {{{at(3000), at(1050)}, 0, true, false, kHeld, true}, {{at(3000), at(1050)}, 1, false, true, 1, true}}},
    {"a delay moves the frame; half the tolerance makes it due early", {2100}, FrameShape{-200, 100, 300}, 1800,
     {{{at(3000)}, 1, false, false}}},
    {"a frame that would start before tick 0 is due once the ring turned", {100}, FrameShape{-200, 100, 0}, 2,
     {{{at(3000)}, 1, false, false}}},
    {"without streams nothing waits", {1000}, kFrame, 2000, {{{}, 1, false, false}}},
    // A stream that comes late may have shown only its first sample when a row of another is due.
    {"a stream's first sample, without a spacing yet, reaches no further than itself", {1000}, kFrame, 2000,
     {{{at(3000), at(1050, 0)}, 0, true, false}, {{at(3100), at(1100, 0)}, 1, false, false}}},
    {"a stream whose first sample lies past the frame reaches it", {1000}, kFrame, 2000,
     {{{at(3000), at(1200, 0)}, 1, false, false}}},
    {"a new buffer without a spacing yet keeps the stream's last", {1000}, kFrame, 2000,
     {{{at(3000), at(1050)}, 0, true, false}, {{at(3100), at(1050, 0)}, 0, true, false},
      {{at(3200), at(1095, 0)}, 1, false, false}}},
};

void PrintTo(ReadinessCase const& c, std::ostream* out) { *out << c.name; }

class Readiness : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(Readiness, CutsWhatArrived) {
  auto const& c = GetParam();
  std::deque<TriggerTime> triggers;
  for (auto t : c.triggers) triggers.push_back(TriggerTime{t, 0});
  TriggerScheduler scheduler;
  std::size_t turn = 0;
  for (auto const& period : c.periods) {
    for (std::uint32_t k = 0; k < period.times; ++k, ++turn) {
      auto streams = period.streams;
      if (!streams.empty() && !period.leadStandsStill) streams[0].newest += 100 * k;
      auto const decision = scheduler.decide(triggers, c.frame, c.boundary, streams);
      EXPECT_EQ(decision.ready, period.ready) << "period " << turn;
      EXPECT_EQ(decision.holdRing, period.holdRing) << "period " << turn;
      EXPECT_EQ(decision.shortRows, period.shortRows) << "period " << turn;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Readiness, ::testing::ValuesIn(kReadiness), [](auto const& info) {
  std::string name;
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

TEST(Readiness, ANewAcquisitionForgetsTheIdleStreams) {
  std::deque<TriggerTime> const triggers{TriggerTime{1000, 0}};
  TriggerScheduler scheduler;
  std::vector<StreamReach> streams{at(3000), at(1050)};
  for (std::uint32_t k = 0; k < kIdle; ++k) {
    streams[0].newest += 100;
    EXPECT_TRUE(scheduler.decide(triggers, kFrame, 2000, streams).holdRing);
  }
  scheduler.resetStreams();
  streams[0].newest += 100;
  EXPECT_TRUE(scheduler.decide(triggers, kFrame, 2000, streams).holdRing);
}

// A stream that lags within the bound holds its rows for as long as it delivers, past the periods that bound a
// wait in which nothing arrives.
TEST(Readiness, AStreamThatLagsWithinTheBoundHoldsItsRowsWhileItDelivers) {
  std::deque<TriggerTime> const triggers{TriggerTime{1000, 0}};
  TriggerScheduler scheduler;
  scheduler.boundLag(20000);
  // The late stream comes a tick a period nearer the row's end (1100), which its reach (a spacing past its
  // newest sample) passes in period 90.
  for (std::uint64_t k = 0; k <= 90; ++k) {
    std::vector<StreamReach> const streams{at(3000 + 100 * k), at(1000 + k)};
    auto const decision = scheduler.decide(triggers, kFrame, 2000, streams);
    ASSERT_EQ(decision.ready, k < 90 ? 0u : 1u) << "period " << k;
    EXPECT_EQ(decision.holdRing, k < 90) << "period " << k;
    EXPECT_FALSE(decision.shortRows) << "period " << k;
    EXPECT_FALSE(scheduler.pastLagBound(1));
  }
  EXPECT_GT(90u, kHeld);
}

// With a bound, a stream that has not delivered yet is not taken for stopped after the idle periods: it may come
// late. It holds its rows until the stream ahead is the bound past the first row it held back; one that comes
// before that has its rows cut with it.
TEST(Readiness, AStreamThatHasNotDeliveredYetHoldsItsRowsUpToTheBound) {
  std::deque<TriggerTime> const triggers{TriggerTime{1000, 0}};
  for (bool const comes : {false, true}) {
    SCOPED_TRACE(comes ? "it comes" : "it does not come");
    TriggerScheduler scheduler;
    scheduler.boundLag(5000);
    // The lead's reach (a spacing past its newest sample) passes 1000 + 5000 in period 30.
    for (std::uint64_t k = 0; k <= 30; ++k) {
      bool const came = comes && k == 20;
      std::vector<StreamReach> const streams{at(3000 + 100 * k), came ? at(1100) : notStarted()};
      auto const decision = scheduler.decide(triggers, kFrame, 2000, streams);
      bool const cut = came || (!comes && k == 30);
      ASSERT_EQ(decision.ready, cut ? 1u : 0u) << "period " << k;
      EXPECT_EQ(decision.holdRing, !cut) << "period " << k;
      EXPECT_FALSE(decision.shortRows) << "period " << k;
      EXPECT_EQ(scheduler.pastLagBound(1), !comes && k == 30) << "period " << k;
      if (cut) break;
    }
  }
  EXPECT_GT(20u, kIdle);
}

// Past the bound, a stream holds no row: the rows are cut short of it, and it is said to lag past the bound
// until it comes within it again.
TEST(Readiness, AStreamThatLagsPastTheBoundHoldsNoRow) {
  std::deque<TriggerTime> const triggers{TriggerTime{1000, 0}};
  TriggerScheduler scheduler;
  scheduler.boundLag(1000);
  std::vector<StreamReach> streams{at(3000), at(1050)};
  auto decision = scheduler.decide(triggers, kFrame, 2000, streams);
  EXPECT_EQ(decision.ready, 1u);
  EXPECT_FALSE(decision.holdRing);
  EXPECT_TRUE(decision.shortRows);
  EXPECT_TRUE(scheduler.pastLagBound(1));
  EXPECT_FALSE(scheduler.pastLagBound(0));
  streams = {at(3100), at(2200)};
  decision = scheduler.decide(triggers, kFrame, 2000, streams);
  EXPECT_FALSE(scheduler.pastLagBound(1));
  EXPECT_EQ(decision.ready, 1u);
  EXPECT_FALSE(decision.shortRows);
}

struct ContinuousCase {
  std::string name;
  std::uint64_t anchor;
  std::uint64_t step;
  std::uint64_t limit;
  // The newest sample time of each call, and the triggers queued after the last.
  std::vector<std::uint64_t> newest;
  std::vector<std::uint64_t> expected;
  // The frames left out over the calls, and the frame queued after the last of them (0: none left out).
  std::uint64_t lost = 0;
  std::uint64_t afterGap = 0;
};

std::vector<ContinuousCase> const kContinuous = {
    {"frames a step apart, the first a step after the anchor", 1000, 100, 10, {1350}, {1100, 1200, 1300}},
    {"calls continue the schedule without a gap",
     1000,
     100,
     10,
     {1350, 1390, 1620},
     {1100, 1200, 1300, 1400, 1500, 1600}},
    {"nothing before a step has passed", 1000, 100, 10, {1100}, {}},
    {"frames older than the queue holds are skipped", 0, 10, 2, {1000}, {980, 990}, 97, 980},
    {"the queue keeps its newest frames", 0, 10, 2, {45}, {30, 40}, 2, 30},
    {"frames dropped from a full queue are counted", 1000, 100, 3, {1350, 1700}, {1300, 1400, 1500, 1600}, 2, 1300},
    {"a step of 0 schedules nothing", 1000, 0, 10, {5000}, {}},
};

void PrintTo(ContinuousCase const& c, std::ostream* out) { *out << c.name; }

class Continuous : public ::testing::TestWithParam<ContinuousCase> {};

TEST_P(Continuous, Schedules) {
  auto const& c = GetParam();
  TriggerScheduler scheduler;
  EXPECT_FALSE(scheduler.continuousStarted());
  scheduler.startContinuous(c.anchor, c.step);
  std::deque<TriggerTime> triggers;
  std::uint64_t lost = 0;
  std::uint64_t afterGap = 0;
  for (auto newest : c.newest) {
    auto const loss = scheduler.scheduleContinuous(newest, c.limit, triggers);
    lost += loss.frames;
    if (loss.frames > 0) afterGap = loss.nextFrame;
  }
  std::vector<std::uint64_t> got;
  for (auto const& t : triggers) got.push_back(t.timestamp);
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(lost, c.lost);
  EXPECT_EQ(afterGap, c.afterGap);
}

INSTANTIATE_TEST_SUITE_P(Cases, Continuous, ::testing::ValuesIn(kContinuous), [](auto const& info) {
  std::string name;
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

TEST(Continuous, ARestartSchedulesNothingUntilStartedAgain) {
  TriggerScheduler scheduler;
  std::deque<TriggerTime> triggers;
  scheduler.startContinuous(1000, 100);
  scheduler.restartContinuous();
  EXPECT_FALSE(scheduler.continuousStarted());
  scheduler.scheduleContinuous(5000, 10, triggers);
  EXPECT_TRUE(triggers.empty());
  scheduler.startContinuous(5000, 100);
  scheduler.scheduleContinuous(5250, 10, triggers);
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_EQ(triggers.front().timestamp, 5100u);
}

}  // namespace
}  // namespace tolva::daq_scheduler
