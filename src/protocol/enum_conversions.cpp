/*
 * Translates enums, UUIDs and error codes between program types and their Cap'n Proto schema
 * counterparts, and prints schema errors. The trait functions write through a reference or
 * builder, and those that throw do so before touching the target. Some mappings lose information:
 * several values on one side share one on the other, and the way back picks a single one. Input
 * without a counterpart is handled per type: protocols, set modes and UUID sizes throw, device
 * interfaces and orchestrator codes fall back to a catch-all, and error kinds pass through by
 * number.
 */
#include "protocol/enum_conversions.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/errors/exception.h"

namespace tolva {

using WireProtocol = tolva_capnp::ClientWireProtocol;
using SchemaInterface = tolva_capnp::DeviceInterface;
using OrchestratorError = tolva_capnp::Orchestrator::ErrorCode;

void CapnpTrait<ClientWireProtocol, WireProtocol>::toCapnp(ClientWireProtocol const& protocol, WireProtocol& out) {
  switch (protocol) {
    case ClientWireProtocol::binmsg:
      out = WireProtocol::BINMSG;
      return;
    case ClientWireProtocol::capnp:
      out = WireProtocol::CAPNP;
      return;
  }
  // Each case above returns, so only a number without an enumerator gets here, with `out` still
  // unassigned.
  BOOST_THROW_EXCEPTION(Exception("Unknown client wire protocol"));
}

void CapnpTrait<ClientWireProtocol, WireProtocol>::fromCapnp(WireProtocol const& protocol, ClientWireProtocol& out) {
  switch (protocol) {
    case WireProtocol::BINMSG:
      out = ClientWireProtocol::binmsg;
      return;
    case WireProtocol::CAPNP:
      out = ClientWireProtocol::capnp;
      return;
  }
  // Cap'n Proto hands on enum numbers it has no name for, so a peer with a newer schema can lead
  // here.
  BOOST_THROW_EXCEPTION(Exception("Unknown client wire protocol"));
}

void CapnpTrait<DeviceInterface, SchemaInterface>::toCapnp(DeviceInterface const& deviceInterface,
                                                            SchemaInterface& out) {
  if (deviceInterface == DeviceInterface::none) {
    out = SchemaInterface::NONE;
  } else if (deviceInterface == DeviceInterface::usb || deviceInterface == DeviceInterface::ethUsb) {
    // ethUsb is folded into USB, so after a round trip it comes back as plain usb.
    out = SchemaInterface::USB;
  } else if (deviceInterface == DeviceInterface::ip) {
    out = SchemaInterface::IP;
  } else if (deviceInterface == DeviceInterface::pcie) {
    out = SchemaInterface::PCIE;
  } else {
    out = SchemaInterface::UNKNOWN;
  }
}

void CapnpTrait<DeviceInterface, SchemaInterface>::fromCapnp(SchemaInterface const& deviceInterface,
                                                              DeviceInterface& out) {
  switch (deviceInterface) {
    case SchemaInterface::NONE:
      out = DeviceInterface::none;
      return;
    case SchemaInterface::USB:
      out = DeviceInterface::usb;
      return;
    case SchemaInterface::IP:
      out = DeviceInterface::ip;
      return;
    case SchemaInterface::PCIE:
      out = DeviceInterface::pcie;
      return;
    default:
      // Takes UNKNOWN as well as numbers that have no name in this schema.
      out = DeviceInterface::fromRawValue(0xFFFFFFFFu);
  }
}

// Converts by number without a range check, so a kind that has no enumerator on the other side
// still keeps its number.
void CapnpTrait<ErrorKind, tolva_capnp::ErrorKind>::toCapnp(ErrorKind const& kind, tolva_capnp::ErrorKind& out) {
  out = static_cast<tolva_capnp::ErrorKind>(static_cast<std::uint16_t>(kind));
}

void CapnpTrait<ErrorKind, tolva_capnp::ErrorKind>::fromCapnp(tolva_capnp::ErrorKind const& kind, ErrorKind& out) {
  out = static_cast<ErrorKind>(static_cast<std::uint16_t>(kind));
}

void CapnpTrait<SetValueMode, tolva_capnp::ReturnFromSetWhen>::toCapnp(SetValueMode const& mode,
                                                                      tolva_capnp::ReturnFromSetWhen& out) {
  // Which of the other modes was set is lost here: they all become DEVICE_ACK, and fromCapnp turns
  // that into the one mode with the same number.
  out = mode == SetValueMode::plain ? tolva_capnp::ReturnFromSetWhen::ASAP : tolva_capnp::ReturnFromSetWhen::DEVICE_ACK;
}

void CapnpTrait<SetValueMode, tolva_capnp::ReturnFromSetWhen>::fromCapnp(tolva_capnp::ReturnFromSetWhen const& when,
                                                                        SetValueMode& out) {
  auto const number = static_cast<std::uint16_t>(when);
  // The number is unsigned, so an upper bound is enough. It relies on transactional being the
  // highest mode; a mode numbered above it would be refused here until the bound is moved.
  if (number > static_cast<std::uint16_t>(SetValueMode::transactional)) {
    BOOST_THROW_EXCEPTION(
        QXIOException("Invalid capnp ReturnFromSetWhen mode: " + std::to_string(number), QX_ERROR_NOT_SUPPORTED));
  }
  out = static_cast<SetValueMode>(number);
}

void CapnpTrait<boost::uuids::uuid, capnp::Data>::toCapnp(boost::uuids::uuid const& uuid, capnp::Data::Builder out) {
  // A data builder cannot grow, so its 16 bytes have to be allocated before this copy.
  std::copy(uuid.begin(), uuid.end(), out.begin());
}

void CapnpTrait<boost::uuids::uuid, capnp::Data>::fromCapnp(capnp::Data::Reader const& data, boost::uuids::uuid& out) {
  // The copy below takes its length from the data, so this check keeps a longer blob from being
  // written past the end of `out`. A blob of 20 bytes throws, and so does an empty one.
  if (data.size() != boost::uuids::uuid::static_size()) {
    BOOST_THROW_EXCEPTION(Exception(QX_ERROR_INVALID_ARGUMENT,
                                    fmt::format("Cannot deserialize UUID from capnp. The capnp data is {} bytes instead of {}",
                                                data.size(), boost::uuids::uuid::static_size())));
  }
  std::copy(data.begin(), data.end(), out.begin());
}

namespace orchestrator {

// Not a one-to-one mapping: BAD_REQUEST and ILLEGAL_DEVICE_IDENTIFIER both give
// QX_ERROR_INVALID_ARGUMENT, which getCapnpError turns back into ILLEGAL_DEVICE_IDENTIFIER.
QXResult_enum getQxApiError(OrchestratorError const& code) {
  switch (code) {
    case OrchestratorError::OK:
      return QX_SUCCESS;
    case OrchestratorError::UNKNOWN:
      return QX_ERROR_GENERAL;
    case OrchestratorError::KERNEL_NOT_FOUND:
      return QX_ERROR_DEVICE_NOT_FOUND;
    case OrchestratorError::ILLEGAL_DEVICE_IDENTIFIER:
    case OrchestratorError::BAD_REQUEST:
      return QX_ERROR_INVALID_ARGUMENT;
    case OrchestratorError::DEVICE_NOT_VISIBLE:
      return QX_ERROR_DEVICE_NOT_VISIBLE;
    case OrchestratorError::KERNEL_LAUNCH_FAILURE:
      return QX_ERROR_COMMAND;
    case OrchestratorError::FIRMWARE_UPDATE_REQUIRED:
      return QX_ERROR_DEVICE_NEEDS_FW_UPGRADE;
    case OrchestratorError::INTERFACE_MISMATCH:
      return QX_ERROR_DEVICE_INTERFACE;
    case OrchestratorError::DIFFERENT_INTERFACE_IN_USE:
      return QX_ERROR_DEVICE_DIFFERENT_INTERFACE;
    case OrchestratorError::DEVICE_IN_USE:
      return QX_ERROR_DEVICE_IN_USE;
    case OrchestratorError::UNSUPPORTED_API_LEVEL:
      return QX_ERROR_NOT_SUPPORTED;
  }
  // Codes without a case, such as one added by a newer peer, are reported as a general error, the
  // same as UNKNOWN.
  return QX_ERROR_GENERAL;
}

OrchestratorError getCapnpError(QXResult_enum const& code) {
  switch (code) {
    case QX_SUCCESS:
      return OrchestratorError::OK;
    case QX_ERROR_GENERAL:
      return OrchestratorError::UNKNOWN;
    case QX_ERROR_DEVICE_NOT_VISIBLE:
      return OrchestratorError::DEVICE_NOT_VISIBLE;
    case QX_ERROR_DEVICE_IN_USE:
      return OrchestratorError::DEVICE_IN_USE;
    case QX_ERROR_DEVICE_INTERFACE:
      return OrchestratorError::INTERFACE_MISMATCH;
    case QX_ERROR_DEVICE_DIFFERENT_INTERFACE:
      return OrchestratorError::DIFFERENT_INTERFACE_IN_USE;
    case QX_ERROR_DEVICE_NEEDS_FW_UPGRADE:
      return OrchestratorError::FIRMWARE_UPDATE_REQUIRED;
    case QX_ERROR_DEVICE_NOT_FOUND:
      return OrchestratorError::KERNEL_NOT_FOUND;
    case QX_ERROR_INVALID_ARGUMENT:
      return OrchestratorError::ILLEGAL_DEVICE_IDENTIFIER;
    default:
      // QX_ERROR_COMMAND has no case of its own and lands here, which makes it the inverse of
      // getQxApiError for KERNEL_LAUNCH_FAILURE. Any other unlisted result is reported the same
      // way.
      return OrchestratorError::KERNEL_LAUNCH_FAILURE;
  }
}

}  // namespace orchestrator
}  // namespace tolva

namespace tolva_capnp {
namespace {
// Text fields end at their first NUL.
std::string_view upToNul(capnp::Text::Reader text) {
  std::string_view const whole(text.cStr(), text.size());
  // Without a NUL, find gives npos and substr keeps the whole text; "ab\0cd" is cut to "ab". The
  // view points into the message, so it must not outlive the reader's message.
  return whole.substr(0, whole.find('\0'));
}
}  // namespace

// Lives in the schema's namespace so that argument-dependent lookup finds it for an Error::Reader
// from any other namespace.
std::ostream& operator<<(std::ostream& out, Error::Reader error) {
  // The kind's text comes from the program's error condition, so the schema number is first cast
  // to the program enum.
  auto const kind = static_cast<tolva::ErrorKind>(static_cast<std::uint16_t>(error.getKind()));
  out << tolva::make_error_condition(kind).message() << " [" << upToNul(error.getCategory()) << ":"
      << error.getCode() << "]: " << upToNul(error.getMessage());
  // Tests whether the field was set, not whether it holds text: a source set to an empty string
  // still prints " (source: )".
  if (error.hasSource()) {
    out << " (source: " << upToNul(error.getSource()) << ")";
  }
  return out;
}

}  // namespace tolva_capnp
