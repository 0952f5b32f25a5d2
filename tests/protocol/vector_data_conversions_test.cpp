/*
 * Checks how vector data passes between the schema messages and the qxcom records: as one blob, as
 * a header alone and as a list of segments. Reading rebuilds the record's header from the element
 * type and the number of bytes, and stores the bytes with zero padding behind them.
 */
#include "protocol/vector_data_conversions.h"

#include <vector>

#include <capnp/message.h>
#include <gtest/gtest.h>

namespace tolva {
namespace {

TEST(VectorDataConversions, ReadingTakesElementTypeAndBytesOnly) {
  capnp::MallocMessageBuilder message;
  auto wire = message.initRoot<tolva_capnp::VectorData>();
  wire.setVectorElementType(QX_VECTOR_ELEMENT_TYPE_UINT8);
  // Not zero, so that the 0 expected after reading shows that this field is not taken over.
  wire.setExtraHeaderInfo(0x12345678);
  kj::byte const five[] = {1, 2, 3, 4, 5};
  wire.setData(kj::arrayPtr(five, 5));

  // Starts with another element type, which the read has to replace.
  qxcom::VectorData record(QX_VECTOR_ELEMENT_TYPE_DOUBLE);
  CapnpTrait<qxcom::VectorData, tolva_capnp::VectorData>::fromCapnp(wire.asReader(), record);
  EXPECT_EQ(record.header.type, QX_VECTOR_ELEMENT_TYPE_UINT8);
  EXPECT_EQ(record.header.frameCount, 1u);
  EXPECT_EQ(record.header.totalByteLength, 5u);
  EXPECT_EQ(record.header.extraHeaderInfo, 0u);
  EXPECT_EQ(record.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));

  capnp::MallocMessageBuilder back;
  auto written = back.initRoot<tolva_capnp::VectorData>();
  CapnpTrait<qxcom::VectorData, tolva_capnp::VectorData>::toCapnp(record, written);
  EXPECT_EQ(written.getValueType(), 67);
  // Writing sends all stored bytes and not just totalByteLength of them: 5 bytes read go out as 8.
  EXPECT_EQ(written.getData().size(), 8u);  // the padding travels too
}

TEST(VectorDataConversions, AHeaderWritesItsPartAndLeavesTheData) {
  qxcom::VectorHeader header(qxcom::VectorHeader::Type(0x105u));
  header.extraHeaderInfo = 0xabcd0123;
  header.totalByteLength = 64;
  capnp::MallocMessageBuilder message;
  auto written = message.initRoot<tolva_capnp::VectorData>();
  CapnpTrait<qxcom::VectorHeader, tolva_capnp::VectorData>::toCapnp(header, QXVT_RHV_DEMODULATOR_VECTOR_DATA,
                                                                     written);
  EXPECT_EQ(written.getValueType(), QXVT_RHV_DEMODULATOR_VECTOR_DATA);
  // Of the type 0x105 only the 5 arrives here; the 0x100 above it is not written.
  EXPECT_EQ(written.getVectorElementType(), 5u);
  EXPECT_EQ(written.getExtraHeaderInfo(), 0xabcd0123u);
  // The 64 bytes announced in the header do not make the conversion allocate a blob.
  EXPECT_FALSE(written.hasData());
}

TEST(VectorDataConversions, SegmentsJoinInOrder) {
  capnp::MallocMessageBuilder message;
  auto wire = message.initRoot<tolva_capnp::LargeVectorData>();
  wire.setVectorElementType(QX_VECTOR_ELEMENT_TYPE_UINT8);
  auto segments = wire.initDataSegments(2);
  kj::byte const first[] = {1, 2, 3};
  kj::byte const second[] = {4, 5};
  segments.set(0, kj::arrayPtr(first, 3));
  segments.set(1, kj::arrayPtr(second, 2));
  qxcom::VectorData record(QX_VECTOR_ELEMENT_TYPE_DOUBLE);
  CapnpTrait<qxcom::VectorData, tolva_capnp::LargeVectorData>::fromCapnp(wire.asReader(), record);
  // The segments are joined first, 3 + 2 = 5 bytes, and padded afterwards. Padding each segment
  // would put zeros between 3 and 4.
  EXPECT_EQ(record.header.totalByteLength, 5u);
  EXPECT_EQ(record.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
}

}  // namespace
}  // namespace tolva
