#pragma once

#include <memory>

#include "async/execution_setup.h"
#include "connection/additional_session_config.h"
#include "connection/client_connection.h"
#include "connection/stream_value.h"
#include "tolva/io/protocol/capnp/common/value.capnp.h"

namespace tolva {

// The broker connection on an executor made from `setup`, behind the blocking
// interface (20 s per operation); not connected yet. The returned connection
// owns the executor and the asynchronous connection.
std::unique_ptr<ClientConnection> wrapBrokerInBlockingLayer(kj_asio::ExecutionSetup const& setup,
                                                            AdditionalSessionConfig const& config);

// The same for a direct Cap'n Proto kernel connection that streams subscribed
// values into `sink`, which must outlive it.
std::unique_ptr<ClientConnection> wrapCapnpInBlockingLayer(kj_asio::ExecutionSetup const& setup,
                                                           Sink<tolva_capnp::AnnotatedValue::Reader>& sink);

}  // namespace tolva
