/*
 * Checks how demodulator records, cut into vector frames, are reassembled, reported and replayed
 * as plain demodulator samples. A fixture starts the simulated server, connects a session and
 * builds a processor over it; record() makes the bytes, and frameEvent() wraps one block of them
 * into the shared event. That event goes to process(), and readNext() then overwrites the same
 * event with replayed samples, so a test must frame anew before it feeds again. The last test
 * covers trigger hold-off, which needs headers only and no records.
 */
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "modules/daq/rhv_event_processor.h"
#include "modules/triggers/trigger_base.h"
#include "nodes/event/event_access.h"
#include "nodes/vector/vector_frames.h"
#include "session/client_session.h"
#include "sim/kernel/demod_records.h"
#include "sim/sim_server.h"

namespace tolva::detail {
namespace {

constexpr char kPath[] = "/dev1234/demods/0/sample";

// A connected session to the simulated server (dev1234, whose properties the
// header conversion reads) and a processor over it.
class RhvProcessorTest : public ::testing::Test {
 protected:
  RhvProcessorTest() : ports_(server_.start()) {
    session_.connect();
    // The properties and the time base are read through the session, so connect() has to come
    // first.
    ticksPerSample_ = sim::demodTicksPerSample(
        session_.getDeviceSystemProperty("/dev1234/system/properties/maxdemodrate"), session_.getTimeBase("/dev1234"));
  }

  // The record the simulated kernel makes of `count` samples `decimation`
  // sample periods apart, with the given trigger index.
  std::vector<std::uint8_t> record(std::size_t count, std::uint32_t decimation = 1, std::uint32_t triggerIndex = 0,
                                   std::uint64_t start = 100000) {
    std::vector<QXDemodSample> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
      // With decimation 2, sample 3 lies 6 sample periods after start. The tests use this spacing
      // to tell paths apart by their step.
      samples[i].timestamp = start + i * decimation * ticksPerSample_;
      samples[i].x = double(i % 1000);
      samples[i].y = -double(i % 1000);
      samples[i].frequency = 1e6;
    }
    auto records = sim::encodeDemodRecords(samples, ticksPerSample_);
    // Evenly spaced samples must encode to a single record, because only the first one is handed
    // on.
    EXPECT_EQ(records.size(), 1u);
    auto bytes = records.front().bytes;
    // The trigger index sits at byte 24 of the record. It is patched in the copied bytes after
    // encoding.
    std::memcpy(bytes.data() + 24, &triggerIndex, sizeof triggerIndex);
    return bytes;
  }

  // Puts frame `block` of `blocks` of the record into the event.
  void frameEvent(std::vector<std::uint8_t> const& bytes, std::size_t block, std::size_t blocks,
                  std::uint32_t sequence = 1) {
    std::size_t const elements = bytes.size() / 8;
    // Rounded up, so that the last block takes the remainder: 10 elements in 3 blocks go out as 4,
    // 4 and 2.
    std::size_t const per = (elements + blocks - 1) / blocks;
    std::size_t const offset = block * per;
    std::size_t const count = std::min(per, elements - offset);
    // Only the part before the payload is cleared; whatever an earlier use left in data stays
    // there until it is overwritten.
    std::memset(event_.get(), 0, offsetof(QXEvent, data));
    setPath(*event_, kPath);
    event_->valueType = QXVT_RHV_DEMODULATOR_VECTOR_DATA;
    event_->count = 1;
    event_->value.untyped = event_->data;
    auto& frame = *reinterpret_cast<QXVectorData*>(event_->data);
    std::memset(&frame, 0, offsetof(QXVectorData, data));
    // Differs on purpose from the sample times: a report carries the time of the record's first
    // sample, not that of the frame.
    frame.timestamp = 1;
    frame.sequenceNumber = sequence;
    frame.blockNumber = static_cast<std::uint32_t>(block);
    frame.totalElements = elements;
    frame.blockOffset = offset;
    frame.blockElements = static_cast<std::uint32_t>(count);
    frame.flags = block + 1 == blocks ? QX_VECTOR_LAST_FRAME : 0;
    frame.elementType = sim::demodRecordElementType;
    frame.extraHeaderInfo = sim::demodRecordExtraHeaderInfo();
    std::memcpy(frame.data, bytes.data() + offset * 8, count * 8);
  }

  // Sends a whole record as one frame. The result is empty when the record's trigger index repeats
  // the previous one of that path.
  std::optional<RhvEventProcessor::Report> feed(std::vector<std::uint8_t> const& bytes, std::uint32_t sequence = 1) {
    frameEvent(bytes, 0, 1, sequence);
    return processor_.process(*event_);
  }

  // The order of these members matters: the session needs the port of the started server, and the
  // processor needs the session. Destruction runs the other way, so the server outlives both.
  sim::SimServer server_;
  sim::SimPorts ports_;
  ClientSession session_{"127.0.0.1", ports_.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  std::uint64_t ticksPerSample_ = 0;
  std::unique_ptr<QXEvent> event_ = std::make_unique<QXEvent>();
  RhvEventProcessor processor_{session_};
};

TEST_F(RhvProcessorTest, ARecordSplitOverThreeEventsIsReportedOnTheThird) {
  ASSERT_GT(ticksPerSample_, 0u);
  auto const bytes = record(100, 1, 7);
  for (std::size_t block = 0; block < 3; ++block) {
    frameEvent(bytes, block, 3);
    auto report = processor_.process(*event_);
    ASSERT_EQ(report.has_value(), block == 2) << block;
    if (report) {
      EXPECT_EQ(report->first, kPath);
      EXPECT_EQ(report->second.triggerIndex, 7u);
      EXPECT_EQ(report->second.timestamp, 100000u);
    }
    // Emptying the event after process() loses nothing: the replay below still yields the 100
    // samples.
    EXPECT_TRUE(RhvEventProcessor::eraseRhvData(*event_));
    EXPECT_EQ(event_->count, 0u);
  }
  ASSERT_TRUE(processor_.readNext(*event_));
  EXPECT_EQ(getPath(*event_), kPath);
  EXPECT_EQ(event_->valueType, unsigned(QXVT_DEMOD_SAMPLE));
  ASSERT_EQ(event_->count, 100u);
  auto const* samples = event_->value.demodSample;
  EXPECT_EQ(samples[99].timestamp, 100000 + 99 * ticksPerSample_);
  EXPECT_DOUBLE_EQ(samples[99].x, 99.0);
  EXPECT_DOUBLE_EQ(samples[99].y, -99.0);
  EXPECT_DOUBLE_EQ(samples[0].frequency, 1e6);
  // NaN compares unequal to itself, so this cannot be an equality check.
  EXPECT_TRUE(std::isnan(samples[0].phase));
  EXPECT_FALSE(processor_.readNext(*event_));
}

TEST_F(RhvProcessorTest, EqualTriggerIndicesReportOnceAndReplayBoth) {
  EXPECT_TRUE(feed(record(10, 1, 3)).has_value());
  // Same index as before, so no report, yet the start time 200000 still turns up in the replay
  // below.
  EXPECT_FALSE(feed(record(10, 1, 3, 200000), 2).has_value());
  EXPECT_TRUE(feed(record(10, 1, 4, 300000), 3).has_value());
  std::vector<std::uint64_t> starts;
  while (processor_.readNext(*event_)) starts.push_back(event_->value.demodSample[0].timestamp);
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{100000, 200000, 300000}));
}

// Records of several paths are replayed in step: the oldest next sample first, also within a long record.
TEST_F(RhvProcessorTest, ThePathsReplayOldestSampleFirst) {
  std::string const other = "/dev1234/demods/1/sample";
  auto const feedOn = [&](std::string const& path, std::vector<std::uint8_t> const& bytes, std::uint32_t sequence) {
    // frameEvent() writes kPath into the event, so the path can be replaced only afterwards.
    frameEvent(bytes, 0, 1, sequence);
    setPath(*event_, path.c_str());
    processor_.process(*event_);
  };
  // kPath: 70000 samples from 100000, then a record from far later; the other path: a record between.
  std::uint64_t const between = 100000 + 66000 * ticksPerSample_;
  feedOn(kPath, record(70000, 1, 1, 100000), 1);
  feedOn(kPath, record(10, 1, 2, 100000 + 200000 * ticksPerSample_), 2);
  feedOn(other, record(10, 1, 1, between), 1);
  std::vector<std::pair<std::string, std::uint64_t>> order;
  while (processor_.readNext(*event_))
    order.emplace_back(getPathLower(*event_), event_->value.demodSample[0].timestamp);
  // The 70000 samples come in two events, the second starting at sample 65536. The other path's
  // record starts at 66000, inside that second event, and so follows it; events are ordered by
  // their first sample and not cut further.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint64_t>>{{kPath, 100000},
                                                                       {kPath, 100000 + 65536 * ticksPerSample_},
                                                                       {other, between},
                                                                       {kPath, 100000 + 200000 * ticksPerSample_}}));
}

TEST_F(RhvProcessorTest, LongRecordsReplayInEventsOf65536Samples) {
  // readNext with only the record being assembled leaves the event alone.
  std::memset(event_.get(), 0, offsetof(QXEvent, data));
  // A marker value: it must survive a readNext() that has nothing to give.
  event_->count = 5;
  EXPECT_FALSE(processor_.readNext(*event_));
  EXPECT_EQ(event_->count, 5u);

  ASSERT_TRUE(feed(record(150000)).has_value());
  std::vector<std::uint32_t> counts;
  // Runs on across the events, so a sample lost or repeated at a boundary fails the check.
  std::uint64_t expected = 100000;
  while (processor_.readNext(*event_)) {
    counts.push_back(event_->count);
    for (std::uint32_t i = 0; i < event_->count; ++i) {
      ASSERT_EQ(event_->value.demodSample[i].timestamp, expected);
      expected += ticksPerSample_;
    }
  }
  // 150000 = 2 * 65536 + 18928.
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{65536, 65536, 18928}));
}

TEST_F(RhvProcessorTest, ACountThatDoesNotMatchTheDataIsRefused) {
  auto bytes = record(10);
  std::uint32_t const claimed = 11;
  // The sample count sits at byte 16; it now claims 11 samples where the data holds 10.
  std::memcpy(bytes.data() + 16, &claimed, sizeof claimed);
  EXPECT_THROW(feed(bytes), QXAPIException);
  // The refused record leaves nothing behind to replay.
  EXPECT_FALSE(processor_.readNext(*event_));
  // The next record is taken as usual.
  EXPECT_TRUE(feed(record(10), 2).has_value());
  EXPECT_TRUE(processor_.readNext(*event_));
}

TEST_F(RhvProcessorTest, OnlyAPathWhoseSamplesComeAsRecordsIsReplayed) {
  // Samples of another kind (the binary front's demodulator samples) pass by, and their path is not one the
  // processor replays: the data acquisition module would say its digital trigger cannot find bits there.
  std::memset(event_.get(), 0, offsetof(QXEvent, data));
  setPath(*event_, "/dev1234/demods/1/sample");
  event_->valueType = QXVT_DEMOD_SAMPLE;
  event_->count = 1;
  // Passing by means an empty result, without an exception.
  EXPECT_FALSE(processor_.process(*event_));
  EXPECT_FALSE(processor_.replays("/dev1234/demods/1/sample"));
  feed(record(10, 1));
  EXPECT_TRUE(processor_.replays(kPath));
}

TEST_F(RhvProcessorTest, SmallestStepAmongThePaths) {
  EXPECT_FALSE(processor_.minTimestampDiff());
  // Every second sample period, so this path's step is 2 * ticksPerSample_, against
  // ticksPerSample_ on the next path.
  feed(record(10, 2));
  frameEvent(record(10, 1), 0, 1);
  setPath(*event_, "/dev1234/demods/1/sample");
  processor_.process(*event_);
  frameEvent(record(10, 1), 0, 2);  // a path with no completed record
  setPath(*event_, "/dev1234/demods/2/sample");
  processor_.process(*event_);
  EXPECT_EQ(processor_.minTimestampDiff(), ticksPerSample_);
  // Paths are matched without regard to case. With this one gone the step doubles, which also
  // shows that the unfinished record on the third path does not count.
  processor_.erase("/DEV1234/DEMODS/1/SAMPLE");
  EXPECT_EQ(processor_.minTimestampDiff(), 2 * ticksPerSample_);
}

TEST_F(RhvProcessorTest, BurstHoldOff) {
  TriggerSetting setting(0);
  setting.holdOffCount = 2;
  setting.holdOffTime = 0;
  RhvEventProcessor::Header header;
  std::vector<bool> accepted;
  for (std::uint64_t t = 1; t <= 5; ++t) {
    header.timestamp = t * 1000;
    accepted.push_back(processor_.checkHoldOff({kPath, header}, setting));
  }
  // A count of 2 swallows two triggers after an accepted one: the first passes, the second and
  // third are held off, the fourth passes and the fifth is held off again.
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, false, true, false}));

  // Without this, the trigger accepted above would still hold off the ones that follow.
  processor_.clearHoldOffState();
  setting.holdOffCount = 0;
  setting.holdOffTime = 0.001;
  std::uint64_t const ticks = secondsToTicks(0.001, session_.getTimeBase(kPath));
  header.timestamp = 10'000'000;
  EXPECT_TRUE(processor_.checkHoldOff({kPath, header}, setting));
  header.timestamp += ticks;
  // Exactly the hold-off time after the accepted trigger is still too early.
  EXPECT_FALSE(processor_.checkHoldOff({kPath, header}, setting));
  header.timestamp += 1;
  // One tick later passes. The time counts from the last accepted trigger: the refused one, a
  // single tick earlier, did not restart it.
  EXPECT_TRUE(processor_.checkHoldOff({kPath, header}, setting));
}

}  // namespace
}  // namespace tolva::detail
