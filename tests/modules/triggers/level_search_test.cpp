// The level kinds' event search against the event loop written out sample by
// sample (filter, display sample, decision), over long seeded signals that mix
// quiet stretches, noise inside the hysteresis band, pulses, values that are
// not finite and irregular timestamps, split over several events.
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "modules/triggers/level_triggers.h"
#include "modules/triggers/trigger_events.h"

namespace tolva {
namespace {

using testing::TestEvent;

constexpr double kTimeBase = 1e-8;

// Records 8 to 11 ticks apart, now and then a gap that restarts the low-pass or
// a repeated timestamp; x in stretches of slow swings, noise around 0, pulses
// and single values that are not finite; y a little noise, so R stays positive.
std::vector<QXDemodSample> signal(std::uint64_t seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<QXDemodSample> records;
  std::uint64_t t = 1000;
  double phase = 0;
  while (records.size() < n) {
    std::size_t const length = 20 + rng() % 400;
    int const kind = static_cast<int>(rng() % 4);
    double const height = kind == 2 ? (rng() % 2 ? 1.5 : -1.5) : 0;
    for (std::size_t j = 0; j < length && records.size() < n; ++j) {
      std::uint64_t const roll = rng() % 1000;
      t += roll == 0 ? 200 : roll == 1 ? 0 : 8 + rng() % 4;
      double x = 0;
      switch (kind) {
        case 0: x = std::sin(phase += 0.02); break;
        case 1: x = 0.3 * unit(rng); break;
        case 2: x = (j % 30 < 3 + rng() % 25 ? height : -height) + 0.05 * unit(rng); break;
        default: x = unit(rng) > 0.995 ? (rng() % 2 ? NAN : INFINITY) : 0.8 * std::sin(phase += 0.1); break;
      }
      QXDemodSample s{};
      s.timestamp = t;
      s.x = x;
      s.y = 0.1 * unit(rng);
      s.trigger = static_cast<std::uint32_t>(records.size());
      records.push_back(s);
    }
  }
  return records;
}

struct Found {
  std::deque<TriggerTime> triggers;
  std::vector<CoreDouble> lowpass;
  std::uint64_t holdOffSkipped = 0;
};

// The event loop sample by sample: `decide` is a trigger of the non-tracking
// kind with the same per-sample rule; for a tracking kind it is given the
// signal minus its low-passed value (the same d when the level is 0).
template <class Decide>
Found referenceSearch(TriggerSetting& setting, std::vector<QXDemodSample> const& records, std::size_t eventSize,
                      std::vector<double> const& bandwidths, bool tracking, std::uint64_t maxTriggers) {
  Decide decide(kTimeBase, setting);
  FilterWrapper<Filter2ndOrderButterworthLpIIR> filter(kTimeBase, setting.bandwidth);
  Found found;
  for (std::size_t first = 0, event = 0; first < records.size(); first += eventSize, ++event) {
    setting.bandwidth = bandwidths[event % bandwidths.size()];
    for (std::size_t i = first; i < std::min(first + eventSize, records.size()); ++i) {
      auto const& r = records[i];
      double const v = decide.getDemodSampleValue(r);
      if (!filter.apply(v, r.timestamp)) continue;
      double const f = filter.output();
      if (filter.decimationCounter() == 0) found.lowpass.emplace_back(r.timestamp, f);
      if (decide.search(r.timestamp, tracking ? v - f : f) &&
          (setting.endless || found.triggers.size() <= maxTriggers)) {
        found.triggers.push_back({decide.lastTriggerTime(), r.trigger});
      }
    }
  }
  found.holdOffSkipped = decide.holdOffSkipped();
  return found;
}

template <class Kind>
Found eventSearch(TriggerSetting& setting, std::vector<QXDemodSample> const& records, std::size_t eventSize,
                  std::vector<double> const& bandwidths, std::uint64_t maxTriggers) {
  Kind trigger(kTimeBase, setting);
  Found found;
  TestEvent event;
  QxDataChunk<CoreDouble> display;
  for (std::size_t first = 0, index = 0; first < records.size(); first += eventSize, ++index) {
    setting.bandwidth = bandwidths[index % bandwidths.size()];
    std::vector<QXDemodSample> const part(records.begin() + static_cast<std::ptrdiff_t>(first),
                                          records.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(first + eventSize, records.size())));
    event.set(QXVT_DEMOD_SAMPLE, part);
    trigger.search(*event, found.triggers, maxTriggers, 0);
    trigger.appendLowpass(display);
  }
  found.lowpass = display.data;
  found.holdOffSkipped = trigger.holdOffSkipped();
  return found;
}

struct Case {
  char const* name;
  std::int64_t source;
  double level;
  double hysteresis;
  std::int64_t edge;
  std::vector<double> bandwidths;  // one per event, repeating
  double delay = 0;
  std::int64_t holdOffCount = 0;
  double holdOffTime = 0;
  bool endless = true;
};

template <class Kind, class Decide>
void expectSameSearch(Case const& c, bool tracking) {
  SCOPED_TRACE(c.name);
  auto const records = signal(0x5eed + static_cast<std::uint64_t>(c.edge), 60000);
  TriggerSetting setting(0);
  setting.source = c.source;
  setting.level = c.level;
  setting.edge = c.edge;
  setting.updateHysteresis(c.hysteresis);
  setting.delay = c.delay;
  setting.holdOffCount = c.holdOffCount;
  setting.holdOffTime = c.holdOffTime;
  setting.endless = c.endless;
  setting.pulseMin = 0;
  setting.pulseMax = 250 * kTimeBase;
  std::uint64_t const maxTriggers = c.endless ? 100 : 40;
  Found const expected = referenceSearch<Decide>(setting, records, 7000, c.bandwidths, tracking, maxTriggers);
  Found const actual = eventSearch<Kind>(setting, records, 7000, c.bandwidths, maxTriggers);
  // Enough happens for the comparison to mean something.
  EXPECT_GT(expected.triggers.size(), c.endless ? 20u : 30u);
  EXPECT_GT(expected.lowpass.size(), 10000u);
  ASSERT_EQ(actual.triggers.size(), expected.triggers.size());
  for (std::size_t i = 0; i < expected.triggers.size(); ++i) {
    ASSERT_EQ(actual.triggers[i], expected.triggers[i]) << "trigger " << i;
  }
  ASSERT_EQ(actual.lowpass.size(), expected.lowpass.size());
  for (std::size_t i = 0; i < expected.lowpass.size(); ++i) {
    ASSERT_EQ(actual.lowpass[i].timestamp, expected.lowpass[i].timestamp) << "display sample " << i;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(actual.lowpass[i].value),
              std::bit_cast<std::uint64_t>(expected.lowpass[i].value))
        << "display sample " << i;
  }
  EXPECT_EQ(actual.holdOffSkipped, expected.holdOffSkipped);
}

// Bandwidths in Hz at about 9.5 ticks of 10 ns: 5e5 filters at w = 0.1 (one
// display sample in 2), 3e6 near the clamp; 0 passes every sample.
std::vector<Case> const kCases = {
    {"x, both edges, filter off", 0, 0.2, 0.1, 3, {0}},
    {"x, rising, filter on", 0, 0, 0.05, 1, {5e5}},
    {"x, falling, bandwidth changing between events", 0, -0.1, 0.2, 2, {5e5, 0, 3e6, 5e5}},
    {"R, gated start, hold-off count", 2, 0.5, 0, 3, {0, 5e5}, -2e-6, 2},
    {"x, hold-off time, queue limit", 0, 0, 0.1, 3, {5e5}, 0, 0, 3e-6, false},
};

TEST(LevelSearch, AnalogKindsMatchTheSampleBySampleLoop) {
  for (auto const& c : kCases) {
    expectSameSearch<qxAnalogTrigger<CoreDemodSample>, qxAnalogTrigger<CoreDemodSample>>(c, false);
    expectSameSearch<qxPulseTrigger<CoreDemodSample>, qxPulseTrigger<CoreDemodSample>>(c, false);
  }
}

TEST(LevelSearch, TrackingKindsMatchTheSampleBySampleLoop) {
  for (auto c : kCases) {
    if (c.bandwidths == std::vector<double>{0}) continue;  // tracking nothing: no crossings
    c.level = 0;
    expectSameSearch<qxTrackingEdgeTrigger<CoreDemodSample>, qxAnalogTrigger<CoreDemodSample>>(c, true);
    expectSameSearch<qxTrackingPulseTrigger<CoreDemodSample>, qxPulseTrigger<CoreDemodSample>>(c, true);
  }
}

}  // namespace
}  // namespace tolva
