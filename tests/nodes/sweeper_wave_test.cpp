/*
 * Checks the sweeper wave, a set of named signals with one entry per sweep point. The result type,
 * given directly or derived by makeCoreSweeperWave() from the statistics in use, decides which
 * signals exist; assignNodeStatistics() then fills one point at a time. The last tests cover work
 * on finished signals: phase unwrapping, interpolation and applying a reference.
 */
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nodes/samples/core_sweeper_wave.h"
#include "support/failure_of.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using ::testing::ElementsAre;

// Keeps the container's own order, which the expected lists below rely on being alphabetical.
std::vector<std::string> namesOf(auto const& signals) {
  std::vector<std::string> names;
  for (auto const& [name, values] : signals) names.push_back(name);
  return names;
}

TEST(SweeperWave, SignalSetsByResultType) {
  CoreSweeperWave const demod(CoreSweeperWave::DemodResult, 3, 0, 0, 0);
  auto const names = namesOf(demod.doubleSignals());
  ASSERT_EQ(names.size(), 26u);
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 4),
              ElementsAre("auxin0", "auxin0pwr", "auxin0stddev", "auxin1"));
  // Points not yet measured read as NaN, so they cannot pass for a real 0.
  EXPECT_TRUE(std::isnan(demod.doubleSignal("x")[2]));
  EXPECT_THAT(namesOf(demod.uint64Signals()), ElementsAre("count", "nexttimestamp", "settimestamp"));

  CoreSweeperWave const plain(CoreSweeperWave::DoubleResult, 2, 0, 0, 0);
  EXPECT_THAT(namesOf(plain.doubleSignals()), ElementsAre("bandwidth", "grid", "pwr", "stddev", "value"));
  EXPECT_THAT(namesOf(plain.uint64Signals()), ElementsAre("count"));
  EXPECT_EQ(CoreSweeperWave(CoreSweeperWave::ImpedanceResult, 1, 0, 0, 0).doubleSignals().size(), 32u);
  // The cast makes a value outside the known result types, which the constructor must refuse.
  EXPECT_EQ(testing::failureOf([] { CoreSweeperWave(static_cast<CoreSweeperWave::ResultType>(5), 1, 0, 0, 0); }),
            "Unknown type for sweeper wave.");

  detail::NodeStatistics rhv;
  rhv.init<detail::RhvDemodStatistics>(false);
  EXPECT_EQ(makeCoreSweeperWave(rhv, 1, 0, 0, 0, true).doubleSignals().size(), 21u);
  EXPECT_EQ(makeCoreSweeperWave(rhv, 1, 0, 0, 0, false).header().sampleFormat, CoreSweeperWave::BasicDemodResult);
  detail::NodeStatistics aux;
  aux.init<detail::AuxInStatistics>();
  EXPECT_EQ(makeCoreSweeperWave(aux, 1, 0, 0, 0, false).header().sampleFormat, CoreSweeperWave::DoubleResult);
}

TEST(SweeperWave, AssignNodeStatistics) {
  detail::NodeStatistics stats;
  CoreSweeperWave wave = makeCoreSweeperWave(stats, 2, 0, 0, 0, false);
  wave.assignNodeStatistics(77, 1.5, stats, {}, 0);
  // Without data the value is NaN and the count 0. One sample of 2.0 then gives a value of 2.0 and
  // a power of 2.0 * 2.0 = 4.0, but no deviation yet. Index 2 is past the end of this two-point
  // wave.
  EXPECT_TRUE(std::isnan(wave.doubleSignal("value")[0]));
  EXPECT_EQ(wave.uint64Signal("count")[0], 0u);
  stats.addData(2.0);
  wave.assignNodeStatistics(78, 2.5, stats, {}, 1);
  EXPECT_EQ(wave.doubleSignal("value")[1], 2.0);
  EXPECT_TRUE(std::isnan(wave.doubleSignal("stddev")[1]));
  EXPECT_EQ(wave.doubleSignal("pwr")[1], 4.0);
  EXPECT_EQ(wave.doubleSignal("grid")[1], 2.5);
  EXPECT_EQ(wave.timestamp(), 78u);
  EXPECT_THROW(wave.assignNodeStatistics(79, 0.0, stats, {}, 2), std::out_of_range);

  tolva::testing::LogCapture log;
  detail::NodeStatistics rhv;
  rhv.init<detail::RhvDemodStatistics>(false);
  CoreSweeperWave basic = makeCoreSweeperWave(rhv, 1, 0, 0, 0, false);
  basic.assignNodeStatistics(1, 0.0, rhv, {}, 0);
  EXPECT_TRUE(log.messages().empty());
  // A basic wave has no such signal. With default parameters that passes silently; only a
  // frequency that was really given, and would be lost, is logged.
  CoreSweeperWaveParameters withCenter;
  withCenter.centerfrequency = 1e6;
  basic.assignNodeStatistics(1, 0.0, rhv, withCenter, 0);
  EXPECT_THAT(log.messages(), ElementsAre("Signal 'centerfrequency' not found."));
}

TEST(SweeperWave, PhaseUnwrapIsRepeatable) {
  CoreSweeperWave wave;
  wave.insertData("phase", std::vector<double>{3.0, -3.0, std::nan(""), -2.9});
  wave.phaseUnwrap("phase");
  auto const once = wave.doubleSignal("phase");
  EXPECT_EQ(once[0], 3.0);
  // The step from 3.0 to -3.0 is larger than pi, so a full turn is added: -3.0 + 2 pi = 3.283. The
  // NaN is skipped, and -2.9 is compared with the last valid phase, giving 3.383. A second pass
  // finds no large steps left.
  EXPECT_DOUBLE_EQ(once[1], 3.2831853071795862);
  EXPECT_TRUE(std::isnan(once[2]));
  EXPECT_DOUBLE_EQ(once[3], 3.3831853071795863);
  wave.phaseUnwrap("phase");
  EXPECT_NEAR(wave.doubleSignal("phase")[3], once[3], 1e-12);
}

TEST(SweeperWave, Interpolation) {
  std::vector<double> const x{1, 2, 3}, y{10, 20, 30};
  // Halfway between 20 and 30. Both end points belong to the range; outside it the result is NaN,
  // not an extrapolated value.
  EXPECT_EQ(interpolate(x, y, 2.5), 25.0);
  EXPECT_EQ(interpolate(x, y, 1.0), 10.0);
  EXPECT_EQ(interpolate(x, y, 3.0), 30.0);
  EXPECT_TRUE(std::isnan(interpolate(x, y, 0.5)) && std::isnan(interpolate(x, y, 3.5)));
  std::vector<double> const rx{3, 2, 1}, ry{30, 20, 10};
  // The same points with x falling, as in a downward sweep, must give the same answers.
  EXPECT_EQ(interpolateReverse(rx, ry, 2.5), 25.0);
  EXPECT_EQ(interpolateReverse(rx, ry, 1.0), 10.0);
  EXPECT_EQ(interpolateReverse(rx, ry, 3.0), 30.0);
  EXPECT_TRUE(std::isnan(interpolateReverse(rx, ry, 3.5)) && std::isnan(interpolateReverse(rx, ry, 0.5)));
}

TEST(SweeperWave, ProcessReference) {
  CoreSweeperWave wave;
  wave.insertData("grid", std::vector<double>{1, 2, 3});
  wave.insertData("r", std::vector<double>{10, 20, 30});
  // A separate copy, so the reference stays constant while wave is rewritten.
  CoreSweeperWave const copy = wave;
  wave.processReference(copy, "grid", "r", CoreSweeperWave::REFERENCE_SUBTRACT);
  EXPECT_THAT(wave.doubleSignal("r"), ElementsAre(0.0, 0.0, 0.0));

  CoreSweeperWave divided;
  divided.insertData("grid", std::vector<double>{1, 2, 3});
  divided.insertData("r", std::vector<double>{10, 20, 30});
  CoreSweeperWave reference = divided;
  // Replaces the r signal copied from divided. The zero checks that a division by it gives NaN,
  // not infinity.
  reference.insertData("r", std::vector<double>{2, 0, 10});
  divided.processReference(reference, "grid", "r", CoreSweeperWave::REFERENCE_DIVIDE);
  EXPECT_EQ(divided.doubleSignal("r")[0], 5.0);
  EXPECT_TRUE(std::isnan(divided.doubleSignal("r")[1]));
  EXPECT_EQ(divided.doubleSignal("r")[2], 3.0);
}

}  // namespace
}  // namespace tolva
