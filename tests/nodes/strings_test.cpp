/*
 * Checks nodes whose values are strings, with and without a timestamp, and nodes of plain integers
 * fed by an event type without a record of its own. Two builders lay out byte array records in an
 * event, which appendData() turns into one value in the node's last chunk. The later tests cover
 * splitting and resampling, where values can only be taken whole or not at all.
 */
#include <cmath>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "event_fixture.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

// The length goes into the record, so embedded NULs survive. The caller must keep bytes small
// enough for the event's data area, as the copy does not check it.
std::unique_ptr<QXEvent> byteArrayEvent(std::string const& bytes, std::uint32_t count = 1) {
  auto event = testing::makeEvent("/dev1/text", QXVT_BYTE_ARRAY);
  auto* record = reinterpret_cast<QXByteArray*>(event->data);
  record->length = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(record->bytes, bytes.data(), bytes.size());
  event->count = count;
  return event;
}

std::unique_ptr<QXEvent> byteArrayTsEvent(std::uint64_t timestamp, std::string const& bytes) {
  auto event = testing::makeEvent("/dev1/text", QXVT_BYTE_ARRAY_TS);
  auto* record = reinterpret_cast<QXByteArrayTS*>(event->data);
  record->timestamp = timestamp;
  record->length = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(record->bytes, bytes.data(), bytes.size());
  event->count = 1;
  return event;
}

TEST(StringNodes, OneValuePerEventWithEveryByte) {
  QxData<std::string> node(false);
  node.resize(1);
  // The explicit length 3 keeps the bytes after the NUL, and the event count of 3 must still give
  // one value.
  node.appendData(*byteArrayEvent(std::string("a\0c", 3), 3));
  node.appendData(*byteArrayEvent(""));
  auto const& data = node.getLastDataChunk().data;
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0], std::string("a\0c", 3));
  EXPECT_EQ(data[1], "");
  EXPECT_TRUE(std::isnan(node.toDouble()));

  node.appendData(*byteArrayTsEvent(500, "xy"));
  EXPECT_EQ(node.getLatestTimeStamp(), 500u);
  EXPECT_EQ(node.lastValue(), "xy");
}

TEST(StringNodes, TimestampsGoingBackAreStoredWithAWarning) {
  tolva::testing::LogCapture log;
  QxData<CoreString> node(true);
  node.resize(1);
  node.appendData(*byteArrayTsEvent(500, "a"));
  node.appendData(*byteArrayTsEvent(400, "b"));
  EXPECT_EQ(node.getLatestTimeStamp(), 400u);
  EXPECT_EQ(node.getLastDataChunk().data.size(), 2u);
  EXPECT_THAT(log.messages(), ::testing::Contains(::testing::HasSubstr("Illegal timestamp")));

  // An untimed event is stored with time 0 but does not pull the node's latest time back from 400.
  node.appendData(*byteArrayEvent("untimed"));
  EXPECT_EQ(node.getLast().timestamp, 0u);
  EXPECT_EQ(node.getLatestTimeStamp(), 400u);
}

TEST(StringNodes, LengthPastTheDataAreaIsRefused) {
  QxData<std::string> node(false);
  node.resize(1);
  auto event = byteArrayEvent("abc");
  // The length field itself takes part of the data area, so a length equal to the whole area runs
  // past its end. The check comes before anything is stored: the node has not even taken the
  // event's name.
  reinterpret_cast<QXByteArray*>(event->data)->length = QX_EVENT_DATA_SIZE;
  EXPECT_THROW(node.appendData(*event), QXAPIException);
  EXPECT_EQ(node.getName(), "");
  EXPECT_TRUE(node.emptyChunks());
}

TEST(UntypedNodes, CountValuesPerEvent) {
  QxData<std::uint64_t> node(false);
  node.resize(1);
  node.appendData(*testing::makeEvent("/dev1/u", 99, std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(node.lastValue(), 5u);
  // An event without values leaves the last value as it was, but once the node is cleared even
  // such an event is refused.
  node.appendData(*testing::makeEvent("/dev1/u", 99, std::vector<std::uint64_t>{}));
  EXPECT_EQ(node.lastValue(), 5u);
  node.clear();
  EXPECT_THROW(node.appendData(*testing::makeEvent("/dev1/u", 99, std::vector<std::uint64_t>{})), QXAPIException);
}

TEST(UntypedNodes, SplitCopiesTheFirstChunkPerPairOfTransitions) {
  QxData<std::uint64_t> node(true);
  node.resize(2);
  // Goes into the second, last chunk, so it would show up in a piece if split() took the wrong
  // chunk.
  node.pushBackChunk(std::uint64_t{9});
  (*node.begin())->data = {1, 2};
  node.setLastValue(9);
  for (std::size_t transitions : {0u, 1u, 2u, 3u, 4u, 5u}) {
    std::vector<std::shared_ptr<QxNode>> output;
    node.split(output, StreamingTransitions(transitions), "dev1");
    // A started pair counts as a whole one: 0 transitions give no piece, 1 and 2 give one, 3 and 4
    // two, 5 three.
    ASSERT_EQ(output.size(), (transitions + 1) / 2) << transitions;
    for (auto const& piece : output) {
      auto typed = std::dynamic_pointer_cast<QxData<std::uint64_t>>(piece);
      EXPECT_EQ(typed->getLastDataChunk().data, (std::vector<std::uint64_t>{1, 2}));
      EXPECT_EQ(typed->lastValue(), 9u);
      EXPECT_TRUE(typed->isTimestamped());
    }
  }
  ChunkMetaData meta;
  // Plain integers have no grid form: both calls return false and leave the counts and the node's
  // chunks untouched.
  EXPECT_FALSE(node.makeDataChunkResampled(&node, meta, 0, 1, 0, 2, GridMode::linear, GridOperation::replace, true,
                                           0, 1, GridDirection::forward));
  EXPECT_FALSE(node.makeDataChunk(&node, 0, 10, 0, false));
  EXPECT_TRUE(meta.cellCounts.empty());
  EXPECT_EQ(node.size(), 2u);
}

TEST(StringNodes, GridCellsTakeWholeValues) {
  auto source = std::make_shared<QxData<CoreString>>(true);
  source->resize(1);
  source->pushBackChunk(CoreString(0, "zero"));
  source->pushBackChunk(CoreString(10, "ten"));
  ChunkMetaData meta;
  QxData<CoreString> grid(true);
  grid.makeDataChunkResampled(source.get(), meta, 8, 1, 0, 1, GridMode::linear, GridOperation::replace, false, 0, 1,
                              GridDirection::forward);
  // Grid time 8 lies between the two strings; the earlier is taken, though 10 is nearer.
  EXPECT_EQ(grid.getLastDataChunk().data[0].value, "zero");
  EXPECT_EQ(grid.getLastDataChunk().data[0].timestamp, 0u);

  ChunkMetaData averaged;
  QxData<CoreString> none(true);
  none.makeDataChunkResampled(source.get(), averaged, 8, 1, 0, 1, GridMode::linear, GridOperation::average, false, 0,
                              1, GridDirection::forward);
  // Strings cannot be averaged, so the cell keeps its default value, yet the hit is still counted.
  EXPECT_EQ(none.getLastDataChunk().data[0].value, "");
  EXPECT_EQ(averaged.cellCounts[0], 1u);
}

}  // namespace
}  // namespace tolva
