#include "discovery/multicast_discovery.h"

#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/logging/log_record.h"
#include "base/utils/steady_sleep.h"
#include "discovery/multicast_discovery_interface.h"

namespace tolva {

namespace {

// What getLocalAddresses lists for a search: IPv4, loopback interfaces too.
constexpr auto searchAddressOptions = static_cast<AddressType>(addressDefault | addressLoopback);
constexpr std::chrono::milliseconds idlePause{100};

}  // namespace

MulticastDiscovery::MulticastDiscovery(InterfaceType interfaceKinds, std::vector<std::uint16_t> ports,
                                       std::uint64_t multicastHops)
    : interfaceKinds_(interfaceKinds),
      ports_(std::move(ports)),
      hostName_(getHostName()),
      multicastHops_(multicastHops) {}

MulticastDiscovery::~MulticastDiscovery() = default;

void MulticastDiscovery::discover(DiscoveryType type, std::vector<std::string> const& devices,
                                  std::vector<std::string> const& servers, std::chrono::milliseconds timeout) {
  auto const addresses = getLocalAddresses(interfaceKinds_, searchAddressOptions);
  if (addresses.empty()) {
    TOLVA_LOG(debug) << "No local adresses to discover on";
    return;
  }
  DiscoveryRequest const request(protocolVersion, generateId(), type, devices, servers);
  auto const sockets = sendDiscoveryRequest(request, addresses);
  waitForReplies(timeout);
  closeInterfaces(sockets);
  collectDevicesAndServers(sockets);
}

std::string MulticastDiscovery::generateId() {
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    auto const word = randomSource_();
    for (std::size_t j = 0; j < 4; ++j) {
      bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string id = hostName_;
  id.reserve(id.size() + 37);
  id += '-';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      id += '-';
    }
    id += digits[bytes[i] >> 4];
    id += digits[bytes[i] & 0x0F];
  }
  return id;
}

MulticastDiscovery::Sockets MulticastDiscovery::sendDiscoveryRequest(
    DiscoveryRequest const& request, std::vector<std::pair<InterfaceType, std::string>> const& addresses) {
  Sockets sockets;
  for (auto const& [kind, text] : addresses) {
    auto const address = boost::asio::ip::make_address(text);
    for (auto const port : ports_) {
      auto socket = MulticastDiscoveryInterface::makeShared(ioContext_, address, multicastHops_, request);
      socket->connect();
      if (socket->isConnected()) {
        socket->startDiscovery(port);
        sockets.push_back(std::move(socket));
      } else {
        TOLVA_LOG(debug) << "Discovery interface " << text << " not connected";
      }
    }
  }
  return sockets;
}

void MulticastDiscovery::waitForReplies(std::chrono::milliseconds timeout) {
  auto const end = std::chrono::steady_clock::now() + timeout;
  while (!stopRequested_.load() && std::chrono::steady_clock::now() < end) {
    pollIoService();
  }
}

void MulticastDiscovery::pollIoService() {
  ioContext_.restart();
  if (ioContext_.poll() == 0) {
    steadySleep(idlePause);
  }
}

void MulticastDiscovery::closeInterfaces(Sockets const& sockets) {
  for (auto const& socket : sockets) {
    socket->close();
  }
  // A receive still pending holds its socket until its aborted completion
  // has run.
  auto const referencedElsewhere = [&] {
    for (auto const& socket : sockets) {
      if (socket.use_count() > 1) {
        return true;
      }
    }
    return false;
  };
  while (referencedElsewhere()) {
    pollIoService();
  }
}

void MulticastDiscovery::collectDevicesAndServers(Sockets const& sockets) {
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
  for (auto const& socket : sockets) {
    socket->stopDiscovery();
    auto const& foundDevices = socket->devicesFound();
    auto const& foundServers = socket->serversFound();
    // Loopback answers come from this machine and lead.
    auto const deviceAt = socket->isLoopback() ? devices.begin() : devices.end();
    devices.insert(deviceAt, foundDevices.begin(), foundDevices.end());
    auto const serverAt = socket->isLoopback() ? servers.begin() : servers.end();
    servers.insert(serverAt, foundServers.begin(), foundServers.end());
  }
  devicesFound_ = std::move(devices);
  serversFound_ = std::move(servers);
}

void MulticastDiscovery::identify(std::string const& device) {
  DiscoveryIdentify const message(protocolVersion, generateId(), {device});
  auto const datagram = message.toJson();
  auto const group = boost::asio::ip::make_address(discoveryMulticastGroup);
  auto const addresses = getLocalAddresses(interfaceMulticast, addressDefault);
  for (auto const& [kind, text] : addresses) {
    for (auto const port : ports_) {
      boost::asio::ip::udp::socket socket(ioContext_, boost::asio::ip::udp::v4());
      auto const address = boost::asio::ip::make_address(text);
      if (!socket.is_open()) {
        TOLVA_LOG(error) << "Discovery identify failed to open socket for interface " << text;
        continue;
      }
      boost::system::error_code error;
      socket.bind(boost::asio::ip::udp::endpoint(address, 0), error);
      if (error) {
        TOLVA_LOG(status) << "Discovery identify interface " << text << " not connected";
        continue;
      }
      socket.send_to(boost::asio::buffer(datagram), boost::asio::ip::udp::endpoint(group, port), 0, error);
      if (error) {
        TOLVA_LOG(warning) << "Failed to send discovery identify request: " << error.message();
      }
    }
  }
}

}  // namespace tolva
