// The PLL advisor's discrete toolkit, against closed forms evaluated here
// directly on the unit circle.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "base/errors/exception.h"
#include "modules/advisors/pll/pll_advisor.h"
#include "modules/advisors/pll/pll_model.h"

namespace tolva::detail {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Σ c_k·z^-k / Σ a_k·z^-k, summed term by term.
std::complex<double> directResponse(TransferFunction const& h, double f) {
  auto poly = [&](std::vector<double> const& c) {
    std::complex<double> sum = 0.0;
    for (std::size_t k = 0; k < c.size(); ++k) {
      sum += c[k] * std::polar(1.0, -kTwoPi * f * h.sampleTime * static_cast<double>(k));
    }
    return sum;
  };
  return poly(h.num) / poly(h.den);
}

TEST(PllToolkit, GridsAndPolynomialProducts) {
  EXPECT_EQ(conv({1, 2}, {1, 3}), (std::vector<double>{1, 5, 6}));
  EXPECT_EQ(conv({2}, {0, 0, 4}), (std::vector<double>{0, 0, 8}));
  auto const grid = logspace(-1.0, 5.301029995663981, 250);
  ASSERT_EQ(grid.size(), 250u);
  EXPECT_DOUBLE_EQ(grid.front(), 0.1);
  EXPECT_NEAR(grid.back(), 200000.0, 1e-6);
  EXPECT_EQ(linspace(0, 1, 3), (std::vector<double>{0, 0.5, 1}));
  EXPECT_TRUE(linspace(0, 1, 0).empty());
  ASSERT_EQ(logspace(0, 1, 1).size(), 1u);
  EXPECT_TRUE(std::isnan(logspace(0, 1, 1)[0]));
}

TEST(PllToolkit, KernelPadsAndDropsCommonZeros) {
  TransferFunction h({0, 1, 0}, {0, 2, 0}, 1.0);
  h.kernel();
  EXPECT_EQ(h.num, std::vector<double>{1});
  EXPECT_EQ(h.den, std::vector<double>{2});
  TransferFunction padded({1}, {1, 2}, 1.0);
  padded.kernel();
  EXPECT_EQ(padded.num, (std::vector<double>{0, 1}));
  EXPECT_EQ(padded.den, (std::vector<double>{1, 2}));
  TransferFunction zero({0, 0}, {0}, 1.0);
  zero.kernel();
  EXPECT_TRUE(zero.num.empty());
  EXPECT_TRUE(zero.den.empty());
}

// Leading and trailing zeros on either side, frequencies on both sides of the
// unit circle's rounding: the trimmed evaluation equals the plain sum.
TEST(PllToolkit, FreqzMatchesTheDirectSum) {
  std::vector<TransferFunction> const cases{
      {{0, 0, 1.5, -0.25, 0}, {1, -0.5, 0, 0, 0}, 1e-6},
      {{0.3, 0.2}, {0, 0, 1, -0.9}, 1e-6},
      {{2}, {1}, 1e-6},
      {{0, 0, 0, 1}, {1, 0, 0, 0}, 1.0 / 14062500.0},
  };
  for (auto const& h : cases) {
    for (double f : {0.0, 1.0, 1234.5, 99999.0, 250000.0, 499999.0, 777777.7}) {
      auto const got = freqz(h, f);
      auto const want = directResponse(h, f);
      EXPECT_NEAR(got.real(), want.real(), 1e-12 * (1 + std::abs(want))) << f;
      EXPECT_NEAR(got.imag(), want.imag(), 1e-12 * (1 + std::abs(want))) << f;
    }
  }
  EXPECT_EQ(freqz(TransferFunction({0, 0}, {1, 2}, 1e-3), 10.0), std::complex<double>(0.0));
}

TEST(PllToolkit, ModelBlocks) {
  PllModel const model(-180.0, 0.0, 0.0, 1, 20000.0, 0);
  EXPECT_EQ(model.sampleRate, 14062500.0);
  ASSERT_EQ(model.delay.num.size(), 28u);
  for (double f : {1.0, 1e3, 3.3e5}) {
    auto const h = freqz(model.delay, f);
    auto const want = std::polar(1.0, -27.0 * kTwoPi * f / 14062500.0);
    EXPECT_NEAR(std::abs(h), 1.0, 1e-12);
    EXPECT_NEAR(h.real(), want.real(), 1e-9);
    EXPECT_NEAR(h.imag(), want.imag(), 1e-9);
  }
  EXPECT_NEAR(std::abs(freqz(model.filterStage, 0.0)), 1.0, 1e-12);
  // The stage is the filter's first-order section at the -3 dB bandwidth of order 1.
  EXPECT_NEAR(std::abs(freqz(model.filterStage, 20000.0)), pllMinus3dB, 1e-3);

  PllModel const slow(2.0, 0.5, 0.0, 3, 1000.0, 7);
  EXPECT_EQ(slow.sampleRate, 109863.28125);
  EXPECT_EQ(slow.delay.num.size(), 4u);
  EXPECT_EQ(slow.controller.num, (std::vector<double>{2.0 + 128 * 0.5, -2.0}));
  EXPECT_EQ(slow.filter.num.size(), 4u);
  for (auto const* tf : {&slow.delay, &slow.filter, &slow.controller, &slow.integrator, &slow.openLoopTf,
                         &slow.closedLoopTf}) {
    EXPECT_EQ(tf->sampleTime, 1.0 / 109863.28125);
  }

  PllModel const pid(1.0, 0.25, 8.0, 1, 1000.0, 1);
  EXPECT_EQ(pid.controller.num, (std::vector<double>{1.0 + 0.5 + 4.0, -1.0 - 8.0, 4.0}));
  EXPECT_EQ(pid.controller.den, (std::vector<double>{1, -1, 0}));

  EXPECT_THROW(PllModel(1.0, 0.0, 0.0, 9, 1000.0, 0), QXAPIException);
}

// The closed loop of the model is L/(1 + L) of the open loop's blocks.
TEST(PllToolkit, ClosedLoopOfTheModel) {
  PllModel const model(-90.0, -0.5, 0.0, 2, 5000.0, 3);
  Chain const chain = model.loopChain(2);
  for (double f : {0.5, 100.0, 2500.0, 40000.0}) {
    std::complex<double> open = 1.0;
    for (auto const* tf : {&model.integrator, &model.delay, &model.filter, &model.controller}) {
      open *= directResponse(*tf, f);
    }
    auto const closed = open / (1.0 + open);
    auto const got = freqz(model.closedLoopTf, f);
    // The polynomial form loses digits near z = 1, where the integrator's
    // denominator nearly cancels.
    EXPECT_NEAR(std::abs(got - closed), 0.0, 1e-5 * std::abs(closed)) << f;
    double mag = 0.0;
    double ph = 0.0;
    freqzChain(chain, f, mag, ph);
    EXPECT_NEAR(mag, std::abs(open), 1e-9 * std::abs(open)) << f;
    closedLoop(mag, ph);
    EXPECT_NEAR(mag, std::abs(closed), 1e-9) << f;
    EXPECT_NEAR(std::remainder(ph - std::arg(closed), kTwoPi), 0.0, 1e-9) << f;
  }
}

// The crossing is the first frequency (to 1e-4 Hz) at which the closed loop
// falls below the level; the margin is taken there.
TEST(PllToolkit, CrossOverAndMargin) {
  PllModel const model(-180.0, 0.0, 0.0, 1, 20000.0, 0);
  Chain const chain = model.loopChain(1);
  auto closedMag = [&](double f) {
    double mag = 0.0;
    double ph = 0.0;
    freqzChain(chain, f, mag, ph);
    closedLoop(mag, ph);
    return mag;
  };
  double const bw = gainCrossOver(chain, pllMinus3dB);
  EXPECT_LT(closedMag(bw), pllMinus3dB);
  EXPECT_GE(closedMag(bw - 2e-4), pllMinus3dB);
  EXPECT_NEAR(bandwidth(chain), kTwoPi * bw, 1e-9 * bw);
  EXPECT_NEAR(gainCrossOver(model.closedLoopTf, pllMinus3dB), bw, 1e-3);

  Margins const margins = allmargin(chain);
  ASSERT_EQ(margins.phaseMargins.size(), 1u);
  ASSERT_EQ(margins.frequencies.size(), 1u);
  EXPECT_TRUE(margins.stable);
  double const fc = margins.frequencies[0];
  EXPECT_LT(closedMag(fc), 1.0);
  std::complex<double> open = 1.0;
  for (auto const* tf : {&model.integrator, &model.delay, &model.filterStage, &model.controller}) {
    open *= directResponse(*tf, fc);
  }
  double const expected = std::remainder(std::arg(open) * 180.0 / std::numbers::pi + 180.0, 360.0);
  EXPECT_NEAR(std::remainder(margins.phaseMargins[0] - expected, 360.0), 0.0, 1e-6);

  // A zero controller opens the loop: nothing passes at any frequency.
  PllModel const open0(0.0, 0.0, 0.0, 1, 20000.0, 0);
  double mag = 1.0;
  double ph = 0.0;
  freqzChain(open0.loopChain(1), 1000.0, mag, ph);
  EXPECT_EQ(mag, 0.0);
}

TEST(PllToolkit, ElementWiseConversions) {
  std::vector<std::complex<double>> const h{{0, 1}, {-10, 0}};
  EXPECT_EQ(phase(h)[0], std::numbers::pi / 2);
  EXPECT_EQ(phaseDeg(h)[1], 180.0);
  EXPECT_EQ(gain(h)[1], 10.0);
  EXPECT_EQ(gainDB(h)[1], 20.0);
  double mag = 1.0;
  double ph = -std::numbers::pi / 2;
  closedLoop(mag, ph);
  EXPECT_NEAR(mag, std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(ph, -std::numbers::pi / 4, 1e-15);
}

TEST(PllToolkit, DemodulatorBandwidthTables) {
  EXPECT_NEAR(demodBandwidthFor(100.0, 1), 142.1575, 1e-9);
  EXPECT_NEAR(demodBandwidthFor(100.0, 9), 142.1575, 1e-9);
  // Above the last threshold the last row is evaluated at that threshold.
  auto const& last = demod_bw_lut_2.back();
  double const atThreshold = last.a * last.threshold * last.threshold + last.b * last.threshold + last.c;
  EXPECT_EQ(demodBandwidthFor(1e9, 2), atThreshold);
  EXPECT_EQ(demodBandwidthFor(std::numeric_limits<double>::quiet_NaN(), 2), atThreshold);
  // A non-positive fit in the first row falls back to 10 Hz.
  EXPECT_EQ(demodBandwidthFor(-5.0, 3), 10.0);
}

}  // namespace
}  // namespace tolva::detail
