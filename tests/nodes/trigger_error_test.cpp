/*
 * Feeds hand-built events to trigger and error nodes and checks what they store, what they refuse
 * and which last value they are left with. An event from makeEvent or errorEvent goes through
 * appendData into the node's last chunk, so a node needs resize(1) before it can take records.
 * What an error node does also depends on the poll flags set before the append. The grid tests
 * take another route: recordNode wraps plain records as a source, and makeDataChunkResampled fills
 * the grid's cells from it and writes a count for each cell into the ChunkMetaData.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/client_exceptions.h"
#include "event_fixture.h"
#include "node_builders.h"
#include "nodes/poll_flags.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_error.h"
#include "nodes/samples/core_samples.h"
#include "support/failure_of.h"

namespace tolva {
namespace {

using ::testing::HasSubstr;

// Time, sampletick and dio follow from ts, so a check can tell which record it sees and whether
// its fields belong together: trig(90) has sampletick 180 and dio 90. The other fields are
// constant.
QXTrigSample trig(std::uint64_t ts) {
  return {ts, ts * 2, 1, 2, 3, static_cast<std::uint32_t>(ts), 5, 0};
}

TEST(TriggerNode, AppendsEveryRecordAsItComes) {
  QxData<CoreTriggerSample> node(true);
  node.resize(1);
  // Neither the poll flags nor the equisampled flag bring hole handling here.
  node.setEquiSampled(true);
  node.setPollFlags(static_cast<PollFlags>(FILL | DETECT | THROW));
  node.appendData(*testing::makeEvent("/Dev1/trigs/0", QXVT_TRIG_SAMPLE, std::vector{trig(10), trig(20)}));
  // Any value type is read as trigger records.
  node.appendData(*testing::makeEvent("/dev1/trigs/0", QXVT_ERROR, std::vector{trig(90)}));
  // Two records came from the first event and one from the second. The name is kept in lower case,
  // so "/Dev1/trigs/0" and "/dev1/trigs/0" count as the same origin.
  auto const& data = node.getLastDataChunk().data;
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[2].timestamp, 90u);
  EXPECT_EQ(data[2].sampletick, 180u);
  EXPECT_EQ(data[2].dio, 90u);
  EXPECT_EQ(data[2].sequenceindex, 5u);
  EXPECT_EQ(node.getLatestTimeStamp(), 90u);
  EXPECT_EQ(node.lastValue().awgtrigger, 3u);
  EXPECT_EQ(node.lastValue().timestamp, 90u);
  EXPECT_EQ(node.getName(), "/dev1/trigs/0");
  EXPECT_TRUE(std::isnan(node.toDouble()));
}

TEST(TriggerNode, RefusesBadEventsBeforeAnythingChanges) {
  QxData<CoreTriggerSample> node(true);
  node.resize(1);
  node.appendData(*testing::makeEvent("/dev1/trigs/0", QXVT_TRIG_SAMPLE, std::vector{trig(10)}));

  auto pastItsData = testing::makeEvent("/dev1/trigs/0", QXVT_TRIG_SAMPLE);
  // The division gives the number of whole records that fit into the data area; one more is the
  // smallest count that must be refused.
  pastItsData->count = QX_EVENT_DATA_SIZE / sizeof(QXTrigSample) + 1;
  EXPECT_THAT(testing::failureOf([&] { node.appendData(*pastItsData); }), HasSubstr("claims"));
  EXPECT_THROW(node.appendData(*testing::makeEvent("/dev2/trigs/0", QXVT_TRIG_SAMPLE)), Exception);

  // Both refusals come before any write, so the chunk, the last value and the latest time still
  // show the record at 10.
  ASSERT_EQ(node.getLastDataChunk().data.size(), 1u);
  EXPECT_EQ(node.lastValue().timestamp, 10u);
  EXPECT_EQ(node.getLatestTimeStamp(), 10u);

  // A node without a chunk still takes its name from an event without records. The first real
  // record throws, as there is no chunk to hold it.
  QxData<CoreTriggerSample> noChunk(true);
  noChunk.appendData(*testing::makeEvent("/dev1/trigs/1", QXVT_TRIG_SAMPLE));
  EXPECT_EQ(noChunk.getName(), "/dev1/trigs/1");
  EXPECT_THROW(noChunk.appendData(*testing::makeEvent("/dev1/trigs/1", QXVT_TRIG_SAMPLE, std::vector{trig(1)})),
               QXAPIException);
}

TEST(TriggerGrid, CellsHoldWholeSamplesOrNothing) {
  std::vector<CoreTriggerSample> sparse;
  for (std::uint64_t t : {100, 130, 160, 400, 430}) sparse.emplace_back(trig(t));
  auto source = testing::recordNode(sparse);
  QxData<CoreTriggerSample> grid(true);
  ChunkMetaData meta;
  // Grid times 90 .. 450 in steps of 30: 90 lies before the first sample, 180 to
  // 390 inside the hole from 160 to 400, and 450 has no later sample.
  grid.makeDataChunkResampled(source.get(), meta, 90, 30, 0, 13, GridMode::linear, GridOperation::replace, false, 0,
                              1, GridDirection::forward);
  auto const& cells = grid.getLastDataChunk().data;
  std::vector<std::uint64_t> times;
  for (auto const& c : cells) times.push_back(c.timestamp);
  // Linear mode does not blend records. A grid time between two samples takes the earlier one
  // whole: 120 takes 100, 150 takes 130 and 420 takes 400. That is why sampletick in cell 2 is 2 *
  // 130 = 260.
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 100, 130, 0, 0, 0, 0, 0, 0, 0, 0, 400, 0}));
  EXPECT_EQ(cells[2].sampletick, 260u);
  EXPECT_EQ(meta.cellCounts[0], 0u);
  EXPECT_EQ(meta.cellCounts[5], 0u);
  EXPECT_EQ(meta.cellCounts[11], 1u);

  // Trigger records are not averaged: with stdev even the cells that had a sample stay zero, while
  // the counts match those of the replace run.
  QxData<CoreTriggerSample> averaged(true);
  ChunkMetaData averageMeta;
  averaged.makeDataChunkResampled(source.get(), averageMeta, 90, 30, 0, 13, GridMode::linear, GridOperation::stdev,
                                  false, 0, 1, GridDirection::forward);
  for (auto const& c : averaged.getLastDataChunk().data) EXPECT_EQ(c.timestamp, 0u);
  EXPECT_EQ(averageMeta.cellCounts, meta.cellCounts);

  // Samples lie 10 apart and the grid step is 100, so many fall to one cell. Such a cell gets the
  // grid time and no other field; a copied sample would show sampletick 200.
  std::vector<CoreTriggerSample> dense;
  for (std::uint64_t t = 0; t <= 300; t += 10) dense.emplace_back(trig(t));
  QxData<CoreTriggerSample> denseGrid(true);
  ChunkMetaData denseMeta;
  denseGrid.makeDataChunkResampled(testing::recordNode(dense).get(), denseMeta, 100, 100, 0, 1, GridMode::nearest,
                                   GridOperation::replace, false, 0, 1, GridDirection::forward);
  auto const& cell = denseGrid.getLastDataChunk().data[0];
  EXPECT_EQ(cell.timestamp, 100u);
  EXPECT_EQ(cell.sampletick + cell.trigger + cell.missedtriggers + cell.awgtrigger + cell.dio + cell.sequenceindex, 0u);
}

// ---- error records ---------------------------------------------------------------

struct ErrorSpec {
  std::uint64_t timestamp;
  char const* path;
  char const* category;
  std::uint32_t code;
  QXErrorKind_enum kind;
  char const* message;  // at most 4 bytes when more records follow
};

// An error event whose records lie sizeof(QXError) apart; the last record's
// message runs on into the data area.
std::unique_ptr<QXEvent> errorEvent(std::string const& path, std::vector<ErrorSpec> const& specs,
                                    std::uint32_t valueType = QXVT_ERROR) {
  auto event = testing::makeEvent(path, valueType);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto* record = reinterpret_cast<QXError*>(event->data + i * sizeof(QXError));
    // Records are written front to back, so this also wipes whatever a longer message of the
    // previous record left here. It also ends the strings below, since strncpy stops one byte
    // short of each field.
    std::memset(record, 0, sizeof(QXError));
    record->timestamp = specs[i].timestamp;
    std::strncpy(record->path, specs[i].path, sizeof(record->path) - 1);
    std::strncpy(record->category, specs[i].category, sizeof(record->category) - 1);
    record->code = specs[i].code;
    record->kind = specs[i].kind;
    // The length leaves out the terminating zero, so the reader has to go by it and not by a
    // string end.
    record->message.length = static_cast<std::uint32_t>(std::strlen(specs[i].message));
    std::memcpy(record->message.bytes, specs[i].message, record->message.length);
  }
  event->count = static_cast<std::uint32_t>(specs.size());
  return event;
}

// The order matters: "slow" has the 4 bytes allowed before another record, while "gone for good"
// is longer and must come last. The mixed-case path shows lower-casing, the empty one an error
// without a node.
std::vector<ErrorSpec> const twoErrors{
    {5, "/DEV1/Demods/0/Rate", "qx:kernel", 3, QX_ERROR_KIND_TIMEOUT, "slow"},
    {9, "", "qx:kernel", 4, QX_ERROR_KIND_NOT_FOUND, "gone for good"},
};

// The node comes with one chunk and its flags set, ready for appendData.
std::unique_ptr<QxData<CoreError>> errorNode(std::uint32_t flags) {
  auto node = std::make_unique<QxData<CoreError>>(true);
  node->resize(1);
  node->setPollFlags(static_cast<PollFlags>(flags));
  return node;
}

TEST(ErrorNode, KeptOnlyWhenThePollDetects) {
  for (std::uint32_t flags : {0u, 4u}) {
    auto node = errorNode(flags);
    // Not even the origin is checked.
    node->appendData(*errorEvent("/dev9/errors", twoErrors));
    EXPECT_TRUE(node->emptyChunks()) << flags;
    EXPECT_EQ(node->getName(), "") << flags;
  }

  auto node = errorNode(DETECT);
  // The errors carry times 5 and 9, yet the latest time stays 77: unlike trigger records, errors
  // do not move the node's clock. Only the last value follows them.
  node->setNodeLastTimeStamp(77);
  node->appendData(*errorEvent("/Dev1/Errors", twoErrors));
  auto const& data = node->getLastDataChunk().data;
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].path, "/dev1/demods/0/rate");
  EXPECT_EQ(data[0].error.message, "slow");
  EXPECT_EQ(data[0].error.kind, ErrorKind::timeout);
  EXPECT_EQ(data[1].error.message, "gone for good");
  EXPECT_EQ(node->lastValue().timestamp, 9u);
  EXPECT_EQ(node->lastValue().error.code, 4u);
  EXPECT_EQ(node->getLatestTimeStamp(), 77u);
  EXPECT_EQ(node->getName(), "/dev1/errors");
  EXPECT_TRUE(std::isnan(node->toDouble()));
  // The second argument is the record's index in the event, so 1 reads the time of the second
  // error.
  EXPECT_EQ(node->getTimeStamp(*errorEvent("/dev1/errors", twoErrors), 1), 9u);

  // Another value type: only the origin check and the name.
  node->appendData(*testing::makeEvent("/DEV1/ERRORS", QXVT_TRIG_SAMPLE, std::vector{trig(1)}));
  EXPECT_EQ(node->getLastDataChunk().data.size(), 2u);
  // With DETECT set the origin counts: an event from another device throws, where a node without
  // the flag ignored it.
  EXPECT_THROW(node->appendData(*errorEvent("/dev2/errors", twoErrors)), Exception);
}

TEST(ErrorNode, ThrowFlagRaisesTheFirstErrorAfterStoringIt) {
  struct Case {
    ErrorSpec spec;
    QXResult_enum expected;
    char const* text;
  };
  // The category and kind choose the result code. A kernel timeout maps to the timeout result, a
  // kernel "not found" to the general error, and an "qx:api" error passes its own code on, 0x8008
  // = 32776. The text names the path only if there is one.
  Case const cases[] = {
      {{5, "/dev1/x", "qx:kernel", 3, QX_ERROR_KIND_TIMEOUT, "slow"}, QX_ERROR_TIMEOUT,
       "Error in '/dev1/x': slow (qx:kernel:3)"},
      {{5, "", "qx:kernel", 3, QX_ERROR_KIND_NOT_FOUND, "gone"}, QX_ERROR_GENERAL, "gone (qx:kernel:3)"},
      {{5, "", "qx:api", 0x8008, QX_ERROR_KIND_INTERNAL, "api"}, static_cast<QXResult_enum>(0x8008),
       "api (qx:api:32776)"},
  };
  for (auto const& c : cases) {
    auto node = errorNode(DETECT | THROW);
    try {
      node->appendData(*errorEvent("/dev1/errors", {c.spec, twoErrors[1]}));
      // Reached only when appendData returns normally, so a missing throw fails the test instead
      // of passing unseen.
      ADD_FAILURE() << "no exception";
    } catch (ApiServerException const& e) {
      EXPECT_EQ(e.code().value(), static_cast<int>(c.expected)) << c.text;
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
    // The first record stays stored, the second never arrives, the last value is untouched.
    ASSERT_EQ(node->getLastDataChunk().data.size(), 1u);
    EXPECT_EQ(node->getLastDataChunk().data[0].error.message, c.spec.message);
    // The throw leaves appendData before the last value is set, so it still has its default time 0
    // and empty message.
    EXPECT_EQ(node->lastValue().timestamp, 0u);
    EXPECT_TRUE(node->lastValue().error.message.empty());
  }
}

TEST(ErrorNode, RecordsRunningPastTheEventAreRefused) {
  auto node = errorNode(DETECT);
  // This stored record is the state that both refused events below must leave unchanged.
  node->appendData(*errorEvent("/dev1/errors", {twoErrors[0]}));

  auto tooMany = errorEvent("/dev1/errors", twoErrors);
  tooMany->count = QX_EVENT_DATA_SIZE / sizeof(QXError) + 1;
  EXPECT_THROW(node->appendData(*tooMany), QXAPIException);

  // A message length that reaches past the data area, behind a good record.
  auto longMessage = errorEvent("/dev1/errors", twoErrors);
  // The length equals the whole data area, so from inside the second record it must run past the
  // end, wherever the record starts.
  reinterpret_cast<QXError*>(longMessage->data + sizeof(QXError))->message.length = QX_EVENT_DATA_SIZE;
  EXPECT_THAT(testing::failureOf([&] { node->appendData(*longMessage); }),
              HasSubstr("claims a message of 4194304 bytes"));

  // The first record of the refused event was good, yet the size stays 1: all records are checked
  // before one is stored. The message alone would not show this, as both events begin with "slow".
  ASSERT_EQ(node->getLastDataChunk().data.size(), 1u);
  EXPECT_EQ(node->lastValue().error.message, "slow");
}

TEST(ErrorNode, ClearedChunkKeepsTheLastRecordAsLastValue) {
  auto node = errorNode(DETECT);
  // A non-zero time makes the reset to 0 by clearLastBuffer visible.
  node->getLastChunkHeader()->createdTimestamp = 3;
  node->appendData(*errorEvent("/dev1/errors", twoErrors));
  node->clearLastBuffer();
  EXPECT_TRUE(node->getLastDataChunk().data.empty());
  EXPECT_EQ(node->getLastChunkHeader()->createdTimestamp, 0u);
  EXPECT_EQ(node->lastValue().error.message, "gone for good");
  EXPECT_EQ(node->lastValue().error.category, "qx:kernel");
}

TEST(ErrorGrid, DenseOrAveragedCellsAreEmptyRecords) {
  std::vector<CoreError> dense;
  for (std::uint64_t t = 0; t <= 300; t += 10) {
    CoreError e;
    e.timestamp = t;
    e.path = "/dev1/x";
    e.error = RemoteErrorCode{"qx:kernel", 3, "text", ErrorKind::internal};
    dense.push_back(e);
  }
  auto source = testing::recordNode(dense);
  QxData<CoreError> grid(true);
  ChunkMetaData meta;
  // The two calls fill one chunk of 2 rows by 2 cells: this one writes row 0, the next row 1. The
  // second must keep the first row, since the cells are checked only after both.
  grid.makeDataChunkResampled(source.get(), meta, 100, 100, 0, 2, GridMode::nearest, GridOperation::replace, false, 0,
                              2, GridDirection::forward);
  grid.makeDataChunkResampled(source.get(), meta, 100, 100, 0, 2, GridMode::nearest, GridOperation::average, false, 1,
                              2, GridDirection::forward);
  auto const& cells = grid.getLastDataChunk().data;
  ASSERT_EQ(cells.size(), 4u);
  // Cell 1 is the second of row 0, at grid time 100 + 1 * 100 = 200; it has that time but none of
  // the source's strings or its code 3.
  EXPECT_EQ(cells[1].timestamp, 200u);
  EXPECT_TRUE(cells[1].path.empty() && cells[1].error.category.empty() && cells[1].error.message.empty());
  EXPECT_EQ(cells[1].error.code, 0u);
  // Cell 3 ends the averaged row, where even the time stays 0. Its count is still 1, so an empty
  // record does not mean that no data was there.
  EXPECT_EQ(cells[3].timestamp, 0u);
  EXPECT_EQ(meta.cellCounts, (std::vector<std::uint32_t>{1, 1, 1, 1}));
}

}  // namespace
}  // namespace tolva
