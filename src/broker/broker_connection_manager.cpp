#include "broker/broker_connection_manager.h"

#include <map>
#include <utility>

#include <kj/array.h>

#include "async/join.h"
#include "broker/connections_index.h"
#include "device/path_tokens.h"

namespace tolva {

namespace {

using ConnectionMap = ConnectionsIndex::ConnectionMap;

BrokerConnectionManager::Connections toVector(ConnectionMap const& map) {
  BrokerConnectionManager::Connections result;
  result.reserve(map.size());
  for (auto const& [uid, connection] : map) result.push_back(connection);
  return result;
}

class MainBrokerConnectionManager final : public BrokerConnectionManager {
 public:
  MainBrokerConnectionManager(std::unique_ptr<BrokerConnectionsProvider> provider, QXAPIVersion_enum apiLevel)
      : provider_(std::move(provider)), apiLevel_(apiLevel) {
    connectionsIndex_.onLoss([this](std::vector<std::string> const& tokens) {
      lostDevices_.lose(tokens);
      // Without the data server's own kernel, the polls tell the data server's
      // loss (onDisconnect), which takes in the devices'.
      if (connectionsIndex_.find(selfKernelUid_) == nullptr) lostDevices_.serverLost();
    });
  }

  kj_asio::Hopefully<void> setupQxPathRouting() {
    auto kernel = co_await provider_->newConnectionFor(DestinationParams::qxConnection(apiLevel_));
    auto const uid = kernel.uid;
    connectionsIndex_.addConnection(std::move(kernel));
    connectionsIndex_.addRouting(PathTokenView("qx"), uid);
    selfKernelUid_ = uid;
  }

  kj_asio::Hopefully<Connections> getServersForPath(NodePath const& path) override {
    return doGetServersForPath(path, SkipEmptyPaths(false)).then([](ConnectionMap&& map) { return toVector(map); });
  }

  kj_asio::Hopefully<Connections> getServersForPaths(NodePaths const& paths, SkipEmptyPaths skip) override {
    kj::Vector<kj::Promise<utils::ts::ExceptionOr<ConnectionMap>>> pending;
    for (auto const& path : paths) pending.add(doGetServersForPath(path, skip).promise());
    return kj_asio::joinPromises<ConnectionMap>(pending.releaseAsArray()).then([](kj::Array<ConnectionMap>&& maps) {
      ConnectionMap merged;
      for (auto const& map : maps) merged.insert(map.begin(), map.end());
      return toVector(merged);
    });
  }

  kj_asio::Hopefully<std::reference_wrapper<AsyncClientConnection>> connectDevice(
      DeviceSerial const& serial, UnparsedDeviceInterface const& interface) override {
    return launchAndStoreNewConnection(serial, {interface.get(), orchestrator::AutoLaunch(true), apiLevel_})
        .then([](std::pair<KernelUid, std::reference_wrapper<AsyncClientConnection>>&& held) { return held.second; });
  }

  kj_asio::Hopefully<std::reference_wrapper<AsyncClientConnection>> getServerFor(DeviceSerial const& serial) override {
    using Record = utils::ts::ExceptionOr<std::reference_wrapper<AsyncClientConnection>>;
    if (auto* connection = connectionsIndex_.find(serial)) {
      return kj::Promise<Record>(std::reference_wrapper<AsyncClientConnection>(*connection));
    }
    if (lostDevices_.isLost(serial)) {
      return kj::Promise<Record>(Record(utils::ts::wrapException(lostDevices_.requestFailure(serial)).exception()));
    }
    return launchAndStoreNewConnection(serial, pathLookupSettings())
        .then([](std::pair<KernelUid, std::reference_wrapper<AsyncClientConnection>>&& held) { return held.second; });
  }

  std::vector<std::reference_wrapper<AsyncClientConnection>> getAllServers() const override {
    return connectionsIndex_.all();
  }

  // The index drops the connection when it reports its end, whether
  // successfully or not; waiting on the index keeps the wait clear of the
  // connection's own life.
  kj_asio::Hopefully<void> onDisconnect() override {
    return kj_asio::Hopefully<void>(
        connectionsIndex_.whenGone(selfKernelUid_).then([]() { return utils::ts::ok(); }));
  }

  bool serverGone() const override { return connectionsIndex_.find(selfKernelUid_) == nullptr; }

  kj::Canceler* cancelerOf(AsyncClientConnection const& connection) const override {
    return connectionsIndex_.cancelerOf(connection);
  }

  LostDevices& lostDevices() override { return lostDevices_; }

 private:
  orchestrator::DeviceConnectionSettings pathLookupSettings() const {
    return {std::string(), orchestrator::AutoLaunch(false), apiLevel_};
  }

  kj_asio::Hopefully<ConnectionMap> doGetServersForPath(NodePath path, SkipEmptyPaths skip) {
    if (skip.get() && tokenizePath(path.string()).empty()) co_return ConnectionMap();
    auto found = connectionsIndex_.find(path);
    if (!found.empty()) co_return found;
    std::optional<DeviceSerial> serial;
    try {
      serial = DeviceSerial::fromPath(path.string());
    } catch (Exception const&) {
      co_return ConnectionMap();  // neither routed nor a device path
    }
    if (lostDevices_.isLost(*serial)) BOOST_THROW_EXCEPTION(lostDevices_.requestFailure(*serial));
    auto held = co_await launchAndStoreNewConnection(*serial, pathLookupSettings());
    co_return ConnectionMap{{held.first, held.second}};
  }

  kj_asio::Hopefully<std::pair<KernelUid, std::reference_wrapper<AsyncClientConnection>>> launchAndStoreNewConnection(
      DeviceSerial serial, orchestrator::DeviceConnectionSettings settings) {
    auto kernel = co_await provider_->newConnectionFor(DestinationParams::deviceConnection(serial, settings));
    auto const uid = kernel.uid;
    auto& held = connectionsIndex_.addConnection(std::move(kernel));
    connectionsIndex_.addRouting(serial, uid);
    lostDevices_.found(serial);
    co_return std::pair<KernelUid, std::reference_wrapper<AsyncClientConnection>>(uid, held);
  }

  std::unique_ptr<BrokerConnectionsProvider> provider_;
  // Before the index, whose watchers report to it.
  LostDevices lostDevices_;
  ConnectionsIndex connectionsIndex_;
  QXAPIVersion_enum apiLevel_;
  KernelUid selfKernelUid_;
};

}  // namespace

kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> BrokerConnectionManager::launch(
    std::unique_ptr<BrokerConnectionsProvider> provider, QXAPIVersion_enum apiLevel) {
  auto manager = std::make_unique<MainBrokerConnectionManager>(std::move(provider), apiLevel);
  auto& self = *manager;
  return self.setupQxPathRouting()
      .then([manager = std::move(manager)]() mutable -> std::unique_ptr<BrokerConnectionManager> {
        return std::move(manager);
      });
}

}  // namespace tolva
