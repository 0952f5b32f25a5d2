#include "modules/sweeper/sweeper_grid.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva::detail {

namespace {

void checkValidNumPoints(uint64_t n) {
  if (n < 2) {
    BOOST_THROW_EXCEPTION(QXAPIException("At least two samples must be recorded in a sweep."));
  }
}

template <class Range>
std::vector<double> toList(Range&& range) {
  std::vector<double> out;
  out.reserve(std::ranges::size(range));
  std::ranges::copy(range, std::back_inserter(out));
  return out;
}

// The value if it is greater than the floor, else the floor: a NaN becomes the floor.
double floorAt(double value, double floor) { return value > floor ? value : floor; }

}  // namespace

std::vector<double> makeLinearGrid(double start, double stop, uint64_t n) {
  checkValidNumPoints(n);
  return toList(linspace(start, stop, n));
}

std::vector<double> makeLogarithmicGrid(double start, double stop, uint64_t n) {
  checkValidNumPoints(n);
  if (start < 0 || stop < 0) {
    BOOST_THROW_EXCEPTION(QXAPIException("For negative grid values only linear sweeps are supported."));
  }
  return toList(logspace(floorAt(start, 1e-15), floorAt(stop, 1e-12), n));
}

std::vector<double> makeReverseGrid(std::vector<double> grid) {
  std::reverse(grid.begin(), grid.end());
  return grid;
}

std::vector<double> makeBidirectionalGrid(std::vector<double> grid) {
  if (grid.size() < 2) {
    return grid;
  }
  auto const n = grid.size();
  grid.reserve(2 * n - 1);
  for (auto i = n - 1; i-- > 0;) {
    grid.push_back(grid[i]);
  }
  return grid;
}

std::vector<double> makeBinaryGrid(std::vector<double> const& grid) {
  auto const n = grid.size();
  if (n < 3) {
    return grid;
  }
  std::vector<double> out;
  out.reserve(n);
  out.push_back(grid.front());
  out.push_back(grid.back());
  // Spans (offset, count) still to visit, breadth first.
  std::deque<std::pair<size_t, size_t>> spans{{1, n - 2}};
  while (!spans.empty()) {
    auto const [offset, count] = spans.front();
    spans.pop_front();
    auto const middle = offset + (count - 1) / 2;
    out.push_back(grid[middle]);
    if (middle > offset) {
      spans.emplace_back(offset, middle - offset);
    }
    if (offset + count > middle + 1) {
      spans.emplace_back(middle + 1, offset + count - middle - 1);
    }
  }
  return out;
}

uint64_t ascendingPlace(std::vector<double> const& grid, uint64_t index) {
  if (index >= grid.size()) return index;
  // Ascending with NaN last: a strict weak order, so that equal values are told apart by their index alone.
  auto const before = [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
  double const value = grid[index];
  uint64_t place = 0;
  for (uint64_t i = 0; i < grid.size(); ++i) {
    if (before(grid[i], value) || (i < index && !before(value, grid[i]))) ++place;
  }
  return place;
}

}  // namespace tolva::detail
