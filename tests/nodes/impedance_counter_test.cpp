#include <cmath>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/client_exceptions.h"
#include "event_fixture.h"
#include "node_builders.h"
#include "nodes/poll_flags.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace {

using ::testing::HasSubstr;
using V = std::vector<std::uint64_t>;

QXImpedanceSample impedance(std::uint64_t ts, double realz, std::uint32_t flags = 0) {
  QXImpedanceSample r{};
  r.timestamp = ts;
  r.realz = realz;
  r.imagz = -realz;
  r.frequency = 1e3 + realz;
  r.phase = 0.5 * realz;
  r.flags = flags;
  r.trigger = flags + 1;
  r.param0 = realz + 1;
  r.param1 = realz + 2;
  r.drive = realz + 3;
  r.bias = realz + 4;
  return r;
}

std::vector<QXImpedanceSample> impedances(V const& timestamps) {
  std::vector<QXImpedanceSample> records;
  for (auto ts : timestamps) records.push_back(impedance(ts, static_cast<double>(ts)));
  return records;
}

std::vector<QXCntSample> counters(V const& timestamps) {
  std::vector<QXCntSample> records;
  for (auto ts : timestamps) records.push_back({ts, static_cast<std::int32_t>(ts) - 500, 3});
  return records;
}

template <class T>
V timestampsOf(QxData<T> const& node) {
  V result;
  for (auto const& s : node.getLastDataChunk().data) result.push_back(s.timestamp);
  return result;
}

// A node that takes polled events with the given flags. The equisampled flag
// stays off: these nodes handle holes whatever it says.
template <class T>
std::unique_ptr<QxData<T>> pollNode(PollFlags flags) {
  auto node = std::make_unique<QxData<T>>(true);
  node->resize(1);
  node->setPollFlags(flags);
  return node;
}

TEST(ImpedanceNode, MissingSamplesAreFilledWithNaN) {
  auto node = pollNode<CoreImpedanceSample>(static_cast<PollFlags>(FILL | DETECT));
  node->appendData(*testing::makeEvent("/dev1/imps/0/sample", QXVT_IMPEDANCE_SAMPLE, impedances({90, 100})));
  node->appendData(*testing::makeEvent("/dev1/imps/0/sample", QXVT_IMPEDANCE_SAMPLE, impedances({130, 140})));
  EXPECT_EQ(timestampsOf(*node), (V{90, 100, 110, 120, 130, 140}));
  for (std::size_t i : {2u, 3u}) {
    auto const& filler = node->getLastDataChunk().data[i];
    for (double field : {filler.realz, filler.imagz, filler.frequency, filler.phase, filler.param0, filler.param1,
                         filler.drive, filler.bias}) {
      EXPECT_TRUE(std::isnan(field)) << i;
    }
    EXPECT_EQ(filler.flags, 0u);
    EXPECT_EQ(filler.trigger, 0u);
  }
  // The last value is the whole last sample.
  auto const& last = node->lastValue();
  EXPECT_EQ(last.timestamp, 140u);
  EXPECT_EQ(last.bias, 144.0);
  EXPECT_EQ(last.trigger, 1u);
  EXPECT_TRUE(std::isnan(node->toDouble()));
}

TEST(CounterNode, MissingSamplesAreFilledWithZero) {
  auto node = pollNode<CoreCounterSample>(static_cast<PollFlags>(FILL | DETECT));
  node->appendData(*testing::makeEvent("/dev1/cnts/0/sample", QXVT_CNT_SAMPLE, counters({90, 100, 130, 140})));
  EXPECT_EQ(timestampsOf(*node), (V{90, 100, 110, 120, 130, 140}));
  auto const& data = node->getLastDataChunk().data;
  EXPECT_EQ(data[2].counter, 0);
  EXPECT_EQ(data[2].trigger, 0u);
  EXPECT_EQ(data[4].counter, 130 - 500);
  EXPECT_EQ(data[4].trigger, 3u);
  EXPECT_EQ(node->getLatestTimeStamp(), 140u);
  EXPECT_TRUE(std::isnan(node->toDouble()));
}

TEST(ImpedanceNode, SampleLossThrowsAfterAppending) {
  auto node = pollNode<CoreImpedanceSample>(static_cast<PollFlags>(FILL | DETECT | THROW));
  node->appendData(*testing::makeEvent("/dev1/imps/0/sample", QXVT_IMPEDANCE_SAMPLE, impedances({90, 100})));
  try {
    node->appendData(*testing::makeEvent("/DEV1/imps/0/sample", QXVT_IMPEDANCE_SAMPLE, impedances({130, 140})));
    FAIL() << "no exception";
  } catch (ApiSampleLossException const& e) {
    EXPECT_THAT(e.what(), HasSubstr("Sample loss in '/DEV1/imps/0/sample' detected."));
  }
  EXPECT_EQ(node->getLastDataChunk().data.size(), 6u);
  EXPECT_EQ(node->lastValue().timestamp, 140u);
}

TEST(ImpedanceNode, ANewChunkContinuesTheSpacingButNotTheLoss) {
  auto node = pollNode<CoreImpedanceSample>(static_cast<PollFlags>(FILL | DETECT | THROW));
  std::string const path = "/dev1/imps/0/sample";
  node->appendData(*testing::makeEvent(path, QXVT_IMPEDANCE_SAMPLE, impedances({90, 100})));
  EXPECT_THROW(node->appendData(*testing::makeEvent(path, QXVT_IMPEDANCE_SAMPLE, impedances({130, 140}))),
               ApiSampleLossException);
  node->growBy(1);
  // The new chunk starts from the spacing and last timestamp of the one
  // before, not from its recorded loss: a gapless event does not throw.
  node->appendData(*testing::makeEvent(path, QXVT_IMPEDANCE_SAMPLE, impedances({150, 160})));
  EXPECT_EQ(timestampsOf(*node), (V{150, 160}));
  EXPECT_FALSE(node->getLastDataChunk().continuousTime.dataLoss);
  EXPECT_EQ(node->getLastDataChunk().continuousTime.minDelta, 10u);
  EXPECT_THROW(node->appendData(*testing::makeEvent(path, QXVT_IMPEDANCE_SAMPLE, impedances({190, 200}))),
               ApiSampleLossException);
  EXPECT_EQ(timestampsOf(*node), (V{150, 160, 170, 180, 190, 200}));
}

TEST(ImpedanceNode, EmptyEventOnlyNamesTheNode) {
  QxData<CoreImpedanceSample> node(true);  // no chunk at all
  node.appendData(*testing::makeEvent("/Dev1/IMPS/0/sample", QXVT_IMPEDANCE_SAMPLE));
  EXPECT_EQ(node.getName(), "/dev1/imps/0/sample");
  EXPECT_THROW(node.appendData(*testing::makeEvent("/dev1/imps/0/sample", QXVT_IMPEDANCE_SAMPLE, impedances({1}))),
               QXAPIException);
}

TEST(ImpedanceAndCounterNodes, CountPastTheDataAreaIsRefusedAndNothingIsLost) {
  auto imps = pollNode<CoreImpedanceSample>(DEFAULT);
  imps->appendData(*testing::makeEvent("/dev1/imps/0/sample", QXVT_IMPEDANCE_SAMPLE, impedances({5})));
  auto bad = testing::makeEvent("/dev1/imps/0/sample", QXVT_IMPEDANCE_SAMPLE);
  bad->count = QX_EVENT_DATA_SIZE / sizeof(QXImpedanceSample) + 1;
  EXPECT_THROW(imps->appendData(*bad), QXAPIException);
  EXPECT_EQ(timestampsOf(*imps), V{5});
  EXPECT_EQ(imps->lastValue().realz, 5.0);

  auto cnts = pollNode<CoreCounterSample>(DEFAULT);
  auto badCount = testing::makeEvent("/dev1/cnts/0/sample", QXVT_CNT_SAMPLE);
  badCount->count = 0xFFFFFFFFu;
  EXPECT_THROW(cnts->appendData(*badCount), QXAPIException);
  EXPECT_EQ(cnts->getName(), "");
  EXPECT_TRUE(cnts->emptyChunks());
}

// ---- grid placement ------------------------------------------------------------

std::vector<CoreImpedanceSample> impedanceSamples(V const& timestamps) {
  std::vector<CoreImpedanceSample> samples;
  for (auto ts : timestamps) samples.emplace_back(impedance(ts, static_cast<double>(ts), static_cast<std::uint32_t>(ts)));
  return samples;
}

TEST(ImpedanceGrid, LinearInterpolationFieldByField) {
  CoreImpedanceSample const L(impedance(100, 4.0, 7));
  CoreImpedanceSample const R(impedance(200, 12.0, 9));
  auto source = testing::recordNode(std::vector{L, R});
  QxData<CoreImpedanceSample> grid(true);
  ChunkMetaData meta;
  EXPECT_TRUE(grid.makeDataChunkResampled(source.get(), meta, 125, 100, 0, 1, GridMode::linear,
                                          GridOperation::replace, false, 0, 1, GridDirection::forward));
  auto const& cell = grid.getLastDataChunk().data.at(0);
  EXPECT_EQ(cell.timestamp, 125u);
  EXPECT_DOUBLE_EQ(cell.realz, L.realz + (R.realz - L.realz) / 4);
  EXPECT_DOUBLE_EQ(cell.imagz, L.imagz + (R.imagz - L.imagz) / 4);
  EXPECT_DOUBLE_EQ(cell.frequency, L.frequency + (R.frequency - L.frequency) / 4);
  EXPECT_DOUBLE_EQ(cell.bias, L.bias + (R.bias - L.bias) / 4);
  EXPECT_EQ(cell.flags, 7u);
  EXPECT_EQ(cell.trigger, 8u);
  EXPECT_EQ(meta.cellCounts, std::vector<std::uint32_t>{1});
}

TEST(ImpedanceGrid, EveryOtherModeTakesTheNearerNeighbourWhole) {
  auto source = testing::recordNode(std::vector{CoreImpedanceSample(impedance(100, 1.0, 1)),
                                     CoreImpedanceSample(impedance(110, 2.0, 2))});
  for (GridMode mode : {GridMode::off, GridMode::nearest, GridMode::lanczos, GridMode::exact}) {
    QxData<CoreImpedanceSample> grid(true);
    ChunkMetaData meta;
    grid.makeDataChunkResampled(source.get(), meta, 105, 1, 0, 2, mode, GridOperation::replace, false, 0, 1,
                                GridDirection::forward);
    auto const& cells = grid.getLastDataChunk().data;
    // Halfway takes the earlier sample, one tick later the later one.
    EXPECT_EQ(cells[0].realz, 1.0);
    EXPECT_EQ(cells[0].flags, 1u);
    EXPECT_EQ(cells[0].timestamp, 105u);
    EXPECT_EQ(cells[1].realz, 2.0);
    EXPECT_EQ(cells[1].flags, 2u);
    EXPECT_EQ(cells[1].trigger, 3u);
    EXPECT_EQ(cells[1].timestamp, 106u);
  }
}

TEST(ImpedanceGrid, DenseSamplesAreAveragedKeepingTheFirstFlags) {
  // Ten samples per grid step: the cell at 100 averages the samples from the
  // fourth one scanned (70) to the last before 100 + 50 (140).
  V ts;
  for (std::uint64_t t = 0; t <= 200; t += 10) ts.push_back(t);
  auto source = testing::recordNode(impedanceSamples(ts));
  QxData<CoreImpedanceSample> grid(true);
  ChunkMetaData meta;
  grid.makeDataChunkResampled(source.get(), meta, 100, 100, 0, 1, GridMode::linear, GridOperation::replace, false,
                              0, 1, GridDirection::forward);
  auto const& cell = grid.getLastDataChunk().data.at(0);
  EXPECT_EQ(cell.timestamp, 100u);
  EXPECT_DOUBLE_EQ(cell.realz, 105.0);
  EXPECT_DOUBLE_EQ(cell.drive, 108.0);
  EXPECT_EQ(cell.flags, 70u);
  EXPECT_EQ(cell.trigger, 71u);
}

TEST(ImpedanceGrid, RepeatedRowsAverageIntoTheCell) {
  QxData<CoreImpedanceSample> grid(true);
  ChunkMetaData meta;
  std::uint32_t flags = 7;
  for (double realz : {1.0, 2.0, 6.0}) {
    // One sample on the grid's own spacing: the aligned path.
    auto source = testing::recordNode(std::vector{CoreImpedanceSample(impedance(100, realz, flags++))});
    ContinuousTime ct = source->getLastDataChunk().continuousTime;
    ct.minDelta = 10;
    source->setLastContinuousTime(ct);
    grid.makeDataChunkResampled(source.get(), meta, 100, 10, 0, 1, GridMode::nearest, GridOperation::average, false,
                                0, 1, GridDirection::forward);
  }
  ASSERT_EQ(grid.size(), 1u);
  auto const& cell = grid.getLastDataChunk().data.at(0);
  EXPECT_DOUBLE_EQ(cell.realz, 3.0);
  EXPECT_EQ(cell.flags, 7u);
  EXPECT_EQ(cell.trigger, 8u);
  EXPECT_EQ(cell.timestamp, 100u);
  EXPECT_EQ(meta.maxCount, 3u);
}

std::vector<CoreCounterSample> counterSamples(V const& timestamps) {
  std::vector<CoreCounterSample> samples;
  for (auto const& r : counters(timestamps)) samples.emplace_back(r);
  return samples;
}

TEST(CounterGrid, ReplaceCopiesTheEarlierSampleWithItsOwnTimestamp) {
  auto source = testing::recordNode(counterSamples({100, 130, 160, 190}));
  std::vector<CoreCounterSample> byMode[2];
  for (GridMode mode : {GridMode::nearest, GridMode::linear}) {
    QxData<CoreCounterSample> grid(true);
    ChunkMetaData meta;
    grid.makeDataChunkResampled(source.get(), meta, 110, 20, 0, 4, mode, GridOperation::replace, false, 0, 1,
                                GridDirection::forward);
    byMode[mode == GridMode::linear] = grid.getLastDataChunk().data;
    // Grid times 110, 130, 150, 170: each holds the last sample at or before it.
    V cellTimes;
    for (auto const& c : grid.getLastDataChunk().data) cellTimes.push_back(c.timestamp);
    EXPECT_EQ(cellTimes, (V{100, 130, 130, 160}));
    EXPECT_EQ(grid.getLastDataChunk().data[1].counter, 130 - 500);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(byMode[0][i].counter, byMode[1][i].counter);
  }
}

TEST(CounterGrid, AveragingWritesNothingButCounts) {
  auto source = testing::recordNode(counterSamples({100, 130, 160, 190}));
  QxData<CoreCounterSample> grid(true);
  ChunkMetaData meta;
  for (GridOperation op : {GridOperation::average, GridOperation::stdev}) {
    grid.makeDataChunkResampled(source.get(), meta, 110, 20, 0, 4, GridMode::nearest, op, false, 0, 1,
                                GridDirection::forward);
  }
  for (auto const& cell : grid.getLastDataChunk().data) {
    EXPECT_EQ(cell.timestamp, 0u);
    EXPECT_EQ(cell.counter, 0);
  }
  EXPECT_EQ(meta.cellCounts, (std::vector<std::uint32_t>{2, 2, 2, 2}));
  EXPECT_EQ(meta.maxCount, 2u);
}

TEST(CounterGrid, DenseSamplesGiveAnEmptySampleAtTheGridTime) {
  V ts;
  for (std::uint64_t t = 0; t <= 300; t += 10) ts.push_back(t);
  auto source = testing::recordNode(counterSamples(ts));
  QxData<CoreCounterSample> grid(true);
  ChunkMetaData meta;
  grid.makeDataChunkResampled(source.get(), meta, 100, 100, 0, 2, GridMode::nearest, GridOperation::replace, false, 0,
                              1, GridDirection::forward);
  for (std::size_t i = 0; i < 2; ++i) {
    auto const& cell = grid.getLastDataChunk().data[i];
    EXPECT_EQ(cell.timestamp, 100u + 100u * i);
    EXPECT_EQ(cell.counter, 0);
    EXPECT_EQ(cell.trigger, 0u);
  }
}

TEST(CounterGrid, AlignedPathCopiesEachSample) {
  auto source = testing::recordNode(counterSamples({100, 110, 120}));
  ContinuousTime ct = source->getLastDataChunk().continuousTime;
  ct.minDelta = 10;
  source->setLastContinuousTime(ct);
  QxData<CoreCounterSample> grid(true);
  ChunkMetaData meta;
  grid.makeDataChunkResampled(source.get(), meta, 100, 10, 0, 3, GridMode::nearest, GridOperation::replace, false, 0,
                              1, GridDirection::reverse);
  auto const& cells = grid.getLastDataChunk().data;
  EXPECT_EQ(cells[0].timestamp, 120u);
  EXPECT_EQ(cells[2].timestamp, 100u);
  EXPECT_EQ(cells[2].counter, 100 - 500);
}

}  // namespace
}  // namespace tolva
