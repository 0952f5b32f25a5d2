#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/utils/statistics.h"

namespace tolva {
namespace {

TEST(Statistics, RunningValues) {
  Statistics s;
  EXPECT_TRUE(std::isnan(s.mean()));
  EXPECT_TRUE(std::isnan(s.rms()));
  EXPECT_TRUE(std::isnan(s.power()));
  s.push(5);
  EXPECT_EQ(s.mean(), 5);
  EXPECT_EQ(s.power(), 25);
  EXPECT_TRUE(std::isnan(s.rms()));
  s.reset();
  for (double x : {1, 2, 3, 4}) s.push(x);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_DOUBLE_EQ(s.mean(), 2.5);
  EXPECT_DOUBLE_EQ(s.rms(), std::sqrt(5.0 / 3.0));
  EXPECT_DOUBLE_EQ(s.power(), 7.5);
  s.reset();
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(std::isnan(s.mean()));
}

TEST(Statistics, PolarAndRandom) {
  EXPECT_DOUBLE_EQ(getPhase(0, 1), M_PI / 2);
  EXPECT_DOUBLE_EQ(getAmplitude(3, 4), 5);
  RandomGenerator a(42);
  RandomGenerator b(42);
  std::mt19937_64 reference(42);
  for (int i = 0; i < 5; ++i) {
    auto const x = a();
    EXPECT_EQ(x, b());
    EXPECT_EQ(x, reference());
  }
  RandomGenerator clockSeeded;
  std::uniform_int_distribution<std::uint32_t> uniform;
  (void)uniform(clockSeeded);
}

TEST(Statistics, RiceEstimation) {
  double const stddev = 2.0;
  auto const [nu, sigma] = riceDistributionParamEstimation(1.8 * stddev, stddev);
  // The density is flat near theta = 0, so nu is small rather than exactly zero.
  EXPECT_NEAR(nu, 0.0, 0.1);
  EXPECT_NEAR(sigma, stddev * 1.8 / 1.9130583994016839 / std::sqrt(2 - M_PI / 2), 1e-3);

  auto const refused = riceDistributionParamEstimation(1.7, 1.0);
  EXPECT_TRUE(std::isnan(refused.first) && std::isnan(refused.second));
  EXPECT_TRUE(std::isnan(riceDistributionParamEstimation(-1, 1).first));
  EXPECT_TRUE(std::isnan(riceDistributionParamEstimation(std::nan(""), 1).first));
  EXPECT_EQ(riceDistributionParamEstimation(1e10, 1.0), (std::pair<double, double>{1e10, 1.0}));

  // A strong signal: the estimate recovers nu and sigma closely.
  double const trueNu = 10.0;
  double const trueSigma = 1.0;
  // Mean and standard deviation of magnitudes of a Rice distribution at high SNR.
  double const mean = std::sqrt(trueNu * trueNu + trueSigma * trueSigma);
  auto const strong = riceDistributionParamEstimation(mean, 0.998 * trueSigma);
  EXPECT_NEAR(strong.first, trueNu, 0.1);
  EXPECT_NEAR(strong.second, trueSigma, 0.01);
}

TEST(Statistics, RiceDensity) {
  EXPECT_EQ(riceDistributionPdf(0, 1, 1), 0);
  EXPECT_TRUE(std::isnan(riceDistributionPdf(1, 1, 0)));
  EXPECT_TRUE(std::isnan(riceDistributionPdf(1, -1, 1)));
  // With nu = 0 the Rice density is the Rayleigh density.
  EXPECT_NEAR(riceDistributionPdf(1.5, 0, 1), 1.5 * std::exp(-1.125), 1e-12);
  // The large-argument form joins the exact form smoothly.
  double const below = riceDistributionPdf(24.4, 24.5, 1);  // z just under 600
  double const above = riceDistributionPdf(24.6, 24.5, 1);  // z just over 600
  EXPECT_NEAR(below, above, 0.01);
  EXPECT_NEAR(above, 1 / std::sqrt(2 * M_PI), 0.01);
}

}  // namespace
}  // namespace tolva
