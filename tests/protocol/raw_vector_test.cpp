#include "protocol/raw_vector.h"

#include <string>
#include <vector>

#include <capnp/message.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tolva {
namespace {

TEST(RawVectorDataView, ByteLengthByElementType) {
  char const text[10] = {'a', 'b', '\0', 'c'};
  EXPECT_EQ(RawVectorDataView(text, QX_VECTOR_ELEMENT_TYPE_ASCIIZ, 10).byteLength, 2u);
  double const values[3] = {};
  EXPECT_EQ(RawVectorDataView(values, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 3).byteLength, 24u);
  EXPECT_EQ(RawVectorDataView(nullptr, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 3).byteLength, 0u);
  EXPECT_EQ(RawVectorDataView(values, static_cast<QXVectorElementType_enum>(9), 3).byteLength, 0u);

  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<tolva_capnp::Value>();
  CapnpTrait<RawVectorDataView, tolva_capnp::Value>::toCapnp(
      RawVectorDataView(nullptr, QX_VECTOR_ELEMENT_TYPE_UINT32, 4), value);
  ASSERT_EQ(value.which(), tolva_capnp::Value::VECTOR_DATA);
  EXPECT_FALSE(value.getVectorData().hasData());
  EXPECT_EQ(value.getVectorData().getVectorElementType(), QX_VECTOR_ELEMENT_TYPE_UINT32);
}

// The segment size is the largest blob a message can hold.
static_assert(maxVectorBlobBytes == kj::maxValueForBits<capnp::BLOB_SIZE_BITS>());

// Segmenting is shown with a small segment size: the full-size case needs a vector of
// half a gigabyte and a message of the same size.
TEST(RawVectorDataView, VectorsBeyondOneBlobTravelInSegments) {
  std::vector<unsigned char> bytes(9);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0x50 + i);
  using Trait = CapnpTrait<RawVectorDataView, tolva_capnp::Value>;

  testing::LogCapture capture;
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<tolva_capnp::Value>();
  Trait::toCapnp(RawVectorDataView(bytes.data(), QX_VECTOR_ELEMENT_TYPE_UINT8, bytes.size()), value, 4);
  ASSERT_EQ(value.which(), tolva_capnp::Value::LARGE_VECTOR_DATA);
  EXPECT_EQ(value.asReader().getLargeVectorData().getVectorElementType(), QX_VECTOR_ELEMENT_TYPE_UINT8);
  auto segments = value.asReader().getLargeVectorData().getDataSegments();
  ASSERT_EQ(segments.size(), 3u);  // full segments, then the rest
  std::vector<std::vector<unsigned char>> got;
  for (auto segment : segments) got.emplace_back(segment.begin(), segment.end());
  EXPECT_EQ(got, (std::vector<std::vector<unsigned char>>{
                     {0x50, 0x51, 0x52, 0x53}, {0x54, 0x55, 0x56, 0x57}, {0x58}}));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Large vector (9 B) upload requested. The vector data will be split into 3 chunks."}));

  // A vector of exactly one segment stays one blob.
  Trait::toCapnp(RawVectorDataView(bytes.data(), QX_VECTOR_ELEMENT_TYPE_UINT8, 8), value, 8);
  ASSERT_EQ(value.which(), tolva_capnp::Value::VECTOR_DATA);
  EXPECT_EQ(value.asReader().getVectorData().getData().size(), 8u);
}

}  // namespace
}  // namespace tolva
