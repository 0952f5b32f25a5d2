// Sweep grids: spacing, exact bounds, floors, refusals and the visiting orders.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/errors/exception.h"
#include "modules/sweeper/sweeper_grid.h"

namespace tolva::detail {
namespace {

using Grid = std::vector<double>;

// Passes only if the call throws a QXAPIException whose message equals the text to the last
// character. A call that returns is recorded as a failure, and an exception of another type leaves
// the helper and fails the test that called it.
void expectRefused(auto&& call, char const* text) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

constexpr char const* kTooFew = "At least two samples must be recorded in a sweep.";
constexpr char const* kNegativeLog = "For negative grid values only linear sweeps are supported.";

TEST(SweepGrid, LinearEndsExactlyOnItsBounds) {
  // 0.2 + 2 * 0.35 rounds to 0.8999999999999999; the grid must end on the bound itself.
  EXPECT_EQ(makeLinearGrid(0.2, 0.9, 3), (Grid{0.2, 0.2 + 0.35, 0.9}));
  EXPECT_EQ(makeLinearGrid(0.2, 0.9, 3).back(), 0.9);
  EXPECT_EQ(makeLinearGrid(1, 2, 2), (Grid{1, 2}));
  EXPECT_EQ(makeLinearGrid(5, 5, 4), (Grid{5, 5, 5, 5}));
  // Bounds may run downwards: the step is (0 - 10) / 2 = -5, which gives 10, 5, 0.
  EXPECT_EQ(makeLinearGrid(10, 0, 3), (Grid{10, 5, 0}));
  EXPECT_EQ(makeLinearGrid(-1, 1, 3), (Grid{-1, 0, 1}));
}

TEST(SweepGrid, LogarithmicFloorsItsBoundsAndKeepsThemExact) {
  // The two floors differ, 1e-15 for the start and 1e-12 for the stop, so even 0 to 0 becomes a
  // rising grid.
  EXPECT_EQ(makeLogarithmicGrid(0, 0, 2), (Grid{1e-15, 1e-12}));
  EXPECT_EQ(makeLogarithmicGrid(1, 1000, 4), (Grid{1, 10, 100, 1000}));
  auto const g = makeLogarithmicGrid(2, 2000, 4);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0], 2.0);
  // Compared bit for bit, so the order of the arithmetic counts: the step, here about one decade,
  // is divided out first and then multiplied by the index. A formula that is merely equal on paper
  // may differ in the last digit.
  EXPECT_EQ(g[1], std::pow(10.0, std::log10(2.0) + 1.0 * ((std::log10(2000.0) - std::log10(2.0)) / 3.0)));
  EXPECT_NEAR(g[2], 200.0, 1e-9);
  EXPECT_EQ(g[3], 2000.0);
  auto const down = makeLogarithmicGrid(1000, 1, 4);
  EXPECT_EQ(down.front(), 1000.0);
  EXPECT_NEAR(down[1], 100.0, 1e-9);
  EXPECT_EQ(down.back(), 1.0);
  // A NaN bound is not greater than its floor.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(makeLogarithmicGrid(kNaN, kNaN, 2), (Grid{1e-15, 1e-12}));
}

TEST(SweepGrid, RefusesTooFewPointsFirstAndNegativeLogarithmicBounds) {
  expectRefused([] { makeLinearGrid(0, 1, 1); }, kTooFew);
  expectRefused([] { makeLinearGrid(0, 1, 0); }, kTooFew);
  expectRefused([] { makeLogarithmicGrid(1, 10, 0); }, kTooFew);
  // Wrong in two ways at once, so it pins the order of the checks: the count is refused before the
  // sign is looked at.
  expectRefused([] { makeLogarithmicGrid(-1, 10, 1); }, kTooFew);
  expectRefused([] { makeLogarithmicGrid(-1, 10, 5); }, kNegativeLog);
  expectRefused([] { makeLogarithmicGrid(1, -10, 5); }, kNegativeLog);
}

TEST(SweepGrid, VisitingOrders) {
  Grid const seven{0, 1, 2, 3, 4, 5, 6};
  // Both ends come first, then the middles of ever smaller gaps, rounded down: 3 between 0 and 6,
  // 1 and 4 in the two halves, then the leftovers 2 and 5.
  EXPECT_EQ(makeBinaryGrid(seven), (Grid{0, 6, 3, 1, 4, 2, 5}));
  EXPECT_EQ(makeBinaryGrid(Grid{0, 1, 2, 3, 4, 5, 6, 7}), (Grid{0, 7, 3, 1, 5, 2, 4, 6}));
  EXPECT_EQ(makeBinaryGrid(Grid{0, 1, 2}), (Grid{0, 2, 1}));
  EXPECT_EQ(makeBinaryGrid(Grid{4, 2}), (Grid{4, 2}));
  // The turning point is not repeated, so n points become 2n - 1. One point therefore stays one,
  // and an empty grid needs care because 2n - 1 would wrap around in an unsigned size.
  EXPECT_EQ(makeBidirectionalGrid(Grid{1, 2, 3}), (Grid{1, 2, 3, 2, 1}));
  EXPECT_EQ(makeBidirectionalGrid(Grid{7}), (Grid{7}));
  EXPECT_EQ(makeBidirectionalGrid(Grid{}), Grid{});
  EXPECT_EQ(makeReverseGrid(Grid{1, 2, 3}), (Grid{3, 2, 1}));
  EXPECT_EQ(makeReverseGrid(Grid{}), Grid{});
  // Every point exactly once, for sizes around the powers of two.
  for (size_t n = 3; n < 70; ++n) {
    Grid g(n);
    for (size_t i = 0; i < n; ++i) g[i] = static_cast<double>(i);
    auto b = makeBinaryGrid(g);
    // The values are distinct and ascending, so sorting restores g only if no point was lost or
    // visited twice.
    std::sort(b.begin(), b.end());
    EXPECT_EQ(b, g) << n;
  }
}

// The place of a visited point is its rank by value, with ties ranked by visiting order. In 3, 1,
// 3, 2, 1 the two ones take places 0 and 1, the two takes 2 and the threes take 3 and 4; without
// the tie rule equal points would share a slot.
TEST(SweepGrid, AscendingPlacesGiveEveryPointASlotOfItsOwn) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Grid grid;  // in visiting order
    std::vector<uint64_t> places;
  };
  for (auto const& [grid, places] : std::vector<Case>{
           {{1, 5, 3}, {0, 2, 1}},
           {{2000, 2000, 2000, 2000}, {0, 1, 2, 3}},      // ties keep their visiting order
           {{3, 1, 3, 2, 1}, {3, 0, 4, 2, 1}},
           {{nan, 1, nan, 0}, {2, 1, 3, 0}},              // NaN after every number
           {makeBinaryGrid({0, 1, 1, 2, 2}), {0, 3, 1, 2, 4}},  // visited 0, 2, 1, 1, 2
       }) {
    std::vector<uint64_t> got;
    for (uint64_t i = 0; i < grid.size(); ++i) got.push_back(ascendingPlace(grid, i));
    EXPECT_EQ(got, places) << ::testing::PrintToString(grid);
  }
  EXPECT_EQ(ascendingPlace(Grid{1, 2}, 5), 5u);  // beyond the grid: its own index, which the saver refuses
}

}  // namespace
}  // namespace tolva::detail
