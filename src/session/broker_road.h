#pragma once

#include <memory>

#include "async/execution_setup.h"
#include "connection/additional_session_config.h"
#include "connection/client_connection.h"

namespace tolva::detail {

// A broker connection on the setup's thread behind the blocking adapter.
std::unique_ptr<ClientConnection> makeBrokerConnection(kj_asio::ExecutionSetup const& setup,
                                                       AdditionalSessionConfig const& config);

}  // namespace tolva::detail
