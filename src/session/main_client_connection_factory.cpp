#include "session/main_client_connection_factory.h"

#include <utility>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "binmsg/binmsg_connection.h"
#include "session/auto_connection.h"
#include "session/broker_road.h"

namespace tolva {

MainClientConnectionFactory::MainClientConnectionFactory(threading::SharedRunnable<kj_asio::KjIoContextThread> thread)
    : thread_(std::move(thread)) {}

std::unique_ptr<ClientConnectionFactory> MainClientConnectionFactory::doClone() const {
  return std::make_unique<MainClientConnectionFactory>(thread_);
}

std::unique_ptr<ClientConnection> MainClientConnectionFactory::makeClientConnection(
    DataServerKind kind, AdditionalSessionConfig const& config) {
  switch (kind) {
    case DataServerKind::automatic:
      TOLVA_LOG(trace) << "Will create a new auto connection";
      // Started before cloning, so that the clone shares the thread.
      kjThread();
      return std::make_unique<AutoConnection>(clone(), config);
    case DataServerKind::binmsg:
      return makeClientConnection(ClientWireProtocol::binmsg, config);
    case DataServerKind::broker:
      TOLVA_LOG(trace) << "Will create a new broker connection";
      return detail::makeBrokerConnection(executionSetup(), config);
  }
  BOOST_THROW_EXCEPTION(Exception("Cannot create connection. Unknown server kind."));
}

std::unique_ptr<ClientConnection> MainClientConnectionFactory::makeClientConnection(
    ClientWireProtocol protocol, AdditionalSessionConfig const& config) {
  switch (protocol) {
    case ClientWireProtocol::binmsg:
      TOLVA_LOG(trace) << "Will create a new binmsg connection";
      return std::make_unique<BinmsgConnection>();
    case ClientWireProtocol::capnp:
      TOLVA_LOG(trace) << "Will create a new capnp connection";
      return detail::makeBrokerConnection(executionSetup(), config);
  }
  BOOST_THROW_EXCEPTION(Exception("Cannot create connection. Unknown wire protocol."));
}

threading::SharedRunnable<kj_asio::KjIoContextThread> MainClientConnectionFactory::kjThread() {
  if (!thread_) {
    thread_ = kj_asio::spawnKjThread("capnp_conn", kj_asio::KjTerminatingExceptionHandler::instance());
  }
  return thread_;
}

kj_asio::ExecutionSetup MainClientConnectionFactory::executionSetup() {
  TOLVA_LOG(trace) << "Connection will run in a separate thread";
  return kj_asio::ExecutionSetup(kj_asio::RunInSeparateThread{kjThread()});
}

std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind, AdditionalSessionConfig const& config) {
  MainClientConnectionFactory factory;
  return factory.makeClientConnection(kind, config);
}

}  // namespace tolva
