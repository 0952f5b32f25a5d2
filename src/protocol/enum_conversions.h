#pragma once

#include <iosfwd>

#include <boost/uuid/uuid.hpp>
#include <capnp/blob.h>

#include "base/errors/error_kind.h"
#include "device/device_interface.h"
#include "tolva/qx_types.h"
#include "protocol/capnp_trait.h"
#include "protocol/client_wire_protocol.h"
#include "protocol/set_value_mode.h"
#include "tolva/io/protocol/capnp/common/error.capnp.h"
#include "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp.h"
#include "tolva/io/protocol/capnp/session/session_protocol.capnp.h"

namespace tolva {

template <>
struct DefaultCapnpType<ClientWireProtocol> {
  using Type = tolva_capnp::ClientWireProtocol;
};
template <>
struct DefaultCapnpType<DeviceInterface> {
  using Type = tolva_capnp::DeviceInterface;
};
template <>
struct DefaultCapnpType<ErrorKind> {
  using Type = tolva_capnp::ErrorKind;
};
template <>
struct DefaultCapnpType<SetValueMode> {
  using Type = tolva_capnp::ReturnFromSetWhen;
};
template <>
struct DefaultCapnpType<boost::uuids::uuid> {
  using Type = capnp::Data;
};

// binmsg and capnp; any other value either way throws "Unknown client wire protocol".
template <>
struct CapnpTrait<ClientWireProtocol, tolva_capnp::ClientWireProtocol> {
  static void toCapnp(ClientWireProtocol const& protocol, tolva_capnp::ClientWireProtocol& out);
  static void fromCapnp(tolva_capnp::ClientWireProtocol const& protocol, ClientWireProtocol& out);
};

// The schema knows fewer interfaces: both USB kinds travel as usb, unknown
// ones as unknown, which comes back as 0xFFFFFFFF.
template <>
struct CapnpTrait<DeviceInterface, tolva_capnp::DeviceInterface> {
  static void toCapnp(DeviceInterface const& deviceInterface, tolva_capnp::DeviceInterface& out);
  static void fromCapnp(tolva_capnp::DeviceInterface const& deviceInterface, DeviceInterface& out);
};

// The same numbers on both sides.
template <>
struct CapnpTrait<ErrorKind, tolva_capnp::ErrorKind> {
  static void toCapnp(ErrorKind const& kind, tolva_capnp::ErrorKind& out);
  static void fromCapnp(tolva_capnp::ErrorKind const& kind, ErrorKind& out);
};

// Only a plain set returns as soon as possible; every other mode waits for the
// device. Numbers 4 and above from a peer throw QXIOException (0x801C).
template <>
struct CapnpTrait<SetValueMode, tolva_capnp::ReturnFromSetWhen> {
  static void toCapnp(SetValueMode const& mode, tolva_capnp::ReturnFromSetWhen& out);
  static void fromCapnp(tolva_capnp::ReturnFromSetWhen const& when, SetValueMode& out);
};

// Exactly 16 bytes; the builder must have been initialised with 16.
template <>
struct CapnpTrait<boost::uuids::uuid, capnp::Data> {
  static void toCapnp(boost::uuids::uuid const& uuid, capnp::Data::Builder out);
  // Throws (0x801F) for a blob of another size, leaving `out` unchanged.
  static void fromCapnp(capnp::Data::Reader const& data, boost::uuids::uuid& out);
};

namespace orchestrator {
QXResult_enum getQxApiError(tolva_capnp::Orchestrator::ErrorCode const& code);
tolva_capnp::Orchestrator::ErrorCode getCapnpError(QXResult_enum const& code);
}  // namespace orchestrator

}  // namespace tolva

namespace tolva_capnp {
// "<kind text> [<category>:<code>]: <message>", then " (source: <source>)" when
// a source is set.
std::ostream& operator<<(std::ostream& out, Error::Reader error);
}  // namespace tolva_capnp
