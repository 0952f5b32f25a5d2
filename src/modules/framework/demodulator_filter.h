#pragma once

#include <cstdint>

namespace tolva {

// The low-pass filter of a demodulator: n equal first-order stages (the order, 1 to 8). Converts between
// its time constant, its -3 dB bandwidth, its noise-equivalent bandwidth (NEBW) and the time it needs to
// settle to a given inaccuracy. A value type without state beyond the order; every operation is a pure
// function of its arguments and the constant tables of the source.
//
// Any order is accepted at construction. Order 0 stands for "unknown" and uses factor 1 (and the first-order
// settling row); an order of 9 or more throws QXAPIException "Illegal order for demodulator." from every
// operation that needs its row (an instrument may report such an order).
class DemodulatorFilter {
 public:
  explicit DemodulatorFilter(uint64_t order) : order_(order) {}

  uint64_t order() const { return order_; }

  double factor3dB() const;
  double factorNebw() const;

  // Arguments below 1e-15 (zero and negative included) are floored in the denominator, so these never
  // divide by zero.
  double tc2bw3dB(double tc) const;
  double bw3dB2tc(double bw) const;
  double tc2nebw(double tc) const;
  double nebw2tc(double nebw) const;

  double bw3dB2nebw(double bw) const;
  double nebw2bw3dB(double nebw) const;

  // Settling time in time constants after which a step response has settled to within `inaccuracy` of its
  // final value (inaccuracy floored at 1e-15, a NaN counts as the floor), interpolated in the order's table.
  double inaccuracy2tc(double inaccuracy) const;

 private:
  uint64_t order_;
};

// Sample counts per signal period. A period of a frequency below 2e-7 Hz counts as long enough for anything.
// A quotient (1 / frequency) * rate that is NaN or negative counts as 0 samples; one of 2^64 or more
// saturates at the largest count.
uint64_t getSamplesPerPeriod(double frequency, double rate);
bool allowsOnePeriod(uint64_t samplesPerPeriod);
bool allowsOnePeriod(double frequency, double rate);
// Keep every n-th sample so that no more than a million remain.
uint64_t useNthSamples(uint64_t count);
uint64_t getAdjustedNumberOfSamples(uint64_t count);

}  // namespace tolva
