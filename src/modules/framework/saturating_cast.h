#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

namespace tolva::detail {

// A floating value as an integer of type I: truncated toward zero, saturated
// at the ends of I's range (negative values give 0 for unsigned types), and 0
// for NaN, which has no integer value.
template <class I, class F>
I saturatingCast(F value) {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  if (std::isnan(value)) return I{0};
  // The bounds as F: the upper one is the first value beyond the range (a power
  // of two, so exact), the lower one the range's own end.
  constexpr F upper = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * F(2);
  constexpr F lower = static_cast<F>(std::numeric_limits<I>::lowest());
  if (value >= upper) return std::numeric_limits<I>::max();
  if (value <= lower) return std::numeric_limits<I>::lowest();
  return static_cast<I>(value);
}

}  // namespace tolva::detail
