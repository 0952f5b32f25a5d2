#include "protocol/raw_vector.h"

#include <cstdlib>
#include <memory>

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

// Needs about 1 GiB of memory for a few seconds.
TEST(RawVectorDataView, VectorsBeyondOneBlobTravelInSegments) {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::uint64_t const size = maxVectorBlobBytes + 1;
  std::unique_ptr<unsigned char, Free> bytes(static_cast<unsigned char*>(std::calloc(size, 1)));
  ASSERT_NE(bytes, nullptr);
  bytes.get()[size - 1] = 0x5a;

  testing::LogCapture capture;
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<tolva_capnp::Value>();
  CapnpTrait<RawVectorDataView, tolva_capnp::Value>::toCapnp(
      RawVectorDataView(bytes.get(), QX_VECTOR_ELEMENT_TYPE_UINT8, size), value);
  ASSERT_EQ(value.which(), tolva_capnp::Value::LARGE_VECTOR_DATA);
  auto segments = value.asReader().getLargeVectorData().getDataSegments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].size(), maxVectorBlobBytes);  // a full blob, then the rest
  ASSERT_EQ(segments[1].size(), 1u);
  EXPECT_EQ(segments[1][0], 0x5a);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "Large vector (536870912 B) upload requested. The vector data will be split into 2 chunks."}));
}

}  // namespace
}  // namespace tolva
