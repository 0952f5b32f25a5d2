#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_fixture.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_pwa_wave.h"
#include "support/failure_of.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

std::unique_ptr<QXEvent> pwaEvent(std::uint64_t timestamp, std::uint32_t bins, std::uint32_t count = 1) {
  auto event = testing::makeEvent("/dev1/pwas/0/wave", QXVT_PWA_WAVE);
  auto& record = *selectUnionPtr<QXPWAWave>(*event);
  record.timestamp = timestamp;
  record.harmonic = 2;
  record.frequency = 1e3;
  record.binCount = bins;
  for (std::uint32_t i = 0; i < bins; ++i) {
    record.bins[i] = QXPWASample{0.1 * i, 3.0, 4.0, i, 0};
  }
  event->count = count;
  return event;
}

QxData<CorePwaWave> pwaNode() {
  QxData<CorePwaWave> node(true);
  node.resize(1);
  return node;
}

TEST(PwaNode, OneWavePerEventWithItsBins) {
  auto node = pwaNode();
  node.setPollFlags(static_cast<PollFlags>(FILL | DETECT | THROW));  // no effect on waves
  node.appendData(*pwaEvent(500, 3, 3));
  node.appendData(*pwaEvent(600, 0));
  auto const& data = node.getLastDataChunk().data;
  ASSERT_EQ(data.size(), 2u);
  ASSERT_EQ(data[0].bins.size(), 3u);
  EXPECT_EQ(data[0].bins[2].countBin, 2u);
  EXPECT_EQ(data[0].frequency, 1e3);
  EXPECT_EQ(data[0].harmonic, 2u);
  EXPECT_TRUE(data[1].bins.empty());
  EXPECT_EQ(node.lastValue().timestamp, 600u);
  EXPECT_EQ(node.getLatestTimeStamp(), 600u);
  EXPECT_TRUE(std::isnan(node.toDouble()));

  QxData<CorePwaWave> fresh(true);
  fresh.appendData(*pwaEvent(1, 1, 0));
  EXPECT_EQ(fresh.getName(), "/dev1/pwas/0/wave");
}

TEST(PwaNode, OlderWaveIsKeptWithAWarning) {
  tolva::testing::LogCapture log;
  auto node = pwaNode();
  node.appendData(*pwaEvent(500, 1));
  node.appendData(*pwaEvent(400, 1));
  EXPECT_EQ(node.getLastDataChunk().data.size(), 2u);
  EXPECT_EQ(node.getLatestTimeStamp(), 400u);
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST(PwaNode, BinCountPastTheDataAreaDropsTheWave) {
  tolva::testing::LogCapture log;
  auto node = pwaNode();
  auto event = pwaEvent(500, 1);
  selectUnionPtr<QXPWAWave>(*event)->binCount = (QX_EVENT_DATA_SIZE - 48) / 32 + 1;
  EXPECT_NO_THROW(node.appendData(*event));
  EXPECT_TRUE(node.emptyChunks());
  EXPECT_EQ(node.getName(), "");
  EXPECT_THAT(log.messages(), ::testing::Contains(::testing::HasSubstr("bins, more than its event holds")));

  selectUnionPtr<QXPWAWave>(*event)->binCount = (QX_EVENT_DATA_SIZE - 48) / 32;
  node.appendData(*event);
  EXPECT_EQ(node.getLastDataChunk().data[0].bins.size(), 131070u);
}

TEST(PwaSignals, HeaderAndBinIndices) {
  CorePwaWave wave;
  EXPECT_EQ(selectSignal(wave, 5), 1.0);
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 6u, 7u, 8u, 9u}) EXPECT_EQ(selectSignal(wave, i), 0.0) << i;
  wave.timestamp = ~std::uint64_t{0};
  EXPECT_EQ(selectSignal(wave, 0), 18446744073709551615.0);
  EXPECT_EQ(testing::failureOf([&] { selectSignal(wave, 10); }), "Illegal signal index.");

  CorePwaSample bin(QXPWASample{0.5, 3.0, 4.0, 7, 0});
  EXPECT_EQ(selectSignal(bin, 2), 5.0);
  EXPECT_EQ(bin.phi(), std::atan2(4.0, 3.0));
  EXPECT_EQ(selectSignal(bin, 4), 7.0);
  EXPECT_EQ(testing::failureOf([&] { selectSignal(bin, 5); }), "Illegal signal index.");
  CorePwaSample unset;
  EXPECT_TRUE(std::isnan(unset.r()) && std::isnan(unset.r()));
}

TEST(PwaNode, GridCellsTakeWholeWaves) {
  auto source = pwaNode();
  source.appendData(*pwaEvent(0, 2));
  source.appendData(*pwaEvent(10, 1));
  ChunkMetaData meta;
  QxData<CorePwaWave> grid(true);
  grid.makeDataChunkResampled(&source, meta, 8, 1, 0, 1, GridMode::nearest, GridOperation::replace, false, 0, 1,
                              GridDirection::forward);
  EXPECT_EQ(grid.getLastDataChunk().data[0].timestamp, 0u);
  EXPECT_EQ(grid.getLastDataChunk().data[0].bins.size(), 2u);
  grid.makeDataChunkResampled(&source, meta, 8, 1, 0, 1, GridMode::nearest, GridOperation::average, true, 0, 1,
                              GridDirection::forward);
  EXPECT_TRUE(grid.getLastDataChunk().data[0].bins.empty());
  EXPECT_EQ(meta.cellCounts[0], 1u);
}

}  // namespace
}  // namespace tolva
