#include "kernel/subscription_server.h"

#include <exception>
#include <utility>

#include "base/logging/log_record.h"

namespace tolva {

SubscriptionServer::SubscriptionServer(std::string path, Sink<tolva_capnp::AnnotatedValue::Reader>& sink,
                                       kj::Promise<void> ended)
    : sink_(&sink), path_(std::move(path)), ended_(ended.then([this] { sink_ = nullptr; }).eagerlyEvaluate(nullptr)) {}

kj::Promise<void> SubscriptionServer::sendValues(SendValuesContext context) { return sendValues(context.getParams()); }

kj::Promise<void> SubscriptionServer::sendValues(tolva_capnp::StreamingHandle::SendValuesParams::Reader params) {
  if (sink_ == nullptr) {
    return KJ_EXCEPTION(DISCONNECTED, kj::str("Client requested to unsubscribe from node ", path_.c_str()));
  }
  for (auto const value : params.getValues()) {
    // A value the sink refuses costs only itself: failing the call would end
    // the whole stream on the kernel's side.
    try {
      sink_->push(value);
    } catch (std::exception const& e) {
      TOLVA_LOG(warning) << "A value streamed for node " << path_ << " was dropped: " << e.what();
    }
  }
  return kj::READY_NOW;
}

}  // namespace tolva
