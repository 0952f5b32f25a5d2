// Rows placed into an output grid at once, against a model of the cell-by-cell placement: every cell's running
// statistics and timestamp kept for any signal, the row started over before any cell takes its value.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "base/utils/statistics.h"
#include "modules/daq/data_resampler.h"
#include "nodes/qx_data_chunk.h"
#include "nodes/samples/core_samples.h"

namespace tolva::detail {
namespace {

// Three rows put an odd row, 1, between two even ones, so bidirectional placement runs both ways
// within one grid.
constexpr std::uint64_t kRows = 3;
constexpr std::uint64_t kCols = 6;

// The expected behaviour written out one cell at a time. Its arrays are flat, row after row:
// column 2 of row 1 is element 1 * 6 + 2 = 8.
struct ModelGrid {
  std::vector<Statistics> statistics = std::vector<Statistics>(kRows * kCols);
  std::vector<std::uint64_t> timestamps = std::vector<std::uint64_t>(kRows * kCols, 0);
  std::vector<CoreDouble> output = std::vector<CoreDouble>(kRows * kCols);

  // The output is left alone: clearing concerns the running statistics and timestamps.
  void clear() {
    statistics.assign(kRows * kCols, Statistics{});
    timestamps.assign(kRows * kCols, 0);
  }
  // The first grid column speaks for the whole row. In a mirrored row it is filled from the last
  // value, so where that one is NaN or absent its count falls behind the other cells and the row
  // starts over later.
  bool restarts(std::uint64_t row, std::uint64_t repetitions) const {
    return statistics[row * kCols].size() >= repetitions;
  }
  // Places one row and returns whether at least one of its cells reached the repetitions. The
  // caller decides on the restart beforehand, from restarts, because the counts change as soon as
  // the first cell is stored.
  bool storeRow(std::uint64_t row, GridDirection direction, std::vector<double> const& values,
                std::vector<std::uint64_t> const& resampled, StoreOperations const& operations,
                std::uint64_t repetitions, bool preview, bool force, bool restart, bool clearOutput) {
    // Resetting the whole row first means that cells whose new value is NaN lose their old
    // statistics too. Without clearOutput the old output values stay until they are overwritten.
    if (restart) {
      for (std::uint64_t c = 0; c < kCols; ++c) {
        statistics[row * kCols + c] = Statistics{};
        timestamps[row * kCols + c] = 0;
        if (clearOutput) output[row * kCols + c] = CoreDouble{};
      }
    }
    bool completed = false;
    for (std::uint64_t c = 0; c < kCols; ++c) {
      bool const mirrored =
          direction == GridDirection::reverse || (direction == GridDirection::bidirectional && row % 2 == 1);
      // Under bidirectional, row 1 is mirrored: value 0 goes to slot 6 + 5 = 11 and value 5 to
      // slot 6.
      std::uint64_t const slot = row * kCols + (mirrored ? kCols - 1 - c : c);
      double const value = c < values.size() ? values[c] : std::numeric_limits<double>::quiet_NaN();
      bool complete = false;
      double v = std::numeric_limits<double>::quiet_NaN();
      // A NaN, or a column past the end of a short row, leaves the cell's count and timestamp as
      // they were and cannot complete it.
      if (!std::isnan(value)) {
        if (c < resampled.size()) timestamps[slot] = resampled[c];
        // Squaring comes before the statistics, so average with power gives the mean of the
        // squares: 1 and 3 give 5, not 4.
        v = operations.power ? value * value : value;
        statistics[slot].push(v);
        complete = !preview && statistics[slot].size() >= repetitions;
      }
      output[slot].timestamp = timestamps[slot];
      // With force the cell is written before its repetitions are complete. A NaN then replaces a
      // plain value, whereas an average still shows the mean of what was pushed before.
      if (complete || force) {
        output[slot].value = operations.average             ? statistics[slot].mean()
                             : operations.standardDeviation ? statistics[slot].rms()
                                                            : v;
      }
      // Dropping the statistics after the value is shown keeps preview data out of the
      // repetitions; the timestamp stays.
      if (preview) statistics[slot].reset();
      completed |= complete;
    }
    return completed;
  }
};

struct Case {
  GridDirection direction;
  std::uint64_t repetitions;
  StoreOperations operations;
  bool preview;
  bool force;
};

// Feeds the same random rows to storeRow and to the model and compares the complete state after
// every row, so that a difference shows at the pass that caused it.
TEST(StoreRow, PlacesWhatTheCellByCellModelPlaces) {
  std::vector<Case> const cases{
      {GridDirection::forward, 1, {}, false, true},
      {GridDirection::forward, 1, {}, false, false},
      {GridDirection::reverse, 1, {.power = true}, false, true},
      {GridDirection::bidirectional, 3, {}, false, false},
      {GridDirection::forward, 1, {.average = true}, false, true},
      {GridDirection::bidirectional, 3, {.average = true}, false, false},
      {GridDirection::reverse, 2, {.average = true, .power = true}, false, true},
      {GridDirection::forward, 4, {.standardDeviation = true}, false, false},
      {GridDirection::forward, 2, {.average = true}, true, true},
      {GridDirection::reverse, 1, {}, true, false},
  };
  // The fixed seed gives the same rows on every run, so a failing pass can be repeated.
  std::mt19937_64 random(7);
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // Values that a mean or a power could turn: NaN, both zeros, the extremes, plain numbers.
  std::vector<double> const pool{nan, -0.0, 0.0, 1.5, -2.25, 1e300, -1e-300, std::numeric_limits<double>::infinity()};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    auto const& test = cases[k];
    SCOPED_TRACE(k);
    for (bool clearOutput : {true, false}) {
      TargetChunkMetaData target(kRows, kCols);
      QxDataChunk<CoreDouble> output;
      output.data.resize(kRows * kCols);
      NodeTrigMetaData meta(1, kCols);
      meta.setPreview(test.preview);
      ModelGrid model;
      // A cell as the grid holds it, read without making a cleared row new: a cleared row reaches the next store
      // as it is, which writes it anew.
      auto const cellAt = [&](std::uint64_t cell) {
        return target.rowCleared(cell / kCols) ? GridCell{} : target.cells(cell / kCols)[cell % kCols];
      };
      for (int pass = 0; pass < 40; ++pass) {
        // Passes 12, 25 and 38 clear both grids midway, with rows at differing counts.
        if (pass % 13 == 12) {
          target.clear();
          model.clear();
        }
        std::uint64_t const row = random() % kRows;
        // Rows shorter than the grid leave the rest NaN.
        std::vector<double> values(kCols - random() % 2);
        for (auto& value : values) value = pool[random() % pool.size()];
        // Shortened independently of the values, so the last column can have a value without a new
        // timestamp, or a timestamp without a value.
        std::vector<std::uint64_t> resampled(kCols - random() % 2);
        for (auto& t : resampled) t = random() % 1000;
        meta.getResampledTS() = resampled;
        // Read before the store, as the store changes the count; both sides then get the same
        // decision.
        bool const restart = target.firstCellCount(row) >= test.repetitions;
        ASSERT_EQ(restart, model.restarts(row, test.repetitions));
        bool const placed = storeRow(row, test.direction, std::span<double const>(values), output, target, meta,
                                     test.operations, test.repetitions, row, test.force, restart, clearOutput);
        EXPECT_EQ(placed, model.storeRow(row, test.direction, values, resampled, test.operations, test.repetitions,
                                         test.preview, test.force, restart, clearOutput));
        // All 18 cells are compared and not just the row stored, which also catches writes that
        // land in another row.
        for (std::uint64_t cell = 0; cell < kRows * kCols; ++cell) {
          ASSERT_EQ(output.data[cell].timestamp, model.output[cell].timestamp) << pass << " " << cell;
          // Compared as bits, because NaN is unequal to itself and -0.0 equals 0.0 as doubles.
          ASSERT_EQ(std::bit_cast<std::uint64_t>(output.data[cell].value),
                    std::bit_cast<std::uint64_t>(model.output[cell].value))
              << pass << " " << cell;
          ASSERT_EQ(cellAt(cell).count, model.statistics[cell].size()) << cell;
          ASSERT_EQ(cellAt(cell).timestamp, model.timestamps[cell]) << cell;
        }
      }
    }
  }
}

TEST(StoreRow, ARowOutsideTheGridIsAFaultOfTheCaller) {
  TargetChunkMetaData target(2, 4);
  NodeTrigMetaData meta(1, 4);
  QxDataChunk<CoreDouble> output;
  output.data.resize(4);  // room for one row of the two
  std::vector<double> const values{1, 2, 3, 4};
  // The output row and the statistics row are separate arguments: here output row 0 goes with
  // statistics row 1.
  EXPECT_TRUE(storeRow(0, GridDirection::forward, values, output, target, meta, {}, 1, 1, true, false, true));
  EXPECT_EQ(output.data[3].value, 4.0);
  EXPECT_EQ(target.cells(1)[3].count, 1u);
  // Past the output grid, and past the statistics: nothing of the row is touched.
  EXPECT_THROW(storeRow(1, GridDirection::forward, values, output, target, meta, {}, 1, 1, true, true, true),
               QXInternalException);
  // That call asked for a restart, so a count still at 1 shows that the bounds are checked before
  // the row is reset.
  EXPECT_EQ(target.cells(1)[3].count, 1u);
  // Here the output row fits, but statistics row 2 lies past the grid's two rows.
  EXPECT_THROW(storeRow(0, GridDirection::forward, values, output, target, meta, {}, 1, 2, true, false, true),
               QXInternalException);
  EXPECT_EQ(output.data[3].value, 4.0);
}

}  // namespace
}  // namespace tolva::detail
