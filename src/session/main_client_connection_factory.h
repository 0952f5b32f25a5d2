#pragma once

#include <memory>

#include "async/execution_setup.h"
#include "async/kj_io_context_thread.h"
#include "async/runnable_owner.h"
#include "session/client_connection_factory.h"

namespace tolva {

// The factory of every session: binary message connections on the caller's
// thread, broker connections on one event-loop thread ("capnp_conn") that
// this factory and its clones share. The thread starts with the first
// automatic or broker connection and ends when the last holder lets go.
class MainClientConnectionFactory final : public ClientConnectionFactory {
 public:
  // An empty handle is allowed: the thread is then started on first need.
  explicit MainClientConnectionFactory(threading::SharedRunnable<kj_asio::KjIoContextThread> thread = {});

  std::unique_ptr<ClientConnectionFactory> doClone() const override;

  // Throws Exception "Cannot create connection. Unknown server kind." for a
  // kind outside 0 to 2, before any thread is started.
  std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind,
                                                         AdditionalSessionConfig const& config) override;
  // Throws Exception "Cannot create connection. Unknown wire protocol." for a
  // protocol other than 0 and 1.
  std::unique_ptr<ClientConnection> makeClientConnection(ClientWireProtocol protocol,
                                                         AdditionalSessionConfig const& config) override;

  // The shared event-loop thread, started when the factory holds none.
  threading::SharedRunnable<kj_asio::KjIoContextThread> kjThread();
  kj_asio::ExecutionSetup executionSetup();

 private:
  threading::SharedRunnable<kj_asio::KjIoContextThread> thread_;
};

// A connection of the given kind from a factory of its own; for kinds 0 and 2
// the event-loop thread lives on in what is returned.
std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind, AdditionalSessionConfig const& config);

}  // namespace tolva
