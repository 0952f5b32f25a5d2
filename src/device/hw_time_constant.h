#pragma once

#include <cstdint>

#include "device/device_family.h"

namespace tolva {

// Converts demodulator filter time constants (seconds) to and from the
// coefficient codes the instrument realises: a 17-bit mantissa on a coarse
// (2^-18) or fine (2^-30) scale, applied at the family's filter rate. Lets a
// caller predict which time constant the device will really use.
class HwTimeConstant {
 public:
  // Throws QXAPIException for families without a known filter clock.
  explicit HwTimeConstant(DeviceFamily family);

  double eps2tc(unsigned code) const;
  // The code whose time constant lies nearest to `tc`, clamped to the range.
  unsigned tc2eps(double tc) const;
  bool isEqual(double tc1, double tc2) const;

  double tcMin() const { return tcMin_; }
  double tcThreshold() const { return tcThreshold_; }
  double tcMax() const { return tcMax_; }

  static constexpr unsigned coarseFlag = 0x20000;

 private:
  float clockRate_;
  std::uint32_t divider_;
  double tcMin_;
  double tcThreshold_;
  double tcMax_;
  std::uint32_t maxMantissa_ = 0x1FFFF;
  float coarseScale_ = 262144.0f;
  float fineScale_ = 1073741824.0f;
};

}  // namespace tolva
