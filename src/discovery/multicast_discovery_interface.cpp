#include "discovery/multicast_discovery_interface.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>
#include <boost/system/system_error.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "device/device_serial.h"
#include "discovery/host_address.h"
#include "discovery/json_util.h"

namespace tolva {

namespace {

bool isLoopbackAddress(boost::asio::ip::address const& address) {
  return address.is_v4() ? (address.to_v4().to_uint() >> 24) == 127 : address.to_v6().is_loopback();
}

std::string endpointText(boost::asio::ip::udp::endpoint const& endpoint) {
  auto const address = endpoint.address();
  auto const host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// The first address that an answer names and that would be handed on as a
// server's address without being one: its origin, or the own address of a
// device a server lists (an empty one stands for none). Null when there is
// none.
std::string const* invalidAddressIn(DiscoveryHeader const& header, DiscoveryAnswer const& answer) {
  if (!header.origin().empty() && !isValidHostAddress(header.origin())) return &header.origin();
  for (auto const& server : answer.servers()) {
    for (auto const& device : server.devices()) {
      if (!device.address().empty() && !isValidHostAddress(device.address())) return &device.address();
    }
  }
  return nullptr;
}

// A serial an answer lists that names no device (empty, a line feed or NUL
// within, a path) would reach the caller's list of devices and later paths.
bool isDeviceSerial(std::string const& text) {
  try {
    DeviceSerial const serial(text);
    return true;
  } catch (Exception const&) {
    return false;
  }
}

}  // namespace

void SafeReceiveHandler::operator()(boost::system::error_code const& error, std::size_t bytes) {
  auto target = std::move(target_);
  target->handleReceive(error, bytes);
}

MulticastDiscoveryInterface::MulticastDiscoveryInterface(boost::asio::io_context& ioContext,
                                                         boost::asio::ip::address const& localAddress,
                                                         std::uint64_t multicastHops,
                                                         DiscoveryRequest const& request)
    : socket_(ioContext),
      localEndpoint_(localAddress, 0),
      senderEndpoint_(boost::asio::ip::udp::v4(), 0),
      groupAddress_(isLoopbackAddress(localAddress) ? boost::asio::ip::make_address("127.0.0.1")
                                                    : boost::asio::ip::make_address(discoveryMulticastGroup)),
      request_(request),
      multicastHops_(multicastHops) {}

MulticastDiscoveryInterface::~MulticastDiscoveryInterface() = default;

void MulticastDiscoveryInterface::connect() {
  try {
    socket_.open(localEndpoint_.protocol());
    if (multicastHops_ >= 2) {
      // The hop limit is one byte on the wire.
      socket_.set_option(boost::asio::ip::multicast::hops(static_cast<int>(std::min<std::uint64_t>(multicastHops_, 255))));
    }
    socket_.set_option(boost::asio::socket_base::reuse_address(true));
    socket_.bind(localEndpoint_);
    startReceive();
  } catch (boost::system::system_error const& e) {
    TOLVA_LOG(error) << "Failed to bind socket for discovery on interface " << endpointText(localEndpoint_) << ": "
                     << e.what();
    boost::system::error_code ignored;
    socket_.close(ignored);
  } catch (std::exception const& e) {
    TOLVA_LOG(error) << "Failed to bind socket for discovery: " << boost::diagnostic_information(e);
  }
}

bool MulticastDiscoveryInterface::isConnected() const { return socket_.is_open(); }

void MulticastDiscoveryInterface::startDiscovery(std::uint16_t port) {
  replies_.clear();
  auto const datagram = request_.toJson();
  boost::system::error_code error;
  socket_.send_to(boost::asio::buffer(datagram), boost::asio::ip::udp::endpoint(groupAddress_, port), 0, error);
  if (error) {
    TOLVA_LOG(warning) << "Failed to send discovery request: " << error.message();
  }
}

void MulticastDiscoveryInterface::startReceive() {
  socket_.async_receive_from(boost::asio::buffer(receiveBuffer_), senderEndpoint_,
                             SafeReceiveHandler(shared_from_this()));
}

void MulticastDiscoveryInterface::handleReceive(boost::system::error_code const& error, std::size_t bytes) {
  if (error) {
    return;
  }
  if (bytes != 0 && receiveBuffer_[0] == '{') {
    replies_.emplace_front(senderEndpoint_.address().to_string(), std::string(receiveBuffer_.data(), bytes));
  }
  // Whatever arrived, keep listening: one stray datagram must not deafen the
  // socket for the rest of the search.
  startReceive();
}

void MulticastDiscoveryInterface::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void MulticastDiscoveryInterface::stopDiscovery() {
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
  bool const wantDevices = hasType(request_.type(), DiscoveryType::devices);
  bool const wantServers = hasType(request_.type(), DiscoveryType::servers);
  // One answer fits a datagram; its parsed tree fits this buffer, so parsing
  // allocates nothing in the common case.
  alignas(16) unsigned char parseBuffer[16384];
  for (auto const& reply : replies_) {
    try {
      auto const text = fixJsonFormat(reply.jsonPayload());
      boost::json::monotonic_resource resource(parseBuffer, sizeof(parseBuffer));
      auto const value = boost::json::parse(text, &resource);
      auto const& object = value.as_object();
      DiscoveryHeader const header(object);
      auto const& address = header.origin().empty() ? reply.address() : header.origin();
      if (header.messageType() != DiscoveryMessageType::answer) {
        continue;
      }
      DiscoveryAnswer const answer(object);
      if (answer.header().id() != request_.header().id()) {
        continue;
      }
      if (auto const* invalid = invalidAddressIn(header, answer)) {
        TOLVA_LOG(debug) << "Discovery answer from " << reply.address() << " ignored: "
                         << boost::json::serialize(boost::json::string_view(*invalid))
                         << " is not a host name or IP address";
        continue;
      }
      if (!header.origin().empty() && header.origin() != reply.address()) {
        TOLVA_LOG(debug) << "Discovery answer from " << reply.address() << " names " << header.origin()
                         << " as its origin";
      }
      if (answer.header().version() <= 2) {
        TOLVA_LOG(debug) << "Discovery answer sent by an outdated server";
      } else if (answer.header().version() > protocolVersion) {
        TOLVA_LOG(debug) << "Discovery answer sent by a newer server. Please upgrade client.";
      }
      // Entries whose serial names no device: one that is no text (an object, a number, null) reads as "".
      auto const namesDevice = [&](DiscoveredDevice const& device) {
        if (isDeviceSerial(device.serial())) return true;
        TOLVA_LOG(debug) << "Discovery answer from " << reply.address() << ": a device listed as "
                         << boost::json::serialize(boost::json::string_view(device.serial()))
                         << " is left out, as that is not a device serial";
        return false;
      };
      if (wantDevices) {
        for (auto device : answer.devices()) {
          if (!namesDevice(device)) continue;
          device.setAddress(address);
          devices.push_back(std::move(device));
        }
      }
      if (wantServers) {
        for (auto server : answer.servers()) {
          std::vector<DiscoveredDevice> seen;
          std::copy_if(server.devices().begin(), server.devices().end(), std::back_inserter(seen), namesDevice);
          server.setDevices(std::move(seen));
          server.clearAddresses();
          server.addAddress(address);
          servers.push_back(std::move(server));
        }
      }
    } catch (std::exception const& e) {
      TOLVA_LOG(error) << "Error parsing discovery JSON: " << e.what();
    }
  }
  replies_.clear();
  devicesFound_ = std::move(devices);
  serversFound_ = std::move(servers);
}

boost::asio::ip::udp::endpoint MulticastDiscoveryInterface::boundEndpoint() const {
  boost::system::error_code error;
  auto endpoint = socket_.local_endpoint(error);
  return error ? boost::asio::ip::udp::endpoint() : endpoint;
}

bool MulticastDiscoveryInterface::isLoopback() const { return isLoopbackAddress(localEndpoint_.address()); }

}  // namespace tolva
