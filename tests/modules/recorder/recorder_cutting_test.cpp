// The end of a recording period, driven by hand: which instants are cut, plain
// frames, retriggered frames and grids, the continuous schedule and the hand-over.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "nodes/chunk_header.h"
#include "recorder_fixture.h"

namespace tolva {
namespace {

constexpr char kPath[] = "/dev1/demods/0/sample";
// A tick of 1 us; one recording period of 1 s is 1e6 ticks.
constexpr std::uint64_t kSecond = 1000000;

struct RecorderCutting : RecorderFixture {
  RecorderCutting() {
    in.timebase() = 1e-6;
    in.running();
    ring = makeRing(0, kSecond, 2 * kSecond, 100);
    in.recordingTree().insert(kPath, ring);
    in.bufferEndTimestamp() = kSecond;
    in.lastTimestamp() = 2 * kSecond;
  }

  QxData<CoreDemodSample>& history() {
    auto const found = in.historyTree().find(kPath);
    EXPECT_NE(found, in.historyTree().end());
    return dynamic_cast<QxData<CoreDemodSample>&>(*found->second);
  }
  // The next period: the ring has turned; samples arrive up to `until`.
  void nextPeriod(std::uint64_t until) {
    extendRing(*ring, in.lastTimestamp(), until, 100);
    in.lastTimestamp() = until;
  }
  void instant(std::uint64_t t, std::uint32_t bits = 0) { in.triggerTimes().push_back(TriggerTime{t, bits}); }
  // A continuous grid of 512 columns of 4 ticks of the 60 MHz clock (one sample each at the highest rate) and
  // recording periods of 0.2 s, its schedule started at tick 1000: the frame period (2048 ticks).
  std::uint64_t startFullRateGridSchedule() {
    in.timebase() = 1.0 / 60e6;
    in.setDouble("buffersize", 0.2);
    in.setInt("0/type", 0);
    in.setInt("0/grid/mode", 1);
    in.setInt("0/grid/cols", 512);
    in.setDouble("0/duration", 512 * 4.5 / 60e6);
    in.lastTimestamp() = 1000;
    in.extendSchedule();
    EXPECT_EQ(in.framePeriod(), 512u * 4u);
    return in.framePeriod();
  }

  std::shared_ptr<RecorderModule> module =
      RecorderModule::makeShared(carrier, session, 0.0, PollFlags{1}, "/tmp", "");
  RecorderInspector in{*module};
  std::shared_ptr<QxData<CoreDemodSample>> ring;
};

TEST_F(RecorderCutting, AFrameIsCutOnceItsStartLiesBeforeTheEndOfThePreviousPeriod) {
  in.setInt("endless", 1);
  instant(kSecond + 10000);   // 0.01 s in: 0.01 - 0.001 - 0.05 < 0
  instant(kSecond + 200000);  // 0.2 s in: waits a period
  in.endPeriod();
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(in.triggerTimes().size(), 1u);
  auto const& first = *history().back();
  // 0.01 s from 1 ms before the instant, with one sample more on each side.
  ASSERT_EQ(first.data.size(), 102u);
  EXPECT_EQ(first.data.front().timestamp, kSecond + 9000 - 100);
  EXPECT_EQ(first.data.back().timestamp, kSecond + 19000);
  EXPECT_TRUE(isFinished(*first.header));
  EXPECT_EQ(first.header->createdTimestamp, kSecond + 9000);
  EXPECT_EQ(first.header->triggerNumber, 0u);

  // A period later the frame lies in the older chunk of the ring.
  nextPeriod(3 * kSecond);
  in.endPeriod();
  ASSERT_EQ(history().size(), 2u);
  auto const& second = *history().back();
  EXPECT_EQ(second.data.front().timestamp, kSecond + 199000 - 100);
  EXPECT_EQ(second.data.back().timestamp, kSecond + 209000);
  EXPECT_EQ(second.header->triggerNumber, 1u);
  EXPECT_EQ(in.chunkCount(), 2u);
  EXPECT_EQ(in.historySize(), 2u);
}

// A second path whose samples come later than the first's: at the end of the
// period they reach only 5 ms past the previous period's end.
struct RecorderCuttingLatePath : RecorderCutting {
  RecorderCuttingLatePath() {
    late = makeRing(0, kSecond, kSecond + 5000, 100);
    in.recordingTree().insert(kLate, late);
    in.setInt("endless", 1);
  }
  QxData<CoreDemodSample>& historyOf(std::string const& path) {
    return dynamic_cast<QxData<CoreDemodSample>&>(*in.historyTree().find(path)->second);
  }
  // The frame of an instant 10 ms into the period: the first path has its
  // samples, the late one not yet; then the next period, in which the late path
  // catches up or stays silent.
  void cutAcrossTwoPeriods(bool lateCatchesUp) {
    instant(kSecond + 10000);
    in.endPeriod();
    EXPECT_EQ(in.chunkCount(), 0u);
    EXPECT_EQ(in.triggerTimes().size(), 1u);
    nextPeriod(3 * kSecond);
    if (lateCatchesUp) extendRing(*late, kSecond + 5000, 2 * kSecond, 100);
    in.endPeriod();
    EXPECT_TRUE(in.triggerTimes().empty());
    EXPECT_EQ(in.chunkCount(), 1u);
  }

  static constexpr char kLate[] = "/dev1/demods/1/sample";
  std::shared_ptr<QxData<CoreDemodSample>> late;
};

TEST_F(RecorderCuttingLatePath, AFrameWaitsForThePathWhoseSamplesComeLater) {
  cutAcrossTwoPeriods(true);
  for (auto const* path : {kPath, kLate}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(historyOf(path).size(), 1u);
    auto const& frame = *historyOf(path).back();
    ASSERT_EQ(frame.data.size(), 102u);
    EXPECT_EQ(frame.data.front().timestamp, kSecond + 9000 - 100);
    EXPECT_EQ(frame.data.back().timestamp, kSecond + 19000);
  }
}

TEST_F(RecorderCuttingLatePath, AGridRowWaitsForThePathWhoseSamplesComeLater) {
  in.setInt("0/grid/mode", 1);
  in.setInt("0/grid/cols", 10);
  cutAcrossTwoPeriods(true);
  for (auto const* path : {kPath, kLate}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(historyOf(path).size(), 1u);
    auto const& grid = *historyOf(path).back();
    ASSERT_EQ(grid.data.size(), 10u);
    // Column c holds the sample at its time (x is the timestamp): none is empty.
    for (std::size_t c = 0; c < grid.data.size(); ++c) {
      EXPECT_NEAR(grid.data[c].x, static_cast<double>(kSecond + 9000 + 1000 * c), 100.0) << c;
    }
  }
}

// A path that stays behind holds a frame back one period at most: the next turn
// of the ring would drop the start of the other path's frame.
TEST_F(RecorderCuttingLatePath, AFrameIsCutBeforeTheRingDropsItsStartWhateverAPathLacks) {
  cutAcrossTwoPeriods(false);
  ASSERT_EQ(historyOf(kPath).size(), 1u);
  auto const& frame = *historyOf(kPath).back();
  ASSERT_EQ(frame.data.size(), 102u);
  EXPECT_EQ(frame.data.front().timestamp, kSecond + 9000 - 100);
}

TEST_F(RecorderCutting, TheHistoryLengthBoundsTheFramesOfOnePeriod) {
  in.setInt("endless", 1);
  for (long length : {2L, 0L}) {
    SCOPED_TRACE(length);
    in.setInt("historylength", length);
    for (int k = 0; k < 5; ++k) instant(kSecond + 10000 + 1000 * static_cast<std::uint64_t>(k));
    auto const before = in.chunkCount();
    in.endPeriod();
    EXPECT_TRUE(in.triggerTimes().empty());
    EXPECT_EQ(in.chunkCount() - before, static_cast<std::uint64_t>(length));
  }
  // The two frames are those of the newest instants.
  EXPECT_EQ(history().back()->header->createdTimestamp, kSecond + 14000 - 1000);
}

TEST_F(RecorderCutting, PlainFramesFinishAfterTheCountAndProgressFollows) {
  in.setInt("0/count", 2);
  instant(kSecond + 10000);
  in.endPeriod();
  EXPECT_FALSE(in.finished());
  EXPECT_EQ(in.progress(), 0.5);
  instant(kSecond + 20000);
  instant(kSecond + 30000);
  in.endPeriod();
  EXPECT_TRUE(in.finished());
  EXPECT_EQ(in.progress(), 1.0);
  EXPECT_EQ(history().size(), 2u);
  EXPECT_EQ(in.triggerTimes().size(), 1u);  // not cut: the recording is complete

  // A new start counts from zero.
  in.resetState();
  in.running();
  EXPECT_EQ(in.progress(), 0.0);
  EXPECT_TRUE(in.triggerTimes().empty());
}

TEST_F(RecorderCutting, ARetriggerInsideTheRunningFrameExtendsIt) {
  in.setInt("endless", 1);
  in.setInt("0/retrigger", 1);
  instant(kSecond + 10000);
  instant(kSecond + 15000);  // inside the first frame [9000, 19000)
  in.endPeriod();
  ASSERT_EQ(history().size(), 1u);
  auto const& frame = *history().back();
  EXPECT_EQ(frame.data.front().timestamp, kSecond + 8900);
  EXPECT_EQ(frame.data.back().timestamp, kSecond + 24000);
  EXPECT_EQ(in.chunkCount(), 2u);  // both instants count
  EXPECT_EQ(in.historySize(), 2u);
}

TEST_F(RecorderCutting, AGridFinishesAfterItsRepetitionsAndNoNewOneStarts) {
  in.setInt("0/grid/mode", 1);
  in.setInt("0/grid/cols", 10);
  in.setInt("0/grid/rows", 4);
  in.setInt("0/grid/repetitions", 2);
  in.setInt("0/count", 1);
  for (int k = 0; k < 8; ++k) instant(kSecond + 10000 + 5000 * static_cast<std::uint64_t>(k));
  in.endPeriod();
  EXPECT_FALSE(in.finished());
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(in.gridMetaData().at(kPath).metaData.maxCount, 2u);
  EXPECT_FALSE(isFinished(*history().back()->header));
  EXPECT_EQ(history().back()->header->gridRows, 4u);
  EXPECT_EQ(history().back()->header->activeRow, 3u);
  EXPECT_NEAR(history().back()->header->gridColDelta, 0.001, 1e-9);
  // Column 0 of row 0 averages the starts of the first and the fifth frame (x holds the time).
  EXPECT_NEAR(history().back()->data[0].x, static_cast<double>(kSecond + 19000), 1000.0);

  instant(kSecond + 200000);
  nextPeriod(3 * kSecond);
  in.endPeriod();
  EXPECT_TRUE(in.finished());
  EXPECT_EQ(history().size(), 1u);
  EXPECT_TRUE(isFinished(*history().back()->header));
  EXPECT_EQ(in.triggersDone(), 1u);
}

TEST_F(RecorderCutting, AnAwgRowIdChoosesTheRow) {
  in.setInt("endless", 1);
  in.setInt("awgcontrol", 1);
  in.setInt("0/grid/mode", 1);
  in.setInt("0/grid/cols", 10);
  for (long rows : {4L, 2L}) {
    SCOPED_TRACE(rows);
    in.setInt("0/grid/rows", rows);
    instant(kSecond + 10000, 3u << 18);
    in.endPeriod();
    EXPECT_EQ(history().back()->header->activeRow, rows == 4 ? 3u : 1u);
  }
}

TEST_F(RecorderCutting, AReadWhileAGridFillsKeepsItFilling) {
  in.setInt("endless", 1);
  in.setInt("0/grid/mode", 1);
  in.setInt("0/grid/cols", 10);
  in.setInt("0/grid/rows", 2);
  instant(kSecond + 10000);
  in.endPeriod();
  auto first = in.handOver();
  ASSERT_TRUE(first.contains(kPath));
  EXPECT_EQ(first.find(kPath)->second->size(), 1u);
  // The incomplete grid stays and gets its second row.
  instant(kSecond + 50000);
  nextPeriod(3 * kSecond);
  in.endPeriod();
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(history().back()->header->activeRow, 1u);

  // After the module finished a read empties the history.
  in.finish();
  auto second = in.handOver();
  EXPECT_EQ(second.find(kPath)->second->size(), 1u);
  EXPECT_EQ(history().size(), 0u);
  EXPECT_EQ(in.historySize(), 0u);
}

TEST_F(RecorderCutting, WithoutTriggerOrGridEveryPeriodGoesToTheHistory) {
  in.setInt("0/type", 0);
  in.endPeriod();
  ASSERT_EQ(history().size(), 1u);
  // The period that just ended: the newer chunk of the ring.
  EXPECT_EQ(history().back()->data.front().timestamp, kSecond);
  EXPECT_EQ(history().back()->header->createdTimestamp, 2 * kSecond);
  EXPECT_TRUE(isFinished(*history().back()->header));
  EXPECT_EQ(ring->size(), 2u);
  nextPeriod(3 * kSecond);
  in.endPeriod();
  ASSERT_EQ(history().size(), 2u);
  EXPECT_EQ(history().back()->data.front().timestamp, 2 * kSecond);
}

TEST_F(RecorderCutting, AReadThatTimesOutKeepsItsTreeAndWithdrawsItsRequest) {
  CoreNodeTree mine;
  mine.insert("/mine", ring);
  EXPECT_EQ(failureOf([&] { in.read(mine, std::chrono::milliseconds(20)); }), "Timeout during read.");
  EXPECT_TRUE(mine.contains("/mine"));
  EXPECT_FALSE(in.readRequested());
  // The module thread serves no withdrawn request: the history stays for the next read.
  in.setInt("endless", 1);
  instant(kSecond + 10000);
  in.endPeriod();
  EXPECT_EQ(history().size(), 1u);
  auto const got = in.handOver();
  EXPECT_EQ(got.find(kPath)->second->size(), 1u);
}

TEST_F(RecorderCutting, TheContinuousGridSchedulesOneFramePerGridPeriod) {
  in.timebase() = 1.0 / 60e6;
  in.setInt("0/type", 0);
  in.setInt("0/grid/mode", 1);
  // No schedule before the run's data has come: it would start at a stale timestamp.
  in.extendSchedule(false);
  EXPECT_EQ(in.framePeriod(), 0u);
  in.lastTimestamp() = 1000;
  in.extendSchedule();
  EXPECT_EQ(in.framePeriod(), 512u * 1171u);
  EXPECT_TRUE(in.triggerTimes().empty());
  in.lastTimestamp() = 1000 + 3 * 512 * 1171 + 1;
  in.extendSchedule();
  ASSERT_EQ(in.triggerTimes().size(), 3u);
  EXPECT_EQ(in.triggerTimes().back().timestamp, 1000u + 3 * 512 * 1171);

  // A device time that jumps further ahead than 10000 instants (a clock set on) moves the schedule to it, with
  // a warning, and waits for nothing between.
  {
    testing::LogCapture log;
    in.lastTimestamp() += 20000ull * 512 * 1171;
    in.extendSchedule();
    EXPECT_EQ(in.triggerTimes().size(), 3u);
    auto const messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("The device time jumped ahead from ")) << messages[0];
  }
  // More than 10000 instants waiting for their cut, in steps: the schedule gives up.
  in.lastTimestamp() += 6000ull * 512 * 1171 + 1;
  in.extendSchedule();
  ASSERT_EQ(in.triggerTimes().size(), 6003u);
  in.lastTimestamp() += 6000ull * 512 * 1171;
  EXPECT_EQ(failureOf([&] { in.extendSchedule(); }),
            "Too many pending frame events during continuous grid transfer.");
}

// Columns of 4 ticks, one sample each at the highest rate: the frames of the two periods the ring covers wait
// for a period's end, more than 10,000 of them; a schedule beyond what the ring has room for is refused.
TEST_F(RecorderCutting, TheContinuousScheduleHoldsTheFramesOfTheRingsPeriods) {
  std::uint64_t const period = startFullRateGridSchedule();
  // Two periods and a half of device time: 14,648 frames.
  std::uint64_t const frames = static_cast<std::uint64_t>(0.5 * 60e6) / period;
  in.lastTimestamp() = 1000 + frames * period + 1;
  in.extendSchedule();
  EXPECT_EQ(in.triggerTimes().size(), frames);
  // Beyond four periods (0.8 s): refused.
  in.lastTimestamp() += static_cast<std::uint64_t>(0.4 * 60e6);
  EXPECT_EQ(failureOf([&] { in.extendSchedule(); }), "Too many pending frame events during continuous grid transfer.");
}

// A recorder catching up after a stall takes in more device time in a period than the period lasts, and its
// ring holds it: the instants of all of it wait, beyond four periods too. Past what the ring's samples span, the
// schedule is refused again.
TEST_F(RecorderCutting, TheContinuousScheduleHoldsTheFramesOfTheDeviceTimeItsRingHolds) {
  std::uint64_t const period = startFullRateGridSchedule();
  // 1.2 s of device time in the ring, a sample a millisecond after its first 33 ms.
  std::uint64_t const ringEnd = static_cast<std::uint64_t>(1.2 * 60e6);
  extendRing(*ring, 2 * kSecond, ringEnd, 60000);
  // 1.1 s of device time as it comes, in steps of 0.1 s: 32,226 frames, more than four periods' 23,437.
  std::uint64_t const frames = static_cast<std::uint64_t>(1.1 * 60e6) / period;
  for (std::uint64_t step = 1; step <= 11; ++step) {
    in.lastTimestamp() = 1000 + step * frames * period / 11 + 1;
    in.extendSchedule();
  }
  EXPECT_EQ(in.triggerTimes().size(), frames);
  // On past the ring's newest sample, 0.1 s at a time (0.4 s at the most): refused, holding no more than the ring
  // spans.
  std::string failure = "<no exception>";
  for (int step = 0; step < 4 && failure == "<no exception>"; ++step) {
    in.lastTimestamp() += static_cast<std::uint64_t>(0.1 * 60e6);
    failure = failureOf([&] { in.extendSchedule(); });
  }
  EXPECT_EQ(failure, "Too many pending frame events during continuous grid transfer.");
  EXPECT_LE(in.triggerTimes().size(), (ringEnd + period) / period + 1);
}

// The wait notice tells why (test_module_waits.py).
TEST_F(RecorderCutting, WithoutATimeBaseNothingIsCut) {
  in.timebase() = 0.0;
  in.setInt("endless", 1);
  for (int k = 0; k < 2; ++k) {
    instant(kSecond + 10000);
    in.endPeriod();
    EXPECT_TRUE(in.triggerTimes().empty());
  }
  EXPECT_EQ(in.chunkCount(), 0u);
}

// Events as the module thread hands them over: which paths are recorded, which
// trigger each path gets, and the value types the trigger path refuses.
TEST_F(RecorderCutting, EventsMakeNodesAndTheTriggerPathFindsItsEdges) {
  std::string const stream = "/dev1234/demods/0/sample";
  in.setInt("0/holdoff/time", 0);
  in.setInt("0/delay", 0);
  in.setString("0/triggernode", stream + ".x");
  auto demod = [](std::uint64_t t, double x) {
    QXDemodSample s{};
    s.timestamp = t;
    s.x = x;
    return s;
  };
  in.feed<QXDemodSample>(stream, QXVT_DEMOD_SAMPLE, {demod(100, -1.0), demod(200, -1.0)});
  in.feed<QXDemodSample>(stream, QXVT_DEMOD_SAMPLE, {demod(300, 1.0), demod(400, 1.0)});
  ASSERT_EQ(in.triggerTimes().size(), 1u);
  EXPECT_EQ(in.triggerTimes().front().timestamp, 250u);
  EXPECT_EQ(in.lastTimestamp(), 400u);
  ASSERT_TRUE(in.historyTree().contains(stream));
  // The low-pass copy of the trigger signal has its node beside the recorded ones.
  EXPECT_TRUE(in.lowpassNode().second);

  // A raw stream is neither recorded nor searched.
  in.feed<QXDemodSample>("/dev1234/demods/0/sampleraw", QXVT_DEMOD_SAMPLE, {demod(500, -1.0), demod(600, 1.0)});
  EXPECT_FALSE(in.recordingTree().contains("/dev1234/demods/0/sampleraw"));
  EXPECT_FALSE(in.triggers().contains("/dev1234/demods/0/sampleraw"));
  EXPECT_EQ(in.triggerTimes().size(), 1u);

  // A boxcar stream, whatever its case, is equisampled.
  QXDoubleDataTS value{700, 1.0};
  in.feed<QXDoubleDataTS>("/DEV1234/BOXCARS/0/SAMPLE", QXVT_DOUBLE_DATA_TS, {value});
  auto const boxcar = in.recordingTree().find("/dev1234/boxcars/0/sample");
  ASSERT_NE(boxcar, in.recordingTree().end());
  EXPECT_TRUE(boxcar->second->isEquiSampled());

  // Trigger-stream samples on the trigger path have no trigger kind here.
  in.setString("0/triggernode", "/dev1234/demods/1/sample.x");
  EXPECT_EQ(failureOf([&] {
              in.feed<QXTrigSample>("/dev1234/demods/1/sample", QXVT_TRIG_SAMPLE, {QXTrigSample{}});
            }),
            "Unknown event type. (/dev1234/demods/1/sample sent value type " + std::to_string(QXVT_TRIG_SAMPLE) +
                ")");
}

}  // namespace
}  // namespace tolva
