#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "event_fixture.h"
#include "node_builders.h"
#include "nodes/node_traits.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_sweeper_wave.h"

namespace tolva {
namespace {

using V = std::vector<std::uint64_t>;

CoreSweeperWave sweep(std::uint64_t ts, double value) {
  CoreSweeperWave wave(CoreSweeperWave::DoubleResult, 2, 0, 0, 0);
  wave.assign("value", value, 0);
  setTimestamp(wave, ts);
  return wave;
}

CoreAdvisorWave advisor(std::uint64_t ts, double value) {
  CoreAdvisorWave wave(CoreAdvisorWave::ADVISOR_TIME_RESPONSE, 0, {1.0, 2.0}, {value, value}, {0.0, 0.0});
  wave.timestamp = ts;
  return wave;
}

CoreSpectrumWave spectrum(std::uint64_t ts, double value) {
  CoreSpectrumWave wave(CoreSpectrumWave::SPECTRUM_DEMOD, 2);
  wave.doubleSignal("x")[0] = value;
  wave.timestamp = ts;
  wave.bandwidth = 5.0;
  return wave;
}

template <class W>
V timesOf(std::vector<W> const& waves) {
  V result;
  for (auto const& w : waves) result.push_back(detail::timestampOf(w));
  return result;
}

TEST(ModuleWaveNodes, DefaultWaves) {
  QxData<CoreAdvisorWave> advisors(true, advisor(5, 1.0));
  auto const& last = advisors.lastValue();
  ASSERT_EQ(last.doubleSignals().size(), 3u);
  for (char const* name : {"grid", "x", "y"}) {
    ASSERT_TRUE(last.doubleSignals().contains(name)) << name;
    EXPECT_TRUE(last.doubleSignals().at(name).empty()) << name;
  }
  EXPECT_EQ(last.size(), 0u);
  // Empty copies start from the default wave, whatever this node's last value.
  advisors.setLastValue(advisor(9, 2.0));
  auto empty = std::dynamic_pointer_cast<QxData<CoreAdvisorWave>>(advisors.copyEmpty());
  EXPECT_TRUE(empty->lastValue().doubleSignals().at("x").empty());

  QxData<CoreSpectrumWave> spectra(true);
  EXPECT_TRUE(spectra.lastValue().doubleSignals().empty());
  EXPECT_EQ(spectra.lastValue().bandwidth, 0.0);
}

TEST(ModuleWaveNodes, EventsAreIgnoredAndNoValueIsScalar) {
  QxData<CoreSweeperWave> node(true);
  node.resize(1);
  node.setName("/dev1/sweep");
  auto event = testing::makeEvent("/dev2/other", QXVT_DOUBLE_DATA_TS, testing::doubles({1, 2}));
  node.appendData(*event);
  EXPECT_TRUE(node.emptyChunks());
  EXPECT_EQ(node.getName(), "/dev1/sweep");
  EXPECT_TRUE(std::isnan(node.toDouble()));
  node.pushBackChunk(sweep(4, 1.0));
  EXPECT_TRUE(std::isnan(node.toDouble()));
}

TEST(ModuleWaveNodes, ClearedChunkHasAZeroHeader) {
  QxData<CoreSweeperWave> node(true);
  node.resize(1);
  node.pushBackChunk(sweep(4, 1.0));
  auto const oldHeader = node.getLastChunkHeader();
  oldHeader->flags = 9;
  oldHeader->createdTimestamp = 33;
  ContinuousTime ct;
  ct.minDelta = 7;
  ct.fillHoles = true;
  node.setLastContinuousTime(ct);
  auto& chunk = node.getLastDataChunk();
  chunk.clear();
  EXPECT_TRUE(chunk.data.empty());
  EXPECT_FALSE(isValid(*chunk.header));
  EXPECT_EQ(chunk.header->flags, 0u);
  EXPECT_EQ(chunk.header->createdTimestamp, 0u);
  EXPECT_EQ(chunk.continuousTime.minDelta, 0u);
  EXPECT_FALSE(chunk.continuousTime.fillHoles);
  // Whoever shared the old header still sees it.
  EXPECT_EQ(oldHeader->createdTimestamp, 33u);
}

TEST(ModuleWaveNodes, UpdateTimeStampStampsOnlyTheLastWave) {
  QxData<CoreSweeperWave> sweeps(true);
  sweeps.resize(1);
  sweeps.updateTimeStamp(12);
  EXPECT_EQ(sweeps.getLastChunkHeader()->changedTimestamp, 12u);
  sweeps.pushBackChunk(sweep(4, 1.0));
  sweeps.pushBackChunk(sweep(5, 1.0));
  sweeps.updateTimeStamp(50);
  EXPECT_EQ(timesOf(sweeps.getLastDataChunk().data), (V{4, 50}));
  EXPECT_EQ(sweeps.getLatestTimeStamp(), 50u);

  QxData<CoreSpectrumWave> spectra(true);
  EXPECT_THROW(spectra.updateTimeStamp(1), QXAPIException);
  spectra.growBy(1);
  spectra.pushBackChunk(spectrum(3, 8.0));
  spectra.updateTimeStamp(60);
  auto const& wave = spectra.getLastDataChunk().data.back();
  EXPECT_EQ(wave.timestamp, 60u);
  EXPECT_EQ(wave.bandwidth, 5.0);
  EXPECT_EQ(wave.doubleSignal("x")[0], 8.0);
}

TEST(ModuleWaveNodes, SplitAndChunkCopiesAreIndependent) {
  auto node = testing::recordNode(std::vector{sweep(10, 1.0), sweep(20, 2.0), sweep(30, 3.0)});
  StreamingTransition atFirst;
  atFirst.deviceTimestamps = {{"dev1", 10}};
  StreamingTransition atThird;
  atThird.deviceTimestamps = {{"dev1", 30}};
  std::vector<std::shared_ptr<QxNode>> out;
  node->split(out, {atFirst, atThird}, "dev1");
  ASSERT_EQ(out.size(), 2u);
  auto first = std::dynamic_pointer_cast<QxData<CoreSweeperWave>>(out[0]);
  auto second = std::dynamic_pointer_cast<QxData<CoreSweeperWave>>(out[1]);
  EXPECT_TRUE(first->getLastDataChunk().data.empty());
  ASSERT_EQ(timesOf(second->getLastDataChunk().data), (V{10, 20}));
  second->getLastDataChunk().data[0].doubleSignal("value")[0] = 99.0;
  EXPECT_EQ(node->getLastDataChunk().data[0].doubleSignal("value")[0], 1.0);

  QxData<CoreSweeperWave> window(true);
  EXPECT_TRUE(window.makeDataChunk(node.get(), 15, 35, 0, false));
  EXPECT_EQ(timesOf(window.getLastDataChunk().data), (V{20, 30}));
}

// Grid placement is the same for all three wave types: whole waves or nothing.
template <class W>
void checkGridPlacement(W (*make)(std::uint64_t, double), char const* signal) {
  auto sparse = testing::recordNode(std::vector{make(100, 1.0), make(130, 2.0), make(160, 3.0)});
  std::vector<W> reference;
  for (GridMode mode : {GridMode::nearest, GridMode::linear, GridMode::lanczos, GridMode::exact}) {
    QxData<W> grid(true);
    ChunkMetaData meta;
    grid.makeDataChunkResampled(sparse.get(), meta, 110, 20, 0, 4, mode, GridOperation::replace, false, 0, 1,
                                GridDirection::forward);
    auto const& cells = grid.getLastDataChunk().data;
    // 110 and 130 copy the waves at 100 and 130; 150 copies 130; 170 has no
    // later wave and stays an empty wave.
    EXPECT_EQ(timesOf(cells), (V{100, 130, 130, 0}));
    EXPECT_EQ(meta.cellCounts, (std::vector<std::uint32_t>{1, 1, 1, 0}));
    if (reference.empty()) {
      reference = cells;
    } else {
      EXPECT_EQ(cells[2].doubleSignal(signal)[0], reference[2].doubleSignal(signal)[0]);
    }
  }
  EXPECT_EQ(reference[1].doubleSignal(signal)[0], 2.0);
  EXPECT_EQ(reference[1].doubleSignals().size(), sparse->getLastDataChunk().data[1].doubleSignals().size());
  W const empty{};
  EXPECT_EQ(reference[3].doubleSignals(), empty.doubleSignals());

  std::vector<W> denseWaves;
  for (std::uint64_t t = 0; t <= 300; t += 10) denseWaves.push_back(make(t, 1.0));
  auto dense = testing::recordNode(denseWaves);
  QxData<W> grid(true);
  ChunkMetaData meta;
  grid.makeDataChunkResampled(dense.get(), meta, 100, 100, 0, 2, GridMode::nearest, GridOperation::replace, false, 0,
                              2, GridDirection::forward);
  grid.makeDataChunkResampled(dense.get(), meta, 100, 100, 0, 2, GridMode::nearest, GridOperation::average, false, 1,
                              2, GridDirection::forward);
  auto const& cells = grid.getLastDataChunk().data;
  EXPECT_EQ(timesOf(cells), (V{100, 200, 0, 0}));
  for (auto const& cell : cells) EXPECT_EQ(cell.doubleSignals(), empty.doubleSignals());
  EXPECT_EQ(meta.maxCount, 1u);
}

TEST(ModuleWaveGrid, SweeperWaves) { checkGridPlacement<CoreSweeperWave>(&sweep, "value"); }
TEST(ModuleWaveGrid, SpectrumWaves) { checkGridPlacement<CoreSpectrumWave>(&spectrum, "x"); }
TEST(ModuleWaveGrid, AdvisorWaves) { checkGridPlacement<CoreAdvisorWave>(&advisor, "x"); }

TEST(ModuleWaveGrid, AdvisorInterpolationCopiesTheEarlierWave) {
  CoreAdvisorWave const a = advisor(5, 1.5);
  CoreAdvisorWave copy = interpolateGrid<CoreAdvisorWave>(a, advisor(9, 7.0), 7, true);
  EXPECT_EQ(copy.timestamp, 5u);
  EXPECT_EQ(copy.doubleSignals(), a.doubleSignals());
  copy.doubleSignal("x")[0] = 0.0;
  EXPECT_EQ(a.doubleSignal("x")[0], 1.5);
}

}  // namespace
}  // namespace tolva
