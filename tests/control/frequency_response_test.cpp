/*
 * Checks frequency responses, Bode data and DC gain of transfer functions against values worked
 * out by hand or reached by a second route through the same library. Coefficients are listed from
 * the highest power down. A sampling time of zero makes a model continuous, evaluated along s =
 * jw; a positive one makes it discrete, evaluated on z = exp(jw ts).
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "control/frequency_response.h"

namespace tolva::control {
namespace {

using C = std::complex<double>;
using Poly = std::vector<double>;

constexpr double kPi = 3.141592653589793;
constexpr double kInf = std::numeric_limits<double>::infinity();

TFProperties continuous(double delay = 0.0) { return TFProperties(0.0, delay, "", "", ""); }
// The delay counts samples here, while for a continuous model it is in units of time.
TFProperties discrete(double ts, double delay = 0.0) { return TFProperties(ts, delay, "", "", ""); }

TEST(FrequencyResponse, BodeOfAFirstOrderLag) {
  const TransferFn lag({1}, {1, 1}, continuous());
  // At s = j the lag is 1/(1 + j) = 0.5 - 0.5j, so the magnitude is 1/sqrt(2) and the phase -pi/4.
  // The magnitude is linear, not in decibels, and the phase is in radians.
  const Mp radians = bode(lag, {1.0}, false);
  EXPECT_DOUBLE_EQ(radians.mag.at(0), 0.7071067811865476);
  EXPECT_DOUBLE_EQ(radians.phase.at(0), -0.7853981633974483);

  // The same point in hertz: 1/(2 pi) Hz is 1 rad/s.
  const Mp hertz = bode(lag, {1.0 / (2.0 * kPi)}, true);
  EXPECT_DOUBLE_EQ(hertz.mag.at(0), 0.7071067811865476);
  EXPECT_DOUBLE_EQ(hertz.phase.at(0), -0.7853981633974483);

  EXPECT_TRUE(freqresp(lag, {}, false).empty());
}

TEST(FrequencyResponse, DelayTurnsThePhaseOnly) {
  const TransferFn plain({1}, {1, 1}, continuous());
  const TransferFn delayed({1}, {1, 1}, continuous(0.001));
  const C a = freqresp(plain, {1000.0}, false).at(0);
  const C b = freqresp(delayed, {1000.0}, false).at(0);
  EXPECT_NEAR(std::abs(b), std::abs(a), 1e-15);
  // The delay turns the phase by 1000 * 0.001 = 1 rad. The undelayed phase is about -1.57, so the
  // result of -2.57 stays above -pi and arg does not wrap.
  EXPECT_NEAR(std::arg(b), std::arg(a) - 1.0, 1e-12);
}

TEST(FrequencyResponse, DegenerateNumeratorAndDenominator) {
  // Plain division would give 1e-17 at each point; a numerator this small counts as zero, so the
  // result is exactly 0.
  const TransferFn negligible({1e-17, 1e-17}, {1, 1}, continuous());
  for (const C& h : freqresp(negligible, {0.0, 1.0, 100.0}, false)) {
    EXPECT_EQ(h, C(0.0, 0.0));
  }
  // A vanishing denominator at the point gives +inf.
  const C atPole = evalfr(TransferFn({1}, {1, 0}, continuous()), C(0.0, 0.0));
  EXPECT_EQ(atPole.real(), kInf);
  // A discrete model at z = 0 is +inf, delay or not.
  for (double delay : {0.0, 3.0}) {
    // Plain algebra gives 0 / -0.5 = 0 here, so the infinity is a rule for z = 0 and not a result
    // of the division.
    const C h = evalfr(TransferFn({1, 0}, {1, -0.5}, discrete(0.1, delay)), C(0.0, 0.0));
    EXPECT_EQ(h.real(), kInf);
    EXPECT_EQ(h.imag(), 0.0);
  }
}

TEST(FrequencyResponse, DiscreteModelsOnTheUnitCircle) {
  // z/(z - 0.5): 2 at z = 1, 2/3 at z = -1.
  const TransferFn g({1, 0}, {1, -0.5}, discrete(0.001));
  const std::vector<C> h = freqresp(g, {0.0, kPi / 0.001}, false);
  EXPECT_EQ(h.at(0), C(2.0, 0.0));
  EXPECT_NEAR(h.at(1).real(), 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(h.at(1).imag(), 0.0, 1e-12);

  // A delay of two samples multiplies by z^-2.
  const TransferFn delayed({1, 0}, {1, -0.5}, discrete(0.001, 2.0));
  const double w = 300.0;
  const C z = std::polar(1.0, w * 0.001);
  // z has the angle 0.3, so two samples of delay turn the phase by -0.6 and leave the magnitude
  // alone.
  EXPECT_NEAR(std::abs(freqresp(delayed, {w}, false).at(0) - freqresp(g, {w}, false).at(0) / (z * z)), 0.0, 1e-12);

  // Without given frequencies a discrete model gets 512 points from z = 1 to z = -1, while a
  // continuous one gets an empty result.
  const Mp defaultGrid = bode(g, false);
  ASSERT_EQ(defaultGrid.mag.size(), 512u);
  EXPECT_EQ(defaultGrid.mag.front(), 2.0);
  EXPECT_NEAR(defaultGrid.mag.back(), 2.0 / 3.0, 1e-12);
  EXPECT_TRUE(bode(TransferFn({1}, {1, 1}, continuous()), false).mag.empty());
}

TEST(FrequencyResponse, PolynomialResponsesMatchTheModelResponse) {
  const TransferFn analog({2, 1}, {1, 3, 2}, continuous());
  const std::vector<double> w{0.0, 0.5, 7.0};
  const Hw hs = freqs(analog, w, false);
  EXPECT_EQ(hs.w, w);
  const std::vector<C> reference = freqresp(analog, w, false);
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_NEAR(std::abs(hs.h[i] - reference[i]), 0.0, 1e-14);
  }

  const double ts = 0.01;
  const TransferFn digital({0.5, 0.2}, {1, -0.3}, discrete(ts));
  const std::vector<double> theta{0.0, 0.7, 2.5};
  const Hw hz = freqz(digital, theta, false);
  EXPECT_EQ(hz.w, theta);
  for (std::size_t i = 0; i < theta.size(); ++i) {
    // freqz takes the angle per sample and freqresp takes rad/s, so 0.7 corresponds to 0.7 / 0.01
    // = 70.
    EXPECT_NEAR(std::abs(hz.h[i] - freqresp(digital, {theta[i] / ts}, false).at(0)), 0.0, 1e-14);
  }
  // With hz set the grid is in cycles per sample but comes back unscaled.
  const Hw cycles = freqz(digital, {0.7 / (2 * kPi)}, true);
  EXPECT_NEAR(std::abs(cycles.h.at(0) - hz.h.at(1)), 0.0, 1e-14);
  EXPECT_DOUBLE_EQ(cycles.w.at(0), 0.7 / (2 * kPi));
}

TEST(FrequencyResponse, DcGain) {
  struct Case {
    Poly num, den;
    double ts;
    double expected;
  } const cases[] = {
      {{0, 1, 0}, {1, 1, 0}, 0.0, 1.0},  // s/(s(s+1)): the common root at 0 cancels
      {{1}, {1, 0}, 0.0, kInf},           // 1/s
      {{1, 0}, {1}, 0.0, 0.0},            // s
      {{3}, {1, 0}, 0.0, kInf},
      {{1, 0}, {1, -0.5}, 0.1, 2.0},      // z/(z - 0.5)
      {{2}, {1, 4}, 0.0, 0.5},
  };
  for (const auto& c : cases) {
    // Each case carries a delay of 1, which must not change the gain. The gain is taken at s = 0
    // or z = 1, so 2/(s + 4) gives 0.5 and z/(z - 0.5) gives 2.
    EXPECT_EQ(dcgain(TransferFn(c.num, c.den, discrete(c.ts, 1.0))), c.expected);
  }
}

}  // namespace
}  // namespace tolva::control
