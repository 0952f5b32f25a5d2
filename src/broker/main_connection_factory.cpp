/*
 * Creates client connections for two wire protocols, either by launching one to a host and port or
 * by building on a stream that is already open. Cap'n Proto connections receive the factory's
 * network, timer and sink; binary message connections get none of these and are wrapped in an
 * AsyncConnectionAdapter.
 */
#include "broker/main_connection_factory.h"

#include <sstream>

#include "async/stream.h"
#include "base/errors/client_exceptions.h"
#include "base/logging/log_record.h"
#include "binmsg/binmsg_connection.h"
#include "connection/async_connection_adapter.h"

namespace tolva {

kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> MainAsyncClientConnectionFactory::launchClientConnection(
    std::string const& host, unsigned short port, QXAPIVersion_enum apiLevel, ClientWireProtocol protocol) {
  if (protocol == ClientWireProtocol::capnp) {
    TOLVA_LOG(trace) << "Will create a new async capnp connection";
    return AsyncClientConnection::launch<CapnProtoConnection>(host, port, apiLevel, network_, timer_, sink_);
  }
  // Reached for every protocol value other than capnp; nothing is refused here, unlike in
  // makeClientConnection().
  return AsyncClientConnection::launch<AsyncConnectionAdapter>(host, port, apiLevel, AsyncConnectionAdapter::Executor(),
                                                  std::make_unique<BinmsgConnection>());
}

std::unique_ptr<AsyncClientConnection> MainAsyncClientConnectionFactory::makeClientConnection(
    kj::Own<kj::AsyncIoStream> stream, ClientWireProtocol protocol, VersionTriple const& serverVersion,
    QXAPIVersion_enum apiLevel) {
  // The same three numbers are read as a calendar version for binmsg and as a semantic version for
  // capnp. A value that matches neither case leaves the switch and ends in the exception below.
  switch (protocol) {
    case ClientWireProtocol::binmsg:
      return makeBinmsgConnection(std::move(stream), apiLevel,
                                  CalVer(serverVersion[0], serverVersion[1], serverVersion[2]));
    case ClientWireProtocol::capnp:
      return makeCapnpConnection(std::move(stream), SemVer(serverVersion[0], serverVersion[1], serverVersion[2]));
  }
  std::ostringstream name;
  name << protocol;
  throw ApiConnectionException("The data-server reported an unsupported protocol (" + name.str() + ").");
}

std::unique_ptr<AsyncClientConnection> MainAsyncClientConnectionFactory::makeCapnpConnection(
    kj::Own<kj::AsyncIoStream> stream, SemVer const& version) {
  // Version 0.0.0 counts as not reported. The stream was passed by value, so it is destroyed when
  // this throws.
  if (version.major() == 0 && version.minor() == 0 && version.patch() == 0) throw ApiConnectionException("The server did not report its version.");
  TOLVA_LOG(trace) << "Will create a new async capnp connection on top of an existing connection";
  return std::make_unique<CapnProtoConnection>(network_, timer_, sink_, std::move(stream), version);
}

std::unique_ptr<AsyncClientConnection> MainAsyncClientConnectionFactory::makeBinmsgConnection(
    kj::Own<kj::AsyncIoStream> stream, QXAPIVersion_enum apiLevel, CalVer const& version) {
  auto connection = std::make_unique<BinmsgConnection>();
  // The binary message connection works on a duplicate of the socket, and the kj stream is given
  // up here, so it cannot be used afterwards.
  auto socket = kj_asio::duplicateFdAndCloseOriginal(std::move(stream));
  if (!socket) throw ApiConnectionException("Socket duplication failed.");
  TOLVA_LOG(trace) << "Will create a new async binmsg connection on top of an existing connection";
  // Must come before the connection is moved into the adapter, after which this pointer is empty.
  connection->accept(std::move(*socket), apiLevel, version);
  return std::make_unique<AsyncConnectionAdapter>(AsyncConnectionAdapter::Executor(), std::move(connection));
}

}  // namespace tolva
