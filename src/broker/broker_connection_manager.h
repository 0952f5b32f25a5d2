#pragma once

#include <functional>
#include <memory>
#include <type_traits>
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
  // The data server's own kernel connection has ended.
  virtual bool serverGone() const = 0;
  // The devices whose kernel connection ended on its own. A request for one
  // fails (no lookup is made for it) until connectDevice serves it again.
  virtual LostDevices& lostDevices() = 0;

  // What operations on one of the manager's connections are tied to: null
  // when the manager does not hold it.
  virtual kj::Canceler* cancelerOf(AsyncClientConnection const& connection) const = 0;

  // Ties an operation on one of the manager's connections to that
  // connection's life. `start(connection)` is called only while the manager
  // holds the connection: one dropped since it was looked up (its kernel
  // closed in between) gives QXIOConnectionResetException untouched, and one
  // dropped while the operation runs cancels it with the same failure.
  template <class F>
  auto guard(AsyncClientConnection& connection, F&& start) const {
    using Result = std::remove_cvref_t<std::invoke_result_t<F&, AsyncClientConnection&>>;
    auto* canceler = cancelerOf(connection);
    if (canceler == nullptr) return ConnectionsIndex::goneFailure<typename Result::Value>();
    return ConnectionsIndex::guardWith(canceler, Result(start(connection)));
  }

  // Connects and routes the kernel of the data server's own paths first.
  static kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> launch(
      std::unique_ptr<BrokerConnectionsProvider> provider, QXAPIVersion_enum apiLevel);
};

}  // namespace tolva
