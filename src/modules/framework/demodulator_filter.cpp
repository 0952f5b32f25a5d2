#include "modules/framework/demodulator_filter.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva {

namespace {

using DArray = std::array<double, 8>;

// Entry k belongs to order k + 1. The tables are the literal values, not computed at run time, so that
// every platform gives the same bits.
constexpr DArray kFactors3dB = {1.0,
                                0.643594252905583,
                                0.509824528533959,
                                0.434979442046082,
                                0.385614256734674,
                                0.349945779099238,
                                0.322629065141088,
                                0.300845030979835};
constexpr DArray kFactorsNebw = {1.570796326794897,
                                 0.785398163397448,
                                 0.589048622548086,
                                 0.490873852123405,
                                 0.429512264413489,
                                 0.386562922927733,
                                 0.354349660176354,
                                 0.329039104803442};

// Settling time of a first-order filter in time constants (-ln of the inaccuracy): the columns of the table
// below, which gives the settling time of an n-th order filter at the same inaccuracy.
constexpr DArray kTcFirstOrder = {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 20.0, 30.0};
constexpr std::array<DArray, 8> kSettlingFactors = {{
    {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 20.0, 30.0},
    {1.358, 2.147, 3.505, 5.937, 10.44, 19.0, 23.19, 33.5},
    {2.261, 3.259, 4.878, 7.631, 12.52, 21.54, 25.89, 36.58},
    {3.182, 4.352, 6.187, 9.208, 14.43, 23.85, 28.35, 39.31},
    {4.114, 5.434, 7.457, 10.71, 16.23, 26.02, 30.65, 41.7},
    {5.054, 6.509, 8.698, 12.17, 17.95, 28.08, 32.83, 44.34},
    {5.999, 7.576, 9.919, 13.58, 19.62, 30.05, 34.92, 46.77},
    {6.948, 8.639, 11.12, 14.97, 21.24, 31.97, 36.95, 48.85},
}};

constexpr double kFloor = 1e-15;
constexpr double kPi = 3.141592653589793;
constexpr double kFlooredDenominator = 6.283185307179587e-15;  // 2 pi 1e-15

constexpr uint64_t kMaxOrder = 8;

[[noreturn]] void throwIllegalOrder() {
  BOOST_THROW_EXCEPTION(QXAPIException("Illegal order for demodulator."));
}

double getFactor(uint64_t order, DArray const& table) {
  if (order == 0) {
    return 1.0;
  }
  if (order > kMaxOrder) {
    throwIllegalOrder();
  }
  return table[order - 1];
}

// 2 pi x, with x floored so that nothing divides by zero.
double denominator(double x) {
  if (x < kFloor) {
    return kFlooredDenominator;
  }
  return (x + x) * kPi;
}

// (1 / frequency) * rate as a count: NaN and negative quotients give 0, quotients of 2^64 or more saturate.
// The plain cast is undefined for both.
uint64_t samplesPerPeriodTruncated(double frequency, double rate) {
  double const quotient = (1.0 / frequency) * rate;
  if (!(quotient > 0.0)) {
    return 0;
  }
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (quotient >= kTwoTo64) {
    return UINT64_MAX;
  }
  return static_cast<uint64_t>(quotient);
}

constexpr double kMinFrequencyForPeriod = 2e-7;
constexpr uint64_t kSamplesForOnePeriod = 1000;
constexpr uint64_t kMaxSamples = 1000000;

}  // namespace

double DemodulatorFilter::factor3dB() const { return getFactor(order_, kFactors3dB); }

double DemodulatorFilter::factorNebw() const { return getFactor(order_, kFactorsNebw); }

double DemodulatorFilter::tc2bw3dB(double tc) const {
  double const factor = factor3dB();
  return factor / denominator(tc);
}

double DemodulatorFilter::bw3dB2tc(double bw) const {
  double const factor = factor3dB();
  return factor / denominator(bw);
}

double DemodulatorFilter::tc2nebw(double tc) const {
  double const factor = factorNebw();
  return factor / denominator(tc);
}

double DemodulatorFilter::nebw2tc(double nebw) const {
  double const factor = factorNebw();
  return factor / denominator(nebw);
}

double DemodulatorFilter::bw3dB2nebw(double bw) const { return (factorNebw() * bw) / factor3dB(); }

double DemodulatorFilter::nebw2bw3dB(double nebw) const { return (factor3dB() * nebw) / factorNebw(); }

double DemodulatorFilter::inaccuracy2tc(double inaccuracy) const {
  if (order_ > kMaxOrder) {
    throwIllegalOrder();
  }
  // Order 0 (unknown) settles like a first-order filter.
  DArray const& row = kSettlingFactors[order_ == 0 ? 0 : order_ - 1];
  // A NaN is not greater than the floor and becomes the floor.
  double const e = inaccuracy > kFloor ? inaccuracy : kFloor;
  double const v = -std::log(e);
  auto const upper = std::upper_bound(kTcFirstOrder.begin(), kTcFirstOrder.end(), v);
  if (upper == kTcFirstOrder.end()) {
    return row.back();
  }
  if (upper == kTcFirstOrder.begin()) {
    return row.front();
  }
  auto const i = static_cast<size_t>(upper - kTcFirstOrder.begin());
  double const* g = kTcFirstOrder.data();
  return row[i] + (row[i - 1] - row[i]) * (v - g[i]) / (g[i - 1] - g[i]);
}

uint64_t getSamplesPerPeriod(double frequency, double rate) {
  if (frequency < kMinFrequencyForPeriod) {
    return kSamplesForOnePeriod;
  }
  uint64_t const n = samplesPerPeriodTruncated(frequency, rate);
  return n == 0 ? 1 : n;
}

bool allowsOnePeriod(uint64_t samplesPerPeriod) { return samplesPerPeriod >= kSamplesForOnePeriod; }

bool allowsOnePeriod(double frequency, double rate) {
  return frequency < kMinFrequencyForPeriod || samplesPerPeriodTruncated(frequency, rate) >= kSamplesForOnePeriod;
}

uint64_t useNthSamples(uint64_t count) { return count / kMaxSamples + 1; }

uint64_t getAdjustedNumberOfSamples(uint64_t count) {
  if (count <= kMaxSamples) {
    return count;
  }
  return count / (count / kMaxSamples + 1);
}

}  // namespace tolva
