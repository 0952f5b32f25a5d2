#pragma once

#include <cstdint>
#include <vector>

#include <boost/align/aligned_allocator.hpp>

#include "modules/scope/scope_settings.h"

namespace tolva {

// An exponential moving average over a run of positions (the samples or bins
// of one record channel, segment after segment): position p of a new record
// is averaged with position p of the earlier ones until a restart.
template <class T>
class Averager {
 public:
  using Values = std::vector<T, boost::alignment::aligned_allocator<T, 16>>;

  // Takes a new weight over: weight w >= 2 averages with alpha 2 / (w + 1),
  // anything below passes values through. A changed weight empties the values.
  void applyWeight(std::int64_t newWeight);
  // Releases the values and reserves exactly `n` positions.
  void restart(std::uint64_t n);
  std::uint64_t positions() const { return positions_; }

  // The value to store at position p for the new value v (Averaging one value).
  T average(std::uint64_t p, T v);
  // Pads the values with NaN up to position p, with a warning.
  void dataContinuityViolation(std::uint64_t p);

  std::int64_t weight = 0;
  bool active = false;
  T alpha = T(1);
  Values values;

 private:
  std::uint64_t positions_ = 0;
};

extern template class Averager<float>;

namespace detail {

// Brings `averager` in line with the settings for `n` positions: a restart
// (requested, or another number of positions) first, then the weight.
void setupAverager(Averager<float>& averager, ScopeSettings const& settings, std::uint64_t n);

}  // namespace detail
}  // namespace tolva
