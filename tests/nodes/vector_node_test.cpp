/*
 * Builds vector events in memory, appends them to QxData nodes and checks which records end up in
 * the node's last chunk. Frames are described by FrameSpec or wholeTransfer, vectorEvent lays them
 * out in an event, and appendData joins the blocks and stores a record once a transfer is finished
 * or has failed. The core node comes first, with multi-block, failed, malformed and shared-buffer
 * cases, then the record types that convert samples or decode an extra header by version, and last
 * the resampling of scope records onto a grid. A node carries its state from one append to the
 * next, so the order of the appends within a test matters.
 */
#include <cmath>
#include <complex>
#include <cstring>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "raw_bytes.h"
#include "support/failure_of.h"
#include "vector_frames.h"

#include "base/errors/exception.h"
#include "nodes/qx_data.h"
#include "nodes/vector/core_vector_data.h"
#include "nodes/vector/rhv_vector_data.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::bytesOf;
using testing::failureOf;
using testing::FrameSpec;
using testing::vectorEvent;
using testing::wholeTransfer;

constexpr char const* kPath = "/dev1/vec";

// Reads the payload back as 32-bit values, since a record keeps it as plain bytes: 12 bytes give 3
// values. The copy is skipped for an empty payload, where the data pointers may be null.
std::vector<std::uint32_t> u32Of(CoreVectorData const& record) {
  std::vector<std::uint32_t> values(record.vectorData()->size() / 4);
  if (!values.empty()) std::memcpy(values.data(), record.vectorData()->data(), values.size() * 4);
  return values;
}

TEST(VectorNode, FinishedTransfersAreStoredAndTheLastValueStartsAfresh) {
  QxData<CoreVectorData> node(true);  // no chunk: the first record adds one
  // An event without frames still gives the node its path, but adds neither a record nor a chunk.
  node.appendData(*vectorEvent(kPath, QXVT_VECTOR_DATA, {}));
  EXPECT_EQ(node.getName(), kPath);
  EXPECT_EQ(node.size(), 0u);

  node.appendData(*vectorEvent(kPath, QXVT_VECTOR_DATA, {wholeTransfer(500, {}, bytesOf<std::uint32_t>({1, 2, 3}))}));
  ASSERT_EQ(node.size(), 1u);
  // The reference is taken once and read again after later appends. This works because those
  // appends go into the same chunk, so `records` shows its growing size.
  auto const& records = node.getLastDataChunk().data;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].timestamp, 500u);
  EXPECT_THAT(u32Of(records[0]), ::testing::ElementsAre(1, 2, 3));
  EXPECT_EQ(node.getLatestTimeStamp(), 500u);
  // appendData stores the record in the chunk only. The last value keeps its default time stamp 0
  // and empty payload, even after a finished transfer.
  EXPECT_EQ(node.lastValue().timestamp, 0u);
  EXPECT_TRUE(node.lastValue().vectorData()->empty());
  EXPECT_TRUE(std::isnan(node.toDouble()));

  // A transfer of two blocks over two events: the first event stores nothing.
  FrameSpec first;
  first.timestamp = 600;
  // The total counts elements, not bytes. This block brings 2 of the 4 at offset 0, and the second
  // brings the other 2 at offset 2, so only the second completes the transfer (2 + 2 = 4) and
  // leads to a record.
  first.total = 4;
  first.data = bytesOf<std::uint32_t>({7, 8});
  FrameSpec second = first;
  second.block = 1;
  second.offset = 2;
  second.data = bytesOf<std::uint32_t>({9, 10});
  node.appendData(*vectorEvent(kPath, QXVT_VECTOR_DATA, {first}));
  EXPECT_EQ(records.size(), 1u);
  node.appendData(*vectorEvent(kPath, QXVT_VECTOR_DATA, {second}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(u32Of(records[1]), ::testing::ElementsAre(7, 8, 9, 10));
  EXPECT_EQ(node.getLatestTimeStamp(), 600u);
}

TEST(VectorNode, SeveralFramesOfOneEvent) {
  QxData<CoreVectorData> node(true);
  FrameSpec a;
  a.timestamp = 10;
  // Three one-byte elements in two blocks: `a` brings one at offset 0, `b` two at offset 1. The
  // transfer in `empty` has a total of 0 and so is complete with its only frame, which gives a
  // second record without payload.
  a.total = 3;
  a.type = QXVET_UINT8;  // odd payload sizes: the next frame is found all the same
  a.data = {1};
  FrameSpec b = a;
  b.block = 1;
  b.offset = 1;
  b.data = {2, 3};
  auto const empty = wholeTransfer(20, {}, {}, {0, 0, 0}, QXVET_UINT8);
  node.appendData(*vectorEvent(kPath, QXVT_VECTOR_DATA, {a, b, empty}));
  auto const& records = node.getLastDataChunk().data;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(*records[0].vectorData(), ::testing::ElementsAre(1, 2, 3));
  EXPECT_EQ(records[1].timestamp, 20u);
  EXPECT_TRUE(records[1].vectorData()->empty());
}

TEST(VectorNode, FailedAndBrokenTransfers) {
  QxData<CoreVectorData> node(true);
  node.resize(1);
  tolva::testing::LogCapture log;

  auto failed = wholeTransfer(700, {}, {});
  // The failed transfer brings no elements, only the flag and its time stamp. It is stored all the
  // same, so a reader of the chunk can see when a transfer failed instead of finding a gap.
  failed.flags = QX_VECTOR_TRANSFER_FAILED;
  node.appendData(*vectorEvent(kPath, QXVT_VECTOR_DATA, {failed}));
  auto const& records = node.getLastDataChunk().data;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, QX_VECTOR_TRANSFER_FAILED);
  EXPECT_EQ(records[0].timestamp, 700u);
  EXPECT_TRUE(records[0].hasTransferError());
  EXPECT_FALSE(records[0].receivedValidData());
  EXPECT_TRUE(records[0].vectorData()->empty());

  // A later block arriving first is logged and dropped, and so is the rest of
  // its transfer; the next block 0 starts cleanly.
  FrameSpec stray;
  stray.block = 1;
  // By count alone this block would complete the transfer, as offset 1 plus one element makes the
  // total of 2. It is dropped because no block 0 came before it.
  stray.total = 2;
  stray.offset = 1;
  stray.data = bytesOf<std::uint32_t>({1});
  node.appendData(*vectorEvent(kPath, QXVT_VECTOR_DATA, {stray}));
  EXPECT_EQ(records.size(), 1u);
  EXPECT_THAT(log.messages(), ::testing::Contains("Vector transfer: received non-zero block 1 as the first block"));
  node.appendData(*vectorEvent(kPath, QXVT_VECTOR_DATA, {wholeTransfer(800, {}, bytesOf<std::uint32_t>({5}))}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(u32Of(records[1]), ::testing::ElementsAre(5));
}

TEST(VectorNode, EventsWhoseFramesRunPastTheirDataAreRefusedWholly) {
  QxData<CoreVectorData> node(true);
  // Stores one good record first, so that the checks at the end can tell a refused event from one
  // that was stored in part.
  node.appendData(*vectorEvent(kPath, QXVT_VECTOR_DATA, {wholeTransfer(5, {}, bytesOf<std::uint32_t>({1}))}));

  // Two good frames, then a count that claims frames beyond the data area.
  auto event = vectorEvent(kPath, QXVT_VECTOR_DATA,
                           {wholeTransfer(6, {}, bytesOf<std::uint32_t>({2})), wholeTransfer(7, {}, {})});
  // The event holds two frames, which vectorEvent had counted as 2. Neither of them may be stored
  // although both are valid by themselves: the record count checked at the end stays at 1, so all
  // frames have to be checked before the first one is taken.
  event->count = 0xFFFFFFFFu;
  EXPECT_THROW(node.appendData(*event), QXAPIException);

  // A frame whose element count runs past the data area.
  auto big = vectorEvent(kPath, QXVT_VECTOR_DATA, {wholeTransfer(8, {}, bytesOf<std::uint32_t>({3}))});
  auto* frame = reinterpret_cast<QXVectorData*>(big->data);
  // This many 4-byte elements would fill the whole data area by themselves, and the frame's own
  // header needs room too, so the claim cannot fit. The total is set to the same number to keep
  // the frame consistent as a transfer in one block, which leaves its size as the reason for the
  // refusal.
  frame->blockElements = QX_EVENT_DATA_SIZE / 4;
  frame->totalElements = frame->blockElements;
  EXPECT_EQ(failureOf([&] { node.appendData(*big); }),
            "Vector event for '/dev1/vec': frame 0 claims 1048576 elements, more than the data area holds");

  auto const& records = node.getLastDataChunk().data;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].timestamp, 5u);
  EXPECT_EQ(node.lastValue().timestamp, 0u);
}

TEST(VectorNode, AssembledRecordsShareBuffersWithoutLettingTransfersOverwriteThem) {
  QxData<CoreVectorData> node(true);
  std::vector<CoreVectorData> none;
  tolva::testing::LogCapture log;
  // An empty list is only logged, even though the node has no chunk yet. The path at the end of
  // the message is blank because no event has named this node.
  node.appendNodeData(none);
  EXPECT_THAT(log.messages(), ::testing::Contains("Received empty data for path "));
  std::vector<CoreVectorData> one{CoreVectorData(std::vector<std::uint32_t>{4, 5})};
  one[0].timestamp = 90;
  // appendData adds a missing chunk by itself, appendNodeData does not. A caller has to make one
  // first, as resize(1) does below.
  EXPECT_THROW(node.appendNodeData(one), QXAPIException);  // no chunk

  node.resize(1);
  node.appendNodeData(one);
  auto const& records = node.getLastDataChunk().data;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(node.getLatestTimeStamp(), 90u);
  // Compares the buffers themselves, not their contents. Unlike appendData, appendNodeData also
  // updates the last value, which then shares its buffer with the stored record.
  EXPECT_EQ(node.lastValue().vectorData(), records[0].vectorData());

  // A copy shares the chunks: what either appends, both see.
  QxData<CoreVectorData> copy(node);
  copy.appendData(*vectorEvent(kPath, QXVT_VECTOR_DATA, {wholeTransfer(100, {}, bytesOf<std::uint32_t>({6}))}));
  node.appendData(*vectorEvent(kPath, QXVT_VECTOR_DATA, {wholeTransfer(110, {}, bytesOf<std::uint32_t>({7}))}));
  ASSERT_EQ(records.size(), 3u);
  // Record 0 still has its own values after two more transfers, one through each node. A transfer
  // that wrote into a buffer already handed to a record would change 4, 5 or 6 here.
  EXPECT_THAT(u32Of(records[0]), ::testing::ElementsAre(4, 5));
  EXPECT_THAT(u32Of(records[1]), ::testing::ElementsAre(6));
  EXPECT_THAT(u32Of(records[2]), ::testing::ElementsAre(7));

  // A single-record node leaves its last value default and shares the buffers.
  QxData<CoreVectorData> single(true, records[2]);
  EXPECT_EQ(single.getLastDataChunk().data[0].vectorData(), records[2].vectorData());
  EXPECT_EQ(single.lastValue().timestamp, 0u);
}

TEST(WaveformNode, IntegersBecomeComplexSamples) {
  QxData<RhvWaveformVectorData> node(true);
  // The value that becomes 1.0 after the conversion; its negative becomes -1.0. The integers are
  // taken in pairs as real and imaginary part, so {full, -full, 0, full} gives (1, -1) and (0, 1).
  constexpr std::int32_t full = 131071;
  auto const words = bytesOf<std::int32_t>({full, -full, 0, full});
  node.appendData(*vectorEvent(kPath, QXVT_RHV_WAVEFORM_VECTOR_DATA, {wholeTransfer(10, {}, words)}));
  // Five values: the odd last one has no partner and is left out.
  node.appendData(
      *vectorEvent(kPath, QXVT_RHV_WAVEFORM_VECTOR_DATA, {wholeTransfer(20, {}, bytesOf<std::int32_t>({full, 0, 0, -full, 9}))}));
  // A transfer with time stamp 0 is kept as it came.
  node.appendData(*vectorEvent(kPath, QXVT_RHV_WAVEFORM_VECTOR_DATA, {wholeTransfer(0, {}, words)}));

  auto const& records = node.getLastDataChunk().data;
  ASSERT_EQ(records.size(), 3u);
  // Used for records 0 and 1 only, whose payload has already been converted to complex doubles of
  // 16 bytes. The five integers of the second transfer, 20 bytes, come out as two samples, 32
  // bytes.
  auto complexOf = [](CoreVectorData const& r) {
    std::vector<std::complex<double>> values(r.vectorData()->size() / sizeof(std::complex<double>));
    std::memcpy(values.data(), r.vectorData()->data(), r.vectorData()->size());
    return values;
  };
  EXPECT_EQ(records[0].elementType, QXVET_COMPLEX_DOUBLE);
  EXPECT_THAT(complexOf(records[0]), ::testing::ElementsAre(std::complex<double>(1, -1), std::complex<double>(0, 1)));
  EXPECT_THAT(complexOf(records[1]), ::testing::ElementsAre(std::complex<double>(1, 0), std::complex<double>(0, -1)));
  // The time stamp 0 keeps this record from being converted, so both the element type sent in the
  // frame and the payload bytes stay unchanged.
  EXPECT_EQ(records[2].elementType, QXVET_UINT32);
  EXPECT_EQ(*records[2].vectorData(), words);
}

using Raw = testing::Bytes;

TEST(ScopeVectorNode, StoredRecordsCarryTheirDecodedHeader) {
  QxData<RhvScopeVectorData> node(true);
  Raw raw(64);
  // Each value is put at the byte offset where the decoder for version 0.2 looks for it: the
  // sample time stamp at 0, the scaling at 16 and the segments at 48. The transfer's total
  // includes this header: 64 header bytes and 8 payload bytes make 18 elements of 4 bytes, of
  // which only the last 2 reach vectorData().
  raw.put<std::uint64_t>(0, 77).put<std::uint32_t>(8, 40).put<double>(16, 0.5).put<std::uint32_t>(48, 3);
  node.appendData(*vectorEvent(kPath, QXVT_RHV_SCOPE_VECTOR_DATA,
                               {wholeTransfer(10, raw.data, bytesOf<std::uint32_t>({1, 2}), {0, 2, 0})}));
  node.appendData(
      *vectorEvent(kPath, QXVT_RHV_SCOPE_VECTOR_DATA, {wholeTransfer(20, {}, bytesOf<std::uint32_t>({1}), {0, 0, 0})}));
  auto failed = wholeTransfer(30, {}, {});
  failed.flags = QX_VECTOR_TRANSFER_FAILED;
  node.appendData(*vectorEvent(kPath, QXVT_RHV_SCOPE_VECTOR_DATA, {failed}));

  auto const& records = node.getLastDataChunk().data;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].extraHeaderRead());
  EXPECT_EQ(records[0].extraHeader().sampleTimestamp, 77u);
  EXPECT_EQ(records[0].extraHeader().scaling, 0.5);
  EXPECT_EQ(records[0].extraHeader().segments, 3u);
  EXPECT_EQ(records[0].rawExtraHeader()->size(), 64u);
  EXPECT_THAT(u32Of(records[0]), ::testing::ElementsAre(1, 2));
  // Version 0.0 decodes nothing, but the header counts as read.
  EXPECT_TRUE(records[1].extraHeaderRead());
  EXPECT_EQ(records[1].extraHeader().scaling, 1.0);
  // A failed transfer after a stored record carries the default header.
  EXPECT_FALSE(records[2].extraHeaderRead());
  EXPECT_EQ(records[2].extraHeader().segments, 1u);

  // The header of the last value is also left at its defaults by appendData, with a scaling of 1
  // and one segment in total, whatever the stored records carry.
  EXPECT_FALSE(node.lastValue().extraHeaderRead());
  EXPECT_EQ(node.lastValue().extraHeader().scaling, 1.0);
  EXPECT_EQ(node.lastValue().extraHeader().totalSegments, 1u);
}

TEST(DemodVectorNode, HeaderVersionsAndRefusedHeaders) {
  QxData<RhvDemodulatorVectorData> node(true);
  // With 8-byte elements the 56-byte header counts as 7 elements, so the total is 9 for two
  // payload values. Version 1.0 is accepted here with a header of this length.
  node.appendData(*vectorEvent(kPath, QXVT_RHV_DEMODULATOR_VECTOR_DATA,
                               {wholeTransfer(10, Raw(56).data, bytesOf<std::uint64_t>({1, 2}), {1, 0, 0}, QXVET_UINT64)}));
  ASSERT_EQ(node.getLastDataChunk().data.size(), 1u);

  // An unknown version stops the append: nothing is stored, the frames
  // behind it are not read, and the next transfer starts afresh.
  auto const v2 = wholeTransfer(20, Raw(56).data, bytesOf<std::uint64_t>({3}), {2, 0, 0}, QXVET_UINT64);
  auto const behind = wholeTransfer(25, Raw(56).data, bytesOf<std::uint64_t>({4}), {1, 0, 0}, QXVET_UINT64);
  auto const refused = vectorEvent(kPath, QXVT_RHV_DEMODULATOR_VECTOR_DATA, {v2, behind});
  EXPECT_EQ(failureOf([&] { node.appendData(*refused); }),
            "The extra header version sent by the device (2.0.0) is not supported. Consider to upgrade the Meridan "
            "API.");
  // Appending the same event again fails in the same way, so the first refusal left no half-read
  // transfer behind. failureOf above checked the message, this line checks the exception type.
  EXPECT_THROW(node.appendData(*refused), QXVersionException);
  EXPECT_EQ(node.getLastDataChunk().data.size(), 1u);

  // A raw header shorter than its version needs is refused the same way.
  auto const shortHeader = vectorEvent(
      kPath, QXVT_RHV_DEMODULATOR_VECTOR_DATA,
      {wholeTransfer(30, Raw(48).data, bytesOf<std::uint64_t>({5}), {0, 2, 0}, QXVET_UINT64)});
  EXPECT_EQ(failureOf([&] { node.appendData(*shortHeader); }),
            "The extra header of version 0.2.0 needs 52 bytes, the device sent 48.");
  EXPECT_EQ(node.getLastDataChunk().data.size(), 1u);

  // The frame that was not read behind the refused one is stored when it comes in an event of its
  // own, so it was skipped for its position and not for its content.
  node.appendData(*vectorEvent(kPath, QXVT_RHV_DEMODULATOR_VECTOR_DATA, {behind}));
  auto const& records = node.getLastDataChunk().data;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].timestamp, 25u);
  EXPECT_EQ(records[1].getXyView().size(), 0u);  // one value: no whole (x, y) pair
  EXPECT_EQ(records[1].vectorData()->size(), 8u);
}

TEST(ResultLoggerVectorNode, HeadersByVersion) {
  QxData<RhvResultLoggerVectorData> node(true);
  Raw raw(80);
  raw.put<std::uint64_t>(0, 5).put<std::uint32_t>(8, 6).put<double>(16, 2.5).put<std::uint16_t>(56, 9);
  // The first sample time stamp lies at bytes 64 to 71, past the end of a 64-byte header. It is
  // read for version 0.2; the version 0.1 record below, with its shorter header, leaves it at 0.
  raw.put<std::uint64_t>(64, 1234);
  node.appendData(*vectorEvent(kPath, QXVT_RHV_RESULT_LOGGER_VECTOR_DATA,
                               {wholeTransfer(10, raw.data, bytesOf<double>({1.5}), {0, 2, 0}, QXVET_DOUBLE)}));
  Raw v01(64);
  v01.put<std::uint64_t>(0, 5);
  node.appendData(*vectorEvent(kPath, QXVT_RHV_RESULT_LOGGER_VECTOR_DATA,
                               {wholeTransfer(20, v01.data, bytesOf<double>({2.5}), {0, 1, 0}, QXVET_DOUBLE)}));
  auto const& records = node.getLastDataChunk().data;
  ASSERT_EQ(records.size(), 2u);
  auto const& h = records[0].extraHeader();
  EXPECT_EQ(h.timestamp, 5u);
  EXPECT_EQ(h.jobId, 6u);
  EXPECT_EQ(h.scaling, 2.5);
  EXPECT_EQ(h.holdoffErrorsSpectr, 9u);
  EXPECT_EQ(h.firstSampleTimestamp, 1234u);
  EXPECT_TRUE(records[0].extraHeaderRead());
  EXPECT_EQ(records[1].extraHeader().firstSampleTimestamp, 0u);
  EXPECT_FALSE(node.lastValue().extraHeaderRead());
  EXPECT_EQ(node.lastValue().extraHeader().scaling, 1.0);

  // Version 1.0, which the demodulator node accepts, is refused for this record type: the
  // supported versions belong to each type. The two stored records remain.
  EXPECT_THROW(node.appendData(*vectorEvent(kPath, QXVT_RHV_RESULT_LOGGER_VECTOR_DATA,
                                            {wholeTransfer(30, v01.data, bytesOf<double>({1}), {1, 0, 0}, QXVET_DOUBLE)})),
               QXVersionException);
  EXPECT_EQ(records.size(), 2u);
}

// A source of scope records at the given times, with expected spacing `delta`.
QxData<RhvScopeVectorData> scopeRecordsAt(std::vector<std::uint64_t> const& times, std::uint64_t delta) {
  QxData<RhvScopeVectorData> node(true);
  Raw raw(48);
  // A scaling other than the default of 1.0 lets the grid test tell a cell that took over a source
  // record from one that was newly made.
  raw.put<double>(16, 0.25);
  for (auto t : times) {
    node.appendData(*vectorEvent(kPath, QXVT_RHV_SCOPE_VECTOR_DATA,
                                 {wholeTransfer(t, raw.data, bytesOf<std::uint32_t>({static_cast<std::uint32_t>(t)}),
                                                {0, 1, 0})}));
  }
  // Set after the loop because the first append is what adds the chunk, so `times` must hold at
  // least one entry.
  node.getLastDataChunk().continuousTime.minDelta = delta;
  return node;
}

TEST(ScopeVectorGrid, CellsShareRecordsOrGetAnEmptyOneWhereRecordsCrowd) {
  // Records 2 ticks apart on grid points 10 apart: the first grid point copies
  // the record at it; each later one passes five records within half a step
  // and gets an empty record stamped with its time.
  std::vector<std::uint64_t> times;
  // Gives 21 records, from 100 to 140. The last grid point is 100 + 3 * 10 = 130, so the source
  // does not run out before the grid does.
  for (std::uint64_t t = 100; t <= 140; t += 2) times.push_back(t);
  auto const source = scopeRecordsAt(times, 2);
  QxData<RhvScopeVectorData> grid(true);
  ChunkMetaData meta;
  // After the source and the meta data come the first grid time 100, the step 10, the trigger 0
  // and 4 columns. The later numbers 0 and 1 are the row to fill and the number of rows, so the
  // chunk gets 4 * 1 cells.
  grid.makeDataChunkResampled(&source, meta, 100, 10, 0, 4, GridMode::linear, GridOperation::replace, false, 0, 1,
                              GridDirection::forward);
  auto const& cells = grid.getLastDataChunk().data;
  auto const& records = source.getLastDataChunk().data;
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[0].timestamp, 100u);
  EXPECT_EQ(cells[0].vectorData(), records[0].vectorData());  // shared, not copied
  EXPECT_EQ(cells[0].extraHeader().scaling, 0.25);
  EXPECT_TRUE(cells[0].extraHeaderRead());
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(cells[i].timestamp, 100u + 10 * i);
    EXPECT_TRUE(cells[i].vectorData()->empty());
    EXPECT_EQ(cells[i].extraHeader().scaling, 1.0);
    EXPECT_EQ(cells[i].extraHeader().segments, 1u);
    EXPECT_FALSE(cells[i].extraHeaderRead());
  }
  // The three cells with an empty record are counted like the shared one. A count of 1 therefore
  // does not mean that the cell holds data.
  EXPECT_THAT(meta.cellCounts, ::testing::ElementsAre(1, 1, 1, 1));
}

}  // namespace
}  // namespace tolva
