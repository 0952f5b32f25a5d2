/*
 * Throws on NaN or infinite model numbers before a caller computes with them. The wider checks are
 * built from the narrower ones, so the message names the first offender in the order numerator,
 * denominator, sampling time, dead time.
 */
#include "control/finite_input.h"

#include <cmath>
#include <string>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include "base/errors/exception.h"

namespace tolva::control::detail {

// The index in the message counts from 0: {1, NaN, 3} reports coefficient 1. A count of 0 passes
// without reading `values`.
void requireFinite(const char* function, const double* values, std::size_t count, const char* what) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) {
      BOOST_THROW_EXCEPTION(Exception(fmt::format(
          "{}: coefficient {} of the {} is {}; only finite coefficients are accepted.", function, i, what,
          values[i])));
    }
  }
}

void requireFinite(const char* function, const std::vector<double>& values, const char* what) {
  requireFinite(function, values.data(), values.size(), what);
}

void requireFiniteCoefficients(const char* function, const TransferFn& system) {
  requireFinite(function, system.num, "numerator");
  requireFinite(function, system.den, "denominator");
}

void requireFiniteModel(const char* function, const TransferFn& system) {
  requireFiniteCoefficients(function, system);
  auto const check = [function](double value, const char* what) {
    if (!std::isfinite(value)) {
      BOOST_THROW_EXCEPTION(
          Exception(fmt::format("{}: the {} is {}; only finite values are accepted.", function, what, value)));
    }
  };
  // Only finiteness is tested, so zero and negative times pass.
  check(system.properties.sampleTime, "sampling time");
  check(system.properties.delay, "dead time");
}

}  // namespace tolva::control::detail
