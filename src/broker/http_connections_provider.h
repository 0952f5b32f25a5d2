#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <kj/async-io.h>
#include <kj/string.h>
#include <kj/timer.h>

#include "broker/connection_factory.h"
#include "broker/destination_params.h"

namespace tolva {

// Looks kernels up over HTTP/1.1 on a fresh socket to the data server: one GET
// that also offers to switch the socket to a kernel protocol. A 101 answer
// makes the socket the kernel connection; a 200 answer names the kernel in a
// Cap'n Proto body, and a connection of its own is launched to it. Each lookup
// is bounded by the time-out and runs on the event loop of the network and
// timer, which must outlive it.
class HttpConnectionsProvider : public BrokerConnectionsProvider {
 public:
  HttpConnectionsProvider(std::string const& host, unsigned short port, kj::Network& network, kj::Timer& timer,
                          std::unique_ptr<AsyncClientConnectionFactory> factory, std::chrono::milliseconds timeout);

  kj_asio::Hopefully<KernelConnection> newConnectionFor(DestinationParams const& destination) override;
  // The same lookup on a socket already open to the data server.
  kj_asio::Hopefully<KernelConnection> newConnectionFor(DestinationParams const& destination,
                                                        kj::Own<kj::AsyncIoStream> stream);

  // The request target: /api/v1/kernel/devid/dev<n>?interface=…&autolaunch=…&api=…
  // or /api/v1/kernel/qx?apiLevel=<n>.
  static std::string requestTarget(DestinationParams const& destination);

 private:
  kj::String host_;
  unsigned short port_;
  kj::Network& network_;
  kj::Timer& timer_;
  std::shared_ptr<AsyncClientConnectionFactory> factory_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tolva
