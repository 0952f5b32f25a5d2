#pragma once

#include <cstddef>
#include <vector>

#include "control/transfer_fn.h"

namespace tolva::control::detail {

// Guards of the functions whose iterations a non-finite number would keep from
// ever converging (the root finder and everything built on it). Each throws a
// tolva::Exception whose text begins with the name of the refusing function.

// `what` names the vector in the message, for example "polynomial".
void requireFinite(const char* function, const double* values, std::size_t count, const char* what);
void requireFinite(const char* function, const std::vector<double>& values, const char* what);
// Numerator and denominator.
void requireFiniteCoefficients(const char* function, const TransferFn& system);
// Numerator, denominator, sampling time and dead time.
void requireFiniteModel(const char* function, const TransferFn& system);

}  // namespace tolva::control::detail
