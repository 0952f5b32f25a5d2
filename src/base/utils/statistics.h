#pragma once

#include <cstdint>
#include <random>
#include <utility>

namespace tolva {

// Running mean, standard deviation and power of a sample stream (Welford's
// update, so long streams do not lose precision).
class Statistics {
 public:
  void reset() { *this = Statistics(); }
  void push(double x);

  std::uint64_t size() const { return count_; }
  // NaN without samples.
  double mean() const;
  // The sample standard deviation about the mean; NaN for fewer than two samples.
  double rms() const;
  // The mean square; NaN without samples.
  double power() const;

 private:
  std::uint64_t count_ = 0;
  double mean_ = 0.0;
  double m2_ = 0.0;
  double sumOfSquares_ = 0.0;
};

double getAmplitude(double x, double y);
// atan2(y, x), in radians.
double getPhase(double x, double y);

// A 64-bit Mersenne Twister seeded from the monotonic clock or a given seed.
class RandomGenerator : public std::mt19937_64 {
 public:
  RandomGenerator();
  explicit RandomGenerator(std::uint32_t seed) : std::mt19937_64(seed) {}
};

// Density of the Rice distribution with parameters nu and sigma at x.
double riceDistributionPdf(double x, double nu, double sigma);

// (nu, sigma) of the Rice distribution whose magnitudes have the measured mean
// and standard deviation; (NaN, NaN) when no such distribution exists.
std::pair<double, double> riceDistributionParamEstimation(double mean, double stddev);

// The function whose root is the signal-to-noise ratio of a Rice distribution
// with mean / stddev = r, and its derivative.
class ThetaFunctor {
 public:
  explicit ThetaFunctor(double r) : r_(r) {}
  std::pair<double, double> operator()(double theta) const;

 private:
  double r_;
};

}  // namespace tolva
