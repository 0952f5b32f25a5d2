#include <algorithm>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/client_exceptions.h"
#include "event_fixture.h"
#include "nodes/qx_data.h"
#include "nodes/sample_loss_detector.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace {

using ::testing::HasSubstr;

std::vector<std::uint64_t> timestampsOf(QxData<CoreDouble> const& node) {
  std::vector<std::uint64_t> result;
  for (auto const& s : node.getLastDataChunk().data) result.push_back(s.timestamp);
  return result;
}

// An equisampled double node whose detector has seen timestamp 100 with a
// spacing of 10, and the given poll flags.
std::unique_ptr<QxData<CoreDouble>> primedNode(PollFlags flags) {
  auto node = std::make_unique<QxData<CoreDouble>>(true);
  node->resize(1);
  node->setEquiSampled(true);
  node->setPollFlags(flags);
  node->appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, testing::doubles({90, 100})));
  return node;
}

TEST(AppendData, UntimedDoubles) {
  QxData<CoreDouble> node(false);
  node.resize(1);
  node.setNodeLastTimeStamp(7);
  node.appendData(*testing::makeEvent("/Dev1/X", QXVT_DOUBLE_DATA, std::vector<double>{1.0, 2.0, 3.0}));
  ASSERT_EQ(node.getLastDataChunk().data.size(), 3u);
  EXPECT_EQ(node.getLastDataChunk().data[1].timestamp, 0u);
  EXPECT_EQ(node.getLatestTimeStamp(), 7u);
  EXPECT_EQ(node.lastValue().value, 3.0);
  EXPECT_EQ(node.getName(), "/dev1/x");
}

TEST(AppendData, TimestampedRecordsOnThePlainRoad) {
  QxData<CoreInteger> node(true);
  node.resize(1);
  node.appendData(*testing::makeEvent("/dev1/i", QXVT_INTEGER_DATA_TS,
                                      std::vector<QXIntegerDataTS>{{5, -1}, {9, 4}}));
  EXPECT_EQ(node.getLatestTimeStamp(), 9u);
  EXPECT_EQ(node.toDouble(), 4.0);

  auto empty = testing::makeEvent("/dev1/other", QXVT_DOUBLE_DATA_TS);
  QxData<CoreDouble> fresh(true);
  fresh.appendData(*empty);  // count 0: nothing appended, not even a chunk needed
  EXPECT_EQ(fresh.getName(), "/dev1/other");
}

// Past 2 MiB a chunk grows into storage of its own that is advised onto huge
// pages before the samples move in: every sample arrives, in order, each time.
TEST(AppendData, AChunkGrowingPastItsLargeBufferSizeKeepsEverySampleInOrder) {
  QxData<CoreDouble> node(true);
  node.resize(1);
  constexpr std::size_t kPerEvent = 100'000;  // 1.6 MB an event: the second and third growths are large
  std::uint64_t next = 0;
  for (int e = 0; e < 4; ++e) {
    std::vector<QXDoubleDataTS> records(kPerEvent);
    for (auto& r : records) {
      r.timestamp = next;
      r.value = 0.5 * static_cast<double>(next);
      ++next;
    }
    node.appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, records));
  }
  auto const& data = node.getLastDataChunk().data;
  ASSERT_EQ(data.size(), 4 * kPerEvent);
  EXPECT_GE(data.capacity() * sizeof(CoreDouble), std::size_t{4} << 20);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i].timestamp != i || data[i].value != 0.5 * static_cast<double>(i)) {
      FAIL() << "sample " << i << " is " << data[i].timestamp << ", " << data[i].value;
    }
  }
  EXPECT_EQ(node.getLatestTimeStamp(), 4 * kPerEvent - 1);
}

// A ring that turns: the recycled chunk takes room for what the chunk before it holds at its first
// append, so that it does not double its way up again from nothing.
TEST(AppendData, AChunkThatStartsFillingTakesRoomForWhatTheChunkBeforeItHolds) {
  QxData<CoreDouble> node(true);
  node.resize(2);
  auto records = [](std::uint64_t first, std::size_t count) {
    std::vector<QXDoubleDataTS> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = {first + i, 1.0};
    return out;
  };
  // A short period, then a long one: the chunk of the short one comes round again with its small storage.
  node.appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, records(0, 10)));
  node.shiftBuffer();
  node.appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, records(10, 5000)));
  node.shiftBuffer();
  ASSERT_TRUE(node.getLastDataChunk().data.empty());
  ASSERT_LT(node.getLastDataChunk().data.capacity(), 5000u);
  node.appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, records(5010, 10)));
  auto const& data = node.getLastDataChunk().data;
  ASSERT_EQ(data.size(), 10u);
  EXPECT_GE(data.capacity(), 5000u);
  EXPECT_EQ(data.front().timestamp, 5010u);
  // A node of one chunk grows as the events come.
  QxData<CoreDouble> single(true);
  single.resize(1);
  single.appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, records(0, 10)));
  EXPECT_LT(single.getLastDataChunk().data.capacity(), 5000u);
}

TEST(AppendData, EventOfAnotherNodeIsRefused) {
  QxData<CoreDouble> node(true);
  node.resize(1);
  node.appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, testing::doubles({1})));
  try {
    node.appendData(*testing::makeEvent("/dev2/y", QXVT_DOUBLE_DATA_TS, testing::doubles({2})));
    FAIL() << "no exception";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Attempting to append data from node `/dev2/y' to node '/dev1/x'.");
  }
  EXPECT_EQ(node.getLastDataChunk().data.size(), 1u);
}

TEST(AppendData, CountPastTheDataAreaIsRefusedBeforeAnythingChanges) {
  for (std::uint32_t type : {QXVT_DOUBLE_DATA, QXVT_DOUBLE_DATA_TS}) {
    QxData<CoreDouble> node(true);
    node.resize(1);
    auto event = testing::makeEvent("/dev1/x", type);
    event->count = type == QXVT_DOUBLE_DATA ? 524289 : 262145;
    EXPECT_THROW(node.appendData(*event), QXAPIException);
    EXPECT_EQ(node.getName(), "");
    EXPECT_TRUE(node.emptyChunks());
  }
  QxData<CoreDemodSample> demod(true);
  demod.resize(1);
  auto event = testing::makeEvent("/dev1/demods/0/sample", QXVT_DEMOD_SAMPLE);
  event->count = 65537;
  EXPECT_THROW(demod.appendData(*event), QXAPIException);
  EXPECT_EQ(demod.getName(), "");
}

TEST(AppendData, HolesAreFilledAndReported) {
  auto node = primedNode(static_cast<PollFlags>(FILL | DETECT));
  node->appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, testing::doubles({140, 150})));
  EXPECT_EQ(timestampsOf(*node), (std::vector<std::uint64_t>{90, 100, 110, 120, 130, 140, 150}));
  auto const& data = node->getLastDataChunk().data;
  EXPECT_TRUE(std::isnan(data[2].value) && std::isnan(data[3].value) && std::isnan(data[4].value));
  EXPECT_EQ(data[5].value, 141.0);
  auto const& ct = node->getLastDataChunk().continuousTime;
  EXPECT_TRUE(ct.dataLoss && ct.blockLoss);
  EXPECT_EQ(ct.lastTimestamp, 150u);
  EXPECT_EQ(node->lastValue().timestamp, 150u);
}

TEST(AppendData, SampleLossThrowsAfterAppending) {
  auto node = primedNode(static_cast<PollFlags>(FILL | DETECT | THROW));
  try {
    node->appendData(*testing::makeEvent("/DEV1/X", QXVT_DOUBLE_DATA_TS, testing::doubles({140, 150})));
    FAIL() << "no exception";
  } catch (ApiSampleLossException const& e) {
    EXPECT_THAT(e.what(), HasSubstr("Sample loss in '/DEV1/X' detected."));
    EXPECT_EQ(e.code().value(), QX_ERROR_SAMPLE_LOSS);
  }
  EXPECT_EQ(node->getLastDataChunk().data.size(), 7u);
  // The loss stays recorded on the chunk: the next event throws again.
  EXPECT_THROW(node->appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, testing::doubles({160}))),
               ApiSampleLossException);
}

TEST(AppendData, DetectWithoutFillMarksButInsertsNothing) {
  auto node = primedNode(DETECT);
  node->appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, testing::doubles({140, 150})));
  EXPECT_EQ(timestampsOf(*node), (std::vector<std::uint64_t>{90, 100, 140, 150}));
  EXPECT_TRUE(node->dataLoss());
}

TEST(AppendData, ThrowAloneNeverThrows) {
  auto node = primedNode(THROW);
  EXPECT_NO_THROW(
      node->appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, testing::doubles({140, 150}))));
  EXPECT_EQ(timestampsOf(*node), (std::vector<std::uint64_t>{90, 100, 140, 150}));
  EXPECT_FALSE(node->dataLoss());
}

TEST(AppendData, InvalidGapDropsTheRecordsFromItOn) {
  auto node = primedNode(static_cast<PollFlags>(FILL | DETECT));
  node->appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, testing::doubles({145, 155})));
  EXPECT_EQ(timestampsOf(*node), (std::vector<std::uint64_t>{90, 100}));
  EXPECT_TRUE(node->getLastDataChunk().continuousTime.invalidTimestamp);
  EXPECT_EQ(node->getLatestTimeStamp(), 100u);
  EXPECT_EQ(node->lastValue().timestamp, 100u);
  // The detector still holds 100: a later regular event continues from there.
  node->appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, testing::doubles({110})));
  EXPECT_EQ(timestampsOf(*node).back(), 110u);
}

TEST(AppendData, AStepBackInsideAnEventIsNotFilledAcross) {
  auto node = primedNode(static_cast<PollFlags>(FILL | DETECT));
  node->appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, testing::doubles({130, 140})));
  ASSERT_TRUE(node->dataLoss());  // filling is on from here
  // Time goes back inside one event, by a step that as an unsigned gap is a
  // whole number of spacings (2^64 - 16); the run after the step has a hole
  // of its own.
  node->appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, testing::doubles({150, 160, 144, 154, 174})));
  EXPECT_EQ(timestampsOf(*node),
            (std::vector<std::uint64_t>{90, 100, 110, 120, 130, 140, 150, 160, 144, 154, 164, 174}));
  auto const& data = node->getLastDataChunk().data;
  EXPECT_EQ(data[7].value, 161.0);
  EXPECT_TRUE(std::isnan(data[10].value));
  auto const& ct = node->getLastDataChunk().continuousTime;
  EXPECT_TRUE(ct.invalidTimestamp);
  EXPECT_EQ(ct.minDelta, 10u);
  EXPECT_EQ(ct.lastTimestamp, 174u);
  EXPECT_EQ(node->lastValue().timestamp, 174u);
}

// A gap fills at most 9999 placeholders, but an event of many such gaps
// would grow the chunk by that much per record; one event adds at most
// kMaxPlaceholdersPerEvent.
TEST(AppendData, OneEventFillsABoundedNumberOfPlaceholders) {
  auto node = primedNode(static_cast<PollFlags>(FILL | DETECT));
  std::vector<std::uint64_t> timestamps;
  std::uint64_t t = 100;
  for (int gap = 0; gap < 120; ++gap) {
    t += 100000;  // 10,000 spacings: a hole, confirmed by the regular step after it
    timestamps.push_back(t);
    t += 10;
    timestamps.push_back(t);
  }
  node->appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, testing::doubles(timestamps)));
  auto const& chunk = node->getLastDataChunk();
  EXPECT_EQ(chunk.data.size(), 2 + timestamps.size() + detail::kMaxPlaceholdersPerEvent);
  EXPECT_TRUE(chunk.continuousTime.invalidTimestamp);
  EXPECT_TRUE(std::is_sorted(chunk.data.begin(), chunk.data.end(),
                             [](CoreDouble const& a, CoreDouble const& b) { return a.timestamp < b.timestamp; }));
  EXPECT_EQ(chunk.data.back().timestamp, t);
}

TEST(AppendData, ContinuityRunsOnAcrossAnEmptyLastChunk) {
  auto node = primedNode(static_cast<PollFlags>(FILL | DETECT));
  node->growBy(1);
  EXPECT_EQ(node->getLastDataChunk().continuousTime.minDelta, 0u);
  node->appendData(*testing::makeEvent("/dev1/x", QXVT_DOUBLE_DATA_TS, testing::doubles({140, 150})));
  EXPECT_EQ(timestampsOf(*node), (std::vector<std::uint64_t>{110, 120, 130, 140, 150}));
  EXPECT_EQ(node->getTimeStampDelta(), 10u);
  EXPECT_FALSE(node->getPreviousDataChunk().continuousTime.dataLoss);
}

TEST(AppendData, DemodNodesAlwaysTakeTheEquisampledRoad) {
  QxData<CoreDemodSample> node(true);
  node.resize(1);
  node.setPollFlags(static_cast<PollFlags>(FILL | DETECT));
  std::vector<QXDemodSample> records(2);
  records[0].timestamp = 1000;
  records[1].timestamp = 1100;
  node.appendData(*testing::makeEvent("/dev1/demods/0/sample", QXVT_DEMOD_SAMPLE, records));
  records[0].timestamp = 1300;  // the sample at 1200 is missing
  records[0].x = 2.5;
  records[1].timestamp = 1400;
  node.appendData(*testing::makeEvent("/dev1/demods/0/sample", QXVT_DEMOD_SAMPLE, records));
  auto const& data = node.getLastDataChunk().data;
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[2].timestamp, 1200u);
  EXPECT_TRUE(std::isnan(data[2].x));
  EXPECT_EQ(data[3].x, 2.5);
  EXPECT_TRUE(node.dataLoss());
  EXPECT_TRUE(std::isnan(node.toDouble()));
}

// The records of an event are checked where they lie in them (a demodulator
// record is 72 bytes): the node must hold what a detector given a copy of the
// timestamps, run by run, and a merge of its lists give, with the same flags.
TEST(AppendData, RecordsCheckedInPlaceMatchTheDetectorOnACopyOfTheirTimestamps) {
  struct Case {
    char const* name;
    std::vector<std::vector<std::uint64_t>> events;
  };
  std::vector<Case> const cases = {
      {"regular", {{1000, 1100, 1200}, {1300, 1400}}},
      {"filled holes", {{1000, 1100}, {1400, 1500, 1800, 1900}}},
      {"duplicates", {{1000, 1100, 1100, 1200}, {1200, 1300}}},
      {"one-sample events", {{1000}, {1100}, {1400}, {1500}, {1500}}},
      {"step back", {{1000, 1100}, {1200, 1300, 1150, 1250, 1550}}},
      {"step back across events", {{1000, 1100, 1200}, {1050, 1150}}},
      {"invalid gap", {{1000, 1100}, {1200, 1350, 1450}, {1300, 1400}}},
  };
  for (auto const& c : cases) {
    for (auto const flags : {FILL, DETECT}) {
      QxData<CoreDemodSample> node(true);
      node.resize(1);
      node.setPollFlags(flags);
      detail::SampleLossDetector detector;
      ContinuousTime expectedTime;
      expectedTime.fillHoles = flags == FILL;
      expectedTime.detectHoles = flags == DETECT;
      std::vector<std::uint64_t> expected;
      for (auto const& timestamps : c.events) {
        std::vector<QXDemodSample> records(timestamps.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
          records[i].timestamp = timestamps[i];
          records[i].x = static_cast<double>(i);
        }
        node.appendData(*testing::makeEvent("/dev1/demods/0/sample", QXVT_DEMOD_SAMPLE, records));
        for (std::size_t begin = 0; begin < timestamps.size();) {
          std::size_t const end =
              detail::runEnd(begin, timestamps.size(), [&](std::size_t i) { return timestamps[i]; });
          std::vector<std::uint64_t> const run(timestamps.begin() + static_cast<std::ptrdiff_t>(begin),
                                               timestamps.begin() + static_cast<std::ptrdiff_t>(end));
          std::vector<std::uint64_t> missing;
          std::size_t count = run.size();
          try {
            missing = detector.missingTimestamps(run, expectedTime);
          } catch (detail::InvalidTimeDeltaException const& e) {
            missing = e.missingTimestamps();
            count = e.index();
          }
          std::vector<std::uint64_t> merged(missing);
          merged.insert(merged.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(count));
          std::stable_sort(merged.begin(), merged.end());
          expected.insert(expected.end(), merged.begin(), merged.end());
          if (count < run.size()) break;
          begin = end;
        }
      }
      auto const& chunk = node.getLastDataChunk();
      std::vector<std::uint64_t> got;
      for (auto const& s : chunk.data) got.push_back(s.timestamp);
      EXPECT_EQ(got, expected) << c.name << ", flags " << flags;
      auto const& ct = chunk.continuousTime;
      EXPECT_EQ(ct.dataLoss, expectedTime.dataLoss) << c.name;
      EXPECT_EQ(ct.invalidTimestamp, expectedTime.invalidTimestamp) << c.name;
      EXPECT_EQ(ct.rateChange, expectedTime.rateChange) << c.name;
      EXPECT_EQ(ct.minDelta, expectedTime.minDelta) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolva
