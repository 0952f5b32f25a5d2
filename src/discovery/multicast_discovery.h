#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "binmsg/local_addresses.h"
#include "discovery/discovery_info.h"
#include "discovery/discovery_messages.h"

namespace tolva {

class MulticastDiscoveryInterface;

// Finds instruments and data servers: sends one request from every local IPv4
// address of the chosen kinds to every port, waits the whole time-out while
// polling its own I/O context on the caller's thread, then collects the
// matching answers. Answers through loopback sockets lead both lists. One
// search at a time; only stop() may be called from another thread.
class MulticastDiscovery {
 public:
  static constexpr std::chrono::milliseconds defaultTimeout{2000};

  MulticastDiscovery(InterfaceType interfaceKinds, std::vector<std::uint16_t> ports, std::uint64_t multicastHops);
  ~MulticastDiscovery();

  MulticastDiscovery(MulticastDiscovery const&) = delete;
  MulticastDiscovery& operator=(MulticastDiscovery const&) = delete;

  void discover(DiscoveryType type, std::vector<std::string> const& devices, std::vector<std::string> const& servers,
                std::chrono::milliseconds timeout);
  void discover(DiscoveryType type, std::chrono::milliseconds timeout) { discover(type, {}, {}, timeout); }
  void discoverAll(std::chrono::milliseconds timeout = defaultTimeout) { discover(DiscoveryType::all, timeout); }
  void discoverDevices(std::chrono::milliseconds timeout = defaultTimeout) {
    discover(DiscoveryType::devices, timeout);
  }
  void discoverServers(std::chrono::milliseconds timeout = defaultTimeout) {
    discover(DiscoveryType::servers, timeout);
  }
  void discoverServersForDevice(std::string const& device, std::chrono::milliseconds timeout) {
    discover(DiscoveryType::servers, {device}, {}, timeout);
  }

  // Results of the last search that got as far as collecting.
  std::vector<DiscoveredDevice> const& devicesFound() const { return devicesFound_; }
  std::vector<DiscoveredServer> const& serversFound() const { return serversFound_; }

  // Ends the wait of the running search and skips that of every later one.
  void stop() { stopRequested_.store(true); }

  // Asks `device` to make itself seen; sent from multicast-capable, non-loopback
  // interfaces, nothing is waited for.
  void identify(std::string const& device);

  // "<host name>-<random version-4 UUID>", new for every message.
  std::string generateId();

 private:
  using Sockets = std::vector<std::shared_ptr<MulticastDiscoveryInterface>>;

  Sockets sendDiscoveryRequest(DiscoveryRequest const& request,
                               std::vector<std::pair<InterfaceType, std::string>> const& addresses);
  void waitForReplies(std::chrono::milliseconds timeout);
  void closeInterfaces(Sockets const& sockets);
  void collectDevicesAndServers(Sockets const& sockets);
  void pollIoService();

  std::atomic<bool> stopRequested_{false};
  boost::asio::io_context ioContext_;
  InterfaceType interfaceKinds_;
  std::vector<std::uint16_t> ports_;
  std::vector<DiscoveredDevice> devicesFound_;
  std::vector<DiscoveredServer> serversFound_;
  std::string hostName_;
  std::random_device randomSource_;
  std::uint64_t multicastHops_;
};

}  // namespace tolva
