/*
 * Resamples core vector records onto grids and checks which record each cell takes, how often it
 * is counted and what the grid's chunk looks like afterwards. recordsAt builds the sources, and
 * its spacing argument is recorded in the chunk: the first two tests use a spacing equal to the
 * grid step, the third records none. Vectors are not interpolated: a cell either shares the buffer
 * of a source record or stays empty. The last test covers a source that has no chunk at all.
 */
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node_builders.h"
#include "nodes/qx_data.h"
#include "nodes/vector/core_vector_data.h"

namespace tolva {
namespace {

using ::testing::ElementsAre;

// Records at the given times, each with a payload of its own.
std::shared_ptr<QxData<CoreVectorData>> recordsAt(std::vector<std::uint64_t> const& times, TickType delta) {
  std::vector<CoreVectorData> records;
  for (auto t : times) {
    CoreVectorData record(std::vector<double>{static_cast<double>(t), 1.0, 2.0});
    record.timestamp = t;
    records.push_back(record);
  }
  auto node = testing::recordNode(records);
  // Reads the chunk's timing, changes only the spacing and writes it back, so that the other
  // values set while the node was built are kept.
  ContinuousTime ct = node->getLastDataChunk().continuousTime;
  ct.minDelta = delta;
  node->setLastContinuousTime(ct);
  return node;
}

TEST(VectorGrid, AlignedPathPlacesEachRecordOnItsOwnGridPoint) {
  // Spacing 10 recorded on the source, grid step 10: records land on the first
  // grid point at or after them, two records within one step on neighbours.
  auto const source = recordsAt({100, 103, 120}, 10);
  auto const& records = source->getLastDataChunk().data;
  QxData<CoreVectorData> grid(true);
  ChunkMetaData meta;
  // The grid points are 100, 110, 120 and 130. The record at 103 goes to 110, the first point not
  // before it, and keeps its own time stamp; nothing is left for 130, so that cell stays default
  // with a count of 0.
  EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), meta, 100, 10, 5, 4, GridMode::nearest,
                                          GridOperation::replace, false, 0, 1, GridDirection::forward));
  auto const& cells = grid.getLastDataChunk().data;
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[0].timestamp, 100u);
  EXPECT_EQ(cells[1].timestamp, 103u);
  EXPECT_EQ(cells[2].timestamp, 120u);
  EXPECT_EQ(cells[3].timestamp, 0u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cells[i].vectorData(), records[i].vectorData()) << i;  // shared, never copied
  }
  EXPECT_TRUE(cells[3].vectorData()->empty());
  EXPECT_THAT(meta.cellCounts, ElementsAre(1, 1, 1, 0));
  // The trigger argument, 5, is passed on to the timing of the grid's chunk.
  EXPECT_EQ(grid.getLastDataChunk().continuousTime.trigger, 5u);
}

TEST(VectorGrid, AlignedPathPassesOverRecordsBehindTheGridPointReached) {
  auto const source = recordsAt({100, 120}, 10);
  // Adds a second chunk, so the records at 110 and 130 are kept apart from those at 100 and 120
  // and the times run backwards between the chunks.
  source->growBy(1);
  for (std::uint64_t t : {110, 130}) {
    CoreVectorData record(std::vector<double>{static_cast<double>(t)});
    record.timestamp = t;
    source->pushBackChunk(record);
  }
  // Applies to the last chunk only. The first keeps the spacing that recordsAt gave it, so both
  // chunks now have the spacing of the grid step.
  ContinuousTime ct = source->getLastDataChunk().continuousTime;
  ct.minDelta = 10;
  ct.lastTimestamp = 130;
  source->setLastContinuousTime(ct);
  QxData<CoreVectorData> grid(true);
  ChunkMetaData meta;
  grid.makeDataChunkResampled(source.get(), meta, 100, 10, 0, 4, GridMode::nearest, GridOperation::replace, false, 0,
                              1, GridDirection::forward);
  auto const& cells = grid.getLastDataChunk().data;
  // The second chunk starts at grid point 130: its record at 110 is passed over.
  EXPECT_EQ(cells[1].timestamp, 0u);
  EXPECT_EQ(cells[2].timestamp, 120u);
  EXPECT_EQ(cells[3].timestamp, 130u);
  // The point at 110 was already behind when the second chunk was reached, so its cell is neither
  // filled nor counted.
  EXPECT_THAT(meta.cellCounts, ElementsAre(1, 0, 1, 1));
}

TEST(VectorGrid, GeneralPathCopiesTheEarlierRecordAndLeavesHoles) {
  auto const source = recordsAt({100, 110, 120, 200, 210}, 0);
  auto const& records = source->getLastDataChunk().data;
  QxData<CoreVectorData> grid(true);
  ChunkMetaData meta;
  // Grid times 105 .. 205: the gap from 120 to 200 is a hole.
  EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), meta, 105, 10, 0, 11, GridMode::linear,
                                          GridOperation::replace, false, 0, 2, GridDirection::forward));
  auto const& cells = grid.getLastDataChunk().data;
  ASSERT_EQ(cells.size(), 22u);
  // Cell 0 stands for 105, between 100 and 110, and takes the earlier record. In the same way cell
  // 1 (115) takes 110 and cell 10 (205) takes 200, while cells 2 to 9 (125 to 195) lie in the gap.
  EXPECT_EQ(cells[0].vectorData(), records[0].vectorData());
  EXPECT_EQ(cells[1].timestamp, 110u);
  EXPECT_EQ(cells[10].vectorData(), records[3].vectorData());
  for (std::size_t i = 2; i < 10; ++i) EXPECT_TRUE(cells[i].vectorData()->empty()) << i;

  // The next row averages: nothing is written, the same grid points count.
  EXPECT_FALSE(grid.makeDataChunkResampled(source.get(), meta, 105, 10, 0, 11, GridMode::linear,
                                           GridOperation::average, false, 1, 2, GridDirection::reverse));
  for (std::size_t i = 11; i < 22; ++i) EXPECT_TRUE(cells[i].vectorData()->empty()) << i;
  // Reverse order mirrors the columns within the row: column c is counted in cell 11 + (10 - c).
  // Columns 0, 1 and 10 thus become cells 21, 20 and 11.
  EXPECT_THAT(meta.cellCounts,
              ElementsAre(1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, /* reversed row */ 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1));
  EXPECT_EQ(meta.maxCount, 1u);

  // A grid of another shape starts a new chunk.
  EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), meta, 105, 10, 0, 5, GridMode::linear,
                                          GridOperation::replace, false, 0, 2, GridDirection::forward));
  EXPECT_EQ(grid.size(), 2u);
  // The counts are made anew for 5 columns and 2 rows, so none of the 22 earlier ones carry over.
  EXPECT_EQ(meta.cellCounts.size(), 10u);
}

TEST(VectorGrid, SourceWithoutChunksIsRefusedAfterThePreparation) {
  QxData<CoreVectorData> const empty(true);
  QxData<CoreVectorData> grid(true);
  ChunkMetaData meta;
  EXPECT_THROW(grid.makeDataChunkResampled(&empty, meta, 0, 10, 3, 4, GridMode::nearest, GridOperation::replace,
                                           false, 0, 2, GridDirection::forward),
               QXAPIException);
  // The exception does not undo the preparation: the grid keeps a new chunk of 4 * 2 empty cells
  // with the trigger set, and the counts are all zero.
  ASSERT_EQ(grid.size(), 1u);
  EXPECT_EQ(grid.getLastDataChunk().data.size(), 8u);
  EXPECT_EQ(grid.getLastDataChunk().continuousTime.trigger, 3u);
  EXPECT_EQ(meta.cellCounts, std::vector<std::uint32_t>(8, 0));
}

}  // namespace
}  // namespace tolva
