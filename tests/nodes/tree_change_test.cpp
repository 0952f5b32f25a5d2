/*
 * Checks nodes that store tree changes and asynchronous replies. Small builders fill the raw
 * records, makeEvent() packs them into an event for a path, and appendData() adds them to the
 * node's last chunk while updating its name, latest time and last value. Timed records bring their
 * own time; untimed ones only advance a counter, once per event. The last two tests resample timed
 * changes onto a grid, by the general path and by the fast one.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_fixture.h"
#include "support/failure_of.h"

#include "base/errors/exception.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::failureOf;
using testing::makeEvent;

TreeChange change(std::uint32_t action, std::string const& name) {
  TreeChange r{};
  r.action = action;
  // The name field has a fixed size: a longer name is cut, and one that fills the field has no NUL
  // at the end. Shorter names are followed by the zeros set above.
  std::memcpy(r.name, name.data(), std::min(name.size(), sizeof(r.name)));
  return r;
}

QXTreeChangeData timedChange(std::uint64_t ts, std::uint32_t action, std::string const& name) {
  QXTreeChangeData r{};
  r.timestamp = ts;
  r.action = action;
  std::memcpy(r.name, name.data(), std::min(name.size(), sizeof(r.name)));
  return r;
}

QXAsyncReply reply(std::uint64_t ts, std::uint16_t command, std::uint16_t result, std::uint32_t tag) {
  QXAsyncReply r{};
  r.timestamp = ts;
  // One more than the timestamp, so that mixing up the two times would be noticed.
  r.sampletimestamp = ts + 1;
  r.command = command;
  r.resultcode = result;
  r.tag = tag;
  return r;
}

QxData<CoreTreeChange> untimedNode() {
  QxData<CoreTreeChange> node(false);
  // Records go into the last chunk, so an untimed event needs one to exist.
  node.resize(1);
  return node;
}

TEST(TreeChangeNode, UntimedEventsCountOneTickEach) {
  auto node = untimedNode();
  auto const three = makeEvent("/Dev1/Tree", QXVT_TREE_CHANGE,
                               std::vector<TreeChange>{change(1, "/a"), change(2, "/b"), change(3, "/c")});
  node.appendData(*three);
  // A reference, so the check after the next append sees the same chunk with what was added.
  auto const& chunk = node.getLastDataChunk();
  ASSERT_EQ(chunk.data.size(), 3u);
  for (auto const& record : chunk.data) EXPECT_EQ(record.timestamp, 0u);
  EXPECT_EQ(chunk.data[1].action, 2u);
  EXPECT_EQ(chunk.data[1].name, "/b");
  // One event is one tick, however many records it carries; the records themselves keep time 0.
  EXPECT_EQ(node.getLatestTimeStamp(), 1u);
  EXPECT_EQ(node.lastValue().name, "/c");
  EXPECT_EQ(node.lastValue().action, 3u);
  // The path was given as /Dev1/Tree: the node keeps its name in lower case.
  EXPECT_EQ(node.getName(), "/dev1/tree");

  // An empty event still counts; records and last value stay.
  node.appendData(*makeEvent("/dev1/tree", QXVT_TREE_CHANGE));
  EXPECT_EQ(node.getLatestTimeStamp(), 2u);
  EXPECT_EQ(chunk.data.size(), 3u);
  EXPECT_EQ(node.lastValue().name, "/c");
  EXPECT_TRUE(std::isnan(node.toDouble()));
}

TEST(TreeChangeNode, TimedEventsKeepTheirTimeAndWarnWhenItGoesBack) {
  QxData<CoreTreeChange> node(true);
  // An empty timed event needs no chunk: only the name is taken.
  node.appendData(*makeEvent("/dev1/tree", QXVT_TREE_CHANGE_DATA));
  EXPECT_EQ(node.getName(), "/dev1/tree");
  EXPECT_EQ(node.size(), 0u);

  node.resize(1);
  // Exactly fills the name field, so reading must stop at the field's size and not search for a
  // NUL.
  std::string const full(32, 'x');
  node.appendData(*makeEvent("/dev1/tree", QXVT_TREE_CHANGE_DATA,
                             std::vector<QXTreeChangeData>{timedChange(500, 1, "/a"), timedChange(600, 2, full)}));
  EXPECT_EQ(node.getLatestTimeStamp(), 600u);
  EXPECT_EQ(node.lastValue().name, full);  // all 32 characters, no NUL needed
  EXPECT_EQ(node.lastValue().timestamp, 600u);

  // Started only now, so that the messages can only come from the append below.
  tolva::testing::LogCapture log;
  node.appendData(*makeEvent("/dev1/tree", QXVT_TREE_CHANGE_DATA, std::vector<QXTreeChangeData>{timedChange(400, 3, "/c")}));
  // The earlier time is warned about but accepted: the record is stored and the latest time goes
  // back to 400. The message shows both in hexadecimal, 0x190 for 400 and 0x258 for 600.
  EXPECT_EQ(node.getLatestTimeStamp(), 400u);
  EXPECT_EQ(node.getLastDataChunk().data.back().action, 3u);
  EXPECT_THAT(log.messages(),
              ::testing::Contains("Illegal timestamp 0x0000000000000190 < 0x0000000000000258 (last) detected."));
}

TEST(TreeChangeNode, RefusedEventsChangeNothing) {
  auto node = untimedNode();
  node.appendData(*makeEvent("/dev1/tree", QXVT_TREE_CHANGE, std::vector<TreeChange>{change(1, "/a")}));

  // Another node's event.
  EXPECT_EQ(failureOf([&] {
              node.appendData(*makeEvent("/dev2/tree", QXVT_TREE_CHANGE, std::vector<TreeChange>{change(2, "/b")}));
            }),
            "Attempting to append data from node `/dev2/tree' to node '/dev1/tree'.");
  // A count that runs past the event's data area.
  auto overfull = makeEvent("/dev1/tree", QXVT_TREE_CHANGE);
  // One record more than fits. Only the count is set, as the refusal has to come before any record
  // is read.
  overfull->count = QX_EVENT_DATA_SIZE / sizeof(TreeChange) + 1;
  EXPECT_THROW(node.appendData(*overfull), QXAPIException);

  // Both refused events left no trace: still the one record, and no tick was counted for them.
  EXPECT_EQ(node.getLastDataChunk().data.size(), 1u);
  EXPECT_EQ(node.getLatestTimeStamp(), 1u);

  // Without a chunk even an empty untimed event fails, after taking the name.
  QxData<CoreTreeChange> bare(false);
  // Differs from the empty timed event above, which needs no chunk. The name is taken before the
  // missing chunk is found, so it stays set in spite of the error.
  EXPECT_EQ(failureOf([&] { bare.appendData(*makeEvent("/dev1/tree", QXVT_TREE_CHANGE)); }),
            "Accessing last data chunk on empty data.");
  EXPECT_EQ(bare.getName(), "/dev1/tree");
}

TEST(AsyncReplyNode, RepliesAreStoredAsTheyCome) {
  QxData<CoreAsyncReply> node(true);
  node.appendData(*makeEvent("/dev1/async", QXVT_ASYNC_REPLY));  // empty: no chunk needed
  node.resize(1);
  node.appendData(*makeEvent("/dev1/async", QXVT_ASYNC_REPLY,
                             std::vector<QXAsyncReply>{reply(100, 4, 0, 7), reply(200, 6, 0xFFFF, 8)}));
  auto const& chunk = node.getLastDataChunk();
  ASSERT_EQ(chunk.data.size(), 2u);
  EXPECT_EQ(chunk.data[0].sampletimestamp, 101u);
  EXPECT_EQ(static_cast<std::uint16_t>(chunk.data[0].command), 4u);
  // The 16-bit result is widened without a sign: 0xFFFF becomes 65535, not -1.
  EXPECT_EQ(static_cast<std::uint32_t>(chunk.data[1].resultcode), 65535u);
  EXPECT_EQ(chunk.data[1].tag, 8u);
  EXPECT_EQ(node.getLatestTimeStamp(), 200u);
  EXPECT_EQ(node.lastValue().tag, 8u);
  EXPECT_TRUE(std::isnan(node.toDouble()));

  // As soon as there is a record to store, a missing chunk is an error.
  QxData<CoreAsyncReply> bare(true);
  EXPECT_THROW(bare.appendData(*makeEvent("/dev1/async", QXVT_ASYNC_REPLY, std::vector<QXAsyncReply>{reply(1, 4, 0, 1)})),
               QXAPIException);
}

// A source of timed tree changes: one chunk, records at the given times.
QxData<CoreTreeChange> changesAt(std::vector<std::uint64_t> const& times, std::uint64_t delta) {
  QxData<CoreTreeChange> node(true);
  node.resize(1);
  std::vector<QXTreeChangeData> records;
  // Action and name are both made from the time, so a grid cell shows which record it was filled
  // from.
  for (auto t : times) records.push_back(timedChange(t, static_cast<std::uint32_t>(t), "/n" + std::to_string(t)));
  node.appendData(*makeEvent("/dev1/tree", QXVT_TREE_CHANGE_DATA, records));
  // Set by hand after the append, because the resampling goes by this spacing when it chooses its
  // path. It must fit the times given: 25 for the general path, 10 for the fast one.
  node.getLastDataChunk().continuousTime.minDelta = delta;
  return node;
}

TEST(TreeChangeGrid, CellsTakeWholeRecordsAndAveragingOnlyCounts) {
  // Grid step 10 on records 25 apart: the general path, the record before
  // each grid time is copied with its own time, also for linear mode.
  auto const source = changesAt({100, 125, 150, 175}, 25);
  QxData<CoreTreeChange> grid(true);
  ChunkMetaData meta;
  EXPECT_TRUE(grid.makeDataChunkResampled(&source, meta, 100, 10, 0, 6, GridMode::linear, GridOperation::replace,
                                          false, 0, 1, GridDirection::forward));
  auto const& cells = grid.getLastDataChunk().data;
  ASSERT_EQ(cells.size(), 6u);
  std::vector<std::uint64_t> stamps;
  for (auto const& c : cells) stamps.push_back(c.timestamp);
  // The grid times run from 100 to 150 in steps of 10. 110 and 120 still take the record at 100,
  // 130 and 140 the one at 125, and 150 hits its record exactly.
  EXPECT_THAT(stamps, ::testing::ElementsAre(100, 100, 100, 125, 125, 150));
  EXPECT_EQ(cells[3].name, "/n125");

  QxData<CoreTreeChange> averaged(true);
  ChunkMetaData counts;
  averaged.makeDataChunkResampled(&source, counts, 100, 10, 0, 6, GridMode::nearest, GridOperation::average, false,
                                  0, 1, GridDirection::forward);
  // Records like these have no average, so the cells keep their defaults, but each still counts
  // the one record that fell to it.
  for (auto const& c : averaged.getLastDataChunk().data) {
    EXPECT_EQ(c.timestamp, 0u);
    EXPECT_TRUE(c.name.empty());
  }
  EXPECT_THAT(counts.cellCounts, ::testing::ElementsAre(1, 1, 1, 1, 1, 1));
  EXPECT_EQ(counts.maxCount, 1u);
}

TEST(TreeChangeGrid, AlignedRecordsLandOnTheirGridPoints) {
  // Spacing and grid step are both 10 and the records lie on grid points, which lets the fast path
  // run; the log message proves that it did.
  auto const source = changesAt({100, 110, 130}, 10);
  QxData<CoreTreeChange> grid(true);
  ChunkMetaData meta;
  tolva::testing::LogCapture log;
  grid.makeDataChunkResampled(&source, meta, 100, 10, 0, 4, GridMode::nearest, GridOperation::replace, false, 0, 1,
                              GridDirection::forward);
  EXPECT_THAT(log.messages(), ::testing::Contains("Ultra fast grid assignment possible"));
  auto const& cells = grid.getLastDataChunk().data;
  EXPECT_EQ(cells[0].name, "/n100");
  EXPECT_EQ(cells[1].name, "/n110");
  // No record lies at 120. The fast path leaves that cell empty with a count of 0, where the
  // general path would repeat the earlier record.
  EXPECT_TRUE(cells[2].name.empty());
  EXPECT_EQ(cells[3].name, "/n130");
  EXPECT_THAT(meta.cellCounts, ::testing::ElementsAre(1, 1, 0, 1));
}

}  // namespace
}  // namespace tolva
