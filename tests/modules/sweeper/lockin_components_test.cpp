/*
 * Checks the building blocks of a lock-in sweep one by one, some on a bare parameter store and
 * some against simulated instruments. The store is the link between them: a component subscribes
 * to values such as the grid point index and publishes what it derives, for example the settling
 * time or the remaining time. The store announces only changes, so a test that wants the same
 * index announced again has to reset it first. Several tests plant a value in a node by hand and
 * look later whether it survived, which shows whether a component wrote there.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/hw_time_constant.h"
#include "modules/framework/demodulator_filter.h"
#include "modules/sweeper/demodulator_frequencies.h"
#include "modules/sweeper/demodulators_mastermind.h"
#include "modules/sweeper/grid_sequence_executor.h"
#include "modules/sweeper/settling_time.h"
#include "modules/sweeper/sweep_tasks.h"
#include "tests/modules/sweeper/lockin_fixture.h"

namespace tolva::testing {
namespace {

using detail::DemodulatorIndex;
using detail::DemodulatorKey;
using detail::DemodulatorProperties;
using detail::DemodulatorPropertiesMap;
using detail::EvalGroup;
using detail::ScopedSubscription;

DemodulatorKey demod(std::uint32_t serial, unsigned long index) {
  return DemodulatorKey(DeviceSerial(serial), DemodulatorIndex(index));
}

// The subscriptions are declared after the list their callbacks append to, so they are
// disconnected before that list is destroyed.
TEST(LockinStore, NotifiesOnlyRealChangesInGroupOrder) {
  detail::SweeperParameters store;
  std::vector<std::string> calls;
  // The late subscriber connects first and still runs after the default ones.
  ScopedSubscription late = store.subscribeToGridPointIndex(
      [&](std::uint64_t i) { calls.push_back("late " + std::to_string(i)); }, EvalGroup::Late);
  ScopedSubscription first = store.subscribeToGridPointIndex(
      [&](std::uint64_t i) { calls.push_back("first " + std::to_string(i)); }, EvalGroup::Default);
  ScopedSubscription second = store.subscribeToGridPointIndex(
      [&](std::uint64_t i) { calls.push_back("second " + std::to_string(i)); }, EvalGroup::Default);
  store.setGridPointIndex(1);
  store.setGridPointIndex(1);
  EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "second 1", "late 1"}));
  store.resetGridPointIndex();
  store.setGridPointIndex(1);
  // The reset calls nobody itself but makes index 1 count as new, so three more calls follow: 3 +
  // 3 = 6.
  EXPECT_EQ(calls.size(), 6u);
  { auto gone = std::move(first); }
  store.setGridPointIndex(2);
  // Moving the first subscription into the inner scope ended it there, so only two callbacks
  // answer index 2: 6 + 2 = 8.
  EXPECT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls.back(), "late 2");

  int remaining = 0;
  ScopedSubscription r = store.subscribeToRemainingSweepTime([&](double) { ++remaining; });
  store.setRemainingSweepTime(std::nan(""));
  store.setRemainingSweepTime(std::nan(""));
  store.setRemainingSweepTime(3.0);
  store.setRemainingSweepTime(3.0);
  // NaN is unequal to itself, so both NaN writes count as changes, while the second 3.0 does not:
  // 2 + 1 = 3.
  EXPECT_EQ(remaining, 3);
}

TEST(LockinStore, PropertiesWithinOneEpsilonAreNoChange) {
  detail::SweeperParameters store;
  int calls = 0;
  ScopedSubscription s = store.subscribeToDemodulatorsProperties([&](DemodulatorPropertiesMap const&) { ++calls; });
  DemodulatorPropertiesMap map{{demod(2345, 0), DemodulatorProperties{1e-3, 100.0, 4, 1000.0}}};
  store.setDemodulatorsProperties(map);
  auto nudged = map;
  auto& p = nudged.begin()->second;
  // The smallest possible step up, about 2e-19 at 1e-3. A plain == would take it for a change and
  // wake the subscribers because of rounding noise.
  p.timeConstant = std::nextafter(p.timeConstant, 1.0);
  p.bandwidth = std::nextafter(p.bandwidth, 1e3);
  p.rate = std::nextafter(p.rate, 1e4);
  store.setDemodulatorsProperties(nudged);
  EXPECT_EQ(calls, 1);
  auto otherOrder = map;
  otherOrder.begin()->second.order = 3;
  store.setDemodulatorsProperties(otherOrder);
  auto more = otherOrder;
  more.emplace(demod(2345, 1), DemodulatorProperties{1e-3, 100.0, 4, 1000.0});
  store.setDemodulatorsProperties(more);
  // One call for the first map, one for the changed order and one for the added demodulator; the
  // nudged map adds none.
  EXPECT_EQ(calls, 3);
}

TEST(LockinSettling, FollowsTheSlowestDemodulatorAndTheMinimum) {
  detail::SweeperParameters store;
  store.setDemodulatorsProperties({});
  detail::SettlingTime settling(store);
  EXPECT_EQ(store.settlingTime(), 0.0);
  settling.setMinSettlingTime(0.2);
  // With no demodulators the minimum alone decides, and setting it publishes the new value at
  // once.
  EXPECT_EQ(store.settlingTime(), 0.2);
  settling.setMinSettlingTime(0.0);
  store.setDemodulatorsProperties({{demod(2345, 0), DemodulatorProperties{1e-3, 0.0, 4, 1000.0}}});
  EXPECT_DOUBLE_EQ(store.settlingTime(), 9.998049677807453 * 0.001);
  settling.setMinSettlingTime(0.02);
  // The larger value wins: the filter needs about 0.009998 s, the minimum asks for 0.02 s.
  EXPECT_EQ(store.settlingTime(), 0.02);
  settling.setMinSettlingTime(0.0);
  store.setDemodulatorsProperties({{demod(2345, 0), DemodulatorProperties{1e-3, 0.0, 4, 1000.0}},
                                   {demod(2345, 1), DemodulatorProperties{1e-2, 0.0, 4, 1000.0}}});
  // The slowest demodulator sets the time and the others are not added: about 0.09998 s, where a
  // sum would give about 0.10998 s.
  EXPECT_DOUBLE_EQ(store.settlingTime(), 9.998049677807453 * 0.01);
}

TEST(LockinSettling, StartDelayOnlyAtTheFirstPoint) {
  detail::SweeperParameters store;
  detail::SweeperDelay delay(store);
  EXPECT_EQ(store.measurementDelay(), 0.0);
  store.setGridPointIndex(0);
  delay.setStartDelay(2.0);
  EXPECT_EQ(store.measurementDelay(), 0.0);  // not before the index is next announced
  // Index 0 is already stored, so without the reset the next line would be no change and the delay
  // would not be picked up.
  store.resetGridPointIndex();
  store.setGridPointIndex(0);
  EXPECT_EQ(store.measurementDelay(), 2.0);
  store.setGridPointIndex(1);
  EXPECT_EQ(store.measurementDelay(), 0.0);
}

// A task that logs its id, then may queue a follow-up with ten times that id, then may throw.
// Because logging comes first, a failing task still shows up in the log.
struct Counted final : threading::Task {
  Counted(std::vector<int>& log, int id, detail::SweepTasks* queue = nullptr, bool fail = false)
      : log(log), id(id), queue(queue), fail(fail) {}
  void doExecute() override {
    log.push_back(id);
    // The follow-up gets no queue of its own, so the chain ends after one generation.
    if (queue) queue->addTask(std::make_unique<Counted>(log, id * 10));
    if (fail) throw std::runtime_error("task failed");
  }
  std::vector<int>& log;
  int id;
  detail::SweepTasks* queue;
  bool fail;
};

TEST(LockinTasks, RunInOrderOneAtATime) {
  detail::SweepTasks tasks;
  std::vector<int> log;
  // Polling an empty queue does nothing.
  tasks.pollOne();
  tasks.addTask(std::make_unique<Counted>(log, 1, &tasks));
  tasks.addTask(std::make_unique<Counted>(log, 2, nullptr, true));
  tasks.addTask(std::make_unique<Counted>(log, 3));
  tasks.pollOne();
  EXPECT_THROW(tasks.pollOne(), std::runtime_error);
  // The task that threw has left the queue and is not retried; 3 and the follow-up 10 remain.
  EXPECT_EQ(tasks.numPendingTasks(), 2u);
  tasks.pollOne();
  tasks.pollOne();
  // The follow-up was queued while 2 and 3 were waiting, so it runs after them.
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 10}));
  tasks.addTask(std::make_unique<Counted>(log, 4));
  tasks.cancelPendingTasks();
  EXPECT_EQ(tasks.numPendingTasks(), 0u);
}

TEST_F(LockinFixture, RemainingTimeFromEstimateThenPaceThenCountdown) {
  config.gridPoints.assign(100, 1.0);
  state.setDemodulatorsProperties({});
  state.setSettlingTime(0.0);
  auto now = std::chrono::steady_clock::time_point{};
  detail::RemainingSweepTime remaining(state, config);
  // The clock reads the local variable by reference, so the test moves time by hand and no real
  // waiting is involved.
  remaining.setClock([&now] { return now; });
  state.setGridPointIndex(0);
  EXPECT_DOUBLE_EQ(state.remainingSweepTime(), 0.1);
  remaining.setStartDelay(2.0);
  state.resetGridPointIndex();
  state.setGridPointIndex(0);
  now += std::chrono::seconds(10);
  state.setGridPointIndex(50);
  // The pace leaves out the start delay: (10 - 2) s for 50 points is 0.16 s a point, and the 50
  // points left need 8 s.
  EXPECT_DOUBLE_EQ(state.remainingSweepTime(), 8.0);
  now += std::chrono::milliseconds(500);
  remaining.updatePeriodically();
  // Half a second is too short for an update, so the published value stays.
  EXPECT_DOUBLE_EQ(state.remainingSweepTime(), 8.0);
  now += std::chrono::seconds(2);
  remaining.updatePeriodically();
  // The skipped half second is not lost: 2.5 s have passed since the last value, and 8 - 2.5 =
  // 5.5.
  EXPECT_DOUBLE_EQ(state.remainingSweepTime(), 5.5);
  config.averagingTime = 0.0;
  remaining.setStartDelay(0.0);
  state.setGridPointIndex(0);
  // With neither settling nor averaging time there is nothing to estimate from, so the result is
  // NaN. The countdown must then end at 0 and not carry the NaN on.
  EXPECT_TRUE(std::isnan(state.remainingSweepTime()));
  now += std::chrono::seconds(2);
  remaining.updatePeriodically();
  EXPECT_EQ(state.remainingSweepTime(), 0.0);
}

// Puts the same number in both frequency fields, so the cases below can be written as plain lists.
std::vector<double> bandwidthsOf(std::vector<double> const& frequencies) {
  std::vector<detail::DemodulatorFrequencies> input;
  for (double f : frequencies) input.push_back({f, f});
  return detail::getMaxNonOverlappingBandwidths(input);
}

// The closest neighbours split their gap in half, and a frequency further out gets what its
// neighbour leaves. For 10, 11, 14 the first two get 0.5 each and 14 gets 3 - 0.5 = 2.5. Results
// follow the input order, and equal frequencies do not limit each other.
TEST(LockinBandwidths, LargestNonOverlapping) {
  // The largest finite double, which stands for no limit when there is no different frequency
  // nearby.
  double const none = 1.7976931348623157e308;
  struct Case {
    std::vector<double> frequencies;
    std::vector<double> expected;
  };
  for (auto const& c : std::vector<Case>{{{10, 11, 14}, {0.5, 0.5, 2.5}},
                                         {{14, 10, 11}, {2.5, 0.5, 0.5}},
                                         {{0, 1, 3, 6}, {0.5, 0.5, 1.5, 1.5}},
                                         {{0, 2, 4}, {1, 1, 1}},
                                         {{0, 10, 11, 12, 30}, {9.5, 0.5, 0.5, 0.5, 17.5}},
                                         {{1, 1, 3}, {1, 1, 1}},
                                         {{1, 1, 1}, {none, none, none}},
                                         {{5}, {none}},
                                         {{}, {}}}) {
    EXPECT_EQ(bandwidthsOf(c.frequencies), c.expected) << ::testing::PrintToString(c.frequencies);
  }
}

TEST_F(LockinFixture, DemodulatorFrequenciesReplayTheGrid) {
  // A harmonic other than 1 keeps the two frequencies apart: an oscillator at 1000 Hz gives a
  // demodulator at 2000 Hz.
  session.setInt(NodePath("/dev2345/demods/0/harmonic"), 2);
  session.setInt(NodePath("/dev2345/demods/0/oscselect"), 1);
  session.setInt(NodePath("/dev2345/demods/0/adcselect"), 3);  // no synthesizer: the centre stays 0
  auto const type = config.deviceProps.type(DeviceSerial(2345));
  configure({1000.0, 2000.0}, "oscs/1/freq", {});
  auto f = detail::getDemodulatorFrequencies(DeviceSerial(2345), DemodulatorIndex(0), config.gridSequence, type,
                                             session);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].oscillatorFrequency, 1000.0);
  EXPECT_EQ(f[0].demodulatorFrequency, 2000.0);
  EXPECT_EQ(f[1].oscillatorFrequency, 2000.0);
  EXPECT_EQ(f[1].demodulatorFrequency, 4000.0);
  // Another oscillator swept: the present frequency at every point, the centre of input 0 added.
  session.setInt(NodePath("/dev2345/demods/0/adcselect"), 0);
  session.setDouble(NodePath("/dev2345/oscs/1/freq"), 5e6);
  session.setDouble(NodePath("/dev2345/synthesizers/0/centerfreq"), 2e9);
  configure({1000.0, 2000.0}, "oscs/0/freq", {});
  f = detail::getDemodulatorFrequencies(DeviceSerial(2345), DemodulatorIndex(0), config.gridSequence, type, session);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].oscillatorFrequency, 5e6);
  // Harmonic 2 of 5 MHz is 10 MHz, added to the 2 GHz centre; the harmonic does not multiply the
  // centre.
  EXPECT_EQ(f[1].demodulatorFrequency, 2e9 + 1e7);
}

TEST_F(LockinFixture, MastermindModes) {
  NodePath const tc("/dev2345/demods/0/timeconstant");
  // Two equal grid points, so that the second one calls for the time constant already set.
  configure({1000.0, 1000.0}, "oscs/0/freq", {DeviceSerial(2345)});
  detail::DemodulatorsMastermind mastermind(session, config, state);
  EXPECT_TRUE(state.demodulatorsProperties().empty());
  auto* before = &mastermind.impl();
  EXPECT_EQ(lockinFailure([&] { mastermind.setMode(3); }), "Unsupported bandwidth mode.");
  // The refused mode must leave the present implementation in place, which the unchanged address
  // shows.
  EXPECT_EQ(&mastermind.impl(), before);

  // Auto mode (the default): order 4, 60 dB at 1 kHz.
  mastermind.setOrder(4);
  mastermind.addDemodulator(DeviceSerial(2345), DemodulatorIndex(0));
  state.setGridPointIndex(0);
  HwTimeConstant const hw(DeviceFamily::RHV);
  // An order 4 filter attenuates by (1 + (2πf·tc)²)². Setting that to 1000, which is 60 dB, gives
  // 2πf·tc = sqrt(10^1.5 - 1), about 5.534, and so about 0.88 ms at 1 kHz.
  double const expected = std::sqrt(std::pow(10.0, 1.5) - 1.0) / (2.0 * M_PI * 1000.0);
  EXPECT_NEAR(expected, 0.00088073, 1e-8);
  // The hardware takes time constants only in steps, so the exact comparison needs the value after
  // the round trip through its register form.
  double const quantised = hw.eps2tc(hw.tc2eps(expected));
  EXPECT_EQ(session.getDouble(tc), quantised);
  EXPECT_EQ(session.getInt(NodePath("/dev2345/demods/0/order")), 4);
  auto const& published = state.demodulatorsProperties().at(demod(2345, 0));
  EXPECT_EQ(published.timeConstant, quantised);
  // The bandwidth is published for the quantised time constant, the one in effect, and not for the
  // ideal one.
  EXPECT_DOUBLE_EQ(published.bandwidth, DemodulatorFilter(4).tc2nebw(quantised));
  // The second point has the same quantised time constant: nothing is written.
  session.setDouble(tc, 0.5);
  state.setGridPointIndex(1);
  EXPECT_EQ(session.getDouble(tc), 0.5);
  // The bandwidth means nothing to the auto mode; the suppression restarts.
  EXPECT_FALSE(mastermind.setBandwidth(10.0));
  EXPECT_EQ(session.getDouble(tc), 0.5);
  EXPECT_TRUE(mastermind.setOmegaSupression(40.0));

  // Fixed mode writes at once: 100 Hz at order 4.
  mastermind.setBandwidth(100.0);
  mastermind.setMode(1);
  double const fixed = hw.eps2tc(hw.tc2eps(DemodulatorFilter(4).nebw2tc(100.0)));
  EXPECT_EQ(session.getDouble(tc), fixed);
  EXPECT_DOUBLE_EQ(state.demodulatorsProperties().at(demod(2345, 0)).bandwidth, DemodulatorFilter(4).tc2nebw(fixed));

  // Manual mode reads at grid point 0.
  mastermind.setMode(0);
  // Written after the switch to manual mode, because the nodes are read when point 0 is announced.
  session.setDouble(tc, 0.01);
  session.setInt(NodePath("/dev2345/demods/0/order"), 2);
  state.resetGridPointIndex();
  state.setGridPointIndex(0);
  auto const& read = state.demodulatorsProperties().at(demod(2345, 0));
  EXPECT_EQ(read.timeConstant, 0.01);
  EXPECT_EQ(read.order, 2);
  EXPECT_FALSE(mastermind.setOrder(3));
}

TEST_F(LockinFixture, CenterFrequencyFollowsTheMultibandGrid) {
  configure({100e6, 3.05e9}, "multiband/sigins/0/oscs/0", {});
  detail::CenterFrequencyTracker tracker(config, state);
  EXPECT_TRUE(std::isnan(tracker.centerFrequency()));
  // Going up to 3.05 GHz and back to 100 MHz shows that the centre is worked out anew at either
  // change and returns to 0.
  state.setGridPointIndex(1);
  EXPECT_GT(tracker.centerFrequency(), 1e9);
  state.setGridPointIndex(0);
  EXPECT_EQ(tracker.centerFrequency(), 0.0);
}

TEST_F(LockinFixture, ExecutorWritesEachPointBeforeItsIndex) {
  configure({1000.0, 2000.0, 3000.0}, "oscs/0/freq", {DeviceSerial(2345), DeviceSerial(2346)});
  std::vector<std::string> seen;
  // Must be subscribed before the executor is built, since the constructor already writes point 0
  // and announces it. The callback reads the nodes at that moment, so an index announced before
  // its write would show the old frequency.
  ScopedSubscription s = state.subscribeToGridPointIndex([&](std::uint64_t i) {
    seen.push_back(std::to_string(i) + ":" + std::to_string(session.getDouble(NodePath("/dev2345/oscs/0/freq"))) +
                   "," + std::to_string(session.getDouble(NodePath("/dev2346/oscs/0/freq"))));
  });
  detail::SweeperGridSequenceExecutor executor(session, config, state);
  executor.next();
  executor.next();
  // A marker: the last step only announces index 3, one past the grid, and writes no frequency, so
  // the 7 is still there in the final entry.
  session.setDouble(NodePath("/dev2345/oscs/0/freq"), 7.0);
  // The last point has been set but its step is not over; finished turns true with the next call.
  EXPECT_FALSE(executor.finished());
  executor.next();
  EXPECT_TRUE(executor.finished());
  EXPECT_EQ(seen, (std::vector<std::string>{"0:1000.000000,1000.000000", "1:2000.000000,2000.000000",
                                            "2:3000.000000,3000.000000", "3:7.000000,3000.000000"}));
}

}  // namespace
}  // namespace tolva::testing
