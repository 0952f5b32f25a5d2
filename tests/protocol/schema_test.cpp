/*
 * Pins what the compiled schemas promise on the wire and by name: ids and values of constants,
 * display names, the places of union tags and fields, and defaults. Some of it is read through
 * schema reflection, some from the raw words of a serialized message. No conversion code takes
 * part, so a failure points at the schema declarations.
 */
#include <cstring>
#include <string>

#include <capnp/message.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "tolva/io/protocol/capnp/common/error.capnp.h"
#include "tolva/io/protocol/capnp/common/hello_msg.capnp.h"
#include "tolva/io/protocol/capnp/common/rhv_vectors.capnp.h"
#include "tolva/io/protocol/capnp/common/value.capnp.h"
#include "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp.h"
#include "tolva/io/protocol/capnp/session/session_protocol.capnp.h"

namespace {

using namespace tolva_capnp;

// The compiled-in node of a schema declaration, read as a schema message.
struct CompiledNode {
  // The unchecked read does no bounds checking and relies on the node being well formed, as the
  // schema compiler emits it. The reader refers to that static data and copies nothing.
  explicit CompiledNode(capnp::_::RawSchema const& raw)
      : node(capnp::readMessageUnchecked<capnp::schema::Node>(raw.encodedNode)) {}
  capnp::schema::Node::Reader node;
};

// Searches the direct children only and returns 0 if none has the name. The ids compared below are
// not zero, so a missing declaration fails the check.
uint64_t nestedId(capnp::Schema schema, kj::StringPtr name) {
  for (auto nested : schema.getProto().getNestedNodes()) {
    if (nested.getName() == name) return nested.getId();
  }
  return 0;
}

TEST(Schemas, ConstantsHaveTheirIdsAndValues) {
  CompiledNode orchestrator(capnp::schemas::s_ec935c8e365f8155);
  // The id is tied down twice: the symbol above has it in its name, and the parent has to list the
  // constant under the same number.
  EXPECT_EQ(nestedId(capnp::Schema::from<Orchestrator>(), "capabilityVersion"), 0xec935c8e365f8155u);
  EXPECT_EQ(orchestrator.node.getDisplayName(),
            "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp:Orchestrator.capabilityVersion");
  EXPECT_EQ(orchestrator.node.getConst().getValue().getText(), "1.7.0");

  CompiledNode session(capnp::schemas::s_b750ae1c962f02d0);
  EXPECT_EQ(nestedId(capnp::Schema::from<Session>(), "capabilityVersion"), 0xb750ae1c962f02d0u);
  EXPECT_EQ(session.node.getConst().getValue().getText(), "1.11.0");
  EXPECT_EQ(Session::CAPABILITY_VERSION.get(), "1.11.0");

  CompiledNode hello(capnp::schemas::s_9e6be575b808b8a5);
  EXPECT_EQ(nestedId(capnp::Schema::from<HelloMsg>(), "fixedLength"), 0x9e6be575b808b8a5u);
  EXPECT_EQ(hello.node.getConst().getValue().getUint16(), 256);
}

TEST(Schemas, MessageNamesCarryTheFilePath) {
  // The display name contains the path of the schema file, so moving that file changes it.
  EXPECT_EQ(capnp::Schema::from<AnnotatedValue::Metadata>().getProto().getDisplayName(),
            "tolva/io/protocol/capnp/common/value.capnp:AnnotatedValue.Metadata");
}

TEST(Schemas, UnionTagsSitWhereServersExpectThem) {
  struct Case {
    capnp::StructSchema schema;
    unsigned tagByte;
  };
  for (auto const& c : {Case{capnp::Schema::from<Value>(), 8},
                        Case{capnp::Schema::from<Result<>>(), 0},
                        Case{capnp::Schema::from<RhvResultLoggerVectorData::Vector>(), 58}}) {
    // The discriminant offset counts units of 16 bits, hence the doubling: the tag of Value at
    // byte 8 has offset 4.
    EXPECT_EQ(c.schema.getProto().getStruct().getDiscriminantOffset() * 2, c.tagByte)
        << c.schema.getProto().getDisplayName().cStr();
  }
  auto const rfPath = capnp::Schema::from<RhvDemodulatorVectorData::Properties>().getFieldByName("rfPath");
  EXPECT_EQ(rfPath.getProto().getSlot().getOffset(), 28u * 8);  // bit offset: byte 28, bit 0
  auto const kind = capnp::Schema::from<Error>().getFieldByName("kind");
  // A slot offset counts in units of the field's own size. An enum takes 16 bits, so offset 2 is
  // byte 4, whereas the offset of the Bool above counts bits.
  EXPECT_EQ(kind.getProto().getSlot().getOffset() * 2, 4u);
}

TEST(Schemas, DefaultsOfUnsetFields) {
  capnp::MallocMessageBuilder message;
  auto error = message.initRoot<Error>();
  EXPECT_EQ(error.getKind(), ErrorKind::UNKNOWN);
  // The default is stored exclusive-or'ed: unknown is a zero word, ok is not.
  auto dataWord = [&message] {
    // The segment table takes one word only while the message has a single segment, which is what
    // puts the data word at index 2.
    auto const words = capnp::messageToFlatArray(message);  // segment table, root pointer, data word
    uint64_t value = 0;
    std::memcpy(&value, &words[2], sizeof(value));
    return value;
  };
  EXPECT_EQ(dataWord(), 0u);
  error.setKind(ErrorKind::OK);
  EXPECT_NE(dataWord(), 0u);

  // An unset field is not sent as its default value; the reader supplies it. Both ends therefore
  // need the same default, or the same bytes would mean different things to them.
  capnp::MallocMessageBuilder settingsMessage;
  EXPECT_EQ(settingsMessage.initRoot<DeviceConnectionSettings>().getApiLevel(), 6);

  capnp::MallocMessageBuilder setMessage;
  auto set = setMessage.initRoot<Session::DeprecatedSetValueParams>();
  EXPECT_EQ(set.getCompleteWhen(), ReturnFromSetWhen::DEVICE_ACK);

  capnp::MallocMessageBuilder getMessage;
  auto get = getMessage.initRoot<Session::GetValueParams>();
  EXPECT_EQ(get.getLookupMode(), LookupMode::DIRECT_LOOKUP);
  EXPECT_EQ(get.getFlags(), 0u);
  EXPECT_EQ(get.getClient().size(), 0u);

  capnp::MallocMessageBuilder helloMessage;
  auto hello = helloMessage.initRoot<HelloMsg>();
  EXPECT_EQ(hello.getProtocol(), HelloMsg::Protocol::CAPNP);
  EXPECT_EQ(hello.getKind(), HelloMsg::Kind::UNKNOWN);
}

TEST(Schemas, UnionMembersReadAsSetOrAbsent) {
  capnp::MallocMessageBuilder message;
  auto annotated = message.initRoot<AnnotatedValue>();
  auto value = annotated.initValue();
  value.initNone();
  EXPECT_EQ(value.which(), Value::NONE);
  // The number, not the name, is what travels as the tag, so it has to stay 7.
  EXPECT_EQ(static_cast<unsigned>(value.which()), 7u);
  EXPECT_TRUE(value.hasNone());
  // The metadata was never initialized. Reading through the null pointer gives the defaults
  // instead of failing.
  EXPECT_EQ(annotated.asReader().getMetadata().getTimestamp(), 0u);
  EXPECT_EQ(annotated.asReader().getMetadata().getPath(), "");

  capnp::MallocMessageBuilder rhvMessage;
  auto rhv = rhvMessage.initRoot<RhvResultLoggerVectorData>();
  rhv.getVector().initComplex(2);
  EXPECT_EQ(rhv.getVector().which(), RhvResultLoggerVectorData::Vector::COMPLEX);
  auto const words = capnp::messageToFlatArray(rhvMessage);  // segment table, root pointer, data section
  auto const* data = reinterpret_cast<unsigned char const*>(&words[2]);
  // The tag is put together from two bytes, low byte first, at byte 58, the place the table of tag
  // positions above gives for this union.
  EXPECT_EQ(data[58] | (data[59] << 8), 1);
}

}  // namespace
