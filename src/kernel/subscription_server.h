#pragma once

#include <string>

#include <kj/async.h>

#include "connection/stream_value.h"
#include "tolva/io/protocol/capnp/streaming/streaming.capnp.h"

namespace tolva {

// The client's end of one subscription's streaming handle: what the kernel
// sends goes into the sink until the subscription has ended; from then on
// every call is refused as disconnected, which ends the stream on the
// kernel's side. Lives on the connection's event-loop thread.
class SubscriptionServer final : public tolva_capnp::StreamingHandle::Server {
 public:
  SubscriptionServer(std::string path, Sink<tolva_capnp::AnnotatedValue::Reader>& sink, kj::Promise<void> ended);

  kj::Promise<void> sendValues(SendValuesContext context) override;
  kj::Promise<void> sendValues(tolva_capnp::StreamingHandle::SendValuesParams::Reader params);

 private:
  Sink<tolva_capnp::AnnotatedValue::Reader>* sink_;
  std::string path_;
  kj::Promise<void> ended_;
};

}  // namespace tolva
