#pragma once

#include <complex>
#include <vector>

#include "control/transfer_fn.h"

namespace tolva::control {

// Every complex root of a real polynomial (highest power first): the roots at
// the origin first, then in the order the root finder meets them, a complex
// pair with its positive imaginary part first. Empty for a polynomial without
// roots, and for one the root finder refuses (degree above 100, logged); when
// the finder does not converge only the roots found so far are returned.
// Throws tolva::Exception for a NaN or infinite coefficient.
std::vector<std::complex<double>> roots(const std::vector<double>& coefficients);

// Zero-pole-gain form of a transfer function.
struct Zpk {
  std::vector<std::complex<double>> zeros;
  std::vector<std::complex<double>> poles;
  double gain = 1.0;
};

// Zeros, poles and the ratio of the leading coefficients. A zero numerator
// gives no poles and gain 0; an empty numerator or denominator gives gain NaN.
// Throws tolva::Exception for a NaN or infinite coefficient.
Zpk zpk(const TransferFn& system);

}  // namespace tolva::control
