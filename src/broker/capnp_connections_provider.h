#pragma once

#include <memory>
#include <string>

#include <kj/async-io.h>

#include "async/destructor_catcher.h"
#include "async/rpc_client.h"
#include "broker/connection_factory.h"
#include "broker/destination_params.h"
#include "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp.h"

namespace tolva {

// Asks the data server's orchestrator, over Cap'n Proto RPC on the stream the
// hello came on, which kernel serves a destination, then launches a
// connection to it. Lives on the broker's event loop.
class CapnpConnectionsProvider : public BrokerConnectionsProvider {
 public:
  CapnpConnectionsProvider(std::string host, kj::Own<kj::AsyncIoStream> stream,
                           std::unique_ptr<AsyncClientConnectionFactory> factory);
  CapnpConnectionsProvider(std::string host, tolva_capnp::Orchestrator::Client client,
                           std::unique_ptr<AsyncClientConnectionFactory> factory);

  kj_asio::Hopefully<KernelConnection> newConnectionFor(DestinationParams const& destination) override;

  kj_asio::Hopefully<KernelDescriptor> queryKernelFor(DeviceConnectionParams const& params);
  kj_asio::Hopefully<KernelDescriptor> queryKernelFor(QxPathConnectionParams const& params);

 private:
  std::string host_;
  std::unique_ptr<kj_asio::RpcClient> rpcClient_;
  utils::DestructorCatcher<tolva_capnp::Orchestrator::Client> orchestrator_;
  std::unique_ptr<AsyncClientConnectionFactory> factory_;
};

}  // namespace tolva
