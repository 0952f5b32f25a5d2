#include "session/broker_road.h"

#include "base/errors/client_exceptions.h"

namespace tolva::detail {

std::unique_ptr<ClientConnection> makeBrokerConnection(kj_asio::ExecutionSetup const&,
                                                       AdditionalSessionConfig const&) {
  BOOST_THROW_EXCEPTION(ApiConnectionException("The broker connection is not available in this build."));
}

}  // namespace tolva::detail
