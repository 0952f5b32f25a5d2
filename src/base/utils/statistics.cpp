/*
 * Accumulates sample statistics, and evaluates and fits the Rice distribution. The fit solves for
 * theta, the ratio nu / sigma, by Newton iteration on ThetaFunctor, then derives sigma and nu from
 * the correction factor xi at that root. Parameters outside the accepted range come back as NaN.
 */
#include "base/utils/statistics.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/tools/roots.hpp>

namespace tolva {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.14159265358979323846;

double besselI(int order, double x) {
  return static_cast<double>(boost::math::cyl_bessel_i(order, static_cast<long double>(x)));
}

// Correction factor relating the variance of the magnitudes to sigma^2.
double xi(double theta) {
  double const t2 = theta * theta;
  // Further out the squared Bessel sums would overflow a double while the exponential vanishes, so
  // a series in 1 / theta^2 replaces them.
  if (theta > 35) {
    return 1 - 1 / (2 * t2) - 0.501127381657557 / (t2 * t2);
  }
  double const i0 = besselI(0, t2 / 4);
  double const i1 = besselI(1, t2 / 4);
  double const bracket = (2 + t2) * i0 + t2 * i1;
  return 2 + t2 - (pi / 8) * std::exp(-t2 / 2) * bracket * bracket;
}

double xiDerivative(double theta) {
  double const t2 = theta * theta;
  if (theta > 35) {
    // Derivative of the series in xi, so the two must change together: 4 * 0.501127381657557 =
    // 2.004509526630228.
    return 1 / (t2 * theta) + 2.004509526630228 / (t2 * t2 * theta);
  }
  double const i0 = besselI(0, t2 / 4);
  double const i1 = besselI(1, t2 / 4);
  return 2 * theta - (pi / 4) * theta * std::exp(-t2 / 2) * (i0 + i1) * ((2 + t2) * i0 + t2 * i1);
}

}  // namespace

void Statistics::push(double x) {
  ++count_;
  double const delta = x - mean_;
  double const oldMean = mean_;
  mean_ += delta / static_cast<double>(count_);
  // Uses the mean after and before the update. Pushing 2 and then 4 gives mean 3 and m2_ = (4 - 3)
  // * (4 - 2) = 2, so rms is sqrt(2).
  m2_ += (x - mean_) * (x - oldMean);
  sumOfSquares_ += x * x;
}

double Statistics::mean() const { return count_ == 0 ? nan : mean_; }

double Statistics::rms() const { return count_ < 2 ? nan : std::sqrt(m2_ / static_cast<double>(count_ - 1)); }

double Statistics::power() const { return count_ == 0 ? nan : sumOfSquares_ / static_cast<double>(count_); }

double getAmplitude(double x, double y) { return std::sqrt(x * x + y * y); }

double getPhase(double x, double y) { return std::atan2(y, x); }

RandomGenerator::RandomGenerator()
    : std::mt19937_64(static_cast<std::uint64_t>(
          std::llabs(static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count())))) {}

std::pair<double, double> ThetaFunctor::operator()(double theta) const {
  double const q = 1 + r_ * r_;
  // The theta implied by the current xi and the measured ratio; the root is where it reproduces
  // its own argument.
  double const g = std::sqrt(xi(theta) * q - 2);
  return {g - theta, xiDerivative(theta) * q / (2 * g) - 1};
}

std::pair<double, double> riceDistributionParamEstimation(double mean, double stddev) {
  if (std::isnan(mean) || std::isnan(stddev) || mean <= 0 || stddev <= 0) {
    return {nan, nan};
  }
  double r = mean / stddev;
  if (r > 1e9) {
    return {mean, stddev};
  }
  constexpr double smallestRatio = 1.9130583994016839;
  if (r < 1.7791442936521231) {
    return {nan, nan};
  }
  if (r <= smallestRatio) {
    // Slightly below the smallest ratio a Rice distribution can have: treat it
    // as that ratio, which gives theta = 0.
    stddev = stddev * r / smallestRatio;
    r = smallestRatio;
  }
  constexpr std::uintmax_t limit = 100;
  std::uintmax_t iterations = limit;
  double const theta = boost::math::tools::newton_raphson_iterate(ThetaFunctor(r), 0.0, 0.0, r, 34, iterations);
  // newton_raphson_iterate writes back the number of iterations used; the full limit is taken to
  // mean that it did not converge.
  if (iterations == limit) {
    return {nan, nan};
  }
  double const x = xi(theta);
  double const sigma = stddev / std::sqrt(x);
  double const nu = std::sqrt(mean * mean + (x - 2) * sigma * sigma);
  return {nu, sigma};
}

double riceDistributionPdf(double x, double nu, double sigma) {
  if (nu < 0 || sigma <= 0) {
    return nan;
  }
  if (x <= 0) {
    return 0.0;
  }
  double const s2 = sigma * sigma;
  double const z = x * nu / s2;
  // I0(z) grows like exp(z) and would soon exceed a double; its large-z form turns the density
  // into a normal curve times sqrt(x / nu).
  if (z > 600) {
    return (1 / (sigma * 2.5066282746310002)) * std::sqrt(x / nu) * std::exp(-(x - nu) * (x - nu) / (2 * s2));
  }
  return (x / s2) * std::exp(-(x * x + nu * nu) / (2 * s2)) * besselI(0, z);
}

}  // namespace tolva
