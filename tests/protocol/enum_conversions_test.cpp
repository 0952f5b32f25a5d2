/*
 * Converts error codes, enums and UUIDs between the program's types and their Cap'n Proto
 * counterparts and checks where the two sides differ. Several conversions lose information, so a
 * value sent and read back may come out as another one. Values without a counterpart either become
 * a general one or raise an exception, depending on the type, and a failed read leaves its target
 * unchanged.
 */
#include "protocol/enum_conversions.h"

#include <sstream>

#include <boost/uuid/uuid_generators.hpp>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"

namespace tolva {
namespace {

using OrchestratorError = tolva_capnp::Orchestrator::ErrorCode;

std::string printed(tolva_capnp::Error::Reader error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

TEST(ErrorText, KindCategoryCodeMessageAndOptionalSource) {
  capnp::MallocMessageBuilder message;
  auto error = message.initRoot<tolva_capnp::Error>();
  error.setCategory("qx:api");
  error.setCode(32781);
  error.setMessage("m");
  EXPECT_EQ(printed(error), "Unknown [qx:api:32781]: m");  // an unset kind reads as unknown
  error.setKind(tolva_capnp::ErrorKind::TIMEOUT);
  EXPECT_EQ(printed(error), "Timeout [qx:api:32781]: m");
  error.setSource("kernel");
  // The source is added in brackets only once it is set; the two texts above end with the message.
  EXPECT_EQ(printed(error), "Timeout [qx:api:32781]: m (source: kernel)");
}

TEST(OrchestratorErrors, TablesAreNotInverse) {
  using orchestrator::getCapnpError;
  using orchestrator::getQxApiError;
  // Sent through both tables, UNSUPPORTED_API_LEVEL becomes QX_ERROR_NOT_SUPPORTED and then
  // KERNEL_LAUNCH_FAILURE. Several schema codes may share one API code, so the way back can name
  // only one of them. KERNEL_NOT_FOUND below does survive the round trip.
  EXPECT_EQ(getQxApiError(OrchestratorError::UNSUPPORTED_API_LEVEL), QX_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(getCapnpError(QX_ERROR_NOT_SUPPORTED), OrchestratorError::KERNEL_LAUNCH_FAILURE);
  EXPECT_EQ(getQxApiError(OrchestratorError::BAD_REQUEST), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(getCapnpError(QX_ERROR_INVALID_ARGUMENT), OrchestratorError::ILLEGAL_DEVICE_IDENTIFIER);
  // The table has no entry for 12, so the code falls back to the general error instead of
  // throwing.
  EXPECT_EQ(getQxApiError(static_cast<OrchestratorError>(12)), QX_ERROR_GENERAL);
  EXPECT_EQ(getQxApiError(OrchestratorError::KERNEL_NOT_FOUND), QX_ERROR_DEVICE_NOT_FOUND);
  EXPECT_EQ(getCapnpError(QX_ERROR_DEVICE_NOT_FOUND), OrchestratorError::KERNEL_NOT_FOUND);
  EXPECT_EQ(getCapnpError(QX_SUCCESS), OrchestratorError::OK);
}

TEST(EnumConversions, DeviceInterfaceLosesWhatTheSchemaCannotName) {
  using Trait = CapnpTrait<DeviceInterface>;
  // `back` is what a reader gets after the value has passed through `wire`. It differs from
  // `program` where the schema has no name for it: ethUsb returns as usb, and raw value 4 goes out
  // as UNKNOWN and returns as 0xFFFFFFFF.
  struct Case {
    DeviceInterface program;
    tolva_capnp::DeviceInterface wire;
    DeviceInterface back;
  };
  auto const unknown = DeviceInterface::fromRawValue(0xFFFFFFFFu);
  for (auto const& c : {Case{DeviceInterface::ethUsb, tolva_capnp::DeviceInterface::USB, DeviceInterface::usb},
                        Case{DeviceInterface::pcie, tolva_capnp::DeviceInterface::PCIE, DeviceInterface::pcie},
                        Case{DeviceInterface::none, tolva_capnp::DeviceInterface::NONE, DeviceInterface::none},
                        Case{DeviceInterface::fromRawValue(4), tolva_capnp::DeviceInterface::UNKNOWN, unknown}}) {
    tolva_capnp::DeviceInterface wire{};
    Trait::toCapnp(c.program, wire);
    EXPECT_EQ(wire, c.wire);
    DeviceInterface back;
    Trait::fromCapnp(wire, back);
    EXPECT_EQ(back, c.back);
  }
}

TEST(EnumConversions, WireProtocolAndKind) {
  tolva_capnp::ClientWireProtocol wire{};
  CapnpTrait<ClientWireProtocol>::toCapnp(ClientWireProtocol::capnp, wire);
  EXPECT_EQ(wire, tolva_capnp::ClientWireProtocol::CAPNP);
  // Unlike a device interface, a protocol outside the enum has no fallback and is refused in both
  // directions.
  EXPECT_THROW(CapnpTrait<ClientWireProtocol>::toCapnp(static_cast<ClientWireProtocol>(2), wire), Exception);
  auto program = ClientWireProtocol::binmsg;
  EXPECT_THROW(CapnpTrait<ClientWireProtocol>::fromCapnp(static_cast<tolva_capnp::ClientWireProtocol>(2), program),
               Exception);
  EXPECT_EQ(program, ClientWireProtocol::binmsg);

  ErrorKind kind{};
  CapnpTrait<ErrorKind>::fromCapnp(tolva_capnp::ErrorKind::NOT_FOUND, kind);
  EXPECT_EQ(static_cast<int>(kind), 3);
}

TEST(EnumConversions, SetModes) {
  using Trait = CapnpTrait<SetValueMode>;
  tolva_capnp::ReturnFromSetWhen when{};
  Trait::toCapnp(SetValueMode::plain, when);
  EXPECT_EQ(when, tolva_capnp::ReturnFromSetWhen::ASAP);
  Trait::toCapnp(SetValueMode::async, when);
  EXPECT_EQ(when, tolva_capnp::ReturnFromSetWhen::DEVICE_ACK);
  // Starts from the other mode so that the change to async shows. UNUSED_ASYNC reads as async just
  // as DEVICE_ACK is written for it, so two schema values stand for one mode.
  auto mode = SetValueMode::plain;
  Trait::fromCapnp(tolva_capnp::ReturnFromSetWhen::UNUSED_ASYNC, mode);
  EXPECT_EQ(mode, SetValueMode::async);
  try {
    Trait::fromCapnp(static_cast<tolva_capnp::ReturnFromSetWhen>(4), mode);
    // FAIL leaves the test at once, so it is reached only if the conversion did not throw.
    FAIL();
  } catch (QXIOException const& e) {
    EXPECT_STREQ(e.what(), "Invalid capnp ReturnFromSetWhen mode: 4");
    EXPECT_EQ(e.code().value(), QX_ERROR_NOT_SUPPORTED);
  }
  EXPECT_EQ(mode, SetValueMode::async);
}

TEST(EnumConversions, UuidNeedsExactlySixteenBytes) {
  auto const uuid = boost::uuids::random_generator()();
  capnp::MallocMessageBuilder message;
  auto descriptor = message.initRoot<tolva_capnp::KernelDescriptor>();
  // The caller sizes the field, here to the 16 bytes of a UUID, before the conversion fills it.
  CapnpTrait<boost::uuids::uuid>::toCapnp(uuid, descriptor.initUid(16));
  boost::uuids::uuid back{};
  CapnpTrait<boost::uuids::uuid>::fromCapnp(descriptor.asReader().getUid(), back);
  EXPECT_EQ(back, uuid);

  // Replaces the field with one that is a byte too short. The read must refuse it before it
  // touches `back`, which still holds the first UUID at the end.
  descriptor.initUid(15);
  try {
    CapnpTrait<boost::uuids::uuid>::fromCapnp(descriptor.asReader().getUid(), back);
    FAIL();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Cannot deserialize UUID from capnp. The capnp data is 15 bytes instead of 16");
    EXPECT_EQ(e.code().value(), QX_ERROR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(back, uuid);
}

}  // namespace
}  // namespace tolva
