/*
 * Offers exact floating-point comparison and a relative one that tolerates a single machine
 * epsilon. The relative test settles NaN, infinities and opposite signs first, so that the
 * division near its end sees finite magnitudes only.
 */
#include "base/utils/numeric.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolva {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfloat-equal"
bool floatEqual(float a, float b) { return a == b; }
bool floatEqual(double a, double b) { return a == b; }
#pragma GCC diagnostic pop

bool almostEqual(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) {
    return false;
  }
  constexpr double largest = std::numeric_limits<double>::max();
  if (std::fabs(b) > largest) {
    return std::fabs(a) > largest && std::signbit(a) == std::signbit(b);
  }
  if (std::fabs(a) > largest) {
    return false;
  }
  if (a != 0.0 && b != 0.0 && std::signbit(a) != std::signbit(b)) {
    return false;
  }
  constexpr double smallestNormal = std::numeric_limits<double>::min();
  // Raising both magnitudes to the smallest normal keeps the divisors non-zero: 0.0 and 1e-310
  // both become that value, so r is 0 and they compare equal.
  double const A = std::max(std::fabs(a), smallestNormal);
  double const B = std::max(std::fabs(b), smallestNormal);
  double const r = std::max(std::fabs((A - B) / A), std::fabs((A - B) / B));
  constexpr double epsilon = std::numeric_limits<double>::epsilon();
  if (r > largest * epsilon) {
    return false;
  }
  return r / epsilon <= 1.0;
}

}  // namespace tolva
