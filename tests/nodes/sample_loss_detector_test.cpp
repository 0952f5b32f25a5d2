#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nodes/continuous_time.h"
#include "nodes/sample_loss_detector.h"
#include "support/log_capture.h"

namespace tolva::detail {
namespace {

using V = std::vector<TickType>;

ContinuousTime detecting(bool fill) {
  ContinuousTime ct;
  ct.detectHoles = true;
  ct.fillHoles = fill;
  return ct;
}

TEST(SampleLossDetector, LearnsTheSpacingAndToleratesSmallDeviations) {
  SampleLossDetector detector;
  auto ct = detecting(true);
  EXPECT_TRUE(detector.missingTimestamps({1000, 2000, 3000}, ct).empty());
  EXPECT_EQ(ct.minDelta, 1000u);
  EXPECT_EQ(detector.lastTimestamp(), 3000u);
  EXPECT_TRUE(detector.missingTimestamps({4010, 5010}, ct).empty());
  EXPECT_FALSE(ct.dataLoss || ct.pendingDeviation || ct.rateChange);
  EXPECT_TRUE(detector.missingTimestamps({}, ct).empty());
  EXPECT_EQ(detector.lastTimestamp(), 5010u);
}

TEST(SampleLossDetector, GapThenRegularSpacingIsALoss) {
  SampleLossDetector detector;
  auto ct = detecting(true);
  detector.missingTimestamps({4000, 5000}, ct);
  EXPECT_EQ(detector.missingTimestamps({6000, 8000, 9000, 10000}, ct), V{7000});
  EXPECT_TRUE(ct.dataLoss && ct.blockLoss);
  EXPECT_FALSE(ct.rateChange || ct.pendingDeviation);
}

TEST(SampleLossDetector, TwoDeviationsInARowAreARateChange) {
  SampleLossDetector detector;
  auto ct = detecting(false);
  detector.missingTimestamps({9000, 10000}, ct);
  EXPECT_TRUE(detector.missingTimestamps({11000, 13000, 15000, 17000}, ct).empty());
  EXPECT_TRUE(ct.rateChange);
  EXPECT_EQ(ct.minDelta, 2000u);

  // Once the rate changed, filling is refused.
  ct.fillHoles = true;
  ct.dataLoss = true;
  EXPECT_TRUE(detector.missingTimestamps({19000, 21000}, ct).empty());
  EXPECT_TRUE(ct.invalidTimestamp);
}

TEST(SampleLossDetector, GapThatIsNoMultipleOfTheSpacingThrows) {
  SampleLossDetector detector;
  auto ct = detecting(true);
  detector.missingTimestamps({9000, 10000}, ct);
  try {
    detector.missingTimestamps({11000, 12500, 13500}, ct);
    FAIL() << "no exception";
  } catch (InvalidTimeDeltaException const& e) {
    EXPECT_EQ(e.index(), 1u);
    EXPECT_TRUE(e.missingTimestamps().empty());
  }
  EXPECT_TRUE(ct.invalidTimestamp);
  EXPECT_EQ(detector.lastTimestamp(), 10000u);
}

TEST(SampleLossDetector, FillingIsCappedPerGap) {
  ContinuousTime ct;
  ct.minDelta = 1;
  V out;
  fillMissingTimestamps(20000, 0, ct, out, 0);
  EXPECT_EQ(out.size(), 9999u);
  EXPECT_EQ(out.back(), 9999u);
  out.clear();
  fillMissingTimestamps(30, 10, ct, out, 0);
  EXPECT_EQ(out.size(), 19u);
}

TEST(SampleLossDetector, BackwardsTimestampIsLoggedAndNotFilledAcross) {
  tolva::testing::LogCapture log;
  SampleLossDetector detector;
  auto ct = detecting(true);
  ct.minDelta = 10;
  ct.dataLoss = true;
  detector.missingTimestamps({1000}, ct);
  // Filling across the step back would list thousands of wrong timestamps.
  EXPECT_TRUE(detector.missingTimestamps({500, 510}, ct).empty());
  EXPECT_TRUE(ct.invalidTimestamp);
  EXPECT_THAT(log.messages(),
              ::testing::Contains("Illegal timestamp 0x00000000000001f4 < 0x00000000000003e8 (last) detected."));
}

// A step back inside one block is treated as one between blocks: logged and
// flagged, left out of the spacing checks, nothing filled across it; the runs
// on either side are checked and filled as usual.
TEST(SampleLossDetector, BackwardsStepsInsideABlock) {
  struct Case {
    char const* name;
    bool fill;
    std::uint64_t minDelta;
    V block;
    V missing;
    std::size_t warnings;
  };
  for (auto const& c : {
           Case{"two steps back in a row", false, 10, {1000, 980, 950}, {}, 2},
           Case{"filled on both sides", true, 10, {1000, 1020, 960, 980, 1000}, {1010, 970, 990}, 1},
           // Taken as unsigned, the step back is 2^64 - 32: a whole number of spacings.
           Case{"a step back of whole spacings", true, 16, {1000, 1016, 984, 1000}, {}, 1},
       }) {
    tolva::testing::LogCapture log;
    SampleLossDetector detector;
    auto ct = detecting(c.fill);
    ct.minDelta = c.minDelta;
    ct.dataLoss = c.fill;
    detector.missingTimestamps({1000}, ct);
    EXPECT_EQ(detector.missingTimestamps(c.block, ct), c.missing) << c.name;
    EXPECT_EQ(ct.minDelta, c.minDelta) << c.name;
    EXPECT_FALSE(ct.rateChange) << c.name;
    EXPECT_TRUE(ct.invalidTimestamp) << c.name;
    EXPECT_EQ(detector.lastTimestamp(), c.block.back()) << c.name;
    EXPECT_EQ(log.messages().size(), c.warnings) << c.name;
  }

  // Filling across a step back lists nothing.
  ContinuousTime ct;
  ct.minDelta = 16;
  V out;
  fillMissingTimestamps(100, 164, ct, out, 3);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(ct.invalidTimestamp);
}

TEST(SampleLossDetector, VectorBlocks) {
  SampleLossDetector detector;
  ContinuousTime ct;
  ct.detectHoles = true;
  detector.detectVectorTransferGap(1000, 4, 8, ct);
  detector.detectVectorTransferGap(1032, 4, 8, ct);
  EXPECT_FALSE(ct.dataLoss);
  detector.detectVectorTransferGap(1100, 4, 8, ct);
  EXPECT_TRUE(ct.dataLoss && ct.blockLoss);
  EXPECT_FALSE(ct.rateChange);
  detector.detectVectorTransferGap(1128, 8, 8, ct);
  EXPECT_TRUE(ct.rateChange);
  EXPECT_EQ(ct.minDelta, 8u);
}

// Records as a demodulator stream sends them: (first timestamp, delta of the
// header, sample count). A record of one sample has no spacing of its own, and
// its header's delta may be only the nearest pace the decimation allows (or
// that of no pace at all): it follows the record before it at its header's
// pace or at the spacing the stream has shown, and anything else is a loss.
TEST(SampleLossDetector, RecordsSayLossOnlyWhereTheirTimestampsShowAGap) {
  struct Record {
    TickType first;
    TickType delta;
    std::size_t count;
  };
  struct Case {
    char const* name;
    std::vector<Record> records;
    bool loss;
    bool rateChange;
    TickType minDelta;
  };
  constexpr TickType D = 900000;  // the stream's spacing
  constexpr TickType near = 899968;  // the nearest pace the decimation allows
  std::vector<Case> const cases{
      {"records of many samples", {{0, D, 8}, {8 * D, D, 9}, {17 * D, D, 6}}, false, false, D},
      {"a record of one sample between them, with a delta of one sample period",
       {{0, D, 8}, {8 * D, 128, 1}, {9 * D, D, 7}, {16 * D, 128, 1}, {17 * D, D, 2}}, false, false, D},
      {"records of one sample each at a pace the decimation cannot express",
       {{0, near, 1}, {D, near, 1}, {2 * D, 128, 1}, {3 * D, near, 1}, {4 * D, near, 1}}, false, false, D},
      {"one sample missing among records of one sample",
       {{0, near, 1}, {D, near, 1}, {3 * D, near, 1}, {4 * D, near, 1}}, true, false, D},
      {"one sample missing before a record of many", {{0, D, 8}, {9 * D, D, 8}}, true, false, D},
      {"one sample missing before a record of one, then many",
       {{0, D, 8}, {9 * D, 128, 1}, {10 * D, D, 4}}, true, false, D},
      {"records of one sample at the new pace their header gives",
       {{0, D, 8}, {9 * D, 2 * D, 1}, {11 * D, 2 * D, 1}}, false, true, 2 * D},
      {"records of many samples at a new pace", {{0, D, 8}, {9 * D, 2 * D, 8}}, false, true, 2 * D},
  };
  for (auto const& c : cases) {
    SampleLossDetector detector;
    ContinuousTime ct;
    ct.detectHoles = true;
    for (auto const& r : c.records) detector.detectVectorTransferGap(r.first, r.delta, r.count, ct);
    EXPECT_EQ(ct.dataLoss, c.loss) << c.name;
    EXPECT_EQ(ct.blockLoss, c.loss) << c.name;
    EXPECT_EQ(ct.rateChange, c.rateChange) << c.name;
    EXPECT_FALSE(ct.invalidTimestamp) << c.name;
    EXPECT_EQ(ct.minDelta, c.minDelta) << c.name;
    auto const& last = c.records.back();
    EXPECT_EQ(detector.lastTimestamp(), last.first + (last.count - 1) * last.delta) << c.name;
  }
}

TEST(ContinuousTime, HelpersKeepSettingsAndWarnOnStepsBack) {
  tolva::testing::LogCapture log;
  ContinuousTime from;
  from.detectHoles = from.throwIfSampleLoss = true;
  from.lastTimestamp = 9;
  from.minDelta = 3;
  ContinuousTime to;
  to.dataLoss = true;
  cloneSettings(from, to);
  EXPECT_TRUE(to.detectHoles && to.throwIfSampleLoss && to.dataLoss);
  EXPECT_EQ(to.lastTimestamp, 9u);
  EXPECT_EQ(to.minDelta, 0u);

  updateLastTimestamp(to, 5);
  EXPECT_EQ(to.lastTimestamp, 5u);
  EXPECT_THAT(log.messages(),
              ::testing::ElementsAre("Illegal timestamp 0x0000000000000005 < 0x0000000000000009 (last) detected."));
}

}  // namespace
}  // namespace tolva::detail
