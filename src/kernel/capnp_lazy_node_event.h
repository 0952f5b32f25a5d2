#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "async/garbage_collector.h"
#include "base/errors/client_exceptions.h"
#include "connection/stream_value.h"
#include "protocol/capnp_event_assembler.h"
#include "protocol/generic_get_response.h"
#include "protocol/lazy_node_event.h"
#include "tolva/qx_api_version.h"

namespace tolva {

// One node value of a multi-node read, converted only when the poller asks.
// All events of one reply share it; the reply is destroyed on the loop that
// received it once the last event is gone. Populating may happen on any
// thread, one thread at a time per event. An event populated after its
// connection (and with it the reply) is gone fails with a connection error.
template <class R>
class CapnProtoLazyNodeEvent final : public LazyNodeEvent {
 public:
  CapnProtoLazyNodeEvent(kj_asio::CrossThreadSharedPtr<R> reply, unsigned index)
      : reply_(std::move(reply)), index_(index) {}

  void populate(QXEvent& event) override {
    auto access = reply_.lock();
    if (!access) {
      BOOST_THROW_EXCEPTION(
          ApiConnectionException("The connection that read this node value is gone; its value cannot be delivered."));
    }
    auto const results = access->getResult();
    auto const element = results[index_];
    if (element.which() == tolva_capnp::ValueResult::ERR) {
      auto const error = element.getErr();
      event.valueType = 0;
      BOOST_THROW_EXCEPTION(ApiServerException(static_cast<QXResult_enum>(error.getCode()),
                                               std::string(error.getMessage().cStr(), error.getMessage().size())));
    }
    if (element.which() != tolva_capnp::ValueResult::OK) {
      BOOST_THROW_EXCEPTION(Exception("Result::Reader contains an unknown union alternative"));
    }
    if (!view_) {
      view_.emplace(element.getOk());
    }
    tolva::fillEvent(*view_, event, QX_API_VERSION_6);
    more_ = !view_->consumed();
  }

  // Read from what the last populate left, so that it never touches a reply
  // that may be gone.
  bool hasMoreData() const override { return more_; }

 private:
  kj_asio::CrossThreadSharedPtr<R> reply_;
  std::uint32_t index_;
  std::optional<StreamValueView> view_;
  bool more_ = true;
};

}  // namespace tolva
