// The demodulator filter conversions and the sample-count helpers: the literal tables, the floors, the
// interpolation of the settling table, and what becomes of orders and quotients outside their range.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/errors/exception.h"
#include "modules/framework/demod_info.h"
#include "modules/framework/demodulator_filter.h"

namespace tolva {
namespace {

constexpr double kFilterNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kFilterInf = std::numeric_limits<double>::infinity();

void expectIllegalOrder(auto&& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), "Illegal order for demodulator.");
  }
}

TEST(DemodulatorFilter, FirstOrderConversionsAreExact) {
  DemodulatorFilter const f(1);
  EXPECT_EQ(f.tc2bw3dB(1.0), 0.15915494309189535);
  EXPECT_EQ(f.tc2nebw(1.0), 0.25000000000000006);
  EXPECT_EQ(f.bw3dB2tc(0.15915494309189535), 1.0);
  // Ratios of the two factors, multiplication first.
  DemodulatorFilter const f4(4);
  EXPECT_EQ(f4.bw3dB2nebw(100.0), (0.490873852123405 * 100.0) / 0.434979442046082);
  EXPECT_EQ(f4.nebw2bw3dB(100.0), (0.434979442046082 * 100.0) / 0.490873852123405);
  EXPECT_DOUBLE_EQ(f4.nebw2tc(f4.tc2nebw(0.01)), 0.01);
}

TEST(DemodulatorFilter, ArgumentsBelowTheFloorDivideByTheFlooredDenominator) {
  DemodulatorFilter const f(2);
  for (double x : {0.0, -1.0, 1e-16, -kFilterInf}) {
    EXPECT_EQ(f.bw3dB2tc(x), 0.643594252905583 / 6.283185307179587e-15) << x;
    EXPECT_EQ(f.tc2nebw(x), 0.785398163397448 / 6.283185307179587e-15) << x;
  }
}

TEST(DemodulatorFilter, OrderZeroUsesFactorOneAndOrdersAboveEightThrow) {
  EXPECT_EQ(DemodulatorFilter(0).factor3dB(), 1.0);
  EXPECT_EQ(DemodulatorFilter(0).factorNebw(), 1.0);
  EXPECT_EQ(DemodulatorFilter(8).factor3dB(), 0.300845030979835);
  EXPECT_EQ(DemodulatorFilter(8).factorNebw(), 0.329039104803442);
  for (uint64_t order : {uint64_t{9}, uint64_t{1000}, std::numeric_limits<uint64_t>::max()}) {
    DemodulatorFilter const f(order);
    expectIllegalOrder([&] { f.factor3dB(); });
    expectIllegalOrder([&] { f.factorNebw(); });
    expectIllegalOrder([&] { f.tc2bw3dB(1.0); });
    expectIllegalOrder([&] { f.nebw2tc(1.0); });
    expectIllegalOrder([&] { f.bw3dB2nebw(1.0); });
    // No table row exists for the settling time either: refused like the factors, never read past the table.
    expectIllegalOrder([&] { f.inaccuracy2tc(0.01); });
  }
}

TEST(DemodulatorFilter, SettlingTimeInterpolatesTheOrdersRow) {
  struct Case {
    uint64_t order;
    double inaccuracy;
    double tc;
  } const cases[] = {
      {1, 0.01, 4.605170185988091},    // -ln 0.01 on a row equal to the grid
      {4, 0.01, 9.998049677807453},    //
      {0, 0.01, 4.605170185988091},    // order 0 settles like order 1
      {3, 1.0, 2.261},                 // v = 0: first column
      {3, 0.7, 2.261},                 // above e^-0.5: first column
      {8, 1e-20, 48.85},               // floored to 1e-15, v = 34.5: last column
      {8, kFilterNaN, 48.85},                // NaN counts as the floor
      {8, -1.0, 48.85},                //
      {2, std::exp(-4.0), 5.937},      // a grid point gives its column exactly
      {5, std::exp(-30.0), 41.7},      // v = 30 is not below the last point
  };
  for (auto const& c : cases) {
    EXPECT_DOUBLE_EQ(DemodulatorFilter(c.order).inaccuracy2tc(c.inaccuracy), c.tc) << c.order << " " << c.inaccuracy;
  }
  EXPECT_EQ(DemodulatorFilter(1).inaccuracy2tc(0.01), 4.605170185988091);
  EXPECT_EQ(DemodulatorFilter(4).inaccuracy2tc(0.01), 9.998049677807453);
}

TEST(SampleCounts, PerPeriodWithSlowFrequenciesTruncationAndBadQuotients) {
  struct Case {
    double f, r;
    uint64_t samples;
    bool onePeriod;
  } const cases[] = {
      {1e-9, 1000.0, 1000, true},     // below 2e-7 Hz: long enough
      {-5.0, 1000.0, 1000, true},     // negative frequencies are below it too
      {1e6, 1.0, 1, false},           // truncation gives 0, counted as 1
      {1.0, 999.9, 999, false},       //
      {1.0, 1000.0, 1000, true},      //
      {kFilterNaN, 1000.0, 1, false},       // NaN quotient counts as 0
      {1.0, kFilterNaN, 1, false},          //
      {1.0, -5.0, 1, false},          // negative quotient counts as 0
      {1.0, 1e30, UINT64_MAX, true},  // beyond 64 bits saturates
      {1.0, kFilterInf, UINT64_MAX, true},  //
  };
  for (auto const& c : cases) {
    EXPECT_EQ(getSamplesPerPeriod(c.f, c.r), c.samples) << c.f << " " << c.r;
    EXPECT_EQ(allowsOnePeriod(c.f, c.r), c.onePeriod) << c.f << " " << c.r;
  }
  EXPECT_FALSE(allowsOnePeriod(uint64_t{999}));
  EXPECT_TRUE(allowsOnePeriod(uint64_t{1000}));
}

TEST(SampleCounts, EveryNthSampleKeepsAtMostAMillion) {
  EXPECT_EQ(useNthSamples(999999), 1u);
  EXPECT_EQ(useNthSamples(1000000), 2u);
  EXPECT_EQ(getAdjustedNumberOfSamples(1000000), 1000000u);
  EXPECT_EQ(getAdjustedNumberOfSamples(1000001), 500000u);
  EXPECT_EQ(getAdjustedNumberOfSamples(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<uint64_t>::max() / (std::numeric_limits<uint64_t>::max() / 1000000 + 1));
}

TEST(DemodInfo, ResetKeepsOnlyTheSelectionFlags) {
  detail::DemodInfo info;
  info.active = true;
  info.subscribed = true;
  info.usedByImpedance = true;
  info.sinc = true;
  info.harmonic = 3;
  info.order = 4;
  info.timeConstant = 0.1;
  info.rate = 1e3;
  info.oscSelect = 2;
  info.bandwidth = 5.0;
  info.averagingSamples = 7;
  detail::reset(info);
  EXPECT_TRUE(info.active && info.subscribed);
  EXPECT_FALSE(info.usedByImpedance || info.sinc);
  EXPECT_EQ(info.harmonic, 1u);
  EXPECT_EQ(info.order, 1u);
  EXPECT_TRUE(std::isnan(info.timeConstant) && std::isnan(info.rate) && std::isnan(info.bandwidth));
  EXPECT_EQ(info.oscSelect, 0u);
  EXPECT_EQ(info.averagingSamples, 1u);
}

}  // namespace
}  // namespace tolva
