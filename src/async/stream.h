#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <kj/async-io.h>
#include <kj/io.h>

#include "async/hopefully.h"

namespace tolva::kj_asio {

// Connecting, reading and writing at the network boundary: every failure of
// the event loop becomes a connection-reset failure of the result.

// Resolves host (IPv4, first address only) and connects to it.
Hopefully<kj::Own<kj::AsyncIoStream>> connect(kj::Network& network, kj::StringPtr host, std::uint16_t port);

// Fills the whole buffer; an early end of the stream is a failure.
Hopefully<void> read(kj::AsyncInputStream& stream, kj::ArrayPtr<unsigned char> buffer);

Hopefully<void> write(kj::AsyncOutputStream& stream, kj::ArrayPtr<unsigned char const> data);

kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network, boost::asio::ip::address const& address,
                                           std::uint16_t port);
kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network, boost::asio::ip::tcp::endpoint const& endpoint);
boost::asio::ip::tcp::endpoint convertAddress(sockaddr const* address);

boost::asio::ip::tcp::endpoint getBindEndpoint(kj::ConnectionReceiver& receiver);
boost::asio::ip::tcp::endpoint getPeerEndpoint(kj::AsyncIoStream& stream);

// Hands the stream's socket to code outside the event loop. On success the
// stream is closed; otherwise it stays with the caller.
std::optional<kj::AutoCloseFd> duplicateFdAndCloseOriginal(kj::Own<kj::AsyncIoStream>&& stream);

}  // namespace tolva::kj_asio
