#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "async/hopefully.h"
#include "base/paths/node_path.h"
#include "base/utils/typed_value.h"
#include "broker/connections_index.h"
#include "broker/destination_params.h"
#include "broker/lost_devices.h"
#include "connection/async_client_connection.h"
#include "device/device_interface.h"
#include "device/device_serial.h"
#include "tolva/qx_api_version.h"

namespace tolva {

struct SkipEmptyPathsTag {};
using SkipEmptyPaths = utils::TypedValue<bool, SkipEmptyPathsTag>;

// Keeps one open connection per kernel and tells which serve a node path, a
// set of paths or a device; devices not routed yet get their kernel looked up
// through the provider first, unless their kernel connection was lost. Runs on
// the broker's event loop only.
class BrokerConnectionManager {
 public:
  using Connections = std::vector<std::reference_wrapper<AsyncClientConnection>>;

  virtual ~BrokerConnectionManager() = default;

  virtual kj_asio::Hopefully<Connections> getServersForPath(NodePath const& path) = 0;
  // The distinct connections serving any of the paths, in kernel-id order.
  virtual kj_asio::Hopefully<Connections> getServersForPaths(NodePaths const& paths, SkipEmptyPaths skip) = 0;
  // Always asks the data server, letting it launch the device's kernel.
  virtual kj_asio::Hopefully<std::reference_wrapper<AsyncClientConnection>> connectDevice(
      DeviceSerial const& serial, UnparsedDeviceInterface const& interface) = 0;
  virtual kj_asio::Hopefully<std::reference_wrapper<AsyncClientConnection>> getServerFor(
      DeviceSerial const& serial) = 0;
  virtual std::vector<std::reference_wrapper<AsyncClientConnection>> getAllServers() const = 0;
  // Settles when the data server's own kernel connection has ended (at once
  // when there is none).
  virtual kj_asio::Hopefully<void> onDisconnect() = 0;
  // The devices whose kernel connection ended on its own. A request for one
  // fails (no lookup is made for it) until connectDevice serves it again.
  virtual LostDevices& lostDevices() = 0;

  // What operations on one of the manager's connections are tied to: null
  // when the manager does not hold it.
  virtual kj::Canceler* cancelerOf(AsyncClientConnection const& connection) const = 0;

  // Ties an operation running on one of the manager's connections to that
  // connection's life: when the manager drops the connection first, the
  // operation is cancelled and completes with QXIOConnectionResetException
  // instead of touching it.
  template <class T>
  kj_asio::Hopefully<T> guard(AsyncClientConnection const& connection, kj_asio::Hopefully<T> operation) const {
    return ConnectionsIndex::guardWith(cancelerOf(connection), std::move(operation));
  }

  // Connects and routes the kernel of the data server's own paths first.
  static kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> launch(
      std::unique_ptr<BrokerConnectionsProvider> provider, QXAPIVersion_enum apiLevel);
};

}  // namespace tolva
