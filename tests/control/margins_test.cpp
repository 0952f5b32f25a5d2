#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "control/margins.h"

namespace tolva::control {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Poly = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();

TransferFn continuous(Poly num, Poly den, double delay = 0.0) {
  return TransferFn(num, den, TFProperties(0.0, delay, "", "", ""));
}

TEST(Margins, SystemsWithoutCrossings) {
  for (const TransferFn& g : {continuous({1}, {1, 1}), continuous({0.5}, {1}), continuous({1}, {1, 2, 1})}) {
    const Margins all = allmargin(g);
    EXPECT_THAT(all.gainMargins, IsEmpty());
    EXPECT_THAT(all.phaseMargins, IsEmpty());
    EXPECT_TRUE(all.stable);

    const Margins one = margin(g);
    EXPECT_THAT(one.gainMargins, ElementsAre(kInf));
    EXPECT_THAT(one.phaseMargins, ElementsAre(kInf));
    ASSERT_EQ(one.gainMarginFreqs.size(), 1u);
    EXPECT_TRUE(std::isnan(one.gainMarginFreqs[0]));
    EXPECT_TRUE(std::isnan(one.phaseMarginFreqs[0]));
    EXPECT_TRUE(one.stable);
  }
}

TEST(Margins, TextbookLoops) {
  // 2/(s + 1): |G| = 1 at sqrt(3), phase -60°.
  const Margins lag = allmargin(continuous({2}, {1, 1}));
  EXPECT_THAT(lag.phaseMargins, ElementsAre(DoubleNear(120.0, 1e-9)));
  EXPECT_THAT(lag.phaseMarginFreqs, ElementsAre(DoubleNear(std::sqrt(3.0), 1e-9)));
  EXPECT_THAT(lag.gainMargins, IsEmpty());
  EXPECT_TRUE(lag.stable);

  // 1/(s + 1)^3: G = -1/8 at sqrt(3).
  const Margins third = allmargin(continuous({1}, {1, 3, 3, 1}));
  EXPECT_THAT(third.gainMargins, ElementsAre(DoubleNear(8.0, 1e-9)));
  EXPECT_THAT(third.gainMarginFreqs, ElementsAre(DoubleNear(std::sqrt(3.0), 1e-9)));
  EXPECT_THAT(third.phaseMargins, IsEmpty());

  // 27/(s + 1)^3 is unstable in a unit loop.
  const Margins unstable = margin(continuous({27}, {1, 3, 3, 1}));
  EXPECT_THAT(unstable.gainMargins, ElementsAre(DoubleNear(0.2962963, 1e-7)));
  EXPECT_THAT(unstable.gainMarginFreqs, ElementsAre(DoubleNear(1.7320508, 1e-7)));
  EXPECT_THAT(unstable.phaseMargins, ElementsAre(DoubleNear(-31.586338, 1e-6)));
  EXPECT_THAT(unstable.phaseMarginFreqs, ElementsAre(DoubleNear(2.8284271, 1e-7)));
  EXPECT_FALSE(unstable.stable);

  // 4/(s^2 + 2s): a type-1 loop with infinite gain margin.
  const Margins typeOne = margin(continuous({4}, {1, 2, 0}));
  EXPECT_THAT(typeOne.phaseMargins, ElementsAre(DoubleNear(51.827292, 1e-6)));
  EXPECT_THAT(typeOne.phaseMarginFreqs, ElementsAre(DoubleNear(1.5723028, 1e-7)));
  EXPECT_THAT(typeOne.gainMargins, ElementsAre(kInf));
  EXPECT_TRUE(typeOne.stable);
}

// A dead time lowers the phase by w·T at the crossing and creates phase
// crossings; both come from its rational approximation.
TEST(Margins, DeadTimeEntersThroughItsApproximation) {
  const double T = 0.1;
  const Margins delayed = allmargin(continuous({2}, {1, 1}, T));
  ASSERT_EQ(delayed.phaseMargins.size(), 1u);
  const double w = std::sqrt(3.0);
  EXPECT_NEAR(delayed.phaseMarginFreqs[0], w, 1e-6);
  EXPECT_NEAR(delayed.phaseMargins[0], 120.0 - w * T * 180.0 / M_PI, 1e-4);
  EXPECT_FALSE(delayed.gainMargins.empty());
}

TEST(Margins, DiscreteLoop) {
  // K/(z - 1) with K = 0.5, Ts = 0.1: |G| = 1 where |e^jθ - 1| = 0.5,
  // θ = 2·asin(0.25); the phase there is -(π + θ)/2.
  const double ts = 0.1;
  const TransferFn g({0.5}, {1, -1}, TFProperties(ts, 0.0, "", "", ""));
  const Margins all = allmargin(g);
  const double theta = 2.0 * std::asin(0.25);
  ASSERT_EQ(all.phaseMargins.size(), 1u);
  EXPECT_NEAR(all.phaseMarginFreqs[0], theta / ts, 1e-9);
  EXPECT_NEAR(all.phaseMargins[0], 180.0 - (M_PI + theta) / 2.0 * 180.0 / M_PI, 1e-7);
  // G = -0.25 at z = -1: gain margin 4 at the Nyquist frequency.
  ASSERT_EQ(all.gainMargins.size(), 1u);
  EXPECT_NEAR(all.gainMargins[0], 4.0, 1e-9);
  EXPECT_NEAR(all.gainMarginFreqs[0], M_PI / ts, 1e-6);
  EXPECT_TRUE(all.stable);

  // Far from the unit circle: no gain crossing at all.
  const Margins none = allmargin(TransferFn({0.1}, {1, -0.5}, TFProperties(ts, 0.0, "", "", "")));
  EXPECT_THAT(none.phaseMargins, IsEmpty());
}

// A conditionally stable loop 10·(s + 1)² / (s³·(s/100 + 1)²) crosses -180°
// near w = 1 with |G| ≈ 20 and near w = 98 with |G| ≈ 0.05. The crossing
// between -1 and 0 is listed first although its frequency is higher.
TEST(Margins, GainMarginsBetweenMinusOneAndZeroComeFirst) {
  const Margins all = allmargin(continuous({10, 20, 10}, {1e-4, 0.02, 1, 0, 0, 0}));
  ASSERT_EQ(all.gainMargins.size(), 2u);
  EXPECT_GT(all.gainMargins[0], 1.0);
  EXPECT_NEAR(all.gainMarginFreqs[0], 98.0, 2.0);
  EXPECT_LT(all.gainMargins[1], 1.0);
  EXPECT_NEAR(all.gainMarginFreqs[1], 1.0, 0.1);
}

TEST(Bandwidth, MinusThreeDecibelPoint) {
  EXPECT_NEAR(bandwidth(continuous({1}, {1, 1}), false), 0.9976283451, 1e-10);
  EXPECT_NEAR(bandwidth(continuous({1}, {1, 1}), true), 0.9976283451 / (2 * M_PI), 1e-10);
  EXPECT_NEAR(bandwidth(continuous({-5}, {1, 5}), false), 5 * 0.9976283451, 1e-9);
  EXPECT_TRUE(std::isnan(bandwidth(continuous({1}, {1, 0}), false)));
  EXPECT_EQ(bandwidth(continuous({1, 0}, {1, 1}), false), kInf);
  EXPECT_EQ(bandwidth(continuous({3}, {1}), false), kInf);
}

}  // namespace
}  // namespace tolva::control
