// The limit frequencies of the minimum current ranges measured on load traces: the zero-phase filter, the
// crossing search and the walk over the table.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "modules/impedance/freq_limits.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using C = std::complex<double>;
using detail::ComputeBandwidth;

bool loggedPrefix(testing::LogCapture const& log, std::string const& prefix) {
  for (auto const& m : log.messages()) {
    if (m.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(ZeroPhaseFilter, AveragesOverCentredWindowsThatShrinkAtTheEnds) {
  std::vector<C> const x{C(1, 0), C(2, 1), C(4, 0), C(8, 2), C(16, 0)};
  std::vector<C> y;
  FilterZeroPhaseMovingAverage(5).applyInternal(x, y);
  ASSERT_EQ(y.size(), 5u);
  EXPECT_EQ(y[0], x[0]);
  EXPECT_NEAR(std::abs(y[1] - (x[0] + x[1] + x[2]) / 3.0), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(y[2] - (x[0] + x[1] + x[2] + x[3] + x[4]) / 5.0), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(y[3] - (x[2] + x[3] + x[4]) / 3.0), 0.0, 1e-15);
  EXPECT_EQ(y[4], x[4]);

  std::vector<C> const longer{1, 2, 3, 4, 5, 6, 7};
  std::vector<C> z(3);  // resized, with a warning
  FilterZeroPhaseMovingAverage(5).applyInternal(longer, z);
  EXPECT_EQ(z[3], C(4, 0));
  EXPECT_EQ(z[4], C(5, 0));  // 3..7
  EXPECT_EQ(z[5], C(6, 0));  // 5..7

  testing::LogCapture log;
  std::vector<C> const four{1, 2, 3, 4};
  std::vector<C> w;
  FilterZeroPhaseMovingAverage(5).applyInternal(four, w);
  EXPECT_EQ(w, four);
  EXPECT_TRUE(loggedPrefix(log, "Filter: Vector x is smaller than the order of Moving Average Filter."));
}

TEST(ComputeBandwidth, FindsTheCrossingAndResolvesSeveral) {
  EXPECT_EQ(ComputeBandwidth::computeIndex({1.0, 0.99, 0.5}, 0.9996), (std::pair<bool, std::int32_t>{true, 0}));
  EXPECT_EQ(ComputeBandwidth::computeIndex({1.0, 1.0}, 0.9996), (std::pair<bool, std::int32_t>{true, -1}));
  EXPECT_EQ(ComputeBandwidth::computeIndex({}, 0.5), (std::pair<bool, std::int32_t>{true, -1}));
  EXPECT_EQ(ComputeBandwidth::computeIndex({0.1, 0.2}, 0.9996), (std::pair<bool, std::int32_t>{false, -1}));
  std::vector<double> const twice{0.5, 1.0, 0.5};
  EXPECT_EQ(ComputeBandwidth::computeIndex(twice, 0.9996), (std::pair<bool, std::int32_t>{false, 1}));
  EXPECT_EQ(ComputeBandwidth::computeIndex(twice, twice, 0.9996), (std::pair<bool, std::int32_t>{false, 2}));
  EXPECT_EQ(ComputeBandwidth::computeIndex({1.0}, {1.0, 2.0}, 0.5), (std::pair<bool, std::int32_t>{false, -1}));
}

// A load of 1 kΩ behind a first-order low-pass of corner fc, on a log grid.
void lowPassTrace(CalibTraces::CalibTrace& trace, double fc, double start, double stop, int points) {
  trace.frequency.clear();
  trace.loadData.clear();
  for (int i = 0; i < points; ++i) {
    double const f = start * std::pow(stop / start, static_cast<double>(i) / (points - 1));
    trace.frequency.push_back(f);
    trace.loadData.push_back(1000.0 / C(1.0, f / fc));
  }
}

TEST(FreqLimits, TheLimitIsWhereTheSmoothedMagnitudeFallsBelowItsMaximum) {
  CalibTraces::CalibTrace trace;
  lowPassTrace(trace, 1e5, 100, 1e6, 101);
  double const limit = computeFreqLimitsMinRange(trace.loadData, trace.frequency, 1e6);
  // |H| = 0.9996 at f = fc·sqrt(1/0.9996² − 1) ≈ 2.83 kHz: the last grid point at or above it.
  EXPECT_GT(limit, 2000.0);
  EXPECT_LT(limit, 3500.0);
  EXPECT_EQ(computeFreqLimitsMinRange({}, {}, 42.0), 42.0);
  EXPECT_EQ(computeFreqLimitsMinRange(trace.loadData, {1.0}, 42.0), 42.0);
  // Less than a decade below the fallback, and nothing at all below it.
  EXPECT_EQ(computeFreqLimitsMinRange(trace.loadData, trace.frequency, 500.0), 500.0);
  EXPECT_EQ(computeFreqLimitsMinRange(trace.loadData, trace.frequency, 50.0), 50.0);
}

CalibTraces limitSet(int points) {
  CalibTraces set;
  set.header.start = 1000;
  set.header.stop = 100000;
  set.header.points = points;
  set.writeDefaultFreqLimitsMinimumCurrentRange();
  return set;
}

TEST(FreqLimits, TheWalkNeedsTwentyFivePointsADecade) {
  testing::LogCapture log;
  auto set = limitSet(49);
  EXPECT_FALSE(findFreqLimitsMinRange(set, false, 1e6));
  EXPECT_TRUE(loggedPrefix(log, "Not enough points (need 25pts/decade minimum)"));
  auto enough = limitSet(50);
  findFreqLimitsMinRange(enough, false, 1e7);
  EXPECT_TRUE(loggedPrefix(log, "Search freq limit for setting minimum current range for range = 0.001 A and partnerRange = 0.01A."));
}

TEST(FreqLimits, MeasuredBandwidthLowersTheLimitsOfTheTable) {
  testing::LogCapture log;
  CalibTraces set;
  set.header.start = 100;
  set.header.stop = 1e7;
  set.header.points = 201;
  set.writeDefaultFreqLimitsMinimumCurrentRange();
  // Traces of 10 mA, 100 µA (limit table entry 1 is 1 mA: its partner is 10 mA), 10 µA.
  for (float range : {0.01f, 1e-4f, 1e-5f}) {
    CalibTraces::CalibTrace trace;
    trace.currentRanges = {range};
    lowPassTrace(trace, range > 1e-3f ? 1e9 : range > 5e-5f ? 2e7 : 1e6, 100, 1e7, 201);
    set.traces.push_back(trace);
  }
  auto const before = set.header.freqLimit4T;
  auto const before2T = set.header.freqLimit2T;
  EXPECT_TRUE(findFreqLimitsMinRange(set, false, 2e7));
  auto const& after = set.header.freqLimit4T;
  // Entry 1 (1 mA) has no trace of its own and takes its partner's (10 mA), which shows no fall below
  // 1e7 Hz: entry 0 keeps its limit. Entry 2 (10 µA) takes its own trace, whose magnitude falls below
  // 0.9996 of its maximum near 28 kHz: the limit of entry 1 comes down to the grid point there.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_GT(after[1].second, 20e3);
  EXPECT_LT(after[1].second, 30e3);
  EXPECT_EQ(after[1].first, before[1].first);
  EXPECT_EQ(after[2], before[2]);
  // Entry 3 (0, 0) behind a positive limit is searched as 100 nA: no trace; entry 4 ends the walk.
  EXPECT_TRUE(loggedPrefix(log, "No matching trace was found for current range 1e-07A. Keep original limit."));
  EXPECT_EQ(set.header.freqLimit2T, before2T);  // the other table is untouched

  // A measured limit below the next smaller range's limit abandons every change.
  auto strong = set;
  strong.header.freqLimit4T = before;
  strong.header.freqLimit4T[2].second = 50e3;
  strong.header.freqLimit4T[3] = {1e-7, 30e3};
  EXPECT_FALSE(findFreqLimitsMinRange(strong, false, 2e7));
  EXPECT_EQ(strong.header.freqLimit4T[1], before[1]);
  EXPECT_TRUE(loggedPrefix(log, "Seems like a strong low pass efffect was measured during compensation."));
}

}  // namespace
}  // namespace tolva
