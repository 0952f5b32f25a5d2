// The level kinds from their first sample on: a constant signal never
// triggers, with the low-pass or without it, and a step triggers once, also
// when a sample that is not a number comes right before it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "modules/triggers/level_triggers.h"
#include "modules/triggers/trigger_events.h"

namespace tolva {
namespace trigger_start {

using testing::TestEvent;

// 100 kSa/s: samples 10 ticks of 1 µs apart. 200 Hz is a normalised cut-off
// of 0.004, so the low-pass needs 250 samples to settle.
constexpr double kTimeBase = 1e-6;
constexpr std::uint64_t kStart = 5000;
constexpr std::uint64_t kSpacing = 10;
constexpr std::size_t kSamples = 3000;
constexpr std::size_t kStepAt = 1500;
constexpr std::size_t kEventSize = 700;
constexpr double kBandwidth = 200;

enum class Shape { constant, step, nanBeforeStep };

double valueAt(Shape shape, std::size_t i) {
  if (shape == Shape::nanBeforeStep && i + 1 == kStepAt) return NAN;
  return shape != Shape::constant && i >= kStepAt ? 1.0 : -1.0;
}

std::uint64_t timeOf(std::size_t i) { return kStart + kSpacing * i; }

// Runs the shape through a trigger of kind K over events of kEventSize
// records and returns the trigger instants.
template <class K, class Record>
std::vector<std::uint64_t> instants(Shape shape, double bandwidth, double level) {
  TriggerSetting setting(0);
  setting.source = 0;
  setting.level = level;
  setting.edge = 1;
  setting.holdOffTime = 0;
  setting.delay = 0;
  setting.endless = true;
  setting.bandwidth = bandwidth;
  setting.pulseMin = 0;
  setting.pulseMax = 1;
  K trigger(kTimeBase, setting);
  std::deque<TriggerTime> triggers;
  TestEvent event;
  for (std::size_t first = 0; first < kSamples; first += kEventSize) {
    std::vector<Record> records;
    for (std::size_t i = first; i < std::min(first + kEventSize, kSamples); ++i) {
      if constexpr (std::is_same_v<Record, QXDoubleDataTS>) {
        records.push_back(testing::timedDouble(timeOf(i), valueAt(shape, i)));
      } else {
        records.push_back(testing::demod(timeOf(i), valueAt(shape, i)));
      }
    }
    event.set(std::is_same_v<Record, QXDoubleDataTS> ? QXVT_DOUBLE_DATA_TS : QXVT_DEMOD_SAMPLE, records);
    trigger.search(*event, triggers, 100, 0);
  }
  std::vector<std::uint64_t> out;
  for (auto const& t : triggers) out.push_back(t.timestamp);
  return out;
}

TEST(LevelTriggerStart, ConstantNeverTriggersAndAStepOnceWithOrWithoutLowpass) {
  struct Case {
    char const* name;
    Shape shape;
    double bandwidth;
    // Triggers of: the edge kind on doubles, the edge kind on demodulator
    // samples (level 0, rising), the tracking edge kind (level 0.5 above the
    // running average, rising), the pulse kind (a positive pulse ending
    // below 0) and the tracking pulse kind (level 0.5).
    std::size_t analogDouble, analogDemod, tracking, pulse, trackingPulse;
  };
  std::vector<Case> const cases = {
      {"constant, low-pass off", Shape::constant, 0, 0, 0, 0, 0, 0},
      {"constant, low-pass on", Shape::constant, kBandwidth, 0, 0, 0, 0, 0},
      // Without the low-pass the tracking kinds see only the level: nothing.
      {"step, low-pass off", Shape::step, 0, 1, 1, 0, 0, 0},
      // The tracking kinds see the step rise above the running average and
      // fall back as the average catches up: one edge, one pulse.
      {"step, low-pass on", Shape::step, kBandwidth, 1, 1, 1, 0, 1},
      {"not a number before the step, low-pass off", Shape::nanBeforeStep, 0, 1, 1, 0, 0, 0},
      {"not a number before the step, low-pass on", Shape::nanBeforeStep, kBandwidth, 1, 1, 1, 0, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const analogDouble = instants<qxAnalogTrigger<double>, QXDoubleDataTS>(c.shape, c.bandwidth, 0);
    auto const analogDemod = instants<qxAnalogTrigger<CoreDemodSample>, QXDemodSample>(c.shape, c.bandwidth, 0);
    auto const tracking =
        instants<qxTrackingEdgeTrigger<CoreDemodSample>, QXDemodSample>(c.shape, c.bandwidth, 0.5);
    auto const pulse = instants<qxPulseTrigger<CoreDemodSample>, QXDemodSample>(c.shape, c.bandwidth, 0);
    auto const trackingPulse =
        instants<qxTrackingPulseTrigger<CoreDemodSample>, QXDemodSample>(c.shape, c.bandwidth, 0.5);
    EXPECT_EQ(analogDouble.size(), c.analogDouble);
    EXPECT_EQ(analogDemod.size(), c.analogDemod);
    EXPECT_EQ(tracking.size(), c.tracking);
    EXPECT_EQ(pulse.size(), c.pulse);
    EXPECT_EQ(trackingPulse.size(), c.trackingPulse);
    // Both edge kinds decide on the same values.
    EXPECT_EQ(analogDouble, analogDemod);
    for (auto const t : analogDouble) {
      if (c.bandwidth == 0) {
        // The crossing lies between the last sample before the step that was
        // fed in and the step's first sample.
        std::uint64_t const before = timeOf(c.shape == Shape::nanBeforeStep ? kStepAt - 2 : kStepAt - 1);
        EXPECT_EQ(t, (before + timeOf(kStepAt)) / 2);
      } else {
        // The low-passed step crosses 0 about a quarter of the cut-off's
        // period later, never before the last sample fed in before the step
        // (a skipped sample restarts the filter at the step's value).
        EXPECT_GT(t, timeOf(c.shape == Shape::nanBeforeStep ? kStepAt - 2 : kStepAt - 1) - 1);
        EXPECT_LT(t, timeOf(kStepAt + 250));
      }
    }
    std::uint64_t const lastBefore = timeOf(c.shape == Shape::nanBeforeStep ? kStepAt - 2 : kStepAt - 1);
    for (auto const t : tracking) EXPECT_GT(t, lastBefore - 1);
  }
}

TEST(LevelTriggerStart, SamplesSharingATimestampDoNotTriggerAConstant) {
  // The low-pass cannot run on them; its output must not count until a spacing gives it a cut-off.
  TriggerSetting setting(0);
  setting.source = 0;
  setting.level = 0.5;
  setting.delay = 0;
  setting.holdOffTime = 0;
  setting.endless = true;
  setting.bandwidth = kBandwidth;
  qxAnalogTrigger<CoreDemodSample> trigger(kTimeBase, setting);
  std::vector<QXDemodSample> records(20, testing::demod(kStart, 1.0));
  for (std::size_t i = 1; i <= kSamples; ++i) records.push_back(testing::demod(timeOf(i), 1.0));
  TestEvent event;
  event.set(QXVT_DEMOD_SAMPLE, records);
  std::deque<TriggerTime> triggers;
  trigger.search(*event, triggers, 100, 0);
  EXPECT_TRUE(triggers.empty());
  ASSERT_FALSE(trigger.lowpassOut().empty());
  for (auto const& s : trigger.lowpassOut()) EXPECT_NEAR(s.value, 1.0, 1e-12) << s.timestamp;
}

}  // namespace trigger_start
}  // namespace tolva
