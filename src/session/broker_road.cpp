#include "session/broker_road.h"

#include "broker/blocking_wrappers.h"

namespace tolva::detail {

std::unique_ptr<ClientConnection> makeBrokerConnection(kj_asio::ExecutionSetup const& setup,
                                                       AdditionalSessionConfig const& config) {
  return wrapBrokerInBlockingLayer(setup, config);
}

}  // namespace tolva::detail
