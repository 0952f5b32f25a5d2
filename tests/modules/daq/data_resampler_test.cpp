#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "modules/daq/data_resampler.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "support/log_capture.h"

namespace tolva::detail {
namespace {

constexpr std::uint64_t kStart = 1000;
constexpr std::uint64_t kSpacing = 10;
constexpr std::uint64_t kColumns = 8;

// One chunk of doubles whose value is their timestamp, with the chunk's spacing
// state as the poll leaves it.
std::shared_ptr<QxData<CoreDouble>> doubles(std::vector<std::uint64_t> const& timestamps, std::uint64_t minDelta) {
  auto node = std::make_shared<QxData<CoreDouble>>(true);
  auto chunk = std::make_shared<QxDataChunk<CoreDouble>>();
  for (auto t : timestamps) chunk->data.emplace_back(t, static_cast<double>(t));
  chunk->continuousTime.minDelta = minDelta;
  chunk->continuousTime.lastTimestamp = timestamps.empty() ? 0 : timestamps.back();
  node->pushBackChunk(chunk);
  return node;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to, std::uint64_t step) {
  std::vector<std::uint64_t> out;
  for (auto t = from; t <= to; t += step) out.push_back(t);
  return out;
}

struct Resampled {
  NodeTrigMetaData meta{1, kColumns};
  std::vector<std::uint64_t> indices{0};
  std::vector<std::string> log;

  Resampled(QxNode const& node, GridMode mode, bool preview = false) {
    tolva::testing::LogCapture capture;
    DataResampler resampler;
    resampler.nodeMeta = &meta;
    resampler.signalIndices = &indices;
    resampler.gridStart = kStart;
    resampler.columnSpacing = kSpacing;
    resampler.columns = kColumns;
    resampler.gridMode = mode;
    resampler.preview = preview;
    node.accept(resampler);
    log = capture.messages();
  }
  std::vector<double> const& values() { return meta.getResampledBuffer()[0]; }
  std::vector<std::uint64_t> const& timestamps() { return meta.getResampledTS(); }
};

TEST(DataResampler, OnGridDataAreCopiedInEveryMode) {
  auto node = doubles(range(kStart, kStart + 70, 10), kSpacing);
  for (GridMode mode : {GridMode::nearest, GridMode::linear, GridMode::exact}) {
    Resampled r(*node, mode);
    EXPECT_TRUE(r.meta.isExactSampling());
    EXPECT_EQ(r.timestamps(), range(kStart, kStart + 70, 10));
    EXPECT_EQ(r.values(), (std::vector<double>{1000, 1010, 1020, 1030, 1040, 1050, 1060, 1070}));
    EXPECT_EQ(r.meta.getPreviewLength(), kColumns);
    EXPECT_TRUE(r.log.empty());
  }
}

TEST(DataResampler, OnGridDataWithASampleMissing) {
  auto timestamps = range(kStart, kStart + 70, 10);
  timestamps.erase(timestamps.begin() + 3);
  Resampled r(*doubles(timestamps, kSpacing), GridMode::linear);
  EXPECT_TRUE(std::isnan(r.values()[3]));
  EXPECT_EQ(r.timestamps()[3], 0u);
  EXPECT_EQ(r.values()[4], 1040);
  EXPECT_EQ(r.meta.getPreviewLength(), kColumns - 1);
  EXPECT_EQ(r.log, std::vector<std::string>{"Missed samples in on grid sampling. Number of samples: 7, cols: 8"});
  // In preview the gap is expected.
  Resampled preview(*doubles(timestamps, kSpacing), GridMode::linear, true);
  EXPECT_TRUE(preview.log.empty());
  EXPECT_TRUE(preview.meta.isPreview());
}

TEST(DataResampler, DenserDataAreAveragedWithoutTheFirstThreeOfEachWalk) {
  auto node = doubles(range(990, 1090, 1), 1);
  for (GridMode mode : {GridMode::linear, GridMode::exact}) {
    Resampled r(*node, mode);
    EXPECT_FALSE(r.meta.isExactSampling());
    // Column 0's walk starts at 994: 994 to 996 are left out, 997 to 1004 averaged.
    EXPECT_DOUBLE_EQ(r.values()[0], 1000.5);
    EXPECT_EQ(r.timestamps()[0], 997u);
    for (std::uint64_t g = 1; g < kColumns; ++g) {
      std::uint64_t const K = kStart + g * kSpacing;
      EXPECT_DOUBLE_EQ(r.values()[g], double(K) - 0.5) << g;  // the mean of [K - 5, K + 5)
      EXPECT_EQ(r.timestamps()[g], K - 5) << g;
    }
    EXPECT_EQ(r.meta.getPreviewLength(), kColumns);
  }
}

TEST(DataResampler, SparserDataAreInterpolatedOrTakenFromTheNearest) {
  // Samples at twice the grid rate, K midway: nothing averaged, the neighbours' mean.
  Resampled twice(*doubles(range(1001, 1086, 5), 5), GridMode::linear);
  EXPECT_DOUBLE_EQ(twice.values()[2], 1020);
  EXPECT_EQ(twice.timestamps()[2], 1020u);

  // Off-grid samples 10 apart: column 0 lies before the first sample (skipped),
  // the others interpolate; nearest mode takes the earlier sample half way.
  auto offGrid = doubles(range(1005, 1095, 10), 10);
  Resampled linear(*offGrid, GridMode::linear);
  EXPECT_TRUE(std::isnan(linear.values()[0]));
  EXPECT_EQ(linear.timestamps()[0], 0u);
  EXPECT_DOUBLE_EQ(linear.values()[1], 1010);
  Resampled nearest(*offGrid, GridMode::nearest);
  EXPECT_DOUBLE_EQ(nearest.values()[1], 1005);
  EXPECT_EQ(nearest.timestamps()[1], 1010u);
  EXPECT_EQ(nearest.meta.getPreviewLength(), kColumns - 1);
}

TEST(DataResampler, AGapOfTwiceTheSmallestSpacingIsALoss) {
  auto timestamps = range(1003, 1093, 10);
  timestamps.erase(std::find(timestamps.begin(), timestamps.end(), 1033));
  Resampled r(*doubles(timestamps, 10), GridMode::linear);
  for (std::size_t g : {0, 3, 4}) EXPECT_TRUE(std::isnan(r.values()[g])) << g;
  EXPECT_DOUBLE_EQ(r.values()[5], 1050);
  EXPECT_EQ(r.meta.getPreviewLength(), 5u);
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "DataResampler detected sample loss 2 times."), 1);
}

TEST(DataResampler, RepeatedAndBackwardTimestampsEndWithoutFault) {
  // All at one time: nothing comes after column 0, so nothing is filled.
  Resampled repeated(*doubles({1000, 1000, 1000, 1000, 1000}, 0), GridMode::linear);
  EXPECT_EQ(repeated.meta.getPreviewLength(), 0u);
  // Backwards at the grid's pace: the first sample takes its column, the ones before it find none left.
  Resampled backward(*doubles({1050, 1040, 1030, 1020, 1010, 1000}, 10), GridMode::nearest);
  EXPECT_EQ(backward.timestamps(), (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 1050, 0, 0}));
  EXPECT_EQ(backward.meta.getPreviewLength(), 1u);
  // One sample off the pace, between the last column and the window's end: no column of its own.
  Resampled late(*doubles({1060, 1075, 1080}, 10), GridMode::exact);
  EXPECT_EQ(late.timestamps(), (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0, 1060, 0}));
  // No chunks at all: nothing written.
  QxData<CoreDouble> empty(true);
  Resampled none(empty, GridMode::linear);
  EXPECT_EQ(none.meta.getPreviewLength(), 0u);
  EXPECT_EQ(none.timestamps(), std::vector<std::uint64_t>(kColumns, 0));
}

// A ring of doubles whose value is their timestamp: one chunk for each list of timestamps, each with the spacing
// state `minDelta` (0: none known).
QxData<CoreDouble> ring(std::vector<std::vector<std::uint64_t>> const& chunks, std::uint64_t minDelta) {
  QxData<CoreDouble> node(true);
  for (auto const& timestamps : chunks) {
    auto chunk = std::make_shared<QxDataChunk<CoreDouble>>();
    for (auto t : timestamps) chunk->data.emplace_back(t, static_cast<double>(t));
    chunk->continuousTime.minDelta = minDelta;
    chunk->continuousTime.lastTimestamp = timestamps.empty() ? 0 : timestamps.back();
    node.pushBackChunk(chunk);
  }
  return node;
}

// Samples from `first` to 3000 a step apart, without those at `missing`, in chunks that begin at the first
// sample from each of `cuts` on.
std::vector<std::vector<std::uint64_t>> samples(std::uint64_t first, std::uint64_t step,
                                                std::vector<std::uint64_t> const& missing,
                                                std::vector<std::uint64_t> const& cuts) {
  std::vector<std::vector<std::uint64_t>> chunks(1);
  for (std::uint64_t t = first; t <= 3000; t += step) {
    if (std::any_of(cuts.begin(), cuts.end(), [&](std::uint64_t cut) { return cut <= t && t < cut + step; })) {
      chunks.emplace_back();
    }
    if (std::find(missing.begin(), missing.end(), t) == missing.end()) chunks.back().push_back(t);
  }
  return chunks;
}

TEST(DataResampler, AWindowDeepInItsChunksTakesTheSamplesAroundIt) {
  // The grid's window [1000, 1080) lies far into the ring's samples. Its ends are looked for by their distance from
  // a chunk's first sample at the chunk's spacing, which samples missing before them make wrong: each case must
  // take the samples a plain binary search finds.
  struct Case {
    std::vector<std::uint64_t> missing;
    std::vector<std::uint64_t> cuts;
  };
  std::vector<Case> const cases{
      {{}, {}},                                    // every sample there, one chunk
      {{10, 13, 500, 503, 990, 993}, {}},          // missing before the window
      {{1030, 1033}, {}},                          // missing in it
      {{1080, 1083, 1090, 2000}, {}},              // missing after it
      {{}, {1040}},                                // two chunks, the second beginning in the window
      {{510, 513, 1050, 1053}, {600, 1040, 2500}}  // both, in four chunks
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto const& c = cases[i];
    // On the grid's pace: the samples are copied to their columns.
    auto const onGrid = ring(samples(0, kSpacing, c.missing, c.cuts), kSpacing);
    Resampled copied(onGrid, GridMode::exact);
    EXPECT_TRUE(copied.meta.isExactSampling()) << i;
    for (std::uint64_t g = 0; g < kColumns; ++g) {
      std::uint64_t const K = kStart + g * kSpacing;
      bool const there = std::find(c.missing.begin(), c.missing.end(), K) == c.missing.end();
      EXPECT_EQ(copied.timestamps()[g], there ? K : 0) << i << " column " << g;
      if (there) EXPECT_EQ(copied.values()[g], static_cast<double>(K)) << i << " column " << g;
    }
    // Off the grid, denser than it (averaged) or as dense but off its pace (interpolated): the same as with no
    // spacing known, where every end is a plain search.
    for (auto const& [first, step] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {3, kSpacing}}) {
      auto const offGrid = samples(first, step, c.missing, c.cuts);
      Resampled guessed(ring(offGrid, step), GridMode::linear);
      Resampled searched(ring(offGrid, 0), GridMode::linear);
      EXPECT_FALSE(guessed.meta.isExactSampling()) << i;
      EXPECT_EQ(guessed.timestamps(), searched.timestamps()) << i << " step " << step;
      for (std::uint64_t g = 0; g < kColumns; ++g) {
        double const a = guessed.values()[g];
        double const b = searched.values()[g];
        EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b)))
            << i << " step " << step << " column " << g << ": " << a << ", " << b;
      }
      EXPECT_EQ(guessed.meta.getPreviewLength(), searched.meta.getPreviewLength()) << i << " step " << step;
    }
  }
}

TEST(DataResampler, DemodulatorNodesReportTheirFrequency) {
  QxData<CoreDemodSample> node(true);
  auto chunk = std::make_shared<QxDataChunk<CoreDemodSample>>();
  for (std::uint64_t g = 0; g < kColumns; ++g) {
    CoreDemodSample s;
    s.timestamp = kStart + g * kSpacing;
    s.x = double(g);
    s.frequency = 100.0 + double(g);
    chunk->data.push_back(s);
  }
  chunk->continuousTime.minDelta = kSpacing;
  chunk->continuousTime.lastTimestamp = kStart + 70;
  node.pushBackChunk(chunk);
  NodeTrigMetaData meta(2, kColumns);
  std::vector<std::uint64_t> indices{0, 4};
  double frequency = 0;
  DataResampler resampler;
  resampler.nodeMeta = &meta;
  resampler.signalIndices = &indices;
  resampler.gridStart = kStart;
  resampler.columnSpacing = kSpacing;
  resampler.columns = kColumns;
  resampler.frequencyOut = &frequency;
  node.accept(resampler);
  EXPECT_EQ(frequency, 107.0);
  EXPECT_EQ(meta.getResampledBuffer()[0][5], 5.0);
  EXPECT_EQ(meta.getResampledBuffer()[1][5], 105.0);
}

TEST(StoreSample, DirectionRepetitionsAndOperations) {
  NodeTrigMetaData meta(1, 4);
  meta.getResampledTS() = {11, 12, 13, 14};
  QxDataChunk<CoreDouble> output;
  output.data.resize(8);
  TargetChunkMetaData target(2, 4);

  // Bidirectional: odd rows run backwards.
  EXPECT_TRUE(storeSample(1, 4, GridDirection::bidirectional, 0, output, target, meta, {}, 1, 1, false, 2.5));
  EXPECT_EQ(output.data[7].value, 2.5);
  EXPECT_EQ(output.data[7].timestamp, 11u);
  EXPECT_TRUE(storeSample(0, 4, GridDirection::reverse, 0, output, target, meta, {}, 1, 0, false, 1.0));
  EXPECT_EQ(output.data[3].value, 1.0);

  // Power: -2 contributes 4.
  StoreOperations power{.power = true};
  storeSample(0, 4, GridDirection::forward, 1, output, target, meta, power, 1, 0, false, -2);
  EXPECT_EQ(output.data[1].value, 4.0);

  // Average over 3 repetitions: written with the third value; NaN counts nothing.
  StoreOperations average{.average = true};
  EXPECT_FALSE(storeSample(0, 4, GridDirection::forward, 2, output, target, meta, average, 3, 0, false, 1));
  EXPECT_FALSE(storeSample(0, 4, GridDirection::forward, 2, output, target, meta, average, 3, 0, false, NAN));
  EXPECT_FALSE(storeSample(0, 4, GridDirection::forward, 2, output, target, meta, average, 3, 0, false, 2));
  EXPECT_TRUE(std::isnan(output.data[2].value));
  EXPECT_EQ(output.data[2].timestamp, 13u);
  EXPECT_TRUE(storeSample(0, 4, GridDirection::forward, 2, output, target, meta, average, 3, 0, false, 6));
  EXPECT_EQ(output.data[2].value, 3.0);

  // Preview: never complete; a forced call shows the single value.
  meta.setPreview(true);
  EXPECT_FALSE(storeSample(1, 4, GridDirection::forward, 1, output, target, meta, average, 1, 1, true, 8));
  EXPECT_EQ(output.data[5].value, 8.0);
  EXPECT_EQ(target.cells(1)[1].count, 0u);

  // A slot outside the statistics or a column outside the grid is a fault of the caller's.
  EXPECT_THROW(storeSample(0, 4, GridDirection::forward, 1, output, target, meta, {}, 1, 2, true, 9),
               QXInternalException);
  EXPECT_THROW(storeSample(0, 4, GridDirection::reverse, 4, output, target, meta, {}, 1, 0, true, 9),
               QXInternalException);
  EXPECT_EQ(output.data[1].value, 4.0);
}

}  // namespace
}  // namespace tolva::detail
