/*
 * Checks how scope records become CoreScopeWave values, both through QxData::appendData() and by
 * building the wave straight from a record. A test writes header fields into the event's own
 * memory, then reads the result from the node's last chunk or from the wave. The fields must be
 * set before the append or the constructor call, since the wave's sizes and times are worked out
 * there.
 */
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_fixture.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_scope_wave.h"
#include "support/failure_of.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using ::testing::Contains;

std::unique_ptr<QXEvent> scopeEvent(std::uint32_t type, std::uint32_t count = 1) {
  auto event = testing::makeEvent("/dev1/scopes/0/wave", type);
  event->count = count;
  return event;
}

// A zeroed record at the head of an event's data area. Its samples run on past the declared
// array, so the record needs the room behind it that a record on the stack lacks.
template <class Record>
struct RoomyRecord {
  // Declared before record, which refers into this event's memory: members are initialised in this
  // order, and the struct must outlive the use of the reference.
  std::unique_ptr<QXEvent> event = testing::makeEvent("/dev1/scopes/0/wave", QXVT_SCOPE_WAVE);
  Record& record = *selectUnionPtr<Record>(*event);
};

QxData<CoreScopeWave> scopeNode(double timeBase = QxNode::kDefaultTimeBase) {
  QxData<CoreScopeWave> node(true);
  // appendData() writes into the last chunk and a new node has none.
  node.resize(1);
  node.setTimeBase(timeBase);
  return node;
}

TEST(ScopeNode, OneWavePerEvent) {
  auto node = scopeNode();
  // The count of 3 must not matter: one event carries one wave.
  auto event = scopeEvent(QXVT_SCOPE_WAVE, 3);
  auto& record = *selectUnionPtr<QXScopeWave>(*event);
  record.timestamp = 5000;
  record.channelenable[0] = 1;
  record.samplecount = 4;
  record.wave.int16[1] = -7;
  node.appendData(*event);
  ASSERT_EQ(node.getLastDataChunk().data.size(), 1u);
  auto const& wave = node.getLastDataChunk().data[0];
  EXPECT_EQ(wave.int16Data.size(), 4u);
  EXPECT_EQ(wave.int16Data[1], -7);
  EXPECT_EQ(node.getLatestTimeStamp(), 5000u);
  EXPECT_TRUE(std::isnan(node.toDouble()));
  EXPECT_EQ(node.lastValue().timeBase, 0.0);  // appending leaves the last value alone

  // With a count of 0 the node only takes its name, so fresh needs no chunk.
  auto empty = scopeEvent(QXVT_SCOPE_WAVE, 0);
  QxData<CoreScopeWave> fresh(true);
  fresh.appendData(*empty);
  EXPECT_EQ(fresh.getName(), "/dev1/scopes/0/wave");
}

TEST(ScopeNode, RefusesOtherKindsOfEvent) {
  auto node = scopeNode();
  EXPECT_EQ(testing::failureOf([&] { node.appendData(*scopeEvent(QXVT_DOUBLE_DATA_TS)); }),
            "Attempt to append non-scope event to scope data");
  EXPECT_TRUE(node.emptyChunks());
}

TEST(ScopeWave, OversizedSampleCountsAreCutToTheDataArea) {
  tolva::testing::LogCapture log;
  auto event = scopeEvent(QXVT_SCOPE_WAVE);
  auto& record = *selectUnionPtr<QXScopeWave>(*event);
  record.channelenable[0] = 1;
  // 4194216 bytes follow this header: 2097108 samples of two bytes, or 1048554 of four. The stored
  // samples are cut to that, while samplecount keeps the declared 3000000.
  record.samplecount = 3000000;
  auto node = scopeNode();
  node.appendData(*event);
  auto const& wave = node.getLastDataChunk().data[0];
  EXPECT_EQ(wave.int16Data.size(), 2097108u);
  EXPECT_EQ(wave.samplecount, 3000000u);
  EXPECT_THAT(log.messages(), Contains("Bad sample count 3000000 in scope event, truncating to the max event size."));

  record.sampleformat = 2;
  EXPECT_EQ(CoreScopeWave(record, 1.0, true).floatData.size(), 1048554u);

  // The untimed record leaves 4194280 bytes, or 2097140 samples of two bytes.
  auto untimed = scopeEvent(QXVT_SCOPE_WAVE_BASIC);
  selectUnionPtr<ScopeWave>(*untimed)->samplecount = 0xFFFFFFFF;
  EXPECT_EQ(CoreScopeWave(*selectUnionPtr<ScopeWave>(*untimed), true).int16Data.size(), 2097140u);
}

TEST(ScopeWave, ChannelsFormatsAndTiming) {
  RoomyRecord<QXScopeWave> roomy;
  auto& record = roomy.record;
  record.channelenable[0] = 1;
  record.channelenable[2] = 1;
  record.samplecount = 10;
  record.sampleformat = 1;
  CoreScopeWave const two(record, 1.0, true);
  // Two enabled channels of 10 samples give 20 values. Channel 2 is the second enabled one, so its
  // samples start at index 1.
  EXPECT_EQ(two.enabledchannels, 2u);
  EXPECT_EQ(two.int32Data.size(), 20u);
  EXPECT_EQ(two.getChannelStartIndex(2), 1u);
  EXPECT_EQ(two.channeloffset[3], 0.0);
  EXPECT_EQ(two.totalsegments, 1u);

  RoomyRecord<QXScopeWave> roomyNone;
  auto& none = roomyNone.record;
  // No channel is marked enabled, yet samples are declared, so one is assumed; without samples the
  // count stays 0.
  none.samplecount = 100;
  EXPECT_EQ(CoreScopeWave(none, 1.0, true).enabledchannels, 1u);
  none.samplecount = 0;
  EXPECT_EQ(CoreScopeWave(none, 1.0, true).enabledchannels, 0u);

  RoomyRecord<QXScopeWave> roomyTimed;
  auto& timed = roomyTimed.record;
  timed.timestamp = 10000;
  timed.dt = 4.9;
  timed.samplecount = 100;
  CoreScopeWave const wave(timed, 1.0, false);
  // The spacing is cut to whole ticks, 4.9 to 4, and the first sample lies a full wave before the
  // record's time: 10000 - 100 * 4 = 9600. The index counts from there, (9612 - 9600) / 4 = 3, and
  // stays between 0 and the 100 samples.
  EXPECT_EQ(wave.dTicks(), 4u);
  EXPECT_EQ(wave.firstsampletimestamp, 9600u);
  EXPECT_EQ(wave.firstSampleIndex(9599), 0u);
  EXPECT_EQ(wave.firstSampleIndex(9612), 3u);
  EXPECT_EQ(wave.firstSampleIndex(20000), 100u);
  // Without a time base there is no spacing to count back with, so the first sample takes the
  // record's own time.
  CoreScopeWave const untimed(timed, 0.0, false);
  EXPECT_EQ(untimed.firstsampletimestamp, 10000u);
  EXPECT_EQ(untimed.firstSampleIndex(20000), 0u);

  RoomyRecord<QXScopeWaveEx> roomyEx;
  auto& ex = roomyEx.record;
  ex.channeloffset[1] = 0.5;
  ex.totalsegments = 4;
  ex.totalsamples = 40;
  CoreScopeWave const fromEx(ex, 1.0, true);
  EXPECT_EQ(fromEx.channeloffset[1], 0.5);
  EXPECT_EQ(fromEx.numSamplesPerSegment(), 10u);
}

TEST(ScopeWave, UnknownSampleFormatKeepsOnlyTheHeader) {
  tolva::testing::LogCapture log;
  RoomyRecord<QXScopeWave> roomy;
  auto& record = roomy.record;
  record.channelenable[0] = 1;
  record.samplecount = 5;
  record.sampleformat = 7;
  CoreScopeWave const wave(record, 1.0, true);
  EXPECT_TRUE(wave.isEmpty());
  EXPECT_EQ(wave.waveSize(), 0u);
  EXPECT_THAT(log.messages(), ::testing::ElementsAre("Unknown sample format 7, assuming Int16 = 0.",
                                                     "Unknown sampleFormat 7, data was not processed."));
}

TEST(ScopeWave, UntimedRecords) {
  // Declares no samples, so it can live on the stack without RoomyRecord.
  ScopeWave record{};
  record.bwlimit = 0xFFFF;
  record.scopechannel = 0x102;
  EXPECT_EQ(CoreScopeWave(record, true).flags, 1u);
  EXPECT_EQ(CoreScopeWave(record, true).channelbwlimit[0], 0xFF);
  EXPECT_EQ(CoreScopeWave(record, true).channelinput[0], 2);
  // The flag depends on more than the low 16 bits: 0xFFFF sets it, 0x1FFFF does not.
  record.bwlimit = 0x1FFFF;
  EXPECT_EQ(CoreScopeWave(record, true).flags, 0u);
  EXPECT_EQ(CoreScopeWave(record, true).dTicks(), 0u);
}

TEST(ScopeNode, UpdateTimeStampAndSize) {
  auto node = scopeNode();
  auto event = scopeEvent(QXVT_SCOPE_WAVE);
  node.appendData(*event);
  // A marker: updateTimeStamp() rewrites the wave's times but must leave the chunk header alone.
  node.getLastChunkHeader()->changedTimestamp = 3;
  node.updateTimeStamp(77);
  auto const& wave = node.getLastDataChunk().data[0];
  EXPECT_EQ(wave.timestamp, 77u);
  EXPECT_EQ(wave.firstsampletimestamp, 77u);
  EXPECT_EQ(wave.triggertimestamp, 77u);
  EXPECT_EQ(node.getLastChunkHeader()->changedTimestamp, 3u);

  QxDataChunk<CoreScopeWave> chunk;
  EXPECT_EQ(chunk.sizeInBytes(), 0u);
  chunk.data.emplace_back(1.0);
  chunk.data[0].int16Data.reserve(1000);
  // Reserved storage counts, not samples: int16Data is still empty here.
  EXPECT_EQ(chunk.sizeInBytes(), sizeof(CoreScopeWave) + chunk.data[0].int16Data.capacity() * 2);
}

TEST(ScopeNode, GridCellsTakeTheEarlierWave) {
  auto source = scopeNode();
  for (std::uint64_t t : {0u, 10u}) {
    CoreScopeWave wave(1.0);
    wave.timestamp = t;
    source.pushBackChunk(wave);
  }
  ChunkMetaData meta;
  QxData<CoreScopeWave> grid(true);
  // The only grid time is 8. The wave at 10 is nearer, but the cell takes the earlier one, at 0,
  // even in linear mode.
  grid.makeDataChunkResampled(&source, meta, 8, 1, 0, 1, GridMode::linear, GridOperation::replace, false, 0, 1,
                              GridDirection::forward);
  EXPECT_EQ(grid.getLastDataChunk().data[0].timestamp, 0u);
}

}  // namespace
}  // namespace tolva
