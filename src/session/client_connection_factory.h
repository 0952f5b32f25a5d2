#pragma once

#include <memory>

#include "base/utils/clonable.h"
#include "connection/additional_session_config.h"
#include "connection/client_connection.h"
#include "protocol/client_wire_protocol.h"
#include "session/data_server_kind.h"

namespace tolva {

// Makes the connections of sessions, by kind or by wire protocol. Clones share
// whatever the factory shares among its connections (an event-loop thread).
class ClientConnectionFactory : public utils::Clonable<ClientConnectionFactory> {
 public:
  std::unique_ptr<ClientConnectionFactory> doClone() const override = 0;
  ~ClientConnectionFactory() override = default;

  virtual std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind,
                                                                 AdditionalSessionConfig const& config) = 0;
  virtual std::unique_ptr<ClientConnection> makeClientConnection(ClientWireProtocol protocol,
                                                                 AdditionalSessionConfig const& config) = 0;
};

}  // namespace tolva
