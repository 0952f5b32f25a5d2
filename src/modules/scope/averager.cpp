/*
 * Keeps one running average per position: setupAverager empties or re-weights the store before a
 * record, then average appends a value at the next new position and blends it with the stored one
 * at a known position.
 */
#include "modules/scope/averager.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "base/logging/log_record.h"

namespace tolva {

template <class T>
void Averager<T>::applyWeight(std::int64_t newWeight) {
  if (newWeight == weight) return;
  weight = newWeight;
  // The lower bound of 1 keeps the divisor at 2 or more: weight 3 gives alpha 0.5, weight 0 or
  // below gives 1.
  alpha = T(2) / (static_cast<T>(std::max<std::int64_t>(weight, 1)) + T(1));
  active = weight >= 2;
  values.clear();
}

template <class T>
void Averager<T>::restart(std::uint64_t n) {
  Values().swap(values);
  values.reserve(n);
  positions_ = n;
}

template <class T>
void Averager<T>::dataContinuityViolation(std::uint64_t p) {
  TOLVA_LOG(warning) << "Averager: data continuity violation, filling missing data with NaNs";
  values.resize(p, std::bit_cast<float>(std::uint32_t{0x7FC00000}));
}

template <class T>
T Averager<T>::average(std::uint64_t p, T v) {
  if (!active) return v;
  if (values.size() < p) dataContinuityViolation(p);
  if (values.size() == p) {
    values.push_back(v);
    return v;
  }
  // A NaN leaves the stored average alone, while a NaN stored earlier, such as padding, gives way
  // to the first number.
  if (!std::isnan(v)) {
    T const old = values[p];
    values[p] = std::isnan(old) ? v : v * alpha + old * (T(1) - alpha);
  }
  return values[p];
}

template class Averager<float>;

namespace detail {

void setupAverager(Averager<float>& averager, ScopeSettings const& settings, std::uint64_t n) {
  if (settings.averagerRestart || averager.positions() != n) averager.restart(n);
  averager.applyWeight(settings.averagerWeight);
}

}  // namespace detail
}  // namespace tolva
