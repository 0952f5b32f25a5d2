// The collector of sweep results: recordings as chunks of one wave each, headers, history and hand-over.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "base/errors/exception.h"
#include "modules/framework/chunk_name_generator.h"
#include "modules/sweeper/sweeper_data_saver.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_sweeper_wave.h"

namespace tolva::testing {
namespace {

using detail::SweeperDataSaver;
using Meta = SweeperDataSaver::StatisticsMetaData;

// Statistics of a single demodulator sample, built from polar form: x is the length of the vector
// and phase its angle in radians. With the default phase of 0 the sine term vanishes, so the
// recorded "x" equals the argument exactly; demodStats(1.0, -3.0) is a vector of length 1 at -3
// rad.
detail::NodeStatistics demodStats(double x, double phase = 0.0) {
  detail::NodeStatistics s;
  s.init<detail::DemodStatistics>(false);
  s.addData(QXDemodSample{1, x * std::cos(phase), x * std::sin(phase), 1e3, 0.0, 0, 0, 0.0, 0.0});
  return s;
}

// Metadata of one grid point. The two timestamps get different bases so that a test can tell which
// one ended up in which place: index 4 gives 1004 as last and 904 as next timestamp. The grid size
// belongs to the point, not to the saver, so two calls can disagree about it.
Meta savedPoint(std::uint64_t index, std::uint64_t gridSize = 5, std::int64_t bandwidthControl = 1) {
  Meta m;
  m.timeBase = 1.0 / 60e6;
  m.gridValue = 100.0 * static_cast<double>(index);
  m.bandwidth = 7.0;
  m.tc = 0.01;
  m.lastTimestamp = 1000 + index;
  m.nextTimestamp = 900 + index;
  m.gridSize = gridSize;
  m.gridIndex = index;
  m.bandwidthControl = bandwidthControl;
  m.demodOrImpedance = true;
  return m;
}

// Gives access to the saver's own node, not a copy, so later appends show through the reference.
// An unknown path throws from at(), and a node of another sample type throws std::bad_cast, so
// either one fails the test instead of passing quietly.
QxData<CoreSweeperWave>& savedWaves(SweeperDataSaver const& saver, std::string const& path) {
  return dynamic_cast<QxData<CoreSweeperWave>&>(*saver.nodes().at(path));
}

// The name generator is declared before the saver because the saver is constructed from it;
// members are built in this order and destroyed in reverse.
struct SweeperDataSaverTest : ::testing::Test {
  ChunkNameGenerator names;
  SweeperDataSaver saver{names};
};

TEST_F(SweeperDataSaverTest, PointsFillOneWaveInScanOrder) {
  saver.append("/a", demodStats(1.0), savedPoint(3));
  saver.append("/a", demodStats(2.0), savedPoint(4));
  auto& node = savedWaves(saver, "/a");
  // Both points belong to the same recording, so the second append extends the existing chunk
  // instead of adding one.
  ASSERT_EQ(node.size(), 1u);
  EXPECT_TRUE(node.isChunked());
  EXPECT_DOUBLE_EQ(node.getTimeBase(), 1.0 / 60e6);
  auto const& chunk = node.getLastDataChunk();
  ASSERT_EQ(chunk.data.size(), 1u);
  auto const& wave = chunk.data.back();
  // The wave has its full grid length from the first point on, and each point is written at its
  // gridIndex. Slots 3 and 4 are filled here while 0 to 2 stay NaN.
  ASSERT_EQ(wave.size(), 5u);
  EXPECT_DOUBLE_EQ(wave.doubleSignal("x")[3], 1.0);
  EXPECT_DOUBLE_EQ(wave.doubleSignal("x")[4], 2.0);
  EXPECT_TRUE(std::isnan(wave.doubleSignal("x")[0]));  // not recorded yet
  EXPECT_EQ(wave.uint64Signal("nexttimestamp")[4], 904u);
  // The wave is stamped with the lastTimestamp of its newest point, 1000 + 4, while the chunk
  // header below works with nextTimestamp.
  EXPECT_EQ(wave.timestamp(), 1004u);
  EXPECT_TRUE(std::isnan(wave.doubleSignal("settling")[3]));  // absent
  // The creation time stays at the first point's 900 + 3; the change time moves on with each
  // append and is 900 + 4 after the second.
  EXPECT_EQ(chunk.header->createdTimestamp, 903u);
  EXPECT_EQ(chunk.header->changedTimestamp, 904u);
  EXPECT_DOUBLE_EQ(chunk.header->bandwidth, 7.0);
  // With automatic bandwidth the header carries none.
  saver.append("/b", demodStats(1.0), savedPoint(0, 5, 2));
  EXPECT_TRUE(std::isnan(savedWaves(saver, "/b").getLastDataChunk().header->bandwidth));
}

TEST_F(SweeperDataSaverTest, RecordingsHistoryAndLatePaths) {
  saver.append("/a", demodStats(1.0), savedPoint(0));
  EXPECT_FALSE(saver.containsEmptyNodes());
  EXPECT_TRUE(saver.containsOnlyValidNodes());
  saver.markFinished();
  saver.startNewRecording();
  // Starting a recording adds an empty chunk at once, so the node is invalid until a point
  // arrives, although the recording before it is complete.
  EXPECT_FALSE(saver.containsOnlyValidNodes());  // the new recording has no point yet
  saver.append("/a", demodStats(2.0), savedPoint(0));
  saver.markFinished();
  saver.startNewRecording();
  // A path that appears now gets as many recordings; its point goes into the last.
  saver.append("/b", demodStats(3.0), savedPoint(1));
  auto& late = savedWaves(saver, "/b");
  // One initial recording plus two calls of startNewRecording make three. The late path is padded
  // to that count so that equal positions mean the same recording on both paths.
  ASSERT_EQ(late.size(), 3u);
  EXPECT_TRUE(late.begin()->get()->data.empty());
  EXPECT_TRUE(isFinished(*savedWaves(saver, "/a").getChunkHeader(0)));
  // The last recording of "/a" was opened after the second markFinished and has not been finished
  // itself.
  EXPECT_FALSE(isFinished(*savedWaves(saver, "/a").getLastChunkHeader()));
  saver.keepOnlyLastRecordings(5);  // fewer than 5: untouched
  EXPECT_EQ(savedWaves(saver, "/a").size(), 3u);
  saver.keepOnlyLastRecordings(2);
  EXPECT_EQ(savedWaves(saver, "/a").size(), 2u);
  // Trimming drops from the front: the recording that held 1.0 is gone, and the one that held 2.0
  // is now the oldest.
  EXPECT_DOUBLE_EQ(savedWaves(saver, "/a").begin()->get()->data.back().doubleSignal("x")[0], 2.0);
  saver.keepOnlyLastRecordings(0);
  EXPECT_EQ(savedWaves(saver, "/a").size(), 0u);
  // Keeping none empties the node but leaves its path in the tree, which is why the lookup above
  // still works and the saver reports an empty node.
  EXPECT_TRUE(saver.containsEmptyNodes());
  saver.updateTimestamp("/a", 5);  // no recording: nothing to stamp, no failure
  saver.append("/a", demodStats(4.0), savedPoint(2));
  // An append to a node without recordings opens a new one by itself; startNewRecording is not
  // needed first.
  EXPECT_EQ(savedWaves(saver, "/a").size(), 1u);
  EXPECT_TRUE(isValid(*savedWaves(saver, "/a").getLastChunkHeader()));
}

TEST_F(SweeperDataSaverTest, UnfinishedRecordingsAreClearedAndFinishedOnesKept) {
  saver.append("/a", demodStats(1.0), savedPoint(0));
  saver.markFinished();
  saver.clearLastUnfinishedRecordingData();
  // The finished mark protects the wave, so clearing leaves it in place.
  EXPECT_EQ(savedWaves(saver, "/a").getLastDataChunk().data.size(), 1u);
  saver.startNewRecording();
  saver.append("/a", demodStats(1.0), savedPoint(0));
  saver.clearLastUnfinishedRecordingData();
  // Clearing removes the wave but keeps the chunk; getLastDataChunk still has something to return.
  EXPECT_TRUE(savedWaves(saver, "/a").getLastDataChunk().data.empty());
}

TEST_F(SweeperDataSaverTest, MoveDataToKeepsOtherPathsAndOptionallyTheLastRecording) {
  saver.append("/a", demodStats(1.0), savedPoint(0));
  CoreNodeTree target;
  auto other = std::make_shared<QxData<CoreSweeperWave>>(true);
  target["/other"] = other;
  target["/a"] = std::make_shared<QxData<CoreSweeperWave>>(true);
  saver.moveDataTo(target, true);
  // Pointer equality shows that the unrelated node was neither replaced nor copied.
  EXPECT_EQ(target.at("/other"), other);
  auto& moved = dynamic_cast<QxData<CoreSweeperWave>&>(*target.at("/a"));
  ASSERT_EQ(moved.size(), 1u);
  // The saver goes on in its own copy of the last recording.
  saver.append("/a", demodStats(2.0), savedPoint(1));
  // The moved wave keeps NaN in slot 1 although the saver has just filled that slot in its own
  // wave, so the two share no sample storage.
  EXPECT_TRUE(std::isnan(moved.getLastDataChunk().data.back().doubleSignal("x")[1]));
  EXPECT_DOUBLE_EQ(savedWaves(saver, "/a").getLastDataChunk().data.back().doubleSignal("x")[0], 1.0);
  EXPECT_DOUBLE_EQ(savedWaves(saver, "/a").getLastDataChunk().data.back().doubleSignal("x")[1], 2.0);
  CoreNodeTree second;
  saver.moveDataTo(second, false);
  // Without keeping the last recording the paths themselves leave the saver too, not just their
  // data.
  EXPECT_TRUE(saver.empty());
  EXPECT_EQ(second.size(), 1u);
}

TEST_F(SweeperDataSaverTest, PhaseIsUnwrappedOverTheWholeWave) {
  auto meta = savedPoint(0);
  meta.phaseUnwrap = true;
  saver.append("/a", demodStats(1.0, 3.0), meta);
  meta = savedPoint(1);
  meta.phaseUnwrap = true;
  saver.append("/a", demodStats(1.0, -3.0), meta);
  auto const& phase = savedWaves(saver, "/a").getLastDataChunk().data.back().doubleSignal("phase");
  // The raw phases are 3.0 and -3.0, a step of -6 that is larger than pi in size. Unwrapping adds
  // one turn to the second: -3 + 6.283 = 3.283, which lies 0.283 above the first.
  EXPECT_NEAR(phase[1], 2.0 * std::numbers::pi - 3.0, 1e-12);
  EXPECT_EQ(savedWaves(saver, "/a").getLastDataChunk().data.back().header().flags, 1u);
}

TEST_F(SweeperDataSaverTest, AnIndexOutsideTheGridIsRefusedAndChangesNothing) {
  EXPECT_THROW(saver.append("/a", demodStats(1.0), savedPoint(5)), QXAPIException);
  // The default grid has 5 points, so valid indices end at 4. The refusal has to come before the
  // path is created, or an empty node would be left behind.
  EXPECT_TRUE(saver.empty());
  saver.append("/a", demodStats(1.0), savedPoint(1, 2));
  // Index 3 fits the grid of 4 that its own metadata states, but the running wave was laid out for
  // 2 points. It is refused, and the wave is not resized.
  EXPECT_THROW(saver.append("/a", demodStats(1.0), savedPoint(3, 4)), QXAPIException);
  EXPECT_EQ(savedWaves(saver, "/a").getLastDataChunk().data.back().size(), 2u);
}

}  // namespace
}  // namespace tolva::testing
