#pragma once

#include <array>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "base/utils/shared_maker.h"
#include "discovery/discovery_info.h"
#include "discovery/discovery_messages.h"

namespace tolva {

// One datagram as it arrived: the sender's address (no port) and the bytes.
class DiscoveryReply {
 public:
  DiscoveryReply(std::string address, std::string jsonPayload)
      : address_(std::move(address)), jsonPayload_(std::move(jsonPayload)) {}

  std::string const& address() const { return address_; }
  std::string const& jsonPayload() const { return jsonPayload_; }

 private:
  std::string address_;
  std::string jsonPayload_;
};

class MulticastDiscoveryInterface;

// Completion of one receive. It owns its socket object until it has run, so a
// receive still pending when the search lets go of the socket finds it alive.
class SafeReceiveHandler {
 public:
  explicit SafeReceiveHandler(std::shared_ptr<MulticastDiscoveryInterface> target) : target_(std::move(target)) {}
  void operator()(boost::system::error_code const& error, std::size_t bytes);

 private:
  std::shared_ptr<MulticastDiscoveryInterface> target_;
};

// One UDP socket on one local address that sends one request to one port and
// keeps whatever comes back while the search waits. Datagrams are stored raw
// and parsed only in stopDiscovery(), after the wait, so the wait does no JSON
// work. Runs on the thread that polls the I/O context; takes no lock. Always
// owned through a shared pointer (makeShared).
class MulticastDiscoveryInterface : public std::enable_shared_from_this<MulticastDiscoveryInterface>,
                                    public SharedMaker<MulticastDiscoveryInterface> {
 public:
  // `request` must outlive this object.
  MulticastDiscoveryInterface(boost::asio::io_context& ioContext, boost::asio::ip::address const& localAddress,
                              std::uint64_t multicastHops, DiscoveryRequest const& request);
  ~MulticastDiscoveryInterface() override;

  // Opens, configures and binds the socket and starts receiving. Failures go
  // to the log; isConnected() tells the outcome.
  void connect();
  bool isConnected() const;
  // Sends the request to the group (127.0.0.1 on a loopback address).
  void startDiscovery(std::uint16_t port);
  void handleReceive(boost::system::error_code const& error, std::size_t bytes);
  void close();
  // Turns the stored answers to our request into records, newest first.
  void stopDiscovery();
  bool isLoopback() const;
  // Where answers must be sent: the bound address and the port the system
  // chose; an empty endpoint while not connected.
  boost::asio::ip::udp::endpoint boundEndpoint() const;

  std::vector<DiscoveredDevice> const& devicesFound() const { return devicesFound_; }
  std::vector<DiscoveredServer> const& serversFound() const { return serversFound_; }

 private:
  void startReceive();

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint localEndpoint_;
  boost::asio::ip::udp::endpoint senderEndpoint_;
  boost::asio::ip::address groupAddress_;
  std::array<char, discoveryMaxDatagramSize> receiveBuffer_{};
  std::forward_list<DiscoveryReply> replies_;
  DiscoveryRequest const& request_;
  std::vector<DiscoveredDevice> devicesFound_;
  std::vector<DiscoveredServer> serversFound_;
  std::uint64_t multicastHops_;
};

}  // namespace tolva
