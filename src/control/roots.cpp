#include "control/roots.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "base/utils/numeric.h"
#include "control/finite_input.h"
#include "control/rpoly.h"

namespace tolva::control {

std::vector<std::complex<double>> roots(const std::vector<double>& coefficients) {
  detail::requireFinite("roots", coefficients, "polynomial");
  auto first = std::find_if(coefficients.begin(), coefficients.end(), [](double c) { return !floatEqual(c, 0.0); });
  const std::vector<double> trimmed(first, coefficients.end());
  std::vector<std::complex<double>> result;
  if (trimmed.size() < 2) {
    return result;
  }
  // The finder refuses degrees above its bound and logs it; it must still be
  // handed the true degree, not a truncated one.
  const std::size_t size = trimmed.size() - 1;
  int degree = size > static_cast<std::size_t>(kMaxDegree) ? kMaxDegree + 1 : static_cast<int>(size);
  std::vector<double> real(static_cast<std::size_t>(degree), 0.0);
  std::vector<double> imag(static_cast<std::size_t>(degree), 0.0);
  rpoly(trimmed.data(), &degree, real.data(), imag.data());
  for (int i = 0; i < degree; ++i) {
    result.emplace_back(real[static_cast<std::size_t>(i)], imag[static_cast<std::size_t>(i)]);
  }
  return result;
}

namespace {

// The coefficient that leads once the factored roots are accounted for: the
// leading non-zero one when every root was found.
double leadingCoefficient(const std::vector<double>& coefficients, std::size_t rootCount) {
  const std::size_t size = coefficients.size();
  if (rootCount + 1 > size) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return coefficients[size - rootCount - 1];
}

}  // namespace

Zpk zpk(const TransferFn& system) {
  detail::requireFiniteCoefficients("zpk", system);
  Zpk result;
  double numLead = std::numeric_limits<double>::quiet_NaN();
  if (!system.num.empty()) {
    result.zeros = roots(system.num);
    numLead = leadingCoefficient(system.num, result.zeros.size());
  }
  if (floatEqual(numLead, 0.0)) {
    result.gain = 0.0;
    return result;
  }
  double denLead = std::numeric_limits<double>::quiet_NaN();
  if (!system.den.empty()) {
    result.poles = roots(system.den);
    denLead = leadingCoefficient(system.den, result.poles.size());
  }
  result.gain = numLead / denLead;
  return result;
}

}  // namespace tolva::control
