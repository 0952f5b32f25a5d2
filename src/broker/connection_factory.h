#pragma once

#include <memory>
#include <string>

#include <kj/async-io.h>

#include "async/hopefully.h"
#include "base/utils/version/version_triple.h"
#include "connection/async_client_connection.h"
#include "protocol/client_wire_protocol.h"
#include "protocol/kernel_descriptor.h"
#include "tolva/qx_api_version.h"

namespace tolva {

// Makes kernel connections once a lookup knows the kernel: launched on a new
// socket, or made on a socket that is already connected to the kernel.
class AsyncClientConnectionFactory {
 public:
  virtual ~AsyncClientConnectionFactory() = default;

  virtual kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> launchClientConnection(
      std::string const& host, unsigned short port, QXAPIVersion_enum apiLevel, ClientWireProtocol protocol) = 0;
  virtual std::unique_ptr<AsyncClientConnection> makeClientConnection(kj::Own<kj::AsyncIoStream> stream,
                                                                      ClientWireProtocol protocol,
                                                                      VersionTriple const& serverVersion,
                                                                      QXAPIVersion_enum apiLevel) = 0;

  // To the kernel's own host when it runs remotely, else to defaultHost (where
  // the data server was reached), at its port, in its preferred protocol
  // (binmsg before capnp).
  kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> launchClientConnection(KernelDescriptor const& kernel,
                                                                                   QXAPIVersion_enum apiLevel,
                                                                                   std::string const& defaultHost);
};

}  // namespace tolva
