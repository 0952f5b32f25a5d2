/*
 * Converts between filter time constants and the coefficient codes that realise them. The
 * constructor derives the filter rate and the limits from the family's clock; tc2eps clamps to
 * those limits, finds the two neighbouring codes and uses eps2tc to choose between them.
 */
#include "device/hw_time_constant.h"

#include <algorithm>
#include <cmath>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva {

namespace {

struct Clock {
  float rate;
  std::uint32_t divider;
};

Clock clockOf(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::KX4: return {210e6f, 114};
    case DeviceFamily::VTR:
    case DeviceFamily::TQAWG: return {1.8e9f, 128};
    case DeviceFamily::JV: return {60e6f, 14};
    case DeviceFamily::RHV: return {2e9f, 40};
    case DeviceFamily::WRN: return {4e9f, 80};
    case DeviceFamily::NONE:
    case DeviceFamily::BQTR:
    case DeviceFamily::SIMDV:
    case DeviceFamily::RHVACC:
    case DeviceFamily::WOBN:
    case DeviceFamily::UNKNOWN: break;
  }
  // Also a mask of several families or stray bits.
  BOOST_THROW_EXCEPTION(QXAPIException("Unknown device family."));
}

}  // namespace

HwTimeConstant::HwTimeConstant(DeviceFamily family) {
  const auto clock = clockOf(family);
  clockRate_ = clock.rate;
  divider_ = clock.divider;
  const double fs = static_cast<double>(clockRate_) / divider_;
  // The three factors are the time constants, in filter periods, of the largest coarse code, fine
  // code 4097 and fine code 1. For RHV, fs is 50 MHz, giving about 28.9 ns, 5.24 ms and 21.5 s.
  tcMin_ = 1.4427109205882944 / fs;
  tcThreshold_ = 262079.51562086827 / fs;
  tcMax_ = 1073741823.5 / fs;
}

double HwTimeConstant::eps2tc(unsigned code) const {
  // The low 17 bits are the mantissa and the flag selects the scale: 0x20001 means 1 / 262144.
  const double mantissa = code & maxMantissa_;
  const double scale = (code & coarseFlag) != 0 ? coarseScale_ : fineScale_;
  const double eps = mantissa / scale;
  const double fs = static_cast<double>(clockRate_) / divider_;
  return -1.0 / (fs * std::log(1.0 - eps));
}

unsigned HwTimeConstant::tc2eps(double tc) const {
  // NaN falls to the clamp as well: both comparisons are false for it, so it
  // would otherwise reach the integer conversions below.
  const double t = !(tc >= tcMin_) ? tcMin_ : std::min(tc, tcMax_);
  const double e = 1.0 - std::exp(-static_cast<double>(divider_) / (static_cast<double>(clockRate_) * t));

  unsigned a = 0;
  unsigned b = 0;
  if (t >= tcThreshold_) {
    a = static_cast<unsigned>(std::min<double>(maxMantissa_, e * fineScale_));
    b = a >= maxMantissa_ - 1 ? a : a + 1;
  } else {
    // Below the threshold e exceeds about 4097 / 2^30, so k is at least 1.
    const auto k = static_cast<unsigned>(std::min<double>(maxMantissa_, e * coarseScale_));
    b = (k >= maxMantissa_ - 1 ? k : k + 1) | coarseFlag;
    // Between coarse mantissas 1 and 2 the fine code at the threshold is closer.
    a = k == 1 ? 4097 : k | coarseFlag;
  }
  // Mantissa 0 has no finite time constant, since log(1) is 0. Truncation can produce it near
  // tcMax.
  if (a == 0) a = 1;
  if (b == 0) b = 1;

  const double tauA = eps2tc(a);
  const double tauB = eps2tc(b);
  // A larger code means a shorter time constant, so t lies between tauB and tauA; a tie goes to a.
  return (tauA - t > t - tauB) ? b : a;
}

// Compares what the device would realise: on RHV, 100 s and 200 s are equal because both clamp to
// tcMax.
bool HwTimeConstant::isEqual(double tc1, double tc2) const { return tc2eps(tc1) == tc2eps(tc2); }

}  // namespace tolva
