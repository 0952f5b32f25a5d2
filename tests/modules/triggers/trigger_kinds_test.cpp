#include <cfloat>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "modules/triggers/discrete_triggers.h"
#include "modules/triggers/level_triggers.h"
#include "modules/triggers/trigger_events.h"
#include "modules/triggers/trigger_factory.h"

namespace tolva {
namespace {

using testing::demod;
using testing::TestEvent;
using testing::timedDouble;

// The settings of the kind tables: no hold-off, no delay, no filter, endless.
TriggerSetting plainSetting() {
  TriggerSetting s(0);
  s.holdOffTime = 0;
  s.delay = 0;
  s.endless = true;
  s.level = 0;
  s.source = 0;
  return s;
}

struct Sample {
  std::uint64_t t;
  double v;
};

// Runs the samples through a demodulator trigger of kind K, one event, and
// returns the trigger instants.
template <class K>
std::vector<std::uint64_t> instants(TriggerSetting& setting, std::vector<Sample> const& samples,
                                    double timeBase = 1e-6) {
  K trigger(timeBase, setting);
  std::vector<QXDemodSample> records;
  for (auto s : samples) records.push_back(demod(s.t, s.v, 7));
  TestEvent event;
  event.set(QXVT_DEMOD_SAMPLE, records);
  std::deque<TriggerTime> triggers;
  trigger.search(*event, triggers, 100, 0);
  std::vector<std::uint64_t> out;
  for (auto const& t : triggers) {
    EXPECT_EQ(t.trigger, 7u);
    out.push_back(t.timestamp);
  }
  return out;
}

using Instants = std::vector<std::uint64_t>;

TEST(LevelTriggers, EachSourceReadsItsOwnFieldOfTheRecord) {
  // x rises through 0, y falls through 0, R and the frequency stay positive:
  // a rising edge at level 0 is found on x only, a falling one on y only.
  std::vector<QXDemodSample> records;
  for (std::uint64_t i = 0; i < 4; ++i) {
    auto s = demod(100 + 10 * i, i < 2 ? -1.0 : 1.0, 5);
    s.y = i < 2 ? 1.0 : -1.0;
    s.frequency = 1e3;
    records.push_back(s);
  }
  TestEvent event;
  event.set(QXVT_DEMOD_SAMPLE, records);
  struct Case {
    std::int64_t source;
    std::int64_t edge;
    std::size_t found;
  };
  for (auto const c : {Case{0, 1, 1}, Case{0, 2, 0}, Case{1, 1, 0}, Case{1, 2, 1}, Case{2, 3, 0}, Case{4, 3, 0}}) {
    SCOPED_TRACE(c.source);
    auto setting = plainSetting();
    setting.source = c.source;
    setting.edge = c.edge;
    qxAnalogTrigger<CoreDemodSample> trigger(1e-6, setting);
    std::deque<TriggerTime> triggers;
    trigger.search(*event, triggers, 100, 0);
    ASSERT_EQ(triggers.size(), c.found);
    if (c.found == 1) {
      EXPECT_EQ(triggers[0].timestamp, 115u);
      EXPECT_EQ(triggers[0].trigger, 5u);
    }
    EXPECT_EQ(trigger.lowpassOut().size(), 4u);
    EXPECT_EQ(trigger.lowpassOut()[3].value, c.source == 0 ? 1.0 : c.source == 1 ? -1.0 : c.source == 2 ? std::sqrt(2.0) : 1e3);
  }
  auto setting = plainSetting();
  setting.source = 99;
  qxAnalogTrigger<CoreDemodSample> trigger(1e-6, setting);
  std::deque<TriggerTime> triggers;
  EXPECT_THROW(trigger.search(*event, triggers, 100, 0), std::exception);
}

TEST(LevelTriggers, EdgeCrossings) {
  struct Case {
    char const* name;
    std::int64_t edge;
    double hysteresis;
    std::int32_t gridMode;
    std::vector<Sample> samples;
    Instants expected;
  };
  std::vector<Case> const cases = {
      {"interpolated rising crossing", 1, 0, 0, {{100, -1}, {111, 1}}, {105}},
      {"first sample only sets the side", 1, 0, 0, {{100, 1}, {110, -1}, {120, 1}}, {115}},
      {"hysteresis must be left again", 1, 0.5, 0, {{100, -1}, {110, 1}, {120, -0.2}, {130, 1}}, {105}},
      {"falling edge", 2, 0, 0, {{100, 1}, {110, -1}, {120, 1}}, {105}},
      {"a falling crossing needs the upper bound first", 3, 0.5, 0, {{100, -1}, {110, 0.3}, {120, -1}}, {107}},
      {"exact grid mode takes the sample", 1, 0, 4, {{100, -1}, {111, 1}}, {111}},
      {"not-a-number is passed over", 1, 0, 0, {{100, -1}, {110, NAN}, {120, 1}}, {110}},
      {"repeated timestamp takes the sample", 1, 0, 0, {{100, -1}, {100, 1}}, {100}},
      {"timestamp going back takes the sample", 1, 0, 0, {{100, -1}, {90, 1}}, {90}},
      {"an infinite value is passed over", 1, 0, 0, {{90, -1}, {100, -INFINITY}, {110, 1}}, {100}},
      // A gap beyond the signed tick range: the crossing lies three quarters of it after the previous sample.
      {"a gap of more than 2^63 ticks", 1, 0, 0, {{0, -3}, {~std::uint64_t{0}, 1}}, {std::uint64_t{3} << 62}},
  };
  for (auto const& c : cases) {
    TriggerSetting setting = plainSetting();
    setting.edge = c.edge;
    setting.gridMode = c.gridMode;
    setting.updateHysteresis(c.hysteresis);
    EXPECT_EQ(instants<qxAnalogTrigger<CoreDemodSample>>(setting, c.samples), c.expected) << c.name;
  }
}

TEST(LevelTriggers, TheLowpassRunsOnOverSkippedNonFiniteSamples) {
  // 1 Hz at about 1718 samples a second settles over 859 samples: a NaN every 100th must not restart it.
  std::uint64_t const spacing = 582;
  std::vector<Sample> samples;
  for (std::uint64_t i = 0; i < 6000; ++i) {
    double const value = i % 100 == 99 ? NAN : (i < 3000 ? -1.0 : 1.0);
    samples.push_back({1000 + i * spacing, value});
  }
  TriggerSetting setting = plainSetting();
  setting.bandwidth = 1.0;
  auto const found = instants<qxAnalogTrigger<CoreDemodSample>>(setting, samples);
  ASSERT_EQ(found.size(), 1u);
  // The filtered step crosses the level well after the step and well within a second of it.
  std::uint64_t const step = 1000 + 3000 * spacing;
  EXPECT_GT(found[0], step + 50 * spacing);
  EXPECT_LT(found[0], step + 1718 * spacing);
}

TEST(LevelTriggers, TheLowpassRecoversFromASignalThatOverflowsIt) {
  // Finite samples near the double range overflow the recursion: its infinity, kept, made every later output
  // NaN, and the edges after the signal came back never fired. At 10 Hz and 100 ticks of 1 µs per sample the
  // filter settles over 500 samples.
  std::uint64_t const spacing = 100;
  std::vector<Sample> samples;
  std::vector<std::uint64_t> rises;
  for (double const value : {-1.0, 0.9 * DBL_MAX, -1.0, 1.0, -1.0, 1.0}) {
    if (value > 0) rises.push_back(1000 + samples.size() * spacing);
    for (int i = 0; i < 2500; ++i) samples.push_back({1000 + samples.size() * spacing, value});
  }
  TriggerSetting setting = plainSetting();
  setting.bandwidth = 10;
  auto const found = instants<qxAnalogTrigger<CoreDemodSample>>(setting, samples);
  ASSERT_EQ(found.size(), rises.size());
  for (std::size_t i = 0; i < rises.size(); ++i) {
    EXPECT_GE(found[i], rises[i] - spacing) << i;
    EXPECT_LT(found[i], rises[i] + 500 * spacing) << i;
  }
}

TEST(LevelTriggers, PulseWidthLimits) {
  struct Case {
    char const* name;
    std::uint64_t end;
    double pulseMin;
    bool triggers;
  };
  // 1 µs ticks; the pulse starts at tick 100 (first sample above the level).
  for (auto c : {Case{"0.6 ms pulse", 700, 0, true}, Case{"1.1 ms pulse", 1200, 0, false},
                 Case{"width equal to pulseMax", 1100, 0, true}, Case{"width equal to pulseMin", 700, 0.0006, false}}) {
    TriggerSetting setting = plainSetting();
    setting.edge = 1;
    setting.pulseMin = c.pulseMin;
    setting.pulseMax = 0.001;
    auto found = instants<qxPulseTrigger<CoreDemodSample>>(setting, {{0, -1}, {100, 1}, {c.end, -1}});
    EXPECT_EQ(found.size(), c.triggers ? 1u : 0u) << c.name;
    if (c.triggers) {
      EXPECT_EQ(found[0], (100 + c.end) / 2) << c.name;
    }
  }
}

TEST(LevelTriggers, TrackingEdgeWithoutFilterSeesOnlyTheLevel) {
  TriggerSetting setting = plainSetting();
  setting.level = -1;
  EXPECT_EQ(instants<qxTrackingEdgeTrigger<CoreDemodSample>>(setting, {{1, -5}, {2, 5}, {3, -5}, {4, 5}}), Instants{});
}

TEST(LevelTriggers, QueueLimitWithoutEndless) {
  TriggerSetting setting = plainSetting();
  setting.endless = false;
  qxAnalogTrigger<CoreDemodSample> trigger(1e-6, setting);
  TestEvent event;
  event.set<QXDemodSample>(QXVT_DEMOD_SAMPLE,
                           {demod(10, -1), demod(20, 1), demod(30, -1), demod(40, 1), demod(50, -1), demod(60, 1)});
  std::deque<TriggerTime> triggers(3);
  trigger.search(*event, triggers, 2, 0);  // already over the limit
  EXPECT_EQ(triggers.size(), 3u);
  triggers.resize(1);
  trigger.search(*event, triggers, 2, 0);
  // Appends while the deque holds at most maxTriggers, so it may reach one more.
  EXPECT_EQ(triggers.size(), 3u);
}

TEST(LevelTriggers, ScopeRecordsRestartTheirTimestamps) {
  TriggerSetting setting = plainSetting();
  qxAnalogTrigger<CoreScopeWave> trigger(1e-9, setting);
  // A record of the basic form, 16-bit samples 4 ns apart.
  struct {
    ScopeWave header;
    std::int16_t more[4];
  } record{};
  record.header.dt = 4e-9;
  record.header.samplecount = 6;
  std::int16_t const first[] = {-5, -5, 5, 5, -5, -5};
  std::copy(first, first + 4, record.header.wave);
  std::copy(first + 4, first + 6, record.more);
  TestEvent event;
  event.set<decltype(record)>(QXVT_SCOPE_WAVE_BASIC, {record});
  std::deque<TriggerTime> triggers;
  trigger.search(*event, triggers, 100, 0);
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0].timestamp, 6u);  // between 4 and 8 ticks

  // The next record starts above the level: the crossing at its first sample
  // takes that sample's timestamp, 0, instead of a wrapped interpolation.
  std::int16_t const second[] = {7, 7, 7, 7, 7, 7};
  std::copy(second, second + 4, record.header.wave);
  std::copy(second + 4, second + 6, record.more);
  event.set<decltype(record)>(QXVT_SCOPE_WAVE_BASIC, {record});
  trigger.search(*event, triggers, 100, 0);
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_EQ(triggers[1].timestamp, 0u);
}

TEST(DiscreteTriggers, ChangeWithinOneUntimedEvent) {
  TriggerSetting setting = plainSetting();
  qxChangeTrigger<double> trigger(1e-6, setting);
  TestEvent event;
  event.set<double>(QXVT_DOUBLE_DATA, {1, 2, 2, 3});
  std::deque<TriggerTime> triggers;
  trigger.search(*event, triggers, 100, 5000);
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0], (TriggerTime{5000, 0}));
  EXPECT_EQ(trigger.holdOffSkipped(), 1u);

  // Timed values use their own timestamps; falling edges only with bit 1.
  setting.edge = 2;
  qxChangeTrigger<double> falling(1e-6, setting);
  event.set<QXDoubleDataTS>(QXVT_DOUBLE_DATA_TS, {timedDouble(1, 3), timedDouble(2, 4), timedDouble(3, 1)});
  triggers.clear();
  falling.search(*event, triggers, 100, 0);
  EXPECT_EQ(triggers, (std::deque<TriggerTime>{{3, 0}}));
}

template <class Trigger, class Record>
std::vector<std::size_t> triggeringRecords(TriggerSetting& setting, std::uint32_t valueType,
                                           std::vector<Record> const& records) {
  Trigger trigger(1e-6, setting);
  TestEvent event;
  event.set(valueType, records);
  std::deque<TriggerTime> triggers;
  trigger.search(*event, triggers, 100, 0);
  std::vector<std::size_t> out;
  for (auto const& t : triggers) out.push_back(t.timestamp);  // timestamps are the record numbers
  return out;
}

using Positions = std::vector<std::size_t>;

TEST(DiscreteTriggers, ChangeAcrossValuesThatAreNotANumber) {
  // NaN compares with nothing: the change is the one between the numbers around it, and a NaN first
  // leaves the first number to start from. Infinities are values like any other.
  struct Case {
    std::int64_t edge;
    std::vector<double> values;
    Positions expected;
  };
  double const nan = std::nan("");
  double const inf = INFINITY;
  for (auto const& c : {Case{1, {1, nan, 2}, {3}}, Case{2, {2, nan, nan, 1}, {4}}, Case{1, {nan, 1, 2}, {3}},
                        Case{3, {1, nan, 1}, {}}, Case{3, {1, inf, nan, 2}, {2, 4}}}) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    TriggerSetting setting = plainSetting();
    setting.edge = c.edge;
    std::vector<QXDoubleDataTS> records;
    for (std::size_t i = 0; i < c.values.size(); ++i) records.push_back(timedDouble(i + 1, c.values[i]));
    EXPECT_EQ((triggeringRecords<qxChangeTrigger<double>>(setting, QXVT_DOUBLE_DATA_TS, records)), c.expected);
  }
}

TEST(DiscreteTriggers, DigitalBitsUnderTheMask) {
  struct Case {
    std::int64_t edge;
    std::vector<std::uint32_t> bits;
    Positions expected;
  };
  for (auto const& c : {Case{1, {1, 13, 5}, {2}}, Case{2, {1, 13, 5, 2}, {4}}, Case{3, {5, 0, 5}, {2, 3}}}) {
    TriggerSetting setting = plainSetting();
    setting.bits = 5;
    setting.bitMask = 7;
    setting.edge = c.edge;
    std::vector<QXDIOSample> records;
    for (std::size_t i = 0; i < c.bits.size(); ++i) records.push_back({i + 1, c.bits[i], 0});
    EXPECT_EQ((triggeringRecords<qxDigitalTrigger<CoreDioSample>>(setting, QXVT_DIO_SAMPLE, records)), c.expected);
  }
}

TEST(DiscreteTriggers, HardwareLinesUnderTheMask) {
  struct Case {
    std::int64_t edge, mask;
    Positions expected;
  };
  for (auto const& c : {Case{1, 4, {2, 5}}, Case{2, 4, {4}}, Case{3, 4, {2, 4, 5}}, Case{1, 0, {}},
                        Case{1, std::int64_t{1} << 32, {}}, Case{1, (std::int64_t{1} << 32) | 4, {}}}) {
    TriggerSetting setting = plainSetting();
    setting.hwTriggerMask = c.mask;
    setting.edge = c.edge;
    std::vector<QXDemodSample> records;
    std::uint32_t const words[] = {0, 4, 6, 2, 4};
    for (std::size_t i = 0; i < 5; ++i) records.push_back(demod(i + 1, 0.0, words[i]));
    EXPECT_EQ((triggeringRecords<qxHWTrigger<CoreDemodSample>>(setting, QXVT_DEMOD_SAMPLE, records)), c.expected)
        << c.edge << " " << c.mask;
  }
}

TEST(DiscreteTriggers, EventCountModes) {
  struct Case {
    std::int64_t mode;
    Positions expected;
  };
  for (auto const& c : {Case{2, {3, 5}}, Case{1, {1, 2, 3, 4, 5}}, Case{0, {}}}) {
    TriggerSetting setting = plainSetting();
    setting.eventCountMode = c.mode;
    std::int32_t const counters[] = {5, 5, 6, 3, 4};
    std::vector<QXCntSample> records;
    for (std::size_t i = 0; i < 5; ++i) records.push_back({i + 1, counters[i], 0});
    EXPECT_EQ((triggeringRecords<qxEventCountTrigger<CoreCounterSample>>(setting, QXVT_CNT_SAMPLE, records)),
              c.expected);
  }
}

TEST(DiscreteTriggers, FullQueueLeavesTheRestUnexamined) {
  TriggerSetting setting = plainSetting();
  setting.endless = false;
  setting.eventCountMode = 2;
  qxEventCountTrigger<CoreCounterSample> trigger(1e-6, setting);
  TestEvent event;
  event.set<QXCntSample>(QXVT_CNT_SAMPLE, {{1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}});
  std::deque<TriggerTime> triggers;
  trigger.search(*event, triggers, 1, 0);
  EXPECT_EQ(triggers, (std::deque<TriggerTime>{{2, 0}}));
  // Records 3 and 4 were not examined: counter 2 is still the previous one, so
  // a counter of 3 triggers.
  event.set<QXCntSample>(QXVT_CNT_SAMPLE, {{5, 3, 0}});
  setting.endless = true;
  trigger.search(*event, triggers, 1, 0);
  EXPECT_EQ(triggers.back(), (TriggerTime{5, 0}));
}

TEST(DiscreteTriggers, LevelSearchIsReportedDoneAtOnce) {
  TriggerSetting setting = plainSetting();
  setting.findLevel = true;
  qxHWTrigger<CoreDemodSample> trigger(1e-6, setting);
  TestEvent event;
  event.set<QXDemodSample>(QXVT_DEMOD_SAMPLE, {demod(1, 0, 4)});
  std::deque<TriggerTime> triggers;
  trigger.search(*event, triggers, 10, 0);
  EXPECT_TRUE(trigger.foundLevels());
  EXPECT_EQ(trigger.getLevel(), 0.0);
  EXPECT_TRUE(triggers.empty());
}

TEST(TriggerFactory, ASettingSaysWhereTheSourceHasNoKindOfItsType) {
  // What the modules tell before they wait agrees with what the factory makes for the value type each source
  // path streams: a plain trigger, which finds nothing, exactly where the setting says so.
  struct Source {
    char const* path;
    std::uint32_t valueType;
  };
  for (auto const source :
       {Source{"/dev1/demods/0/sample", QXVT_DEMOD_SAMPLE}, Source{"/dev1/imps/0/sample", QXVT_IMPEDANCE_SAMPLE},
        Source{"/dev1/auxins/0/sample", QXVT_AUXIN_SAMPLE}, Source{"/dev1/cnts/0/sample", QXVT_CNT_SAMPLE},
        Source{"/dev1/triggers/streams/0/sample", QXVT_TRIG_SAMPLE}}) {
    for (std::int64_t type = 1; type <= 8; ++type) {
      SCOPED_TRACE(std::string(source.path) + " type " + std::to_string(type));
      TriggerSetting setting = plainSetting();
      setting.nodePath = source.path;
      setting.type = type;
      setting.bandwidth = 10;
      auto const trigger = makeTrigger(source.valueType, setting, 1e-6, TriggerOwner::dataAcquisition);
      bool const plain = typeid(*trigger) == typeid(qxTrigger);
      std::string const why = setting.findsNoTrigger("");
      EXPECT_EQ(why.rfind("\"type\" " + std::to_string(type) + " has no trigger", 0) == 0, plain) << why;
      EXPECT_EQ(why.empty(), !plain) << why;
    }
  }
}

TEST(TriggerFactory, KindByValueTypeAndTriggerType) {
  struct Case {
    std::uint32_t valueType;
    std::int64_t type;
    TriggerOwner owner;
    bool plain;
  };
  TriggerSetting setting = plainSetting();
  for (auto c : {Case{QXVT_DEMOD_SAMPLE, 1, TriggerOwner::dataAcquisition, false},
                 Case{QXVT_DEMOD_SAMPLE, 5, TriggerOwner::dataAcquisition, true},
                 Case{QXVT_DEMOD_SAMPLE, 9, TriggerOwner::dataAcquisition, true},
                 Case{QXVT_DOUBLE_DATA_TS, 5, TriggerOwner::recorder, false},
                 Case{QXVT_TRIG_SAMPLE, 3, TriggerOwner::dataAcquisition, false},
                 Case{QXVT_COMPLEX_DATA, 1, TriggerOwner::dataAcquisition, true},
                 Case{QXVT_CNT_SAMPLE, 8, TriggerOwner::recorder, false},
                 Case{QXVT_VECTOR_DATA, 1, TriggerOwner::recorder, true}}) {
    setting.type = c.type;
    auto trigger = makeTrigger(c.valueType, setting, 1e-6, TriggerOwner(c.owner));
    ASSERT_TRUE(trigger);
    EXPECT_EQ(typeid(*trigger) == typeid(qxTrigger), c.plain) << c.valueType << " " << c.type;
  }
  setting.type = 1;
  for (auto [valueType, owner] : {std::pair{QXVT_TRIG_SAMPLE, TriggerOwner::recorder},
                                  std::pair{QXVT_COMPLEX_DATA, TriggerOwner::recorder},
                                  std::pair{QXVT_SWEEPER_WAVE, TriggerOwner::dataAcquisition},
                                  std::pair{QXVT_RHV_DEMODULATOR_VECTOR_DATA, TriggerOwner::dataAcquisition}}) {
    try {
      makeTrigger(valueType, setting, 1e-6, owner);
      ADD_FAILURE() << valueType;
    } catch (Exception const& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown event type. (value type " + std::to_string(valueType) + ")");
    }
    // With the source path, the message names it.
    try {
      makeTrigger(valueType, setting, 1e-6, owner, "/dev1234/demods/0/sample");
      ADD_FAILURE() << valueType;
    } catch (Exception const& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unknown event type. (/dev1234/demods/0/sample sent value type " + std::to_string(valueType) + ")");
    }
  }
}

}  // namespace
}  // namespace tolva
