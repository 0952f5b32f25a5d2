#include <algorithm>
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node_builders.h"
#include "nodes/detail/qx_data_helpers.h"
#include "nodes/grid_storage.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "support/failure_of.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::doubleNode;
using testing::timestamps;
using V = std::vector<std::uint64_t>;

// The searches by time with the samples' spacing find what a binary search finds, wherever samples are missing
// or off the spacing's pace, for every time from before the first sample to after the last.
TEST(SearchByTime, TheSpacingChangesNothingThatIsFound) {
  std::vector<std::vector<std::uint64_t>> const cases{
      {100, 110, 120, 130, 140, 150},       // every sample at the pace
      {100, 110, 140, 150, 160, 200},       // samples missing
      {100, 105, 110, 113, 120, 130, 131},  // samples off the pace
      {100, 110, 110, 110, 120},            // a time repeated
      {100},
  };
  for (auto const& times : cases) {
    std::vector<CoreDouble> samples;
    for (auto t : times) samples.emplace_back(t, 0.0);
    auto const at = [&](auto it) { return it - samples.begin(); };
    for (std::uint64_t t = 90; t <= 210; ++t) {
      auto const lower =
          std::partition_point(samples.begin(), samples.end(), [&](CoreDouble const& s) { return s.timestamp < t; });
      auto const upper =
          std::partition_point(samples.begin(), samples.end(), [&](CoreDouble const& s) { return s.timestamp <= t; });
      for (std::uint64_t spacing : {0, 1, 3, 10, 1000}) {
        EXPECT_EQ(at(detail::lowerBoundTs(samples.begin(), samples.end(), t, spacing)), at(lower))
            << "time " << t << ", spacing " << spacing << ", " << times.size() << " samples";
        EXPECT_EQ(at(detail::upperBoundTs(samples.begin(), samples.end(), t, spacing)), at(upper))
            << "time " << t << ", spacing " << spacing << ", " << times.size() << " samples";
      }
    }
  }
  std::vector<CoreDouble> const none;
  EXPECT_EQ(detail::lowerBoundTs(none.begin(), none.end(), 5, 10), none.end());
  EXPECT_EQ(detail::upperBoundTs(none.begin(), none.end(), 5, 10), none.end());
}

TEST(MakeDataChunk, TakesTheWindowOfEverySourceChunk) {
  auto source = doubleNode({{10, 20, 30}, {40, 50}});
  QxData<CoreDouble> target(true);
  EXPECT_TRUE(target.makeDataChunk(source.get(), 20, 45, 7, false));
  EXPECT_EQ(timestamps(target.getLastDataChunk()), (V{20, 30, 40}));
  EXPECT_EQ(target.getLastDataChunk().continuousTime.trigger, 7u);

  EXPECT_TRUE(target.makeDataChunk(source.get(), 21, 41, 0, true));
  EXPECT_EQ(timestamps(target.getLastDataChunk()), (V{20, 30, 40, 50}));
  // Widening stops at the chunk borders.
  EXPECT_TRUE(target.makeDataChunk(source.get(), 0, 100, 0, true));
  EXPECT_EQ(timestamps(target.getLastDataChunk()), (V{10, 20, 30, 40, 50}));

  EXPECT_TRUE(target.makeDataChunk(source.get(), 60, 70, 3, false));
  EXPECT_TRUE(target.getLastDataChunk().data.empty());
  EXPECT_EQ(target.getLastDataChunk().continuousTime.trigger, 3u);
  EXPECT_EQ(target.size(), 4u);

  QxData<CoreInteger> wrong(true);
  EXPECT_THROW(target.makeDataChunk(&wrong, 0, 1, 0, false), QXAPIException);
}

TEST(AppendToDataChunk, ContinuesAnOverlappingChunk) {
  auto source = doubleNode({{900, 1000, 1100, 1200}});
  QxData<CoreDouble> target(true);
  target.makeDataChunk(source.get(), 900, 1001, 0, false);
  EXPECT_FALSE(target.appendToDataChunk(source.get(), 900, 1150, 0, false));
  EXPECT_EQ(timestamps(target.getLastDataChunk()), (V{900, 1000, 1100}));
  EXPECT_TRUE(target.appendToDataChunk(source.get(), 1101, 1300, 0, false));
  EXPECT_EQ(target.size(), 2u);
  EXPECT_EQ(timestamps(target.getLastDataChunk()), (V{1200}));
}

StreamingTransition at(std::uint64_t t, bool starts, bool excludesUntimed = false) {
  StreamingTransition transition;
  transition.deviceTimestamps = {{"dev1", t}};
  transition.startsSegment = starts;
  transition.excludesUntimed = excludesUntimed;
  return transition;
}

std::vector<V> splitTimestamps(QxData<CoreDouble>& node, StreamingTransitions const& transitions) {
  std::vector<std::shared_ptr<QxNode>> output;
  node.split(output, transitions, "dev1");
  std::vector<V> result;
  for (auto const& piece : output) {
    result.push_back(timestamps(std::dynamic_pointer_cast<QxData<CoreDouble>>(piece)->getLastDataChunk()));
  }
  return result;
}

TEST(Split, CutsTheOldestChunkAtTransitions) {
  auto node = doubleNode({{10, 20, 30, 40, 50}, {60}});
  EXPECT_EQ(splitTimestamps(*node, {at(20, true), at(40, false)}), (std::vector<V>{{20, 30}}));
  EXPECT_EQ(splitTimestamps(*node, {at(30, false)}), (std::vector<V>{{10, 20}}));
  EXPECT_EQ(splitTimestamps(*node, {at(30, true)}), (std::vector<V>{{30, 40, 50}}));
  EXPECT_EQ(splitTimestamps(*node, {at(20, false), at(40, true)}), (std::vector<V>{{10}, {40, 50}}));
  EXPECT_EQ(splitTimestamps(*node, {at(20, false), at(40, false)}), (std::vector<V>{{10}, {10, 20, 30}}));
  EXPECT_EQ(node->size(), 2u);

  EXPECT_EQ(testing::failureOf([&] { splitTimestamps(*node, {}); }), "No chunk available to split.");

  auto untimed = std::make_shared<QxData<CoreDouble>>(false);
  untimed->resize(1);
  untimed->pushBackChunk(CoreDouble(1.0));
  EXPECT_EQ(splitTimestamps(*untimed, {at(5, true)}).size(), 1u);
  EXPECT_EQ(splitTimestamps(*untimed, {at(5, true, true)}).size(), 0u);
}

// A grid of one row; returns the cells' values.
std::vector<double> values(QxData<CoreDouble> const& node) {
  std::vector<double> result;
  for (auto const& s : node.getLastDataChunk().data) result.push_back(s.value);
  return result;
}

TEST(Grid, NearestAndLinearBetweenTwoSamples) {
  auto source = doubleNode({{0, 10}});
  source->getLastDataChunk().data[1].value = 20.0;
  source->getLastDataChunk().data[0].value = 10.0;
  ChunkMetaData meta;
  QxData<CoreDouble> nearest(true);
  EXPECT_TRUE(nearest.makeDataChunkResampled(source.get(), meta, 5, 1, 0, 2, GridMode::nearest,
                                             GridOperation::replace, false, 0, 1, GridDirection::forward));
  EXPECT_EQ(values(nearest), (std::vector<double>{10.0, 20.0}));
  EXPECT_EQ(nearest.getLastDataChunk().data[0].timestamp, 5u);  // grid time, not the sample's

  ChunkMetaData linearMeta;
  QxData<CoreDouble> linear(true);
  linear.makeDataChunkResampled(source.get(), linearMeta, 5, 1, 0, 1, GridMode::linear, GridOperation::replace,
                                false, 0, 1, GridDirection::forward);
  EXPECT_EQ(values(linear), (std::vector<double>{15.0}));
}

TEST(Grid, ColumnsAcrossAWideGapStayUnwritten) {
  // Gap 10, then gaps of 20 and 19: the first is a hole, the second is filled.
  auto source = doubleNode({{0, 10, 30, 49}});
  ChunkMetaData meta;
  QxData<CoreDouble> grid(true);
  grid.makeDataChunkResampled(source.get(), meta, 5, 20, 0, 3, GridMode::linear, GridOperation::replace, false, 0, 1,
                              GridDirection::forward);
  auto const cells = values(grid);
  EXPECT_EQ(cells[0], 5.0);        // between 0 and 10
  EXPECT_TRUE(std::isnan(cells[1]));  // between 10 and 30: gap 20
  EXPECT_DOUBLE_EQ(cells[2], 45.0);   // between 30 and 49: gap 19
  EXPECT_EQ(meta.cellCounts, (std::vector<std::uint32_t>{1, 0, 1}));
}

TEST(Grid, ColumnsBeforeTheFirstSampleStayUnwritten) {
  auto source = doubleNode({{100, 110, 120}});
  ChunkMetaData meta;
  QxData<CoreDouble> grid(true);
  grid.makeDataChunkResampled(source.get(), meta, 70, 15, 0, 4, GridMode::nearest, GridOperation::replace, false, 0,
                              1, GridDirection::forward);
  auto const cells = values(grid);
  EXPECT_TRUE(std::isnan(cells[0]) && std::isnan(cells[1]));
  EXPECT_EQ(cells[2], 100.0);
  EXPECT_EQ(grid.getLastDataChunk().data[0].timestamp, 0u);
}

TEST(Grid, FastAssignmentKeepsTheSamplesOwnTimestamps) {
  tolva::testing::LogCapture log;
  auto source = doubleNode({{100, 110, 120, 130}});
  source->getLastDataChunk().continuousTime.minDelta = 10;
  ChunkMetaData meta;
  QxData<CoreDouble> grid(true);
  grid.makeDataChunkResampled(source.get(), meta, 110, 10, 0, 3, GridMode::linear, GridOperation::replace, false, 0,
                              1, GridDirection::forward);
  EXPECT_EQ(values(grid), (std::vector<double>{110.0, 120.0, 130.0}));
  EXPECT_THAT(log.messages(), ::testing::Contains("Ultra fast grid assignment possible"));
}

TEST(Grid, FastAssignmentAcrossTheRingFillsOnlyTheReachedCells) {
  // The ring's two chunks, 10 ticks apart; a new grid of two rows gets row 1.
  auto source = doubleNode({{100, 110, 120}, {130, 140, 150}});
  source->getLastDataChunk().continuousTime.minDelta = 10;
  ChunkMetaData meta;
  QxData<CoreDouble> grid(true);
  EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), meta, 110, 10, 0, 4, GridMode::nearest,
                                          GridOperation::replace, true, 1, 2, GridDirection::forward));
  auto cells = values(grid);
  ASSERT_EQ(cells.size(), 8u);
  EXPECT_TRUE(std::all_of(cells.begin(), cells.begin() + 4, [](double v) { return std::isnan(v); }));
  EXPECT_EQ(std::vector<double>(cells.begin() + 4, cells.end()), (std::vector<double>{110, 120, 130, 140}));
  EXPECT_EQ(meta.cellCounts, (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 1, 1, 1}));

  // The source ends two columns into the next grid: the rest stay unwritten.
  EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), meta, 140, 10, 0, 4, GridMode::nearest,
                                          GridOperation::replace, true, 0, 1, GridDirection::forward));
  cells = values(grid);
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[0], 140.0);
  EXPECT_EQ(cells[1], 150.0);
  EXPECT_TRUE(std::isnan(cells[2]) && std::isnan(cells[3]));
  EXPECT_EQ(grid.getLastDataChunk().data[3].timestamp, 0u);
  EXPECT_EQ(meta.cellCounts, (std::vector<std::uint32_t>{1, 1, 0, 0}));
}

// A new grid takes the runs of samples that fall on consecutive columns whole; what it holds must be what a
// blank grid of the same size gets written cell by cell: across chunks, gaps, samples between or before the grid
// times, a step back in time, duplicates and more samples than columns, in either row.
TEST(Grid, ANewGridHoldsWhatCellByCellWritesGiveABlankGrid) {
  struct Case {
    char const* what;
    std::vector<std::vector<std::uint64_t>> chunks;
  };
  Case const cases[] = {
      {"on the grid, two chunks", {{100, 110, 120}, {130, 140, 150}}},
      {"a gap", {{100, 110, 140, 150}}},
      {"between grid times, a step back", {{100, 105, 120, 115, 130}}},
      {"more samples than columns", {{100, 110, 120, 130, 140, 150, 160, 170}}},
      {"duplicates", {{100, 100, 110, 110}}},
      {"before the grid", {{80, 90, 100, 110}}},
  };
  for (auto const& c : cases) {
    for (std::size_t row : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.what) + ", row " + std::to_string(row));
      auto source = doubleNode(c.chunks);
      source->getLastDataChunk().continuousTime.minDelta = 10;
      ChunkMetaData freshMeta;
      QxData<CoreDouble> fresh(true);
      ASSERT_TRUE(fresh.makeDataChunkResampled(source.get(), freshMeta, 100, 10, 0, 6, GridMode::nearest,
                                               GridOperation::replace, true, row, 2, GridDirection::forward));
      // A blank grid of the same size (a row beyond the grid writes nothing), then the row written into it.
      ChunkMetaData blankMeta;
      QxData<CoreDouble> blank(true);
      ASSERT_TRUE(blank.makeDataChunkResampled(source.get(), blankMeta, 100, 10, 0, 6, GridMode::nearest,
                                               GridOperation::replace, true, 2, 2, GridDirection::forward));
      ASSERT_FALSE(blank.makeDataChunkResampled(source.get(), blankMeta, 100, 10, 0, 6, GridMode::nearest,
                                                GridOperation::replace, false, row, 2, GridDirection::forward));
      auto const& got = fresh.getLastDataChunk().data;
      auto const& want = blank.getLastDataChunk().data;
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].timestamp, want[k].timestamp) << "cell " << k;
        EXPECT_TRUE(got[k].value == want[k].value || (std::isnan(got[k].value) && std::isnan(want[k].value)))
            << "cell " << k << ": " << got[k].value << " beside " << want[k].value;
      }
      EXPECT_EQ(freshMeta.cellCounts, blankMeta.cellCounts);
      EXPECT_EQ(freshMeta.maxCount, blankMeta.maxCount);
    }
  }
}

// The first write into a cell of a new grid: a double cell takes the value whatever the operation; an integer
// cell takes it only when replacing (averaging leaves it default).
TEST(Grid, ANewGridsCellsTakeTheirFirstValueAsTheCellTypeWritesIt) {
  auto doubles = doubleNode({{100, 110, 120}});
  doubles->getLastDataChunk().continuousTime.minDelta = 10;
  auto integers = std::make_shared<QxData<CoreInteger>>(true);
  integers->resize(1);
  for (std::uint64_t t : {100, 110, 120}) integers->pushBackChunk(CoreInteger(t, static_cast<std::int64_t>(t) + 1));
  integers->getLastDataChunk().continuousTime.minDelta = 10;
  integers->setNodeLastTimeStamp(120);
  for (auto op : {GridOperation::replace, GridOperation::average}) {
    SCOPED_TRACE(static_cast<int>(op));
    ChunkMetaData doubleMeta;
    QxData<CoreDouble> doubleGrid(true);
    EXPECT_TRUE(doubleGrid.makeDataChunkResampled(doubles.get(), doubleMeta, 100, 10, 0, 4, GridMode::nearest, op,
                                                  true, 0, 1, GridDirection::forward));
    auto const cells = values(doubleGrid);
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(std::vector<double>(cells.begin(), cells.begin() + 3), (std::vector<double>{100, 110, 120}));
    EXPECT_TRUE(std::isnan(cells[3]));
    EXPECT_EQ(timestamps(doubleGrid.getLastDataChunk()), (V{100, 110, 120, 0}));
    EXPECT_EQ(doubleMeta.cellCounts, (std::vector<std::uint32_t>{1, 1, 1, 0}));

    ChunkMetaData integerMeta;
    QxData<CoreInteger> integerGrid(true);
    EXPECT_TRUE(integerGrid.makeDataChunkResampled(integers.get(), integerMeta, 100, 10, 0, 3, GridMode::nearest,
                                                   op, true, 0, 1, GridDirection::forward));
    auto const& data = integerGrid.getLastDataChunk().data;
    ASSERT_EQ(data.size(), 3u);
    for (std::size_t c = 0; c < 3; ++c) {
      bool const taken = op == GridOperation::replace;
      EXPECT_EQ(data[c].value, taken ? static_cast<std::int64_t>(101 + 10 * c) : 0);
      EXPECT_EQ(data[c].timestamp, taken ? 100 + 10 * c : 0u);
    }
    EXPECT_EQ(integerMeta.cellCounts, (std::vector<std::uint32_t>{1, 1, 1}));
  }
}

TEST(Grid, RowsDirectionsAndRepeatedWrites) {
  auto source = doubleNode({{0, 10, 20}});
  source->getLastDataChunk().continuousTime.minDelta = 10;
  ChunkMetaData meta;
  QxData<CoreDouble> grid(true);
  auto writeRow = [&](std::size_t row, GridOperation op, bool force = false) {
    return grid.makeDataChunkResampled(source.get(), meta, 0, 10, 0, 3, GridMode::nearest, op, force, row, 2,
                                       GridDirection::bidirectional);
  };
  EXPECT_TRUE(writeRow(0, GridOperation::average));
  EXPECT_FALSE(writeRow(1, GridOperation::average));
  EXPECT_EQ(values(grid), (std::vector<double>{0, 10, 20, 20, 10, 0}));

  for (auto& s : source->getLastDataChunk().data) s.value += 2.0;
  EXPECT_FALSE(writeRow(0, GridOperation::average));
  EXPECT_EQ(values(grid)[1], 11.0);
  EXPECT_EQ(meta.cellCounts[1], 2u);
  EXPECT_EQ(meta.maxCount, 2u);

  EXPECT_FALSE(writeRow(0, GridOperation::replace));
  EXPECT_EQ(values(grid)[1], 12.0);
  EXPECT_EQ(meta.cellCounts[1], 3u);

  EXPECT_TRUE(writeRow(0, GridOperation::replace, true));
  EXPECT_EQ(grid.size(), 2u);
  EXPECT_EQ(meta.maxCount, 1u);

  // Another grid size always starts a new chunk.
  EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), meta, 0, 10, 0, 2, GridMode::nearest,
                                          GridOperation::replace, false, 0, 1, GridDirection::reverse));
  EXPECT_EQ(values(grid), (std::vector<double>{12.0, 2.0}));
}

TEST(Grid, DenseSourcesAreAveragedAroundEachGridTime) {
  std::vector<std::uint64_t> dense;
  for (std::uint64_t t = 0; t <= 100; ++t) dense.push_back(t);
  auto source = doubleNode({dense});
  ChunkMetaData meta;
  QxData<CoreDouble> grid(true);
  grid.makeDataChunkResampled(source.get(), meta, 50, 10, 0, 1, GridMode::nearest, GridOperation::replace, false, 0,
                              1, GridDirection::forward);
  // The walk up to the grid time starts one sample before the window (44); from
  // the fourth sample walked on (47) the samples up to 54 form the mean.
  EXPECT_DOUBLE_EQ(values(grid)[0], 50.5);
  EXPECT_EQ(grid.getLastDataChunk().data[0].timestamp, 50u);
}

TEST(Grid, IntegersInterpolateRoundedAndNeverAverage) {
  auto source = std::make_shared<QxData<CoreInteger>>(true);
  source->resize(1);
  source->pushBackChunk(CoreInteger(0, 0));
  source->pushBackChunk(CoreInteger(10, 5));
  ChunkMetaData meta;
  QxData<CoreInteger> grid(true);
  grid.makeDataChunkResampled(source.get(), meta, 5, 1, 0, 1, GridMode::linear, GridOperation::replace, false, 0, 1,
                              GridDirection::forward);
  EXPECT_EQ(grid.getLastDataChunk().data[0].value, 3);  // 2.5 rounds away from zero
  grid.getLastDataChunk().data[0].value = 7;
  grid.makeDataChunkResampled(source.get(), meta, 5, 1, 0, 1, GridMode::linear, GridOperation::average, false, 0, 1,
                              GridDirection::forward);
  EXPECT_EQ(grid.getLastDataChunk().data[0].value, 7);
  EXPECT_EQ(meta.cellCounts[0], 2u);
}

// Grids made with a grid storage are those made without it, whatever storage they reuse; the storage of a
// grid let go (on any thread) goes to the next grid of its size, within the storage's bound, and a grid
// outliving its storage is freed as usual.
TEST(GridStorage, AGridLetGoLendsItsStorageToTheNextWithTheSameCells) {
  auto source = doubleNode({{100, 110, 120, 130}});
  source->getLastDataChunk().continuousTime.minDelta = 10;
  std::size_t const fourCells = 4 * sizeof(CoreDouble);
  QxData<CoreDouble> grid(true);
  auto storage = grid.makeGridStorage(2 * fourCells);
  ASSERT_TRUE(storage);
  grid.useGridStorage(storage);
  struct Case {
    std::uint64_t start;
    GridDirection direction;
    GridOperation operation;
  };
  // Each grid after the first takes the storage of the one before, which held values in every cell: a cell the
  // source does not reach must still be default (NaN, timestamp 0), in either order of filling.
  for (auto const& c : {Case{100, GridDirection::forward, GridOperation::replace},
                        Case{110, GridDirection::forward, GridOperation::replace},
                        Case{90, GridDirection::reverse, GridOperation::average},
                        Case{120, GridDirection::forward, GridOperation::average}}) {
    SCOPED_TRACE(c.start);
    void const* lent = nullptr;
    if (grid.size() > 0) {
      lent = grid.getLastDataChunk().data.data();
      grid.clear();
      EXPECT_EQ(storage->heldBytes(), fourCells);
    }
    ChunkMetaData meta;
    EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), meta, c.start, 10, 0, 4, GridMode::nearest, c.operation,
                                            true, 0, 1, c.direction));
    ChunkMetaData plainMeta;
    QxData<CoreDouble> plain(true);
    EXPECT_TRUE(plain.makeDataChunkResampled(source.get(), plainMeta, c.start, 10, 0, 4, GridMode::nearest,
                                             c.operation, true, 0, 1, c.direction));
    auto const cells = values(grid);
    auto const plainCells = values(plain);
    ASSERT_EQ(cells.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_TRUE(cells[k] == plainCells[k] || (std::isnan(cells[k]) && std::isnan(plainCells[k]))) << k;
    }
    EXPECT_EQ(timestamps(grid.getLastDataChunk()), timestamps(plain.getLastDataChunk()));
    EXPECT_EQ(meta.cellCounts, plainMeta.cellCounts);
    if (lent) {
      EXPECT_EQ(grid.getLastDataChunk().data.data(), lent);
      EXPECT_EQ(storage->heldBytes(), 0u);
    }
  }

  // Let go on another thread; then a third grid beyond the bound is freed, not kept.
  std::vector<QxData<CoreDouble>::ChunkPtr> letGo;
  for (int k = 0; k < 2; ++k) {
    ChunkMetaData meta;
    grid.makeDataChunkResampled(source.get(), meta, 100, 10, 0, 4, GridMode::nearest, GridOperation::replace, true,
                                0, 1, GridDirection::forward);
  }
  for (auto& chunk : grid) letGo.push_back(chunk);
  grid.clear();
  EXPECT_EQ(storage->heldBytes(), 0u);
  std::thread([&letGo] { letGo.clear(); }).join();
  EXPECT_EQ(storage->heldBytes(), 2 * fourCells);

  // A grid of another size does not take storage that does not fit it (it is freed instead).
  ChunkMetaData wideMeta;
  grid.makeDataChunkResampled(source.get(), wideMeta, 100, 10, 0, 9, GridMode::nearest, GridOperation::replace, true,
                              0, 1, GridDirection::forward);
  EXPECT_EQ(storage->heldBytes(), 0u);
  EXPECT_EQ(values(grid).size(), 9u);

  // Gone before its grid: the grid is freed as usual, and new grids take plain storage.
  storage.reset();
  grid.clear();
  ChunkMetaData lastMeta;
  EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), lastMeta, 100, 10, 0, 4, GridMode::nearest,
                                          GridOperation::replace, true, 0, 1, GridDirection::forward));
  EXPECT_EQ(values(grid), (std::vector<double>{100, 110, 120, 130}));
  // Kinds without grids make no storage.
  EXPECT_FALSE(QxData<std::string>(false).makeGridStorage(fourCells));
}

// A producer that makes its grids in rounds fits the bound to what its last rounds took: the storage of a
// round larger than the bound it was made with comes back whole for the next round, and once the larger
// rounds have passed, the bound falls again, freeing what is held beyond it.
TEST(GridStorage, ARoundsGridsComeBackWholeForTheNextRound) {
  auto source = doubleNode({{100, 110, 120, 130}});
  source->getLastDataChunk().continuousTime.minDelta = 10;
  std::size_t const fourCells = 4 * sizeof(CoreDouble);
  QxData<CoreDouble> grid(true);
  auto storage = grid.makeGridStorage(fourCells);
  grid.useGridStorage(storage);
  auto const round = [&](int grids) {
    for (int k = 0; k < grids; ++k) {
      ChunkMetaData meta;
      grid.makeDataChunkResampled(source.get(), meta, 100, 10, 0, 4, GridMode::nearest, GridOperation::replace,
                                  true, 0, 1, GridDirection::forward);
    }
    storage->fitBoundToUse(fourCells);
  };
  round(3);
  EXPECT_EQ(storage->maxBytes(), 3 * fourCells);
  grid.clear();
  EXPECT_EQ(storage->heldBytes(), 3 * fourCells);
  round(3);
  EXPECT_EQ(storage->heldBytes(), 0u);
  EXPECT_EQ(storage->maxBytes(), 3 * fourCells);
  for (auto const& chunk : grid) {
    std::vector<double> cells;
    for (auto const& cell : chunk->data) cells.push_back(cell.value);
    EXPECT_EQ(cells, (std::vector<double>{100, 110, 120, 130}));
  }
  grid.clear();
  round(1);
  EXPECT_EQ(storage->maxBytes(), 3 * fourCells);
  EXPECT_EQ(storage->heldBytes(), 2 * fourCells);
  for (std::size_t k = 2; k < GridStorage::kRounds; ++k) round(0);
  EXPECT_EQ(storage->maxBytes(), 3 * fourCells);
  round(0);
  EXPECT_EQ(storage->maxBytes(), fourCells);
  EXPECT_EQ(storage->heldBytes(), fourCells);
}

}  // namespace
}  // namespace tolva
