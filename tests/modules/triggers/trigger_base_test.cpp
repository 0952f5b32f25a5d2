/*
 * Drives the trigger base class, its low-pass filter and the analog trigger with hand-made samples
 * whose timestamps are ticks of a chosen time base, so that each limit can be checked to the tick.
 * The early tests call gating, hold-off, filter and level finder directly; the later ones send
 * whole events through search() to check value extraction, refusals and the display samples. A
 * setting is filled in before its trigger is built, while the filter keeps following the bandwidth
 * variable it was given, so a later change takes effect in it.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <deque>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "modules/triggers/level_triggers.h"
#include "modules/triggers/trigger_base.h"
#include "modules/triggers/trigger_events.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::TestEvent;

TEST(TriggerGating, NegativeDelayGatesItsSpanFromTheFirstSample) {
  TriggerSetting setting(0);
  setting.delay = -0.01;
  qxTrigger trigger(1 / 210e6, setting);
  std::uint64_t const first = 1000;
  EXPECT_TRUE(trigger.isInitialGating(first));
  // 0.01 s at 210 MHz is 2,100,000 ticks, counted from the first timestamp seen. The end of the
  // span still belongs to it, and one tick more ends the gating.
  EXPECT_TRUE(trigger.isInitialGating(first + 2'100'000));
  EXPECT_FALSE(trigger.isInitialGating(first + 2'100'001));
  // Gating ended for good.
  EXPECT_FALSE(trigger.isInitialGating(first));

  // Only a negative delay needs samples from before the trigger. Zero, a positive delay and NaN
  // all leave the very first sample usable.
  for (double delay : {0.0, 0.5, double(NAN)}) {
    setting.delay = delay;
    qxTrigger ungated(1 / 210e6, setting);
    EXPECT_FALSE(ungated.isInitialGating(5)) << delay;
  }
}

TEST(TriggerHoldOff, CountSkipsThatManyCrossingsAndTimeIsStrict) {
  TriggerSetting setting(0);
  setting.holdOffTime = 0;
  setting.holdOffCount = 2;
  qxTrigger trigger(1e-6, setting);
  EXPECT_TRUE(trigger.acceptTrigger(10, 10));
  // With a count of 2 the crossings at 20 and 30 are swallowed and the one at 40 is accepted,
  // which sets the skip counter back to 0.
  EXPECT_FALSE(trigger.acceptTrigger(20, 20));
  EXPECT_FALSE(trigger.acceptTrigger(30, 30));
  EXPECT_EQ(trigger.holdOffSkipped(), 2u);
  EXPECT_TRUE(trigger.acceptTrigger(40, 40));
  EXPECT_EQ(trigger.holdOffSkipped(), 0u);

  setting.holdOffCount = 0;
  setting.holdOffTime = 0.2;
  qxTrigger timed(1e-6, setting);
  EXPECT_TRUE(timed.acceptTrigger(1000, 1000));
  // 0.2 s at 1 us per tick is 200,000 ticks. Exactly that distance is still held off; it takes one
  // tick more.
  EXPECT_FALSE(timed.isHoldOffFulfilled(1000 + 200'000));
  EXPECT_TRUE(timed.isHoldOffFulfilled(1000 + 200'001));

  // A negative count skips nothing (it is not taken as a huge unsigned count).
  setting.holdOffTime = 0;
  setting.holdOffCount = -1;
  qxTrigger negative(1e-6, setting);
  EXPECT_TRUE(negative.acceptTrigger(10, 10));
  EXPECT_TRUE(negative.acceptTrigger(11, 11));
}

TEST(TriggerLowpass, SettlesAfterTheSpacingIsKnown) {
  TriggerSetting setting(0);
  double const timeBase = 1e-6;
  // w = bandwidth * 2 * spacing * timeBase = 0.5 at 10 ticks per sample.
  setting.bandwidth = 0.5 / (2 * 10 * timeBase);
  FilterWrapper<Filter2ndOrderButterworthLpIIR> filter(timeBase, setting.bandwidth);
  std::vector<bool> valid;
  for (std::uint64_t i = 0; i < 12; ++i) valid.push_back(filter.apply(1.0, 1000 + 10 * i));
  // The first eight samples give no output. That is more than the settle count of 5, because the
  // filter can begin to settle only once the sample spacing, and with it the cut-off, is known.
  EXPECT_EQ(valid, (std::vector<bool>{false, false, false, false, false, false, false, false, true, true, true, true}));
  EXPECT_EQ(filter.settleCount(), 5u);
  // A DC input settles towards itself.
  for (std::uint64_t i = 12; i < 200; ++i) filter.apply(1.0, 1000 + 10 * i);
  EXPECT_NEAR(filter.output(), 1.0, 1e-9);

  // Non-finite samples are not fed in, but they keep their place in the spacing: the output stays usable, and
  // the sample after them is no spacing change that would restart the filter.
  EXPECT_FALSE(filter.apply(NAN, 3000));
  EXPECT_FALSE(filter.apply(INFINITY, 3010));
  // The loop above ended at 1000 + 10 * 199 = 2990, so 3000, 3010 and 3020 continue the spacing of
  // 10 ticks. Had the two bad samples been ignored completely, this one would look like a gap of
  // 30.
  EXPECT_TRUE(filter.apply(1.0, 3020));
  EXPECT_TRUE(std::isfinite(filter.output()));

  // Off: every sample passes unchanged.
  setting.bandwidth = 0;
  // The filter sees the new bandwidth without being rebuilt. With 0 it passes samples through, so
  // the jump in time from 3020 to 4000 costs no settling.
  EXPECT_TRUE(filter.apply(-3.5, 4000));
  EXPECT_EQ(filter.output(), -3.5);
}

TEST(TriggerLowpass, ClampsTheCutOffBelowNyquistWithAWarning) {
  tolva::testing::LogCapture log;
  TriggerSetting setting(0);
  // At 10 ticks of 1 us per sample this gives w = 1e9 * 2 * 10 * 1e-6 = 20000, far above the limit
  // of 0.8.
  setting.bandwidth = 1e9;
  FilterWrapper<Filter2ndOrderButterworthLpIIR> filter(1e-6, setting.bandwidth);
  for (std::uint64_t i = 0; i < 6; ++i) filter.apply(0.0, 10 * i);
  auto const messages = log.messages();
  // Six samples are fed but the warning must appear once, not with each sample.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Bandwidth should be smaller than the 0.8 * Nyquist frequency to avoid instabilities.Will "
                       "clamp the value."),
            1);
  // The coefficients come from the clamped cut-off; they have to be finite or the output would be
  // spoiled for good.
  EXPECT_TRUE(std::isfinite(filter.filter().b0));
}

TEST(TriggerLowpass, SamplesSharingATimestampGiveNoOutput) {
  // They give no cut-off and no undefined conversion, and no output: the coefficients were never computed,
  // so it would be 0 whatever comes.
  TriggerSetting setting(0);
  setting.bandwidth = 100;
  FilterWrapper<Filter2ndOrderButterworthLpIIR> stuck(1e-6, setting.bandwidth);
  // Twenty samples are well beyond the eight that an evenly spaced signal needs, so the refusal is
  // not just the normal settling time.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(stuck.apply(1.0, 1000)) << i;
  EXPECT_EQ(stuck.decimation(), 1u);
  // A spacing restarts the filter, which settles on the signal.
  std::uint64_t t = 1000;
  while (!stuck.apply(1.0, t += 100)) ASSERT_LT(t, 1000'000u);
  // The first value handed out is already at the constant input; no start-up ramp gets through.
  EXPECT_NEAR(stuck.output(), 1.0, 1e-12);
}

TEST(TriggerLevelFinder, FindsMidpointAndBandOverOneTenthOfASecond) {
  struct Case {
    std::int64_t edge, type;
    double level, hysteresis;
  };
  // The samples below span -0.75 to 1.25: midpoint 0.25, width 2. The hysteresis column is a
  // fraction of that width, so 0.1 means a band of 0.2. Edge 3 doubles the fraction, and type 4
  // expects level 0 instead of the midpoint.
  for (auto c : {Case{1, 1, 0.25, 0.1}, Case{3, 1, 0.25, 0.2}, Case{1, 4, 0.0, 0.1}}) {
    TriggerSetting setting(0);
    setting.edge = c.edge;
    setting.type = c.type;
    setting.findLevel = true;
    qxTrigger trigger(1e-3, setting);  // 100 ticks is 0.1 s
    trigger.levelFinder(0, -0.75);
    // NaN must not enter the minimum or maximum, or the level computed from them would be NaN as
    // well.
    trigger.levelFinder(10, NAN);
    trigger.levelFinder(20, 1.25);
    EXPECT_FALSE(trigger.foundLevels());
    // Tick 101 is the first sample beyond the 100-tick window and completes the search. Its value
    // 0.0 lies between the extremes and changes neither.
    trigger.levelFinder(101, 0.0);
    ASSERT_TRUE(trigger.foundLevels()) << c.edge << " " << c.type;
    EXPECT_FALSE(trigger.foundLevels());  // reported once
    EXPECT_DOUBLE_EQ(trigger.getLevel(), c.level);
    EXPECT_NEAR(trigger.getHysteresis(), c.hysteresis * 2, 1e-12);
  }
}

TEST(TriggerLevelFinder, ExtremesNearTheDoubleRangeGiveAFiniteLevelAndBand) {
  // Their sum or their span is beyond the double range; the module would write an infinite level (refused
  // as a parameter) or a band no signal leaves.
  struct Case {
    double low, high, level, hysteresis;
  };
  // Unlike in the test above, the hysteresis column is the absolute band. First case: 1e308 +
  // 1.5e308 would overflow, yet the midpoint is 1.25e308 and a tenth of the span 0.05e308. Second
  // case: the span of 2 * DBL_MAX would overflow, yet a tenth of it, 0.2 * DBL_MAX, is finite.
  for (auto c : {Case{1e308, 1.5e308, 1.25e308, 0.05e308}, Case{-DBL_MAX, DBL_MAX, 0.0, 0.2 * DBL_MAX}}) {
    TriggerSetting setting(0);
    setting.findLevel = true;
    qxTrigger trigger(1e-3, setting);
    trigger.levelFinder(0, c.low);
    trigger.levelFinder(101, c.high);
    ASSERT_TRUE(trigger.foundLevels());
    EXPECT_DOUBLE_EQ(trigger.getLevel(), c.level) << c.low;
    EXPECT_DOUBLE_EQ(trigger.getHysteresis(), c.hysteresis) << c.low;
  }
}

TEST(TriggerValueExtraction, SourcesOutsideTheTableThrow) {
  TriggerSetting setting(0);
  // A delay of 0 means no initial gating, so the single sample gets as far as the source lookup.
  setting.delay = 0;
  setting.source = 8;
  qxAnalogTrigger<CoreImpedanceSample> imp(1e-6, setting);
  QXImpedanceSample sample{};
  TestEvent event;
  event.set<QXImpedanceSample>(QXVT_IMPEDANCE_SAMPLE, {sample});
  std::deque<TriggerTime> triggers;
  try {
    // The source is checked when a sample is read, not in the constructor, so building the trigger
    // with a bad source succeeds and search() throws.
    imp.search(*event, triggers, 10, 0);
    ADD_FAILURE();
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), "Illegal source for impedance trigger.");
  }

  setting.source = 9;
  qxAnalogTrigger<CoreDemodSample> dem(1e-6, setting);
  event.set<QXDemodSample>(QXVT_DEMOD_SAMPLE, {testing::demod(1, 0.0)});
  EXPECT_THROW(dem.search(*event, triggers, 10, 0), QXAPIException);
  setting.source = 2;
  QXAuxInSample aux{};
  EXPECT_THROW(qxTrigger(1e-6, setting).getAuxInSampleValue(aux), QXAPIException);
  setting.source = 7;
  aux.ch1 = 4.5;
  // The set of valid sources depends on the sample type: 2 is refused for auxiliary inputs, while
  // 7 reads ch1.
  EXPECT_EQ(qxTrigger(1e-6, setting).getAuxInSampleValue(aux), 4.5);
}

TEST(TriggerValueExtraction, CountsBeyondTheDataAreaAreRefused) {
  TriggerSetting setting(0);
  qxAnalogTrigger<CoreDemodSample> trigger(1e-6, setting);
  TestEvent event;
  event.set<QXDemodSample>(QXVT_DEMOD_SAMPLE, {testing::demod(1, 0.0)});
  // One record more than the data area can hold. The count has to be checked before the loop,
  // since reading that record would run past the event's buffer.
  event->count = QX_EVENT_DATA_SIZE / sizeof(QXDemodSample) + 1;
  std::deque<TriggerTime> triggers;
  EXPECT_THROW(trigger.search(*event, triggers, 10, 0), QXAPIException);
  EXPECT_TRUE(triggers.empty());
}

}  // namespace
}  // namespace tolva

namespace tolva {
namespace {

TEST(TriggerLowpass, DisplaySamplesAreHandedOnOldestFirst) {
  TriggerSetting setting(0);
  setting.delay = 0;
  setting.source = 0;
  qxAnalogTrigger<CoreDemodSample> trigger(1e-6, setting);
  testing::TestEvent event;
  event.set<QXDemodSample>(QXVT_DEMOD_SAMPLE, {testing::demod(10, 1.0), testing::demod(20, 2.0)});
  std::deque<TriggerTime> triggers;
  trigger.search(*event, triggers, 10, 0);

  QxDataChunk<CoreDouble> empty;
  trigger.appendLowpass(empty);
  // The values arrive unchanged and in time order, one display sample for each record.
  EXPECT_EQ(empty.data, (std::vector<CoreDouble>{{10, 1.0}, {20, 2.0}}));
  // Handing over also empties the trigger's own list; otherwise the next call would deliver the
  // same samples again.
  EXPECT_TRUE(trigger.lowpassOut().empty());

  event.set<QXDemodSample>(QXVT_DEMOD_SAMPLE, {testing::demod(30, 3.0)});
  trigger.search(*event, triggers, 10, 0);
  trigger.appendLowpass(empty);  // now holding samples: appended behind them
  EXPECT_EQ(empty.data, (std::vector<CoreDouble>{{10, 1.0}, {20, 2.0}, {30, 3.0}}));
  EXPECT_TRUE(trigger.lowpassOut().empty());
}

}  // namespace
}  // namespace tolva
