// The moving average over shots: weights, trigger alignment, resampling,
// segment bookkeeping and NaN samples.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "modules/scope/in_place_processor.h"
#include "modules/scope/read_handover.h"
#include "modules/scope/scope_assembler.h"
#include "scope_fixture.h"

namespace tolva::testing {
namespace {

using detail::MovingAverageScopeProcessor;

// Runs complete one-block segments through an assembler in mode 1.
struct AveragingChain {
  explicit AveragingChain(std::int64_t weight) {
    parts.settings.mode = 1;
    parts.settings.averagerWeight = weight;
    processor = std::make_shared<MovingAverageScopeProcessor>(parts.settings, parts.target, parts.names, parts.tracker);
    assembler = std::make_unique<detail::ScopeAssembler>(processor);
  }
  bool push(CoreScopeWave const& block) { return assembler->appendScopeBlock(block); }

  ProcessorParts parts;
  std::shared_ptr<MovingAverageScopeProcessor> processor;
  std::unique_ptr<detail::ScopeAssembler> assembler;
};

CoreScopeWave constantShot(std::int16_t value, std::uint32_t samples = 8) {
  return segmentBlock(1, samples, 0, 1, [value](std::uint32_t, std::uint32_t) { return value; });
}

TEST(ScopeAveraging, WeightGivesAlpha) {
  struct Case {
    std::int64_t weight;
    bool active;
    float alpha;
  };
  for (auto const c : {Case{0, false, 1.0f}, Case{1, false, 1.0f}, Case{-3, false, 1.0f}, Case{2, true, 2.0f / 3.0f},
                       Case{10, true, 2.0f / 11.0f}}) {
    Averager<float> averager;
    averager.applyWeight(c.weight);
    EXPECT_EQ(averager.active, c.active) << c.weight;
    EXPECT_FLOAT_EQ(averager.alpha, c.alpha) << c.weight;
  }
}

TEST(ScopeAveraging, ANewShotMovesTheAverageByAlpha) {
  AveragingChain chain(10);
  // The trigger lies on the first sample: no resampling.
  ASSERT_TRUE(chain.push(constantShot(3276)));
  ASSERT_TRUE(chain.push(constantShot(16384)));
  auto const& record = lastRecord(*chain.parts.target);
  float const y = 3276.0f / 32768.0f;
  float const x = 0.5f;
  for (float v : record.floatData) EXPECT_NEAR(v, y + (x - y) * 2.0f / 11.0f, 1e-6f);
  EXPECT_EQ(record.channelmath[0], 1);
  EXPECT_EQ(chain.parts.target->size(), 2u);
  EXPECT_EQ(chain.processor->numRecords(), 2u);
}

TEST(ScopeAveraging, WithoutAveragingTheLatestShotIsScaled) {
  for (std::int64_t weight : {0, 1}) {
    AveragingChain chain(weight);
    auto shot = constantShot(100);
    shot.triggertimestamp = shot.firstsampletimestamp + 27;  // no resampling without averaging
    ASSERT_TRUE(chain.push(constantShot(3000)));
    ASSERT_TRUE(chain.push(shot));
    auto const& record = lastRecord(*chain.parts.target);
    EXPECT_EQ(record.channelmath[0], 0);
    EXPECT_EQ(record.firstsampletimestamp, shot.firstsampletimestamp);
    for (float v : record.floatData) EXPECT_FLOAT_EQ(v, 100.0f / 32768.0f);
  }
}

TEST(ScopeAveraging, TriggerBetweenSamplesShiftsAndResamples) {
  // dT = 10 ticks, trigger 27 ticks after the first sample: f = 2.7 - 3 = -0.3, D = -3.
  auto shot = segmentBlock(1, 4, 0, 1, [](std::uint32_t, std::uint32_t i) { return 1000 * (i + 1); });
  shot.triggertimestamp = shot.firstsampletimestamp + 27;
  auto const [f, D] = detail::triggerOffset(shot);
  EXPECT_NEAR(f, -0.3f, 1e-6f);
  EXPECT_EQ(D, -3);

  for (std::int32_t mode : {0, 1}) {
    AveragingChain chain(10);
    chain.parts.settings.resamplingMode = mode;
    ASSERT_TRUE(chain.push(shot));
    auto const& record = lastRecord(*chain.parts.target);
    EXPECT_EQ(record.firstsampletimestamp, shot.firstsampletimestamp - 3);
    EXPECT_EQ(record.timestamp, shot.timestamp - 3);
    // A straight line stays on the line, linear or cubic: output i lies at source position i + f.
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(record.floatData[i], 1000.0f * (static_cast<float>(i) + 1.0f - 0.3f) / 32768.0f, 1e-6f)
          << "mode " << mode << " i " << i;
    }
  }
}

TEST(ScopeAveraging, PchipKeepsExtremaFlatAndTwoSamplesLinear) {
  EXPECT_EQ(detail::pchipInner(1.0f, -2.0f), 0.0f);
  EXPECT_EQ(detail::pchipInner(3.0f, 3.0f), 3.0f);
  EXPECT_EQ(detail::pchipInner(0.0f, 0.0f), 0.0f);

  // Two samples have no second slope: the channel interpolates linearly.
  AveragingChain chain(10);
  chain.parts.settings.resamplingMode = 1;
  auto shot = segmentBlock(1, 2, 0, 1, [](std::uint32_t, std::uint32_t i) { return i == 0 ? 0 : 3000; });
  shot.triggertimestamp = shot.firstsampletimestamp + 5;  // f = 0.5
  ASSERT_TRUE(chain.push(shot));
  auto const& record = lastRecord(*chain.parts.target);
  EXPECT_NEAR(record.floatData[0], 1500.0f / 32768.0f, 1e-6f);
  EXPECT_NEAR(record.floatData[1], 4500.0f / 32768.0f, 1e-6f);
}

TEST(ScopeAveraging, LostSegmentFlagsTheRecordAndPadsTheAverager) {
  LogCapture log;
  AveragingChain chain(10);
  auto value = [](std::uint32_t, std::uint32_t) { return 1000; };
  for (std::uint32_t segment : {0u, 1u, 3u}) EXPECT_TRUE(chain.push(segmentBlock(1, 4, segment, 4, value)));
  EXPECT_TRUE(loggedText(log, "Segments lost: received segment 3, expected 2"));
  EXPECT_TRUE(loggedText(log, "Averager: data continuity violation, filling missing data with NaNs"));
  auto const& record = lastRecord(*chain.parts.target);
  EXPECT_EQ(record.flags & 1, 1);
  EXPECT_EQ(record.totalsamples, 16u);
  EXPECT_EQ(chain.parts.target->getLastDataChunk().header->gridRows, 4u);
  // Segment 2's part of the record keeps its zeros; the record is finished by segment 3.
  EXPECT_EQ(record.floatData[8], 0.0f);
  EXPECT_FLOAT_EQ(record.floatData[12], 1000.0f / 32768.0f);
  EXPECT_TRUE(isFinished(*chain.parts.target->getLastDataChunk().header));
  EXPECT_EQ(chain.processor->averager(0).values.size(), 16u);
  EXPECT_TRUE(std::isnan(chain.processor->averager(0).values[8]));
}

// A shot whose first segment was lost: its next segment opens a record of its own, flagged, instead of going
// into the finished record of the shot before (or, once a read has taken that, into none, which ended the thread).
TEST(ScopeAveraging, AShotThatLostItsFirstSegmentOpensARecordOfItsOwn) {
  for (bool const readBefore : {true, false}) {
    SCOPED_TRACE(readBefore ? "the shot before read" : "the shot before held");
    LogCapture log;
    AveragingChain chain(1);
    auto const value = [](std::int16_t v) { return [v](std::uint32_t, std::uint32_t) { return v; }; };
    for (std::uint32_t segment : {0u, 1u}) ASSERT_TRUE(chain.push(segmentBlock(1, 4, segment, 2, value(1000))));
    auto const first = chain.parts.target->getLastDataChunk().data.back();
    if (readBefore) {
      CoreNodeTree results;
      results.insert(chain.parts.target->getName(), chain.parts.target);
      CoreNodeTree reader;
      handOverRecords(results, reader, false, false);
      ASSERT_TRUE(chain.parts.target->empty());
    }
    ASSERT_NO_THROW(chain.push(segmentBlock(1, 4, 1, 2, value(2000))));
    auto const& target = *chain.parts.target;
    ASSERT_EQ(target.size(), readBefore ? 1u : 2u);
    if (!readBefore) EXPECT_EQ(target.begin()->get()->data.back().floatData, first.floatData);
    auto const& record = lastRecord(target);
    EXPECT_EQ(record.flags & 1, 1);
    EXPECT_TRUE(isFinished(*target.getLastDataChunk().header));
    ASSERT_EQ(record.floatData.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(record.floatData[i], i < 4 ? 0.0f : 2000.0f / 32768.0f) << i;
    EXPECT_EQ(chain.processor->numRecords(), 2u);
    // A segment that is not processed opens no record, and leaves the finished one as it was.
    auto const kept = record;
    auto beyond = segmentBlock(1, 4, 2, 2, value(3000));
    beyond.timestamp += 5000;
    ASSERT_NO_THROW(chain.push(beyond));
    EXPECT_EQ(target.size(), readBefore ? 1u : 2u);
    EXPECT_EQ(lastRecord(target).flags, kept.flags);
    EXPECT_EQ(lastRecord(target).timestamp, kept.timestamp);
  }
}

TEST(ScopeAveraging, SegmentBeyondTheCountSkipsUntilTheNextShot) {
  LogCapture log;
  AveragingChain chain(10);
  auto value = [](std::uint32_t, std::uint32_t) { return 1000; };
  EXPECT_TRUE(chain.push(segmentBlock(1, 4, 4, 4, value)));
  EXPECT_TRUE(loggedText(log, "Scope segment number higher than configured segments - skipping until next record. "
                              "Using API level larger than 4 may resolve this issue."));
  EXPECT_TRUE(chain.push(segmentBlock(1, 4, 1, 4, value)));
  EXPECT_EQ(chain.processor->numRecords(), 0u);
  for (std::uint32_t segment = 0; segment < 4; ++segment) chain.push(segmentBlock(1, 4, segment, 4, value));
  EXPECT_EQ(chain.processor->numRecords(), 1u);
}

TEST(ScopeAveraging, NanSampleKeepsThePreviousAverage) {
  AveragingChain chain(10);
  chain.parts.settings.mode = 1;
  auto shot = segmentBlock(1, 4, 0, 1, [](std::uint32_t, std::uint32_t) { return 0; });
  shot.int16Data.clear();
  shot.sampleformat = 2;
  shot.floatData = {1.0f, 2.0f, 3.0f, 4.0f};
  shot.channelscaling[0] = 1.0f;
  ASSERT_TRUE(chain.push(shot));
  shot.floatData = {std::numeric_limits<float>::quiet_NaN(), 2.0f, 3.0f, 4.0f};
  ASSERT_TRUE(chain.push(shot));
  auto const& record = lastRecord(*chain.parts.target);
  EXPECT_EQ(record.floatData[0], 1.0f);
  EXPECT_EQ(record.floatData[1], 2.0f);
}

TEST(ScopeAveraging, InvalidSegmentReportsItsFlags) {
  LogCapture log;
  AveragingChain chain(10);
  auto shot = constantShot(100);
  shot.flags = 1;
  EXPECT_TRUE(chain.push(shot));
  EXPECT_TRUE(loggedText(log, "Invalid scope segment - skipping"));
  EXPECT_EQ(chain.parts.settings.error, 1);
  EXPECT_TRUE(chain.parts.settings.errorChanged);
  EXPECT_EQ(chain.processor->numRecords(), 0u);
}

}  // namespace
}  // namespace tolva::testing
