#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include <boost/property_tree/ptree.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <kj/compat/url.h>
#include <kj/vector.h>

#include "async/hopefully.h"
#include "base/utils/exception_or.h"
#include "base/utils/typed_value.h"
#include "connection/async_client_connection.h"
#include "device/device_serial.h"
#include "protocol/capnp_trait.h"
#include "protocol/client_wire_protocol.h"
#include "protocol/kernel_descriptor.h"
#include "tolva/io/protocol/capnp/common/result.capnp.h"
#include "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp.h"
#include "tolva/qx_api_version.h"

namespace tolva {

// The 16-byte id of a server-side kernel. Ordered byte-wise as unsigned
// values, so maps keyed by it iterate in that order.
struct KernelUidTag {};
using KernelUid = utils::TypedValue<boost::uuids::uuid, KernelUidTag>;

// The canonical 36-character lower-case form 8-4-4-4-12.
std::string toString(KernelUid const& uid);

struct KernelUidHash {
  std::size_t operator()(KernelUid const& uid) const noexcept;
};

namespace orchestrator {

struct AutoLaunchTag {};
using AutoLaunch = utils::TypedValue<bool, AutoLaunchTag>;

// How a device is to be connected, sent with a device lookup.
struct DeviceConnectionSettings {
  // As the caller gave it; empty stands for no interface.
  std::string interface;
  AutoLaunch autoLaunch{false};
  QXAPIVersion_enum apiLevel = QX_API_VERSION_6;
};

}  // namespace orchestrator

struct DeviceConnectionParams {
  DeviceSerial serial;
  orchestrator::DeviceConnectionSettings connectionSettings;
};

// Leads to the kernel that serves the data server's own node paths (/qx/...).
struct QxPathConnectionParams {
  QXAPIVersion_enum apiLevel = QX_API_VERSION_6;
};

// Where a new kernel connection must lead.
class DestinationParams {
 public:
  using Variant = std::variant<DeviceConnectionParams, QxPathConnectionParams>;

  explicit DestinationParams(Variant destination) : destination_(std::move(destination)) {}

  static DestinationParams deviceConnection(DeviceSerial serial, orchestrator::DeviceConnectionSettings const& settings);
  static DestinationParams qxConnection(QXAPIVersion_enum apiLevel);

  // The level the kernel connection is launched at.
  QXAPIVersion_enum apiLevel() const;

  Variant const& destination() const noexcept { return destination_; }

  template <class V>
  decltype(auto) visit(V&& visitor) const {
    return std::visit(std::forward<V>(visitor), destination_);
  }

 private:
  Variant destination_;
};

// A launched kernel connection and the id of its kernel; the holder owns the
// connection.
struct KernelConnection {
  KernelUid uid;
  std::unique_ptr<AsyncClientConnection> connection;
};

// Finds the kernel that serves a destination and opens a connection to it.
class BrokerConnectionsProvider {
 public:
  virtual ~BrokerConnectionsProvider() = default;
  virtual kj_asio::Hopefully<KernelConnection> newConnectionFor(DestinationParams const& destination) = 0;
};

// host:port, nothing else.
std::ostream& operator<<(std::ostream& out, KernelDescriptor const& descriptor);
// "[" then each protocol followed by ", ", then "]".
std::ostream& operator<<(std::ostream& out, std::set<ClientWireProtocol> const& protocols);

template <class T>
struct PtreeConverter;

template <>
struct PtreeConverter<orchestrator::DeviceConnectionSettings> {
  // Children "interface", "autolaunch" ("0"/"1") and "api", in that order.
  static boost::property_tree::ptree convertToPtree(orchestrator::DeviceConnectionSettings const& settings);
};

template <>
struct PtreeConverter<kj::Vector<kj::Url::QueryParam>> {
  // One parameter per top-level child, in child order.
  static kj::Vector<kj::Url::QueryParam> convertFromPtree(boost::property_tree::ptree const& tree);
};

using OrchestratorResult = tolva_capnp::Result<tolva_capnp::KernelDescriptor, tolva_capnp::Orchestrator::Error>;

// An orchestrator's answer as a descriptor or the failure it stands for. Errors
// reported by the orchestrator become ApiServerException; a descriptor that
// cannot be read becomes ApiInternalException. Neither is thrown.
template <>
struct CapnpTrait<utils::ts::ExceptionOr<KernelDescriptor>, OrchestratorResult> {
  static void fromCapnp(OrchestratorResult::Reader const& reader, utils::ts::ExceptionOr<KernelDescriptor>& out);
};

}  // namespace tolva
