// Answers to a device search: the input is sent as one UDP datagram over the
// loopback to a search socket whose request has the id "fuzz", received and
// turned into records the way a search ends (each with one address: its
// sender's or the origin the answer names, always a host name or IP address),
// and every record found is then read as the device lookup reads it. A
// datagram longer than the receive buffer arrives cut, as it would from a
// peer.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/core_default_device_connectivity.h"
#include "discovery/discovery_info.h"
#include "discovery/discovery_messages.h"
#include "discovery/host_address.h"
#include "discovery/multicast_discovery_interface.h"
#include "fuzz_input.h"

using namespace tolva;

namespace {

struct Search {
  boost::asio::io_context io;
  DiscoveryRequest request{protocolVersion, "fuzz", DiscoveryType::all, {}, {}};
  std::shared_ptr<MulticastDiscoveryInterface> receiver;
  boost::asio::ip::udp::socket sender{io};

  Search() {
    auto const loopback = boost::asio::ip::make_address("127.0.0.1");
    receiver = MulticastDiscoveryInterface::makeShared(io, loopback, 1, request);
    receiver->connect();
    if (!receiver->isConnected()) fuzz::broken("cannot bind a loopback UDP socket");
    sender.open(boost::asio::ip::udp::v4());
  }
};

Search& search() {
  static Search instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  // The most a UDP datagram over IPv4 carries.
  if (size > 65507) return -1;
  auto& s = search();
  s.sender.send_to(boost::asio::buffer(data, size), s.receiver->boundEndpoint());
  s.io.restart();
  if (s.io.run_one_for(std::chrono::seconds(5)) == 0) fuzz::broken("the datagram did not arrive");
  s.receiver->stopDiscovery();

  auto const& devices = s.receiver->devicesFound();
  auto const& servers = s.receiver->serversFound();
  std::ostringstream out;
  for (auto const& device : devices) {
    // The sender, or the origin the answer names, which must be an address.
    if (!isValidHostAddress(device.address())) fuzz::broken("a device found has no valid address");
    CoreDefaultDeviceConnectivity::DeviceRequestInfo const info(device, servers);
    CoreDefaultDeviceConnectivity::getHost(info);
    CoreDefaultDeviceConnectivity::getPort(info);
    CoreDefaultDeviceConnectivity::getAPILevel(info);
    CoreDefaultDeviceConnectivity::getInterfaces(info);
    CoreDefaultDeviceConnectivity::toDiscoveryStrings(device.interfaces());
    device.toJsonObject();
    out << device;
  }
  for (auto const& server : servers) {
    if (server.addresses().size() != 1 || !isValidHostAddress(server.addresses()[0])) {
      fuzz::broken("a server found has other than one valid address");
    }
    for (auto const& device : server.devices()) {
      // Its own address, where it names one, is where the lookup may connect.
      if (!device.address().empty() && !isValidHostAddress(device.address())) {
        fuzz::broken("a device a server lists names an invalid address");
      }
      CoreDefaultDeviceConnectivity::DeviceRequestInfo const info(device, servers);
      out << device;
    }
    server.isDataServer();
    server.isWebServer();
    out << server;
  }
  if (!devices.empty() || !servers.empty()) {
    std::vector<DiscoveredDevice> sorted(devices);
    std::sort(sorted.begin(), sorted.end(), CoreDefaultDeviceConnectivity::deviceConnectPrioCompare);
    DiscoveryAnswer(s.request, devices, servers).toJson();
  }
  return 0;
}
