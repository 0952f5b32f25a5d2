/*
 * Checks the round trip of vector data from a streamed value into an event and back. fillEvent
 * takes data from a view and writes it into the event, and CapnpTrait turns that event into a
 * Cap'n Proto message again. One event object serves both halves of the test, so the second fill
 * has to replace what the first one left.
 */
#include <deque>

#include <capnp/message.h>
#include <gtest/gtest.h>

#include "connection/annotated_value.h"
#include "connection/stream_value.h"
#include "protocol/capnp_event_assembler.h"
#include "protocol/event_conversions.h"

namespace tolva {
namespace {

// A streamed vector assembled into a poll event (type 67) and that event
// converted back into a value gives the vector again; a block that does not
// complete its vector gives an empty one.
TEST(VectorEvents, AVectorEventConvertsBackIntoTheVector) {
  auto event = std::make_unique<QXEvent>();
  // The caller supplies the message because the returned reader points into it, so the builder has
  // to outlive the reader.
  auto capnpValueOf = [&event](capnp::MallocMessageBuilder& message) {
    auto out = message.initRoot<tolva_capnp::AnnotatedValue>();
    CapnpTrait<QXEvent, tolva_capnp::AnnotatedValue>::toCapnp(*event, out);
    return out.asReader();
  };

  testing::AnnotatedValue small("/dev1/v", 3, [](tolva_capnp::Value::Builder v) {
    auto vector = v.initVectorData();
    vector.setValueType(QXVT_VECTOR_DATA);
    vector.setVectorElementType(QX_VECTOR_ELEMENT_TYPE_UINT32);
    // Eight bytes are two 32-bit elements, so mixing up a count of elements with a count of bytes
    // would show.
    auto data = vector.initData(8);
    for (unsigned i = 0; i < 8; ++i) data[i] = static_cast<kj::byte>(i + 1);
  });
  StreamValueView view(small);
  ASSERT_TRUE(fillEvent(view, *event, QX_API_VERSION_6));
  ASSERT_EQ(event->valueType, QXVT_VECTOR_DATA);
  capnp::MallocMessageBuilder whole;
  auto const back = capnpValueOf(whole);
  ASSERT_TRUE(back.getValue().isVectorData());
  EXPECT_EQ(back.getValue().getVectorData().getVectorElementType(), QX_VECTOR_ELEMENT_TYPE_UINT32);
  auto const bytes = back.getValue().getVectorData().getData();
  EXPECT_EQ(std::vector<kj::byte>(bytes.begin(), bytes.end()), (std::vector<kj::byte>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(std::string(back.getMetadata().getPath().cStr()), "/dev1/v");

  testing::AnnotatedValue large("/dev1/v", 3, [](tolva_capnp::Value::Builder v) {
    auto vector = v.initVectorData();
    vector.setValueType(QXVT_VECTOR_DATA);
    vector.setVectorElementType(QX_VECTOR_ELEMENT_TYPE_UINT8);
    vector.initData(5000000);
  });
  StreamValueView first(large);
  ASSERT_TRUE(fillEvent(first, *event, QX_API_VERSION_6));
  // fillEvent reports success although data is left over: this one event did not take all 5000000
  // bytes.
  EXPECT_FALSE(first.consumed());
  capnp::MallocMessageBuilder partial;
  auto const part = capnpValueOf(partial);
  EXPECT_EQ(part.getValue().getVectorData().getData().size(), 0u);
  EXPECT_EQ(part.getValue().getVectorData().getVectorElementType(), 0u);
}

}  // namespace
}  // namespace tolva
