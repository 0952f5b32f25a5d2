#pragma once

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <ranges>
#include <vector>

namespace tolva {

// The values of a sweep grid, computed from their index on access. Lazy, so that a grid builder copies them
// into its list in one pass and one allocation.
//
// linspace: n values from start to stop; the last is stop itself, not start + (n - 1) * step, so a grid ends
// exactly on its bound. n = 1 gives start alone.
inline auto linspace(double start, double stop, uint64_t n) {
  double const step = n < 2 ? 0.0 : (stop - start) / static_cast<double>(n - 1);
  return std::views::iota(uint64_t{0}, n) | std::views::transform([=](uint64_t i) {
           return i + 1 == n && n > 1 ? stop : static_cast<double>(i) * step + start;
         });
}

// logspace: n logarithmically spaced values from start to stop (both > 0, n >= 2, which the callers ensure);
// the first and the last are the bounds themselves, never 10 raised to their logarithms.
inline auto logspace(double start, double stop, uint64_t n) {
  double const a = std::log10(start);
  double const b = std::log10(stop);
  double const step = n < 2 ? 0.0 : (b - a) / static_cast<double>(n - 1);
  return std::views::iota(uint64_t{0}, n) | std::views::transform([=](uint64_t i) {
           if (i == 0) return start;
           if (i + 1 == n) return stop;
           return std::pow(10.0, static_cast<double>(i) * step + a);
         });
}

namespace detail {

// Throw QXAPIException "At least two samples must be recorded in a sweep." for n < 2.
std::vector<double> makeLinearGrid(double start, double stop, uint64_t n);
// Bounds floored at 1e-15 (start) and 1e-12 (stop), NaN included; negative bounds throw "For negative grid
// values only linear sweeps are supported.".
std::vector<double> makeLogarithmicGrid(double start, double stop, uint64_t n);

// The orders in which a sweep visits its grid.
std::vector<double> makeReverseGrid(std::vector<double> grid);
// There and back: 2n - 1 points, the turning point once.
std::vector<double> makeBidirectionalGrid(std::vector<double> grid);
// The two ends first, then the middles of the remaining spans, breadth first, left before right.
std::vector<double> makeBinaryGrid(std::vector<double> const& grid);

// The place of point `index` of a grid (in visiting order) on the ascending axis of its values: the number of
// points of smaller values, plus those of an equal value visited before it, so that every point has a place of
// its own also where values repeat. NaN values come after all others. An index beyond the grid is its own place.
uint64_t ascendingPlace(std::vector<double> const& grid, uint64_t index);

}  // namespace detail
}  // namespace tolva
