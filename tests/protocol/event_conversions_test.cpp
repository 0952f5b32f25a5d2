/*
 * Checks how a QXEvent or an already assembled vector is written into a Cap'n Proto
 * AnnotatedValue, and how an event that cannot be converted ends up as an error inside a Result.
 * The events come from makeEvent, which aims the value union at the record's own data area, so a
 * test fills the payload through the union member that fits the value type. The two vector tests
 * differ in who supplies the metadata: the caller in one, the conversion in the other.
 */
#include "protocol/event_conversions.h"

#include <cstring>
#include <memory>
#include <vector>

#include <capnp/message.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using EventResult = tolva_capnp::Result<tolva_capnp::AnnotatedValue, tolva_capnp::Error>;
using ToAnnotated = CapnpTrait<QXEvent, tolva_capnp::AnnotatedValue>;

// The value pointer refers to the event's own data, so pass the event on by moving the unique_ptr.
// A copy of the struct would still point into the first event.
std::unique_ptr<QXEvent> makeEvent(std::uint32_t valueType, char const* path) {
  auto event = std::make_unique<QXEvent>();
  std::memset(event.get(), 0, sizeof(QXEvent));
  event->valueType = valueType;
  event->count = 1;
  // Copying at most size - 1 characters leaves the last byte of the zeroed record alone, so a path
  // that is too long is cut but still terminated.
  std::strncpy(event->path, path, sizeof(event->path) - 1);
  event->value.untyped = event->data;
  return event;
}

TEST(EventConversions, ValueAndTimestampByValueType) {
  auto timed = makeEvent(QXVT_DOUBLE_DATA_TS, "/DEV1/Demods/0/Rate");
  *timed->value.doubleDataTS = QXDoubleDataTS{1234, 2.5};
  capnp::MallocMessageBuilder message;
  auto annotated = message.initRoot<tolva_capnp::AnnotatedValue>();
  CapnpTrait<QXEvent, tolva_capnp::AnnotatedValue>::toCapnp(*timed, annotated);
  // The event carries upper-case letters; the conversion writes the path in lower case.
  EXPECT_EQ(annotated.getMetadata().getPath(), "/dev1/demods/0/rate");
  EXPECT_EQ(annotated.getMetadata().getTimestamp(), 1234u);
  EXPECT_EQ(annotated.getValue().getDouble(), 2.5);

  auto plain = makeEvent(QXVT_DOUBLE_DATA, "/dev1/x");
  *plain->value.doubleData = 1.5;
  CapnpTrait<QXEvent, tolva_capnp::AnnotatedValue>::toCapnp(*plain, annotated);
  // The same builder held 1234 from the timed event, so a value type without a timestamp must not
  // leave the old one behind.
  EXPECT_EQ(annotated.getMetadata().getTimestamp(), 0u);

  auto bytes = makeEvent(QXVT_BYTE_ARRAY, "/dev1/text");
  bytes->value.byteArray->length = 3;
  std::memcpy(bytes->value.byteArray->bytes, "abc", 3);
  CapnpTrait<QXEvent, tolva_capnp::AnnotatedValue>::toCapnp(*bytes, annotated);
  EXPECT_EQ(annotated.getValue().getString(), "abc");

  bytes->value.byteArray->length = QX_EVENT_DATA_SIZE;  // would run past the event
  EXPECT_THROW(ToAnnotated::toCapnp(*bytes, annotated), QXIOException);
}

TEST(EventConversions, AssembledVectorKeepsTheMetadata) {
  capnp::MallocMessageBuilder message;
  auto annotated = message.initRoot<tolva_capnp::AnnotatedValue>();
  // A plain CoreVectorData has no path to write, so the metadata set here has to survive the
  // conversion.
  annotated.initMetadata().setPath("/dev1/wave");
  CapnpTrait<CoreVectorData, tolva_capnp::AnnotatedValue>::toCapnp(CoreVectorData(std::vector<double>{1.0, 2.0}),
                                                                    annotated);
  EXPECT_EQ(annotated.getMetadata().getPath(), "/dev1/wave");
  auto const vector = annotated.asReader().getValue().getVectorData();
  EXPECT_EQ(vector.getValueType(), 67);
  EXPECT_EQ(vector.getVectorElementType(), QX_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(vector.getData().size(), 16u);
  EXPECT_EQ(vector.getExtraHeaderInfo(), 0u);
}

TEST(EventConversions, AVectorWithItsPathGetsFreshMetadata) {
  capnp::MallocMessageBuilder message;
  auto annotated = message.initRoot<tolva_capnp::AnnotatedValue>();
  auto stale = annotated.initMetadata();
  stale.setPath("/dev1/other");
  // A conversion that replaced only the path would be caught by this leftover 99.
  stale.setTimestamp(99);
  CoreVectorDataExtended const vector(CoreVectorData(std::vector<float>{1.0f, 2.0f, 3.0f}), "/dev1/awgs/0/wave");
  CapnpTrait<CoreVectorDataExtended, tolva_capnp::AnnotatedValue>::toCapnp(vector, annotated);
  auto const reader = annotated.asReader();
  EXPECT_EQ(reader.getMetadata().getPath(), "/dev1/awgs/0/wave");
  EXPECT_EQ(reader.getMetadata().getTimestamp(), 0u);
  auto const value = reader.getValue().getVectorData();
  EXPECT_EQ(value.getValueType(), 67);
  EXPECT_EQ(value.getVectorElementType(), QX_VECTOR_ELEMENT_TYPE_FLOAT);
  // Three floats of 4 bytes each.
  EXPECT_EQ(value.getData().size(), 12u);
}

TEST(EventConversions, UnsupportedTypeBecomesAnErrorResult) {
  testing::LogCapture capture;
  auto demod = makeEvent(QXVT_DEMOD_SAMPLE, "/dev1/demods/0/sample");
  capnp::MallocMessageBuilder message;
  auto result = message.initRoot<EventResult>();
  CapnpTrait<QXEvent, EventResult>::toCapnp(*demod, result);
  ASSERT_TRUE(result.isErr());
  // 32799 is 0x801F in hexadecimal.
  EXPECT_EQ(result.getErr().getCode(), 32799u);
  EXPECT_EQ(result.getErr().getCategory(), "qx:api");
  EXPECT_EQ(result.getErr().getMessage(),
            "Unsupported valueType in QXEvent: 3. Conversion to AnyNodeContent not yet implemented.");
  EXPECT_FALSE(result.getErr().hasSource());
  auto const records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, logging::Severity::error);
  // The log record holds only the first sentence of the message that the error result carries.
  EXPECT_EQ(records[0].message, "Unsupported valueType in QXEvent: 3");
}

}  // namespace
}  // namespace tolva
