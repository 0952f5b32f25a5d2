#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

CoreDemodSample sampleAt(std::uint64_t t, double x = 1.0) {
  CoreDemodSample s;
  s.timestamp = t;
  s.x = x;
  return s;
}

QxData<CoreDemodSample> demodNode(std::vector<std::uint64_t> const& timestamps) {
  QxData<CoreDemodSample> node(true);
  node.resize(1);
  for (auto t : timestamps) node.pushBackChunk(sampleAt(t));
  return node;
}

TEST(DemodAlignFront, MovesTheStartOrRaisesTheTimestamp) {
  struct Case {
    std::uint64_t requested;
    bool fill;
    bool result;
    std::uint64_t timestamp;
    std::size_t remaining;
  };
  Case const cases[] = {
      {0, false, false, 100, 4},   {100, false, true, 100, 4}, {115, false, true, 120, 2},
      {140, false, false, 140, 4}, {115, true, true, 110, 3},  {150, true, false, 150, 4},
  };
  for (auto const& c : cases) {
    auto node = demodNode({100, 110, 120, 130});
    auto& ct = node.getLastDataChunk().continuousTime;
    ct.fillHoles = c.fill;
    ct.minDelta = 10;
    std::uint64_t ts = c.requested;
    EXPECT_EQ(node.alignFront(ts), c.result) << c.requested;
    EXPECT_EQ(ts, c.timestamp) << c.requested;
    EXPECT_EQ(node.getLastDataChunk().data.size(), c.remaining) << c.requested;
  }
  auto node = demodNode({100});
  node.growBy(1);
  std::uint64_t ts = 50;
  EXPECT_FALSE(node.alignFront(ts));
  EXPECT_EQ(ts, 50u);
}

TEST(DemodHasNans, ReportsNeverSetBorderSamples) {
  tolva::testing::LogCapture log;
  auto whole = demodNode({1, 2, 3});
  EXPECT_FALSE(whole.hasNans());

  auto filled = demodNode({0});
  filled.getLastDataChunk().data[0].x = std::nan("");
  filled.pushBackChunk(sampleAt(5, std::nan("")));  // a filled hole has its timestamp
  EXPECT_TRUE(filled.hasNans());
  EXPECT_THAT(log.messages(), ::testing::ElementsAre("Found invalid entry in data at front."));

  QxData<CoreDemodSample> twoChunks(true);
  twoChunks.resize(2);
  for (auto& chunk : twoChunks) chunk->data = {CoreDemodSample(), CoreDemodSample()};
  EXPECT_TRUE(twoChunks.hasNans());
  auto const messages = log.messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1], "Found invalid entry in data at front.");
  EXPECT_EQ(messages[2], "Found invalid entry in data at back of first chunk.");
  EXPECT_EQ(messages[3], "Found invalid entry in data at front of second chunk.");
  EXPECT_EQ(messages[4], "Found invalid entry in data at back.");
}

TEST(DemodGrid, FieldsAreInterpolatedAndBitsCarried) {
  auto source = demodNode({0, 10});
  auto& data = source.getLastDataChunk().data;
  data[0].x = 0.0;
  data[0].phase = 1.0;
  data[0].dio = 3;
  data[1].x = 10.0;
  data[1].phase = 2.0;
  data[1].dio = 5;
  ChunkMetaData meta;
  QxData<CoreDemodSample> grid(true);
  grid.makeDataChunkResampled(&source, meta, 4, 1, 0, 1, GridMode::linear, GridOperation::replace, false, 0, 1,
                              GridDirection::forward);
  auto const& cell = grid.getLastDataChunk().data[0];
  EXPECT_DOUBLE_EQ(cell.x, 4.0);
  EXPECT_DOUBLE_EQ(cell.phase, 1.4);
  EXPECT_EQ(cell.dio, 3u);
  EXPECT_EQ(cell.timestamp, 4u);

  grid.makeDataChunkResampled(&source, meta, 6, 1, 0, 1, GridMode::nearest, GridOperation::average, false, 0, 1,
                              GridDirection::forward);
  EXPECT_DOUBLE_EQ(cell.x, 7.0);  // (4 + 10) / 2
  EXPECT_EQ(cell.dio, 3u);        // the cell's bits are kept
  EXPECT_EQ(cell.timestamp, 4u);
}

}  // namespace
}  // namespace tolva
