/*
 * Gives asynchronous connections a blocking interface: an executor is made from the setup, the
 * connection is built on it, and both move into a BlockingConnectionAdapter. The two public
 * functions differ only in the connection they make.
 */
#include "broker/blocking_wrappers.h"

#include <utility>

#include "async/io_provider.h"
#include "broker/broker_client_connection.h"
#include "connection/blocking_connection_adapter.h"
#include "kernel/capn_proto_connection.h"

namespace tolva {

namespace {

// Builds the asynchronous connection on the executor's own thread, the one
// that will run it, and wraps it.
template <class Make>
std::unique_ptr<ClientConnection> wrapInBlockingLayer(kj_asio::ExecutionSetup const& setup, Make make) {
  auto executor = kj_asio::makeExecutor(setup);
  std::unique_ptr<AsyncClientConnection> connection;
  // The lambda captures locals by reference and connection is moved from right afterwards, so this
  // relies on execute returning only once the lambda has run.
  executor.execute([&]() {
    auto& io = kj_asio::getIoProviderOf(executor);
    connection = make(io.network(), io.timer());
  });
  // The adapter takes the executor along with the connection, because the connection was made from
  // that executor's network and timer.
  return std::make_unique<BlockingConnectionAdapter>(std::move(executor), std::move(connection),
                                                     BlockingConnectionAdapter::defaultTimeout);
}

}  // namespace

std::unique_ptr<ClientConnection> wrapBrokerInBlockingLayer(kj_asio::ExecutionSetup const& setup,
                                                            AdditionalSessionConfig const& config) {
  return wrapInBlockingLayer(setup, [&config](kj::Network& network, kj::Timer& timer) {
    return std::make_unique<BrokerClientConnection>(network, timer, config);
  });
}

std::unique_ptr<ClientConnection> wrapCapnpInBlockingLayer(kj_asio::ExecutionSetup const& setup,
                                                           Sink<tolva_capnp::AnnotatedValue::Reader>& sink) {
  return wrapInBlockingLayer(setup, [&sink](kj::Network& network, kj::Timer& timer) {
    return std::make_unique<CapnProtoConnection>(network, timer, sink);
  });
}

}  // namespace tolva
