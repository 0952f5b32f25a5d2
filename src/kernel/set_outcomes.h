#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>

#include <kj/array.h>

#include "base/utils/exception_or.h"
#include "kernel/async_capnp_connection.h"

namespace tolva {

// One error line per failed set: "Setting of path '<path>' failed".
void logSetCommandErrors(kj::Array<detail::MaybeSetOutcome> const& outcomes);

// What a plain or synchronous set hands back once every pending set has
// ended: the last outcome; with two or more, every failure is logged too.
utils::ts::ExceptionOr<SetOutcome> lastSetOutcome(kj::Array<detail::MaybeSetOutcome>&& outcomes);

// The flush of the pending sets: success when none was pending, else the
// failures logged and the last outcome without its value.
utils::ts::ExceptionOr<void> asyncSetsOutcome(kj::Array<detail::MaybeSetOutcome>&& outcomes);

// The outcome of a transaction's sets: success, the one failure, or one
// failure summing up several (all not-found paths, or the server errors).
utils::ts::ExceptionOr<void> examineTransactionOutcome(kj::Array<detail::MaybeSetOutcome>&& outcomes);

// A double that no integer stands for gives 0 (NaN) or the nearest limit.
inline std::int64_t truncateToInt64(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  auto const truncated = std::trunc(value);
  if (truncated >= 9223372036854775808.0) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (truncated < -9223372036854775808.0) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(truncated);
}

// The value a set reports, as the caller's type: integers and doubles
// convert (toward zero), complex only to complex; anything else is empty.
template <class U>
std::optional<U> castSetOutcomeTo(SetOutcome const& outcome) {
  if (!outcome) {
    return std::nullopt;
  }
  auto const& value = *outcome;
  if constexpr (std::is_same_v<U, std::int64_t>) {
    if (value.index() == 0) return std::get<0>(value);
    if (value.index() == 1) return truncateToInt64(std::get<1>(value));
    return std::nullopt;
  } else if constexpr (std::is_same_v<U, double>) {
    if (value.index() == 0) return static_cast<double>(std::get<0>(value));
    if (value.index() == 1) return std::get<1>(value);
    return std::nullopt;
  } else {
    if (value.index() == 2) return std::get<2>(value);
    return std::nullopt;
  }
}

}  // namespace tolva
